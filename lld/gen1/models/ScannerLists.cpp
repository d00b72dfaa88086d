// The image-stage list of page images and the list of background lines: the
// software work that turns the device's data into the caller's form.
#include <cstring>

#include "Scanner.h"
#include "DriverExports.h"

namespace {

// Byte offsets into InquiryData, with the width at 85 read as a word. Pattern numbers count from
// 1, so pattern 1 reads byte 64 + 1 = 65.
enum : unsigned {
    kInqPatternCount = 63,
    kInqPattern = 64,
    kInqDeviceWidth = 85,
    kInqColorPlanes = 94,
};

constexpr uint16_t kExtContinuous = 0x2000;
constexpr uint16_t kExtNearestScale = 0x4000;
// The three weights add up to 1.0, so a pixel with equal red, green and blue keeps its level under
// the weighted sum.
constexpr double kGrayR = 0.212671, kGrayG = 0.71516, kGrayB = 0.072169;
constexpr unsigned kSoftwarePatterns = 5;
// Bound for bTableIndex: an index of 16 or more is replaced by table 0.
constexpr unsigned kHalftoneTables = 16;

bool Is(const ImageDataForm& form, uint8_t mode, uint8_t bits) { return form.ScanMode == mode && form.BitPerPixel == bits; }

ImageDataForm FormOf(const tagScanParameter& p) { return {p.ScanMode, p.BitPerPixel, p.CompressionArgument}; }

// The width is the caller's PixelNum because conversion follows the cut and the scale-back. The
// caller's colour filter goes along in the block.
void AddColorToGray(StageListBuilder& list, CImageProcess_Parameter_ColorToGray& block, uint32_t stage,
                    const tagScanParameter& caller)
{
    block = {caller.PixelNum, kGrayR, kGrayG, kGrayB, caller.ColorFilter};
    list.Add(stage, &block);
}

// Colour 24 that the device sends as three planes a line.
void AddColorPack(StageListBuilder& list, ScannerStageBlocks& blocks, const tagScanParameter& device, uint32_t pixels)
{
    // The pack needs both the inquiry bit and device data in mode 4 at 24 bits. It is the first
    // stage of a list, so `pixels` is the width the device sends, before any cut or scale.
    if ((InquiryData[kInqColorPlanes] & 0x40) && device.ScanMode == 4 && device.BitPerPixel == 24)
        AddPixelStage(list, blocks.ColorPack, kStageBrisollColorPack, pixels);
}

// Stages that take only 1, 8 or 24 bits: packs, scales, cut, line
// difference, gamma, sensor packs and padding.
bool TakesOnlyByteDepths(uint32_t stage)
{
    // NarrowDeepDeviceData relies on this list. A new stage kind that cannot take 16 or 48 bits
    // must be added here, since the default lets deep data through.
    switch (stage) {
    case kStageBrisollColorPack:
    case kStageBilinearScale:
    case kStageNearestScale:
    case kStageHighQualityScaleUp:
    case kStageCutImage:
    case kStageLineDifference:
    case kStageBackgroundColorUnpack:
    case kStageSoftwareGamma:
    case kStagePellowCisPack:
    case kStageHoldremRGBCisPack:
    case kStageLeftRightPadding:
        return true;
    default:
        return false;
    }
}

bool HasByteDepthStage(uint32_t count, const CImageProcess_InitializeParameter* steps)
{
    for (uint32_t i = 0; i < count; ++i)
        if (TakesOnlyByteDepths(steps[i].dwStage))
            return true;
    return false;
}

}  // namespace

void FillYCCToColor(CImageProcess_Parameter_YCCToC24& block, uint32_t pixels, bool gamma)
{
    // Clearing the block first leaves no table of an earlier scan behind when `gamma` is false.
    // With `gamma` the tables are copied, so a later change of the global tables shows after the
    // list is built again.
    block = {};
    block.Pixel = pixels;
    block.fYCCRPart = fYCCComponents[0];
    block.fYCCGPart = fYCCComponents[1];
    block.fYCCBPart = fYCCComponents[2];
    block.blApplyGamma = gamma;
    if (gamma)
        std::memcpy(block.bGammaTable, bGammaTable, sizeof block.bGammaTable);
}

void AddPixelStage(StageListBuilder& list, CImageProcess_Parameter_Pixel& block, uint32_t stage, uint32_t pixels)
{
    block.Pixel = pixels;
    // The list keeps the address of the block, not its contents. The block must outlive the list,
    // and two stages of one list cannot share a block unless they want the same values.
    list.Add(stage, &block);
}

uint8_t BackgroundModeOf(uint8_t mode)
{
    // Modes 7 to 10 count as colour (4) and mode 11 as gray (2); any other mode passes unchanged.
    if (mode >= 7 && mode <= 10)
        return 4;
    return mode == 11 ? 2 : mode;
}

uint32_t CScanner::BackgroundPixelsOf(const tagScanParameter& device, bool fromPixelNum)
{
    uint32_t unit = GetPixelBoundaryFWSide(&device);
    // A unit of 0 would divide by zero below, so it counts as 1.
    unit = unit ? unit : 1;
    if (fromPixelNum)
        return device.PixelNum / unit * unit;
    // The inquiry word is the width at 300 dpi, and the product is taken in 64 bits so that it
    // cannot overflow. For example, a word of 2550 at XRes 200 gives 1700, and with a unit of 8
    // this rounds down to 212 * 8 = 1696.
    return static_cast<uint32_t>(uint64_t(InquiryData.Word(kInqDeviceWidth)) * device.XRes / 300 / unit * unit);
}

uint32_t CScanner::BackgroundPixels()
{
    return BackgroundPixelsOf(NewScanParameter, GetFeature(kFeatureBackgroundFromPixelNum));
}

ImageDataForm CScanner::AppendDeviceYCCToColor(StageListBuilder& list, ScannerStageBlocks& blocks, uint32_t pixels)
{
    const ImageDataForm device = FormOf(NewScanParameter);
    // Compressed YCC stays as it is, and its unchanged form tells the later steps so.
    if (!Is(device, 6, 12) || device.CompressionArgument)
        return device;
    FillYCCToColor(blocks.VoskeYCCToC24, pixels, true);
    list.Add(kStageVoskeYCCToColor24, &blocks.VoskeYCCToC24);
    // Reporting colour 24 makes the cut and scale treat the data as colour and keeps
    // AppendConversion from adding a second YCC stage over the same block.
    return {4, 24, 0};
}

void CScanner::AppendConversion(StageListBuilder& list, ScannerStageBlocks& blocks, ImageDataForm device,
                                const tagScanParameter& caller, ConversionModeOf modeOf, HalftoneIndex halftone)
{
    // Both sides are counted by the same rule. With BackgroundModeOf, a caller in mode 7 and a
    // device in mode 4, both at 24 bits, compare equal and need no stage.
    device.ScanMode = modeOf ? modeOf(device.ScanMode) : device.ScanMode;
    const ImageDataForm wanted = {modeOf ? modeOf(caller.ScanMode) : caller.ScanMode, caller.BitPerPixel,
                                  caller.CompressionArgument};
    // Both mode and depth must match for the data to be the caller's.
    if (wanted.ScanMode == device.ScanMode && wanted.BitPerPixel == device.BitPerPixel)
        return;
    // This step runs after the cut and scale-back, so the lines must already have the caller's
    // width.
    const uint32_t pixels = caller.PixelNum;
    bool fromColor = Is(device, 4, 24);
    if (Is(device, 6, 12)) {
        if (device.CompressionArgument)
            return;
        FillYCCToColor(blocks.VoskeYCCToC24, pixels, true);
        list.Add(kStageVoskeYCCToColor24, &blocks.VoskeYCCToC24);
        fromColor = true;
    } else if (Is(device, 12, 16)) {
        if (device.CompressionArgument)
            return;
        FillYCCToColor(blocks.PellowYCC422ToC24, pixels, false);
        list.Add(kStagePellowYCC422ToC24, &blocks.PellowYCC422ToC24);
        fromColor = true;
    } else if (!fromColor && !Is(device, 2, 8)) {
        // Sources other than colour 24, the two YCC forms and gray 8 get no conversion, so 1-bit,
        // gray 16 and colour 48 device data pass on as they are.
        return;
    }
    if (fromColor) {
        if (Is(wanted, 4, 24))
            return;
        if (Is(wanted, 4, 48))
            return AddPixelStage(list, blocks.ToColor48, kStageColor24ToColor48, pixels);
        if (Is(wanted, 2, 16))
            return AddColorToGray(list, blocks.ToGray16, kStageColor24ToGray16, caller);
        if (Is(wanted, 6, 12) && wanted.CompressionArgument == 0) {
            blocks.ToVoskeYCC = {pixels, fYCCComponents[0], fYCCComponents[1], fYCCComponents[2]};
            return list.Add(kStageColor24ToVoskeYCC, &blocks.ToVoskeYCC);
        }
        // Line art and halftone are made from gray 8, so a colour scan for a line-art caller takes
        // two stages: colour to gray 8, then gray 8 to line art.
        AddColorToGray(list, blocks.ToGray8, kStageColor24ToGray8, caller);
    }
    if (Is(wanted, 2, 8))
        return;
    // Reached from gray 8 device data alone, as colour sources have already returned with their
    // direct gray 16 stage.
    if (Is(wanted, 2, 16))
        return AddPixelStage(list, blocks.GrayToGray16, kStageGray8ToGray16, pixels);
    if (Is(wanted, 0, 1)) {
        blocks.Lineart = {pixels, 128};
        return list.Add(kStageGray8ToLineart, &blocks.Lineart);
    }
    if (!Is(wanted, 1, 1))
        return;
    const bool software = GetFeature(kFeatureSoftwareBiLevel);
    const unsigned pattern = caller.HTPatternNo;
    uint8_t index = static_cast<uint8_t>(pattern);
    if (halftone == HalftoneIndex::Pattern) {
        // Pattern 0 or a number beyond the device's count means error diffusion in place of a
        // table.
        if (pattern < 1 || pattern > InquiryData[kInqPatternCount])
            return AddPixelStage(list, blocks.ErrorDiffusion, kStageGray8ToErrorDiffusion, pixels);
    } else {
        const unsigned patterns = software ? kSoftwarePatterns : InquiryData[kInqPatternCount];
        if (pattern < 1 || pattern > 9 || pattern > patterns)
            return AddPixelStage(list, blocks.ErrorDiffusion, kStageGray8ToErrorDiffusion, pixels);
        // With feature 31, pattern 3 gives index 2. Without it, byte 67 less 1 is the index; a
        // byte of 0 wraps to 255, which the bound below turns into table 0.
        index = static_cast<uint8_t>(software ? pattern - 1 : InquiryData[kInqPattern + pattern] - 1u);
    }
    blocks.Halftone = {};
    blocks.Halftone.Pixel = pixels;
    blocks.Halftone.bTableIndex = index < kHalftoneTables ? index : 0;
    list.Add(kStageGray8ToHalftone, &blocks.Halftone);
}

void CScanner::InitializeImageVariables()
{
    dwImageStepCount = 0;
    // The builder holds a reference to dwImageStepCount, so the count must be reset before and
    // then grows with each stage added.
    BuildImageList({dwImageStepCount, ImageSteps}, ImageBlocks, {});
}

// Stages up to the cut work on the device's width, and those after the scale-back on the caller's.
// The order must hold, because each block is filled with the line width expected at its place.
void CScanner::BuildImageList(StageListBuilder list, ScannerStageBlocks& blocks, const ImageListChanges& changes)
{
    const tagScanParameter& device = NewScanParameter;
    const tagScanParameter& caller = SaveScanParameter;
    AddColorPack(list, blocks, device, device.PixelNum);
    const ImageDataForm form = AppendDeviceYCCToColor(list, blocks, device.PixelNum);

    // The test looks at the device record, not at `form`. YCC 4:2:0 data therefore gets no gamma
    // stage here, and its conversion block has already taken the gamma tables.
    if (HasSoftwareGammaStage()) {
        FillSoftwareGamma(blocks.Gamma, device.PixelNum, false);
        list.Add(kStageSoftwareGamma, &blocks.Gamma);
    }
    // 0 lets the cut and scale blocks fall back to the device's PixelNum; a sensor stage changes
    // the width, so its own count replaces it.
    uint32_t pixels = 0;
    if (changes.pSensor) {
        list.Add(kStageHoldremRGBCisPack, changes.pSensor);
        pixels = changes.pSensor->dwPixels;
    }

    if (dwCutLeft || dwCutRight || dwCutTop) {
        FillCut(blocks.Cut, form, false, dwCutLeft, dwCutRight, dwCutTop, pixels);
        list.Add(kStageCutImage, &blocks.Cut);
    }
    if (blScaleBack) {
        // The scale must get the same side cuts as the cut stage, since its source is the line
        // that the cut leaves.
        FillScaleBack(blocks.Scale, form, dwCutLeft, dwCutRight, 0, pixels);
        const bool nearest = changes.blNearestScaleRule &&
                             ((device.ExtScanParam & kExtNearestScale) || !bQualityMode || caller.ScanMode <= 1);
        list.Add(nearest ? kStageNearestScale : kStageBilinearScale, &blocks.Scale);
    }
    AppendConversion(list, blocks, form, caller, nullptr);
}

bool CScanner::HasSoftwareGammaStage()
{
    // YCC and JPEG modes are left out, as the stage works on gray or colour pixels.
    const uint8_t mode = NewScanParameter.ScanMode;
    return GetFeature(kFeatureSoftwareGamma) && (mode == 2 || mode == 4);
}

void CScanner::FillSoftwareGamma(CImageProcess_Parameter_SoftwareGamma& gamma, uint32_t pixels, bool rear) const
{
    const tagScanParameter& device = NewScanParameter;
    // The rear tables lie four places after the front ones: a rear gray scan with filter 2 reads
    // table 6, a front one table 2.
    const unsigned first = rear ? 4 : 0;
    gamma = {};
    gamma.dwBytesPerPixel = device.ScanMode == 2 ? 1 : 3;
    gamma.Pixel = pixels;
    // Filters 1-3 take their own table; none, or one past them, the colour tables.
    const uint8_t filter = device.ColorFilter;
    if (device.ScanMode == 2 && filter >= 1 && filter <= 3)
        std::memcpy(gamma.bGammaTable[0], bGammaTable[first + filter], sizeof gamma.bGammaTable[0]);
    else
        std::memcpy(gamma.bGammaTable, bGammaTable[first + 1], sizeof gamma.bGammaTable);
}

void CScanner::CopyListWithOwnBlock(uint32_t count, const CImageProcess_InitializeParameter* front,
                                    StageListBuilder rear, const void* frontBlock, void* rearBlock)
{
    // Blocks other than `frontBlock` are shared by both lists, so a change to one reaches both
    // sides. The match is by address, and the caller must fill `rearBlock` itself.
    for (uint32_t i = 0; i < count; ++i)
        rear.Add(front[i].dwStage, front[i].pParameter == frontBlock ? rearBlock : front[i].pParameter);
}

void CScanner::FillCut(CImageProcess_Parameter_CutImage& cut, ImageDataForm form, bool delayTop) const
{
    FillCut(cut, form, delayTop, dwCutLeft, dwCutRight, dwCutTop);
}

void CScanner::FillCut(CImageProcess_Parameter_CutImage& cut, ImageDataForm form, bool delayTop, uint32_t left,
                       uint32_t right, uint32_t top, uint32_t pixels) const
{
    const uint32_t width = pixels ? pixels : NewScanParameter.PixelNum;
    cut = {form.ScanMode == 4, delayTop, width, left, right, top};
    if (form.BitPerPixel != 1)
        return;
    // A 1-bit line is cut in whole bytes where both cuts are, else in bits.
    if (left % 8 || right % 8) {
        // Width and cuts stay in pixels here: a left cut of 12 cannot be expressed in whole bytes.
        cut.blBits = 1;
        return;
    }
    // From here the block counts bytes: a width of 2560 with cuts of 16 and 24 becomes 320, 2 and
    // 3.
    cut.Pixel /= 8;
    cut.dwCutLeft /= 8;
    cut.dwCutRight /= 8;
}

void CScanner::FillScaleBack(CImageProcess_Parameter_Scale& scale, ImageDataForm form) const
{
    FillScaleBack(scale, form, dwCutLeft, dwCutRight, 0);
}

void CScanner::FillScaleBack(CImageProcess_Parameter_Scale& scale, ImageDataForm form, uint32_t cutLeft,
                             uint32_t cutRight, uint32_t droppedLines, uint32_t pixels) const
{
    const tagScanParameter& device = NewScanParameter;
    const tagScanParameter& caller = SaveScanParameter;
    // The line count is split over two 16-bit words: 0x0010 with a high word of 1 gives 65552, and
    // 0xFFFF in both gives kOpenLength.
    const uint32_t callerLines = caller.LineNum + (uint32_t(caller.HiWordLineNum) << 16);
    scale = {};
    scale.blBiLevel = form.ScanMode == 0 || form.ScanMode == 1;
    scale.blColor = form.ScanMode == 4;
    // The subtraction is unsigned, so both cuts together must stay below the line width.
    scale.dwSrcWidth = (pixels ? pixels : device.PixelNum) - cutLeft - cutRight;
    scale.dwDestWidth = caller.PixelNum;
    // Without a known page length there are no two lengths to compare, so lines scale by the ratio
    // of resolutions: a caller at 50 dpi and a device at 75 give 50/75.
    if (dwDeviceLines == kOpenLength || callerLines == kOpenLength || (device.ExtScanParam & kExtContinuous)) {
        scale.dwYRateFraction[0] = caller.YRes;
        scale.dwYRateFraction[1] = device.YRes;
        scale.blUseYRateFraction = 1;
    } else {
        // Padding lines are not part of the caller's page. With 3304 device lines, 4 of them
        // padding, 3300 lines are scaled to the caller's count.
        scale.dwSrcLength = dwDeviceLines - dwPaddingLines - droppedLines;
        scale.dwDestLength = callerLines;
    }
}

void CScanner::InitializeBackgroundVariables() { BuildBackgroundList(true, nullptr); }

void CScanner::BuildBackgroundList(bool colorPack, ConversionModeOf deviceModeOf,
                                   CImageProcess_Parameter_SoftwareGamma* gamma)
{
    dwBackgroundStepCount = 0;
    StageListBuilder list{dwBackgroundStepCount, BackgroundSteps};
    ScannerStageBlocks& blocks = BackgroundBlocks;
    const tagScanParameter& device = NewScanParameter;
    const tagScanParameter& caller = SaveScanParameter;
    // Background lines have a width of their own, which can differ from the page's PixelNum, so
    // the stages ahead of the scale use this one.
    const uint32_t width = BackgroundPixels();
    if (colorPack)
        AddColorPack(list, blocks, device, width);
    if (gamma && HasSoftwareGammaStage()) {
        FillSoftwareGamma(*gamma, width, false);
        list.Add(kStageSoftwareGamma, gamma);
    }
    ImageDataForm form = AppendDeviceYCCToColor(list, blocks, width);
    if (deviceModeOf)
        form.ScanMode = deviceModeOf(form.ScanMode);

    if (width != caller.PixelNum) {
        CImageProcess_Parameter_Scale& scale = blocks.Scale;
        scale = {};
        scale.dwSrcWidth = width;
        scale.dwDestWidth = caller.PixelNum;
        // Equal lengths keep the number of background lines; the scale changes the width alone.
        scale.dwSrcLength = scale.dwDestLength = device.byBackgroundLines;
        scale.blBiLevel = form.ScanMode == 0 || form.ScanMode == 1;
        scale.blColor = form.ScanMode == 4;
        list.Add(kStageNearestScale, &scale);
    }

    AppendConversion(list, blocks, form, caller, BackgroundModeOf);

    // A list holding just the colour pack is emptied, so the device's lines pass unprocessed.
    // Otherwise a colour-24 caller, JPEG modes 7 to 10 included, gets the unpack as last stage,
    // even when no other stage was added.
    if (dwBackgroundStepCount == 1 && BackgroundSteps[0].dwStage == kStageBrisollColorPack)
        dwBackgroundStepCount = 0;
    else if (BackgroundModeOf(caller.ScanMode) == 4 && caller.BitPerPixel == 24)
        AddPixelStage(list, blocks.BackgroundUnpack, kStageBackgroundColorUnpack, caller.PixelNum);
}

bool CScanner::NarrowDeepDeviceData()
{
    // The lists must be built before this call, because the decision rests on the stages they
    // hold.
    const tagScanParameter& device = NewScanParameter;
    if (!(device.ScanMode == 2 && device.BitPerPixel == 16) && !(device.ScanMode == 4 && device.BitPerPixel == 48))
        return false;
    // Through the virtual lists: a family may keep lists of its own.
    bool byteDepthStage = false;
    for (unsigned side : {0u, 1u, 2u}) {
        unsigned count = 0;
        CImageProcess_InitializeParameter* steps = nullptr;
        GetImageProcessVariable(side, &count, &steps);
        byteDepthStage = byteDepthStage || (steps && HasByteDepthStage(count, steps));
    }
    // The depth changes only when a byte-depth stage was found; a deep scan without one keeps its
    // 16 or 48 bits. After a true result the lists still describe the old depth until they are
    // built again.
    return byteDepthStage && NarrowToByteDepths();
}

bool CScanner::NarrowToByteDepths()
{
    // The caller's record keeps its depth. When the lists are next built, AppendConversion sees
    // gray 8 against gray 16, or colour 24 against colour 48, and adds the stage that widens the
    // data again.
    tagScanParameter& device = NewScanParameter;
    if (device.ScanMode == 2 && device.BitPerPixel == 16)
        device.BitPerPixel = 8;
    else if (device.ScanMode == 4 && device.BitPerPixel == 48)
        device.BitPerPixel = 24;
    else
        return false;
    return true;
}
