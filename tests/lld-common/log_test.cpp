// Driver log: line format, levels, buffering, configuration and file safety.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "LogFixture.h"
#include "MachineRoot.h"

namespace {
// The same tests are built for either generation; this picks the expected banner and save path
// where the two differ.
const bool kGen1Log = LLD_GEN == 1;
const char kLog[] = "/tmp/DrvLog/QXDrv.txt";
}  // namespace

TEST_F(LogTest, LineFormatAndLevelFilter)
{
    // gtest runs SetUp once per test, so each pass calls it by hand to start over in the other
    // buffering mode.
    for (int buffered : {0, 1}) {
        SetUp();
        Conf("DebugLevel 2\nBufferedLog " + std::to_string(buffered) + "\n");
        InitializeDbg();
        DbgPrintf(1, "level one %d", 1);
        DbgPrintf(2, "level two");
        DbgPrintf(3, "level three");
        // This reads the log before TerminateDbg, so it holds just for the unbuffered mode;
        // buffered lines may still be waiting in memory.
        if (!buffered) {
            EXPECT_NE(Read(kLog).find("level two\r\n"), std::string::npos) << "unbuffered lines land at once";
        }
        TerminateDbg();

        auto lines = Lines(Read(kLog));
        ASSERT_GE(lines.size(), 2u);
        // A line is the process id and thread id in hex, a decimal time with three decimals, then
        // the text. The last two lines are checked because the banner comes before them.
        const std::regex format("[0-9a-f]+-[0-9a-f]+:[0-9]+\\.[0-9]{3} : level (one 1|two)");
        EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], format)) << lines[lines.size() - 2];
        EXPECT_TRUE(std::regex_match(lines.back(), format)) << lines.back();
        EXPECT_EQ(Read(kLog).find("level three"), std::string::npos);
        char pid[32];
        std::snprintf(pid, sizeof pid, "%lx-%lx:", static_cast<unsigned long>(getpid()),
                      static_cast<unsigned long>(pthread_self()));
        // rfind with position 0 tests for a prefix: the line must begin with this process's and
        // this thread's ids.
        EXPECT_EQ(lines.back().rfind(pid, 0), 0u) << "process and thread id prefix";
    }
}

TEST_F(LogTest, ThreadColumnsIndentLines)
{
    Conf("DebugLevel 1\nBufferedLog 0\n");
    InitializeDbg();
    ASSERT_NE(pDbg, nullptr);
    // Seven ids fill what the creator left of the eight columns: 1001 gets column 1 and 1007 gets
    // column 7, counting the creator's as 0.
    for (unsigned long id = 1001; id <= 1007; ++id)
        EXPECT_TRUE(DbgNewThread(id)) << id;
    EXPECT_FALSE(DbgNewThread(1008)) << "eight columns, the creator holds the first";
    pDbg->ThreadPrintf(1003, 1, "third");
    // A thread without a column is still logged, with no indentation. Its id 1008 is 3f0 in hex,
    // which the prefix check below looks for.
    pDbg->ThreadPrintf(1008, 1, "unregistered");
    EXPECT_TRUE(DbgDelThread(1003));
    EXPECT_FALSE(DbgDelThread(1003));
    // Deleting 1003 freed column 3, and 1008 now takes it over, so "reused" is indented by the
    // same 12 blanks as "third", four per column.
    EXPECT_TRUE(DbgNewThread(1008));
    pDbg->ThreadPrintf(1008, 1, "reused");
    std::string log = Read(kLog);
    EXPECT_NE(log.find(" : " + std::string(12, ' ') + "third\r\n"), std::string::npos);
    EXPECT_NE(log.find("3f0:"), std::string::npos);
    EXPECT_NE(log.find(" : unregistered\r\n"), std::string::npos);
    EXPECT_NE(log.find(" : " + std::string(12, ' ') + "reused\r\n"), std::string::npos);
    TerminateDbg();
    EXPECT_FALSE(DbgNewThread(1)) << "no writer";
}

TEST_F(LogTest, LongLinesAreCutAndDumpsAreRows)
{
    Conf("DebugLevel 1\nBufferedLog 0\n");
    InitializeDbg();
    std::string text(1000, 'x');
    DbgPrintf(1, "%s", text.c_str());
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    // Twenty bytes make two rows, 16 bytes at offset 0000 and the remaining 4 at 0010.
    DbgDump(1, bytes, sizeof bytes);
    // Level 2 is above the configured 1, so this must write nothing. Any rows from it would shift
    // the positions counted from the end below.
    DbgDump(2, bytes, sizeof bytes);
    auto lines = Lines(Read(kLog));
    ASSERT_GE(lines.size(), 3u);
    const std::string& cut = lines[lines.size() - 3];
    EXPECT_EQ(cut.size() + 2, CDbgPrint::kLineSize - 1) << "line and CR LF fill the buffer";
    EXPECT_EQ(cut.back(), 'x');
    EXPECT_NE(lines[lines.size() - 2].find(" : 0000 : 00 01 02"), std::string::npos);
    // A short last row ends after its bytes, with one trailing blank and no padding, so the
    // comparison is made against the very end of the line.
    const std::string lastRow = " : 0010 : 10 11 12 13 ";
    EXPECT_TRUE(lines.back().size() > lastRow.size() &&
                lines.back().compare(lines.back().size() - lastRow.size(), lastRow.size(), lastRow) == 0)
        << lines.back();
}

TEST_F(LogTest, DumpRowsPastTwentyBitOffsets)
{
    Conf("DebugLevel 1\nBufferedLog 1\n");
    InitializeDbg();
    // 0x100012 bytes give 65537 full rows and one of 2 bytes. Offsets grow from five hex digits at
    // fffe0 to six at 100000, and the longer offset must not cost the row any of its 16 bytes.
    std::vector<unsigned char> large(0x100012, 0xAB);
    DbgDump(1, large.data(), unsigned(large.size()));
    TerminateDbg();
    std::string log = Read(kLog);
    std::string row;
    for (int i = 0; i < 16; ++i)
        row += "ab ";
    EXPECT_NE(log.find(" : fffe0 : " + row + "\r\n"), std::string::npos);
    EXPECT_NE(log.find(" : 100000 : " + row + "\r\n"), std::string::npos) << "a whole row at a 6-digit offset";
    EXPECT_NE(log.find(" : 100010 : ab ab \r\n"), std::string::npos);
}

TEST_F(LogTest, BannerOncePerStartAndPlainLinesAfterTheEnd)
{
    const std::string banner = kGen1Log ? "============Debug Start==========\r\n"
                                     : "============Debug Start============\r\n";
    Conf("DebugLevel 1\n");
    InitializeDbg();
    // A second start while the log is already running must not write another banner; the count of
    // exactly two below depends on it.
    InitializeDbg();
    TerminateDbg();
    // With the writer gone the text is still appended to the log, but bare: no ids, no time, and
    // LF instead of CR LF.
    DbgPrintf(1, "after %s", "end");
    InitializeDbg();
    TerminateDbg();
    std::string log = Read(kLog);
    size_t first = log.find(banner);
    ASSERT_NE(first, std::string::npos);
    // Searching from first + 1 skips the banner already found; the same step after the second
    // shows there is no third.
    size_t second = log.find(banner, first + 1);
    ASSERT_NE(second, std::string::npos) << "a new start appends a new banner";
    EXPECT_EQ(log.find(banner, second + 1), std::string::npos);
    EXPECT_NE(log.find("\nafter end\n"), std::string::npos);
    EXPECT_NE(log.find("Process ID: "), std::string::npos);
    if (kGen1Log) {
        EXPECT_NE(log.find("OS name: Linux "), std::string::npos);
        EXPECT_NE(log.find("Driver dll (/"), std::string::npos) << "the file holding the banner code";
    } else {
        EXPECT_NE(log.find("Linux: Version "), std::string::npos);
    }
}

TEST_F(LogTest, DebugConfiguration)
{
    // The folder's 12 characters and 250 more make 262, a path that is refused as a whole rather
    // than cut, leaving the default in place.
    const std::string longPath = "/tmp/DrvLog/" + std::string(250, 'p');
    struct Case {
        const char* what;
        std::string conf;
        unsigned level;
        // The second generation adds a missing final slash, the first keeps the path as written.
        // The file name is appended directly, so "sub" gives /tmp/DrvLog/subQXDrv.txt in the first
        // and /tmp/DrvLog/sub/QXDrv.txt in the second.
        std::string gen2Path, gen1Path;
    } cases[] = {
        {"no file", "", 0, "/tmp/DrvLog/", "/tmp/DrvLog/"},
        {"level", "DebugLevel 2\n", 2, "/tmp/DrvLog/", "/tmp/DrvLog/"},
        {"last key wins", "DebugLevel 2\nDebugLevel 5\n", 5, "/tmp/DrvLog/", "/tmp/DrvLog/"},
        {"extra tokens and blanks", "  DebugLevel\t3  more\n", 3, "/tmp/DrvLog/", "/tmp/DrvLog/"},
        {"keys are case-sensitive", "debuglevel 3\n", 0, "/tmp/DrvLog/", "/tmp/DrvLog/"},
        {"one token", "DebugLevel\n", 0, "/tmp/DrvLog/", "/tmp/DrvLog/"},
        {"not a number", "DebugLevel abc\n", 0, "/tmp/DrvLog/", "/tmp/DrvLog/"},
        {"save path", "SavePath /tmp/DrvLog/sub\n", 0, "/tmp/DrvLog/sub/", "/tmp/DrvLog/sub"},
        {"save path with slash", "SavePath /var/log/\n", 0, "/var/log/", "/var/log/"},
        {"save path too long", "SavePath " + longPath + "\n", 0, "/tmp/DrvLog/", "/tmp/DrvLog/"},
        {"over-long line", std::string(2000, 'z') + "\nDebugLevel 4\n", 4, "/tmp/DrvLog/", "/tmp/DrvLog/"},
    };
    for (const auto& c : cases) {
        SetUp();
        // An empty string stands for no file at all, not for an empty one.
        if (!c.conf.empty())
            Conf(c.conf);
        InitializeDbg();
        EXPECT_EQ(gdwDebugLevel, c.level) << c.what;
        std::string path = kGen1Log ? c.gen1Path : c.gen2Path;
        EXPECT_EQ(std::string(szSavePath), path) << c.what;
        EXPECT_EQ(std::string(szLogFile), path + "QXDrv.txt") << c.what;
        if (c.level == 0) {
            EXPECT_FALSE(Exists(kLog)) << c.what << ": no log without a level";
        }
    }
}

// Configurations that ask for level 3 and are spoilt by each case's set-up.
class UntrustedConf : public LogTest {
protected:
    struct Case {
        const char* what;
        const char* setup;
    };
    // Each case starts from a configuration that would give level 3 and then spoils one thing
    // about it, so level 0 afterwards means the file was rejected, not misread.
    void ExpectIgnored(const std::vector<Case>& cases)
    {
        for (const auto& c : cases) {
            SetUp();
            Conf("DebugLevel 3\n");
            // A set-up command that fails would leave the case untested, so it ends the helper at
            // once.
            ASSERT_EQ(std::system(c.setup), 0) << c.what;
            InitializeDbg();
            EXPECT_EQ(gdwDebugLevel, 0u) << c.what;
            TerminateDbg();
            // The linked-folder case moves the log folder here. If it stayed, a later mv would put
            // the folder inside it instead of renaming it.
            std::system("rm -rf /tmp/elsewhere");
        }
    }
};

// In the two link cases the contents remain valid and readable through the link, so the link
// itself has to be the reason for ignoring them.
TEST_F(UntrustedConf, LooseModesAndLinksAreIgnored)
{
    ExpectIgnored({
        {"file writable by others", "chmod 0666 /tmp/DrvLog/Debug.conf"},
        {"folder writable by others", "chmod 0777 /tmp/DrvLog"},
        {"file is a link", "mv /tmp/DrvLog/Debug.conf /tmp/DrvLog/real && "
                           "ln -s /tmp/DrvLog/real /tmp/DrvLog/Debug.conf"},
        {"folder is a link", "mv /tmp/DrvLog /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/DrvLog"},
    });
}

TEST_F(UntrustedConf, FilesOfAnotherUserAreIgnored)
{
    if (!MachineRoot())
        GTEST_SKIP() << "giving a file to another user needs root";
    // chown takes a numeric id without needing an account for it, so 4242 need not exist on the
    // machine.
    ExpectIgnored({
        {"file of another user", "chown 4242 /tmp/DrvLog/Debug.conf"},
        {"folder of another user", "chown 4242 /tmp/DrvLog"},
    });
}

TEST_F(LogTest, MissingFolderIsCreatedPrivate)
{
    // No configuration is written first, so InitializeDbg has to make the folder itself, and at
    // level 0 it leaves no log in it.
    InitializeDbg();
    struct stat st;
    // lstat does not follow links, so a link to a folder would fail the directory check.
    ASSERT_EQ(lstat("/tmp/DrvLog", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(Exists(kLog));
}

TEST_F(LogTest, DriverConfiguration)
{
    struct Case {
        const char* what;
        const char* etc;
        const char* local;
        unsigned reset, timeout;
    } cases[] = {
        {"none", nullptr, nullptr, 0, 0},
        {"etc", "ResetUSB 1\nResetUSBTimeout 500\n", nullptr, 1, 500},
        {"fallback folder", nullptr, "ResetUSB 2\n", 2, 0},
        {"etc wins", "ResetUSB 1\n", "ResetUSB 2\nResetUSBTimeout 9\n", 1, 0},
        {"unknown keys", "resetusb 1\nOther 3\n", nullptr, 0, 0},
    };
    // The files are not merged: in "etc wins" the fallback's timeout of 9 is ignored and the value
    // stays 0. Values from an earlier row must not linger either, as the last row expects zeros
    // again.
    for (const auto& c : cases) {
        SetUp();
        if (c.etc)
            Write("/etc/sane.d/QXLLD.conf", c.etc);
        if (c.local) {
            // The result is not checked because the folder may already exist.
            mkdir("/usr/local/etc/sane.d", 0755);
            Write("/usr/local/etc/sane.d/QXLLD.conf", c.local);
        }
        InitializeDbg();
        EXPECT_EQ(dwResetUSB, c.reset) << c.what;
        EXPECT_EQ(dwResetUSBTimeout, c.timeout) << c.what;
    }
}

TEST_F(LogTest, LinksAtLogAndDumpPathsAreNotFollowed)
{
    Conf("DebugLevel 1\nBufferedLog 0\n");
    Write("/tmp/victim", "keep");
    // Both links are in place before the log starts, so the log and the two dump functions each
    // meet one. Unbuffered logging makes a write through the link visible to the read at the end.
    ASSERT_EQ(symlink("/tmp/victim", kLog), 0);
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/DrvLog/raw.bin"), 0);
    InitializeDbg();
    DbgPrintf(1, "through the link?");
    AppendDebugRawFile("raw.bin", "data", 4);
    DebugSaveFileBin("raw.bin", "data", 4, 0x101);
    EXPECT_EQ(Read("/tmp/victim"), "keep");
}

TEST_F(LogTest, DumpFilesStayInTheSavePath)
{
    Conf("DebugLevel 1\n");
    InitializeDbg();
    AppendDebugRawFile("page1.raw", "ab", 2);
    AppendDebugRawFile("page1.raw", "cd", 2);
    EXPECT_EQ(Read("/tmp/DrvLog/page1.raw"), "abcd");
    struct stat st;
    ASSERT_EQ(stat("/tmp/DrvLog/page1.raw", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DeleteDebugRawFile("page1.raw");
    EXPECT_FALSE(Exists("/tmp/DrvLog/page1.raw"));

    // The folder must exist, or "sub/../../escape2" would fail to open for that reason alone; with
    // it, the unaltered name would lead to /tmp/escape2.
    mkdir("/tmp/DrvLog/sub", 0700);
    AppendDebugRawFile("../escape", "x", 1);
    AppendDebugRawFile("sub/../../escape2", "x", 1);
    EXPECT_FALSE(Exists("/tmp/escape"));
    EXPECT_FALSE(Exists("/tmp/escape2"));
    EXPECT_FALSE(Exists("/tmp/DrvLog/sub/escape2"));
    // The name is changed, not refused: in "../escape" the second dot and the slash each become an
    // underscore, and the file lands in the save path.
    EXPECT_TRUE(Exists("/tmp/DrvLog/.__escape"));

    EXPECT_TRUE(DebugSaveFileBin("whole.bin", "1234", 4, 0x101));
    EXPECT_TRUE(DebugSaveFileBin("whole.bin", "56", 2, 0x101));
    EXPECT_EQ(Read("/tmp/DrvLog/whole.bin"), "56") << "mode 1 truncates";
    // 0x102 appends where 0x101 replaces, so "78" follows the "56" left by the call before.
    EXPECT_TRUE(DebugSaveFileBin("whole.bin", "78", 2, 0x102));
    EXPECT_EQ(Read("/tmp/DrvLog/whole.bin"), "5678");
    EXPECT_TRUE(DebugSaveFileBin("whole.bin", nullptr, 0, 0x101));
    EXPECT_FALSE(Exists("/tmp/DrvLog/whole.bin")) << "length 0 with mode 1 deletes";
}
