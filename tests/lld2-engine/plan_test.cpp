// The thread plan table and the sizing of a job from its flags and records.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "PlanInput.h"

namespace {

// Sets the method on both the device and the caller side. It leaves the de-interleave unit alone,
// and modes 1 to 3 need that unit set by the case, since a unit of 0 is refused.
void Duplex(JobPlanInput& in, unsigned mode)
{
    in.device.ScanMethod = in.application.ScanMethod = kMethodFeederDuplex;
    in.duplexMode = mode;
}

// Both sides get the JPEG mode, so the data passes through as it is. A case that wants it decoded
// sets the caller's mode back to colour, which must come after this call.
void DeviceJPEG(JobPlanInput& in) { in.device.ScanMode = in.application.ScanMode = kScanColorJPEG1; }

// A line of 7440 bytes is 2480 pixels of three bytes, and the page has 3508 such lines.
constexpr int64_t kPage = 7440LL * 3508;  // 26,099,520

struct PlanCase {
    const char* what;
    // Edits a fresh copy of the standard input, so each case states only how it differs from the
    // plain colour feeder job.
    std::function<void(JobPlanInput&)> change;
    // Null where the plan number alone is the point of the case.
    std::function<void(const JobPlan&)> check;
    // The number is a sum of plan bits: 1 for stages, 2 for de-interleaving, 4 for two sides, 16
    // for IR, 64 for encoding again and 128 for decoding, with 32 added when device JPEG meets
    // stages. Two-sided device JPEG decoded with stages is 128 + 32 + 4 + 1 = 165. The -1 of a
    // refused case is not compared.
    int plan;
    // Combinations without a plan and an empty device line give -2005. A de-interleave unit of 0
    // or a size past 2^31 gives -2999: 0x30000000 pixels of three bytes make a line of
    // 2,415,919,104 bytes. A caller page above the cap gives -2006.
    long status = 0;
};

// The cases that compute a plan come first and the refusals last. Cases do not depend on each
// other, so a new one can go anywhere.
const PlanCase kCases[] = {
    {"simplex, no stages: one pipe",
     [](JobPlanInput&) {},
     [](const JobPlan& p) {
         EXPECT_EQ(p.T, 0x10000u);
         EXPECT_EQ(p.R, 7440u);
         // The block is the largest number of whole lines that fits the transfer: 65536 / 7440
         // gives 8, and 8 * 7440 = 59520.
         EXPECT_EQ(p.B, 59520u);
         EXPECT_EQ(p.P, kPage);
         EXPECT_EQ(p.A, kPage);
         // Room for one page with a 28-byte header per transfer: 26,099,520 / 65536 gives 398,
         // twelve more are added, and with the extra 254 bytes the sum is 26,111,254.
         EXPECT_EQ(p.ioMin, kPage + (398 + 12) * 28 + 254);
         // Four times the minimum is 104,445,016, which is still below the threshold of 0x7F00000
         // and so is not cut.
         EXPECT_EQ(p.ioMax, 4 * p.ioMin);
         // Twelve packets of 64 KiB with their headers, since 336 is 12 * 28. The maximum below is
         // built the same way from 20 packets and 560 header bytes.
         EXPECT_EQ(p.readMin, 336 + 12 * 0x10000);
         EXPECT_EQ(p.readMax, 560 + 20 * 0x10000);
         // One and a half pages, here 39,149,280 bytes.
         EXPECT_EQ(p.rearPage, kPage + kPage / 2);
         EXPECT_EQ(p.PipeMemoryUsageDivider, 2u);
         EXPECT_EQ(p.PipeDiskModeHardLimit, 0x8000000);
         // The threshold is 1 MiB below the disk-mode limit, 127 MiB against 128 MiB. The case
         // with a larger cache keeps the same distance.
         EXPECT_EQ(p.BatchScanDisableThreshold, 0x7F00000);
         // With no block size asked for, the read-out buffer holds the whole caller page and
         // apBlockSize stays 0.
         EXPECT_EQ(p.apBufferSize, static_cast<uint64_t>(kPage));
         EXPECT_EQ(p.apBlockSize, 0u);
         EXPECT_EQ(p.apFallbackBlock, 59520u / 7440 * 7440);
     },
     0},
    {"front stages", [](JobPlanInput& in) { in.frontStages = 2; }, nullptr, 1},
    {"caller page is the caller's lines times its line bytes",
     [](JobPlanInput& in) {
         in.application.PixelNum = 1000;
         in.application.BitsPerPixel = 1;
         // 1000 pixels of one bit need only 125 bytes, so the page of 128,000 shows that the
         // caller's padded line length is the one that counts.
         in.application.BytesPerLine = 128;
         in.application.LineNum = 1000;
     },
     [](const JobPlan& p) {
         EXPECT_EQ(p.A, 128000);
         // Again one and a half times A, which shows that this size follows the caller's page and
         // not the much larger device page.
         EXPECT_EQ(p.rearPage, 192000);
     },
     0},
    {"duplex mode 0",
     [](JobPlanInput& in) { Duplex(in, 0); },
     [](const JobPlan& p) {
         EXPECT_TRUE(p.blTwoSided);
         EXPECT_FALSE(p.blDeMuxDuplex);
         // Twice the simplex divider of 2.
         EXPECT_EQ(p.PipeMemoryUsageDivider, 4u);
         EXPECT_EQ(p.duplexMode, 0u);
     },
     4},
    {"duplex mode 0 with rear stages only", [](JobPlanInput& in) { Duplex(in, 0), in.rearStages = 1; }, nullptr, 4},
    {"duplex mode 0 with stages", [](JobPlanInput& in) { Duplex(in, 0), in.frontStages = in.rearStages = 1; },
     nullptr, 5},
    {"duplex mode 1: unit in lines, transfers and blocks of whole interleaved pairs",
     [](JobPlanInput& in) {
         Duplex(in, 1);
         // With this flag the unit is a number of lines, so the plan has to turn 16 into 16 * 7440
         // = 119,040 bytes.
         in.deMuxInterleaved = 1;
         in.deMuxUnit = 16;
     },
     [](const JobPlan& p) {
         EXPECT_TRUE(p.blDeMuxDuplex);
         EXPECT_EQ(p.dwDeMuxUnit, 16u * 7440);
         // One front unit and one rear unit make the smallest piece that can be split, 238,080
         // bytes. That is more than the default transfer of 65536, so the block and the transfer
         // are both raised to it.
         EXPECT_EQ(p.R, 2u * 16 * 7440);
         EXPECT_EQ(p.B, p.R);
         EXPECT_EQ(p.T, p.R);
         const int64_t ioMin = kPage + (kPage / p.T + 12) * 28 + 254;
         // The I/O pipe holds both sides until they are split, hence the doubling. One side needs
         // 26,099,520 + (109 + 12) * 28 + 254 = 26,103,162 bytes.
         EXPECT_EQ(p.ioMin, 2 * ioMin);
         EXPECT_EQ(p.ioMax, 0x7F00000);  // 8 x io-min is past the threshold
         // The value -1 leaves the end-of-page style unforced. Mode 2 sets it to 1 and mode 3 to
         // 0.
         EXPECT_EQ(p.voskeEOPStyle, -1);
     },
     6},
    {"duplex mode 1 with stages", [](JobPlanInput& in) { Duplex(in, 1), in.deMuxUnit = 7440, in.frontStages = 1; },
     nullptr, 7},
    {"duplex mode 2 forces the Voske end of page",
     [](JobPlanInput& in) { Duplex(in, 2), in.deMuxUnit = 7440; },
     [](const JobPlan& p) { EXPECT_EQ(p.voskeEOPStyle, 1); }, 6},
    {"duplex mode 3 without feature 48: block of whole pairs and lines",
     [](JobPlanInput& in) { Duplex(in, 3), in.deMuxUnit = 5000; },
     [](const JobPlan& p) {
         EXPECT_EQ(p.voskeEOPStyle, 0);
         EXPECT_EQ(p.R, 7440u);
         // A block must hold whole pairs of units and whole lines at once. The greatest common
         // divisor of 10000 and 7440 is 80, so it is 10000 * 7440 / 80, which is 93 pairs or 125
         // lines.
         EXPECT_EQ(p.B, 930000u);  // LCM(10000, 7440)
         EXPECT_EQ(p.T, 930000u);
     },
     6},
    {"duplex mode 3 with feature 48: transfer raised to two units",
     [](JobPlanInput& in) {
         Duplex(in, 3);
         in.deMuxUnit = 5000;
         in.feature48 = 1;
         // Smaller than a pair of units, so the plan has to raise it to 10000; otherwise a
         // transfer could not hold one block.
         in.transferSize = 4096;
     },
     [](const JobPlan& p) {
         // With feature 48 the block need not end on a line. 10000 is no multiple of 7440, which
         // is why the general check in the test makes an exception for mode 3.
         EXPECT_EQ(p.B, 10000u);
         EXPECT_EQ(p.T, 10000u);
     },
     6},
    {"duplex mode 4: one pass per side", [](JobPlanInput& in) { Duplex(in, 4); },
     [](const JobPlan& p) { EXPECT_FALSE(p.blTwoSided); }, 0},
    {"duplex mode 4 under multi-feed style 2 runs as mode 6",
     [](JobPlanInput& in) { Duplex(in, 4), in.multiFeedStyle = 2; },
     [](const JobPlan& p) {
         // The plan reports the mode it really uses, not the one asked for, so later code has to
         // read it from the plan and not from the input.
         EXPECT_EQ(p.duplexMode, 6u);
         EXPECT_TRUE(p.blEOFDuplex);
     },
     4},
    {"duplex mode 7", [](JobPlanInput& in) { Duplex(in, 7); },
     [](const JobPlan& p) { EXPECT_TRUE(p.blHarluneDuplex); }, 4},
    {"rear only", [](JobPlanInput& in) { Duplex(in, 4), in.application.ScanMethod = kMethodFeederRear; },
     [](const JobPlan& p) { EXPECT_TRUE(p.blRearOnly); }, 0},
    {"continuous duplex with feature 44: each side its own call, fourteen inches",
     [](JobPlanInput& in) {
         Duplex(in, 0);
         in.device.CtrlMode = in.application.CtrlMode = kCtrlContinuous;
         // Without this feature the same input is refused with -2005, as one of the last cases
         // shows.
         in.feature44 = 1;
     },
     [](const JobPlan& p) {
         EXPECT_TRUE(p.blContinuous);
         EXPECT_FALSE(p.blBothSidesInOneCall);
         // The page is fourteen inches at 300 lines each, so 4200 lines or 31,248,000 bytes
         // replace the 3508 lines of the input.
         EXPECT_EQ(p.P, 7440LL * 14 * 300);
         EXPECT_EQ(p.A, p.P);
     },
     4},
    {"continuous duplex mode 1 with stages and feature 44",
     [](JobPlanInput& in) {
         Duplex(in, 1);
         in.deMuxUnit = 7440;
         in.device.CtrlMode = kCtrlContinuous;
         in.frontStages = 1;
         in.feature44 = 1;
     },
     [](const JobPlan& p) { EXPECT_TRUE(p.blDeMuxDuplex); }, 7},
    {"device JPEG: read unit from the model",
     [](JobPlanInput& in) { DeviceJPEG(in); },
     [](const JobPlan& p) {
         EXPECT_TRUE(p.blDeviceJPEG);
         // Compressed data has no fixed line length, so the unit no longer comes from the line. As
         // 65536 is a multiple of 16, the block can fill the whole transfer.
         EXPECT_EQ(p.R, 16u);
         EXPECT_EQ(p.B, 0x10000u);
         EXPECT_EQ(p.apFallbackBlock, 0x10000u);
     },
     0},
    {"device JPEG with stages", [](JobPlanInput& in) { DeviceJPEG(in), in.frontStages = 1; }, nullptr, 33},
    {"device JPEG encoded again",
     [](JobPlanInput& in) { DeviceJPEG(in), in.feature64 = 1, in.device.CtrlMode = kCtrlFixedLength; }, nullptr, 64},
    {"device JPEG, fixed length, without feature 64",
     [](JobPlanInput& in) { DeviceJPEG(in), in.device.CtrlMode = kCtrlFixedLength; }, nullptr, 0},
    {"device JPEG decoded for a raw caller",
     [](JobPlanInput& in) {
         // Set after DeviceJPEG, which had made both sides JPEG. A raw caller mode with a JPEG
         // device mode and feature 65 is what asks for decoding. The fallback block then has to
         // fit lines and the read unit: 65536 / 7440 * 7440 is 59520, which already divides by 16.
         DeviceJPEG(in);
         in.application.ScanMode = kScanColor;
         in.feature65 = 1;
     },
     [](const JobPlan& p) { EXPECT_EQ(p.apFallbackBlock, 0x10000u / 7440 * 7440 / 16 * 16); }, 128},
    {"device JPEG decoded, feature 64 too",
     [](JobPlanInput& in) {
         DeviceJPEG(in);
         in.application.ScanMode = kScanColor;
         // Both features act at once, so decoding and encoding each add their bit: 128 + 64 = 192.
         in.feature65 = in.feature64 = 1;
         in.device.CtrlMode = kCtrlFixedLength;
     },
     nullptr, 192},
    {"device JPEG decoded with stages",
     [](JobPlanInput& in) {
         DeviceJPEG(in);
         in.application.ScanMode = kScanColor;
         in.feature65 = 1;
         in.frontStages = 1;
     },
     nullptr, 161},
    {"two-sided device JPEG with stages", [](JobPlanInput& in) { DeviceJPEG(in), Duplex(in, 6), in.frontStages = 1; },
     nullptr, 37},
    {"two-sided device JPEG encoded again",
     [](JobPlanInput& in) { DeviceJPEG(in), Duplex(in, 6), in.feature64 = 1, in.device.CtrlMode = kCtrlFixedLength; },
     nullptr, 68},
    {"two-sided device JPEG decoded",
     [](JobPlanInput& in) {
         DeviceJPEG(in), Duplex(in, 7);
         in.application.ScanMode = kScanColor;
         in.feature65 = 1;
     },
     nullptr, 132},
    {"two-sided device JPEG decoded, stages",
     [](JobPlanInput& in) {
         DeviceJPEG(in), Duplex(in, 7);
         in.application.ScanMode = kScanColor;
         in.feature65 = 1;
         in.frontStages = 1;
     },
     nullptr, 165},
    {"IR plane travels with the image",
     [](JobPlanInput& in) { in.device.ScanMode = kScanColorIR; },
     [](const JobPlan& p) {
         EXPECT_TRUE(p.blIRUV);
         // The IR plane adds a fourth byte to each pixel, so the line is 9920 bytes and not 7440.
         EXPECT_EQ(p.P, 2480LL * 4 * 3508);
         EXPECT_EQ(p.row->iruvBuffer, 1);
     },
     16},
    {"IR with stages", [](JobPlanInput& in) { in.device.ScanMode = kScanIRWithUV, in.frontStages = 1; }, nullptr, 17},
    {"YCC: read unit of two line groups", [](JobPlanInput& in) { in.device.ScanMode = kScanColorYCC422; },
     [](const JobPlan& p) { EXPECT_EQ(p.R, 2u * 7440); }, 0},
    {"unknown length: 4 MiB pages, rear-page bound",
     [](JobPlanInput& in) { in.device.LineNum = kUnknownLength; },
     [](const JobPlan& p) {
         EXPECT_TRUE(p.blUnknownLength);
         EXPECT_EQ(p.P, 0x400000);
         EXPECT_EQ(p.A, 0x400000);
         // A page of unknown length gets no multiple of io-min as its maximum. The larger of the
         // two sizes is taken, so the maximum cannot fall below the minimum.
         EXPECT_EQ(p.ioMax, std::max(p.rearPage, p.ioMin));
     },
     0},
    {"page mode: io-max from one page", [](JobPlanInput& in) { in.device.CtrlMode = kCtrlPage; },
     [](const JobPlan& p) { EXPECT_EQ(p.ioMax, std::max(p.rearPage, p.ioMin)); }, 0},
    {"cache size 512 MiB, two-sided",
     [](JobPlanInput& in) { Duplex(in, 0), in.application.CacheSize = 0x20000000; },
     [](const JobPlan& p) {
         // Half of the 512 MiB cache, with the threshold again 1 MiB lower.
         EXPECT_EQ(p.PipeDiskModeHardLimit, 0x10000000);
         EXPECT_EQ(p.BatchScanDisableThreshold, 0xFF00000);
     },
     4},
    {"cache size past 512 MiB: defaults", [](JobPlanInput& in) { in.application.CacheSize = 0x20000001; },
     [](const JobPlan& p) {
         // The cache size is one byte too large. It is not cut to 512 MiB; the plan goes back to
         // the default limits.
         EXPECT_EQ(p.PipeDiskModeHardLimit, 0x8000000);
         EXPECT_EQ(p.BatchScanDisableThreshold, 0x7F00000);
     },
     0},
    {"cache mode 1 keeps the defaults",
     [](JobPlanInput& in) { in.application.CacheMode = 1, in.application.CacheSize = 3; },
     [](const JobPlan& p) { EXPECT_EQ(p.PipeDiskModeHardLimit, 0x8000000); }, 0},
    {"a page above 50 MiB is read out in whole caller lines",
     [](JobPlanInput& in) {
         in.application.BytesPerLine = 6000;
         in.application.LineNum = 10000;
     },
     [](const JobPlan& p) {
         EXPECT_EQ(p.A, 60000000);
         // 50 MiB is 52,428,800 bytes, which holds 8738 lines of 6000 bytes, so the block is 8738
         // * 6000 = 52,428,000.
         EXPECT_EQ(p.apBlockSize, 52428000u);
         EXPECT_EQ(p.apBufferSize, 52428000u);
         // Tells a block chosen by the plan from one the caller asked for; the next case expects
         // it to be false.
         EXPECT_TRUE(p.apBlockFixed);
     },
     0},
    {"caller's block size", [](JobPlanInput& in) { in.apBlockSize = 4096; },
     [](const JobPlan& p) {
         // The caller's size is used as it is, without rounding to whole lines.
         EXPECT_EQ(p.apBufferSize, 4096u);
         EXPECT_FALSE(p.apBlockFixed);
     },
     0},
    {"caller page past 4 GiB counted in 64 bits",
     [](JobPlanInput& in) {
         // 0x100000 lines of 0x2000 bytes are 2^33 bytes, a product that would come out as 0 in 32
         // bits.
         in.application.LineNum = 0x100000;
         in.application.BytesPerLine = 0x2000;
     },
     [](const JobPlan& p) { EXPECT_EQ(p.A, 0x200000000LL); }, 0},
    {"device page past the cap", [](JobPlanInput& in) { in.device.PixelNum = 0x2000000, in.device.LineNum = 0x10000; },
     [](const JobPlan& p) {
         // A device page this large is cut to the cap and the plan still succeeds. A caller page
         // above the cap is refused instead.
         EXPECT_EQ(p.ioMin, kPageSizeCap);
         EXPECT_EQ(p.rearPage, kPageSizeCap);
     },
     0},
    // Refusals.
    {"duplex mode 8", [](JobPlanInput& in) { Duplex(in, 8); }, nullptr, -1, -2005},
    {"continuous duplex mode 4", [](JobPlanInput& in) { Duplex(in, 4), in.device.CtrlMode = kCtrlContinuous; },
     nullptr, -1, -2005},
    {"continuous duplex in one call", [](JobPlanInput& in) { Duplex(in, 0), in.device.CtrlMode = kCtrlContinuous; },
     nullptr, -1, -2005},
    {"continuous duplex mode 7 in one call", [](JobPlanInput& in) { Duplex(in, 7), in.device.CtrlMode = kCtrlContinuous; },
     nullptr, -1, -2005},
    {"continuous duplex device JPEG", [](JobPlanInput& in) { DeviceJPEG(in), Duplex(in, 6),
                                          in.device.CtrlMode = kCtrlContinuous; },
     nullptr, -1, -2005},
    {"device JPEG in duplex mode 0", [](JobPlanInput& in) { DeviceJPEG(in), Duplex(in, 0); }, nullptr, -1, -2005},
    {"two-sided IR is no plan", [](JobPlanInput& in) { in.device.ScanMode = kScanColorIR, Duplex(in, 0); }, nullptr,
     -1, -2005},
    {"device line of 0 bytes", [](JobPlanInput& in) { in.device.PixelNum = 0; }, nullptr, -1, -2005},
    {"de-interleave unit 0", [](JobPlanInput& in) { Duplex(in, 1); }, nullptr, -1, -2999},
    {"device line past 2^31", [](JobPlanInput& in) { in.device.PixelNum = 0x30000000; }, nullptr, -1, -2999},
    {"read unit past 2^31", [](JobPlanInput& in) { in.device.PixelNum = 0x10000000, in.lineBoundary = 255; }, nullptr,
     -1, -2999},
    {"de-interleave block past 2^31",
     [](JobPlanInput& in) { Duplex(in, 1), in.deMuxInterleaved = 1, in.deMuxUnit = 0xFFFF; }, nullptr, -1, -2999},
    {"caller page above the cap",
     [](JobPlanInput& in) { in.application.LineNum = 0xFFFFFFF0, in.application.BytesPerLine = 100; }, nullptr, -1,
     -2006},
};

TEST(ThreadPlan, Cases)
{
    for (const PlanCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // Built again for each case, so the change made by one cannot reach the next.
        JobPlanInput in = ColourFeederPlanInput();
        c.change(in);
        JobPlan p = {};
        // A wrong status stops the whole test, because the fields checked below mean nothing
        // without a successful plan.
        ASSERT_EQ(ComputeJobPlan(in, &p), c.status);
        if (c.status)
            continue;
        EXPECT_EQ(p.plan, c.plan);
        ASSERT_NE(p.row, nullptr);
        EXPECT_EQ(p.row->plan, p.plan);
        // A transfer has to carry at least one whole block, so a small transfer size is raised and
        // the block is not cut.
        EXPECT_GE(p.T, p.B);
        // Blocks are made of whole read units. For de-interleaved mode 3 the divisor becomes 1,
        // which lets every block pass, because 10000 % 7440 is 2560 and would fail.
        EXPECT_EQ(p.B % (p.blDeMuxDuplex && in.duplexMode == 3 ? 1 : p.R), 0u);
        if (c.check)
            c.check(p);
    }
}

TEST(ThreadPlan, Arithmetic)
{
    EXPECT_EQ(GetGCD(12, 18), 6u);
    EXPECT_EQ(GetGCD(7, 0), 7u);
    EXPECT_EQ(GetLCM(4, 6), 12u);
    // Both numbers being zero makes the divisor zero as well, so this pins down a result of 0
    // where a plain division would fail.
    EXPECT_EQ(GetLCM(0, 0), 0u);
    // The true product is 4,295,032,832. Both sides wrap to 65536, so callers have to check for
    // large values before they rely on the result.
    EXPECT_EQ(GetLCM(0x10000, 0x10001), 0x10000u * 0x10001u);  // 32 bits
}

// Slots each running worker reads (in) and writes (out).
struct WorkerSlots {
    JobThread thread;
    // Masks made with SlotBit, so the slots of several workers can be joined with a plain or.
    uint32_t in, out;
};

// Works out which slots the running threads read and write, then checks that the row's pipes
// connect exactly those. A new plan row or worker has to keep both sides in step.
TEST(ThreadPlan, EveryPlanJoinsItsWorkers)
{
    const uint32_t kRearSlots = SlotBit(kSlotRearIO) | SlotBit(kSlotRearDeDuplexOut) | SlotBit(kSlotRearJpegDecodeOut) |
                                SlotBit(kSlotRearImageIn) | SlotBit(kSlotRearImageOut) |
                                SlotBit(kSlotRearJpegEncodeIn) | SlotBit(kSlotRearJpegEncodeOut) |
                                SlotBit(kSlotRearRead);
    unsigned count = 0;
    const ThreadPlanRow* rows = ThreadPlanRows(&count);
    // A row added to the table has to be counted here too.
    ASSERT_EQ(count, 22u);
    std::set<unsigned> seen;
    for (unsigned i = 0; i < count; ++i) {
        const ThreadPlanRow& row = rows[i];
        SCOPED_TRACE(row.plan);
        EXPECT_TRUE(seen.insert(row.plan).second);
        // The lookup must return the address of the table's own row, not a copy.
        EXPECT_EQ(FindThreadPlan(row.plan), &row);
        const bool two = row.plan & kPlanTwoSided;
        // All ones or zero, so an and with it removes the rear slots from a one-sided plan's
        // workers.
        const uint32_t rear = two ? ~0u : 0;
        // The I/O thread fills a rear pipe itself only when the sides arrive apart. In a
        // de-interleaving plan it writes one mixed pipe, and the de-duplex thread makes the rear
        // one.
        const uint32_t ioOut =
            SlotBit(kSlotFrontIO) | ((two && !(row.plan & kPlanDeMuxDuplex)) ? SlotBit(kSlotRearIO) : 0);
        const WorkerSlots workers[] = {
            {kThreadIO, 0, ioOut},
            {kThreadDeDuplex, SlotBit(kSlotFrontIO), SlotBit(kSlotFrontDeDuplexOut) | SlotBit(kSlotRearDeDuplexOut)},
            {kThreadDeIRUV, SlotBit(kSlotFrontIO) | SlotBit(kSlotIROut) | SlotBit(kSlotUVOut),
             SlotBit(kSlotIRUVMainOut) | SlotBit(kSlotIROut) | SlotBit(kSlotUVOut)},
            {kThreadJpegDecode, SlotBit(kSlotFrontIO) | (SlotBit(kSlotRearIO) & rear),
             SlotBit(kSlotFrontJpegDecodeOut) | (SlotBit(kSlotRearJpegDecodeOut) & rear)},
            {kThreadImageProcess, SlotBit(kSlotFrontImageIn) | (SlotBit(kSlotRearImageIn) & rear),
             SlotBit(kSlotFrontImageOut) | (SlotBit(kSlotRearImageOut) & rear)},
            {kThreadJpegEncode, SlotBit(kSlotFrontJpegEncodeIn) | (SlotBit(kSlotRearJpegEncodeIn) & rear),
             SlotBit(kSlotFrontJpegEncodeOut) | (SlotBit(kSlotRearJpegEncodeOut) & rear)},
            {kThreadAPRead, SlotBit(kSlotFrontRead) | (SlotBit(kSlotRearRead) & rear), 0},
        };
        // The caller's read-out is not one of the plan's threads, as the next check confirms. It
        // is added by hand, or the last pipe of each plan would seem to have no reader.
        const unsigned threads = PlanThreads(row.plan) | (1u << kThreadAPRead);
        EXPECT_FALSE(PlanThreads(row.plan) & (1u << kThreadAPRead));
        uint32_t reads = 0, writes = 0;
        for (const WorkerSlots& w : workers)
            if (threads & (1u << w.thread)) {
                reads |= w.in;
                writes |= w.out;
            }
        // Every pipe joins one written slot to one read slot; the IR and UV
        // outputs are both for the DeIRUV thread.
        uint32_t filled = 0;
        for (unsigned k = 0; k < row.pipeCount; ++k) {
            const PlanPipe& pipe = row.pipes[k];
            SCOPED_TRACE(pipe.name);
            EXPECT_FALSE(filled & pipe.slots) << "slot filled twice";
            filled |= pipe.slots;
            // Exactly one writer and one reader for each pipe. In plan 0 the single pipe joins the
            // slot the I/O thread writes to the slot the caller reads; a second bit on either side
            // would mean two threads sharing one end.
            EXPECT_EQ(__builtin_popcount(pipe.slots & writes), 1);
            EXPECT_EQ(__builtin_popcount(pipe.slots & reads), 1);
            const std::string name = pipe.name;
            // The name goes into the log, so it must begin with Rear exactly when the pipe serves
            // a rear slot.
            EXPECT_EQ(name.find("Rear") == 0, (pipe.slots & kRearSlots) != 0);
        }
        // Catches both kinds of error: a running worker whose slot has no pipe, and a pipe in a
        // slot that no running worker uses.
        EXPECT_EQ(filled, reads | writes);
        EXPECT_EQ(row.iruvBuffer != 0, (row.plan & kPlanIRUV) != 0);
        // Encoding needs two buffers and decoding one. Encoding is tested first, so a plan that
        // does both has two and not three.
        EXPECT_EQ(row.jpegBuffers, (threads & (1u << kThreadJpegEncode))   ? 2
                                   : (threads & (1u << kThreadJpegDecode)) ? 1
                                                                           : 0);
    }
}

}  // namespace
