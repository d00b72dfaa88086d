// Image-stage chain: stage ids, stage list entries and the parameter records
// of the stage kinds.
#pragma once

#include <cstdint>

enum ImageProcessStage : uint32_t {
    kStageColor48ToColor24 = 1,
    kStageColor48ToGray16 = 2,
    kStageColor48ToGray8 = 3,
    kStageColor24ToColor48 = 4,
    kStageColor24ToGray16 = 5,
    kStageColor24ToGray8 = 6,
    kStageGray16ToColor48 = 7,
    kStageGray16ToColor24 = 8,
    kStageGray16ToGray8 = 9,
    kStageGray8ToColor48 = 10,
    kStageGray8ToColor24 = 11,
    kStageGray8ToGray16 = 12,
    kStageGray8ToLineart = 13,
    kStageGray8ToHalftone = 14,
    kStageGray8ToErrorDiffusion = 15,
    kStageVoskeYCCToColor24 = 16,
    kStageColor24ToVoskeYCC = 17,
    kStageBrisollColorPack = 18,
    kStageBilinearScale = 19,
    kStageNearestScale = 20,
    kStageHighQualityScaleUp = 21,
    kStageCutImage = 22,
    kStageLineDifference = 23,
    kStageWelliskDuplexToFaceDown = 24,
    kStageWelliskDuplexToFaceUp = 25,
    kStageBackgroundColorUnpack = 26,
    kStageVoskeShiftBug = 27,
    kStageSoftwareGamma = 28,
    kStagePellowYCC422ToC24 = 29,
    kStagePellowYCC422ToTrueGray = 30,
    kStagePellowCisPack = 31,
    kStageHoldremRGBCisPack = 32,
    kStageHorizontalMirror = 33,
    kStageLeftRightPadding = 34,
    kStageModifyWidth = 35,
    kStageNoProcessing = 0xFFFE,
    kStageTableEnd = 0xFFFF,
};

// One step of a stage list: the stage id and the stage's parameter record,
// which the chain copies when it is built.
struct CImageProcess_InitializeParameter {
    uint32_t dwStage;
    void* pParameter;
};
static_assert(sizeof(CImageProcess_InitializeParameter) == 16, "stage list entry size");

// Records whose only field is the line width: 4, 12, 15, 18, 26, 0xFFFE.
struct CImageProcess_Parameter_Pixel {
    uint32_t Pixel;
};

// 5 Color 24 to Gray 16, 6 Color 24 to Gray 8.
struct CImageProcess_Parameter_ColorToGray {
    uint32_t Pixel;
    double CofficientR;
    double CofficientG;
    double CofficientB;
    uint8_t ColorFilter;  // 0 weighted sum, 1-3 take R, G or B
};

// 13 Gray 8 to Lineart.
struct CImageProcess_Parameter_GrayToLineart {
    uint32_t Pixel;
    uint8_t bThreshold;
};

// 14 Gray 8 to Halftone.
struct CImageProcess_Parameter_GrayToHalftone {
    uint32_t Pixel;
    uint8_t blCustomHalftoneTable;
    uint8_t bTableIndex;
    uint8_t bCustomTable[64];  // 8 x 8, row-major
};

// 16 Voske YCC to Color 24, 29 Pellow YCC422 to C24.
struct CImageProcess_Parameter_YCCToC24 {
    uint32_t Pixel;
    double fYCCRPart;
    double fYCCGPart;
    double fYCCBPart;
    uint8_t blApplyGamma;
    uint8_t bGammaTable[4][256];  // the first is unused; then R, G, B
};

// 17 Color 24 to Voske YCC.
struct CImageProcess_Parameter_C24ToVoskeYCC {
    uint32_t Pixel;
    double fYCCRPart;
    double fYCCGPart;
    double fYCCBPart;
};

// 19 Bilinear Scale, 20 Nearest Scale, 21 High Quality Scale up.
struct CImageProcess_Parameter_Scale {
    uint32_t dwSrcWidth;
    uint32_t dwSrcLength;
    uint32_t dwDestWidth;
    uint32_t dwDestLength;
    uint32_t dwYRateFraction[2];  // numerator, denominator
#if LLD_GEN == 1
    uint8_t blBiLevel;
    uint8_t blColor;
#else
    uint32_t dwBitsPerPixel;
#endif
    uint8_t blUseYRateFraction;
};

// 22 Cut Image.
struct CImageProcess_Parameter_CutImage {
    uint8_t blColor;
    uint8_t blDelayCutTop;
    uint32_t Pixel;
    uint32_t dwCutLeft;
    uint32_t dwCutRight;
    uint32_t dwCutTop;
};

// 35 Modify Width.
struct CImageProcess_Parameter_ModifyWidth {
    uint32_t dwSrcBytesPerLine;
    uint32_t dwDstBytesPerLine;
    uint8_t bPaddingValue;
};
