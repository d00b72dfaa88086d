// The Tamrik scanners' root CLurvantTamrik and its descendants.
#include "ScannerModels.h"
#include "qxapi.h"

namespace {

enum : uint8_t {
    kModeHalftone = 1,
    kModeGray = 2,
    kModeColor = 4,
    kModeYCC420 = 6,
    kModeYCC422 = 12,
};

constexpr uint8_t kMethodDuplex = 4;
constexpr unsigned kInqDeviceClass = 91;

bool PairedLines(uint8_t mode) { return mode == kModeYCC420 || mode == kModeYCC422; }

}  // namespace

LLD1_MODEL_DEFINE(CLurvantTamrik, CScanner)
LLD1_MODEL_DEFINE(CHesdrinTamrik, CLurvantTamrik)

uint32_t CLurvantTamrik::GetLineBoundary()
{
    const tagScanParameter& p = NewScanParameter;
    return LineBoundaryOf4(InquiryData[kInqDeviceClass] == 8 && p.ScanMethod == kMethodDuplex &&
                           p.ScanMode <= kModeColor);
}

void CLurvantTamrik::GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit)
{
    InterleaveByDuplexLineUnit(interleaved, unit);
}

uint32_t CLurvantTamrik::GetDuplexMode(tagScanParameter* parameter) { return DuplexModeByJpeg(parameter); }

void CLurvantTamrik::InitializeNewScanParameter()
{
    CopyCallerParameter();
    if (GetFeature(kFeatureBoundedBackground)) {
        // Taken before RaiseTamrikLowestResolution, which may turn halftone into gray. Modes 6 and
        // 12 pass 2, the other modes up to 5 pass 1, and the rest pass 0.
        const uint8_t mode = NewScanParameter.ScanMode;
        LimitBackgroundLines(PairedLines(mode) ? 2 : mode <= 5 ? 1 : 0);
    }
    RearByDuplex();
    bool align = RaiseTamrikLowestResolution();
    align = SoftwareGamma(align);
    const uint32_t unit = AlignmentUnit();
    AlignWidth(align, unit, PixelRounding::Down);
    AddSideMargins(unit);
    ChooseYCC420();
    SimulateContinuous();
    PadToLineBoundary();
    EvenYCC420Lines(true);
    WriteBackGeometry();
}

bool CLurvantTamrik::RaiseTamrikLowestResolution()
{
    tagScanParameter& p = NewScanParameter;
    blScaleBack = 0;
    if (p.ScanMode <= kModeHalftone) {
        // Both axes must exceed 100 to take the fallback: 300 x 100 goes on below and is scanned
        // in gray at 100 x 100 with blScaleBack set.
        if (p.XRes > 100 && p.YRes > 100)
            return HalftoneFallback();
        // Worked out before the next line overwrites the resolutions. At exactly 100 x 100 just
        // the mode and depth change, so the flag stays 0.
        blScaleBack = !(p.XRes == 100 && p.YRes == 100);
        p.XRes = p.YRes = 100;
        // Gray 8 that keeps the caller's pattern number.
        p.ScanMode = kModeGray;
        p.BitPerPixel = 8;
        return true;
    }
    // One low axis is enough to move both: 300 x 50 becomes 75 x 75. Modes above 4, the
    // paired-line ones among them, keep their resolution.
    if (p.ScanMode <= kModeColor && (p.XRes <= 74 || p.YRes <= 74)) {
        p.XRes = p.YRes = 75;
        blScaleBack = 1;
        return true;
    }
    return false;
}
