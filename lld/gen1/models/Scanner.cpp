/*
 * Base behaviour shared by the scanner model classes: it turns the caller's scan request into the
 * one the device is given. SetScanParameter keeps the request in SaveScanParameter, derives
 * NewScanParameter from it in a fixed order of steps, and then has the image and background stages
 * set up. The true line count and length live in dwDeviceLines and dwDeviceLength during the
 * derivation and are split back into 16-bit words at its end. Padding lines, side cuts and
 * blScaleBack record how the device's image differs from the one asked for. Model differences come
 * in through the feature set, the traits row and the device's inquiry data.
 */
#include "Scanner.h"

#include <algorithm>
#include <cstring>

#include "DbgPrint.h"
#include "FeatureSet.h"
#include "GcdLcm.h"
#include "ModelGamma.h"
#include "ScannerModels.h"
#include "DriverExports.h"
#include "ScanModes.h"

namespace {

constexpr uint32_t kBaseTransferSize = 0x10000;
// A request whose line and length words all hold this value has an open length: the page's end is
// not known beforehand.
constexpr uint16_t kOpenWord = 0xFFFF;
constexpr uint16_t kExtRearByDuplex = 0x0800;
constexpr uint16_t kExtContinuous = 0x2000;
constexpr uint8_t kBackgroundLinesLimit = 100;

// Inquiry offsets the base reads.
enum : unsigned {
    // These are byte positions in the inquiry data. The alignment units, the pattern fields, the
    // device class and the background bits are read as single bytes, the maximum length and the
    // duplex line unit as words.
    kInqUnitColor = 54,
    kInqUnitGray = 55,
    kInqUnitGray4 = 56,
    kInqUnitLineart = 57,
    kInqUnitHalftone = 58,
    kInqUnitHalftonePattern = 59,
    kInqPatternCount = 63,
    kInqPattern = 64,
    kInqMaxLength = 87,
    kInqDeviceClass = 91,
    kInqBackground = 95,
    kInqDuplexLineUnit = 142,
};

uint32_t Lo16(uint32_t v) { return v & 0xFFFF; }
uint32_t Hi16(uint32_t v) { return v >> 16; }

// A unit of 0 counts as 1 where it divides or rounds.
uint32_t Unit(uint32_t unit) { return unit ? unit : 1; }

// value at `res` dpi of a length counted at 300 dpi.
uint64_t At300(uint32_t res, uint64_t value) { return value * res / 300; }

// The pixel the device's line starts at: the window's upper-left X at XRes.
uint64_t FirstWindowPixel(const tagScanParameter& p) { return uint64_t(CScanner::WindowUnits(p, p.Left)) * p.XRes / 1200; }

// Limits instead of wrapping: length 0xFFFFFFFF at 600 dpi comes to 8589934590 lines, which a
// plain cast would turn into 0xFFFFFFFE.
uint32_t Clamp32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFF)); }

}  // namespace

// The device counts, blScaleBack, the stage lists and the NVM data are set here only; InitObject
// does not touch them, so they outlast a later InitObject call.
CScanner::CScanner()
    : SaveScanParameter{}, NewScanParameter{}, NvmData{}, bQualityMode(1), dwDeviceLines(0), dwDeviceLength(0),
      blScaleBack(0), lModelWord1(0), lModelWord2(0), ImageSteps{}, ImageBlocks{}, dwBackgroundStepCount(0), BackgroundSteps{},
      BackgroundBlocks{}
{
    InitObject(nullptr);
}

// InitObject runs twice: first without a list through the delegated constructor, then with the
// real one, which replaces the feature set.
CScanner::CScanner(const Device_Features* list) : CScanner() { InitObject(list); }

CScanner::~CScanner() = default;

// Puts back the defaults and builds the feature set. It must come before ApplyModelTraits, because
// it would overwrite the row's values and because that method asks for a feature.
void CScanner::InitObject(const Device_Features* list)
{
    SaveScanParameter = {};
    NewScanParameter = {};
    dwTransferSize = kBaseTransferSize;
    bQualityMode = 1;
    blVoskeEOPStyle = 0;
    dwDuplexMode = 0;
    dwDuplexMultiFeedStyle = 0;
    blNoWindowQualityBit = 0;
    dwImageStepCount = 0;
    dwPaddingLines = 0;
    dwCutLeft = dwCutRight = dwCutTop = 0;
    pFeatures = MakeFeatureSet(list);
}

bool CScanner::GetFeature(Device_Features feature) { return HasFeature(pFeatures.get(), feature); }

// Sides 0 and 1 share the image stages, sides 2 and 3 the background stages; a higher side gives a
// count of 0 and a null list. Either output may be null. The list returned is the object's own
// array, so it is valid only as long as the scanner and changes with the next SetScanParameter.
void CScanner::GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps)
{
    unsigned n = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    if (side <= 1) {
        n = dwImageStepCount;
        list = ImageSteps;
    } else if (side <= 3) {
        n = dwBackgroundStepCount;
        list = BackgroundSteps;
    }
    if (count)
        *count = n;
    if (steps)
        *steps = list;
}

void CScanner::SetNvmData(NVMDATA* data)
{
    if (data)
        NvmData = *data;
}

void CScanner::SetQualityMode(bool quality) { bQualityMode = quality; }

uint8_t CScanner::GetQualityMode() { return bQualityMode; }

// One feature fixes the style, the other leaves it to blVoskeEOPStyle; without either feature that
// flag has no effect.
bool CScanner::IsVoskeEOPStyle()
{
    return GetFeature(kFeatureVoskeEOP) || (GetFeature(kFeatureVoskeEOPOnRequest) && blVoskeEOPStyle);
}

uint32_t CScanner::GetDuplexMultiFeedStyle() { return dwDuplexMultiFeedStyle; }

// The base answer is no interleaving. InterleaveByDuplexLineUnit gives the other answer, with the
// unit read from the device.
void CScanner::GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit)
{
    if (interleaved)
        *interleaved = 0;
    if (unit)
        *unit = 0;
}

uint32_t CScanner::GetDuplexMode(tagScanParameter*) { return dwDuplexMode; }

uint32_t CScanner::GetFlashRAMCCDType()
{
    const ModelTraits* row = Traits();
    return row ? row->dwFlashRAMCCDType : 0;
}

uint32_t CScanner::GetEndorserErrorCancelLevel()
{
    const ModelTraits* row = Traits();
    return row ? row->dwEndorserErrorCancelLevel : 1;
}

// The base has no row, so code that calls Traits() must handle null; the getters above then fall
// back to 0 and 1.
const ModelTraits* CScanner::Traits() const { return nullptr; }

void CScanner::ApplyModelTraits(const ModelTraits* row)
{
    if (!row)
        return;
    dwTransferSize = row->dwTransferSize;
    bQualityMode = row->bQualityMode;
    blVoskeEOPStyle = row->blVoskeEOPStyle;
    dwDuplexMode = row->dwDuplexMode;
    // Style 2 needs both the row's flag and the feature; otherwise the value set by InitObject
    // stays.
    if (row->blMultiFeedStyle2 && GetFeature(kFeatureMultiFeedStyle2))
        dwDuplexMultiFeedStyle = 2;
    // Comes after the row's size is stored, because this call works on that field.
    if (row->blBrisollTransferSize)
        ReadTransferSizeKey(dwTransferSize);
}

// Only the classes of the document-scanner series have a shaping row.
void CScanner::AdjustSendingGammaTable(uint8_t* table, uint8_t, tagScanParameter* parameter)
{
    const ModelTraits* row = Traits();
    const ModelGammaRow* gamma = row ? FindModelGamma(row->szName) : nullptr;
    if (gamma && parameter)
        ShapeSendingGammaTable(*gamma, table, *parameter);
}

// Returns false for a null request, which changes nothing, and for device JPEG with image stages.
// In the second case the saved and derived parameters already hold the refused request, so a
// caller must not go on to scan with them.
bool CScanner::SetScanParameter(const tagScanParameter* parameter)
{
    if (!parameter)
        return false;
    SaveScanParameter = *parameter;
    InitializeNewScanParameter();
    InitializeImageVariables();
    InitializeBackgroundVariables();
    // The stage lists were built for the parameters as they stood before this call, so both are
    // built again when it reports a change.
    if (NarrowDeepDeviceData()) {
        InitializeImageVariables();
        InitializeBackgroundVariables();
    }
    // A stage reads lines of pixels: over device JPEG it would corrupt the
    // page. A raw request the model scans as JPEG is decoded first; the
    // caller's own JPEG request is not.
    if (!IsDeviceJpegMode(SaveScanParameter.ScanMode) || !IsDeviceJpegMode(NewScanParameter.ScanMode))
        return true;
    // Sides 0 and 1 are the image sides; background stages do not lead to a refusal.
    for (unsigned side = 0; side < 2; ++side) {
        unsigned count = 0;
        CImageProcess_InitializeParameter* steps = nullptr;
        GetImageProcessVariable(side, &count, &steps);
        if (count) {
            DbgPrintf(1, "Device JPEG mode %d with %u image stages: refused", NewScanParameter.ScanMode, count);
            return false;
        }
    }
    return true;
}

void CScanner::GetSaveScanParameter(tagScanParameter* out) const
{
    if (out)
        *out = SaveScanParameter;
}

void CScanner::GetNewScanParameter(tagScanParameter* out) const
{
    if (out)
        *out = NewScanParameter;
}

// Gives the number of pixels a line's width must be a multiple of. With ownAlignment the unit is
// what fills whole bytes: 8 pixels at 1 bit, 2 at 4 bits, and 2 for YCC 4:2:0, whose chroma is
// shared by pixel pairs. Otherwise the device's inquiry bytes decide, and these may be 0, so
// callers that divide go through Unit.
uint32_t CScanner::PixelBoundary(const tagScanParameter* parameter, const uint8_t* inquiry, bool ownAlignment)
{
    if (ownAlignment) {
        switch (parameter->ScanMode) {
        case kModeLineart:
        case kModeHalftone:
            return 8;
        case kModeGray:
            return parameter->BitPerPixel == 4 ? 2 : 1;
        case kModeYCC420:
            return 2;
        default:
            return 1;
        }
    }
    switch (parameter->ScanMode) {
    case kModeLineart:
        return inquiry[kInqUnitLineart];
    case kModeHalftone:
        // One halftone pattern has a unit of its own: if byte 64 equals the requested pattern
        // number, byte 59 applies, else byte 58.
        return inquiry[inquiry[kInqPattern] == parameter->HTPatternNo ? kInqUnitHalftonePattern : kInqUnitHalftone];
    case kModeGray:
        return inquiry[parameter->BitPerPixel == 4 ? kInqUnitGray4 : kInqUnitGray];
    case kModeColor3:
    case kModeColor:
        return inquiry[kInqUnitColor];
    case kModeYCC420:
        return 2;
    default:
        return 1;
    }
}

uint32_t CScanner::GetPixelBoundaryFWSide(const tagScanParameter* parameter)
{
    return PixelBoundary(parameter, InquiryData.bData, false);
}

uint32_t CScanner::GetPixelBoundaryAPSide(const tagScanParameter* parameter)
{
    return PixelBoundary(parameter, InquiryData.bData,
                         pScanner && pScanner->GetFeature(kFeatureOwnAPPixelAlignment));
}

// The device's duplex unit applies only to device class 8 in duplex mode. YCC 4:2:0 on either the
// caller's or the device's side also needs pairs of lines, so a unit of 3 becomes 6 and one of 8
// stays 8.
uint32_t CScanner::GetLineBoundary()
{
    const tagScanParameter& p = NewScanParameter;
    uint32_t unit = 1;
    if (InquiryData[kInqDeviceClass] == 8 && p.ScanMethod == kMethodDuplex && p.ScanMode <= kModeColor)
        unit = Unit(InquiryData.Word(kInqDuplexLineUnit));
    if (SaveScanParameter.ScanMode == kModeYCC420 || p.ScanMode == kModeYCC420)
        unit = GetLCM(unit, 2);
    return unit;
}

// Like GetLineBoundary, but the result is a multiple of 4 whatever the device reports: a duplex
// word of 6 gives 12. A word of 0 is left out and the unit stays 4.
uint32_t CScanner::LineBoundaryOf4(bool byDuplexUnit)
{
    uint32_t unit = 4;
    const uint32_t word = InquiryData.Word(kInqDuplexLineUnit);
    if (byDuplexUnit && word)
        unit = GetLCM(word, 4);
    const auto paired = [](uint8_t mode) { return mode == kModeYCC420 || mode == kModeYCC422; };
    if (paired(SaveScanParameter.ScanMode) || paired(NewScanParameter.ScanMode))
        unit = GetLCM(unit, 2);
    return unit;
}

void CScanner::InterleaveByDuplexLineUnit(uint8_t* interleaved, uint32_t* unit)
{
    uint32_t lines = InquiryData.Word(kInqDuplexLineUnit);
    lines = lines ? lines : 1;
    if (SaveScanParameter.ScanMode == kModeYCC420 || NewScanParameter.ScanMode == kModeYCC420)
        lines = GetLCM(lines, 2);
    if (interleaved)
        *interleaved = 1;
    if (unit)
        *unit = lines;
}

uint32_t CScanner::DuplexModeByJpeg(const tagScanParameter* parameter, uint32_t otherModes)
{
    const bool jpeg =
        parameter && parameter->ScanMode >= kModeColorJPEGFirst && parameter->ScanMode <= kModeGrayJPEG;
    return jpeg ? 5 : otherModes;
}

uint32_t CScanner::GetTransferSize()
{
    const ModelTraits* row = Traits();
    if (row && row->blBrisollTransferSize)
        return dwTransferSize;
    return TransferSizeFrom(dwTransferSize);
}

// JPEG modes use the whole base. Others get a share by depth, with 24 bits as the full size: of
// 65536 bytes, 8-bit gray takes 21845 and 1-bit takes 2730.
uint32_t CScanner::TransferSizeFrom(uint32_t base)
{
    const tagScanParameter& p = NewScanParameter;
    if (p.ScanMode >= kModeColorJPEGFirst && p.ScanMode <= kModeGrayJPEG)
        return base;
    const uint32_t share = Clamp32(uint64_t(p.BitPerPixel) * base / 24);
    if (GetFeature(kFeatureShareOfTransfer) || !IsFeederMethod())
        return share;
    const bool oneInch = GetFeature(kFeatureVoskeEOP) ||
                         (GetFeature(kFeatureVoskeEOPOnRequest) && blVoskeEOPStyle && p.EnableBatchScan) ||
                         ((p.ExtScanParam & kExtContinuous) && p.EnableBatchScan &&
                          !GetFeature(kFeatureSimulatedContinuous));
    if (!oneInch)
        return share;
    // Whole bytes per line times the lines in an inch, at most the base. 1700 pixels at 1 bit and
    // 200 dpi make 212 bytes by 200 lines, 42400 in all; an inch of wide colour lines exceeds
    // 65536 and is cut to it.
    const uint64_t inch = uint64_t(p.PixelNum) * p.BitPerPixel / 8 * p.YRes;
    return static_cast<uint32_t>(std::min<uint64_t>(inch, base));
}

bool CScanner::IsFeederMethod() const
{
    const uint8_t method = NewScanParameter.ScanMethod;
    return method == kMethodFeeder || method == kMethodDuplex || method == kMethodRear;
}

// The caller's four words alone are not enough: once SimulateContinuous has put a real count into
// dwDeviceLines, the length is no longer open and padding and rounding apply again.
bool CScanner::IsOpenLength() const
{
    const tagScanParameter& p = SaveScanParameter;
    return p.LineNum == kOpenWord && p.HiWordLineNum == kOpenWord && p.Length == kOpenWord &&
           p.HiWordLength == kOpenWord && dwDeviceLines == kOpenLength;
}

// The added lines are also counted in dwPaddingLines, so they can be told from the caller's own.
// An open length is a mark and not a count, so nothing may be added to it.
void CScanner::AddPaddingLines(uint32_t lines)
{
    if (IsOpenLength())
        return;
    dwDeviceLines += lines;
    dwPaddingLines += lines;
}

// The limits themselves are allowed: a leading edge of 1800 passes and 1801 does not. One bad
// value clears the whole record, flatbed values included, though those are only checked when
// flatbed is set.
bool CScanner::ClearNvmOutOfRange(bool flatbed)
{
    const NVMDATA& n = NvmData;
    auto outside = [](int value, int limit) { return value < -limit || value > limit; };
    const int leading = 1800, side = 600;
    bool bad = outside(n.LeadingEgdeADFFrontPage, leading) || outside(n.LeadingEdgeADFRearPage, leading) ||
               outside(n.SideEdgeADFFrontPage, side) || outside(n.SideEdgeADFRearPage, side);
    if (flatbed)
        bad = bad || outside(n.LeadingEdgeFletbed, leading) || outside(n.SideEdgeFletbed, side);
    if (bad)
        NvmData = {};
    return bad;
}

// Mode, pattern and depth change together, since alignment and transfer size read them separately.
void CScanner::MakeGray8()
{
    NewScanParameter.ScanMode = kModeGray;
    NewScanParameter.HTPatternNo = 0;
    NewScanParameter.BitPerPixel = 8;
}

// Every model class without steps of its own in its row runs these.
const DerivationSteps kBaseDerivation = {BackgroundRule::FeederWithInquiryBit, &CScanner::RaiseLowestResolution, true,
                                         PixelRounding::Up, FeederCap::UnlessFeature55, false, 0, ModeChange::None};

void CScanner::InitializeNewScanParameter()
{
    const ModelTraits* row = Traits();
    RunDerivation(row && row->pDerivation ? *row->pDerivation : kBaseDerivation);
}

// The order matters. Resolution and mode are settled before the width is aligned, and margins
// follow because AlignWidth sets PixelNum anew. YCC 4:2:0 is chosen before the line steps, which
// depend on the mode. WriteBackGeometry comes after the last change to the line count. The align
// flag says that mode or resolution changed and the width must be recomputed.
void CScanner::RunDerivation(const DerivationSteps& steps)
{
    CopyCallerParameter();
    BoundBackgroundLines(steps.background);
    RearByDuplex();
    bool align = (this->*steps.lowestResolution)(steps);
    if (steps.blSoftwareGamma)
        align = SoftwareGamma(align);
    const uint32_t unit = AlignmentUnit();
    AlignWidth(align, unit, steps.rounding);
    AddSideMargins(unit);
    ChooseYCC420();
    SimulateContinuous();
    const uint32_t lineBoundary = PadToLineBoundary();
    CapFeederLengthAt600(lineBoundary, steps.feederCap);
    EvenYCC420Lines();
    WriteBackGeometry();
    if (steps.blOneSheetPerJob)
        NewScanParameter.byPagesThisJob = NewScanParameter.ScanMethod == kMethodDuplex ? 2 : 1;
}

void CScanner::CopyCallerParameter()
{
    NewScanParameter = SaveScanParameter;
    dwPaddingLines = 0;
    dwCutLeft = dwCutRight = 0;
    const tagScanParameter& p = NewScanParameter;
    // LineNum 0x0100 with a high word of 1 makes 65792 lines.
    dwDeviceLines = p.LineNum + (uint32_t(p.HiWordLineNum) << 16);
    dwDeviceLength = p.Length + (uint32_t(p.HiWordLength) << 16);
}

void CScanner::BoundBackgroundLines(BackgroundRule rule)
{
    const bool inquiryBit = InquiryData[kInqBackground] & 0x04;
    const bool feederOnly = rule == BackgroundRule::FeederWithInquiryBit || rule == BackgroundRule::Feeder;
    if (!GetFeature(kFeatureBoundedBackground) || (rule == BackgroundRule::FeederWithInquiryBit && !inquiryBit) ||
        (feederOnly && !IsFeederMethod()))
        return;
    const uint8_t mode = NewScanParameter.ScanMode;
    // The count that replaces 0 background lines; if it is 0 itself, a request for none is left
    // alone. YCC 4:2:0 takes 2, because its lines come in pairs.
    uint8_t zeroLines = mode <= 5 || rule == BackgroundRule::EveryMethodAndMode ? 1 : 0;
    if (mode == kModeYCC420)
        zeroLines = 2;
    LimitBackgroundLines(zeroLines);
}

void CScanner::LimitBackgroundLines(uint8_t zeroLines)
{
    tagScanParameter& p = NewScanParameter;
    const uint8_t lines = p.byBackgroundLines;
    if (lines > kBackgroundLinesLimit)
        p.byBackgroundLines = kBackgroundLinesLimit;
    else if (lines == 0 && zeroLines)
        p.byBackgroundLines = zeroLines;
    else
        return;
    DbgPrintf(1, "Reset Background Line to %d", p.byBackgroundLines);
}

void CScanner::RearByDuplex()
{
    tagScanParameter& p = NewScanParameter;
    if (p.ScanMethod != kMethodRear || !GetFeature(kFeatureRearByDuplex))
        return;
    p.ScanMethod = kMethodDuplex;
    // The method now says duplex, so this bit is what still tells that only the rear page was
    // asked for.
    p.ExtScanParam = static_cast<uint16_t>(p.ExtScanParam | kExtRearByDuplex);
    DbgPrintf(1, "Device does not support rear page reset to duplex to simulate");
}

// The halftone check is skipped after a raise to 75 dpi, because that already turns halftone into
// gray.
bool CScanner::RaiseLowestResolution(const DerivationSteps&)
{
    blScaleBack = 0;
    return RaiseTo75Dpi() || HalftoneFallback();
}

// One axis below 75 is enough to set both: 50 by 200 dpi is scanned at 75 by 75 and scaled
// afterwards.
bool CScanner::RaiseTo75Dpi()
{
    if (NewScanParameter.XRes > 74 && NewScanParameter.YRes > 74)
        return false;
    ScanAtAndScaleBack(75);
    return true;
}

void CScanner::ScanAtAndScaleBack(uint16_t dpi)
{
    tagScanParameter& p = NewScanParameter;
    p.XRes = p.YRes = dpi;
    blScaleBack = 1;
    if (p.ScanMode == kModeLineart || p.ScanMode == kModeHalftone)
        MakeGray8();
}

bool CScanner::HalftoneFallback()
{
    const tagScanParameter& p = NewScanParameter;
    if (p.ScanMode != kModeHalftone)
        return false;
    const uint8_t patterns = InquiryData[kInqPatternCount];
    // With 4 patterns in the device, pattern 5 is beyond it; with none, any number is.
    const bool beyondDevice = patterns == 0 || p.HTPatternNo > patterns;
    if (GetFeature(kFeatureSoftwareBiLevel) || (GetFeature(kFeatureSoftwareHalftoneFallback) && beyondDevice)) {
        MakeGray8();
        return true;
    }
    return false;
}

bool CScanner::SoftwareGamma(bool align)
{
    const uint8_t mode = NewScanParameter.ScanMode;
    if (!GetFeature(kFeatureSoftwareGamma) || (mode != kModeLineart && mode != kModeHalftone))
        return align;
    MakeGray8();
    return true;
}

// Uses the caller's mode and not the derived one, so line art that is scanned as gray keeps the
// line art unit.
uint32_t CScanner::AlignmentUnit() { return GetPixelBoundaryFWSide(&SaveScanParameter); }

// Recomputes the width from the length unit of 1/300 inch and rounds it to the unit. Width 2550 at
// 200 dpi is 1700 pixels; with a unit of 32, Up gives 1728 and 28 pixels to cut on the right,
// while Down gives 1696, fewer than the 1700 asked for, so the image is scaled back instead.
void CScanner::AlignWidth(bool align, uint32_t unit, PixelRounding rounding)
{
    if (!align)
        return;
    tagScanParameter& p = NewScanParameter;
    const uint32_t a = Unit(unit);
    const bool down = rounding == PixelRounding::Down;
    const uint16_t pixels = down ? static_cast<uint16_t>(static_cast<uint16_t>(At300(p.XRes, p.Width)) / a * a)
                                 : static_cast<uint16_t>((At300(p.XRes, p.Width) + a - 1) / a * a);
    if (!blScaleBack) {
        if (pixels < p.PixelNum || (rounding != PixelRounding::Up && pixels == p.PixelNum))
            blScaleBack = 1;
        else
            dwCutRight += pixels - p.PixelNum;
    }
    p.PixelNum = pixels;
    // The resolution may have been raised, so the lines are taken from the length again.
    if (!IsOpenLength())
        dwDeviceLines = Clamp32(At300(p.YRes, dwDeviceLength));
}

void CScanner::AddSideMargins(uint32_t unit)
{
    tagScanParameter& p = NewScanParameter;
    if (!GetFeature(kFeatureSideMargins) || p.XRes != p.YRes)
        return;
    const uint16_t res = p.XRes;
    if (res != 75 && res != 150 && res != 200 && res != 300 && res != 600)
        return;
    const bool gray8 = p.ScanMode == kModeGray && p.BitPerPixel == 8;
    const bool color24 = p.ScanMode == kModeColor && p.BitPerPixel == 24;
    const bool biLevel = (p.ScanMode == kModeLineart || p.ScanMode == kModeHalftone) && p.BitPerPixel == 1;
    if (!gray8 && !color24 && !biLevel)
        return;
    // Read before Left is moved, because the gain below is the difference between the two starts.
    const uint64_t first = FirstWindowPixel(p);
    p.PixelNum = static_cast<uint16_t>(p.PixelNum + 2 * unit);
    if (p.Left) {
        // Left counts in 1/300 inch: 8 pixels at 200 dpi are 12 units. One pixel at 600 dpi comes
        // to 0, so Left stays and both added units are cut on the right.
        const uint16_t shift = static_cast<uint16_t>(unit * 300 / res);
        p.Left = static_cast<uint16_t>(p.Left > shift ? p.Left - shift : 0);
    }
    // The left cut is what the window gained on the left, which is less than
    // a unit where Left stopped at 0 or the shift is not whole pixels: the
    // page starts at the caller's pixel.
    const uint32_t gained = static_cast<uint32_t>(std::min<uint64_t>(first - FirstWindowPixel(p), unit));
    dwCutLeft += gained;
    dwCutRight += 2 * unit - gained;
}

// Works both ways: colour becomes YCC 4:2:0 where the vertical resolution has the feature and
// quality mode is off, and a 4:2:0 request goes back to 24-bit colour where it has not. The depth
// must change with the mode, since transfer sizes are computed from it.
void CScanner::ChooseYCC420()
{
    tagScanParameter& p = NewScanParameter;
    const uint16_t y = p.YRes;
    const bool qualifies = GetFeature(kFeatureYCCAnyResolution) || (y == 150 && GetFeature(kFeatureYCC150)) ||
                           (y == 200 && GetFeature(kFeatureYCC200)) || (y == 300 && GetFeature(kFeatureYCC300)) ||
                           (y == 600 && GetFeature(kFeatureYCC600));
    if (p.ScanMode == kModeColor && qualifies && bQualityMode == 0) {
        p.ScanMode = kModeYCC420;
        p.BitPerPixel = 12;
        DbgPrintf(1, "Reset Scan Mode to YCC4:2:0");
    } else if (p.ScanMode == kModeYCC420 && !qualifies) {
        p.ScanMode = kModeColor;
        p.BitPerPixel = 24;
        DbgPrintf(1, "Reset Scan mode to RGB24");
    }
}

void CScanner::SimulateContinuous()
{
    tagScanParameter& p = NewScanParameter;
    if (!(GetFeature(kFeatureSimulatedContinuous) || GetFeature(kFeatureSimulatedContinuousScanOnly)) ||
        !(p.ExtScanParam & kExtContinuous))
        return;
    p.Top = 0;
    // The device's longest page replaces the caller's length: 4200 at 200 dpi gives 2800 lines.
    dwDeviceLength = InquiryData.Word(kInqMaxLength);
    dwDeviceLines = Clamp32(At300(p.YRes, dwDeviceLength));
    DbgPrintf(1, "Simulate continuous scan: reset length to %d/%dLine", static_cast<int>(dwDeviceLength),
              static_cast<int>(dwDeviceLines));
}

// Rounds up, so no requested line is lost: 3301 lines with a unit of 8 become 3304. The boundary
// is returned unchanged, and may be 0, for the cap that follows.
uint32_t CScanner::PadToLineBoundary()
{
    const uint32_t lineBoundary = GetLineBoundary();
    const uint32_t unit = Unit(lineBoundary);
    if (dwDeviceLines % unit)
        AddPaddingLines(unit - dwDeviceLines % unit);
    return lineBoundary;
}

void CScanner::CapFeederLengthAt600(uint32_t lineBoundary, FeederCap cap)
{
    const uint8_t deviceClass = InquiryData[kInqDeviceClass];
    const uint32_t maxLength = InquiryData.Word(kInqMaxLength);
    if (cap == FeederCap::None || (deviceClass != 0x80 && deviceClass != 0x81) ||
        (cap == FeederCap::UnlessFeature55 && GetFeature(kFeatureNo600DpiFeederCap)) ||
        NewScanParameter.YRes != 600 || dwDeviceLength <= maxLength || !IsFeederMethod() || IsOpenLength())
        return;
    const uint32_t unit = Unit(lineBoundary);
    dwDeviceLength = maxLength;
    // Rounds down here, so the result stays within the device's maximum: 5100 gives 10200 lines,
    // and with a unit of 16 that becomes 10192.
    dwDeviceLines = maxLength * 600 / 300 / unit * unit;
    DbgPrintf(1, "Brisoll 600 DPI ADF Mode adjust scan length to %d/%dLine", static_cast<int>(dwDeviceLength),
              static_cast<int>(dwDeviceLines));
}

void CScanner::EvenYCC420Lines(bool alsoMode12)
{
    tagScanParameter& p = NewScanParameter;
    if (p.ScanMode != kModeYCC420 && !(alsoMode12 && p.ScanMode == kModeYCC422))
        return;
    // The cap may have set a new count since PadToLineBoundary, so evenness is checked again.
    if (dwDeviceLines & 1)
        AddPaddingLines(1);
    // An odd count rounds up, or down where a byte has no room.
    if (p.byBackgroundLines & 1)
        p.byBackgroundLines = static_cast<uint8_t>(p.byBackgroundLines == 0xFF ? 0xFE : p.byBackgroundLines + 1);
}

// 70000 lines are stored as 4464 and a high word of 1. An open request keeps its four words even
// after SimulateContinuous; the real count is then found only in dwDeviceLines.
void CScanner::WriteBackGeometry()
{
    tagScanParameter& p = NewScanParameter;
    if (p.LineNum == kOpenWord && p.HiWordLineNum == kOpenWord && p.Length == kOpenWord &&
        p.HiWordLength == kOpenWord)
        return;
    p.LineNum = static_cast<uint16_t>(Lo16(dwDeviceLines));
    p.HiWordLineNum = static_cast<uint16_t>(Hi16(dwDeviceLines));
    p.Length = static_cast<uint16_t>(Lo16(dwDeviceLength));
    p.HiWordLength = static_cast<uint16_t>(Hi16(dwDeviceLength));
}
