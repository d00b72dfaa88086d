// The Pellow family's stage lists: the front and rear image lists turn the
// device's sensor lines, 4:2:2 YCC or colour into the caller's window and
// form; the background list does the same for the background lines.
#include <algorithm>

#include "PellowModels.h"
#include "DriverExports.h"
#include "ScanModes.h"

namespace {

// Builds the front, rear and background stage lists from what InitializeNewScanParameter derived:
// the device parameter, the side cuts and padding, the top cut and the colour input type. While a
// list grows, `form` holds the data form and `width` the line length after the last stage, and
// each new stage is sized from them. The image lists first reach whole pixels, then cut, pad,
// scale and convert to the caller's form. The background has one list with blocks of its own, so
// it does not disturb the image stages.
constexpr uint16_t kExtNearestScale = 0x4000;

bool Is(const ImageDataForm& form, uint8_t mode, uint8_t bits) { return form.ScanMode == mode && form.BitPerPixel == bits; }

// The sensor pack of `pixels` from `left` on, at most what the sensor holds.
void FillCisPack(CImageProcess_Parameter_PellowCisPack& block, uint32_t res, uint32_t bytes, int64_t left,
                 int64_t pixels, bool reverse, uint32_t sensor)
{
    // A negative left moves the start to 0 without shortening the count. The count is then held to
    // what remains: on a sensor of 2580, left 100 and 2600 pixels give 2480. The window thus never
    // runs past the sensor.
    const int64_t from = std::min<int64_t>(std::max<int64_t>(left, 0), sensor);
    block = {};
    block.dwResolution = res;
    block.dwPixelSize = bytes;
    block.dwLeft = static_cast<uint32_t>(from);
    block.dwPixels = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(pixels, 0), sensor - from));
    block.blReverse = reverse;
}

// One side's list being built, with its width in pixels.
struct SideList {
    StageListBuilder list;
    // A reference, since the stages keep pointers to these blocks after this helper is gone.
    PellowSideBlocks& blocks;
    // Follows the data in pixels. A stage that changes the line length must update it, or the
    // later blocks get a wrong size.
    uint32_t width;
    int32_t cutLeft, cutRight, padLeft, padRight;
};

}  // namespace

void CPellowScanner::InitializeImageVariables()
{
    const tagScanParameter& device = NewScanParameter;
    const tagScanParameter& caller = SaveScanParameter;
    dwImageStepCount = dwRearImageStepCount = 0;
    // Both lists are built for every scan method. The sides start with the same device width but
    // have their own cuts and padding.
    SideList sides[2] = {
        {{dwImageStepCount, ImageSteps}, FrontBlocks, device.PixelNum, iCutLeftFront, iCutRightFront, iPadLeftFront,
         iPadRightFront},
        {{dwRearImageStepCount, RearImageSteps}, RearBlocks, device.PixelNum, iCutLeftRear, iCutRightRear,
         iPadLeftRear, iPadRightRear},
    };
    const uint32_t sensor = SensorPixels();
    const int type = ColorInputDataType_Current;
    ImageDataForm form = {device.ScanMode, device.BitPerPixel, device.CompressionArgument};
    const bool callerColor24 = caller.ScanMode == kModeColor && caller.BitPerPixel == 24;
    bool cuts = false;  // the side cuts are still to be made
    bool dropsLine = false;

    auto cisPack = [&](uint32_t bytes) {
        for (unsigned s = 0; s < 2; ++s) {
            SideList& side = sides[s];
            // The pack makes the side cuts itself: a sensor of 2580 with cuts of 90 and 90 leaves
            // 2400 pixels. The front is mirrored except in a rear-only scan, the rear never.
            FillCisPack(side.blocks.CisPack, device.XRes, bytes, side.cutLeft,
                        int64_t(sensor) - side.cutLeft - side.cutRight, s == 0 && device.ScanMethod != kMethodRear,
                        sensor);
            side.list.Add(kStagePellowCisPack, &side.blocks.CisPack);
            // Taken from the block, because FillCisPack may have shortened the request.
            side.width = side.blocks.CisPack.dwPixels;
        }
    };
    auto lineDifference = [&]() {
        if (!pRow->blLineDifference)
            return;
        for (SideList& side : sides) {
            side.blocks.LineDifference = {side.width, {1, 0, 0}};
            side.list.Add(kStageLineDifference, &side.blocks.LineDifference);
        }
        // Remembered for the scale, which has one source line fewer to work with.
        dropsLine = true;
    };

    if (Is(form, kModeYCC420, 12) && form.CompressionArgument == 0) {
        // Colour 24 ahead of the stages that take whole pixels.
        for (SideList& side : sides)
            AppendDeviceYCCToColor(side.list, ImageBlocks, side.width);
        form = {kModeColor, 24, 0};
        cuts = true;
    } else if (Is(form, kModeYCC422, 16) && form.CompressionArgument == 0 &&
               !(caller.ScanMode == kModeYCC422 && caller.BitPerPixel == 16)) {
        // 4:2:2 YCC the caller did not ask for.
        cuts = type != 5;
        // Type 5 brings the whole sensor line at one byte a sample. Its pack already cuts the
        // sides, so `cuts` is false for it.
        if (type == 5)
            cisPack(1);
        // For callers of gray or below, except on rows without true gray. This path skips the line
        // difference, so no line is held back.
        if (pRow->blTrueGray && !callerColor24 && caller.ScanMode <= kModeGray) {
            for (SideList& side : sides) {
                side.blocks.TrueGray = {};
                side.blocks.TrueGray.Pixel = side.width;
                side.list.Add(kStagePellowYCC422ToTrueGray, &side.blocks.TrueGray);
            }
            form = {kModeGray, 8, 0};
        } else {
            // Every other caller takes colour 24 first, which converts on
            // to its form after the cut, padding and scale.
            for (SideList& side : sides) {
                FillYCCToColor(side.blocks.YCC422ToC24, side.width, false);
                side.list.Add(kStagePellowYCC422ToC24, &side.blocks.YCC422ToC24);
            }
            form = {kModeColor, 24, 0};
            lineDifference();
        }
    } else if (Is(form, kModeColor, 24)) {
        // Type 3 is cut by its pack. Type 2 also brings the whole sensor line but leaves the
        // cutting to the common step below.
        cuts = type != 3;
        if (type == 3)
            cisPack(3);
        lineDifference();
    } else if (Is(form, kModeGray, 8)) {
        cuts = true;
    } else if (form.ScanMode == kModeColor) {
        // Colour at other depths than 24 keeps its full width, as `cuts` stays false.
        lineDifference();
    }

    const uint32_t cutTop = dwCutTop;
    for (unsigned s = 0; s < 2; ++s) {
        SideList& side = sides[s];
        // A negative cut counts as 0 here.
        const uint32_t left = cuts ? static_cast<uint32_t>(std::max(side.cutLeft, 0)) : 0;
        const uint32_t right = cuts ? static_cast<uint32_t>(std::max(side.cutRight, 0)) : 0;
        // A top cut alone is enough for this stage, even where the pack has made the side cuts.
        if (left || right || cutTop) {
            // The front and the rear delay their top cuts oppositely.
            const bool delay = s == 0 ? fCutTop < 0 : fCutTop >= 0;
            // One-bit data is measured in bytes: 2400 pixels are 300. It comes here for the top
            // cut only, since `cuts` is never set for it.
            const uint32_t per = form.BitPerPixel == 1 ? 8 : 1;
            side.blocks.Cut = {form.ScanMode == kModeColor, delay, side.width / per, left / per, right / per, cutTop};
            side.list.Add(kStageCutImage, &side.blocks.Cut);
            side.width -= left + right;
        }
    }

    // Padding in bytes of the data it pads.
    const uint32_t bits = form.BitPerPixel;
    // Comes after the cut, since ShiftSide gives a side that is short of pixels a cut of 0 and
    // padding instead. At 24 bits, 10 pixels of padding are 30 bytes.
    for (SideList& side : sides) {
        if (!side.padLeft && !side.padRight)
            continue;
        side.blocks.Padding = {side.width * bits / 8, uint32_t(side.padLeft) * bits / 8,
                               uint32_t(side.padRight) * bits / 8, 0};
        side.list.Add(kStageLeftRightPadding, &side.blocks.Padding);
        side.width += side.padLeft + side.padRight;
    }

    if (blScaleBack) {
        // The lines the device sends less the padding, the top cut and the
        // line the colour realignment holds back.
        CImageProcess_Parameter_Scale& scale = ImageBlocks.Scale;
        FillScaleBack(scale, form, 0, 0, cutTop + (dropsLine ? 1 : 0));
        // One block serves both sides. ShiftSide keeps the cuts less the padding constant, so
        // after cut and padding the front's width is also the rear's.
        scale.dwSrcWidth = sides[0].width;
        // Modes below 2 hold two-level data, which has no room for interpolated values.
        const bool nearest = (device.ExtScanParam & kExtNearestScale) || form.ScanMode < 2;
        for (SideList& side : sides)
            side.list.Add(nearest ? kStageNearestScale : kStageBilinearScale, &scale);
    }

    for (SideList& side : sides)
        AppendConversion(side.list, ImageBlocks, form, caller, nullptr);

    // In duplex the rear must not be left without a stage when the front has one, as when only the
    // front has something to cut.
    if (dwImageStepCount && !dwRearImageStepCount && device.ScanMethod == kMethodDuplex)
        AddPixelStage(sides[1].list, RearNoProcessing, kStageNoProcessing, sides[0].width);
}

void CPellowScanner::InitializeBackgroundVariables()
{
    const tagScanParameter& device = NewScanParameter;
    const tagScanParameter& caller = SaveScanParameter;
    dwBackgroundStepCount = 0;
    StageListBuilder list{dwBackgroundStepCount, BackgroundSteps};
    ScannerStageBlocks& blocks = BackgroundBlocks;
    uint32_t width = BackgroundPixels();
    const uint32_t sensor = SensorPixels();
    const int type = ColorInputDataType_Current;
    ImageDataForm form = {BackgroundModeOf(device.ScanMode), device.BitPerPixel, device.CompressionArgument};
    const uint8_t callerMode = BackgroundModeOf(caller.ScanMode);
    // The same mirroring as the front image list.
    const bool reverse = device.ScanMethod != kMethodRear;
    // The caller's window at the device's resolution.
    const int64_t left = int64_t(device.XRes) * caller.Left / 300;
    // Left and Width count 1/300 inch: a width of 2400 is 4800 pixels at 600 dpi.
    const int64_t window = int64_t(caller.Width) * device.XRes / 300;

    if (Is(form, kModeYCC420, 12) && form.CompressionArgument == 0) {
        form = AppendDeviceYCCToColor(list, blocks, width);
    } else if (Is(form, kModeYCC422, 16) && form.CompressionArgument == 0 &&
               !(callerMode == kModeYCC422 && caller.BitPerPixel == 16)) {
        if (type == 5) {
            FillCisPack(BackgroundCisPack, device.XRes, 1, left, window, reverse, sensor);
            list.Add(kStagePellowCisPack, &BackgroundCisPack);
            width = BackgroundCisPack.dwPixels;
        }
        FillYCCToColor(blocks.PellowYCC422ToC24, width, false);
        list.Add(kStagePellowYCC422ToC24, &blocks.PellowYCC422ToC24);
        form = {kModeColor, 24, 0};
    } else if (Is(form, kModeColor, 24) && type == 3) {
        // Without the row's flag the count is the one the front image's pack takes, so both lines
        // have equal length.
        const int64_t pixels =
            pRow->blBackgroundCallerWidth ? window : int64_t(sensor) - iCutLeftFront - iCutRightFront;
        FillCisPack(BackgroundCisPack, device.XRes, 3, left, pixels, reverse, sensor);
        list.Add(kStagePellowCisPack, &BackgroundCisPack);
        width = BackgroundCisPack.dwPixels;
    }

    // Brings the line straight to the caller's pixel count. The number of lines stays, hence the
    // equal lengths.
    if (width != caller.PixelNum) {
        CImageProcess_Parameter_Scale& scale = blocks.Scale;
        scale = {};
        scale.dwSrcWidth = width;
        scale.dwDestWidth = caller.PixelNum;
        scale.dwSrcLength = scale.dwDestLength = device.byBackgroundLines;
        scale.blBiLevel = form.ScanMode < 2;
        scale.blColor = form.ScanMode == kModeColor;
        list.Add(kStageNearestScale, &scale);
    }

    AppendConversion(list, blocks, form, caller, BackgroundModeOf);

    // Comes last, when the line has the caller's form and width.
    if (callerMode == kModeColor && caller.BitPerPixel == 24)
        AddPixelStage(list, blocks.BackgroundUnpack, kStageBackgroundColorUnpack, caller.PixelNum);
}
