// Stage lists as the stage dump prints them, one line per list.
#pragma once

#include <string>

#include "Scanner.h"

// The dump of a list as "Name(value,value,...)" per stage, "; " between.
inline std::string Compact(unsigned count, const CImageProcess_InitializeParameter* steps)
{
    const std::string text = ImageProcessListText(count, steps);
    std::string out;
    bool open = false;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t colon = line.find(" : ");
        const std::string value = line.substr(colon + 3);
        if (line.rfind("ImageProcess Stage", 0) == 0) {
            if (open)
                out += ')';
            out += (out.empty() ? "" : "; ") + value + '(';
            open = true;
        } else {
            out += (out.back() == '(' ? "" : ",") + value;
        }
    }
    if (open)
        out += ')';
    return out;
}

// The list of `side` (0, 1 the image lists, 2, 3 the background list).
inline std::string SideList(CScanner& m, unsigned side)
{
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    m.GetImageProcessVariable(side, &count, &steps);
    return Compact(count, steps);
}

inline std::string ImageList(CScanner& m) { return SideList(m, 0); }
inline std::string BackgroundList(CScanner& m) { return SideList(m, 2); }
