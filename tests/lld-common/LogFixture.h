// Log tests use the fixed configuration paths inside a private mount namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DbgPrint.h"
#include "PrivateMounts.h"

// Gives log tests a clean start on the fixed paths and helpers to set up, read and split the log.
// SetUp stops at a refusal before it deletes anything, then ends logging and resets the globals. A
// test usually writes settings with Conf, lets the driver log, and reads the result through
// TextsSince, which builds on Read and Lines.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come first: a failed ASSERT returns from SetUp, so the rm below never runs on the
        // machine's real folders.
        ASSERT_TRUE(private_mounts::Refusal().empty()) << private_mounts::Refusal();
        TerminateDbg();
        gdwDebugLevel = 0;
        dwResetUSB = dwResetUSBTimeout = 0;
        szLogFile[0] = '\0';
        ASSERT_EQ(std::system("rm -rf /tmp/DrvLog /tmp/victim /etc/sane.d/* /usr/local/etc/*"), 0);
    }
    void TearDown() override { TerminateDbg(); }

    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static void Conf(const std::string& text)
    {
        // The result is ignored because the folder may already exist from an earlier call.
        mkdir("/tmp/DrvLog", 0700);
        Write("/tmp/DrvLog/Debug.conf", text);
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool Exists(const std::string& path)
    {
        struct stat st;
        // lstat does not follow links, so a dangling symbolic link counts as existing.
        return lstat(path.c_str(), &st) == 0;
    }
    // Lines of the log split at CR LF.
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0, end;
        // Text after the last CR LF is dropped: "a\r\nb" gives only "a".
        while ((end = text.find("\r\n", start)) != std::string::npos) {
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }
    // Texts of the lines the log at `path` gained since it held `from` bytes,
    // without the prefix up to " : ".
    static std::vector<std::string> TextsSince(const std::string& path, size_t from)
    {
        std::vector<std::string> texts;
        // `from` must not exceed the file's present size, or substr throws.
        for (const std::string& line : Lines(Read(path).substr(from))) {
            const size_t at = line.find(" : ");
            texts.push_back(at == std::string::npos ? line : line.substr(at + 3));
        }
        return texts;
    }
};
