// The Pellow family: its rows, construction, answers and the derivation of
// the device parameter.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "DbgPrint.h"
#include "PellowModels.h"
#include "DriverExports.h"
#include "ScanModes.h"

namespace {

// Derives the device parameter of the Pellow scanners and answers the driver's questions about
// transfers. InitializePellowVariables picks the row that drives the differences.
// InitializeNewScanParameter then works in a fixed order: edges from the NVM record, resolution
// and mode, pixel count, top cut, colour input type, and last the side shifts. Each step uses what
// the earlier ones left in NewScanParameter and the cut members. The stage lists later read the
// cuts, padding and input type, so they have to be built after it.
constexpr unsigned kInqBackground = 95;
constexpr uint32_t kSensorUnits = 2580;  // the sensor's width in 1/300 inch
// Both margins are in 1/600 inch and are added to the NVM edges before these become pixels. At 300
// dpi an edge of 0 with a margin of 33 gives 16 pixels.
constexpr int32_t kSideEdgeMargin = 33;
constexpr int32_t kFlatbedSideEdgeMargin = 25;
constexpr double kCutTopDefault = 0.0;

bool IsJpeg(uint8_t mode) { return mode >= kModeColorJPEGFirst && mode <= kModeGrayJPEG; }
bool PairedLines(uint8_t mode) { return mode == kModeYCC420 || mode == kModeYCC422; }

using F = PellowFitting;

// name, fitting, flatbed side edge, colour input types, default types (300,
// other, 300 quality, other quality), extra line, side-edge margin, true gray,
// line difference, background caller width, transfer key, JPEG transfer size.
// The reference's default types (3 at 300 dpi, else 1) are CDruskelKa's
// constants, which CFomarinKa, CWerbalt and CBirquel read.
const PellowRow PellowRows[] = {
    {"CDruskelKa", F::Reference, false, true, {3, 1, 3, 1}, true, true, true, true, false, true, 0},
    {"CFomarinKa", F::FomarinKa, true, true, {3, 1, 3, 1}, true, true, true, true, false, true, 0},
    {"CWerbalt", F::Werbalt, false, true, {3, 1, 3, 1}, true, true, true, true, false, true, 0},
    {"CBirquel", F::Reference, false, true, {3, 1, 3, 1}, true, true, true, true, false, true, 0},
    {"CRidmoor", F::Ridmoor, false, true, {1, 1, 1, 1}, false, false, false, false, true, true, 0},
    {"CNevrisk", F::Ridmoor, false, true, {1, 1, 1, 1}, false, false, false, false, true, false, 0},
    {"CJelvard", F::Ridmoor, false, true, {1, 1, 1, 1}, false, false, false, false, true, false, 0},
    {"CSarvint", F::Sarvint, false, false, {2, 1, 2, 1}, false, false, false, false, true, true, 0},
    {"CKormishta", F::Sarvint, false, false, {2, 1, 2, 1}, false, false, false, false, true, false, 0x20000},
    {"CLindrave", F::Sarvint, false, false, {2, 1, 2, 1}, false, false, false, false, true, false, 0},
    {"CIstrova", F::Reference, false, true, {3, 1, 3, 1}, true, true, true, true, true, true, 0},
    {"CZRPellow", F::ZRPellow, false, true, {3, 1, 3, 1}, true, true, false, true, true, true, 0},
    {"CZRTrevlinDremont", F::ZRPellow, false, true, {3, 1, 3, 1}, true, true, false, true, true, false, 0},
};

// A colour input type of the key's byte: 1 to 5, anything else 0.
int InputType(int64_t byte) { return byte >= 1 && byte <= 5 ? static_cast<int>(byte) : 0; }

// The largest shift both cuts allow: the smaller cut that is not negative.
int64_t ShiftLimit(int64_t left, int64_t right)
{
    // Cuts of 40 and 25 allow 25, cuts of -5 and 30 allow 30, and two negative cuts allow 0.
    if (left < 0)
        return right < 0 ? 0 : right;
    return right < 0 ? left : std::min(left, right);
}

// `limit` with the shift's sign; a shift of 0 counts as negative.
int64_t Signed(int64_t shift, int64_t limit) { return shift > 0 ? limit : -limit; }

// Moves a side's picture by `shift` pixels from the left cut to the right
// one; a cut that goes negative becomes padding of as many pixels.
void ShiftSide(int32_t& left, int32_t& right, int32_t& padLeft, int32_t& padRight, int64_t shift, bool limit)
{
    // A shift that would take a cut below 0 is replaced by the limit. With cuts of 10 and 50, -16
    // becomes -10 and leaves 0 and 60. Unlimited, it would leave 0 and 66 with 6 pixels of left
    // padding.
    if (limit && (left + shift < 0 || right - shift < 0))
        shift = Signed(shift, ShiftLimit(left, right));
    // The sum of both values does not change, so the cuts less the padding, and with them the line
    // width, stay as they were.
    const int64_t l = left + shift, r = right - shift;
    left = static_cast<int32_t>(std::max<int64_t>(l, 0));
    right = static_cast<int32_t>(std::max<int64_t>(r, 0));
    // Padding is written only when needed, so the caller has to clear it before each scan.
    if (l < 0)
        padLeft = static_cast<int32_t>(-l);
    if (r < 0)
        padRight = static_cast<int32_t>(-r);
}

}  // namespace

const PellowRow* FindPellowRow(const char* className)
{
    return FindRowByName(PellowRows, className);
}

LLD1_MODEL_DEFINE_INIT(CDruskelKa, CPellowScanner, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CFomarinKa, CDruskelKa, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CWerbalt, CDruskelKa, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CBirquel, CFomarinKa, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CRidmoor, CPellowScanner, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CNevrisk, CRidmoor, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CJelvard, CRidmoor, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CSarvint, CPellowScanner, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CKormishta, CSarvint, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CLindrave, CSarvint, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CIstrova, CPellowScanner, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CZRPellow, CPellowScanner, InitializePellowVariables)
LLD1_MODEL_DEFINE_INIT(CZRTrevlinDremont, CZRPellow, InitializePellowVariables)

CPellowScanner::CPellowScanner(const Device_Features* list)
    : CScanner(list), fCutTop(kCutTopDefault), FrontBlocks{}, RearBlocks{}, RearNoProcessing{},
      BackgroundCisPack{}, dwRearImageStepCount(0), RearImageSteps{}, iCutLeftFront(0), iCutRightFront(0),
      iCutLeftRear(0), iCutRightRear(0), iPadLeftFront(0), iPadRightFront(0), iPadLeftRear(0), iPadRightRear(0),
      iSideEdgeFront(0), iSideEdgeRear(0), iSideEdgeFlatbed(0), dwBrisollTransferSize(0), dwJpegTransferSize(0),
      ColorInputDataType_Current(0), ColorInputDataType_300DPI(0), ColorInputDataType_600DPI(0),
      pRow(&PellowRows[0])
{
}

void CPellowScanner::InitializePellowVariables(const ModelTraits* traits)
{
    ApplyModelTraits(traits);
    // An unknown name keeps the first row, which the constructor set, so pRow is never null.
    const PellowRow* row = traits ? FindPellowRow(traits->szName) : nullptr;
    if (!row)
        return;
    pRow = row;
    dwJpegTransferSize = row->dwJpegTransferSize;
    // The 300 dpi and other defaults without quality mode. ApplyColorInputType replaces both when
    // it reads its key.
    ColorInputDataType_300DPI = row->bDefaultType[0];
    ColorInputDataType_600DPI = row->bDefaultType[1];
    if (!row->blReadsTransferKey)
        return;
    // Cleared before the key is read, as GetTransferSize takes 0 for no size and falls back to
    // dwTransferSize.
    dwBrisollTransferSize = 0;
    ReadTransferSizeKey(dwBrisollTransferSize);
}

void CPellowScanner::GetImageProcessVariable(unsigned side, unsigned* count,
                                             CImageProcess_InitializeParameter** steps)
{
    // Every model answers side 1 with the rear list, whose count may be 0.
    if (side != 1)
        return CScanner::GetImageProcessVariable(side, count, steps);
    if (count)
        *count = dwRearImageStepCount;
    if (steps)
        *steps = RearImageSteps;
}

uint32_t CPellowScanner::GetTransferSize()
{
    // A row with its own JPEG size uses it unchanged in the JPEG modes: 0x20000 is 131072. Its
    // other modes take the general size and ignore the key.
    if (dwJpegTransferSize)
        return IsJpeg(NewScanParameter.ScanMode) ? dwJpegTransferSize : TransferSizeFrom(dwTransferSize);
    return TransferSizeFrom(dwBrisollTransferSize ? dwBrisollTransferSize : dwTransferSize);
}

uint32_t CPellowScanner::GetLineBoundary()
{
    tagScanParameter p;
    GetNewScanParameter(&p);
    return LineBoundaryOf4(p.ScanMethod == kMethodDuplex && (p.ScanMode <= kModeColor || PairedLines(p.ScanMode)));
}

// Only 4:2:0 pairs its lines here; 4:2:2 arrives in whole pairs.
void CPellowScanner::GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit)
{
    InterleaveByDuplexLineUnit(interleaved, unit);
}

uint32_t CPellowScanner::GetDuplexMode(tagScanParameter* parameter) { return DuplexModeByJpeg(parameter); }

// Every resolution but 300 counts as 600: 2580 units of 1/300 inch are 5160 pixels there.
uint32_t CPellowScanner::SensorPixels() const { return NewScanParameter.XRes == 300 ? 2580 : 5160; }

void CPellowScanner::AddDeviceLines(uint32_t lines)
{
    // An open-length scan has no fixed line count to extend.
    if (!IsOpenLength())
        dwDeviceLines += lines;
}

void CPellowScanner::InitializeNewScanParameter()
{
    tagScanParameter& p = NewScanParameter;
    CopyCallerParameter();
    dwCutTop = 0;
    // Cleared for each scan, because later steps add to the cuts and write padding only where they
    // need it.
    iCutLeftFront = iCutRightFront = iCutLeftRear = iCutRightRear = 0;
    iPadLeftFront = iPadRightFront = iPadLeftRear = iPadRightRear = 0;
    if (GetFeature(kFeatureBoundedBackground) && (InquiryData[kInqBackground] & 0x04)) {
        const uint8_t mode = p.ScanMode;
        LimitBackgroundLines(PairedLines(mode) ? 2 : mode <= 5 ? 1 : 0);
    }
    RearByDuplex();
    CheckNvmEdges();
    // The JPEG modes of the Sarvint scanners keep resolution, width and edges.
    const bool keepJpeg = pRow->fitting == PellowFitting::Sarvint && IsJpeg(p.ScanMode);
    // Must follow CheckNvmEdges, which sets these. With lModelWord1 at 0, CutTop finds nothing to
    // cut in duplex either.
    if (keepJpeg)
        lModelWord1 = iSideEdgeFront = iSideEdgeRear = 0;
    if (!keepJpeg && FitResolution())
        RederivePixels();
    // After RederivePixels, which recounts the device lines and would lose the ones added here. It
    // also needs the final YRes.
    CutTop();
    // Gray requests that FitResolution turned into colour come through here too.
    if (pRow->blColorInputTypes && p.ScanMode == kModeColor)
        ApplyColorInputType();
    // Copied before the edges are aligned, so each side is shifted from the same window by its own
    // edge.
    iCutLeftRear = iCutLeftFront;
    iCutRightRear = iCutRightFront;
    const int type = ColorInputDataType_Current;
    // These types read the whole sensor line, which leaves surplus pixels on the sides to shift
    // into.
    if ((p.ScanMode == kModeColor || p.ScanMode == kModeYCC422) && (type == 2 || type == 3 || type == 5))
        AlignSideEdges();
    SimulateContinuous();
    PadToLineBoundary();
    EvenYCC420Lines(true);
    WriteBackGeometry();
}

void CPellowScanner::CheckNvmEdges()
{
    ClearNvmOutOfRange(pRow->blFlatbedSideEdge);
    iSideEdgeFront = NvmData.SideEdgeADFFrontPage;
    iSideEdgeRear = NvmData.SideEdgeADFRearPage;
    if (pRow->blFlatbedSideEdge)
        iSideEdgeFlatbed = NvmData.SideEdgeFletbed;
    // How much further in the rear page starts than the front, in 1/600 inch. CutTop turns it into
    // lines.
    lModelWord1 = NvmData.LeadingEdgeADFRearPage - NvmData.LeadingEgdeADFFrontPage;
    // Cleared before FitResolution and RederivePixels, which may set it.
    blScaleBack = 0;
}

bool CPellowScanner::FitResolution()
{
    tagScanParameter& p = NewScanParameter;
    const uint16_t x = p.XRes, y = p.YRes;
    const uint8_t mode = p.ScanMode;
    const bool feeder = p.ScanMethod != kMethodFlatbed;
    const PellowFitting fitting = pRow->fitting;
    bool rederive = false;
    // A resolution other than the requested one always means scaling back and a new pixel count,
    // so the four are set together.
    auto scanAt = [&](uint16_t xres, uint16_t yres) {
        p.XRes = xres;
        p.YRes = yres;
        blScaleBack = 1;
        rederive = true;
    };

    if (fitting == PellowFitting::Sarvint) {
        // Colour has just 300 x 300 and 600 x 600: 200 becomes 300, 400 becomes 600, and a request
        // at 600 also gets YRes 600. Gray below leaves both resolutions as requested.
        if (mode == kModeColor) {
            if (x != 300)
                scanAt(x < 300 ? 300 : 600, x < 300 ? 300 : 600);
        } else if (mode <= kModeGray) {
            if (x != 300 && x != 600)
                scanAt(x < 300 ? 300 : 600, x < 300 ? 300 : 600);
            // Line art and halftone are made from gray 8 even at a resolution that was kept.
            if (rederive || mode <= kModeHalftone) {
                MakeGray8();
                rederive = true;
            }
        }
        return rederive;
    }

    if (mode == kModeColor && (x == 300 || x == 600)) {
        // Colour at 300 or 600 keeps its resolution. Only a width beyond the sensor is capped, and
        // the capped line is then scaled to the caller's.
        const uint16_t cap = x == 300 ? 2580 : 5160;
        if (p.PixelNum > cap) {
            p.PixelNum = cap;
            blScaleBack = 1;
        }
    } else if (x < 300) {
        // XRes always becomes 300 here, while some designs keep a lower YRes. 200 x 200 becomes
        // 300 x 200 for Werbalt from any source, but for FomarinKa only from the feeder.
        if (fitting == PellowFitting::Werbalt && x <= 200)
            scanAt(300, 200);
        else if (fitting == PellowFitting::FomarinKa && feeder && x <= 200)
            scanAt(300, 200);
        else if (fitting == PellowFitting::Ridmoor && mode == kModeColor)
            scanAt(300, y <= 150 ? 150 : y <= 200 ? 200 : 300);
        else if (fitting == PellowFitting::Ridmoor)
            scanAt(300, feeder && y <= 200 ? 200 : 300);
        else
            scanAt(300, 300);
    } else if (x != 300 && x != 600) {
        // 400 x 400 becomes 600 x 400 for ZRPellow and 600 x 600 for the rest.
        scanAt(600, fitting == PellowFitting::ZRPellow && y <= 400 ? 400 : 600);
    }
    if (mode == kModeColor)
        return rederive;

    if (fitting == PellowFitting::Ridmoor) {
        if (mode <= kModeHalftone) {
            MakeGray8();
            rederive = true;
        }
    } else if (p.ColorFilter == 0 && mode <= kModeGray) {
        // Without a colour filter, line art, halftone and gray are scanned as colour and converted
        // in the stage lists. With a filter, gray stays gray.
        p.ScanMode = kModeColor;
        p.BitPerPixel = 24;
        p.HTPatternNo = 0;
        rederive = true;
    } else if (p.ColorFilter != 0 && mode <= kModeHalftone) {
        MakeGray8();
        rederive = true;
    }
    return rederive;
}

void CPellowScanner::RederivePixels()
{
    tagScanParameter& p = NewScanParameter;
    const tagScanParameter& caller = SaveScanParameter;
    // A unit of 0 counts as 1.
    uint32_t unit = GetPixelBoundaryFWSide(&caller);
    unit = unit ? unit : 1;
    // Width is in 1/300 inch: 2550 at 600 dpi gives 5100 pixels, and a unit of 16 rounds that down
    // to 5088. The remainder by 65536 keeps the count within PixelNum's 16 bits.
    const uint32_t pixels = (uint32_t(p.XRes) * p.Width / 300) % 65536 / unit * unit;
    // At an unchanged resolution the surplus is simply cut on the right: 2552 pixels for a request
    // of 2550 cut 2. A changed resolution or too few pixels need the scale.
    if (!blScaleBack && caller.XRes == p.XRes && pixels >= p.PixelNum)
        iCutRightFront += static_cast<int32_t>(pixels - p.PixelNum);
    else
        blScaleBack = 1;
    p.PixelNum = static_cast<uint16_t>(pixels);
    // Lines from the length in 1/300 inch, multiplied in 64 bits and capped at the largest 32-bit
    // value.
    if (!IsOpenLength())
        dwDeviceLines = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(p.YRes) * dwDeviceLength / 300, 0xFFFFFFFF));
}

void CPellowScanner::CutTop()
{
    const tagScanParameter& p = NewScanParameter;
    // Only duplex delays one page side against the other. Other methods clear the value so that
    // none remains from an earlier scan.
    if (p.ScanMethod != kMethodDuplex) {
        fCutTop = 0;
        return;
    }
    // In inches, and negative when the rear starts further in. The image lists choose the side to
    // delay by this sign.
    fCutTop = kCutTopDefault - lModelWord1 / 600.0;
    // A difference of 75 is 0.125 inch and gives 37 units, which are 74 lines at 600 dpi. A
    // difference of 1 gives 0 units and no cut.
    const uint32_t units = static_cast<uint32_t>(std::fabs(fCutTop) * 300.0);
    if (!units)
        return;
    dwCutTop = units * p.YRes / 300;
    if (IsOpenLength())
        return;
    // The scan gets longer by what is cut at the top, so the caller's full length remains.
    dwDeviceLength += units;
    dwDeviceLines += dwCutTop;
}

void CPellowScanner::ApplyColorInputType()
{
    tagScanParameter& p = NewScanParameter;
    const uint32_t sensor = SensorPixels();
    DebugConfValue key = {"PellowColorTransferType", 0, false};
    ReadDebugConfValues(&key, 1);
    // One byte for each resolution: 0x0503 selects type 3 at 300 dpi and type 5 otherwise. Without
    // the key the value stays 0 and the row's default applies.
    ColorInputDataType_300DPI = InputType(key.llValue & 0xFF);
    ColorInputDataType_600DPI = InputType((key.llValue >> 8) & 0xFF);
    const bool at300 = p.XRes == 300;
    int type = at300 ? ColorInputDataType_300DPI : ColorInputDataType_600DPI;
    // The row lists two normal defaults and then two for quality mode, so quality at 600 dpi takes
    // entry 3.
    if (!type)
        type = pRow->bDefaultType[(at300 ? 0 : 1) + (bQualityMode ? 2 : 0)];
    ColorInputDataType_Current = type;
    if (type == 4 || type == 5) {
        p.ScanMode = kModeYCC422;
        p.BitPerPixel = 16;
        p.CompressionArgument = 0;
        DbgPrintf(1, "Reset Scan Mode to Pellow YCC4:2:2");
    }
    if (type == 2 || type == 3 || type == 5) {
        // The whole sensor line: the caller's window is cut out in software.
        const int64_t x = p.XRes;
        // At 600 dpi, Left 100 with 4800 pixels gives cuts of 200 and 160, which with the window
        // make up the 5160 sensor pixels. A cut made by RederivePixels is kept in the sum.
        iCutLeftFront = static_cast<int32_t>(iCutLeftFront + x * p.Left / 300);
        iCutRightFront =
            static_cast<int32_t>(iCutRightFront - int64_t(p.PixelNum) + (int64_t(kSensorUnits) - p.Left) * x / 300);
        // Replaced only now, as both cuts are computed from the old window.
        p.Left = 0;
        p.PixelNum = static_cast<uint16_t>(sensor);
        p.Width = kSensorUnits;
        DbgPrintf(1, "Reset width to %d QX unit / %d pixels", static_cast<int>(kSensorUnits),
                  static_cast<int>(sensor));
    }
    // Makes up for the line that the line difference stage holds back.
    if (pRow->blTypeExtraLine)
        AddDeviceLines(1);
}

void CPellowScanner::AlignSideEdges()
{
    const tagScanParameter& p = NewScanParameter;
    // CheckNvmEdges reloads the edges for every scan, so the margins do not pile up.
    if (pRow->blSideEdgeMargin) {
        iSideEdgeFront += kSideEdgeMargin;
        iSideEdgeRear += kSideEdgeMargin;
    }
    const int64_t x = p.XRes;
    // An edge of 60 with the margin of 33 moves the front by 46 pixels at 300 dpi.
    int64_t front = iSideEdgeFront * x / 600;
    const int64_t rear = iSideEdgeRear * x / 600;
    if (pRow->blFlatbedSideEdge) {
        // Flatbed scans move the front by the flatbed's edge; both shifts
        // are limited together.
        iSideEdgeFlatbed += kFlatbedSideEdgeMargin;
        int64_t flatbed = iSideEdgeFlatbed * x / 600;
        // If one of these shifts would take a cut below 0, both are set to the limit with their
        // own signs, whichever the scan then uses.
        if (iCutLeftFront + flatbed < 0 || iCutLeftFront + front < 0 || iCutRightFront - front < 0) {
            const int64_t limit = ShiftLimit(iCutLeftFront, iCutRightFront);
            flatbed = Signed(flatbed, limit);
            front = Signed(front, limit);
        }
        ShiftSide(iCutLeftFront, iCutRightFront, iPadLeftFront, iPadRightFront,
                  p.ScanMethod == kMethodFlatbed ? flatbed : front, false);
    } else {
        ShiftSide(iCutLeftFront, iCutRightFront, iPadLeftFront, iPadRightFront, front, true);
    }
    // The rear is limited by its own cuts, which the front's shift has not touched.
    ShiftSide(iCutLeftRear, iCutRightRear, iPadLeftRear, iPadRightRear, rear, true);
}
