// Image-stage chain: stage ids, stage list entries and the parameter records
// of the stage kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Records whose only field is the line width: 1, 4, 7 to 12, 15, 18, 26, 0xFFFE.
struct CImageProcess_Parameter_Pixel {
    uint32_t Pixel;
};

// 2, 3, 5 and 6: colour to gray.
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
    // Pixel and the side cuts count the pixels of a 1-bit line (a line of
    // Pixel / 8 bytes becomes one of (Pixel - cuts) / 8 bytes).
    uint8_t blBits = 0;
};

// 35 Modify Width.
struct CImageProcess_Parameter_ModifyWidth {
    uint32_t dwSrcBytesPerLine;
    uint32_t dwDstBytesPerLine;
    uint8_t bPaddingValue;
};

// 23 Line Difference.
struct CImageProcess_Parameter_LineDifference {
    uint32_t Pixel;
    uint32_t dwSkipLines[3];  // R, G, B
};

// 24, 25 Wellisk duplex and 27 Voske shift: named, never implemented.
struct CImageProcess_Parameter_PixelColor {
    uint32_t Pixel;
    uint8_t blColor;
};

// 28 Software gamma.
struct CImageProcess_Parameter_SoftwareGamma {
    uint32_t dwBytesPerPixel;  // 1 or 3
    uint32_t Pixel;
    uint8_t bGammaTable[3][256];  // one per byte of a pixel
};

// 30 Pellow YCC422 to TrueGray.
struct CImageProcess_Parameter_YCC422ToTrueGray {
    uint32_t Pixel;
    uint8_t blApplyGamma;
    uint8_t bGammaTable[256];
};

// 31 Pellow Cis Pack.
struct CImageProcess_Parameter_PellowCisPack {
    uint32_t dwResolution;
    uint32_t dwPixelSize;
    uint32_t dwLeft;
    uint32_t dwPixels;
    uint8_t blReverse;
};

// 32 Holdrem RGB Cis Pack.
struct CImageProcess_Parameter_HoldremRGBCisPack {
    uint32_t dwPixelsPerSection;
    uint32_t dwBytesPerPixel;
    uint32_t dwLeft;
    uint32_t dwPixels;
    uint8_t blReverse;
    uint8_t blNotReorderSection;
    uint8_t blNotCutUnUsedPixels;
    uint8_t bCutSection0Left;
    uint8_t bCutSection0Right;
    uint8_t bCutSection1Left;
    uint8_t bCutSection1Right;
    uint8_t bCutSection2Left;
    uint8_t bCutSection2Right;
    uint8_t bCutSection3Left;
    uint8_t bCutSection3Right;
    uint8_t bSectionOrder[4];
};

// 33 Horizontal Mirror.
struct CImageProcess_Parameter_HorizontalMirror {
    uint32_t dwPixelPerLine;
    uint32_t dwBytePerPixel;
};

// 34 Left Right Padding.
struct CImageProcess_Parameter_LeftRightPadding {
    uint32_t dwSourceBytesPerLine;
    uint32_t dwLeftPaddingBytes;
    uint32_t dwRightPaddingBytes;
    uint8_t bPaddingValue;
};

// Chain statuses.
enum : int32_t {
    kImageProcessUnknownStage = -2005,
    kImageProcessNoMemory = -2006,
};

// One stage of a chain.
struct CImageProcess_StageInformation {
    uint8_t* pParameter;     // the stage's copy of its parameter record
    uint8_t* pState;         // made by Init, freed by the chain
    uint32_t dwInputSize;
    uint8_t* pInput;
    uint32_t dwOutputCapacity;
    uint32_t dwOutputSize;
    uint8_t* pOutput;        // 16-byte aligned inside pOutputBuffer
    uint8_t* pOutputBuffer;
    int32_t lStatus;
};

typedef void (*ImageStageFunction)(CImageProcess_StageInformation* stage);

// A stage kind: its parameter record size and its functions (null: none).
struct CImageProcess_Function {
    uint32_t dwStage;
    uint32_t dwParameterSize;
    ImageStageFunction Init;
    ImageStageFunction Reset;
    ImageStageFunction Do;
    ImageStageFunction Terminate;
};

// The stage kinds, ended by kStageTableEnd.
extern const CImageProcess_Function CImageProcess_FunctionTable[];

// Display names of the stage ids, ended by kStageTableEnd.
struct ImageProcessStageName {
    uint32_t dwStage;
    char szName[64];
};
extern const ImageProcessStageName ImageProcessStageNameTable[];
// The stage's display name, or null for an id without a row.
const char* ImageProcessStageNameOf(uint32_t stage);

// Every allocation of a chain and its stages goes through these; null when
// memory runs out.
void* ImageProcessAlloc(size_t size);
void ImageProcessFree(void* block);

// Allocation seam for tests: makes the n-th ImageProcessAlloc from now fail
// (0: none), and counts calls and blocks not yet freed.
void ImageProcessFailAllocation(unsigned n);
unsigned ImageProcessAllocationCalls();
long ImageProcessLiveBlocks();
// Block seam for tests: the n-th stage output reservation from now fails as
// out of memory (0: none), whether or not it had to allocate, so that a chain
// can fail on any block of a page; and counts the reservations.
void ImageProcessFailReservation(unsigned n);
unsigned ImageProcessReservationCalls();

// Software image-processing chain: every block of image lines runs through
// its stages in order. Used by one thread at a time.
class CImageProcess {
public:
    CImageProcess() = default;
    ~CImageProcess();
    CImageProcess(const CImageProcess&) = delete;
    CImageProcess& operator=(const CImageProcess&) = delete;

    // Builds the chain from copies of the list's parameter records; false with
    // the status set (-2005 unknown stage, -2006 memory, or the stage's status).
    bool Initialize(unsigned count, const CImageProcess_InitializeParameter* list);
    bool Reset();
    // The output stays valid until the next Process or Reset, or destruction.
    bool Process(uint8_t* in, uint32_t size, uint8_t** out, uint32_t* outSize);
    bool GetStageResult(unsigned index, uint32_t* size, uint8_t** data) const;
    // Room for n output bytes plus 32 spare, 16-byte aligned; the content is not kept.
    static bool ResizeStageBuffer(CImageProcess_StageInformation* stage, uint32_t n);

    uint32_t dwStageCount = 0;
    CImageProcess_StageInformation* pStages = nullptr;
    uint8_t* pParameters = nullptr;
    uint32_t* pTableIndex = nullptr;
    int32_t lStatus = 0;
#if LLD_GEN == 1
    // The status as a short and long code, as the driver reports it; (0, 0) none.
    uint32_t dwStatus = 0;
    uint32_t dwStatusLong = 0;
#endif

private:
    void Release();
    void SetStatus(int32_t status);
    // A chain whose Initialize failed refuses to run.
    bool Usable() const { return dwStageCount == 0 || built_; }
    uint32_t initialized_ = 0;  // stages whose Init ran
    bool built_ = false;
};

// Writes a stage list to the debug log at `level`: a name line per step, then
// the fields of its parameter record.
void DumpImageProcessVariables(unsigned level, unsigned count, const CImageProcess_InitializeParameter* list);
// The same lines, each ended by a line feed.
std::string ImageProcessListText(unsigned count, const CImageProcess_InitializeParameter* list);
