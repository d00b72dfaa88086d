// The contact-image-sensor models: rows, sensor flags, derivation and the
// image lists with the sensor stage.
#include <cstring>

#include "CisModels.h"
#include "DbgPrint.h"
#include "DriverExports.h"
#include "ScanModes.h"

namespace {

// Derives the device scan parameter for the sensor models and builds their image lists from it.
// InitializeCisVariables picks the row and the flag defaults. For a scan,
// InitializeNewScanParameter reads flags and edges, fits the resolution, widens the window to the
// whole sensor line and turns the edges into pixel offsets. InitializeImageVariables has to come
// after it, because FillSensorBlocks computes the window inside that line from those offsets, the
// derived parameter and the saved caller parameter. The row decides which flags apply and whether
// a rear list exists.
enum : unsigned {
    kInqTuneResolution = 89,
    kInqPixels300 = 98,
    kInqPixels600 = 100,
    kInqFlags = 102,
    kInqSectionOrder = 103,
    kInqCuts300 = 104,
    kInqCuts600 = 112,
};
// Bit 7 of inquiry byte 102 vouches for the flag bits, the section order and the cuts alike.
// Without it all three come from the defaults below.
constexpr uint8_t kFlagsValid = 0x80;
constexpr unsigned kTunePortion = 2;

// name, CUmbrisk's feeder flags, rear list.
const CisRow CisRows[] = {
    {"CUmbrisk", true, false}, {"CValdrin", true, true}, {"CTervisk", true, true},
    {"CHoldrem", false, false}, {"CRothmel", false, false},
};

// One sensor flag: its bit of inquiry byte 102, its value without the byte,
// and the Debug.conf key over both.
struct SensorFlag {
    // Matched against the row's own blFeederFlags, so a model reads just its half of the table.
    // The halves may therefore reuse bits 0 to 2 and share the reorder and cut members.
    bool blFeederFlags;  // the design that has it
    uint8_t bBit;
    uint8_t bDefault;
    const char* szKey;
    uint8_t CCisScanner::*pMember;
};
const SensorFlag kSensorFlags[] = {
    {true, 0, 1, "UmbriskCISReverseFlatbed", &CCisScanner::blCisReverseFlatbed},
    {true, 1, 1, "UmbriskCISReorderSection", &CCisScanner::blCisReorderSection},
    {true, 2, 1, "UmbriskCISCutSection", &CCisScanner::blCisCutSection},
    {true, 3, 0, "UmbriskCISReverseUADFUpward", &CCisScanner::blCisReverseUADFUpward},
    {true, 4, 0, "UmbriskCISReverseUADFDownward", &CCisScanner::blCisReverseUADFDownward},
    {false, 0, 1, "HoldremCISReverse", &CCisScanner::blCisReverse},
    {false, 1, 1, "HoldremCISReorderSection", &CCisScanner::blCisReorderSection},
    {false, 2, 1, "HoldremCISCutSection", &CCisScanner::blCisCutSection},
};
// Sizes the arrays in ReadSensorFlags by the larger half of kSensorFlags. A sixth flag in that
// half needs this raised too.
constexpr unsigned kMostKeys = 5;

// Section cuts without inquiry byte 102: at 300 dpi and at 600 dpi.
constexpr uint8_t kDefaultCuts[2][8] = {{0, 24, 0, 24, 0, 42, 0, 24}, {0, 48, 0, 48, 0, 84, 0, 48}};
// One byte per section, in the form the inquiry's order byte is unpacked to. Packed, these
// defaults would be 0xC6.
constexpr uint8_t kDefaultOrder[4] = {3, 0, 1, 2};

// A sensor width word in whole sections of 4 pixels (the stage reads 4 x
// (width / 4) pixels a line); none: `fallback`.
uint16_t SensorWidth(uint16_t word, uint16_t fallback)
{
    // Clears the two low bits: 4099 gives 4096, while 0 to 3 give 0 and so take the fallback.
    const uint16_t whole = static_cast<uint16_t>(word & ~3u);
    return whole ? whole : fallback;
}

// A window start in pixels: 0 when negative.
uint32_t WindowStart(int64_t pixels) { return pixels < 0 ? 0 : static_cast<uint32_t>(pixels); }

}  // namespace

const CisRow* FindCisRow(const char* className)
{
    return FindRowByName(CisRows, className);
}

LLD1_MODEL_DEFINE_INIT(CUmbrisk, CCisScanner, InitializeCisVariables)
LLD1_MODEL_DEFINE_INIT(CValdrin, CUmbrisk, InitializeCisVariables)
LLD1_MODEL_DEFINE_INIT(CTervisk, CValdrin, InitializeCisVariables)
LLD1_MODEL_DEFINE_INIT(CHoldrem, CCisScanner, InitializeCisVariables)
LLD1_MODEL_DEFINE_INIT(CRothmel, CHoldrem, InitializeCisVariables)

CCisScanner::CCisScanner(const Device_Features* list)
    : CLurvantTamrik(list), CisPackParameter{}, wCisPixels300(0), wCisPixels600(0), blCisReverse(1),
      blCisReorderSection(1), blCisCutSection(1), blCisReverseFlatbed(1), blCisReverseUADFUpward(0),
      blCisReverseUADFDownward(0), lFlatbedSideEdge(0), lFrontSideEdge(0), lRearSideEdge(0), lFrontOffsetPixels(0),
      lRearOffsetPixels(0), lTuneShift2(0), RearCisPackParameter{}, RearImageSteps{}, dwRearImageStepCount(0),
      pRow(&CisRows[0])
{
}

void CCisScanner::InitializeCisVariables(const ModelTraits* traits)
{
    // A null or unknown name leaves pRow on the first row, which the constructor set, so it is
    // never null.
    ApplyModelTraits(traits);
    if (const CisRow* row = traits ? FindCisRow(traits->szName) : nullptr)
        pRow = row;
    // Both halves are written here without a row check. Their shared members have equal defaults,
    // so the table order does not matter.
    for (const SensorFlag& flag : kSensorFlags)
        this->*flag.pMember = flag.bDefault;
    lFlatbedSideEdge = lFrontSideEdge = lRearSideEdge = lTuneShift2 = 0;
}

void CCisScanner::GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps)
{
    // Side 1 of a model without a rear list goes to the base class like every other side.
    if (side != 1 || !pRow->blRearList)
        return CScanner::GetImageProcessVariable(side, count, steps);
    if (count)
        *count = dwRearImageStepCount;
    if (steps)
        *steps = RearImageSteps;
}

void CCisScanner::InitializeNewScanParameter()
{
    CopyCallerParameter();
    wCisPixels300 = SensorWidth(InquiryData.Word(kInqPixels300), 4096);
    wCisPixels600 = SensorWidth(InquiryData.Word(kInqPixels600), 8064);
    ReadSensorFlags();
    LimitTamrikBackgroundLines();
    TakeNvmEdges();
    RearByDuplex();
    // True when the resolution or the mode was changed, so that the caller's pixel count no longer
    // fits and AlignWidth has to act.
    const bool align = FitSensorResolution();
    AlignWidth(align, AlignmentUnit(), PixelRounding::Down);
    // A YCC request scans colour 24 here, so it is decided before the line.
    ChooseYCC420();
    // Follows AlignWidth because it replaces the width set there, and needs the final resolution,
    // mode and depth.
    TakeWholeSensorLine();
    SetEdgeOffsets();
    SimulateContinuous();
    PadToLineBoundary();
    EvenYCC420Lines(true);
    WriteBackGeometry();
}

// The inquiry's flags or the design's defaults, then the design's keys of
// Debug.conf over them, read in one pass.
void CCisScanner::ReadSensorFlags()
{
    const uint8_t flags = InquiryData[kInqFlags];
    DebugConfValue keys[kMostKeys];
    const SensorFlag* keyed[kMostKeys];
    unsigned count = 0;
    for (const SensorFlag& flag : kSensorFlags) {
        if (flag.blFeederFlags != pRow->blFeederFlags)
            continue;
        // With bit 7 set, a clear bit switches the flag off even where the default is 1. For 0x83
        // on a feeder design, flatbed reversal and reordering are on and the other three flags are
        // off.
        this->*flag.pMember = flags & kFlagsValid ? (flags >> flag.bBit) & 1 : flag.bDefault;
        keys[count] = {flag.szKey, 0, false};
        keyed[count++] = &flag;
    }
    ReadDebugConfValues(keys, count);
    // keyed runs parallel to keys, which leads each value back to its member. A key that was not
    // found keeps the value from above.
    for (unsigned i = 0; i < count; ++i) {
        if (keys[i].blFound)
            this->*keyed[i]->pMember = keys[i].llValue != 0;
    }
}

void CCisScanner::TakeNvmEdges()
{
    ClearNvmOutOfRange(false);
    lFlatbedSideEdge = NvmData.SideEdgeFletbed;
    lFrontSideEdge = NvmData.SideEdgeADFFrontPage;
    // Other designs keep the 0 from InitializeCisVariables.
    if (pRow->blFeederFlags)
        lRearSideEdge = NvmData.SideEdgeADFRearPage;
}

// 300 or 600 dpi by XRes alone; line art and halftone as gray 8, and gray 16
// and colour 48 at 8 and 24 bits: the sensor stage takes only those.
bool CCisScanner::FitSensorResolution()
{
    tagScanParameter& p = NewScanParameter;
    blScaleBack = 0;
    bool align = false;
    // With XRes at 300 or 600 YRes is not looked at, so 300 x 200 stays. Otherwise both axes
    // change: 200 becomes 300 x 300 and 400 becomes 600 x 600.
    if (p.XRes != 300 && p.XRes != 600) {
        p.XRes = p.YRes = p.XRes <= 300 ? 300 : 600;
        blScaleBack = 1;
        align = true;
    }
    if (p.ScanMode <= kModeHalftone) {
        MakeGray8();
        align = true;
    }
    NarrowToByteDepths();
    return align;
}

bool CCisScanner::ScansSensorLine() const
{
    // Tests the derived parameter, not the caller's. The derivation and the list building both ask
    // here, so the line that was widened is the line that gets the sensor stage.
    const tagScanParameter& p = NewScanParameter;
    return (p.ScanMode == kModeGray && p.BitPerPixel == 8) || (p.ScanMode == kModeColor && p.BitPerPixel == 24);
}

// The sensor stage cuts the caller's window out of the whole line, so the
// window's own margins are not cut again.
void CCisScanner::TakeWholeSensorLine()
{
    tagScanParameter& p = NewScanParameter;
    if (!ScansSensorLine())
        return;
    const bool at300 = p.XRes == 300;
    p.Left = 0;
    p.PixelNum = at300 ? wCisPixels300 : wCisPixels600;
    // Width counts 1/300 inch, so at 600 dpi it is half the pixels: 8064 pixels give 4032.
    p.Width = static_cast<uint16_t>(at300 ? wCisPixels300 : wCisPixels600 / 2);
    dwCutLeft = dwCutRight = 0;
}

void CCisScanner::SetEdgeOffsets()
{
    const tagScanParameter& p = NewScanParameter;
    const int64_t x = p.XRes;
    // Edges are in 1/600 inch: 40 gives 20 pixels at 300 dpi and 40 at 600. Fractions are cut
    // toward zero.
    const auto pixels = [x](int32_t edge) { return static_cast<int32_t>(x * edge / 600); };
    switch (p.ScanMethod) {
    case kMethodFlatbed:
        lFrontOffsetPixels = pixels(lFlatbedSideEdge);
        break;
    case kMethodFeeder:
    case kMethodDuplex:
    case kMethodRear:
        lFrontOffsetPixels = pixels(lFrontSideEdge);
        if (pRow->blFeederFlags)
            lRearOffsetPixels = pixels(lRearSideEdge);
        break;
    default:
        break;
    }
}

void CCisScanner::InitializeImageVariables()
{
    const bool sensor = ScansSensorLine();
    if (sensor)
        FillSensorBlocks();
    // The counts restart at 0 for each scan. The rear one stays 0 on models without a rear list.
    dwImageStepCount = dwRearImageStepCount = 0;
    BuildImageList({dwImageStepCount, ImageSteps}, ImageBlocks, {true, sensor ? &CisPackParameter : nullptr});
    if (pRow->blRearList)
        CopyListWithOwnBlock(dwImageStepCount, ImageSteps, {dwRearImageStepCount, RearImageSteps},
                             &CisPackParameter, &RearCisPackParameter);
}

void CCisScanner::FillSensorBlocks()
{
    const tagScanParameter& p = NewScanParameter;
    const tagScanParameter& caller = SaveScanParameter;
    const bool at300 = p.XRes == 300;
    const int64_t x = p.XRes;
    CImageProcess_Parameter_HoldremRGBCisPack& b = CisPackParameter;
    b = {};
    b.dwPixelsPerSection = (at300 ? wCisPixels300 : wCisPixels600) / 4u;
    b.dwBytesPerPixel = p.BitPerPixel / 8u;
    // The caller's width at the scan resolution: 1600 pixels at 200 dpi are 2400 at 300. An XRes
    // of 0 gives 0 instead of a division by zero.
    b.dwPixels = caller.XRes ? uint32_t(p.XRes) * caller.PixelNum / caller.XRes : 0;
    int64_t shift = int64_t(caller.Left) * x / 300;
    if (pRow->blFeederFlags) {
        const uint16_t length = wTuneScanLength[kTunePortion];
        lTuneShift2 = wTuneScanDirection[kTunePortion] ? length : -int32_t(length);
        const uint16_t resolution = InquiryData.Word(kInqTuneResolution);
        // The tune length becomes 1/300 inch first and pixels below. A length of 12 at resolution
        // 600 gives 6, which moves the start by 12 pixels at 600 dpi. A resolution of 0 means no
        // shift.
        const int64_t t = resolution ? int64_t(lTuneShift2) * 300 / resolution : 0;
        shift -= x * t / 300;
    }
    b.dwLeft = WindowStart(lFrontOffsetPixels + shift);
    b.blNotReorderSection = !blCisReorderSection;
    b.blNotCutUnUsedPixels = !blCisCutSection;
    // Both copies below write eight bytes from here on, so the block has to keep its eight cut
    // bytes adjacent and in the inquiry's order.
    uint8_t* cuts = &b.bCutSection0Left;
    if (InquiryData[kInqFlags] & kFlagsValid) {
        std::memcpy(cuts, InquiryData.bData + (at300 ? kInqCuts300 : kInqCuts600), 8);
        const uint8_t order = InquiryData[kInqSectionOrder];
        // Two bits per section, the highest pair first: 0xC6 unpacks to 3, 0, 1, 2.
        for (unsigned i = 0; i < 4; ++i)
            b.bSectionOrder[i] = (order >> (6 - 2 * i)) & 3;
    } else {
        std::memcpy(cuts, kDefaultCuts[at300 ? 0 : 1], 8);
        std::memcpy(b.bSectionOrder, kDefaultOrder, 4);
    }

    const uint8_t method = p.ScanMethod;
    if (!pRow->blFeederFlags) {
        b.blReverse = blCisReverse;
        return;
    }
    if (!pRow->blRearList) {
        b.blReverse = method == kMethodFeeder ? blCisReverseUADFUpward : blCisReverseFlatbed;
        return;
    }
    // The rear block: the front's values, its own start and mirroring.
    CImageProcess_Parameter_HoldremRGBCisPack& rear = RearCisPackParameter;
    // Copied only once sizes, cuts and order are filled in, so both sides unpack the line alike.
    rear = b;
    rear.dwLeft = WindowStart(lRearOffsetPixels + shift);
    b.blReverse = rear.blReverse = 0;
    if (method == kMethodFlatbed)
        b.blReverse = blCisReverseFlatbed;
    else if (method == kMethodFeeder || method == kMethodDuplex)
        b.blReverse = blCisReverseUADFUpward;
    else if (method == kMethodRear)
        b.blReverse = blCisReverseUADFDownward;
    // A rear-only scan runs through the front block, which took the downward flag above. The rear
    // block is mirrored in duplex alone.
    if (method == kMethodDuplex)
        rear.blReverse = blCisReverseUADFDownward;
}
