// Model keys of /tmp/DrvLog/Debug.conf: one pass for a list of keys.
#include <sys/stat.h>

#include <string>

#include "../lld-common/LogFixture.h"

namespace {

struct ConfCase {
    const char* name;
    std::string conf;  // null-free text of Debug.conf; empty: no file
    mode_t mode;
    bool foundA, foundB;
    int64_t a, b;
};

TEST_F(LogTest, DebugConfValues)
{
    // The value is 300 characters long, so the cut at 255 falls among the 296 zeros and drops the
    // 1234. KeyA therefore reads 0, while KeyB on the next line must still read 5.
    const std::string longValue = std::string(296, '0') + "1234";
    const ConfCase cases[] = {
        {"no file", "", 0600, false, false, 0, 0},
        {"both keys", "KeyA 12\nDebugLevel 0\nKeyB 34\n", 0600, true, true, 12, 34},
        {"a key twice: the last line", "KeyA 1\nKeyA 2\n", 0600, true, false, 2, 0},
        {"negative", "KeyA -1\n", 0600, true, false, -1, 0},
        {"beyond 32 bits", "KeyA 4294967296\n", 0600, true, false, 4294967296LL, 0},
        {"text", "KeyA abc\n", 0600, true, false, 0, 0},
        {"digits then text", "KeyA 17abc\n", 0600, true, false, 17, 0},
        {"a value cut at 255 characters", "KeyA " + longValue + "\nKeyB 5\n", 0600, true, true, 0, 5},
        {"key compared exactly", "keya 1\nKeyA1 2\nKeyB\n", 0600, false, false, 0, 0},
        {"group-writable file", "KeyA 12\n", 0620, false, false, 0, 0},
        {"world-writable file", "KeyA 12\n", 0602, false, false, 0, 0},
    };
    for (const ConfCase& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp once for the whole test; it is repeated so that each row
        // begins from a new set-up instead of the state left by the row before.
        SetUp();
        if (!c.conf.empty()) {
            Conf(c.conf);
            // chmod sets the exact bits whatever the umask. With 0620 or 0602 even a well-formed
            // key must be ignored.
            ASSERT_EQ(chmod("/tmp/DrvLog/Debug.conf", c.mode), 0);
        }
        // Both results start as found with 99, so a missing key passes only if the call itself
        // clears them.
        DebugConfValue keys[] = {{"KeyA", 99, true}, {"KeyB", 99, true}};
        ReadDebugConfValues(keys, 2);
        EXPECT_EQ(keys[0].blFound, c.foundA);
        EXPECT_EQ(keys[1].blFound, c.foundB);
        EXPECT_EQ(keys[0].llValue, c.a);
        EXPECT_EQ(keys[1].llValue, c.b);
    }
}

TEST_F(LogTest, DebugConfValuesLeaveTheLogAlone)
{
    Conf("DebugLevel 3\nSavePath /tmp/elsewhere/\nKeyA 1\n");
    DebugConfValue key = {"DebugLevel", 0, false};
    ReadDebugConfValues(&key, 1);
    // The level comes back in the key alone.
    EXPECT_EQ(key.llValue, 3);
    EXPECT_EQ(gdwDebugLevel, 0u);
    EXPECT_STREQ(szSavePath, "/tmp/DrvLog/");
    EXPECT_EQ(pDbg, nullptr);
}

}  // namespace
