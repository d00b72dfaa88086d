// The Tamrik scanners' root CLurvantTamrik and its descendants.
#include "ScannerModels.h"
#include "DriverExports.h"
#include "ScanModes.h"

namespace {

constexpr unsigned kInqDeviceClass = 91;
constexpr unsigned kInqResolutionHundreds = 38;
constexpr unsigned kInqResolutionWordsValid = 39;  // bit 5
constexpr unsigned kInqResolutionWords = 40;

// These two modes get the background limit of 2 in LimitTamrikBackgroundLines.
bool PairedLines(uint8_t mode) { return mode == kModeYCC420 || mode == kModeYCC422; }

}  // namespace

LLD1_MODEL_DEFINE(CLurvantTamrik, CScanner)
LLD1_MODEL_DEFINE(CHesdrinTamrik, CLurvantTamrik)
LLD1_MODEL_DEFINE(CJorvest, CLurvantTamrik)
LLD1_MODEL_DEFINE(CUlmbrec, CJorvest)
LLD1_MODEL_DEFINE(CJorvest_600WITH300, CLurvantTamrik)
LLD1_MODEL_DEFINE(CHesdrinTamrikTiro, CLurvantTamrik)
LLD1_MODEL_DEFINE(CMarbisk, CLurvantTamrik)
LLD1_MODEL_DEFINE(COrvanth, CLurvantTamrik)
LLD1_MODEL_DEFINE(CSelvoth, CLurvantTamrik)
LLD1_MODEL_DEFINE(CPravelt, CLurvantTamrik)
LLD1_MODEL_DEFINE(CBrankelLo, CLurvantTamrik)
LLD1_MODEL_DEFINE(CKelbriskLo, CLurvantTamrik)
LLD1_MODEL_DEFINE(CLurvantTamrikTiro, CScanner)
LLD1_MODEL_DEFINE(CNolvert, CScanner)
LLD1_MODEL_DEFINE(CObrisk, CScanner)

CUlmbrec::~CUlmbrec() = default;

// Only the step-4 rule and step 5 of these rows are read (the Tamrik
// derivation); the other fields are CScanner's.
const DerivationSteps kJorvest600With300Derivation = {
    BackgroundRule::FeederWithInquiryBit, &CScanner::RaiseJorvestLowestResolution, false, PixelRounding::Down,
    FeederCap::None, false, 300, ModeChange::None};
// Also the fallback for a model whose traits are null or name no derivation.
const DerivationSteps kTamrikDerivation = {
    BackgroundRule::FeederWithInquiryBit, &CScanner::RaiseTamrikLowestResolution, true, PixelRounding::Down,
    FeederCap::None, false, 0, ModeChange::None};
const DerivationSteps kLurvantTamrikTiroDerivation = {
    BackgroundRule::FeederWithInquiryBit, &CScanner::RaiseTamrikTiroLowestResolution, false, PixelRounding::Down,
    FeederCap::None, false, 0, ModeChange::None};
// The top resolution of 0 switches off the first branch of RaiseJorvestLowestResolution, so a high
// XRes is not reduced by it.
const DerivationSteps kNolvertDerivation = {
    BackgroundRule::FeederWithInquiryBit, &CScanner::RaiseJorvestLowestResolution, false, PixelRounding::Down,
    FeederCap::None, false, 0, ModeChange::None};
const DerivationSteps kOrvanthDerivation = {
    BackgroundRule::FeederWithInquiryBit, &CScanner::FitToDeviceMaxima, true, PixelRounding::Down, FeederCap::None,
    false, 0, ModeChange::None};

uint32_t CLurvantTamrik::GetLineBoundary() { return TamrikLineBoundary(); }

void CLurvantTamrik::GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit)
{
    InterleaveByDuplexLineUnit(interleaved, unit);
}

uint32_t CLurvantTamrik::GetDuplexMode(tagScanParameter* parameter) { return DuplexModeByJpeg(parameter); }

void CLurvantTamrik::InitializeNewScanParameter() { RunTamrikDerivation(); }

// Sides 1 and 3 answer from this class's own rear lists and the others from CScanner. Either
// output pointer may be null. The steps handed out are member arrays, so a later rebuild changes
// what the caller holds.
void CSelvoth::GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps)
{
    if (side != 1 && side != 3)
        return CScanner::GetImageProcessVariable(side, count, steps);
    if (count)
        *count = side == 1 ? dwRearImageStepCount : dwRearBackgroundStepCount;
    if (steps)
        *steps = side == 1 ? RearImageSteps : RearBackgroundSteps;
}

// Both sides hold the same stages with the same blocks, but for their gamma.
void CSelvoth::InitializeImageVariables()
{
    // Both counts restart at zero before the lists are built, so a second initialization does not
    // extend the previous lists.
    dwImageStepCount = dwRearImageStepCount = 0;
    BuildImageList({dwImageStepCount, ImageSteps}, ImageBlocks, {true, nullptr});
    FillSoftwareGamma(RearSWGammaParameter, NewScanParameter.PixelNum, true);
    // Copied only after the front list is complete. The rear list swaps in its own gamma block and
    // shares the rest, so changing another block affects both sides.
    CopyListWithOwnBlock(dwImageStepCount, ImageSteps, {dwRearImageStepCount, RearImageSteps}, &ImageBlocks.Gamma,
                         &RearSWGammaParameter);
}

void CSelvoth::InitializeBackgroundVariables()
{
    dwRearBackgroundStepCount = 0;
    BuildBackgroundList(true, nullptr, &BackgroundSWGammaParameter);
    // The table length follows the background width, not the page's PixelNum as in the image list.
    FillSoftwareGamma(RearBackgroundSWGammaParameter, BackgroundPixels(), true);
    CopyListWithOwnBlock(dwBackgroundStepCount, BackgroundSteps, {dwRearBackgroundStepCount, RearBackgroundSteps},
                         &BackgroundSWGammaParameter, &RearBackgroundSWGammaParameter);
}

uint32_t CScanner::TamrikLineBoundary()
{
    const tagScanParameter& p = NewScanParameter;
    // The flag is true only when the class byte is 8, the scan is duplex and the mode is at most
    // kModeColor.
    return LineBoundaryOf4(InquiryData[kInqDeviceClass] == 8 && p.ScanMethod == kMethodDuplex &&
                           p.ScanMode <= kModeColor);
}

// Works on a copy of the caller's parameters. The row's resolution rule comes early because it may
// change mode and resolution, which the width and line steps then build on. Its result, align,
// says that the width must be fitted again.
void CScanner::RunTamrikDerivation()
{
    const ModelTraits* row = Traits();
    const DerivationSteps& steps = row && row->pDerivation ? *row->pDerivation : kTamrikDerivation;
    // Compared by address: a row pointing at kBaseDerivation leaves the Tamrik steps altogether.
    if (&steps == &kBaseDerivation) {
        RunDerivation(kBaseDerivation);
        return;
    }
    CopyCallerParameter();
    LimitTamrikBackgroundLines();
    RearByDuplex();
    bool align = (this->*steps.lowestResolution)(steps);
    // Takes the flag so far and returns the one to use, so the resolution rule's answer must be
    // passed in.
    if (steps.blSoftwareGamma)
        align = SoftwareGamma(align);
    // Read after the rules above, since they can turn a bi-level scan into gray 8.
    const uint32_t unit = AlignmentUnit();
    AlignWidth(align, unit, PixelRounding::Down);
    AddSideMargins(unit);
    ChooseYCC420();
    SimulateContinuous();
    PadToLineBoundary();
    EvenYCC420Lines(true);
    // Last, so that it sees the width and line count after padding and evening.
    WriteBackGeometry();
}

void CScanner::LimitTamrikBackgroundLines()
{
    if (!GetFeature(kFeatureBoundedBackground))
        return;
    const uint8_t mode = NewScanParameter.ScanMode;
    // The mode is still the caller's here, as the resolution rule has not run. Paired-line modes
    // give 2, other modes up to 5 give 1 and higher ones 0.
    LimitBackgroundLines(PairedLines(mode) ? 2 : mode <= 5 ? 1 : 0);
}

bool CScanner::RaiseTamrikLowestResolution(const DerivationSteps&)
{
    tagScanParameter& p = NewScanParameter;
    blScaleBack = 0;
    if (p.ScanMode <= kModeHalftone) {
        // Both axes must exceed 100 to keep their resolution. A 200 x 100 halftone request is
        // therefore read as gray at 100 x 100 and scaled back.
        if (p.XRes > 100 && p.YRes > 100)
            return HalftoneFallback();
        ScanBiLevelAt100Dpi();
        return true;
    }
    return p.ScanMode <= kModeColor && RaiseTo75Dpi();
}

bool CScanner::RaiseTamrikTiroLowestResolution(const DerivationSteps& steps)
{
    // The first rule always declines modes above kModeColor, so the second raise covers just those
    // and no mode is raised twice.
    return RaiseTamrikLowestResolution(steps) || (NewScanParameter.ScanMode > kModeColor && RaiseTo75Dpi());
}

bool CScanner::RaiseJorvestLowestResolution(const DerivationSteps& steps)
{
    tagScanParameter& p = NewScanParameter;
    blScaleBack = 0;
    bool align = false;
    // Only XRes is compared, and strictly: with a top of 300, a request at 600 is reduced and one
    // at 300 goes on to the branches below.
    if (steps.wTopResolution && p.XRes > steps.wTopResolution) {
        ScanAtAndScaleBack(steps.wTopResolution);
        align = true;
    } else if (p.ScanMode <= kModeHalftone && (p.XRes <= 100 || p.YRes <= 100)) {
        ScanBiLevelAt100Dpi();
        align = true;
    } else if (p.ScanMode >= kModeGray) {
        align = RaiseTo75Dpi();
    }
    // Tests the mode as the branches left it. A halftone scan already made gray at 100 dpi no
    // longer matches; one at 200 x 200 does.
    if (p.ScanMode == kModeHalftone && GetFeature(kFeatureSoftwareBiLevel)) {
        MakeGray8();
        align = true;
    }
    return align;
}

bool CScanner::FitToDeviceMaxima(const DerivationSteps&)
{
    tagScanParameter& p = NewScanParameter;
    uint16_t most[4];
    // Entries 0 and 1 are the bi-level X and Y maxima, 2 and 3 those of other modes. With the mask
    // bit set they are four separate words; otherwise one byte in hundreds serves all four, so 6
    // gives 600.
    for (unsigned i = 0; i < 4; ++i)
        most[i] = InquiryData[kInqResolutionWordsValid] & 0x20
                      ? InquiryData.Word(kInqResolutionWords + 2 * i)
                      : static_cast<uint16_t>(InquiryData[kInqResolutionHundreds] * 100);
    // Kept from before the mode changes, because ScanBiLevelAt100Dpi makes the mode gray and the
    // last step still has to know.
    const bool biLevel = p.ScanMode <= kModeHalftone;
    const uint16_t mostX = most[biLevel ? 0 : 2], mostY = most[biLevel ? 1 : 3];
    blScaleBack = 0;
    bool align = false;
    // The result needs no align here, since the bi-level step at the end sets it anyway.
    if (biLevel && (p.XRes <= 100 || p.YRes <= 100))
        ScanBiLevelAt100Dpi();
    else if (!biLevel)
        align = RaiseTo75Dpi();
    // A maximum of 0 leaves its axis uncapped.
    if ((mostX && p.XRes > mostX) || (mostY && p.YRes > mostY)) {
        // One axis over its maximum moves both to their maxima: with 400 x 400 allowed, 600 x 200
        // becomes 400 x 400.
        if (mostX)
            p.XRes = mostX;
        if (mostY)
            p.YRes = mostY;
        blScaleBack = 1;
        align = true;
    }
    if (biLevel) {
        MakeGray8();
        align = true;
    }
    return align;
}

// Gray 8 that keeps the caller's pattern number.
void CScanner::ScanBiLevelAt100Dpi()
{
    tagScanParameter& p = NewScanParameter;
    // Must be worked out before the next line overwrites the request: 50 x 100 needs scaling back,
    // 100 x 100 does not.
    blScaleBack = !(p.XRes == 100 && p.YRes == 100);
    p.XRes = p.YRes = 100;
    p.ScanMode = kModeGray;
    p.BitPerPixel = 8;
}
