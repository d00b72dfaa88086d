// Whole two-sided generation-1 jobs: sheets of the emulated scanner behind
// DoIo through the IO thread, the de-interleave and image-process threads
// and the pull read, by the device's duplex mode and the job's thread plan.
#include <gtest/gtest.h>

#include <vector>

#include "JobRig.h"
#include "PullRead.h"
#include "ScannerModels.h"

namespace jobrig {
namespace {

using Bytes = std::vector<uint8_t>;

using pullread::PageRead;
using pullread::ReadPage;

constexpr uint32_t kSide = 64 * 100;  // the rig's record: 64 gray pixels, 100 lines

// Where two byte strings first differ, for a short failure message.
::testing::AssertionResult Same(const Bytes& got, const Bytes& want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes, " << want.size() << " expected, first difference at "
                                         << at;
}

class DuplexJob1 : public JobRig {
protected:
    void SetUp() override
    {
        JobRig::SetUp();
        UseIoThread();
    }
    void Load(unsigned sheets, uint32_t seed)
    {
        std::vector<scansim::Sheet> s;
        for (unsigned i = 0; i < sheets; ++i)
            s.push_back(scansim::Sheet::noise(kSide, seed + 2 * i));
        device.loadSheets(std::move(s));
    }
    static Bytes Side(uint32_t seed) { return scansim::SheetSide::noise(kSide, seed).samples; }
    // The front side of the current sheet (both sides when they come apart),
    // then its rear side as a page of its own.
    static void ExpectSheet(bool apart, const Bytes& front, const Bytes& rear, uint32_t piece = 1000)
    {
        const PageRead f = ReadPage({piece, apart});
        EXPECT_EQ(f.ret, 1);
        EXPECT_TRUE(Same(f.bytes, front));
        if (apart) {
            EXPECT_TRUE(Same(f.rear, rear));
            EXPECT_EQ(StopScan(), 1);
            return;
        }
        EXPECT_EQ(StopScan(), 1);
        ASSERT_EQ(StartScan(), 1);
        const PageRead r = ReadPage({piece});
        EXPECT_EQ(r.ret, 1);
        EXPECT_TRUE(Same(r.bytes, rear));
        EXPECT_EQ(StopScan(), 1);
    }
};

// The rows of the job kinds: the device's duplex mode, its interleave unit,
// the sides in transfers of their own (ExtScanParam 0x0800), each side's
// stage chain, and the thread plan the job start picks.
struct Kind {
    const char* name;
    uint8_t mode;
    uint16_t unitLines;
    bool apart;
    bool stages;
    uint32_t plan;
};
const Kind kKinds[] = {
    {"mode 0", 0, 0, false, false, 4},
    {"mode 0 through the chains", 0, 0, false, true, 5},
    {"mode 1", 1, 2, false, false, 6},
    {"mode 2", 2, 3, false, false, 6},
    {"mode 3", 3, 4, false, false, 6},
    {"mode 3 through the chains", 3, 4, false, true, 7},
    {"mode 3, a last unit of one line", 3, 3, false, false, 6},
    {"mode 3, a last unit of one line, through the chains", 3, 3, false, true, 7},
    {"mode 4", 4, 0, false, false, 0},
    {"mode 5 through the front chain", 5, 0, false, true, 1},
    {"mode 0 apart", 0, 0, true, false, 12},
    {"mode 0 apart through the chains", 0, 0, true, true, 13},
    {"mode 3 apart", 3, 4, true, false, 14},
    {"mode 3 apart through the chains", 3, 4, true, true, 15},
    {"mode 3 apart, a last unit of one line", 3, 3, true, false, 14},
};

class DuplexJob1Kinds : public DuplexJob1 {
protected:
    void Use(const Kind& kind, uint16_t lines = 100)
    {
        ModelAnswers a;
        a.duplexMode = kind.mode;
        a.unit = kind.unitLines;
        a.frontStages = a.rearStages = kind.stages;
        UseModel({}, a);
        scansim::ScanSetup setup;
        setup.duplexMode = kind.mode;
        setup.interleaveLines = kind.unitLines;
        device.setScanSetup(setup);
        tagScanParameter p = record;
        p.ScanMethod = 4;
        p.EnableBatchScan = 1;
        p.ExtScanParam = kind.apart ? 0x0800 : 0;
        p.LineNum = p.Length = lines;
        if (lines == 0xFFFF)
            p.HiWordLineNum = 0xFFFF;
        Keep(p);
    }
};

// Three sheets of every kind: each side equals the emulated one; the job
// ends with the stack.
TEST_F(DuplexJob1Kinds, ThreeSheetsEachSideAsScanned)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Use(kind);
        Load(3, 10);
        for (unsigned sheet = 0; sheet < 3; ++sheet) {
            SCOPED_TRACE(sheet);
            ASSERT_EQ(StartScan(), 1);
            if (sheet == 0) {
                EXPECT_EQ(IsValidQxThread(&threadDeMux), (kind.plan & kPlanDeMuxDuplex) != 0);
                EXPECT_EQ(IsValidQxThread(&threadImageProcess), (kind.plan & kPlanFrontStages) != 0);
            }
            ExpectSheet(kind.apart, Side(10 + 2 * sheet), Side(11 + 2 * sheet));
        }
        EXPECT_EQ(blAPJobWorking, 0);
        ExpectStatus(0, 0);
        EXPECT_EQ(device.sheetsLeft(), 0u);
        if (blAPJobWorking)
            EndScanJob();
        ExpectNothingLeft();
    }
}

// A page limit of four sides ends a job of sides read one by one after two
// of three sheets, the third left in the feeder.
TEST_F(DuplexJob1Kinds, PageLimitEndsAfterTwoSheets)
{
    for (const Kind& kind : kKinds) {
        if (kind.apart)
            continue;
        SCOPED_TRACE(kind.name);
        Use(kind);
        gSaveScanParameter.byPagesThisJob = 4;
        Load(3, 60);
        for (unsigned sheet = 0; sheet < 2; ++sheet) {
            SCOPED_TRACE(sheet);
            ASSERT_EQ(StartScan(), 1);
            ExpectSheet(false, Side(60 + 2 * sheet), Side(61 + 2 * sheet));
        }
        EXPECT_EQ(blAPJobWorking, 0);
        ExpectStatus(0, 0);
        EXPECT_EQ(device.sheetsLeft(), 1u);
        if (blAPJobWorking)
            EndScanJob();
        ExpectNothingLeft();
    }
}

// A cancel in the middle of the first front side ends every kind of job:
// the read fails or ends, and the job end joins every worker.
TEST_F(DuplexJob1Kinds, CancelEndsTheJob)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Use(kind);
        gSaveScanParameter.EnableBatchScan = 0;  // no scan ahead past the pipe's page
        Load(3, 20);
        ASSERT_EQ(StartScan(), 1);
        Bytes buffer(1000);
        IOStatus2 s;
        EXPECT_EQ(pullread::ReadOnce(s, buffer.data(), 1000, nullptr, 0), 1);
        DoCancel();
        StopScan();
        if (blAPJobWorking)
            EndScanJob();
        EXPECT_EQ(blAPJobWorking, 0);
        EXPECT_GT(device.sheetsLeft(), 0u);
        ExpectNothingLeft();
        dwStatus = dwStatusLong = 0;
    }
}

// Open page length: sides of three times the rear read pipe's size come
// out whole in plans 4 to 7, the pipes that hold a rear side until its front
// is read growing (the rear IO pipe in plan 4).
TEST_F(DuplexJob1Kinds, OpenLengthSidesWhole)
{
    // Under ThreadSanitizer a side just past the rear read pipe's size still
    // makes it grow.
#ifdef SCAN_TSAN
    constexpr size_t kLong = 4194304 + 4194304 / 2 + 0x40000;
#else
    constexpr size_t kLong = 3 * (4194304 + 4194304 / 2);
#endif
    const scansim::Sheet sheet = scansim::Sheet::noise(kLong, 40);
    for (const Kind& kind : {kKinds[0], kKinds[1], kKinds[4], kKinds[5]}) {
        SCOPED_TRACE(kind.name);
        Use(kind, 0xFFFF);
        device.loadSheets({sheet});
        ASSERT_EQ(StartScan(), 1);
        EXPECT_EQ(blUnlimitScanLength, 1);
        ExpectSheet(false, sheet.front.samples, sheet.rear.samples, 0x10000);
        EXPECT_EQ(blAPJobWorking, 0);
        ExpectStatus(0, 0);
        ExpectNothingLeft();
    }
}

// A multi-feed in the middle of a front side, not tolerated: by the model's
// multi-feed style the front side fails (0), or it ends and the rear side
// fails after its bytes up to the same place (1 and 2, whose front page end
// fails), through the de-interleave alone and through both chains.
TEST_F(DuplexJob1Kinds, MultiFeedStylesOnTheRearSide)
{
    for (const Kind& kind : {kKinds[4], kKinds[5]}) {
        for (uint32_t style : {0u, 1u, 2u}) {
            SCOPED_TRACE(kind.name);
            SCOPED_TRACE(style);
            Use(kind);
            ModelAnswers a;
            a.duplexMode = kind.mode;
            a.unit = kind.unitLines;
            a.frontStages = a.rearStages = kind.stages;
            a.multiFeedStyle = style;
            UseModel({}, a);
            scansim::Sheet sheet = scansim::Sheet::noise(kSide, 50);
            sheet.front.events.push_back(scansim::ScanEvent(3000, 0x8005));
            device.loadSheets({sheet, scansim::Sheet::noise(kSide, 52)});
            ASSERT_EQ(StartScan(), 1);
            const PageRead front = ReadPage();
            if (style == 0) {
                EXPECT_EQ(front.ret, 0);
                ExpectStatus(187, 3101);
            } else {
                EXPECT_EQ(front.ret, 1);
                EXPECT_EQ(StopScan(), style == 1);  // style 2 reports the page end as failed
                ASSERT_EQ(StartScan(), 1);
                const PageRead rear = ReadPage();
                EXPECT_EQ(rear.ret, 0);
                ExpectStatus(187, 3101);
                EXPECT_LE(rear.bytes.size(), kSide);
                const Bytes side = sheet.rear.samples;
                EXPECT_TRUE(Same(rear.bytes, Bytes(side.begin(), side.begin() + long(rear.bytes.size()))));
            }
            StopScan();
            if (blAPJobWorking)
                EndScanJob();
            ExpectNothingLeft();
            dwStatus = dwStatusLong = 0;
        }
    }
}

// The registered model scans both sides in mode 3, its interleave unit from
// inquiry word 142-143, a pair of blocks a read (feature 50).
TEST_F(DuplexJob1, RegisteredModelInMode3)
{
    std::unique_ptr<CScanner> m(CHesdrinTamrik::Create());
    pScanner = m.get();
    const uint8_t saved[2] = {InquiryData[142], InquiryData[143]};
    InquiryData[142] = 0;
    InquiryData[143] = 4;
    scansim::ScanSetup setup;
    setup.duplexMode = 3;
    setup.interleaveLines = 4;
    device.setScanSetup(setup);
    tagScanParameter p = record;
    p.ScanMethod = 4;
    p.EnableBatchScan = 1;
    Keep(p);
    Load(3, 30);
    for (unsigned sheet = 0; sheet < 3; ++sheet) {
        SCOPED_TRACE(sheet);
        ASSERT_EQ(StartScan(), 1);
        EXPECT_EQ(DuplexModeThisJob, 3u);
        EXPECT_EQ(dwDeDuplexInterlaceSize, 4u * 64);
        EXPECT_EQ(dwDefaultIOSize, 2u * 4 * 64);  // feature 50: one pair of blocks a read
        ExpectSheet(false, Side(30 + 2 * sheet), Side(31 + 2 * sheet));
    }
    EXPECT_EQ(blAPJobWorking, 0);
    ExpectStatus(0, 0);
    InquiryData[142] = saved[0];
    InquiryData[143] = saved[1];
    pScanner = model.get();
}

}  // namespace
}  // namespace jobrig
