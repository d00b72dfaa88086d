// The Wistrum family's transfer size: the constructor reads BrisollTransferSize
// from Debug.conf, and every read of every mode is that size.
#include <sys/stat.h>

#include <string>

#include "../lld-common/LogFixture.h"
#include "../lld1-models/ModelFixture.h"

namespace {

// Writes Debug.conf for a case, builds each class by name, then compares dwTransferSize after
// construction and GetTransferSize after each derivation with one expected value. A case's size of
// -1 stands for the default in the class table, so the same case expects 65536 of CWistrum and
// 2097152 of CMendral. The other two tests check that classes outside the family ignore the key
// and that a rejected value is logged. The configuration has to be in place before a model is
// built.
struct ConfCase {
    const char* name;
    std::string conf;  // empty: no file
    mode_t mode;
    int64_t size;  // -1: the class's default
};

class TransferSizeKey : public LogTest {};

TEST_F(TransferSizeKey, EveryWistrumClassInEveryMode)
{
    // The 300-character value is 294 zeros followed by 131072. Its first 255 characters are all
    // zeros, so the cut leaves 0.
    const ConfCase cases[] = {
        {"131072", "BrisollTransferSize 131072\n", 0600, 131072},
        {"no file", "", 0600, -1},
        {"the last line wins", "BrisollTransferSize 4096\nDebugLevel 0\nBrisollTransferSize 131072\n", 0600, 131072},
        {"group-writable file ignored", "BrisollTransferSize 131072\n", 0620, -1},
        {"a 300-character value cut at 255", "BrisollTransferSize " + std::string(294, '0') + "131072\n", 0600, 0},
        {"-1 keeps the default", "BrisollTransferSize -1\n", 0600, -1},
        {"4294967296 keeps the default", "BrisollTransferSize 4294967296\n", 0600, -1},
        {"4294967295 is taken", "BrisollTransferSize 4294967295\n", 0600, 4294967295},
        {"abc gives 0", "BrisollTransferSize abc\n", 0600, 0},
        {"key compared exactly", "brisolltransfersize 131072\nBrisollTransferSizeX 5\n", 0600, -1},
    };
    const struct {
        const char* cls;
        uint32_t size;
    } classes[] = {{"CWistrum", 0x10000}, {"CLomvert", 0x10000}, {"CMendral", 0x200000}, {"CPradmoor", 0x10000}};
    const tagScanParameter jobs[] = {CallerRecord(0, 1, 300, 300), CallerRecord(2, 8, 300, 300),
                                     CallerRecord(4, 24, 600, 600), CallerRecord(7, 24, 300, 300),
                                     CallerRecord(11, 8, 300, 300), CallerRecord(4, 48, 300, 300, 2480, 3508, 4)};
    for (const ConfCase& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest calls SetUp once per test, so the loop calls it again for each case. The no-file
        // case must not meet the Debug.conf of the case before it.
        SetUp();
        if (!c.conf.empty()) {
            Conf(c.conf);
            ASSERT_EQ(chmod("/tmp/DrvLog/Debug.conf", c.mode), 0);
        }
        for (const auto& k : classes) {
            SCOPED_TRACE(k.cls);
            ModelUnderTest m(k.cls);
            // size is 64 bits wide so that 4294967295, a valid size, stays apart from the marker
            // -1. As uint32_t the two would be equal.
            const uint32_t want = c.size < 0 ? k.size : static_cast<uint32_t>(c.size);
            EXPECT_EQ(m->dwTransferSize, want);
            for (const tagScanParameter& job : jobs) {
                m.Derive(job);
                EXPECT_EQ(m->GetTransferSize(), want) << "mode " << int(job.ScanMode);
            }
        }
    }
}

// Other classes read no key.
TEST_F(TransferSizeKey, OtherClassesKeepTheirSize)
{
    Conf("BrisollTransferSize 131072\n");
    for (const char* cls : {"CHesdrin", "CWelliskRoVe", "CHesdrinTamrik"}) {
        ModelUnderTest m(cls);
        EXPECT_NE(m->dwTransferSize, 131072u) << cls;
    }
}

// A value outside 32 bits is logged and leaves the default.
TEST_F(TransferSizeKey, OutOfRangeIsLogged)
{
    Conf("DebugLevel 1\nBufferedLog 0\nBrisollTransferSize -1\n");
    InitializeDbg();
    ModelUnderTest m("CWistrum");
    EXPECT_EQ(m->dwTransferSize, 0x10000u);
    EXPECT_NE(Read("/tmp/DrvLog/QXDrv.txt").find("BrisollTransferSize -1 is no 32-bit size: keep 65536"),
              std::string::npos);
}

}  // namespace
