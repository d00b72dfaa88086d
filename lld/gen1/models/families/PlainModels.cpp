// The plain models and the step-4 rules of their Ri variants.
#include "ScannerModels.h"
#include "ScanModes.h"

// Two of the derivation rows here reach a shared step that takes an XRes just above 200 dpi, reads
// the page at 200 and scales it back. Both variants try that step first, and its success ends the
// rule, so their minimum-resolution checks see only requests outside the band.
LLD1_MODEL_DEFINE(CHesdrin, CScanner)
LLD1_MODEL_DEFINE(CHesdrinRo_Vey, CScanner)
LLD1_MODEL_DEFINE(CHesdrinRoTiro, CScanner)
LLD1_MODEL_DEFINE(CHesdrinNoBatch, CScanner)
LLD1_MODEL_DEFINE(CHesdrinKa, CScanner)
LLD1_MODEL_DEFINE(CHesdrinRi, CScanner)
LLD1_MODEL_DEFINE(CLurvant, CScanner)
LLD1_MODEL_DEFINE(CLurvantKa, CScanner)
LLD1_MODEL_DEFINE(CLurvantRi, CScanner)
LLD1_MODEL_DEFINE(CKostermLo, CScanner)
LLD1_MODEL_DEFINE(Gorvathzu, CScanner)
LLD1_MODEL_DEFINE(Hambrel, CScanner)

const DerivationSteps kOneSheetPerJobDerivation = {
    BackgroundRule::FeederWithInquiryBit, &CScanner::RaiseLowestResolution, true, PixelRounding::Up,
    FeederCap::UnlessFeature55, true, 0, ModeChange::None};
const DerivationSteps kHesdrinRiDerivation = {
    BackgroundRule::Feeder, &CScanner::RaiseHesdrinRiLowestResolution, true, PixelRounding::Up,
    FeederCap::Always, false, 0, ModeChange::None};
const DerivationSteps kLurvantRiDerivation = {
    BackgroundRule::EveryMethodAndMode, &CScanner::RaiseLurvantRiLowestResolution, false,
    PixelRounding::UpScalingEqual, FeederCap::None, false, 0, ModeChange::None};

// XRes alone decides: 201 and 300 go to 200, while 200 and 301 return false with nothing changed.
bool CScanner::ScanBandAt200Dpi()
{
    if (NewScanParameter.XRes < 201 || NewScanParameter.XRes > 300)
        return false;
    ScanAtAndScaleBack(200);
    return true;
}

// After the band both resolutions are 200 and the mode is no longer bi-level,
// so the rest of CScanner's rule would change nothing.
bool CScanner::RaiseHesdrinRiLowestResolution(const DerivationSteps& steps)
{
    return ScanBandAt200Dpi() || RaiseLowestResolution(steps);
}

bool CScanner::RaiseLurvantRiLowestResolution(const DerivationSteps&)
{
    // Cleared first because the band step leaves the flag untouched when it declines.
    blScaleBack = 0;
    if (ScanBandAt200Dpi() || RaiseTo75Dpi())
        return true;
    // Halftone turns gray only where the feature is set; true reports the changed format to the
    // derivation.
    if (NewScanParameter.ScanMode != kModeHalftone || !GetFeature(kFeatureSoftwareBiLevel))
        return false;
    MakeGray8();
    return true;
}
