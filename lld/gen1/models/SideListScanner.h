// Models whose front and rear pages arrive interleaved line by line and run
// through lists of their own: each side has its own margins and cut step,
// every other step goes into both lists with one block.
#pragma once

#include "Scanner.h"

class CSideListScanner : public CScanner {
public:
    // side 0: the front list; 1: the rear list; 2, 3: the background list;
    // any other side: none.
    void GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps) override;
    // Interleaved in blocks of one line.
    void GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit) override;

    CImageProcess_Parameter_CutImage FrontCut;
    CImageProcess_Parameter_CutImage RearCut;
    // Pixels at the left and right edge, lines at the top and bottom.
    uint32_t dwCutLeftFront, dwCutRightFront, dwCutTopFront, dwCutBottomFront;
    uint32_t dwCutLeftRear, dwCutRightRear, dwCutTopRear, dwCutBottomRear;
    uint32_t dwFrontImageStepCount;
    CImageProcess_InitializeParameter FrontImageSteps[kMaxStageSteps];
    uint32_t dwRearImageStepCount;
    CImageProcess_InitializeParameter RearImageSteps[kMaxStageSteps];

protected:
    explicit CSideListScanner(const Device_Features* list);

    // Derivation steps of these models.
    // 1: the caller's record; no quality bit, scale, padding or margins.
    void CopyCallerToSides();
    // The width recounted at the device resolution in whole units of `unit`
    // (0 counts as 1): one unit above P = XRes x Width div 300, or exactly P
    // when `exactOnWholeUnits` and Width is a multiple of the unit. Pixels
    // beyond the request go to both sides' right margins (left with
    // `excessLeft`); a shortfall is scaled. The line count follows YRes.
    void RecountSideWidth(uint32_t unit, bool exactOnWholeUnits, bool excessLeft);
    // `units` (1/300 inch) and `lines` more to scan, unless the length is open.
    void AddScanLength(uint32_t units, uint32_t lines);

    // List steps of these models, in their order.
    void ClearSideLists();
    // The device's data form.
    ImageDataForm DeviceForm() const;
    // Both sides' cut steps where their margins ask for one, over data of
    // `form`; the front cuts its top lines at the end of its page.
    void AppendSideCuts(ImageDataForm form);
    // The scale block back to the caller's size over data of `form`; its
    // length leaves out the top cut and `droppedLines` that earlier steps
    // take from every page.
    CImageProcess_Parameter_Scale& FillSideScale(ImageDataForm form, uint32_t droppedLines);
    void AppendToBothSides(uint32_t stage, void* block);
    // The conversion to the caller's form, in both lists.
    void AppendSideConversion(ConversionModeOf modeOf);
    StageListBuilder FrontList() { return {dwFrontImageStepCount, FrontImageSteps}; }
    StageListBuilder RearList() { return {dwRearImageStepCount, RearImageSteps}; }
};
