// Stage functions of the image-stage chain's kinds (rows of
// CImageProcess_FunctionTable).
#pragma once

#include "ImageProcess.h"

// Helpers every stage file shares.
namespace image_stage {

template <typename Record>
const Record& Param(const CImageProcess_StageInformation* stage)
{
    return *reinterpret_cast<const Record*>(stage->pParameter);
}

// Reserves `n` output bytes; sizes past the 32-bit buffer range fail as memory.
bool Reserve(CImageProcess_StageInformation* stage, uint64_t n);
// Reserves `lines` output lines of `lineBytes` bytes; the product never wraps.
bool ReserveLines(CImageProcess_StageInformation* stage, uint64_t lines, uint64_t lineBytes);
// Bytes of the whole lines in the block.
uint32_t WholeLines(uint32_t size, uint64_t lineBytes);
// Refuses (-2005) a line of no bytes or of more than 32 bits of bytes.
bool CheckLine(CImageProcess_StageInformation* stage, uint64_t lineBytes);
// Allocates the stage's cleared state; false (and -2006) when out of memory.
bool AllocState(CImageProcess_StageInformation* stage, size_t size);

// Fixed-point coefficients of the YCC to colour kinds, over the divisor.
constexpr int32_t kYCCDivisor = 2000;
struct YCCCoefficients {
    int32_t CR, CB, GR, GB;
};
// From the luminance parts; false when the G part is 0 or a coefficient
// does not fit in 32 bits.
bool MakeYCCCoefficients(double r, double g, double b, YCCCoefficients* out);

}  // namespace image_stage

void ImageStageDoubleBytesInit(CImageProcess_StageInformation* stage);
void ImageStageColor24ToColor48Do(CImageProcess_StageInformation* stage);
void ImageStageGray8ToGray16Do(CImageProcess_StageInformation* stage);
void ImageStageColorToGrayInit(CImageProcess_StageInformation* stage);
void ImageStageColor24ToGray16Do(CImageProcess_StageInformation* stage);
void ImageStageColor24ToGray8Do(CImageProcess_StageInformation* stage);
void ImageStageLineartInit(CImageProcess_StageInformation* stage);
void ImageStageLineartDo(CImageProcess_StageInformation* stage);
void ImageStageHalftoneInit(CImageProcess_StageInformation* stage);
void ImageStageHalftoneReset(CImageProcess_StageInformation* stage);
void ImageStageHalftoneDo(CImageProcess_StageInformation* stage);
void ImageStageErrorDiffusionInit(CImageProcess_StageInformation* stage);
void ImageStageErrorDiffusionReset(CImageProcess_StageInformation* stage);
void ImageStageErrorDiffusionDo(CImageProcess_StageInformation* stage);
void ImageStageErrorDiffusionTerminate(CImageProcess_StageInformation* stage);
void ImageStageVoskeYCCToColor24Init(CImageProcess_StageInformation* stage);
void ImageStageVoskeYCCToColor24Do(CImageProcess_StageInformation* stage);
void ImageStageColor24ToVoskeYCCInit(CImageProcess_StageInformation* stage);
void ImageStageColor24ToVoskeYCCReset(CImageProcess_StageInformation* stage);
void ImageStageColor24ToVoskeYCCDo(CImageProcess_StageInformation* stage);
void ImageStageBrisollColorPackInit(CImageProcess_StageInformation* stage);
void ImageStageBrisollColorPackDo(CImageProcess_StageInformation* stage);
void ImageStageBilinearScaleInit(CImageProcess_StageInformation* stage);
void ImageStageBilinearScaleReset(CImageProcess_StageInformation* stage);
void ImageStageBilinearScaleDo(CImageProcess_StageInformation* stage);
void ImageStageNearestScaleInit(CImageProcess_StageInformation* stage);
void ImageStageNearestScaleReset(CImageProcess_StageInformation* stage);
void ImageStageNearestScaleDo(CImageProcess_StageInformation* stage);
void ImageStageHighQualityScaleInit(CImageProcess_StageInformation* stage);
void ImageStageHighQualityScaleDo(CImageProcess_StageInformation* stage);
void ImageStageCutImageInit(CImageProcess_StageInformation* stage);
void ImageStageCutImageReset(CImageProcess_StageInformation* stage);
void ImageStageCutImageDo(CImageProcess_StageInformation* stage);
void ImageStageLineDifferenceInit(CImageProcess_StageInformation* stage);
void ImageStageLineDifferenceReset(CImageProcess_StageInformation* stage);
void ImageStageLineDifferenceDo(CImageProcess_StageInformation* stage);
void ImageStageLineDifferenceTerminate(CImageProcess_StageInformation* stage);
void ImageStageBackgroundColorUnpackInit(CImageProcess_StageInformation* stage);
void ImageStageBackgroundColorUnpackDo(CImageProcess_StageInformation* stage);
void ImageStageSoftwareGammaInit(CImageProcess_StageInformation* stage);
void ImageStageSoftwareGammaDo(CImageProcess_StageInformation* stage);
void ImageStageYCC422ToC24Init(CImageProcess_StageInformation* stage);
void ImageStageYCC422ToC24Do(CImageProcess_StageInformation* stage);
void ImageStageYCC422ToTrueGrayInit(CImageProcess_StageInformation* stage);
void ImageStageYCC422ToTrueGrayDo(CImageProcess_StageInformation* stage);
void ImageStagePellowCisPackInit(CImageProcess_StageInformation* stage);
void ImageStageHoldremRGBCisPackInit(CImageProcess_StageInformation* stage);
void ImageStageCisPackDo(CImageProcess_StageInformation* stage);
void ImageStageHorizontalMirrorInit(CImageProcess_StageInformation* stage);
void ImageStageHorizontalMirrorDo(CImageProcess_StageInformation* stage);
void ImageStageLeftRightPaddingInit(CImageProcess_StageInformation* stage);
void ImageStageLeftRightPaddingDo(CImageProcess_StageInformation* stage);
#if LLD_GEN != 1
void ImageStageModifyWidthInit(CImageProcess_StageInformation* stage);
void ImageStageModifyWidthDo(CImageProcess_StageInformation* stage);
#endif
