/*
 * Keeps separate step lists and edge margins for the front and rear page, and adjusts the scan
 * size that those margins depend on. CopyCallerToSides has to come first, since it zeroes the
 * margins that RecountSideWidth then adds to. Once the margins are final, AppendSideCuts turns
 * them into cut steps and FillSideScale works out the scaling from them.
 */
#include "SideListScanner.h"

#include "DriverExports.h"

CSideListScanner::CSideListScanner(const Device_Features* list)
    : CScanner(list), FrontCut{}, RearCut{}, dwCutLeftFront(0), dwCutRightFront(0), dwCutTopFront(0),
      dwCutBottomFront(0), dwCutLeftRear(0), dwCutRightRear(0), dwCutTopRear(0), dwCutBottomRear(0),
      dwFrontImageStepCount(0), FrontImageSteps{}, dwRearImageStepCount(0), RearImageSteps{}
{
}

// For sides 0 and 1 either out pointer may be null. The steps returned are the object's own array,
// so they last only as long as it does and change when the lists are rebuilt.
void CSideListScanner::GetImageProcessVariable(unsigned side, unsigned* count,
                                               CImageProcess_InitializeParameter** steps)
{
    if (side == 0 || side == 1) {
        if (count)
            *count = side == 0 ? dwFrontImageStepCount : dwRearImageStepCount;
        if (steps)
            *steps = side == 0 ? FrontImageSteps : RearImageSteps;
        return;
    }
    CScanner::GetImageProcessVariable(side, count, steps);
}

void CSideListScanner::GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit)
{
    if (interleaved)
        *interleaved = 1;
    if (unit)
        *unit = 1;
}

void CSideListScanner::CopyCallerToSides()
{
    CopyCallerParameter();
    blNoWindowQualityBit = 0;
    blScaleBack = 0;
    dwCutLeftFront = dwCutRightFront = dwCutTopFront = dwCutBottomFront = 0;
    dwCutLeftRear = dwCutRightRear = dwCutTopRear = dwCutBottomRear = 0;
}

void CSideListScanner::RecountSideWidth(uint32_t unit, bool exactOnWholeUnits, bool excessLeft)
{
    tagScanParameter& p = NewScanParameter;
    const uint32_t u = unit ? unit : 1;
    const uint32_t exact = uint32_t(p.XRes) * p.Width / 300;
    // At 200 dpi a Width of 2550 gives 1700 pixels; with a unit of 16 that is 106 + 1 units, or
    // 1712. An exact multiple still gains a unit unless `exactOnWholeUnits` applies.
    const uint32_t units = exactOnWholeUnits && p.Width % u == 0 ? exact / u : exact / u + 1;
    const uint16_t pixels = static_cast<uint16_t>(units * u);
    // Compares with the old PixelNum, so it must precede the assignment below: 1712 against 1700
    // adds 12 to each side's margin. Once scaling is on, the margins stay as they are.
    if (!blScaleBack) {
        if (pixels < p.PixelNum) {
            blScaleBack = 1;
        } else {
            const uint32_t excess = pixels - p.PixelNum;
            (excessLeft ? dwCutLeftFront : dwCutRightFront) += excess;
            (excessLeft ? dwCutLeftRear : dwCutRightRear) += excess;
        }
    }
    p.PixelNum = pixels;
    if (!IsOpenLength())
        dwDeviceLines = static_cast<uint32_t>(uint64_t(p.YRes) * dwDeviceLength / 300);
}

void CSideListScanner::AddScanLength(uint32_t units, uint32_t lines)
{
    if (IsOpenLength())
        return;
    // A later RecountSideWidth derives the line count from the length again and overwrites
    // `lines`.
    dwDeviceLength += units;
    dwDeviceLines += lines;
}

void CSideListScanner::ClearSideLists() { dwFrontImageStepCount = dwRearImageStepCount = 0; }

void CSideListScanner::AppendSideCuts(ImageDataForm form)
{
    if (dwCutLeftFront || dwCutRightFront || dwCutTopFront) {
        FillCut(FrontCut, form, dwCutTopFront != 0, dwCutLeftFront, dwCutRightFront, dwCutTopFront);
        FrontList().Add(kStageCutImage, &FrontCut);
    }
    // Unlike the front, the rear passes false for the third argument, and its bottom margin alone
    // is enough to add a step.
    if (dwCutLeftRear || dwCutRightRear || dwCutTopRear || dwCutBottomRear) {
        FillCut(RearCut, form, false, dwCutLeftRear, dwCutRightRear, dwCutTopRear);
        RearList().Add(kStageCutImage, &RearCut);
    }
}

CImageProcess_Parameter_Scale& CSideListScanner::FillSideScale(ImageDataForm form, uint32_t droppedLines)
{
    // Only the front margins are read, so one block serves both lists only while both sides keep
    // equal page sizes. The caller still has to append it.
    FillScaleBack(ImageBlocks.Scale, form, dwCutLeftFront, dwCutRightFront, dwCutTopFront + droppedLines);
    return ImageBlocks.Scale;
}

void CSideListScanner::AppendToBothSides(uint32_t stage, void* block)
{
    FrontList().Add(stage, block);
    RearList().Add(stage, block);
}

ImageDataForm CSideListScanner::DeviceForm() const
{
    const tagScanParameter& device = NewScanParameter;
    return {device.ScanMode, device.BitPerPixel, device.CompressionArgument};
}

void CSideListScanner::AppendSideConversion(ConversionModeOf modeOf)
{
    const ImageDataForm form = DeviceForm();
    StageListBuilder front = FrontList();
    StageListBuilder rear = RearList();
    // Both calls get the same blocks, form and target record, which keeps the two sides'
    // conversions alike.
    AppendConversion(front, ImageBlocks, form, SaveScanParameter, modeOf, HalftoneIndex::Pattern);
    AppendConversion(rear, ImageBlocks, form, SaveScanParameter, modeOf, HalftoneIndex::Pattern);
}
