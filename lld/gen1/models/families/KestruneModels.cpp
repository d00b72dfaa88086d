// The Kestrune scanners CKestrune, CFendrow and CGilvast: one design, told
// apart by their rows of the family table below.
#include "KestruneModels.h"

#include <cstring>

#include "DriverExports.h"
#include "ScanModes.h"

namespace {

enum : unsigned {
    kInqMaxXRes = 40,
    kInqMaxYRes = 42,
    kInqMaxColorXRes = 44,
    kInqMaxColorYRes = 46,
    kInqDeviceJPEG = 129,
};

constexpr Device_Features kFeatureDeviceJPEG = 66;
constexpr uint8_t kDeviceJPEGCompression = 128;

// Device resolutions of a requested XRes (modes 0 to 4).
enum class ResolutionRule : uint8_t {
    Dpi200,  // 200, 300 and 600 stay; below 200 -> 200; up to 300 -> 300; above -> 600
    Dpi300,  // 300 stays; below -> 300 x 200; above -> 600
};

enum class PixelCount : uint8_t {
    OneUnitAbove,       // one unit above P, also when P is whole units
    ExactOnWholeUnits,  // exactly P when Width is a multiple of the unit
};

struct KestruneRow {
    const char* szName;
    ResolutionRule resolution;
    bool blInquiryCap;  // capped by the maxima of inquiry bytes 40-47
    PixelCount pixels;
    bool blExcessLeft;  // pixels beyond the request are cut on the left
};

const KestruneRow KestruneRows[] = {
    {"CKestrune", ResolutionRule::Dpi200, false, PixelCount::OneUnitAbove, false},
    {"CFendrow", ResolutionRule::Dpi300, false, PixelCount::ExactOnWholeUnits, false},
    {"CGilvast", ResolutionRule::Dpi200, true, PixelCount::ExactOnWholeUnits, true},
};

const KestruneRow& RowOf(const ModelTraits* traits)
{
    for (const KestruneRow& row : KestruneRows) {
        if (traits && std::strcmp(row.szName, traits->szName) == 0)
            return row;
    }
    return KestruneRows[0];
}

// Device JPEG modes as the raw data they stand for.
uint8_t RawModeOf(uint8_t mode)
{
    if (mode >= kModeColorJPEGFirst && mode <= kModeColorJPEGLast)
        return kModeColor;
    if (mode == kModeGrayJPEGFirst || mode == kModeGrayJPEG)
        return kModeGray;
    return mode;
}

bool DeviceJPEGBit() { return InquiryData[kInqDeviceJPEG] & 0x08; }

// Step 4's resolution; true when the width is to be recounted.
bool ChooseResolution(tagScanParameter& p, uint8_t& scaleBack, ResolutionRule rule)
{
    const uint16_t r = p.XRes;
    if (rule == ResolutionRule::Dpi200 ? r == 200 || r == 300 || r == 600 : r == 300)
        return !DeviceJPEGBit();
    if (rule == ResolutionRule::Dpi200) {
        p.XRes = p.YRes = r < 200 ? 200 : r < 300 ? 300 : 600;
    } else if (r > 300) {
        p.XRes = p.YRes = 600;
    } else {
        p.XRes = 300;
        p.YRes = 200;
    }
    scaleBack = 1;
    return true;
}

// The device's maxima by mode; a maximum of 0 leaves its axis uncapped.
bool CapResolution(tagScanParameter& p, uint8_t& scaleBack)
{
    const bool color = p.ScanMode == kModeColor3 || p.ScanMode == kModeColor;
    const uint16_t maxX = InquiryData.Word(color ? kInqMaxColorXRes : kInqMaxXRes);
    const uint16_t maxY = InquiryData.Word(color ? kInqMaxColorYRes : kInqMaxYRes);
    if (!(maxX && p.XRes > maxX) && !(maxY && p.YRes > maxY))
        return false;
    if (maxX)
        p.XRes = maxX;
    if (maxY)
        p.YRes = maxY;
    scaleBack = 1;
    return true;
}

}  // namespace

LLD1_MODEL_DEFINE(CKestrune, CKestruneFamily)
LLD1_MODEL_DEFINE(CFendrow, CKestruneFamily)
LLD1_MODEL_DEFINE(CGilvast, CKestruneFamily)

CKestruneFamily::CKestruneFamily(const Device_Features* list) : CSideListScanner(list) {}

uint32_t CKestruneFamily::GetDuplexMode(tagScanParameter* parameter)
{
    return parameter && parameter->ScanMode >= kModeColorJPEGFirst && parameter->ScanMode <= kModeGrayJPEG ? 5 : 0;
}

bool CKestruneFamily::JPEGRule() { return GetFeature(kFeatureDeviceJPEG) && DeviceJPEGBit(); }

void CKestruneFamily::InitializeNewScanParameter()
{
    const KestruneRow& row = RowOf(Traits());
    tagScanParameter& p = NewScanParameter;
    CopyCallerToSides();
    BoundBackgroundLines(BackgroundRule::EveryMethodAndMode);
    RearByDuplex();

    bool recount = false;
    if (p.ScanMode <= kModeColor)
        recount = ChooseResolution(p, blScaleBack, row.resolution);
    // A capped resolution is recounted too: the width must be counted at the
    // resolution the device scans.
    if (row.blInquiryCap && CapResolution(p, blScaleBack))
        recount = true;
    if (p.ScanMode <= kModeHalftone) {
        p.ScanMode = kModeGray;
        p.BitPerPixel = 8;
        blNoWindowQualityBit = 1;
        recount = true;
    }

    if (JPEGRule() && (p.ScanMode == kModeColor || p.ScanMode == kModeGray)) {
        const bool color = p.ScanMode == kModeColor;
        p.ScanMode = color ? kModeColorJPEG : kModeGrayJPEG;
        p.BitPerPixel = color ? 24 : 8;
        p.CompressionArgument = kDeviceJPEGCompression;
        recount = true;
    }

    // The unit counts device JPEG as its raw data.
    tagScanParameter raw = p;
    raw.ScanMode = RawModeOf(raw.ScanMode);
    const uint32_t unit = GetPixelBoundaryFWSide(&raw);
    if (recount)
        RecountSideWidth(unit, row.pixels == PixelCount::ExactOnWholeUnits, row.blExcessLeft);

    ChooseYCC420();
    SimulateContinuous();
    PadToLineBoundary();
    EvenYCC420Lines();
    WriteBackGeometry();
}

void CKestruneFamily::InitializeImageVariables()
{
    const ConversionModeOf modeOf = JPEGRule() ? RawModeOf : nullptr;
    // Cut and scale see device JPEG as the raw data it stands for.
    ImageDataForm form = DeviceForm();
    if (modeOf)
        form.ScanMode = modeOf(form.ScanMode);
    ClearSideLists();
    AppendSideCuts(form);
    if (blScaleBack)
        AppendToBothSides(kStageBilinearScale, &FillSideScale(form, 0));
    AppendSideConversion(modeOf);
}

void CKestruneFamily::InitializeBackgroundVariables() { BuildBackgroundList(false, JPEGRule() ? RawModeOf : nullptr); }
