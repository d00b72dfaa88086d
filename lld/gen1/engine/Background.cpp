// Background lines of a feeder job: read with the job's own scan or by a
// separate scan, kept per side in the client's format and reused while the
// client parameters that shaped them stay; the caller's export of them; the
// padding colours of the pull read.
#include "Background.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "BackgroundReadPlans.h"
#include "ByteOrder.h"
#include "Scanner.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "IOThread.h"
#include "IoObject.h"
#include "QxExport.h"
#include "Calibration.h"
#include "ScanInitial.h"
#include "ScanJob.h"
#include "ScanModes.h"
#include "DriverExports.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

}  // namespace

uint8_t* pBackgroundFront;
uint8_t* pBackgroundRear;
uint32_t dwBackgroundSizeOneSide;
uint32_t dwBackgroundPixels;
uint32_t dwBackgroundResolution = kNone;
uint32_t dwBackgroundMode = kNone;
uint32_t dwBackgroundMethod = kNone;
uint32_t dwBackgroundLines = kNone;
uint32_t dwBackgroundHeldSizeOneSide;
uint8_t blBackgroundHaveError;
uint8_t blIsBackgroundComplete;
uint8_t blAPWaitingBackground;

namespace {

constexpr unsigned kPaddingLevel = 220;
constexpr uint8_t kBackgroundData = 0x9B;
constexpr uint16_t kWindowExtMask = 0x9638;
constexpr unsigned kInqDeviceWidth = 85;

enum : Device_Features {
    kFeatureCalibrateBackground = 11,
    kFeatureColourMatrix = 17,
    kFeatureInvertBiLevelPadding = 61,
    kFeatureJpegAsRaw = 66,
};

bool Bit(uint8_t byte, unsigned bit) { return (byte >> bit) & 1; }

bool IsFeederMethod(uint8_t method)
{
    return method == kMethodFeeder || method == kMethodDuplex || method == kMethodRear;
}

bool Dumping() { return gdwDebugLevel > 2; }

// A debug file of the log folder with `size` bytes of `data` alone.
void DumpFresh(const char* name, const void* data, uint64_t size)
{
    DeleteDebugRawFile(name);
    AppendDebugRawFile(name, data, static_cast<unsigned>(size));
}

void DumpSizes(const char* name, unsigned pixels, unsigned lines)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%d x %d", pixels, lines);
    DumpFresh(name, text, static_cast<unsigned>(n));
}

// The background stage chain of `side` (2 front, 3 rear); none for an empty
// list. False when the chain does not initialise.
bool MakeChain(unsigned side, bool logEmpty, std::unique_ptr<CImageProcess>* chain)
{
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    pScanner->GetImageProcessVariable(side, &count, &steps);
    if (count || logEmpty) {
        DbgPrintf(1, "Background %s Page Image Process Count = %i", side == 2 ? "Front" : "Rear", count);
        DumpImageProcessVariables(1, count, steps);
    }
    if (!count)
        return true;
    chain->reset(new (std::nothrow) CImageProcess);
    return *chain && (*chain)->Initialize(count, steps);
}

// How one step reads the device: the raw bytes of one side, which sides it
// reads and how both sides of one read are dealt out.
struct ReadLayout {
    uint64_t side = 0;       // L: raw bytes of one side
    bool twoSides = false;   // front and rear are read apart
    uint64_t block = 0;      // one read of both sides dealt in blocks of this size; 0 none
    bool rearRead = false;   // the one side read is the rear, the client's only side
};

// The layout of a derived duplex job by its duplex mode in `plans`; false
// for an unsettled mode or a block that would not advance.
template <size_t N>
bool DuplexLayout(const BackgroundReadPlan (&plans)[N], uint32_t mode, uint64_t lineBytes, uint64_t sideBits,
                  ReadLayout* layout)
{
    BackgroundReadPlan plan;
    if (!FindBackgroundReadPlan(plans, mode, &plan)) {
        DbgPrintf(1, "Background: no read plan for duplex mode %u", mode);
        return false;
    }
    if (plan == BackgroundReadPlan::kTwoReads) {
        layout->twoSides = true;
        return true;
    }
    uint8_t interleaved = 0;
    uint32_t unit = 0;
    if (plan != BackgroundReadPlan::kSideBlocks)
        pScanner->GetDeMuxDuplexInformation(&interleaved, &unit);
    layout->block = BackgroundBlockBytes(plan, interleaved, unit, lineBytes, sideBits >> 3);
    if (!layout->block)
        DbgPrintf(1, "Background: de-interleave block 0");
    return layout->block != 0;
}

// A step that takes the background: the side sizes, the chains and the
// buffer the device's bytes are read into.
class BackgroundTake {
public:
    BackgroundTake(const tagScanParameter& client, const tagScanParameter& device, const ReadLayout& layout)
        : client_(client), device_(device), layout_(layout)
    {
    }

    // The chains of the client's sides; `logRear` logs an empty rear list too.
    bool MakeChains(bool logRear)
    {
        if (!MakeChain(2, false, &front_))
            return false;
        return client_.ScanMethod != kMethodDuplex || MakeChain(3, logRear, &rear_);
    }

    // The reads' targets: straight into the stored sides when no chain or
    // deal comes between and they fit side by side, else a temporary buffer.
    bool PlaceReads()
    {
        const uint64_t l = layout_.side;
        straight_ = !front_ && !layout_.block && !layout_.rearRead && l == dwBackgroundSizeOneSide &&
                    (!layout_.twoSides || pBackgroundRear);
        if (straight_) {
            at_ = pBackgroundFront;
            return true;
        }
        const uint64_t size = layout_.block ? 4 * l : layout_.twoSides || layout_.rearRead ? 2 * l : l;
        temp_.reset(new (std::nothrow) uint8_t[size ? size : 1]);
        at_ = temp_.get();
        return at_ != nullptr;
    }
    uint8_t* Front() const { return at_; }
    uint8_t* Rear() const { return at_ + layout_.side; }
    uint64_t ReadSize() const { return layout_.block ? 2 * layout_.side : layout_.side; }

    // The deal of an interleaved read and the halves into the client's sides.
    bool Deliver()
    {
        if (straight_)
            return true;
        const uint64_t l = layout_.side;
        BackgroundHalves halves{at_, layout_.twoSides ? at_ + l : nullptr, static_cast<uint32_t>(l)};
        if (layout_.block) {
            halves.front = at_ + 2 * l;
            halves.rear = at_ + 3 * l;
            DealBackgroundBlocks(at_, l, layout_.block, halves.front, halves.rear);
            std::memmove(at_, halves.front, l);
            std::memmove(at_ + l, halves.rear, l);
            halves.front = at_;
            halves.rear = at_ + l;
            if (Dumping()) {
                DumpFresh("ReadBackgroundDe_Front.raw", halves.front, l);
                DumpFresh("ReadBackgroundDe_Rear.raw", halves.rear, l);
            }
        } else if (layout_.rearRead) {
            halves.rear = at_ + l;
        }
        const bool rearOnly = layout_.rearRead || (device_.ScanMethod == kMethodDuplex && client_.ScanMethod == kMethodRear);
        return DeliverBackground(halves, front_.get(), rear_.get(),
                                 {pBackgroundFront, pBackgroundRear, dwBackgroundSizeOneSide}, rearOnly);
    }

private:
    const tagScanParameter& client_;
    const tagScanParameter& device_;
    const ReadLayout& layout_;
    std::unique_ptr<CImageProcess> front_, rear_;
    std::unique_ptr<uint8_t[]> temp_;
    uint8_t* at_ = nullptr;
    bool straight_ = false;
};

enum class Prepared { kKeep, kTake };

// The reuse check and the allocation of both steps; kTake when the step is
// to take the background into a fresh buffer. `mode` is the mode the step
// tests for line art and halftone.
Prepared PrepareBackground(const tagScanParameter& client, const tagScanParameter& device, uint8_t mode)
{
    dwBackgroundSizeOneSide = ((uint32_t(client.BitPerPixel) * client.PixelNum) >> 3) * device.byBackgroundLines;
    if (pBackgroundFront && dwBackgroundResolution == client.XRes && dwBackgroundMode == client.ScanMode &&
        dwBackgroundMethod == client.ScanMethod && dwBackgroundLines == client.byBackgroundLines &&
        dwBackgroundPixels == client.PixelNum && !blGammaTableChanged && !blBackgroundHaveError) {
        DbgPrintf(1, "Background: keep the stored background");
        return Prepared::kKeep;
    }
    dwBackgroundPixels = client.PixelNum;
    if (!dwBackgroundSizeOneSide || mode < kModeGray)
        return Prepared::kKeep;
    delete[] pBackgroundFront;
    pBackgroundFront = pBackgroundRear = nullptr;
    dwBackgroundHeldSizeOneSide = 0;
    const size_t sides = client.ScanMethod == kMethodDuplex ? 2 : 1;
    pBackgroundFront = new (std::nothrow) uint8_t[size_t(dwBackgroundSizeOneSide) * sides];
    if (!pBackgroundFront) {
        DbgPrintf(1, "Background: allocation failed");
        dwBackgroundSizeOneSide = 0;
        return Prepared::kKeep;
    }
    dwBackgroundHeldSizeOneSide = dwBackgroundSizeOneSide;
    if (sides == 2)
        pBackgroundRear = pBackgroundFront + dwBackgroundSizeOneSide;
    return Prepared::kTake;
}

// After a step that took the background: its sides, or zeros on failure.
void SettleBackground(bool ok, const tagScanParameter& client, const tagScanParameter& device)
{
    const size_t sides = pBackgroundRear ? 2 : 1;
    if (!ok) {
        DbgPrintf(1, "Background: failed, zero-filled");
        std::memset(pBackgroundFront, 0, size_t(dwBackgroundHeldSizeOneSide) * sides);
        blBackgroundHaveError = 1;
        return;
    }
    blBackgroundHaveError = 0;
    if (Dumping()) {
        DumpFresh("ReadBackgroundOut_Front.raw", pBackgroundFront, dwBackgroundSizeOneSide);
        DumpSizes("ReadBackgroundOut.txt", dwBackgroundPixels, device.byBackgroundLines);
        if (client.ScanMethod == kMethodDuplex)
            DumpFresh("ReadBackgroundOut_Rear.raw", pBackgroundRear, dwBackgroundSizeOneSide);
    }
}

// The end of both steps: the keys of the client, and the completion.
void EndBackgroundStep(const tagScanParameter& client)
{
    dwBackgroundMode = client.ScanMode;
    dwBackgroundResolution = client.XRes;
    dwBackgroundMethod = client.ScanMethod;
    dwBackgroundLines = client.byBackgroundLines;
    blGammaTableChanged = 0;
    CompleteBackground();
}

// The derived record as the duplex mode is asked for it: a device that turns
// a raw request into its JPEG counts the JPEG modes as their raw kind.
tagScanParameter DuplexModeRecord(const tagScanParameter& device)
{
    tagScanParameter p = device;
    if (pScanner->GetFeature(kFeatureJpegAsRaw) && Bit(InquiryData[129], 3)) {
        if (p.ScanMode >= kModeColorJPEGFirst && p.ScanMode <= kModeColorJPEGLast)
            p.ScanMode = kModeColor;
        else if (p.ScanMode == kModeGrayJPEGFirst || p.ScanMode == kModeGrayJPEG)
            p.ScanMode = kModeGray;
    }
    return p;
}

bool ReadJobBackground(const tagScanParameter& client, const tagScanParameter& device)
{
    const uint32_t pixels =
        CScanner::BackgroundPixelsOf(device, pScanner->GetFeature(kFeatureBackgroundFromPixelNum));
    const uint64_t line = (uint64_t(pixels) * device.BitPerPixel) >> 3;
    ReadLayout layout;
    layout.side = line * device.byBackgroundLines;
    if (device.ScanMethod == kMethodDuplex) {
        tagScanParameter asked = DuplexModeRecord(device);
        if (!DuplexLayout(kJobBackgroundReadPlans, pScanner->GetDuplexMode(&asked), line,
                          uint64_t(pixels) * device.BitPerPixel * device.byBackgroundLines, &layout))
            return false;
    }
    // A read the command block cannot carry fails at the device anyway.
    if (layout.side > IoObject::kMaxBlockLength)
        return false;
    BackgroundTake take(client, device, layout);
    if (!take.MakeChains(false) || !take.PlaceReads())
        return false;
    const uint32_t size = static_cast<uint32_t>(take.ReadSize());
    if (!pIo->Read(take.Front(), size, kBackgroundData, IoObject::kDefaultQualifier, 0))
        return false;
    if (Dumping()) {
        DumpFresh("ReadBackground_Front.raw", take.Front(), size);
        DumpSizes("ReadBackground.txt", pixels, device.byBackgroundLines);
    }
    if (layout.twoSides) {
        if (!pIo->Read(take.Rear(), size, kBackgroundData, IoObject::kDefaultQualifier, 0))
            return false;
        if (Dumping())
            DumpFresh("ReadBackground_Rear.raw", take.Rear(), size);
    }
    return take.Deliver();
}

// The window of a separate background scan: the device's whole width, the
// background lines as its page, one page, the background methods.
tagScanParameter BackgroundWindow(const tagScanParameter& device, uint32_t pixels)
{
    tagScanParameter w = device;
    w.Left = 0;
    w.Width = InquiryData.Word(kInqDeviceWidth);
    w.PixelNum = static_cast<uint16_t>(pixels);
    w.LineNum = device.byBackgroundLines;
    w.byBackgroundLines = 0;
    w.byPagesThisJob = 1;
    w.EnableBatchScan = 0;
    w.ExtScanParam &= kWindowExtMask;
    switch (device.ScanMethod) {
    case kMethodFeeder:
        w.ScanMethod = 11;
        break;
    case kMethodRear:
        w.ScanMethod = 12;
        break;
    case kMethodDuplex:
        w.ScanMethod = 13;
        break;
    default:
        break;
    }
    return w;
}

bool SendBackgroundWindow(const tagScanParameter& w)
{
    if (blHadSendScanParameter && std::memcmp(&gFirmwareScanParameter, &w, sizeof w) == 0 &&
        Bit(InquiryData[50], 1))
        return true;
    uint8_t block[kWindowBlockSize];
    QX_WindowDescription d;
    CScanner::GetWindowDescriptor(&d, &w, pScanner);
    if (!SendWindowBlock(d, block, "Scan Background:Set Window"))
        return false;
    gFirmwareScanParameter = w;
    blHadSendScanParameter = 1;
    return true;
}

bool ScanBackground(const tagScanParameter& client, const tagScanParameter& device)
{
    const uint32_t pixels = CScanner::BackgroundPixelsOf(device, false);
    const uint64_t line = (uint64_t(pixels) * device.BitPerPixel) >> 3;
    ReadLayout layout;
    layout.side = line * device.byBackgroundLines;
    tagScanParameter w = BackgroundWindow(device, pixels);
    if (Dumping()) {
        char text[64];
        const int n = std::snprintf(text, sizeof text, "Width=%d Height=%d Bits=%d", pixels,
                                    device.byBackgroundLines, device.BitPerPixel);
        AppendDebugRawFile("ScanBackgroundDebug.txt", text, static_cast<unsigned>(n));
    }
    if (device.ScanMethod == kMethodRear) {
        layout.rearRead = true;
    } else if (device.ScanMethod == kMethodDuplex) {
        tagScanParameter asked = device;
        if (!DuplexLayout(kScanBackgroundReadPlans, pScanner->GetDuplexMode(&asked), line,
                          uint64_t(pixels) * device.BitPerPixel * device.byBackgroundLines, &layout))
            return false;
    }
    if (layout.side > IoObject::kMaxBlockLength)
        return false;
    BackgroundTake take(client, device, layout);
    if (!take.MakeChains(true) || !take.PlaceReads())
        return false;
    if (!SendBackgroundWindow(w))
        return false;
    if (pScanner->GetFeature(kFeatureCalibrateBackground) && !DoCalibration(&w))
        return false;
    if ((w.ScanMode == kModeYCC420 || pScanner->GetFeature(kFeatureColourMatrix)) && !DoSendYCCMatrix())
        return false;
    if (!blHadSendGammaTable || blGammaTableChanged == 1 || !Bit(InquiryData[50], 2)) {
        DbgPrintf(1, "Scan background:Send Gamma");
        if (!DoSendGammaTable())
            return false;
        blHadSendGammaTable = 1;
    }
    DbgPrintf(1, "Scan background: Reserve Unit");
    if (!pIo->ReserveUnit())
        return false;
    DbgPrintf(1, "Scan Background: Start Scan");
    if (!pIo->StartScan(true, false))
        return false;
    uint8_t* front = layout.rearRead ? nullptr : take.Front();
    uint8_t* rear = layout.rearRead || layout.twoSides ? take.Rear() : nullptr;
    const uint32_t size = static_cast<uint32_t>(take.ReadSize());
    uint32_t got = 0;
    const bool read = pIo->ReadImage(front, rear, size, 0, &got);
    if (!read) {
        pIo->ReleaseUnit(0);
        return false;
    }
    if (Dumping()) {
        if (front)
            AppendDebugRawFile("ScanBackgroundFront.raw", front, size);
        if (rear)
            AppendDebugRawFile("ScanBackgroundRear.raw", rear, size);
    }
    if (!pIo->ReleaseUnit(0))
        return false;
    return take.Deliver();
}

}  // namespace

void CompleteBackground()
{
    LockQxMutex(&mutexBackgroundVars);
    blIsBackgroundComplete = 1;
    if (blAPWaitingBackground) {
        blAPWaitingBackground = 0;
        SignalQxCondition(&condBackgroundComplete);
    }
    UnlockQxMutex(&mutexBackgroundVars);
}

void ResetBackgroundEvent()
{
    LockQxMutex(&mutexBackgroundVars);
    blIsBackgroundComplete = 0;
    blAPWaitingBackground = 0;
    UnlockQxMutex(&mutexBackgroundVars);
}

bool GetBackgroundToBuffer()
{
    const tagScanParameter client = gSaveScanParameter, device = gNewScanParameter;
    if (PrepareBackground(client, device, client.ScanMode) == Prepared::kTake)
        SettleBackground(ReadJobBackground(client, device), client, device);
    EndBackgroundStep(client);
    return true;
}

bool ScanBackgroundToBuffer()
{
    const tagScanParameter client = gSaveScanParameter, device = gNewScanParameter;
    if (PrepareBackground(client, device, device.ScanMode) == Prepared::kTake)
        SettleBackground(ScanBackground(client, device), client, device);
    EndBackgroundStep(client);
    return true;
}

bool DoClearBackground()
{
    delete[] pBackgroundFront;
    pBackgroundFront = pBackgroundRear = nullptr;
    dwBackgroundResolution = dwBackgroundMode = dwBackgroundMethod = dwBackgroundLines = kNone;
    dwBackgroundSizeOneSide = dwBackgroundHeldSizeOneSide = 0;
    blGammaTableChanged = 1;
    return true;
}

namespace {

// Padding bytes from the middle half of each channel's first line of each
// side held; a channel outside the held side keeps its value.
void PaddingFromBackground(const tagScanParameter& client)
{
    const uint64_t p = dwBackgroundPixels, q = p >> 2, count = p - 2 * q;
    const unsigned channels = client.ScanMode == kModeGray ? 1 : 3;
    const uint8_t* sides[2] = {pBackgroundFront, client.ScanMethod == kMethodDuplex ? pBackgroundRear : nullptr};
    for (unsigned s = 0; s < 2; ++s) {
        if (!sides[s])
            continue;
        for (unsigned j = 0; j < channels; ++j) {
            const uint64_t first = q + j * p;
            if (first + count > dwBackgroundHeldSizeOneSide)
                continue;
            uint64_t sum = 0;
            for (uint64_t i = 0; i < count; ++i)
                sum += sides[s][first + i];
            bPaddingValues[3 * s + j] = static_cast<uint8_t>(count ? sum / count : 0);
        }
    }
    if (gNewScanParameter.ScanMethod == kMethodDuplex && client.ScanMethod == kMethodRear)
        std::memcpy(bPaddingValues + 3, bPaddingValues, 3);
}

void PaddingFromGamma(const tagScanParameter& p)
{
    // A filter above 3 names no table pair: it counts as none, as the
    // software gamma stage takes it.
    const unsigned mode = p.ScanMode, c = p.ColorFilter <= 3 ? p.ColorFilter : 0;
    auto level = [](unsigned table) { return unsigned(bGammaTable[table][kPaddingLevel]); };
    const unsigned front = c ? level(c) : (level(1) + 3 * level(2) + 2 * level(3)) / 6;
    const unsigned rear = c ? level(c + 4) : (level(5) + 3 * level(6) + 2 * level(7)) / 6;
    uint8_t* v = bPaddingValues;
    switch (mode) {
    case 0:
    case 1: {
        v[0] = front <= 128 ? 255 : 0;
        v[3] = rear <= 128 ? 255 : 0;
        // Inquiry byte 154 bit 3: the device fixes the colour by bit 0,
        // unless the model inverts it.
        const bool invert = pScanner && pScanner->GetFeature(kFeatureInvertBiLevelPadding);
        if (invert) {
            v[0] = uint8_t(~v[0]);
            v[3] = uint8_t(~v[3]);
        } else if (InquiryData[154] & 0x08) {
            v[0] = v[3] = (InquiryData[154] & 0x01) ? 0 : 255;
        }
        break;
    }
    case 2:
        v[0] = uint8_t(front);
        v[3] = uint8_t(rear);
        break;
    case 3:
    case 4:
        for (unsigned j = 0; j < 3; ++j) {
            v[j] = uint8_t(level(1 + j));
            v[3 + j] = uint8_t(level(5 + j));
        }
        break;
    case 6:
        v[0] = uint8_t(front);
        v[1] = v[2] = 128;
        v[3] = uint8_t(rear);
        v[4] = v[5] = 128;
        break;
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
        for (unsigned j = 0; j < 6; ++j)
            v[j] = 0;
        break;
    default:  // 5, 12 and above
        for (unsigned j = 0; j < 3; ++j)
            v[3 + j] = v[j];
        break;
    }
}

}  // namespace

bool CountingPaddingValues()
{
    const tagScanParameter& p = gSaveScanParameter;
    const bool fromBackground = (p.ScanMode >= kModeGray && p.ScanMode <= 5) || p.ScanMode > kModeYCC422;
    if (fromBackground && pBackgroundFront)
        PaddingFromBackground(p);
    else
        PaddingFromGamma(p);
    return true;
}

QXAPI uint8_t GetBackgroundRaster(uint8_t* buffer, uint32_t size)
{
    return RunExport("=> GetBackgroundRaster", "<= GetBackgroundRaster Ret=%d", kExportDevice, [buffer, size] {
        CheckExportArgument(buffer, size);
        if (!blAPJobWorking) {
            // The job derives its device record from the kept one.
            if (!blScanParameterAccepted)
                FailExport(151, 2005);
            if (!gScanJobSteps.StartJob()) {
                const uint32_t shortStatus = dwStatus, longStatus = dwStatusLong;
                gScanJobSteps.EndJob();
                dwStatus = shortStatus;
                dwStatusLong = longStatus;
                return kExportKeepStatus;
            }
        }
        const tagScanParameter& device = gNewScanParameter;
        LockQxMutex(&mutexBackgroundVars);
        if (IsFeederMethod(device.ScanMethod) && device.byBackgroundLines) {
            while (!blIsBackgroundComplete) {
                DbgPrintf(1, "wait Background");
                blAPWaitingBackground = 1;
                WaitQxCondition(&condBackgroundComplete, &mutexBackgroundVars);
            }
        }
        UnlockQxMutex(&mutexBackgroundVars);

        const uint64_t held = dwBackgroundHeldSizeOneSide;
        const uint8_t* source;
        uint64_t available;
        if (blScanFromMemory) {
            source = pBackgroundRear;
            available = std::min<uint64_t>(dwBackgroundSizeOneSide, held);
        } else {
            source = pBackgroundFront;
            const unsigned sides = gSaveScanParameter.ScanMethod == kMethodDuplex ? 2 : 1;
            available = std::min<uint64_t>(uint64_t(dwBackgroundSizeOneSide) * sides, held * (pBackgroundRear ? 2 : 1));
        }
        if (source)
            std::memcpy(buffer, source, std::min<uint64_t>(size, available));
        return uint8_t{1};
    });
}
