// The WelliskRoVe root and CFarmund.
#include "ScannerModels.h"
#include "ScanModes.h"

namespace {

// Derives the device settings for a scan and builds the stage lists that turn the device's output
// into the image that was asked for. InitializeNewScanParameter runs the common derivation with
// SnapToThreeResolutions as its resolution step, which notes a changed resolution in blScaleBack.
// InitializeImageVariables reads that flag and the cuts, so it must run after the derivation.
// GetImageProcessVariable then hands out the finished list of either side.
constexpr uint16_t kExtNearestScale = 0x4000;

}  // namespace

LLD1_MODEL_DEFINE(CWelliskRoVe, CScanner)
LLD1_MODEL_DEFINE(CFarmund, CWelliskRoVe)

CFarmund::~CFarmund() = default;

void CWelliskRoVe::GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps)
{
    // Only sides 0 and 1 have a list here; a higher number is left to the base class.
    if (side > 1)
        return CScanner::GetImageProcessVariable(side, count, steps);
    if (count)
        *count = side == 0 ? dwFrontStepCount : dwRearStepCount;
    if (steps)
        *steps = side == 0 ? FrontSteps : RearSteps;
}

void CWelliskRoVe::GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit)
{
    if (interleaved)
        *interleaved = 1;
    if (unit)
        *unit = 1;
}

uint32_t CWelliskRoVe::GetDuplexMode(tagScanParameter* parameter)
{
    const bool jpeg =
        parameter && parameter->ScanMode >= kModeColorJPEGFirst && parameter->ScanMode <= kModeGrayJPEG;
    return jpeg ? 5 : 0;
}

void CWelliskRoVe::InitializeNewScanParameter()
{
    static const DerivationSteps steps = {
        BackgroundRule::FeederWithInquiryBit,
        static_cast<bool (CScanner::*)(const DerivationSteps&)>(&CWelliskRoVe::SnapToThreeResolutions),
        true,
        PixelRounding::Up,
        FeederCap::UnlessFeature55,
        false,
        0,
        ModeChange::None};
    RunDerivation(steps);
}

bool CWelliskRoVe::SnapToThreeResolutions(const DerivationSteps&)
{
    tagScanParameter& p = NewScanParameter;
    // Both flags are cleared before the early return, so a mode of 5 or above keeps nothing from
    // the scan before.
    blScaleBack = 0;
    blNoWindowQualityBit = 0;
    if (p.ScanMode >= 5)
        return false;
    bool align = false;
    if (p.XRes != 200 && p.XRes != 300 && p.XRes != 600) {
        // XRes alone picks the resolution and YRes follows it: 150 becomes 200, 240 becomes 300,
        // and 1200 drops to 600.
        p.XRes = p.YRes = p.XRes < 200 ? 200 : p.XRes < 300 ? 300 : 600;
        blScaleBack = 1;
        align = true;
    }
    if (p.ScanMode <= kModeHalftone) {
        // Gray 8 that keeps the pattern number for the software halftone.
        p.ScanMode = kModeGray;
        p.BitPerPixel = 8;
        blNoWindowQualityBit = 1;
        align = true;
    }
    return align;
}

// Both lists hold the same stages with the shared blocks, each behind a cut of
// its own; only the front one waits with its top cut.
void CWelliskRoVe::InitializeImageVariables()
{
    dwFrontStepCount = dwRearStepCount = 0;
    StageListBuilder front{dwFrontStepCount, FrontSteps};
    StageListBuilder rear{dwRearStepCount, RearSteps};
    const tagScanParameter& device = NewScanParameter;
    const ImageDataForm form = {device.ScanMode, device.BitPerPixel, device.CompressionArgument};
    if (dwCutLeft || dwCutRight || dwCutTop) {
        FillCut(FrontCut, form, dwCutTop != 0);
        FillCut(RearCut, form, false);
        front.Add(kStageCutImage, &FrontCut);
        rear.Add(kStageCutImage, &RearCut);
    }
    // Stages from this index on are common to both sides: 1 after a cut, 0 without one. The rear
    // list takes over the same parameter blocks, so changing a block affects both sides.
    const uint32_t shared = dwFrontStepCount;
    if (blScaleBack) {
        FillScaleBack(ImageBlocks.Scale, form);
        const bool nearest = (device.ExtScanParam & kExtNearestScale) || !bQualityMode;
        front.Add(nearest ? kStageNearestScale : kStageBilinearScale, &ImageBlocks.Scale);
    }
    AppendConversion(front, ImageBlocks, form, SaveScanParameter, nullptr, HalftoneIndex::Pattern);
    for (uint32_t i = shared; i < dwFrontStepCount; ++i)
        rear.Add(FrontSteps[i].dwStage, FrontSteps[i].pParameter);
}
