// Thread plan table and the sizing of a job's transfers, pipes and buffers.
#include "ThreadPlan.h"

#include <algorithm>
#include <cstdint>

namespace {

// Pipes shared by several plans.
constexpr PlanPipe kFrontIOToRead = {"Front IO", kSizeIO, PlanSlots(kSlotFrontIO, kSlotFrontRead)};
// Used in plans where the data is first split or decoded, so the read-out does not take it from
// this pipe.
constexpr PlanPipe kFrontIOOnly = {"Front IO", kSizeIO, PlanSlots(kSlotFrontIO)};
constexpr PlanPipe kFrontIOToStages = {"Front IO", kSizeIO, PlanSlots(kSlotFrontIO, kSlotFrontImageIn)};
constexpr PlanPipe kRearIOToStages = {"Rear IO", kSizeIO, PlanSlots(kSlotRearIO, kSlotRearImageIn)};
constexpr PlanPipe kRearIOOnly = {"Rear IO", kSizeIO, PlanSlots(kSlotRearIO)};
// Several pipes are called "Front Read". They differ in the slot that fills them, but each row has
// exactly one with kSlotFrontRead, so the read-out finds its input in the same slot in every plan.
constexpr PlanPipe kFrontStagesRead = {"Front Read", kSizeRead, PlanSlots(kSlotFrontImageOut, kSlotFrontRead)};
constexpr PlanPipe kFrontDeDuplexRead = {"Front Read", kSizeRead, PlanSlots(kSlotFrontDeDuplexOut, kSlotFrontRead)};
constexpr PlanPipe kFrontDeDuplexOut = {"Front DeDuplex output", kSizeRead,
                                        PlanSlots(kSlotFrontDeDuplexOut, kSlotFrontImageIn)};
constexpr PlanPipe kRearDeDuplexOut = {"Rear DeDuplex output", kSizeRead,
                                       PlanSlots(kSlotRearDeDuplexOut, kSlotRearImageIn)};
constexpr PlanPipe kIROut = {"DeIRUV output pipe IR", kSizeIO, PlanSlots(kSlotIROut)};
constexpr PlanPipe kUVOut = {"DeIRUV output pipe UV", kSizeIO, PlanSlots(kSlotUVOut)};
constexpr PlanPipe kFrontDecodeToStages = {"Front Jpeg decode output", kSizeRead,
                                           PlanSlots(kSlotFrontJpegDecodeOut, kSlotFrontImageIn)};
constexpr PlanPipe kRearDecodeToStages = {"Rear Jpeg decode output", kSizeRead,
                                          PlanSlots(kSlotRearJpegDecodeOut, kSlotRearImageIn)};
constexpr PlanPipe kFrontStagesToEncode = {"Front Jpeg encode input", kSizeRead,
                                           PlanSlots(kSlotFrontImageOut, kSlotFrontJpegEncodeIn)};
constexpr PlanPipe kRearStagesToEncode = {"Rear Jpeg encode input", kSizeRead,
                                          PlanSlots(kSlotRearImageOut, kSlotRearJpegEncodeIn)};
constexpr PlanPipe kFrontDecodeToEncode = {"Front Jpeg decode output", kSizeRead,
                                           PlanSlots(kSlotFrontJpegDecodeOut, kSlotFrontJpegEncodeIn)};
constexpr PlanPipe kRearDecodeToEncode = {"Rear Jpeg decode output", kSizeRead,
                                          PlanSlots(kSlotRearJpegDecodeOut, kSlotRearJpegEncodeIn)};
constexpr PlanPipe kFrontEncodeRead = {"Front Read", kSizeRead, PlanSlots(kSlotFrontJpegEncodeOut, kSlotFrontRead)};
constexpr PlanPipe kRearEncodeRead = {"Rear Read", kSizeRead, PlanSlots(kSlotRearJpegEncodeOut, kSlotRearRead)};
constexpr PlanPipe kFrontDecodeRead = {"Front Read", kSizeRead, PlanSlots(kSlotFrontJpegDecodeOut, kSlotFrontRead)};
constexpr PlanPipe kRearDecodeRead = {"Rear Read", kSizeRead, PlanSlots(kSlotRearJpegDecodeOut, kSlotRearRead)};

// The size class is a parameter because plans 5 and 7, 13 and 165, and 15 each need a different
// one.
constexpr PlanPipe RearStagesRead(PipeSizeClass size)
{
    return {"Rear Read", size, PlanSlots(kSlotRearImageOut, kSlotRearRead)};
}
constexpr PlanPipe RearDeDuplexRead(PipeSizeClass size)
{
    return {"Rear Read", size, PlanSlots(kSlotRearDeDuplexOut, kSlotRearRead)};
}

// The first number is the plan byte that ComputeJobPlan puts together, the second the number of
// pipes listed, which must match the list. A combination of flags without a row here is refused,
// so supporting a new one starts with a new row.
const ThreadPlanRow kPlans[] = {
    {0, 1, {kFrontIOToRead}, 0, 0},
    {1, 2, {kFrontIOToStages, kFrontStagesRead}, 0, 0},
    {4, 2, {kFrontIOToRead, {"Rear IO", kSizeRearPage, PlanSlots(kSlotRearIO, kSlotRearRead)}}, 0, 0},
    {5, 4, {kFrontIOToStages, kRearIOToStages, kFrontStagesRead, RearStagesRead(kSizeRearPage)}, 0, 0},
    {6, 3, {kFrontIOOnly, kFrontDeDuplexRead, RearDeDuplexRead(kSizeRearPage)}, 0, 0},
    {7, 5, {kFrontIOOnly, kFrontDeDuplexOut, kRearDeDuplexOut, kFrontStagesRead, RearStagesRead(kSizeRearPage)}, 0, 0},
    {12, 2, {kFrontIOToRead, {"Rear IO", kSizeIO, PlanSlots(kSlotRearIO, kSlotRearRead)}}, 0, 0},
    {13, 4, {kFrontIOToStages, kRearIOToStages, kFrontStagesRead, RearStagesRead(kSizeRead)}, 0, 0},
    {14, 3, {kFrontIOOnly, kFrontDeDuplexRead, RearDeDuplexRead(kSizeRead)}, 0, 0},
    {15, 5, {kFrontIOOnly, kFrontDeDuplexOut, kRearDeDuplexOut, kFrontStagesRead, RearStagesRead(kSizeReadIO)}, 0, 0},
    {16, 4,
     {kFrontIOOnly, {"Front Read", kSizeRead, PlanSlots(kSlotIRUVMainOut, kSlotFrontRead)}, kIROut, kUVOut}, 1, 0},
    {17, 5,
     {kFrontIOOnly, {"Image process input", kSizeRead, PlanSlots(kSlotIRUVMainOut, kSlotFrontImageIn)},
      kFrontStagesRead, kIROut, kUVOut},
     1, 0},
    {33, 4, {kFrontIOOnly, kFrontDecodeToStages, kFrontStagesToEncode, kFrontEncodeRead}, 0, 2},
    {37,
     8,
     {kFrontIOOnly, kRearIOOnly, kFrontDecodeToStages, kRearDecodeToStages, kFrontStagesToEncode, kRearStagesToEncode,
      kFrontEncodeRead, kRearEncodeRead},
     0,
     2},
    {64, 3, {kFrontIOOnly, kFrontDecodeToEncode, kFrontEncodeRead}, 0, 2},
    {68, 6, {kFrontIOOnly, kRearIOOnly, kFrontDecodeToEncode, kRearDecodeToEncode, kFrontEncodeRead, kRearEncodeRead},
     0, 2},
    {128, 2, {kFrontIOOnly, kFrontDecodeRead}, 0, 1},
    {192, 2, {kFrontIOOnly, kFrontDecodeRead}, 0, 1},
    {132, 4, {kFrontIOOnly, kRearIOOnly, kFrontDecodeRead, kRearDecodeRead}, 0, 1},
    {196, 4, {kFrontIOOnly, kRearIOOnly, kFrontDecodeRead, kRearDecodeRead}, 0, 1},
    {161, 3, {kFrontIOOnly, kFrontDecodeToStages, kFrontStagesRead}, 0, 1},
    {165,
     6,
     {kFrontIOOnly, kRearIOOnly, kFrontDecodeToStages, kRearDecodeToStages, kFrontStagesRead,
      RearStagesRead(kSizeRead)},
     0,
     1},
};

// Formats 3 to 6 count as JPEG produced by the device.
bool IsDeviceJPEGFormat(uint32_t scanMode)
{
    const uint32_t format = ScanFormat(scanMode);
    return format >= 3 && format <= 6;
}

constexpr uint64_t kSizeLimit = 0x7FFFFFFF;

}  // namespace

// Null for a combination without a row; ComputeJobPlan relies on that to refuse it.
const ThreadPlanRow* FindThreadPlan(unsigned plan) { return FindPlanRow(kPlans, plan); }

// The table is static, so the caller must not free it. count must not be null.
const ThreadPlanRow* ThreadPlanRows(unsigned* count)
{
    *count = sizeof(kPlans) / sizeof(kPlans[0]);
    return kPlans;
}

// Returns a mask with one bit per thread number. The I/O thread belongs to every plan; the flags
// add the others.
unsigned PlanThreads(unsigned plan)
{
    unsigned threads = 1u << kThreadIO;
    // Decoded pages are encoded again unless the caller wants them decoded. Plan 33 ends in an
    // encode pipe, while plan 161 hands the stage output straight to the read-out.
    if ((plan & (kPlanJpegDecodeForStages | kPlanJpegReencode)) && !(plan & kPlanJpegDecodeOnly))
        threads |= 1u << kThreadJpegEncode;
    if (plan & kPlanFrontStages)
        threads |= 1u << kThreadImageProcess;
    if (plan & (kPlanJpegDecodeForStages | kPlanJpegReencode | kPlanJpegDecodeOnly))
        threads |= 1u << kThreadJpegDecode;
    if (plan & kPlanIRUV)
        threads |= 1u << kThreadDeIRUV;
    if (plan & kPlanDeMuxDuplex)
        threads |= 1u << kThreadDeDuplex;
    return threads;
}

// Works on a local plan and copies it out at the end, so *out is unchanged on error. -2005 means
// settings that cannot be combined or a line of no bytes, -2999 a size that is zero or too large,
// -2006 a page above the cap. The order matters: the flags select the row, the line size feeds the
// transfer sizes, and those feed the pipe sizes.
long ComputeJobPlan(const JobPlanInput& in, JobPlan* out)
{
    JobPlan p = {};
    // Stays -1 except in duplex mode 2, which sets 1, and mode 3, which sets 0.
    p.voskeEOPStyle = -1;
    const SCANPARAMETER_UNION& dev = in.device;
    const SCANPARAMETER_UNION& ap = in.application;
    const uint32_t format = ScanFormat(dev.ScanMode);

    // The page bit wins: with both bits set the job is not continuous.
    p.blContinuous = (dev.CtrlMode & (kCtrlContinuous | kCtrlPage)) == kCtrlContinuous;
    p.blUnknownLength = dev.LineNum == kUnknownLength;
    p.blIRUV = format >= 8 && format <= 10;
    p.blDeviceJPEG = IsDeviceJPEGFormat(dev.ScanMode);
    // The device delivers JPEG but the caller asked for another format.
    p.blJpegDecodeOnly = in.feature65 && !IsDeviceJPEGFormat(ap.ScanMode) && p.blDeviceJPEG;

    // Duplex transfer mode.
    if (dev.ScanMethod == kMethodFeederDuplex) {
        unsigned mode = in.duplexMode;
        if (p.blDeviceJPEG && p.blContinuous)
            return -2005;
        if (mode > 7 || (mode == 0 && p.blDeviceJPEG))
            return -2005;
        // Modes 4 and 5 cannot run continuously. With multi-feed style 2 they become mode 6, which
        // is two-sided; otherwise they keep their number and count as one-sided.
        if (mode == 4 || mode == 5) {
            if (p.blContinuous)
                return -2005;
            if (in.multiFeedStyle == 2)
                mode = 6;
        }
        p.duplexMode = mode;
        p.blTwoSided = mode <= 3 || mode == 6 || mode == 7;
        p.blDeMuxDuplex = mode >= 1 && mode <= 3;
        p.blEOFDuplex = mode == 6;
        p.blHarluneDuplex = mode == 7;
        if (mode == 2 || mode == 3)
            p.voskeEOPStyle = mode == 2;
        p.blBothSidesInOneCall = p.blContinuous && !in.feature44;
        // The read-out of one call cannot keep both sides of a stack apart.
        if (p.blBothSidesInOneCall && p.blTwoSided)
            return -2005;
        // The device may scan both sides although the caller asked for the rear only, so this
        // looks at the caller's record.
        p.blRearOnly = ap.ScanMethod == kMethodFeederRear;
    }

    // Device line and the de-interleave unit.
    const uint64_t bpl = static_cast<uint64_t>(dev.PixelNum) * dev.BitsPerPixel / 8;
    // 2480 pixels of 24 bits give 7440 bytes, while 7 pixels of one bit give 0. A zero must stop
    // here because the line size is a factor and divisor further down.
    if (bpl == 0)
        return -2005;
    if (bpl > kSizeLimit)
        return -2999;
    p.bpl = static_cast<uint32_t>(bpl);
    uint64_t unit = 0;
    if (p.blDeMuxDuplex) {
        unit = in.deMuxUnit;
        // The unit is then counted in lines: 8 lines of 7440 bytes make 59520. Otherwise it is
        // already in bytes.
        if (in.deMuxInterleaved == 1)
            unit *= bpl;
        if (unit == 0 || unit > kSizeLimit)
            return -2999;
    }
    p.dwDeMuxUnit = static_cast<unsigned>(unit);

    // Decoding and encoding of device JPEG.
    if (p.blDeviceJPEG && (in.frontStages || (p.blTwoSided && in.rearStages)))
        p.blJpegDecodeForStages = 1;
    // Applies to fixed-length JPEG pages that no stage needs decoded; pages decoded for the stages
    // already have their own path.
    if (in.feature64 && p.blDeviceJPEG)
        p.blJpegReencode = !p.blJpegDecodeForStages && (dev.CtrlMode & kCtrlFixedLength);

    // Batch settings.
    p.PipeMemoryUsageDivider = p.blTwoSided ? 4 : 2;
    // A caller's cache size counts only in cache mode 0 and up to 512 MiB, and is halved when two
    // sides share it. Otherwise the limit is 128 MiB.
    if (ap.CacheMode == 0 && ap.CacheSize >= 1 && ap.CacheSize <= 0x20000000)
        p.PipeDiskModeHardLimit = p.blTwoSided ? ap.CacheSize / 2 : ap.CacheSize;
    else
        p.PipeDiskModeHardLimit = 0x8000000;
    // One MiB below the limit, so the default gives 0x7F00000. A limit of one MiB or less is used
    // as it is, which keeps the threshold above zero.
    p.BatchScanDisableThreshold =
        p.PipeDiskModeHardLimit > 0x100000 ? p.PipeDiskModeHardLimit - 0x100000 : p.PipeDiskModeHardLimit;

    // Two-sided scanning with front stages and nothing else selects row 5.
    p.plan = static_cast<uint8_t>((in.frontStages ? kPlanFrontStages : 0) | (p.blDeMuxDuplex ? kPlanDeMuxDuplex : 0) |
                                  (p.blTwoSided ? kPlanTwoSided : 0) |
                                  (p.blBothSidesInOneCall ? kPlanBothSidesInOneCall : 0) |
                                  (p.blIRUV ? kPlanIRUV : 0) |
                                  (p.blJpegDecodeForStages ? kPlanJpegDecodeForStages : 0) |
                                  (p.blJpegReencode ? kPlanJpegReencode : 0) |
                                  (p.blJpegDecodeOnly ? kPlanJpegDecodeOnly : 0));
    p.row = FindThreadPlan(p.plan);
    if (!p.row)
        return -2005;

    // Page sizes: the device page and what the caller is given of it.
    const uint64_t bppx = (format == 8 || format == 10)
                              ? static_cast<uint64_t>(dev.PixelNum) * (dev.BitsPerPixel / 8 + 1)
                              : bpl;
    if (p.blUnknownLength) {
        // The line count is only a marker here, so both pages are assumed to be 4 MiB.
        p.P = p.A = 0x400000;
    } else if (p.blContinuous) {
        // Room for 14 times YRes lines: 7440 bytes at 300 make 31248000.
        p.P = p.A = static_cast<int64_t>(bppx * 14 * dev.YRes);
    } else {
        // P follows the device's geometry and A the caller's; the two can differ.
        p.P = static_cast<int64_t>(bppx * dev.LineNum);
        p.A = static_cast<int64_t>(static_cast<uint64_t>(ap.LineNum) * ap.BytesPerLine);
    }

    // Transfer geometry, in 64 bits so that no product wraps.
    uint64_t t = in.transferSize;
    const uint64_t b = in.lineBoundary;
    uint64_t r;
    // Here r becomes the unit transfers are cut to. Formats 1 and 2 need an even number of lines,
    // so a boundary of 3 becomes 6. Device JPEG has a boundary in bytes, and other formats use
    // whole lines.
    if (format == 1 || format == 2)
        r = bpl * Lcm64(2, b);
    else if (p.blDeviceJPEG)
        r = in.jpegSizeBoundary;
    else
        r = b * bpl;
    uint64_t block;
    // Mode 3 moves whole pairs of units. With feature 48 a block is exactly one pair.
    if (dev.ScanMethod == kMethodFeederDuplex && p.duplexMode == 3) {
        if (in.feature48) {
            block = 2 * unit;
        } else {
            // The block must end on both a pair and a line. A unit of 1000 and lines of 300 give
            // 6000, and a transfer size of 20000 then raises the block to 18000.
            block = Lcm64(2 * unit, bpl);
            if (block && t > block)
                block *= t / block;
        }
    } else {
        // The other split modes widen r itself: r 600, unit 400 and lines of 300 give 2400.
        if (p.blDeMuxDuplex)
            r = Lcm64(2 * Lcm64(r, unit), bpl);
        if (r == 0)
            return -2999;
        block = WholeUnits(t, r);
    }
    // A transfer must hold at least one pair of units, and after the next step also a whole block.
    if (p.blDeMuxDuplex)
        t = std::max<uint64_t>(t, 2 * unit);
    t = std::max(t, block);
    // Past this test t, r and block fit the 32-bit fields below, and T cannot be zero where the
    // pipe sizes divide by it.
    if (t == 0 || r == 0 || t > kSizeLimit / 16 || r > kSizeLimit || block > kSizeLimit)
        return -2999;
    p.T = static_cast<uint32_t>(t);
    p.R = static_cast<uint32_t>(r);
    p.B = static_cast<uint32_t>(block);

    // Read-out buffer.
    if (in.apBlockSize) {
        // A block size given by the caller is taken as it is.
        p.apBufferSize = p.apBlockSize = in.apBlockSize;
    } else if (static_cast<uint64_t>(p.A) < kAPBlockLimit) {
        // A small page is buffered whole, and apBlockSize stays 0.
        p.apBufferSize = static_cast<uint64_t>(p.A);
    } else {
        // Whole caller lines, at least one.
        const uint64_t line = ap.BytesPerLine ? ap.BytesPerLine : bpl;
        // If the limit were 100000, lines of 7440 bytes would give 13 lines or 96720 bytes. A line
        // longer than the limit still gets a buffer of one line.
        p.apBufferSize = line * std::max<uint64_t>(1, kAPBlockLimit / line);
        p.apBlockSize = static_cast<uint32_t>(std::min<uint64_t>(p.apBufferSize, UINT32_MAX));
        p.apBlockFixed = 1;
    }
    const uint32_t apFormat = ScanFormat(ap.ScanMode);
    if (apFormat >= 1 && apFormat <= 7) {
        p.apFallbackBlock = p.B;
    } else {
        // Whole caller lines, at least one: a read block shorter than a line
        // would leave a block of no bytes, and no page would ever be delivered.
        const uint32_t line = ap.BytesPerLine;
        // With B at 65536 and lines of 7440 bytes this gives 8 lines, 59520 bytes.
        uint32_t fallback = line ? std::max<uint32_t>(1, p.B / line) * line : p.B;
        // Rounds down to a multiple of 16, so 1000 becomes 992; anything below 16 becomes 16.
        if (in.feature65 && p.blDeviceJPEG)
            fallback = fallback >= 16 ? fallback & ~15u : 16;
        p.apFallbackBlock = fallback;
    }

    // Pipe sizes.
    if (p.A > kPageSizeCap && !p.blContinuous)
        return -2006;
    if (p.P > kPageSizeCap) {
        p.ioMin = p.rearPage = kPageSizeCap;
    } else {
        // Adds 28 bytes for each transfer of the page and for 12 more, plus 254. A page of 1000000
        // with T at 100000 needs 1000870.
        p.ioMin = p.P + (p.P / p.T + 12) * 28 + 254;
        p.rearPage = p.A + p.A / 2;
    }
    // Batch jobs of known length may hold four pages. Split duplex doubles both bounds because
    // this pipe carries both sides.
    if (!(dev.CtrlMode & kCtrlPage) && !p.blUnknownLength) {
        p.ioMax = p.ioMin * 4;
        if (p.blDeMuxDuplex) {
            p.ioMin *= 2;
            p.ioMax *= 2;
        }
        // Lowers the maximum to the batch threshold, but never below the minimum. An ioMin of
        // 50000000 would allow 200000000 and is cut to 133169152 with the default limit.
        if (p.ioMax > p.BatchScanDisableThreshold)
            p.ioMax = std::max(p.ioMin, p.BatchScanDisableThreshold);
    } else {
        p.ioMax = std::max(p.rearPage, p.ioMin);
    }
    // Room for 12 to 20 transfers with 28 bytes added to each: T at 65536 gives 786768 and
    // 1311280. The LL factors keep the products in 64 bits.
    p.readMin = 336 + 12LL * p.T;
    p.readMax = 560 + 20LL * p.T;
    *out = p;
    return 0;
}
