// The Tamrik scanners' root CLurvantTamrik and its descendants.
#include "GcdLcm.h"
#include "ScannerModels.h"
#include "qxapi.h"

namespace {

enum : uint8_t {
    kModeHalftone = 1,
    kModeGray = 2,
    kModeColor = 4,
    kModeYCC420 = 6,
    kModeColorJPEGFirst = 7,
    kModeGrayJPEG = 11,
    kModeYCC422 = 12,
};

constexpr uint8_t kMethodDuplex = 4;
constexpr unsigned kInqDeviceClass = 91;
constexpr unsigned kInqDuplexLineUnit = 142;

bool PairedLines(uint8_t mode) { return mode == kModeYCC420 || mode == kModeYCC422; }

}  // namespace

LLD1_MODEL_DEFINE(CLurvantTamrik, CScanner)
LLD1_MODEL_DEFINE(CHesdrinTamrik, CLurvantTamrik)

uint32_t CLurvantTamrik::GetLineBoundary()
{
    const tagScanParameter& p = NewScanParameter;
    uint32_t unit = 4;
    const uint32_t word = InquiryData.Word(kInqDuplexLineUnit);
    if (InquiryData[kInqDeviceClass] == 8 && p.ScanMethod == kMethodDuplex && p.ScanMode <= kModeColor && word)
        unit = GetLCM(word, 4);
    if (PairedLines(SaveScanParameter.ScanMode) || PairedLines(p.ScanMode))
        unit = GetLCM(unit, 2);
    return unit;
}

void CLurvantTamrik::GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit)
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

uint32_t CLurvantTamrik::GetDuplexMode(tagScanParameter* parameter)
{
    const bool jpeg =
        parameter && parameter->ScanMode >= kModeColorJPEGFirst && parameter->ScanMode <= kModeGrayJPEG;
    return jpeg ? 5 : 3;
}

void CLurvantTamrik::InitializeNewScanParameter()
{
    CopyCallerParameter();
    if (GetFeature(kFeatureBoundedBackground)) {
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
        if (p.XRes > 100 && p.YRes > 100)
            return HalftoneFallback();
        blScaleBack = !(p.XRes == 100 && p.YRes == 100);
        p.XRes = p.YRes = 100;
        // Gray 8 that keeps the caller's pattern number.
        p.ScanMode = kModeGray;
        p.BitPerPixel = 8;
        return true;
    }
    if (p.ScanMode <= kModeColor && (p.XRes <= 74 || p.YRes <= 74)) {
        p.XRes = p.YRes = 75;
        blScaleBack = 1;
        return true;
    }
    return false;
}
