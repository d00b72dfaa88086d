// The IO thread in whole generation-1 jobs: sheets of the emulated scanner
// behind DoIo through StartScan, ReadScanEx2 and StopScan.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IOThread.h"
#include "JobRig.h"
#include "ScannerModels.h"
#include "Transcript.h"

namespace jobrig {
namespace {

using Bytes = std::vector<uint8_t>;
using Cmds = std::vector<std::string>;

constexpr uint32_t kEffective = 0x10000000u;

// One page as the caller reads it.
struct PageRead {
    uint8_t ret = 1;
    Bytes bytes;
    uint8_t lastStatus = 0;
};

class IoThread : public JobRig {
protected:
    void SetUp() override
    {
        JobRig::SetUp();
        gJobWorkerEntries = {IOThread, DeDuplexThread, ImageProcesingThread, ImageProcess2Thread};
        device.keepDataIn(false);
        device.loadPaper({});
    }
    // Sheets of `bytes` pseudo-random bytes a side, seeds from `seed`.
    void Load(unsigned sheets, size_t bytes, uint32_t seed = 1)
    {
        std::vector<scansim::Sheet> s;
        for (unsigned i = 0; i < sheets; ++i)
            s.push_back(scansim::Sheet::noise(bytes, seed + 2 * i));
        device.loadSheets(std::move(s));
    }
    static Bytes Front(size_t bytes, uint32_t seed) { return scansim::SheetSide::noise(bytes, seed).samples; }
    // Reads the current page to its end in pieces of `piece` bytes.
    static PageRead ReadPage(uint32_t piece = 4096)
    {
        PageRead page;
        for (int guard = 0; guard < 100000; ++guard) {
            Bytes buffer(piece, 0xEE);
            IOStatus2 s;
            std::memset(&s, 0, sizeof s);
            s.dwSize = sizeof s;
            s.dwFlags = kEffective;
            s.pBuffer = buffer.data();
            s.dwBufferSize = piece;
            page.ret = ReadScanEx2(&s);
            page.lastStatus = s.bStatus[0];
            if (!page.ret)
                return page;
            page.bytes.insert(page.bytes.end(), buffer.begin(), buffer.begin() + s.dwEffectiveSize);
            if (s.bStatus[0] & 0x02)
                return page;
        }
        ADD_FAILURE() << "page without end";
        return page;
    }
    Cmds Sent() const { return bench::Sent(device); }
};

TEST_F(IoThread, RegisteredModelPage)
{
    std::unique_ptr<CScanner> m(CHesdrinTamrik::Create());
    pScanner = m.get();
    tagScanParameter p = Record();
    Keep(p);
    Load(1, 64 * 100);
    device.clearTranscript();
    ASSERT_EQ(StartScan(), 1);
    const PageRead page = ReadPage();
    EXPECT_EQ(page.ret, 1);
    EXPECT_EQ(page.bytes, Front(64 * 100, 1));
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(blAPJobWorking, 0);
    ExpectStatus(0, 0);
    const Cmds sent = Sent();
    for (const char* c : {"0x24", "0x16", "0x1B", "0x17"})
        EXPECT_NE(std::find(sent.begin(), sent.end(), c), sent.end()) << c;
    pScanner = model.get();
}

TEST_F(IoThread, ThreeSheetsGray)
{
    record.EnableBatchScan = 1;
    Keep(record);
    Load(3, 64 * 100, 11);
    for (unsigned sheet = 0; sheet < 3; ++sheet) {
        SCOPED_TRACE(sheet);
        ASSERT_EQ(StartScan(), 1);
        const PageRead page = ReadPage(1000);
        EXPECT_EQ(page.ret, 1);
        EXPECT_EQ(page.bytes, Front(64 * 100, 11 + 2 * sheet));
        EXPECT_EQ(StopScan(), 1);
        EXPECT_EQ(blAPJobWorking, sheet < 2);
    }
    ExpectStatus(0, 0);
    EXPECT_EQ(device.sheetsLeft(), 0u);
}

}  // namespace
}  // namespace jobrig
