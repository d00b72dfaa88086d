// Driver log of a test, written unbuffered to /tmp/DrvLog inside the private
// mount namespace and read back line by line without the line prefixes.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DbgPrint.h"
#include "PrivateMounts.h"

class LogCapture {
public:
    LogCapture()
    {
        TerminateDbg();
        if (!private_mounts::Refusal().empty()) {
            ADD_FAILURE() << private_mounts::Refusal();
            return;
        }
        EXPECT_EQ(std::system("rm -rf /tmp/DrvLog"), 0);
        mkdir("/tmp/DrvLog", 0700);
        std::ofstream("/tmp/DrvLog/Debug.conf") << "DebugLevel 3\nBufferedLog 0\n";
        InitializeDbg();
    }
    ~LogCapture()
    {
        TerminateDbg();
        gdwDebugLevel = 0;
        if (private_mounts::Refusal().empty())
            std::system("rm -rf /tmp/DrvLog");
    }
    // The lines logged so far, without their prefixes; the log ends there.
    std::vector<std::string> Lines()
    {
        TerminateDbg();
        std::ifstream in("/tmp/DrvLog/QXDrv.txt", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> lines;
        size_t start = 0, end;
        while ((end = text.find("\r\n", start)) != std::string::npos) {
            // Drop the process, thread and time prefix "p-t:s.mmm : ".
            size_t body = text.find(" : ", start);
            body = body < end ? body + 3 : start;
            lines.push_back(text.substr(body, end - body));
            start = end + 2;
        }
        return lines;
    }

    // Names of the files in the log folder that start with `prefix`, sorted.
    static std::vector<std::string> Files(const std::string& prefix)
    {
        std::vector<std::string> names;
        if (DIR* d = opendir("/tmp/DrvLog")) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind(prefix, 0) == 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The bytes of a file in the log folder.
    static std::vector<uint8_t> File(const std::string& name)
    {
        std::ifstream in("/tmp/DrvLog/" + name, std::ios::binary);
        EXPECT_TRUE(in.good()) << name;
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};
