// Driver log of a test, written unbuffered to /tmp/DrvLog inside the private
// mount namespace and read back line by line without the line prefixes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DbgPrint.h"

class LogCapture {
public:
    LogCapture()
    {
        EXPECT_STREQ(std::getenv("LLD_PRIVATE_MOUNTS"), "1") << "run through private-mounts.sh";
        TerminateDbg();
        EXPECT_EQ(std::system("rm -rf /tmp/DrvLog"), 0);
        mkdir("/tmp/DrvLog", 0700);
        std::ofstream("/tmp/DrvLog/Debug.conf") << "DebugLevel 3\nBufferedLog 0\n";
        InitializeDbg();
    }
    ~LogCapture()
    {
        TerminateDbg();
        gdwDebugLevel = 0;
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
};
