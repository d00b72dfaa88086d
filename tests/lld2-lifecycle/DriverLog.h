// The driver log at level 1 in its fixed folder, for tests that run in a
// private mount namespace (private-mounts.sh).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PrivateMounts.h"

namespace bench {

class DriverLog {
public:
    // A fresh log folder asking for level-1 lines; false outside the namespace.
    static bool Prepare()
    {
        if (!private_mounts::Refusal().empty() || std::system("rm -rf /tmp/DrvLog") != 0)
            return false;
        mkdir("/tmp/DrvLog", 0700);
        std::ofstream("/tmp/DrvLog/Debug.conf") << "DebugLevel 1\nBufferedLog 0\n";
        return true;
    }
    static void Remove()
    {
        if (private_mounts::Refusal().empty())
            (void)std::system("rm -rf /tmp/DrvLog");
    }

    // Later checks see only what is written from now on.
    void Mark()
    {
        start_ = All().size();
        seen_ = 0;
    }
    std::string Text() const
    {
        const std::string text = All();
        return text.substr(std::min(start_, text.size()));
    }
    // The messages appear in this order after the previous check.
    void ExpectLines(const std::vector<std::string>& lines)
    {
        const std::string text = Text();
        for (const std::string& line : lines) {
            const size_t at = text.find(line + "\r\n", seen_);
            EXPECT_NE(at, std::string::npos) << line;
            if (at != std::string::npos)
                seen_ = at + line.size();
        }
    }
    // How often a whole message was written since the mark.
    size_t Count(const std::string& line) const
    {
        const std::string text = Text(), whole = " : " + line + "\r\n";
        size_t n = 0;
        for (size_t at = text.find(whole); at != std::string::npos; at = text.find(whole, at + 1))
            ++n;
        return n;
    }

private:
    static std::string All()
    {
        std::ifstream in("/tmp/DrvLog/QXDrv.txt", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    size_t start_ = 0, seen_ = 0;
};

}  // namespace bench
