// The job's flags, sizes and thread plan from its records and the model's
// answers, computed alone, and the plan table's pipes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ScanInitial.h"

namespace {

// An A4 page of gray at 300 dpi from the feeder, as asked and as derived.
JobStartInput A4Gray()
{
    // Zeroed first, so every feature flag, extension bit and batch field is off until a case turns
    // it on. At 8 bits per pixel a line is 2480 bytes, the unit in which most expected sizes are
    // written.
    JobStartInput in = {};
    tagScanParameter p = {};
    p.ScanMode = 2;
    p.BitPerPixel = 8;
    p.ScanMethod = 1;
    p.XRes = p.YRes = 300;
    p.PixelNum = 2480;
    p.LineNum = 3508;
    // The caller's and the device's records start out equal. Cases that change only one of them
    // test what the plan makes of the difference, such as a raw request carried out as device
    // JPEG.
    in.caller = in.device = p;
    in.lineMultiple = 1;
    in.transferSize = 0x100000;
    in.lineBoundary = 1;
    return in;
}

// Both records get the duplex method. With the interleaved flag set, the unit of 4 counts lines,
// which makes 4 * 2480 = 9920 bytes a side.
void Duplex(JobStartInput& in, uint32_t mode)
{
    in.caller.ScanMethod = in.device.ScanMethod = 4;
    in.duplexMode = mode;
    in.deMuxInterleaved = 1;
    in.deMuxUnit = 4;
}

// One change to the A4 page and what must come of it. The plan is compared for None and
// Unsupported, the sizes only for None, so refused cases can leave the trailing fields at zero.
struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(JobStartInput&);
    JobRefusal refusal;
    uint32_t plan = 0;
    uint32_t T = 0, minimum = 0, io = 0;
    int64_t m = 0, M = 0;
};

// 8,699,840 bytes, held in 64 bits because the batch cases multiply page sizes further.
constexpr int64_t kA4 = 2480LL * 3508;  // F and P of the A4 page
// The page plus 36 bytes for each full transfer in it and for 12 more, plus 244. With 1 MiB
// transfers that is 8 + 12 = 20 headers, so 8,699,840 + 720 + 244 = 8,700,804.
constexpr int64_t kA4IOMin = kA4 + (kA4 / 0x100000 + 12) * 36 + 244;

// The default I/O size is the largest multiple of the line unit that fits the transfer: 422 lines
// of 2480 bytes make 1,046,560, and one more would pass 1,048,576. Outside a batch, the I/O pipe's
// maximum is one and a half pages.
const Case kCases[] = {
    {"simplex: a whole number of lines within the transfer", [](JobStartInput&) {}, JobRefusal::None, 0, 0x100000,
     2480, 2480 * 422, kA4IOMin, kA4 + kA4 / 2},
    {"a transfer below the minimum becomes the minimum", [](JobStartInput& in) { in.transferSize = 1000; },
     JobRefusal::None, 0, 2480, 2480, 2480, kA4 + (kA4 / 2480 + 12) * 36 + 244, kA4 + kA4 / 2},
    {"line boundary and inquiry line multiple",
     [](JobStartInput& in) {
         // The unit must satisfy both values, so it is their least common multiple: 12 lines or
         // 29,760 bytes, of which 35 fit into 1 MiB.
         in.lineBoundary = 4;
         in.lineMultiple = 6;
     },
     JobRefusal::None, 0, 0x100000, 12 * 2480, 12 * 2480 * 35, kA4IOMin, kA4 + kA4 / 2},
    {"YCC 4:2:0 pairs lines", [](JobStartInput& in) { in.device.ScanMode = 6; }, JobRefusal::None, 0, 0x100000,
     2 * 2480, 2 * 2480 * 211, kA4IOMin, kA4 + kA4 / 2},
    {"open length", [](JobStartInput& in) { in.device.LineNum = in.device.HiWordLineNum = 0xFFFF; }, JobRefusal::None,
     0, 0x100000, 2480, 2480 * 422, 4194304 + (4 + 12) * 36 + 244, 4194304 + 2097152},
    {"front stages", [](JobStartInput& in) { in.frontStages = 1; }, JobRefusal::None, 1, 0x100000, 2480, 2480 * 422,
     kA4IOMin, kA4 + kA4 / 2},
    {"duplex mode 0", [](JobStartInput& in) { Duplex(in, 0); }, JobRefusal::None, 4, 0x100000, 2480, 2480 * 422,
     kA4IOMin, kA4 + kA4 / 2},
    {"duplex mode 1 interleaves 4 lines",
     [](JobStartInput& in) { Duplex(in, 1); }, JobRefusal::None, 6, 0x100000, 8 * 2480, 8 * 2480 * 52, kA4IOMin,
     kA4 + kA4 / 2},
    {"duplex mode 3 without feature 50",
     [](JobStartInput& in) { Duplex(in, 3); }, JobRefusal::None, 6, 0x100000, 2480, 8 * 2480 * 52, kA4IOMin,
     kA4 + kA4 / 2},
    {"duplex mode 3 with feature 50",
     [](JobStartInput& in) {
         // Feature 50 cuts the default I/O from 52 units to a single one of 8 lines, 4 for each
         // side; the minimum stays at one line.
         Duplex(in, 3);
         in.feature50 = 1;
     },
     JobRefusal::None, 6, 0x100000, 2480, 8 * 2480, kA4IOMin, kA4 + kA4 / 2},
    {"two transfers", [](JobStartInput& in) {
         // Bit 0x0800 adds 8 to duplex plan 4, giving 12. The next case shows feature 45
         // cancelling that.
         Duplex(in, 0);
         in.device.ExtScanParam = 0x0800;
     },
     JobRefusal::None, 12, 0x100000, 2480, 2480 * 422, kA4IOMin, kA4 + kA4 / 2},
    {"feature 45 keeps one transfer", [](JobStartInput& in) {
         Duplex(in, 0);
         in.device.ExtScanParam = 0x0800;
         in.feature45 = 1;
     },
     JobRefusal::None, 4, 0x100000, 2480, 2480 * 422, kA4IOMin, kA4 + kA4 / 2},
    {"batch of 8 pages", [](JobStartInput& in) {
         // Eight times the one-page minimum is 69,606,432 bytes, still below the batch threshold,
         // so the product stands as the maximum.
         in.caller.EnableBatchScan = 1;
         in.batch.dwReferencePageCount = 8;
     },
     JobRefusal::None, 0, 0x100000, 2480, 2480 * 422, kA4IOMin, 8 * kA4IOMin},
    {"batch past the threshold", [](JobStartInput& in) {
         // 32 pages would need 278,425,728 bytes, so the maximum is held at the threshold of
         // 133,169,152 instead.
         in.caller.EnableBatchScan = 1;
         in.batch.dwReferencePageCount = 32;
     },
     JobRefusal::None, 0, 0x100000, 2480, 2480 * 422, kA4IOMin, 134217728 - 1048576},
    {"device JPEG wrapped into JFIF", [](JobStartInput& in) {
         // Compressed data has no fixed line size, so the minimum drops to one byte and the
         // default I/O is the full transfer.
         in.device.ScanMode = 7;
         in.feature67 = 1;
     },
     JobRefusal::None, 32, 0x100000, 1, 0x100000, kA4IOMin, kA4 + kA4 / 2},
    {"a caller's JPEG request is not decoded", [](JobStartInput& in) {
         // Caller and device agree on mode 8 here, so the plan stays 0. The next case changes the
         // device's mode alone and gets the decoding plan.
         in.caller.ScanMode = in.device.ScanMode = 8;
         in.feature66 = in.inquiryDeviceJpeg = 1;
     },
     JobRefusal::None, 0, 0x100000, 1, 0x100000, kA4IOMin, kA4 + kA4 / 2},
    {"raw request turned into device JPEG: plan 16", [](JobStartInput& in) {
         in.device.ScanMode = 8;
         in.feature66 = in.inquiryDeviceJpeg = 1;
     },
     JobRefusal::Unsupported, 16},
    {"plan 17", [](JobStartInput& in) {
         in.device.ScanMode = 8;
         in.feature66 = in.inquiryDeviceJpeg = in.frontStages = 1;
     },
     JobRefusal::Unsupported, 17},
    {"plan 20", [](JobStartInput& in) {
         // The plan is a sum of bits: 16 for decoding and 4 for duplex. Unlike 16 and 17, this one
         // is refused as Memory.
         Duplex(in, 0);
         in.device.ScanMode = 8;
         in.feature66 = in.inquiryDeviceJpeg = 1;
     },
     JobRefusal::Memory, 20},
    {"plan 33", [](JobStartInput& in) {
         in.device.ScanMode = 7;
         in.feature67 = in.frontStages = 1;
     },
     JobRefusal::Memory, 33},
    {"plan 36", [](JobStartInput& in) {
         Duplex(in, 0);
         in.device.ScanMode = 7;
         in.feature67 = 1;
     },
     JobRefusal::Memory, 36},
    {"continuous device JPEG in duplex", [](JobStartInput& in) {
         Duplex(in, 0);
         in.device.ScanMode = 7;
         in.device.ExtScanParam = 0x2000;
     },
     JobRefusal::Parameter},
    {"continuous duplex mode 4", [](JobStartInput& in) {
         // The continuous bit is refused here although mode 4 otherwise scans one side at a time.
         Duplex(in, 4);
         in.device.ExtScanParam = 0x2000;
     },
     JobRefusal::Parameter},
    {"device line of 0", [](JobStartInput& in) { in.device.PixelNum = 0; }, JobRefusal::Parameter},
    {"interleave unit of 0", [](JobStartInput& in) {
         Duplex(in, 1);
         in.deMuxUnit = 0;
     },
     JobRefusal::Parameter},
    {"line boundary of 0", [](JobStartInput& in) { in.lineBoundary = 0; }, JobRefusal::Parameter},
    {"16 transfers past 2^31", [](JobStartInput& in) { in.transferSize = 0x8000000; }, JobRefusal::Memory},
    {"minimum transfer past 2^31", [](JobStartInput& in) {
         // 65,536 and 255 share no factor, so the unit is 16,711,680 lines. At 2480 bytes each
         // that is about 41 GB, a product that needs 64-bit arithmetic to be seen as too large.
         in.lineBoundary = 0x10000;
         in.lineMultiple = 0xFF;
     },
     JobRefusal::Memory},
    {"page past the limit", [](JobStartInput& in) {
         // A line is 60000 * 48 / 8 = 360,000 bytes, and 0x1000 in the high word takes the line
         // count past 268 million.
         in.caller.PixelNum = in.device.PixelNum = 60000;
         in.caller.BitPerPixel = in.device.BitPerPixel = 48;
         in.caller.HiWordLineNum = in.device.HiWordLineNum = 0x1000;
     },
     JobRefusal::Memory},
};

TEST(JobPlan1, FlagsSizesAndPlanFromTheRecords)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh page, so changes do not carry over and the order of the
        // table does not matter.
        JobStartInput in = A4Gray();
        c.change(in);
        JobStartPlan p = {};
        const JobStartResult r = ComputeJobStart(in, &p);
        EXPECT_EQ(r.refusal, c.refusal);
        // An Unsupported refusal still reports the plan it worked out, so the plan is checked
        // before refused cases are left behind.
        if (c.refusal == JobRefusal::Unsupported) {
            EXPECT_EQ(p.plan, c.plan);
        }
        if (c.refusal != JobRefusal::None)
            continue;
        EXPECT_EQ(p.plan, c.plan);
        ASSERT_NE(p.row, nullptr);
        EXPECT_EQ(p.dwScanBufferSize, c.T);
        EXPECT_EQ(p.dwMinTransferSize, c.minimum);
        EXPECT_EQ(p.dwDefaultIOSize, c.io);
        EXPECT_EQ(p.ioMin, c.m);
        EXPECT_EQ(p.ioMax, c.M);
        // The read pipe is sized in packets, each a full transfer plus its 36-byte header: at
        // least 12 and at most 20, or 12,583,344 and 20,972,240 bytes for 1 MiB transfers.
        EXPECT_EQ(p.readMin, 12 * (int64_t{c.T} + 36));
        EXPECT_EQ(p.readMax, 20 * (int64_t{c.T} + 36));
    }
}

TEST(JobPlan1, PlanOutsideTheTableNamesItsText)
{
    JobStartInput in = A4Gray();
    in.device.ScanMode = 7;
    // Wrapping and front stages add up to plan 33, which has no row in the table; the refusal's
    // text tells this apart from other refusals.
    in.feature67 = in.frontStages = 1;
    JobStartPlan p = {};
    EXPECT_STREQ(ComputeJobStart(in, &p).text, "thread plan");
}

TEST(JobPlan1, JobFlags)
{
    JobStartInput in = A4Gray();
    Duplex(in, 2);
    in.caller.ScanMethod = 5;
    // Bit 0x0800 asks for two transfers. The continuous bit 0x2000 is left out, hence the 0
    // expected for blContinuousScan.
    in.device.ExtScanParam = 0x0400 | 0x0800;
    in.device.ExtScanParam2 = 0x08000000;
    JobStartPlan p = {};
    ASSERT_EQ(ComputeJobStart(in, &p).refusal, JobRefusal::None);
    EXPECT_EQ(p.blContinueScanInMultiFeed, 1);
    EXPECT_EQ(p.blContinueScanInSkewError, 1);
    EXPECT_EQ(p.blContinuousScan, 0);
    EXPECT_EQ(p.blVoskeEOPStyleEnabled, 1);  // mode 2
    EXPECT_EQ(p.blDuplex, 1);
    EXPECT_EQ(p.blDeMuxDuplex, 1);
    EXPECT_EQ(p.blTransferDuplexTwoSide, 1);
    EXPECT_EQ(p.blScanRearByDuplex, 1);
    EXPECT_EQ(p.DuplexModeThisJob, 2u);
    EXPECT_EQ(p.dwDeDuplexInterlaceSize, 4u * 2480);
    EXPECT_EQ(p.dwPipeMemoryUsageDivider, 4u);

    in = A4Gray();
    Duplex(in, 3);
    in.voskeEOPStyle = 1;
    // The plan still holds the previous results, where this flag was 1, so the 0 below has to come
    // from this call.
    ASSERT_EQ(ComputeJobStart(in, &p).refusal, JobRefusal::None);
    EXPECT_EQ(p.blVoskeEOPStyleEnabled, 0);
    // Without interleaving the unit is taken as bytes, so 1000 stays 1000 and is not multiplied by
    // the line size.
    in.deMuxInterleaved = 0;
    in.deMuxUnit = 1000;
    ASSERT_EQ(ComputeJobStart(in, &p).refusal, JobRefusal::None);
    EXPECT_EQ(p.dwDeDuplexInterlaceSize, 1000u);

    // Duplex modes 4 and 5 scan one side at a time.
    in = A4Gray();
    Duplex(in, 5);
    ASSERT_EQ(ComputeJobStart(in, &p).refusal, JobRefusal::None);
    EXPECT_EQ(p.blDuplex, 0);
    EXPECT_EQ(p.plan, 0u);
}

TEST(JobPlan1, BatchLimits)
{
    struct Row {
        uint32_t pages, cache;
        bool duplex;
        uint32_t high;
        int64_t hardLimit, threshold;
    };
    // Page counts of 3 and 33 fall back to 4, while 4, 16 and 32 are kept. A cache size of 0 or
    // one byte over 536,870,912 gives 134,217,728 rather than the nearest bound. Duplex halves the
    // limit. The threshold lies 1 MiB below the limit, except that a limit of 500,000, smaller
    // than that margin, is its own threshold.
    const Row rows[] = {
        {3, 0, false, 4, 134217728, 134217728 - 1048576},
        {33, 536870913, false, 4, 134217728, 134217728 - 1048576},
        {32, 536870912, false, 32, 536870912, 536870912 - 1048576},
        {4, 1000000, true, 4, 500000, 500000},
        {16, 4194304, true, 16, 2097152, 2097152 - 1048576},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pages);
        JobStartInput in = A4Gray();
        if (r.duplex)
            Duplex(in, 0);
        // EnableBatchScan stays 0 here, so the limits are worked out whether or not the job is a
        // batch.
        in.batch.dwReferencePageCount = r.pages;
        in.batch.dwMaximumCacheSize = r.cache;
        JobStartPlan p = {};
        ASSERT_EQ(ComputeJobStart(in, &p).refusal, JobRefusal::None);
        EXPECT_EQ(p.dwBatchScanCachePageHigh, r.high);
        EXPECT_EQ(p.i64PipeDiskModeHardLimit, r.hardLimit);
        EXPECT_EQ(p.i64BatchScanDisableThreshold, r.threshold);
    }
}

TEST(JobPlan1, ContinuousPagesAreFourteenInches)
{
    JobStartInput in = A4Gray();
    in.device.ExtScanParam = 0x2000;
    JobStartPlan p = {};
    ASSERT_EQ(ComputeJobStart(in, &p).refusal, JobRefusal::None);
    // 14 inches at 300 dpi are 4200 lines, or 10,416,000 bytes; the 3508 lines of the record play
    // no part.
    EXPECT_EQ(p.P, 2480LL * 14 * 300);
    EXPECT_EQ(p.F, 2480LL * 14 * 300);
}

// Every plan's pipes: the wiring the workers expect and the sizes by class.
TEST(JobPlan1, PlanTableWiring)
{
    struct Row {
        uint32_t plan;
        std::vector<std::string> pipes;  // creation order
    };
    const Row rows[] = {
        {0, {"Front IO"}},
        {1, {"Front Read", "Front IO"}},
        {4, {"Rear IO", "Front IO"}},
        {5, {"Rear IO", "Front IO", "Rear Read", "Front Read"}},
        {6, {"Front IO", "Rear Read", "Front Read"}},
        {7, {"Front IO", "Rear Read", "Front Read", "Rear DeDuplex output", "Front DeDuplex output"}},
        {12, {"Rear IO", "Front IO"}},
        {13, {"Rear IO", "Front IO", "Rear Read", "Front Read"}},
        {14, {"Front IO", "Rear Read", "Front Read"}},
        {15, {"Front IO", "Rear Read", "Front Read", "Rear DeDuplex output", "Front DeDuplex output"}},
        {32, {"Front IO", "Front Read"}},
    };
    unsigned count = 0;
    ThreadPlanRows(&count);
    // Ties the list above to the table's length, so a plan added to the table fails here until its
    // pipes are listed too.
    EXPECT_EQ(count, sizeof rows / sizeof rows[0]);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.plan);
        const ThreadPlanRow* row = FindThreadPlan(r.plan);
        ASSERT_NE(row, nullptr);
        std::vector<std::string> names;
        uint32_t slots = 0;
        for (unsigned k = 0; k < row->pipeCount; ++k) {
            names.push_back(row->pipes[k].name);
            // One pipe may fill several slots, as the single pipe of plan 0 serves both IO and
            // reading, but no slot may be claimed by two pipes.
            EXPECT_EQ(slots & row->pipes[k].slots, 0u) << "a slot filled twice";
            slots |= row->pipes[k].slots;
        }
        EXPECT_EQ(names, r.pipes);
        // Every plan has an IO pipe and a read pipe; a stage chain's input and
        // output, a de-interleave's outputs and a rear side's pipes as its bits say.
        auto has = [slots](JobPipeSlot s) { return (slots >> s) & 1; };
        EXPECT_TRUE(has(kSlotIO));
        EXPECT_TRUE(has(kSlotRead));
        EXPECT_EQ(has(kSlotImageIn), r.plan & kPlanFrontStages);
        EXPECT_EQ(has(kSlotImageOut), r.plan & kPlanFrontStages);
        // The lambda gives 0 or 1, so each plan bit is shifted down to match; these shifts depend
        // on the flags' values and must change with them.
        EXPECT_EQ(has(kSlotDeDuplexOut), (r.plan & kPlanDeMuxDuplex) >> 1);
        EXPECT_EQ(has(kSlotReadRear), (r.plan & kPlanDuplex) >> 2);
        // A rear IO pipe exists only when the sides arrive separately. Interleaved sides share the
        // front IO pipe and are split after it.
        EXPECT_EQ(has(kSlotIORear), (r.plan & kPlanDuplex) && !(r.plan & kPlanDeMuxDuplex) ? 1u : 0u);
        EXPECT_EQ(has(kSlotImage2In), (r.plan & kPlanJfifWrap) >> 5);
    }
    // The rear read pipe holds a whole rear page unless two transfers keep pace.
    EXPECT_EQ(FindThreadPlan(5)->pipes[2].size, kSizeRearPage);
    // The index is the creation order checked above: the rear read pipe is third in plans 5 and 13
    // but second in plan 15.
    EXPECT_EQ(FindThreadPlan(13)->pipes[2].size, kSizeRead);
    EXPECT_EQ(FindThreadPlan(15)->pipes[1].size, kSizeReadIO);
    // The decoding plans have no row, in line with their Unsupported refusals in the cases above.
    EXPECT_EQ(FindThreadPlan(16), nullptr);
    EXPECT_EQ(FindThreadPlan(17), nullptr);
}

}  // namespace
