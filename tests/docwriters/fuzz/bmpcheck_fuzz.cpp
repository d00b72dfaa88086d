// libFuzzer target: the BMP page check and decoding over arbitrary bytes:
// the header, the colour masks, the run-length walk and the pixels.
#include "page.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Every input is a BMP as far as its first two bytes go.
    if (size < 2 || data[0] != 'B' || data[1] != 'M')
        return 0;
    docwriter::PageHeader page;
    std::string error;
    FIBITMAP* dib = docwriter::decodePage(docwriter::PageBytes(data, size), page, error);
    // A refusal says why; a page taken has the size its header states, in
    // at most 24 bits a pixel.
    if (!dib) {
        if (error.empty())
            __builtin_trap();
        return 0;
    }
    if (static_cast<int>(FreeImage_GetWidth(dib)) != page.width || static_cast<int>(FreeImage_GetHeight(dib)) != page.height
        || FreeImage_GetBPP(dib) > 24 || page.memory > docwriter::kPageMemoryLimit)
        __builtin_trap();
    FreeImage_Unload(dib);
    return 0;
}
