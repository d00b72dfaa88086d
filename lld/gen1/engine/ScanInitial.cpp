// Job globals, the thread plan table and the sizing of a job's transfers,
// buffers and pipes; the set-up a job sends the device: shading
// calibration, colour matrix and gamma tables; the job start, page start,
// page end and job end.
#include "ScanInitial.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "Background.h"
#include "ByteOrder.h"
#include "Scanner.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "ExtPipe.h"
#include "GcdLcm.h"
#include "IOThread.h"
#include "ImageProcess.h"
#include "IoObject.h"
#include "QXJFIFWriter.h"
#include "Calibration.h"
#include "ScanJob.h"
#include "ScanParameterCheck.h"
#include "WorkerPackets.h"
#include "DriverExports.h"

// Sizes a scan job, builds its pipes and workers, and steps it from start to end. RunStartJob lets
// the model derive gNewScanParameter, has ComputeJobStart work out sizes and the pipe plan, and
// copies the result to the globals before it allocates and starts workers. StartPage resets the
// read state, EndPage drains the pipes to a release unit and decides whether the job goes on, and
// EndJob joins the workers before it frees what they use. blThreadScanning, blScanFromMemory and
// bLastADFStatus carry the state between these calls. The calibration, matrix and gamma steps send
// the device tables chosen by the same derived record.
tagScanParameter gNewScanParameter;
// Line size of the caller's request; dwNewBytesPerLine is that of the derived request, which the
// device scans.
uint32_t dwBytesPerLine;
uint32_t dwNewBytesPerLine;
int64_t i64FullImageSize;
uint32_t dwScanBufferSize;
uint32_t dwMinTransferSize;
uint32_t dwDefaultIOSize;
uint32_t dwDeDuplexInterlaceSize;
uint32_t dwJpegDecodeBufferSize;
uint8_t blContinueScanInMultiFeed;
uint8_t blContinueScanInSkewError;
uint8_t blContinuousScan;
uint8_t blUnlimitScanLength;
uint8_t blScanJpegModes;
uint8_t blVoskeEOPStyleEnabled;
uint32_t DuplexModeThisJob;
uint8_t blDuplex;
uint8_t blDeMuxDuplex;
uint8_t blTransferDuplexTwoSide;
uint8_t blScanRearByDuplex;
uint8_t bDuplexNextADFStatus;

int64_t i64BatchScanDisableThreshold;
uint32_t dwBatchScanCachePageLow = 2;
uint32_t dwBatchScanCachePageHigh = 4;

// The one allocation: pIOBuffer and the image buffers point into it and are not freed themselves.
uint8_t* pAllocBuffer;
uint8_t* pIOBuffer[2];
uint8_t* pImageBuffer[4];
uint8_t* pImage2Buffer[4];
uint8_t* pJPEGDecodeBuffer;

CExtPipe* pIOPipe;
CExtPipe* pIOPipeRear;
CExtPipe* pReadPipe;
CExtPipe* pReadPipeRear;
CExtPipe* pImageInputPipe;
CExtPipe* pImageOutputPipe;
CExtPipe* pImageInputPipeRear;
CExtPipe* pImageOutputPipeRear;
CExtPipe* pDeDuplexOutputPipe;
CExtPipe* pDeDuplexOutputPipeRear;
CExtPipe* pJPEGDecodeInputPipe;
CExtPipe* pJPEGDecodeOutputPipe;
CExtPipe* pImage2InputPipe;
CExtPipe* pImage2OutputPipe;
// Owns the job's pipes. The named pointers above are aliases, and one pipe can stand behind
// several of them, so EndJob deletes through this array.
CExtPipe* PipeCreated[kPipeCreatedCount];

QxThread threadIO, threadDeMux, threadImageProcess, threadImageProcess2, threadJPEGDec;
unsigned long threadIdIO, threadIdDeMux, threadIdImageProcess, threadIdImageProcess2;
CImageProcess* pImageProcessObj;
CImageProcess* pImageProcessRearObj;

// A multi-feed or skew of the front, kept until the rear side of the sheet ends; the next front
// page start clears it.
uint8_t blStopScanForwardDuplexCode;
uint8_t blStopScanForwardDuplexMessage;
uint32_t dwStopScanForwardDupelxCode;
uint32_t dwStopScanForwardDuplexCodeLong;
uint8_t PageMicrData[24];

JobWorkerEntries gJobWorkerEntries = {IOThread, DeDuplexThread, ImageProcesingThread, ImageProcess2Thread};

// Returns a reference to the global itself, so a slot can be set as well as read. The table must
// stay in the order of JobPipeSlot, which indexes it.
CExtPipe*& PipeOfSlot(JobPipeSlot slot)
{
    static CExtPipe** const pipes[kSlotCount] = {
        &pIOPipe,          &pIOPipeRear,         &pReadPipe,           &pReadPipeRear,
        &pImageInputPipe,  &pImageOutputPipe,    &pImageInputPipeRear, &pImageOutputPipeRear,
        &pDeDuplexOutputPipe, &pDeDuplexOutputPipeRear, &pJPEGDecodeInputPipe, &pJPEGDecodeOutputPipe,
        &pImage2InputPipe, &pImage2OutputPipe,
    };
    return *pipes[slot];
}

namespace {

// One pipe serves each slot in its set. Without stages between them, the IO thread's output and
// the caller's input are the same pipe.
constexpr PlanPipe kIOToRead = {"Front IO", kSizeIO, PlanSlots(kSlotIO, kSlotRead)};
constexpr PlanPipe kIOToStages = {"Front IO", kSizeIO, PlanSlots(kSlotIO, kSlotImageIn)};
constexpr PlanPipe kIOToDeDuplex = {"Front IO", kSizeIO, PlanSlots(kSlotIO)};
constexpr PlanPipe kIOToWrap = {"Front IO", kSizeIO, PlanSlots(kSlotIO, kSlotImage2In)};
constexpr PlanPipe kRearIOToStages = {"Rear IO", kSizeIO, PlanSlots(kSlotIORear, kSlotImageInRear)};
constexpr PlanPipe kStagesToRead = {"Front Read", kSizeRead, PlanSlots(kSlotImageOut, kSlotRead)};
constexpr PlanPipe kDeDuplexToRead = {"Front Read", kSizeRead, PlanSlots(kSlotDeDuplexOut, kSlotRead)};
constexpr PlanPipe kWrapToRead = {"Front Read", kSizeRead, PlanSlots(kSlotImage2Out, kSlotRead)};
constexpr PlanPipe kDeDuplexToStages = {"Front DeDuplex output", kSizeRead, PlanSlots(kSlotDeDuplexOut, kSlotImageIn)};
constexpr PlanPipe kRearDeDuplexToStages = {"Rear DeDuplex output", kSizeRead,
                                            PlanSlots(kSlotDeDuplexOutRear, kSlotImageInRear)};
// Sized for a page and a half when the rear waits until the front has been read, and like the IO
// pipe when both sides are handed over together.
constexpr PlanPipe RearIOToRead(PipeSizeClass size) { return {"Rear IO", size, PlanSlots(kSlotIORear, kSlotReadRear)}; }
constexpr PlanPipe RearStagesToRead(PipeSizeClass size)
{
    return {"Rear Read", size, PlanSlots(kSlotImageOutRear, kSlotReadRear)};
}
constexpr PlanPipe RearDeDuplexToRead(PipeSizeClass size)
{
    return {"Rear Read", size, PlanSlots(kSlotDeDuplexOutRear, kSlotReadRear)};
}

// Plans 16 and 17 (decoding device JPEG) have no row: no worker of this
// library decodes.
const ThreadPlanRow kPlans[] = {
    {0, 1, {kIOToRead}},
    {1, 2, {kStagesToRead, kIOToStages}},
    {4, 2, {RearIOToRead(kSizeRearPage), kIOToRead}},
    {5, 4, {kRearIOToStages, kIOToStages, RearStagesToRead(kSizeRearPage), kStagesToRead}},
    {6, 3, {kIOToDeDuplex, RearDeDuplexToRead(kSizeRearPage), kDeDuplexToRead}},
    {7, 5, {kIOToDeDuplex, RearStagesToRead(kSizeRearPage), kStagesToRead, kRearDeDuplexToStages, kDeDuplexToStages}},
    {12, 2, {RearIOToRead(kSizeIO), kIOToRead}},
    {13, 4, {kRearIOToStages, kIOToStages, RearStagesToRead(kSizeRead), kStagesToRead}},
    {14, 3, {kIOToDeDuplex, RearDeDuplexToRead(kSizeRead), kDeDuplexToRead}},
    {15, 5, {kIOToDeDuplex, RearStagesToRead(kSizeReadIO), kStagesToRead, kRearDeDuplexToStages, kDeDuplexToStages}},
    {32, 2, {kIOToWrap, kWrapToRead}},
};

// Sizes past this are refused: 16 transfers must fit one allocation.
constexpr uint64_t kSizeLimit = 0x80000000ULL;
// Page size assumed when the scan length is unlimited: 4 MiB.
constexpr int64_t kUnlimitPage = 4194304;
constexpr uint32_t kMaximumCacheSize = 536870912;
constexpr int64_t kDefaultHardLimit = 134217728;
constexpr int64_t kThresholdMargin = 1048576;
// Bytes a packet header adds in a pipe, used for sizing.
constexpr int64_t kHeaderSize = 36;

bool IsDuplexMethod(uint8_t method) { return method == 4 || method == 13; }
bool IsJpegMode(uint8_t mode) { return mode >= 7 && mode <= 11; }
uint32_t LineCount(const tagScanParameter& p) { return uint32_t(p.HiWordLineNum) << 16 | p.LineNum; }
// Computed in 64 bits, so a large width times depth cannot wrap before the size checks; a part
// byte at the line's end is dropped.
uint64_t BytesPerLine(const tagScanParameter& p) { return uint64_t(p.PixelNum) * p.BitPerPixel / 8; }

JobStartResult Refuse(JobRefusal refusal, const char* text = "") { return {refusal, text}; }

}  // namespace

const ThreadPlanRow* FindThreadPlan(uint32_t plan) { return FindPlanRow(kPlans, plan); }

const ThreadPlanRow* ThreadPlanRows(unsigned* count)
{
    *count = sizeof kPlans / sizeof kPlans[0];
    return kPlans;
}

// Works on its arguments and the plan table and allocates nothing, so a refused job has left no
// pipes or threads behind. out is written on success and for an unsupported plan, where the caller
// logs the plan number; other refusals leave it as it was.
JobStartResult ComputeJobStart(const JobStartInput& in, JobStartPlan* out)
{
    JobStartPlan p = {};
    const tagScanParameter& dev = in.device;
    const tagScanParameter& ap = in.caller;
    // A line multiple of 0 counts as 1, so that the common multiples below are not formed with
    // zero.
    const uint64_t u = in.lineMultiple ? in.lineMultiple : 1;

    // Job flags.
    p.blContinueScanInMultiFeed = (dev.ExtScanParam & 0x0400) != 0;
    p.blContinueScanInSkewError = (dev.ExtScanParam2 & 0x08000000) != 0;
    p.blContinuousScan = (dev.ExtScanParam & 0x2000) != 0;
    p.blUnlimitScanLength = dev.LineNum == 0xFFFF && dev.HiWordLineNum == 0xFFFF;
    p.blScanJpegModes = IsJpegMode(dev.ScanMode);
    p.blVoskeEOPStyleEnabled = in.voskeEOPStyle != 0;

    // Duplex.
    if (IsDuplexMethod(dev.ScanMethod)) {
        p.DuplexModeThisJob = in.duplexMode;
        if (p.blScanJpegModes && p.blContinuousScan)
            return Refuse(JobRefusal::Parameter);
        // Mode 0 delivers two separate streams, modes 1 to 3 an interleaved one that the de-duplex
        // worker splits, and 4 and 5 set neither flag.
        switch (in.duplexMode) {
        case 0:
            p.blDuplex = 1;
            break;
        case 1:
        case 2:
        case 3:
            p.blDuplex = p.blDeMuxDuplex = 1;
            if (in.duplexMode != 1)
                p.blVoskeEOPStyleEnabled = in.duplexMode == 2;
            break;
        case 4:
        case 5:
            if (p.blContinuousScan)
                return Refuse(JobRefusal::Parameter);
            break;
        default:
            break;
        }
        // Without this flag the rear waits in its pipe and is read as a separate page after the
        // front.
        p.blTransferDuplexTwoSide = (p.blContinuousScan || (dev.ExtScanParam & 0x0800)) && !in.feature45;
    }
    // The caller asked for the rear side alone, but the device scans both, so reads have to drop
    // the front.
    p.blScanRearByDuplex = (dev.ScanMethod == 4 && ap.ScanMethod == 5) || (dev.ScanMethod == 13 && ap.ScanMethod == 12);

    // Line sizes and the interleave unit.
    const uint64_t line = BytesPerLine(dev);
    if (line == 0)
        return Refuse(JobRefusal::Parameter);
    if (line >= kSizeLimit)
        return Refuse(JobRefusal::Memory, "line size");
    p.dwNewBytesPerLine = static_cast<uint32_t>(line);
    p.dwBytesPerLine = static_cast<uint32_t>(std::min<uint64_t>(BytesPerLine(ap), UINT32_MAX));
    uint64_t unit = 0;
    if (p.blDeMuxDuplex) {
        // The unit counts bytes, or lines when deMuxInterleaved is 1: 8 lines of 7650 bytes become
        // 61200.
        unit = in.deMuxUnit;
        if (in.deMuxInterleaved == 1)
            unit *= line;
        if (unit == 0)
            return Refuse(JobRefusal::Parameter);
        if (unit >= kSizeLimit)
            return Refuse(JobRefusal::Memory, "interleave size");
    }
    p.dwDeDuplexInterlaceSize = static_cast<uint32_t>(unit);

    // Batch limits.
    p.dwPipeMemoryUsageDivider = p.blDuplex ? 4 : 2;
    const uint32_t cache = in.batch.dwMaximumCacheSize;
    // A duplex job halves the requested cache: 200000000 gives 100000000, and the disable
    // threshold below it is 98951424. The default for a size of 0 or above 512 MiB is not halved.
    if (cache >= 1 && cache <= kMaximumCacheSize)
        p.i64PipeDiskModeHardLimit = p.blDuplex ? cache / 2 : cache;
    else
        p.i64PipeDiskModeHardLimit = kDefaultHardLimit;
    p.i64BatchScanDisableThreshold = p.i64PipeDiskModeHardLimit > kThresholdMargin
                                         ? p.i64PipeDiskModeHardLimit - kThresholdMargin
                                         : p.i64PipeDiskModeHardLimit;
    const uint32_t pages = in.batch.dwReferencePageCount;
    // A count outside 4 to 32 becomes 4, not the nearer limit: 40 gives 4.
    p.dwBatchScanCachePageHigh = pages >= 4 && pages <= 32 ? pages : 4;

    // Thread plan. Decoding is for a raw request the model turned into
    // device JPEG; a caller's own JPEG, YCC or colour request has nothing
    // to decode.
    const bool decode = in.feature66 && in.inquiryDeviceJpeg && p.blScanJpegModes && !IsJpegMode(ap.ScanMode);
    // Each property is one bit, and their sum is the key of a row: front stages with an
    // interleaved duplex scan give row 7, which has the input of the de-duplex worker, stage pipes
    // for both sides and two read pipes.
    p.plan = (in.frontStages ? kPlanFrontStages : 0) | (p.blDeMuxDuplex ? kPlanDeMuxDuplex : 0) |
             (p.blDuplex ? kPlanDuplex : 0) | (p.blTransferDuplexTwoSide ? kPlanTwoTransfers : 0) |
             (decode ? kPlanJpegDecode : 0) | (p.blScanJpegModes && in.feature67 ? kPlanJfifWrap : 0);
    if (p.plan == 16 || p.plan == 17) {
        *out = p;
        return Refuse(JobRefusal::Unsupported);
    }
    // A combination without a row stops here, so later code can use p.row without a test.
    p.row = FindThreadPlan(p.plan);
    if (!p.row)
        return Refuse(JobRefusal::Memory, "thread plan");

    // Page sizes.
    if (p.blUnlimitScanLength) {
        p.P = p.F = kUnlimitPage;
    } else if (!p.blContinuousScan) {
        // P is the page as the caller asked for it and F the page the device scans; both widen to
        // 64 bits before multiplying.
        p.P = static_cast<int64_t>(uint64_t(p.dwBytesPerLine) * LineCount(ap));
        p.F = static_cast<int64_t>(line * LineCount(dev));
    } else {
        // The length of a continuous page is not known, so 14 inches are assumed: at 300 lines per
        // inch and 7650 bytes a line, 4200 lines or 32130000 bytes.
        p.P = p.F = static_cast<int64_t>(line * 14 * dev.YRes);
    }

    // Transfer sizes.
    uint64_t t = in.transferSize;
    // The unit a transfer is built from: whole lines that fit both the boundary and the multiple.
    // A boundary of 4 and a multiple of 6 give 12 lines, or 91800 bytes at 7650 each; mode 6 also
    // needs an even line count, and JPEG data is not cut by lines, so any byte count will do.
    uint64_t minimum;
    if (dev.ScanMode == 6)
        minimum = Lcm64(Lcm64(in.lineBoundary, 2), u) * line;
    else if (p.blScanJpegModes)
        minimum = 1;
    else
        minimum = Lcm64(in.lineBoundary, u) * line;
    if (minimum == 0)
        return Refuse(JobRefusal::Parameter);
    uint64_t io;
    // Mode 3 fits transfers to pairs of interleave units. With feature 50 one pair is one
    // transfer; otherwise v also holds whole line groups, and the largest multiple of v within t
    // is used: v 100000 and t 262144 give 200000, while v 300000 stays 300000.
    if (IsDuplexMethod(dev.ScanMethod) && p.DuplexModeThisJob == 3) {
        if (in.feature50) {
            io = 2 * unit;
        } else {
            const uint64_t v = Lcm64(2 * unit, u * line);
            io = v < t ? v * (t / v) : v;
        }
    } else {
        // An interleaved transfer must hold whole front and rear pairs as well as whole lines, so
        // that no unit is cut between two transfers.
        if (p.blDeMuxDuplex)
            minimum = Lcm64(2 * Lcm64(unit, minimum), u * line);
        io = WholeUnits(t, minimum);
    }
    if (p.blDeMuxDuplex)
        t = std::max<uint64_t>(t, 2 * unit);
    // A raw transfer has to fit its buffer, so t rises to io at least. JPEG keeps the model's
    // transfer size and takes io only when that is 0.
    if (!p.blScanJpegModes)
        t = std::max(t, io);
    else if (t == 0)
        t = io;
    if (t == 0 || io == 0)
        return Refuse(JobRefusal::Parameter);
    // The 16 buffers make up one allocation, so t has to stay below 128 MiB.
    if (16 * t >= kSizeLimit || minimum >= kSizeLimit || io >= kSizeLimit)
        return Refuse(JobRefusal::Memory, "transfer size");
    p.dwScanBufferSize = static_cast<uint32_t>(t);
    p.dwMinTransferSize = static_cast<uint32_t>(minimum);
    p.dwDefaultIOSize = static_cast<uint32_t>(io);

    // Size limit of a page that must fit the pipes.
    const bool knownLength = !p.blUnlimitScanLength;
    // Outside a continuous scan, a page of known length, or one whose rear waits for the front, is
    // held to kPageSizeLimit.
    if (p.P > kPageSizeLimit && ((p.blDuplex && !p.blTransferDuplexTwoSide && !p.blContinuousScan) ||
                                 (knownLength && !p.blContinuousScan)))
        return Refuse(JobRefusal::Memory, "page size");

    // IO pipe sizes.
    if (p.F <= kPageSizeLimit) {
        p.rearPage = p.P + p.P / 2;
        // The page, a 36-byte header for each transfer, 12 spare headers and 244 more bytes:
        // 32130000 bytes in transfers of 262144 need 122 + 12 headers, and the pipe gets 32135068.
        p.ioMin = p.F + (p.F / static_cast<int64_t>(t) + 12) * kHeaderSize + 244;
    } else {
        p.rearPage = p.ioMin = kPageSizeLimit;
    }
    if (!ap.EnableBatchScan || p.blUnlimitScanLength) {
        p.ioMax = std::max(p.rearPage, p.ioMin);
    } else {
        // Room for several pages. An interleaved scan passes both sides through this pipe, so the
        // minimum and maximum double; the maximum is worked out before the minimum doubles and so
        // grows once.
        p.ioMax = p.ioMin * p.dwBatchScanCachePageHigh;
        if (p.blDeMuxDuplex) {
            p.ioMin *= 2;
            p.ioMax *= 2;
        }
        // The cap does not push the maximum below ioMin, which a single page needs.
        if (p.ioMax > p.i64BatchScanDisableThreshold)
            p.ioMax = std::max(p.i64BatchScanDisableThreshold, p.ioMin);
    }
    // Twelve to twenty transfers with their headers: at 262144 bytes, 3146160 to 5243600.
    p.readMin = 12 * (static_cast<int64_t>(t) + kHeaderSize);
    p.readMax = 20 * (static_cast<int64_t>(t) + kHeaderSize);
    *out = p;
    return Refuse(JobRefusal::None);
}

// ---- calibration, colour matrix and gamma ----

namespace {

// Data type codes passed to the device's reads and sends: 0x60 to 0x62 are read, 0x81 to 0x83 are
// sent.
constexpr uint8_t kCalibrationInfo = 0x60, kGrayCalibrationData = 0x61, kColorCalibrationData = 0x62,
                  kGammaData = 0x81, kShadingData = 0x82, kMatrixData = 0x83;
constexpr unsigned kInfoSize = 32, kSpare = 100;
constexpr uint16_t kPreviewBit = 0x4000;
constexpr uint8_t kStateNeeded = 1, kStateDone = 3;
constexpr uint8_t kLastFeederMethodForEndorser = 10;

enum : Device_Features {
    kFeatureYCCIdentityGamma = 6,
    kFeatureColorCalibrationByFlag = 26,
    kFeatureColorCalibration = 27,
    kFeatureSameGammaPerChannel = 28,
    kFeatureKeepBiLevelGamma = 34,
};

// Information block flags (byte 5).
enum : uint8_t {
    kFlagThreePlanes = 0x01,
    kFlagColorForGray = 0x08,
};

// Modes from 3 up are calibrated in colour. Lower modes are too when no colour filter is set and
// the model has feature 27, or has feature 26 and the device sets its flag.
bool IsColour(const tagScanParameter& p, CScanner& model, uint8_t flags)
{
    if (p.ScanMode >= 3)
        return true;
    return p.ColorFilter == 0 && (model.GetFeature(kFeatureColorCalibration) ||
                                  (model.GetFeature(kFeatureColorCalibrationByFlag) && (flags & kFlagColorForGray)));
}

// Reads the device's information block, then its calibration samples, and sends back gains worked
// out from the column means. Leaves early with success when the block says that nothing is needed.
bool Calibrate()
{
    uint8_t info[kInfoSize] = {};
    if (!pIo->Read(info, kInfoSize, kCalibrationInfo, 0))
        return false;
    const tagScanParameter p = gNewScanParameter;
    const uint8_t state = info[4];
    const bool preview = (p.ExtScanParam & kPreviewBit) != 0;
    // A preview calibrates only when the state is 1; other scans do so unless it is 3. A state of
    // 0 or 2 is thus skipped by a preview and calibrated by a full scan.
    if (preview ? state != kStateNeeded : state == kStateDone) {
        DbgPrintf(1, "=>Calibration is not need");
        return true;
    }
    const unsigned width = Be(info, 2), bytes = info[2], lines = info[3], flags = info[5];
    // Other sample sizes would have the columns read outside the data.
    if (bytes != 1 && bytes != 2) {
        DbgPrintf(1, "Calibration: unsupported bytes per sample %u", bytes);
        pIo->SetLongStatus(kLongUnknownError);
        return false;
    }
    const bool colour = IsColour(p, *pScanner, flags);
    // The line count covers the three colours together: 12 lines of 5000 pixels become 4 rows of
    // 15000 columns, the same number of samples.
    const unsigned columns = colour ? 3 * width : width, rows = colour ? lines / 3 : lines;
    std::vector<uint8_t> data;
    std::vector<unsigned short> column, means, gains;
    try {
        data.assign(size_t(lines) * bytes * width, 0);
        column.assign(rows + kSpare, 0);
        means.assign(columns + kSpare, 0);
        gains.assign(columns + kSpare, 0);
    } catch (const std::bad_alloc&) {
        dwStatus = 127;
        dwStatusLong = 2006;
        return false;
    }
    DbgPrintf(1, "Calibration data");
    if (!pIo->Read(data.data(), static_cast<uint32_t>(data.size()),
                   colour ? kColorCalibrationData : kGrayCalibrationData, 0))
        return false;
    if (gdwDebugLevel > 1)
        DumpCalibrationSamples({width, bytes, lines, flags, colour, data.data()});

    CalibrationColumnMeans(data.data(), columns, rows, bytes, column.data(), means.data());
    // Three big-endian words from byte 9 of the block, one for each colour.
    unsigned targets[3];
    for (int c = 0; c < 3; ++c)
        targets[c] = Be(info + 9 + 2 * c, 2);
    if (!colour) {
        const unsigned filter = gSaveScanParameter.ColorFilter;
        // Filter 1 takes the first target and filter 3 the third; other values, no filter
        // included, take the second.
        const unsigned gray[3] = {filter == 1 ? targets[0] : filter == 3 ? targets[2] : targets[1], 0, 0};
        CalibrationGains(means.data(), width, false, gray, gains.data());
    } else if (targets[0] != 0) {
        CalibrationGains(means.data(), width, true, targets, gains.data());
    }

    DbgPrintf(1, "Calibration send");
    const bool threePlanes = colour && (flags & kFlagThreePlanes);
    bool ok = true;
    // Three planes go out with qualifiers 0 to 2, each of width gains; otherwise the first width
    // gains go once with qualifier 2. A failed send ends the loop.
    for (unsigned c = 0; c < (threePlanes ? 3u : 1u) && ok; ++c) {
        std::vector<uint8_t> plane = LowFirstWords(gains.data() + size_t(c) * width, width);
        ok = pIo->Send(plane.data(), static_cast<uint32_t>(plane.size()), kShadingData,
                       static_cast<uint16_t>(threePlanes ? c : 2));
    }
    if (gdwDebugLevel > 0)
        DumpCalibrationGains(gains.data(), width, threePlanes);
    return ok;
}

// Up to three (table, qualifier) pairs; table 0 is an identity table.
struct GammaChoice {
    unsigned count;
    uint8_t table[3];
    uint8_t qualifier[3];
};

// Pairs each table with the channel it is sent to. Identity tables leave the levels as they are.
// For filter 2 the last two cases send table 2 to channels 0 to 2, or to channel 1 alone,
// depending on feature 28.
GammaChoice ChooseGamma(const tagScanParameter& p, CScanner& model)
{
    const unsigned mode = p.ScanMode, filter = p.ColorFilter;
    // With filter 0 q wraps to 255, but it is used on paths with a nonzero filter alone.
    const uint8_t n = static_cast<uint8_t>(filter), q = static_cast<uint8_t>(filter - 1);
    if (mode == 6 && model.GetFeature(kFeatureYCCIdentityGamma))
        return {3, {0, 0, 0}, {0, 1, 2}};
    if (model.GetFeature(kFeatureSoftwareGamma) && (mode == 2 || mode == 4)) {
        if (mode == 2 && filter != 0)
            return {1, {0}, {q}};
        return {3, {0, 0, 0}, {0, 1, 2}};
    }
    if (mode == 3 || mode == 4 || (mode >= 6 && mode <= 12) || filter == 0)
        return {3, {1, 2, 3}, {0, 1, 2}};
    if (model.GetFeature(kFeatureSameGammaPerChannel))
        return {3, {n, n, n}, {0, 1, 2}};
    return {1, {n}, {q}};
}

}  // namespace

bool DoCalibration(tagScanParameter* parameter)
{
    DbgPrintf(1, "=>DoCalibration");
    bool ok = Calibrate();
    // The endorser data follows a successful calibration, or one that was not needed; a null
    // parameter leaves it out.
    if (ok && parameter && parameter->ScanMethod <= kLastFeederMethodForEndorser)
        ok = pIo->ProcessEndoserData();
    DbgPrintf(1, "<=DoCalibration ret=%d", ok);
    return ok;
}

bool DoSendYCCMatrix()
{
    const tagScanParameter p = gNewScanParameter;
    const double y0 = fYCCComponents[0], y1 = fYCCComponents[1], y2 = fYCCComponents[2];
    double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (p.ScanMode == 6) {
        // Rows for luminance, red difference and blue difference. The divisors scale the
        // differences to half range: with a red weight of 0.299, (1 - 0.299) / 1.402 is 0.5.
        const double ycc[9] = {y0, y1, y2, (1 - y0) / 1.402, -y1 / 1.402, -y2 / 1.402,
                               -y0 / 1.772, -y1 / 1.772, (1 - y2) / 1.772};
        std::memcpy(m, ycc, sizeof m);
    } else if (p.ScanMode <= 2 && p.ColorFilter == 0) {
        // The same luminance row three times, so each output channel carries the gray value.
        const double gray[9] = {y0, y1, y2, y0, y1, y2, y0, y1, y2};
        std::memcpy(m, gray, sizeof m);
    }
    uint8_t block[18];
    for (int i = 0; i < 9; ++i) {
        const uint16_t word = ConvertDoubleToColorMatrixWord(m[i]);
        std::memcpy(block + 2 * i, &word, 2);
    }
    return pIo->Send(block, sizeof block, kMatrixData, 0);
}

bool DoSendGammaTable()
{
    const tagScanParameter p = gNewScanParameter;
    const GammaChoice choice = ChooseGamma(p, *pScanner);
    const bool invert = p.ScanMode <= 1 && !pScanner->GetFeature(kFeatureKeepBiLevelGamma);
    // Codes 0x80 and 0x81 take 256 one-byte entries; other codes take 512 bytes, two for each
    // entry. Level 0x7F is sent as 7F, as 00 7F for code 8, and as 7F 7F for the rest.
    const uint8_t size = InquiryData[91];
    const bool narrow = size == 0x80 || size == 0x81;
    bool ok = true;
    for (unsigned i = 0; i < choice.count && ok; ++i) {
        const uint8_t t = choice.table[i];
        uint8_t table[256];
        for (unsigned v = 0; v < 256; ++v)
            table[v] = t >= 1 && t <= 3 ? bGammaTable[t][v] : static_cast<uint8_t>(v);
        // The model adjusts the plain 256 levels, before they are widened and, for modes 0 and 1,
        // inverted unless feature 34 is set.
        pScanner->AdjustSendingGammaTable(table, t, &gSaveScanParameter);
        std::vector<uint8_t> sent;
        sent.reserve(512);
        for (unsigned v = 0; v < 256; ++v) {
            if (!narrow)
                sent.push_back(size == 8 ? 0 : table[v]);
            sent.push_back(table[v]);
        }
        if (invert) {
            for (uint8_t& b : sent)
                b = static_cast<uint8_t>(~b);
        }
        ok = pIo->Send(sent.data(), static_cast<uint32_t>(sent.size()), kGammaData, choice.qualifier[i]);
    }
    return ok;
}

// ---- job start, page start, page end and job end ----

void LogPacketHeader(const ImagePacketHeader& h)
{
    DbgPrintf(1, " Get Packet type=%d ", static_cast<int>(h.type));
    DbgPrintf(1, " Get Packet dwSize=%d ", static_cast<int>(h.dwSize));
    DbgPrintf(1, " Get Packet bADFStatus=%d ", h.bADFStatus);
    DbgPrintf(1, " Get Packet dwStatusLong=%d ", static_cast<int>(h.dwStatusLong));
    DbgPrintf(1, " Get Packet dwMessageStatusLong=%d ", static_cast<int>(h.dwMessageStatusLong));
}

// Keeps the first 24 bytes of the payload as the record and the characters in bMicrDataBuffer,
// where GetMicrData picks them up; a later packet overwrites both. The payload is consumed here,
// which leaves the pipe at the next header.
void TakeMicrPacket(CExtPipe* pipe, uint32_t size)
{
    // A payload shorter than the record counts as zeros.
    std::vector<uint8_t> payload(std::max<size_t>(size, sizeof(MicrDataPayload)), 0);
    workerpacket::ReadPayload(pipe, size, payload);
    const uint8_t* bytes = payload.data();
    std::memcpy(PageMicrData, bytes, sizeof PageMicrData);
    std::memcpy(bMicrDataBuffer, bytes + offsetof(MicrDataPayload, bMicrData), sizeof bMicrDataBuffer);
    int64_t record;
    uint32_t font;
    std::memcpy(&record, PageMicrData, sizeof record);
    std::memcpy(&font, PageMicrData + offsetof(MicrDataPayload, FontType), sizeof font);
    DbgPrintf(1, "AP get micr data ");
    DbgPrintf(1, "RecordNo=%d", static_cast<int>(record));
    DbgPrintf(1, "FontType=%d", static_cast<int>(font));
    if (!gdwDebugLevel)
        return;
    DbgPrintf(1, "Dump micr data");
    for (unsigned line = 0; line < sizeof bMicrDataBuffer / 16; ++line) {
        const uint8_t* b = bMicrDataBuffer + 16 * line;
        char text[16 * 3 + 16 + 1];
        char* at = text;
        for (unsigned i = 0; i < 16; ++i)
            at += std::snprintf(at, 4, "%02X ", b[i]);
        for (unsigned i = 0; i < 16; ++i)
            *at++ = std::isalnum(b[i]) ? static_cast<char>(b[i]) : '.';
        *at = 0;
        DbgPrintf(1, "%s", text);
    }
}

// Throws away what the caller left unread of the current packet. It has to run before a drain
// reads headers, since the next bytes of the pipe would otherwise be taken as a header.
void ReadScanWithdrawBuffer()
{
    DbgPrintf(1, "=>ReadScanWithdrawBuffer");
    const uint32_t left = ReadScanStatus.dwBytesLeft;
    if (left) {
        DbgPrintf(1, "Skip pipe : Front=%d Rear=%d Size=%d", blTransferDuplexTwoSide ? !blScanRearByDuplex : 1,
                  blTransferDuplexTwoSide, static_cast<int>(left));
        // With two sides in step, the rear pipe holds as many unread bytes as the front.
        if (blTransferDuplexTwoSide && ReadScanStatus.pReadPipeRear)
            workerpacket::Skip(ReadScanStatus.pReadPipeRear, left);
        if (ReadScanStatus.pReadPipe)
            workerpacket::Skip(ReadScanStatus.pReadPipe, left);
    }
    ReadScanStatus.dwBytesLeft = 0;
    DbgPrintf(1, "<=ReadScanWithdrawBuffer");
}

bool CancelPending()
{
    QxSectionGuard guard(&csScanningStatus);
    return blCancelFlag != 0;
}

namespace {

constexpr Device_Features kFeatureNvm = 30;
constexpr Device_Features kFeatureOneTransfer = 45;
constexpr Device_Features kFeatureInterleaveIO = 50;
constexpr Device_Features kFeatureDeviceJpeg = 66;
constexpr Device_Features kFeatureJfifWrap = 67;
constexpr uint32_t kMessageMultiFeed = 187, kMessageSkew = 253;
constexpr uint32_t kLongSkew = 2033;

void SetCancelFlag(uint8_t value)
{
    QxSectionGuard guard(&csScanningStatus);
    blCancelFlag = value;
}

// A job start step failed with the failure pair set.
struct StartFailed {};

[[noreturn]] void FailLogged()
{
    DbgPrintf(1, "Get error code=%d", static_cast<int>(dwStatus));
    throw StartFailed{};
}

[[noreturn]] void Fail(uint32_t shortStatus, uint32_t longStatus)
{
    dwStatus = shortStatus;
    dwStatusLong = longStatus;
    FailLogged();
}

[[noreturn]] void FailTransport()
{
    SetStatusFromTransport();
    FailLogged();
}

[[noreturn]] void FailMemory(const char* text)
{
    dwStatus = 127;
    dwStatusLong = 2006;
    DbgPrintf(1, "memory allocation failed : %s", text);
    throw StartFailed{};
}

// The low 32 bits of an address, as the buffer lines show them.
unsigned Low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

CImageProcess* MakeChain(CImageProcess*& chain, unsigned count, CImageProcess_InitializeParameter* list,
                         const char* title)
{
    DbgPrintf(1, "%s Image Process Count = %i", title, static_cast<int>(count));
    DumpImageProcessVariables(1, count, list);
    // The chain goes into the global before Initialize runs, so EndJob can delete it after a
    // failure.
    chain = new CImageProcess;
    if (!chain->Initialize(count, list))
        Fail(chain->dwStatus, chain->dwStatusLong);
    return chain;
}

void StartWorker(const char* line, QxThread* thread, unsigned long* id, QxThreadRoutine entry)
{
    DbgPrintf(1, "%s", line);
    if (!entry || !CreateQxThread(thread, entry, nullptr, id))
        Fail(250, 2023);
}

// The read path for one long page of a continuous scan, or for a page start.
void ResetReadPath(uint32_t stage)
{
    GetBufferStatus.dwStage = stage;
    GetBufferStatus.dwPacketSize = GetBufferStatus.dwFrontSize = GetBufferStatus.dwRaiseCount = 0;
    GetBufferStatus.blForward = 0;
    // Until the first packet arrives, reads judge the feeder by its last known state.
    ReadScanStatus.bADFStatus = bLastADFStatus;
    ReadScanStatus.blEndOfPage = 0;
    ReadScanStatus.dwBytesLeft = 0;
    // Counts as the packet before the first one, so the first data packet raises a page start.
    ReadScanStatus.dwPacketType = kPacketEndOfPage;
    ReadScanStatus.pReadPipe = pReadPipe;
    ReadScanStatus.pReadPipeRear = pReadPipeRear;
    ReadScanStatus.blMessage = 0;
    ReadScanStatus.dwMessageStatus = ReadScanStatus.dwMessageStatusLong = 0;
}

// Device JPEG: the quantisation tables the IO thread sends, scaled by the
// derived resolution and page size.
void FillQuantTables(const tagScanParameter& d)
{
    const unsigned x = d.XRes;
    // Steps with the horizontal resolution: 200 gives 3, 400 gives 5 and 600 gives 8; above 600 it
    // is 2 again, as up to 100.
    const int size = x <= 100 ? 2 : x <= 300 ? 3 : x <= 500 ? 5 : x <= 600 ? 8 : 2;
    const int channels = d.BitPerPixel >= 16 ? 3 : 1;
    const int sampling = d.ScanMode == 7 ? 3 : d.ScanMode == 8 ? 1 : 0;
    const int r = QXJFIFGetQuantTb(size, channels, sampling, d.PixelNum, d.LineNum, bDQT_Y, bDQT_C);
    if (r != 1) {
        DbgPrintf(1, "QXJFIF Get Quantization Table return = %i", r);
        Fail(151, 2005);
    }
}

}  // namespace

bool LoadModelNvmData()
{
    if (!pScanner->GetFeature(kFeatureNvm))
        return true;
    NVMDATA nvm = {};
    if (!ReadNVMDataInternal(&nvm))
        return false;
    pScanner->SetNvmData(&nvm);
    return true;
}

namespace {

// Goes from the device to the threads and throws StartFailed at the first failed step, with the
// failure pair set. It frees nothing on the way out: what was made stays in the globals for
// EndJob.
void RunStartJob()
{
    if (!pIo->PrepareReadImage() || !pIo->IoLockStart())
        FailTransport();
    if (!LoadModelNvmData())
        FailLogged();
    const uint8_t method = gSaveScanParameter.ScanMethod;
    // These methods need paper in the feeder; bit 0 of the status says that there is some, and the
    // status is kept for the first page start.
    if (method == 1 || method == 4 || method == 5) {
        if (!pIo->MediaCheck(0, 1, &bLastADFStatus))
            FailTransport();
        if (!(bLastADFStatus & 1))
            Fail(105, 2015);
    }
    if (!DoLightCheck())
        FailLogged();
    const bool derived = pScanner->SetScanParameter(&gSaveScanParameter);
    pScanner->GetNewScanParameter(&gNewScanParameter);
    if (!derived)
        Fail(151, 2005);
    LogScanParameter("IO", gNewScanParameter, false);
    if (pScanner->GetFeature(kFeatureDeviceJpeg) && (InquiryData[129] & 0x08))
        FillQuantTables(gNewScanParameter);

    {
        // Page 0 means that no page has started, and ReadScanEx2 refuses to read until the number
        // is raised.
        QxSectionGuard guard(&csScanningStatus);
        dwScanningPage = dwAPEndingPage = 0;
    }
    // A failure left by an earlier job would stop the first read, which tests dwStatusLong.
    dwStatus = dwStatusLong = dwMessageStatus = dwMessageStatusLong = 0;
    bDuplexNextADFStatus = 0;

    JobStartInput in = {};
    in.caller = gSaveScanParameter;
    in.device = gNewScanParameter;
    in.batch = gBatchScanParameter;
    in.lineMultiple = InquiryData[150];
    in.voskeEOPStyle = pScanner->IsVoskeEOPStyle();
    const uint8_t deviceMethod = gNewScanParameter.ScanMethod;
    if (deviceMethod == 4 || deviceMethod == 13) {
        in.duplexMode = pScanner->GetDuplexMode(&gNewScanParameter);
        if (in.duplexMode >= 1 && in.duplexMode <= 3)
            pScanner->GetDeMuxDuplexInformation(&in.deMuxInterleaved, &in.deMuxUnit);
    }
    in.transferSize = pScanner->GetTransferSize();
    in.lineBoundary = pScanner->GetLineBoundary();
    unsigned frontCount = 0;
    CImageProcess_InitializeParameter* frontList = nullptr;
    pScanner->GetImageProcessVariable(0, &frontCount, &frontList);
    in.frontStages = frontCount != 0;
    in.feature45 = pScanner->GetFeature(kFeatureOneTransfer);
    in.feature50 = pScanner->GetFeature(kFeatureInterleaveIO);
    in.feature66 = pScanner->GetFeature(kFeatureDeviceJpeg);
    in.feature67 = pScanner->GetFeature(kFeatureJfifWrap);
    in.inquiryDeviceJpeg = (InquiryData[129] & 0x08) != 0;

    // Every size and the plan are known before anything is allocated.
    JobStartPlan p = {};
    const JobStartResult result = ComputeJobStart(in, &p);
    switch (result.refusal) {
    case JobRefusal::None:
        break;
    case JobRefusal::Parameter:
        Fail(151, 2005);
    case JobRefusal::Unsupported:
        DbgPrintf(1, "Thread plan %d not supported", static_cast<int>(p.plan));
        Fail(151, 2005);
    case JobRefusal::Memory:
        FailMemory(result.text);
    }
    // Set before a worker exists, so a thread of this job cannot see values of the one before.
    blContinueScanInMultiFeed = p.blContinueScanInMultiFeed;
    blContinueScanInSkewError = p.blContinueScanInSkewError;
    blContinuousScan = p.blContinuousScan;
    blUnlimitScanLength = p.blUnlimitScanLength;
    blScanJpegModes = p.blScanJpegModes;
    blVoskeEOPStyleEnabled = p.blVoskeEOPStyleEnabled;
    DuplexModeThisJob = p.DuplexModeThisJob;
    blDuplex = p.blDuplex;
    blDeMuxDuplex = p.blDeMuxDuplex;
    blTransferDuplexTwoSide = p.blTransferDuplexTwoSide;
    blScanRearByDuplex = p.blScanRearByDuplex;
    dwBytesPerLine = p.dwBytesPerLine;
    dwNewBytesPerLine = p.dwNewBytesPerLine;
    dwDeDuplexInterlaceSize = p.dwDeDuplexInterlaceSize;

    if (frontCount)
        MakeChain(pImageProcessObj, frontCount, frontList, "Front Page");
    if (blDuplex) {
        unsigned rearCount = 0;
        CImageProcess_InitializeParameter* rearList = nullptr;
        pScanner->GetImageProcessVariable(1, &rearCount, &rearList);
        if (rearCount)
            MakeChain(pImageProcessRearObj, rearCount, rearList, "Rear Page");
    }

    dwPipeMemoryUsageDivider = p.dwPipeMemoryUsageDivider;
    i64PipeDiskModeHardLimit = p.i64PipeDiskModeHardLimit;
    i64BatchScanDisableThreshold = p.i64BatchScanDisableThreshold;
    dwBatchScanCachePageLow = 2;
    dwBatchScanCachePageHigh = p.dwBatchScanCachePageHigh;
    DbgPrintf(1, " BatchScan - PipeMemoryUsageDivider = %d", static_cast<int>(dwPipeMemoryUsageDivider));
    DbgPrintf(1, " BatchScan - PipeDiskModeHardLimit = %d", static_cast<int>(i64PipeDiskModeHardLimit));
    DbgPrintf(1, " BatchScan - BatchScanPageRange = %d ~ %d ", static_cast<int>(dwBatchScanCachePageLow),
              static_cast<int>(dwBatchScanCachePageHigh));
    DbgPrintf(1, " BatchScan - BatchScanDisableThreshold = %d", static_cast<int>(i64BatchScanDisableThreshold));

    i64FullImageSize = p.F;
    dwScanBufferSize = p.dwScanBufferSize;
    dwMinTransferSize = p.dwMinTransferSize;
    dwDefaultIOSize = p.dwDefaultIOSize;
    dwJpegDecodeBufferSize = 0;

    // With transfers of 262144 bytes this is 4 MiB: two IO areas of 1 MiB each at 0 and 1 MiB, and
    // the image area from 2 MiB. The product stays below 2 GiB because ComputeJobStart refuses
    // larger transfers.
    const size_t bufferSize = size_t{16} * dwScanBufferSize;
    DbgPrintf(1, "Allocate buffer size=%d", static_cast<int>(bufferSize));
    pAllocBuffer = static_cast<uint8_t*>(std::malloc(bufferSize));
    if (!pAllocBuffer)
        FailMemory("buffer");
    pIOBuffer[0] = pAllocBuffer;
    pIOBuffer[1] = pAllocBuffer + size_t{4} * dwScanBufferSize;
    // Both stage kinds can share the area, since no plan row has image stages and the JFIF wrap
    // together.
    pImageBuffer[0] = pImage2Buffer[0] = pAllocBuffer + size_t{8} * dwScanBufferSize;
    DbgPrintf(1, "  IO  Buffer @ =%x / %x ", Low32(pIOBuffer[0]), Low32(pIOBuffer[1]));
    DbgPrintf(1, "Image Buffer @ =%x ", Low32(pImageBuffer[0]));
    DbgPrintf(1, "Image2 Buffer @ =%x ", Low32(pImage2Buffer[0]));

    if (gSaveScanParameter.EnableBatchScan && !blUnlimitScanLength)
        DbgPrintf(1, " BatchScan - BatchScanCachePage = %d", static_cast<int>(dwBatchScanCachePageHigh));
    try {
        CreatePlanPipes(*p.row, p, [](unsigned k, const PlanPipe& spec, long long minSize, long long maxSize) {
            CExtPipe* pipe = new CExtPipe(minSize, maxSize);
            // Stored before the slots are set, so a pipe made ahead of a failed allocation is
            // still deleted by EndJob.
            PipeCreated[k] = pipe;
            for (unsigned slot = 0; slot < kSlotCount; ++slot)
                if (spec.slots >> slot & 1)
                    PipeOfSlot(static_cast<JobPipeSlot>(slot)) = pipe;
        });
    } catch (const std::bad_alloc& e) {
        FailMemory(e.what());
    }
    if (gBatchScanParameter.dwMaximumCachePage)
        pIOPipe->SetMaximumPageCount(gBatchScanParameter.dwMaximumCachePage);

    if (blContinuousScan) {
        DbgPrintf(1, "Continuous scan reset variables");
        // StartPage does nothing in a continuous scan, so the read state is set up here, once for
        // the job.
        ResetReadPath(3);
        SetCancelFlag(0);
    }
    DbgPrintf(1, "Reset background event");
    ResetBackgroundEvent();

    // Workers start from the reader's end and the IO thread last. If one fails to start, threadIO
    // is still invalid, and EndJob sees from this that it has to send the end packets itself.
    if (blScanJpegModes && in.feature67)
        StartWorker("Create ImageProcess2 thread", &threadImageProcess2, &threadIdImageProcess2,
                    gJobWorkerEntries.imageProcess2);
    if (pImageProcessObj)
        StartWorker("Create ImageProcess thread", &threadImageProcess, &threadIdImageProcess,
                    gJobWorkerEntries.imageProcess);
    if (blDeMuxDuplex)
        StartWorker("Create DeMux thread", &threadDeMux, &threadIdDeMux, gJobWorkerEntries.deMux);
    StartWorker("Create IO thread", &threadIO, &threadIdIO, gJobWorkerEntries.io);
}

// The next header of the front read pipe; a pipe that failed (a file I/O
// error) gives a last release unit with a system error instead, and false.
bool ReadFrontHeader(ImagePacketHeader* h)
{
    if (workerpacket::ReadHeader(pReadPipe, h))
        return true;
    *h = {};
    // This packet is marked as the job's last, so loops that wait for a release unit stop on a
    // broken pipe too.
    h->type = kPacketReleaseUnit;
    h->blJobFinished = 1;
    h->dwStatus = 250;
    h->dwStatusLong = 2023;
    return false;
}

// Reads packets to a release unit (with blJobFinished when `finished`),
// dropping their payloads and, for data packets, as many rear bytes.
ImagePacketHeader DrainToRelease(bool finished)
{
    ImagePacketHeader h;
    for (;;) {
        if (!ReadFrontHeader(&h))
            return h;
        workerpacket::Skip(pReadPipe, h.dwSize);
        // The rear pipe has no headers of its own; its bytes are counted by the front's data
        // packets.
        if (h.type == kPacketImageData && pReadPipeRear)
            workerpacket::Skip(pReadPipeRear, h.dwSize);
        if (h.type == kPacketReleaseUnit && (h.blJobFinished || !finished))
            return h;
    }
}

void ForwardToRear(bool message, uint32_t shortCode, uint32_t longCode)
{
    blStopScanForwardDuplexCode = 1;
    blStopScanForwardDuplexMessage = message;
    dwStopScanForwardDupelxCode = shortCode;
    dwStopScanForwardDuplexCodeLong = longCode;
}

// The rear side of a sheet whose bytes came after its front; true when the
// job ends.
bool EndRearPage(bool* r)
{
    DbgPrintf(1, "  EndPage rear page.");
    DbgPrintf(1, "  EndPage withdraw rear image data in pipe.");
    ReadScanWithdrawBuffer();
    blScanFromMemory = 0;
    // The feeder state was held back at the front's end and takes effect only now that the sheet
    // is done.
    bLastADFStatus = bDuplexNextADFStatus;
    const bool cancel = CancelPending();
    if (!cancel) {
        if (blStopScanForwardDuplexCode && !blStopScanForwardDuplexMessage) {
            dwStatus = dwStopScanForwardDupelxCode;
            dwStatusLong = dwStopScanForwardDuplexCodeLong;
            DbgPrintf(1, "  forward satatus(%d) in rear Page.", static_cast<int>(dwStatusLong));
            *r = false;
        } else if (blStopScanForwardDuplexCode) {
            dwMessageStatus = dwStopScanForwardDupelxCode;
            dwMessageStatusLong = dwStopScanForwardDuplexCodeLong;
            DbgPrintf(1, "  forward message(%d) in rear Page.", static_cast<int>(dwMessageStatusLong));
            blStopScanHasMessage = 1;
        }
    } else {
        // With more paper waiting the IO thread may still be feeding, so its packets are read up
        // to the job's last one.
        if ((bLastADFStatus & 1) && (!blStopScanForwardDuplexCode || blStopScanForwardDuplexMessage) &&
            blThreadScanning) {
            DbgPrintf(1, "  Cancel in rear Page wait release unit.");
            DrainToRelease(true);
            blThreadScanning = 0;
        }
        // An IO thread not drained here is drained by the job end.
        dwStatus = dwStatusLong = dwMessageStatus = dwMessageStatusLong = 0;
    }
    return !(bLastADFStatus & 1) || cancel || dwStatus || !blThreadScanning;
}

// The front side, or the only one: the page's packets to its release unit;
// true when the job ends.
bool EndFrontPage(bool* r)
{
    DbgPrintf(1, "  EndPage withdraw image data in pipe.");
    ReadScanWithdrawBuffer();
    DbgPrintf(1, "  EndPage wait release unit packet.");
    {
        QxSectionGuard guard(&csScanningStatus);
        dwAPEndingPage = dwScanningPage;
    }
    uint32_t message = 0;
    ImagePacketHeader h;
    bool cancel;
    for (;;) {
        // Asked again for each packet: a cancel that arrives during the wait moves the goal from
        // the page's release unit to the job's last one.
        cancel = CancelPending();
        if (!ReadFrontHeader(&h))
            break;
        LogPacketHeader(h);
        if (h.type == kPacketMicrData) {
            TakeMicrPacket(pReadPipe, h.dwSize);
            continue;
        }
        if (h.type == kPacketImageData) {
            if (h.dwStatus) {
                dwStatus = h.dwStatus;
                dwStatusLong = h.dwStatusLong;
                *r = false;
                DbgPrintf(1, "  EndPage ImagePacket before ReleaseUnit packet get status %d.",
                          static_cast<int>(h.dwStatusLong));
            } else if (h.dwMessageStatus) {
                dwMessageStatus = message = h.dwMessageStatus;
                dwMessageStatusLong = h.dwMessageStatusLong;
                DbgPrintf(1, "  EndPage: ImagePacket before ReleaseUnit packet get message %d.",
                          static_cast<int>(h.dwMessageStatusLong));
            }
            // Front bytes the caller did not read have rear bytes too. With 60000 taken earlier
            // and 20000 dropped here, 80000 wait in the rear pipe, and TakeRearSide needs the full
            // sum; after a cancel they are skipped below instead.
            if (blDuplex && !blTransferDuplexTwoSide && !cancel)
                GetBufferStatus.dwFrontSize += h.dwSize;
        }
        workerpacket::Skip(pReadPipe, h.dwSize);
        if (h.type == kPacketImageData && blDuplex && (cancel || blTransferDuplexTwoSide) && pReadPipeRear)
            workerpacket::Skip(pReadPipeRear, h.dwSize);
        if (h.type == kPacketReleaseUnit && (!cancel || h.blJobFinished))
            break;
    }

    if (h.dwStatus) {
        dwStatus = h.dwStatus;
        dwStatusLong = h.dwStatusLong;
        *r = false;
        DbgPrintf(1, "  EndPage release unit packet get status %d.", static_cast<int>(h.dwStatusLong));
    } else if (h.dwMessageStatus) {
        dwMessageStatus = message = h.dwMessageStatus;
        dwMessageStatusLong = h.dwMessageStatusLong;
        DbgPrintf(1, "  EndPage release unit packet get status %d.", static_cast<int>(h.dwMessageStatusLong));
    }
    blThreadScanning = !h.blJobFinished;
    if (!blDuplex && message == kMessageMultiFeed) {
        blStopScanHasMessage = 1;
        DbgPrintf(1, "  simplex multi-feed (status)");
    } else if (!blDuplex && message == kMessageSkew) {
        blStopScanHasMessage = 1;
        DbgPrintf(1, "  simplex skew (status)");
    }

    bool ends;
    // No rear from memory follows in these cases, so the feeder bit, a cancel or a failure
    // decides.
    if (!blDuplex || blTransferDuplexTwoSide || cancel) {
        ends = !(h.bADFStatus & 1) || cancel || dwStatus;
    } else if (dwStatus && dwStatusLong == kLongMultiFeed) {
        const uint32_t style = pScanner->GetDuplexMultiFeedStyle();
        // Styles 1 and 2 still deliver the rear side and raise the multi-feed there; other styles
        // end the job. Style 2 keeps the failure on the front as well.
        ends = style != 1 && style != 2;
        if (!ends) {
            blScanFromMemory = 1;
            DbgPrintf(1, "  duplex multi-feed: forward to rear page. (status)");
            ForwardToRear(false, kMessageMultiFeed, kLongMultiFeed);
            // bLastADFStatus keeps its value until the rear is done, since the rear's page start
            // hands it to the reads. If it showed an empty feeder already, ReadScanEx2 would
            // return filler in place of the rear.
            bDuplexNextADFStatus = h.bADFStatus;
            if (style == 1) {
                // The rear side reports it: no failure holds up its reads.
                *r = true;
                dwStatus = dwStatusLong = 0;
            }
        }
    } else if (!dwStatus && message == kMessageMultiFeed) {
        bDuplexNextADFStatus = h.bADFStatus;
        blScanFromMemory = 1;
        const uint32_t style = pScanner->GetDuplexMultiFeedStyle();
        // Style 0 reports the message on the front alone, style 2 on both sides, and other values
        // on the rear alone.
        if (style == 0) {
            blStopScanHasMessage = 1;
        } else if (style == 2) {
            blStopScanHasMessage = 1;
            DbgPrintf(1, "  duplex multi-feed: forward to rear page. (message)");
        } else {
            blStopScanHasMessage = 0;
            DbgPrintf(1, "  duplex multi-feed: forward to rear page. (message) Reset front page message.");
        }
        if (style != 0)
            ForwardToRear(true, kMessageMultiFeed, kLongMultiFeed);
        ends = false;
    } else if (!dwStatus && message == kMessageSkew) {
        bDuplexNextADFStatus = h.bADFStatus;
        // A skew message goes to the rear whatever the style is.
        blStopScanHasMessage = 0;
        blScanFromMemory = 1;
        DbgPrintf(1, "  duplex skew: forward to rear page. (message) Reset front page message.");
        ForwardToRear(true, kMessageSkew, kLongSkew);
        ends = false;
    } else if (dwStatus) {
        ends = true;
    } else {
        bDuplexNextADFStatus = h.bADFStatus;
        blScanFromMemory = 1;
        ends = false;
    }
    // After the IO thread's last release only a rear side from memory follows.
    return ends || (!blThreadScanning && !blScanFromMemory);
}

}  // namespace

// A job whose IO thread still runs goes straight on, with its pipes and sizes unchanged; otherwise
// a new one is set up.
bool StartJob()
{
    DbgPrintf(1, "=>StartJob()");
    if (blThreadScanning) {
        blAPJobWorking = 1;
        DbgPrintf(1, "<=StartJob() ret=%d", 1);
        return true;
    }
    // Two levels are needed because FailMemory throws StartFailed from inside the inner handler,
    // which handlers of the same try would not catch.
    try {
        try {
            RunStartJob();
        } catch (const std::bad_alloc& e) {
            FailMemory(e.what());
        }
    } catch (const StartFailed&) {
        blThreadScanning = 0;
        blAPJobWorking = 0;
        DbgPrintf(1, "<=StartJob() ret=%d", 0);
        return false;
    }
    blThreadScanning = 1;
    blAPJobWorking = 1;
    DbgPrintf(1, "<=StartJob() ret=%d", 1);
    return true;
}

bool StartPage()
{
    DbgPrintf(1, "=>StartPage() ");
    if (blContinuousScan) {
        DbgPrintf(1, "Start Page Do nothing in continous mode");
    } else if (blScanFromMemory) {
        DbgPrintf(1, "StartPage rear page do nothing");
        // Stage 4 makes the first fetch call TakeRearSide. dwFrontSize and the forward fields
        // stay, as they tell how many rear bytes wait and where a multi-feed is raised.
        GetBufferStatus.dwStage = 4;
        GetBufferStatus.dwPacketSize = 0;
        ReadScanStatus.blEndOfPage = 0;
        ReadScanStatus.bADFStatus = bLastADFStatus;
        ReadScanStatus.blMessage = 0;
        ReadScanStatus.dwMessageStatus = ReadScanStatus.dwMessageStatusLong = 0;
    } else {
        DbgPrintf(1, " StartPage (1) Reset variable");
        ResetReadPath(0);
        // A cancel between pages stays pending.
        blStopScanForwardDuplexCode = 0;
    }
    if (gdwDebugLevel > 2) {
        uint32_t page;
        {
            QxSectionGuard guard(&csScanningStatus);
            // The dumps are named for the page about to start, 001 after page 0, and old ones are
            // deleted because reads append.
            page = dwScanningPage + 1;
        }
        const char* kind = blScanJpegModes && pScanner->GetFeature(kFeatureJfifWrap) ? "jpg" : "raw";
        std::snprintf(szAPRawFileNameFront, sizeof szAPRawFileNameFront, "APRawFront%03u.%s", page, kind);
        std::snprintf(szAPRawFileNameRear, sizeof szAPRawFileNameRear, "APRawRear%03u.%s", page, kind);
        DeleteDebugRawFile(szAPRawFileNameFront);
        if (blTransferDuplexTwoSide)
            DeleteDebugRawFile(szAPRawFileNameRear);
    }
    DbgPrintf(1, "<=StartPage() ret=%d", 1);
    return true;
}

bool EndPage()
{
    bool r = true;
    DbgPrintf(1, "=>EndPage");
    if (blContinuousScan) {
        // The reads have already followed the pages, so only the end of the job is decided here:
        // no paper, a cancel or a failure.
        if (!(bLastADFStatus & 1) || CancelPending() || dwStatus)
            blAPJobWorking = 0;
        DbgPrintf(1, "<=EndPage Ret=%d", 1);
        return true;
    }
    bool ends;
    if (blScanFromMemory) {
        ends = EndRearPage(&r);
    } else if (!blThreadScanning) {
        // The IO thread is gone: nothing more comes, and the feeder state is
        // the last one known.
        bDuplexNextADFStatus = bLastADFStatus;
        ends = true;
    } else {
        ends = EndFrontPage(&r);
    }
    uint32_t n;
    {
        QxSectionGuard guard(&csScanningStatus);
        n = dwScanningPage;
    }
    // Either count can stop the job, the caller's or the derived one. Without batch scanning one
    // page ends it, or two under method 4.
    if (n == gSaveScanParameter.byPagesThisJob || n == gNewScanParameter.byPagesThisJob)
        ends = true;
    else if (!gSaveScanParameter.EnableBatchScan && n >= (gSaveScanParameter.ScanMethod == 4 ? 2u : 1u))
        ends = true;
    // blThreadScanning is left alone: EndJob uses it to see whether the IO thread still has to be
    // drained.
    if (ends)
        blAPJobWorking = 0;
    DbgPrintf(1, "<=EndPage Ret=%d", r ? 1 : 0);
    return r;
}

// Order matters: the pipes are drained or given end packets so that the workers can finish, then
// the threads are joined, and only then are buffers, pipes and stages freed.
bool EndJob()
{
    bool r = true;
    DbgPrintf(1, "=>EndJob() ");
    if (!IsValidQxThread(&threadIO)) {
        // The workers' producer never ran: an end packet into each one's
        // input, unless a running worker writes that input (a pipe has one
        // writer) and forwards its own end packet there.
        ImagePacketHeader end = {};
        end.type = kPacketReleaseUnit;
        end.blJobFinished = 1;
        const auto writtenByWorker = [](const CExtPipe* pipe) {
            return (IsValidQxThread(&threadDeMux) && pipe == pDeDuplexOutputPipe) ||
                   (IsValidQxThread(&threadJPEGDec) && pipe == pJPEGDecodeOutputPipe);
        };
        const struct {
            QxThread* thread;
            CExtPipe* input;
        } inputs[] = {{&threadImageProcess2, pImage2InputPipe},
                      {&threadImageProcess, pImageInputPipe},
                      {&threadJPEGDec, pJPEGDecodeInputPipe},
                      {&threadDeMux, pIOPipe}};
        for (const auto& w : inputs)
            if (IsValidQxThread(w.thread) && w.input && !writtenByWorker(w.input))
                workerpacket::Write(w.input, end);
    } else if (blThreadScanning && pReadPipe) {
        // The IO thread may still feed: read its packets to its last one, so
        // that no worker waits on a full pipe while it is joined.
        if (blContinuousScan) {
            DbgPrintf(1, "  EndJob continuous scan withdraw image data in pipe.");
            ReadScanWithdrawBuffer();
            // Draining stops at the first release unit, and a failure in it becomes the job's
            // result.
            const ImagePacketHeader last = DrainToRelease(false);
            if (last.dwStatus) {
                dwStatus = last.dwStatus;
                dwStatusLong = last.dwStatusLong;
                r = false;
            }
        } else {
            ReadScanWithdrawBuffer();
            // Raised before the drain, which reads on to the job's last release unit.
            SetCancelFlag(1);
            DrainToRelease(true);
        }
    }
    blThreadScanning = 0;
    for (QxThread* thread : {&threadIO, &threadDeMux, &threadJPEGDec, &threadImageProcess, &threadImageProcess2})
        if (IsValidQxThread(thread)) {
            WaitQxThread(thread);
            DestroyQxThread(thread);
        }
    std::free(pAllocBuffer);
    std::free(pJPEGDecodeBuffer);
    pAllocBuffer = pJPEGDecodeBuffer = nullptr;
    blScanFromMemory = 0;
    {
        // A cancel does not outlive its job, and page 0 makes ReadScanEx2 refuse again.
        QxSectionGuard guard(&csScanningStatus);
        dwScanningPage = 0;
        blCancelFlag = 0;
    }
    std::fill(std::begin(pIOBuffer), std::end(pIOBuffer), nullptr);
    std::fill(std::begin(pImageBuffer), std::end(pImageBuffer), nullptr);
    std::fill(std::begin(pImage2Buffer), std::end(pImage2Buffer), nullptr);
    // Each pipe is deleted once here; the slots, which may repeat a pointer, are just cleared
    // after it.
    for (CExtPipe*& pipe : PipeCreated) {
        delete pipe;
        pipe = nullptr;
    }
    for (unsigned slot = 0; slot < kSlotCount; ++slot)
        PipeOfSlot(static_cast<JobPipeSlot>(slot)) = nullptr;
    ReadScanStatus.pReadPipe = ReadScanStatus.pReadPipeRear = nullptr;
    delete pImageProcessObj;
    delete pImageProcessRearObj;
    pImageProcessObj = pImageProcessRearObj = nullptr;
    if (pIo) {
        // IoLockEnd and FinishReadImage close what RunStartJob opened first, and run after a
        // failed start too.
        pIo->IoLockEnd();
        if (!pIo->FinishReadImage()) {
            SetStatusFromTransport();
            r = false;
        }
    }
    DbgPrintf(1, "<=EndJob() ret=%d", r ? 1 : 0);
    return r;
}
