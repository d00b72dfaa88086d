// The Wellisk scanners CWellisk, its six descendants and CTalbrin: one
// design, told apart by their rows of the family table below.
#include "WelliskModels.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "DriverExports.h"
#include "ScanModes.h"

namespace {

constexpr uint16_t kExtNearestScale = 0x4000;
constexpr uint32_t kLineBoundary = 16;
constexpr int kLeadingEdgeLimit = 1800;
constexpr int kSideEdgeLimit = 600;

// Device resolutions: the kept ones, every other XRes snaps to one of them.
enum class ResolutionSet : uint8_t {
    Dpi150To600,  // 150, 200, 300, 600
    No300,        // 150, 200, 600; 151 to 300 -> 200
};

// The scale stage in quality mode (speed mode, or ExtScanParam bit 0x4000,
// always takes Nearest Scale).
enum class ScaleChoice : uint8_t {
    Bilinear,
    // Bilinear only when it enlarges neither width nor, by lengths, length;
    // a length given by rate does not decide.
    ShrinkByLengths,
    // Bilinear only when it enlarges neither width nor length, by lengths or by rate.
    Shrink,
};

struct WelliskRow {
    const char* szName;
    ResolutionSet resolutions;
    bool blLineDifference;    // realigns the colour lines of duplex colour scans
    bool blReversedLines;     // the sensor's colour lines in the opposite order
    bool blLeadingEdgesOnly;  // no side-edge offset
    ScaleChoice scale;
};

const WelliskRow WelliskRows[] = {
    {"CWellisk", ResolutionSet::Dpi150To600, false, false, false, ScaleChoice::Bilinear},
    {"CWelliskRo", ResolutionSet::Dpi150To600, false, false, false, ScaleChoice::Bilinear},
    {"CKaltremBo", ResolutionSet::No300, true, false, false, ScaleChoice::ShrinkByLengths},
    {"CHesdrinNu", ResolutionSet::Dpi150To600, true, false, false, ScaleChoice::Bilinear},
    {"CTuvrenkDa", ResolutionSet::Dpi150To600, true, true, true, ScaleChoice::Bilinear},
    {"CZuvorel", ResolutionSet::No300, true, false, false, ScaleChoice::Shrink},
    {"Ruvesk", ResolutionSet::No300, false, false, false, ScaleChoice::Bilinear},
    {"CTalbrin", ResolutionSet::No300, false, false, false, ScaleChoice::Bilinear},
};

const WelliskRow& RowOf(const ModelTraits* traits)
{
    for (const WelliskRow& row : WelliskRows) {
        if (traits && std::strcmp(row.szName, traits->szName) == 0)
            return row;
    }
    return WelliskRows[0];
}

// Step 5's resolution; true when the width is to be recounted.
bool ChooseResolution(tagScanParameter& p, uint8_t& scaleBack, ResolutionSet set)
{
    const uint16_t r = p.XRes;
    if (r == 150 || r == 200 || r == 600 || (r == 300 && set == ResolutionSet::Dpi150To600))
        return false;
    if (set == ResolutionSet::Dpi150To600)
        p.XRes = r < 150 ? 150 : r < 200 ? 200 : r < 300 ? 300 : 600;
    else
        p.XRes = r < 150 ? 150 : r <= 300 ? 200 : 600;
    p.YRes = p.XRes;
    scaleBack = 1;
    return true;
}

// What the leading-edge difference loses in gray duplex scans, by colour
// filter: the line of the sensor that gray is read from.
int32_t FilterCorrection(uint8_t filter, bool reversed)
{
    static const int32_t kByFilter[] = {48, -24, 0, 24};
    const int32_t correction = filter < 4 ? kByFilter[filter] : -24;
    return reversed ? -correction : correction;
}

}  // namespace

LLD1_MODEL_DEFINE(CWellisk, CWelliskFamily)
LLD1_MODEL_DEFINE(CWelliskRo, CWellisk)
LLD1_MODEL_DEFINE(CKaltremBo, CWellisk)
LLD1_MODEL_DEFINE(CHesdrinNu, CWellisk)
LLD1_MODEL_DEFINE(CTuvrenkDa, CWellisk)
LLD1_MODEL_DEFINE(CZuvorel, CWellisk)
LLD1_MODEL_DEFINE(Ruvesk, CWellisk)
LLD1_MODEL_DEFINE(CTalbrin, CWelliskFamily)

CWelliskFamily::CWelliskFamily(const Device_Features* list)
    : CSideListScanner(list), FrontLineDifference{}, RearLineDifference{}, dwLineDifference(0)
{
}

uint32_t CWelliskFamily::GetLineBoundary() { return kLineBoundary; }

void CWelliskFamily::TakeEdgeOffsets(bool leadingEdgesOnly)
{
    const NVMDATA& n = NvmData;
    auto outside = [](int value, int limit) { return value < -limit || value > limit; };
    bool out = outside(n.LeadingEdgeADFRearPage, kLeadingEdgeLimit) ||
               outside(n.LeadingEgdeADFFrontPage, kLeadingEdgeLimit);
    if (!leadingEdgesOnly)
        out = out || outside(n.SideEdgeADFRearPage, kSideEdgeLimit) || outside(n.SideEdgeADFFrontPage, kSideEdgeLimit);
    if (out)
        std::memset(&NvmData, 0, sizeof NvmData);
    lModelWord1 = NvmData.LeadingEdgeADFRearPage - NvmData.LeadingEgdeADFFrontPage;
    lModelWord2 = leadingEdgesOnly ? 0 : NvmData.SideEdgeADFRearPage - NvmData.SideEdgeADFFrontPage;
}

void CWelliskFamily::AddDuplexOffsets(bool lineDifference, bool reversedLines)
{
    tagScanParameter& p = NewScanParameter;
    const uint32_t side = static_cast<uint32_t>(lModelWord2 < 0 ? -lModelWord2 : lModelWord2);
    const uint32_t d = side * p.XRes / 600;
    if (lModelWord2 >= 0) {
        dwCutRightFront += d;
        dwCutLeftRear += d;
    } else {
        dwCutLeftFront += d;
        dwCutRightRear += d;
        lModelWord2 = static_cast<int32_t>(side);
    }
    p.PixelNum = static_cast<uint16_t>(p.PixelNum + d);
    p.Width = static_cast<uint16_t>(p.Width + p.XRes * d / 300);

    if (lineDifference && p.ScanMode <= kModeGray)
        lModelWord1 -= FilterCorrection(p.ColorFilter, reversedLines);
    const uint32_t t = static_cast<uint32_t>(std::fabs(fCutTopDefault - lModelWord1 / 600.0) * 300);
    if (t) {
        const uint32_t lines = t * p.YRes / 300;
        dwCutTopFront = dwCutTopRear = lines;
        AddScanLength(t, lines);
    }

    if (lineDifference) {
        dwLineDifference = p.YRes * dwDefaultLineDifference600DPI / 600;
        AddScanLength(dwDefaultLineDifference600DPI, 2 * dwLineDifference);
    }
}

void CWelliskFamily::InitializeNewScanParameter()
{
    const WelliskRow& row = RowOf(Traits());
    tagScanParameter& p = NewScanParameter;
    CopyCallerToSides();
    dwLineDifference = 0;
    BoundBackgroundLines(BackgroundRule::EveryMethodAndMode);
    RearByDuplex();
    TakeEdgeOffsets(row.blLeadingEdgesOnly);

    bool recount = ChooseResolution(p, blScaleBack, row.resolutions);
    if (p.ScanMode <= kModeHalftone) {
        p.ScanMode = kModeGray;
        p.BitPerPixel = 8;
        blNoWindowQualityBit = 1;
        recount = true;
    }
    // Gray without a filter at 600 dpi is read from all three colour lines.
    if (row.blLineDifference && p.ScanMode == kModeGray && p.YRes == 600 && p.ColorFilter == 0) {
        p.ScanMode = kModeColor;
        p.BitPerPixel = 24;
        recount = true;
    }

    const uint32_t unit = GetPixelBoundaryFWSide(&p);
    if (recount)
        RecountSideWidth(unit, false, false);
    if (p.ScanMethod == kMethodDuplex)
        AddDuplexOffsets(row.blLineDifference, row.blReversedLines);
    // A unit of 0 counts as 1.
    const uint32_t u = unit ? unit : 1;
    if (p.PixelNum % u) {
        const uint32_t a = u - p.PixelNum % u;
        p.PixelNum = static_cast<uint16_t>(p.PixelNum + a);
        dwCutRightFront += a;
        dwCutRightRear += a;
    }

    ChooseYCC420();
    SimulateContinuous();
    PadToLineBoundary();
    EvenYCC420Lines();
    WriteBackGeometry();
}

namespace {

uint32_t ScaleStage(ScaleChoice choice, bool quality, const tagScanParameter& device,
                    const CImageProcess_Parameter_Scale& scale)
{
    if (!quality || (device.ExtScanParam & kExtNearestScale))
        return kStageNearestScale;
    bool bilinear = true;
    if (choice != ScaleChoice::Bilinear) {
        bilinear = scale.dwSrcWidth >= scale.dwDestWidth;
        if (!scale.blUseYRateFraction)
            bilinear = bilinear && scale.dwSrcLength >= scale.dwDestLength;
        else if (choice == ScaleChoice::Shrink)
            bilinear = bilinear && scale.dwYRateFraction[0] <= scale.dwYRateFraction[1];
    }
    return bilinear ? kStageBilinearScale : kStageNearestScale;
}

}  // namespace

void CWelliskFamily::InitializeImageVariables()
{
    const WelliskRow& row = RowOf(Traits());
    const tagScanParameter& device = NewScanParameter;
    const bool color = device.ScanMode == kModeColor;
    ClearSideLists();
    uint32_t dropped = 0;
    if (row.blLineDifference && color && device.ScanMethod == kMethodDuplex) {
        const uint32_t l = dwLineDifference;
        FrontLineDifference = {device.PixelNum, {0, l, 2 * l}};
        RearLineDifference = {device.PixelNum, {2 * l, l, 0}};
        if (row.blReversedLines)
            std::swap(FrontLineDifference.dwSkipLines, RearLineDifference.dwSkipLines);
        FrontList().Add(kStageLineDifference, &FrontLineDifference);
        RearList().Add(kStageLineDifference, &RearLineDifference);
        // The step drops the first 2L lines of every page.
        dropped = 2 * l;
    }
    AppendSideCuts(DeviceForm());
    if (blScaleBack) {
        CImageProcess_Parameter_Scale& scale = FillSideScale(DeviceForm(), dropped);
        AppendToBothSides(ScaleStage(row.scale, bQualityMode != 0, device, scale), &scale);
    }
    AppendSideConversion(nullptr);
}
