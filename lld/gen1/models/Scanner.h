// Device-model base class: the model's feature set, the caller's scan
// parameter and the device parameter derived from it, and the geometry of the
// last derivation. No device I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "FeatureSet.h"
#include "ImageProcess.h"
#include "QXObj.h"
#include "lld1.h"

// Feature numbers 0 to 71; a model's list ends with 0.
typedef uint32_t Device_Features;
constexpr Device_Features kFeatureListEnd = 0;
constexpr Device_Features kLastFeature = kFeatureSetLast;

// Feature numbers the base class tests.
enum : Device_Features {
    kFeatureYCC150 = 1,
    kFeatureYCC200 = 2,
    kFeatureYCC300 = 3,
    kFeatureYCC600 = 4,
    kFeatureYCCAnyResolution = 5,
    kFeatureBoundedBackground = 9,
    kFeatureSimulatedContinuous = 12,
    kFeatureBackgroundFromPixelNum = 20,
    kFeatureRearByDuplex = 15,
    kFeatureSimulatedContinuousScanOnly = 21,
    kFeatureVoskeEOP = 23,
    kFeatureVoskeEOPOnRequest = 24,
    kFeatureOwnAPPixelAlignment = 29,
    kFeatureSoftwareBiLevel = 31,
    kFeatureShareOfTransfer = 32,
    kFeatureSideMargins = 33,
    kFeatureSoftwareHalftoneFallback = 39,
    kFeatureSoftwareGamma = 44,
    kFeatureNo600DpiFeederCap = 55,
    kFeatureMultiFeedStyle2 = 62,
};

// One model class's feature list, zero-terminated.
struct ModelFeatureList {
    const char* szClass;
    const Device_Features* pList;
};
// Every model class's list, one row each.
extern const ModelFeatureList ModelFeatureLists[];
extern const unsigned ModelFeatureListCount;
// The list of a class name, or null.
const Device_Features* FindModelFeatures(const char* className);

constexpr unsigned kMaxStageSteps = 8;

// The SET WINDOW descriptor; multi-byte fields are big-endian.
struct QX_WindowDescription {
    uint8_t bData[71];
};
static_assert(sizeof(QX_WindowDescription) == 71, "window descriptor size");

// The parameter blocks of one stage list, one per stage kind.
struct ScannerStageBlocks {
    CImageProcess_Parameter_Pixel ColorPack;
    CImageProcess_Parameter_SoftwareGamma Gamma;
    CImageProcess_Parameter_CutImage Cut;
    CImageProcess_Parameter_Scale Scale;
    CImageProcess_Parameter_YCCToC24 VoskeYCCToC24;
    CImageProcess_Parameter_YCCToC24 PellowYCC422ToC24;
    CImageProcess_Parameter_Pixel ToColor48;
    CImageProcess_Parameter_ColorToGray ToGray16;
    CImageProcess_Parameter_ColorToGray ToGray8;
    CImageProcess_Parameter_C24ToVoskeYCC ToVoskeYCC;
    CImageProcess_Parameter_Pixel GrayToGray16;
    CImageProcess_Parameter_GrayToLineart Lineart;
    CImageProcess_Parameter_GrayToHalftone Halftone;
    CImageProcess_Parameter_Pixel ErrorDiffusion;
    CImageProcess_Parameter_Pixel BackgroundUnpack;
};

// A stage list being filled; entries beyond kMaxStageSteps are dropped.
struct StageListBuilder {
    uint32_t& count;
    CImageProcess_InitializeParameter* steps;
    void Add(uint32_t stage, void* block)
    {
        if (count < kMaxStageSteps)
            steps[count++] = {stage, block};
    }
};

// A YCC-to-colour block of `pixels` with the driver's YCC coefficients;
// with `gamma`, the colour gamma tables.
void FillYCCToColor(CImageProcess_Parameter_YCCToC24& block, uint32_t pixels, bool gamma);

// Appends `stage` with its one-field block, the line width.
void AddPixelStage(StageListBuilder& list, CImageProcess_Parameter_Pixel& block, uint32_t stage, uint32_t pixels);

// The background counts its JPEG modes as the raw data they stand for.
uint8_t BackgroundModeOf(uint8_t mode);

// The form of image data at some point of a stage list.
struct ImageDataForm {
    uint8_t ScanMode;
    uint8_t BitPerPixel;
    uint8_t CompressionArgument;
};

// How a list counts a scan mode when it compares the device's and the
// caller's form (the background counts its JPEG modes as their raw kind).
typedef uint8_t (*ConversionModeOf)(uint8_t mode);

// Line count and length of a page whose end the device finds.
constexpr uint32_t kOpenLength = 0xFFFFFFFF;

// How step 7 aligns the width: up, adding the excess to the right cut and
// scaling only a shortfall; up, scaling an equal width too; or down, scaling
// whenever the aligned width is not above the request.
enum class PixelRounding : uint8_t { Up, UpScalingEqual, Down };

// The scans whose background lines step 2 bounds, all with feature 9: feeder
// scans when inquiry byte 95 bit 2 is set; every feeder scan; every scan; every
// scan, 0 lines becoming 1 in the JPEG modes too.
enum class BackgroundRule : uint8_t { FeederWithInquiryBit, Feeder, EveryMethod, EveryMethodAndMode };

// Step 12, the length cap of 600-dpi feeder scans: never; without feature 55;
// whatever the features.
enum class FeederCap : uint8_t { None, UnlessFeature55, Always };

// The modes a model scans another way at its device resolutions.
enum class ModeChange : uint8_t { None, BiLevelToGray8, OneChannelToColor24 };

// How the halftone stage of a list picks its table: pattern - 1 of five
// software patterns with feature 31, else by inquiry byte 64 + pattern; or
// the pattern number itself, up to inquiry byte 63.
enum class HalftoneIndex : uint8_t { Base, Pattern };

struct ModelTraits;
struct DerivationSteps;

// How a model's image list differs from CScanner's (BuildImageList).
struct ImageListChanges {
    // The scale-back stage is NearestScale with ExtScanParam bit 0x4000, in
    // speed mode or for a line-art or halftone caller; else BiLinearScale.
    bool blNearestScaleRule = false;
    // A contact-image-sensor stage after the gamma stage, its block filled
    // by the model; its window width is the cut's and the scale's source.
    CImageProcess_Parameter_HoldremRGBCisPack* pSensor = nullptr;
};

class CScanner : public QXObj {
public:
    CScanner();
    explicit CScanner(const Device_Features* list);
    // Virtual: the device manager deletes models through CScanner*.
    virtual ~CScanner();
    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;

    // side 0, 1: the image list; 2, 3: the background list; else none.
    virtual void GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps);
    virtual void SetNvmData(NVMDATA* data);
    virtual void SetQualityMode(bool quality);
    virtual uint32_t GetTransferSize();
    virtual bool GetFeature(Device_Features feature);
    virtual uint8_t GetQualityMode();
    virtual bool IsVoskeEOPStyle();
    virtual uint32_t GetLineBoundary();
    virtual uint32_t GetDuplexMultiFeedStyle();
    virtual void GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit);
    virtual uint32_t GetDuplexMode(tagScanParameter* parameter);
    virtual uint32_t GetFlashRAMCCDType();
    virtual uint32_t GetEndorserErrorCancelLevel();
    virtual void AdjustSendingGammaTable(uint8_t* table, uint8_t colour, tagScanParameter* parameter);
    virtual void InitializeNewScanParameter();
    virtual void InitializeImageVariables();
    virtual void InitializeBackgroundVariables();
    // The row of the model class, or null for a bare CScanner.
    virtual const ModelTraits* Traits() const;

    // Rules of derivation step 4 that a model's DerivationSteps name; each
    // gives R. CScanner's: the 75-dpi floor, else the halftone fallback.
    bool RaiseLowestResolution(const DerivationSteps& steps);
    // CHesdrinRi's: XRes 201 to 300 scans at 200 x 200, else CScanner's rule.
    bool RaiseHesdrinRiLowestResolution(const DerivationSteps& steps);
    // CLurvantRi's: the same band, else the floor, else gray 8 for halftone
    // with feature 31 (no feature-39 fallback).
    bool RaiseLurvantRiLowestResolution(const DerivationSteps& steps);
    // Few device resolutions: XRes snaps up to 300, 600 or the top resolution,
    // the mode changes, then the 75-dpi floor.
    bool SnapToDeviceResolution(const DerivationSteps& steps);
    // The Tamrik scanners' rule: 100 dpi for line art and halftone, else the
    // halftone fallback; the 75-dpi floor in modes 2 to 4, or from 2 up with
    // the Tiro rule.
    bool RaiseTamrikLowestResolution(const DerivationSteps& steps);
    bool RaiseTamrikTiroLowestResolution(const DerivationSteps& steps);
    // The Tamrik scanners' rule without its mode bound: a ceiling of
    // wTopResolution (0: none), 100 dpi for line art and halftone, the 75-dpi
    // floor from gray up, then gray 8 for halftone with feature 31.
    bool RaiseJorvestLowestResolution(const DerivationSteps& steps);
    // The device maxima of inquiry bytes 38-47 (0: that axis uncapped), the
    // 100- and 75-dpi floors; line art and halftone always as gray 8.
    bool FitToDeviceMaxima(const DerivationSteps& steps);

    void InitObject(const Device_Features* list);
    // Keeps the caller's record, then derives the device record and both lists.
    // False when the caller's device-JPEG request would run an image stage
    // over the device's JPEG bytes.
    bool SetScanParameter(const tagScanParameter* parameter);
    void GetSaveScanParameter(tagScanParameter* out) const;
    void GetNewScanParameter(tagScanParameter* out) const;
    // Pixel alignment units: the device's (inquiry bytes 54-59) and the caller's.
    static uint32_t GetPixelBoundaryFWSide(const tagScanParameter* parameter);
    static uint32_t GetPixelBoundaryAPSide(const tagScanParameter* parameter);
    // The unit of `parameter` from `inquiry`, or the model's own (feature 29).
    static uint32_t PixelBoundary(const tagScanParameter* parameter, const uint8_t* inquiry, bool ownAlignment);
    // The SET WINDOW descriptor of `parameter` for `model` (null: a model
    // without features); of the selected device's model; of NewScanParameter.
    static void GetWindowDescriptor(QX_WindowDescription* w, const tagScanParameter* parameter, CScanner* model);
    // A position or size of `parameter` as the window holds it (1/1200 inch).
    static uint32_t WindowUnits(const tagScanParameter& parameter, uint32_t value);
    static void GetWindowDescriptor(QX_WindowDescription* w, const tagScanParameter* parameter);
    void GetWindowDescriptor(QX_WindowDescription* w);
    // Pixels of a background line of `device` as the device sends it: its
    // PixelNum with `fromPixelNum`, else the device's width at its XRes; in
    // whole units of the device's pixel boundary (0 counting as 1).
    static uint32_t BackgroundPixelsOf(const tagScanParameter& device, bool fromPixelNum);

    tagScanParameter SaveScanParameter;
    tagScanParameter NewScanParameter;
    NVMDATA NvmData;
    // Written by SetSpeedMode while the IO thread reads it.
    std::atomic<uint8_t> bQualityMode;
    uint32_t dwTransferSize;
    uint8_t blVoskeEOPStyle;
    uint32_t dwDuplexMode;
    uint32_t dwDuplexMultiFeedStyle;
    uint32_t dwDeviceLines;
    uint32_t dwDeviceLength;
    uint8_t blScaleBack;
    uint32_t dwPaddingLines;
    uint8_t blNoWindowQualityBit;
    int32_t lModelWord1;
    int32_t lModelWord2;
    uint32_t dwCutLeft;
    uint32_t dwCutRight;
    uint32_t dwCutTop;
    uint32_t dwImageStepCount;
    CImageProcess_InitializeParameter ImageSteps[kMaxStageSteps];
    ScannerStageBlocks ImageBlocks;
    uint32_t dwBackgroundStepCount;
    CImageProcess_InitializeParameter BackgroundSteps[kMaxStageSteps];
    ScannerStageBlocks BackgroundBlocks;
    std::unique_ptr<uint8_t[]> pFeatures;  // 9 bytes; null without a list

protected:
    // The steps of InitializeNewScanParameter in their order; models override
    // or reuse single steps. R (the width must be aligned) passes from step 4
    // to step 7, the alignment unit A from step 6 to steps 7 and 8, the line
    // boundary L from step 11 to step 12.
    void CopyCallerParameter();                                    // 1
    void BoundBackgroundLines(BackgroundRule rule);                // 2
    void RearByDuplex();                                           // 3
    // 4: RaiseLowestResolution and the other public rules
    bool SoftwareGamma(bool align);                                // 5, gives R
    uint32_t AlignmentUnit();                                      // 6, gives A
    void AlignWidth(bool align, uint32_t unit,                     // 7
                    PixelRounding rounding = PixelRounding::Up);
    void AddSideMargins(uint32_t unit);                            // 8
    void ChooseYCC420();                                           // 9
    void SimulateContinuous();                                     // 10
    uint32_t PadToLineBoundary();                                  // 11, gives L
    void CapFeederLengthAt600(uint32_t lineBoundary, FeederCap cap);  // 12
    void EvenYCC420Lines(bool alsoMode12 = false);                 // 13
    void WriteBackGeometry();                                      // 14
    // The fourteen steps with a model's changes.
    void RunDerivation(const DerivationSteps& steps);

    // The 75-dpi floor of step 4: true when it raised the resolutions.
    bool RaiseTo75Dpi();
    // XRes 201 to 300 scans at 200 x 200 dpi: true when it did.
    bool ScanBandAt200Dpi();
    // Both resolutions `dpi`, scaled back, line art and halftone as gray 8.
    void ScanAtAndScaleBack(uint16_t dpi);
    // `size` from the key BrisollTransferSize of Debug.conf, when it holds
    // a 32-bit count.
    void ReadTransferSizeKey(uint32_t& size);

    // Step 2's bound: more than 100 lines become 100, 0 lines become
    // `zeroLines`; either change is logged.
    void LimitBackgroundLines(uint8_t zeroLines);
    // The Tamrik scanners' 100-dpi rule: line art and halftone at 100 dpi or
    // less scan at 100 x 100 as gray 8 with the caller's pattern number,
    // scaled back unless both were 100.
    void ScanBiLevelAt100Dpi();
    // Step 4's halftone rule: gray 8 with feature 31, or with 39 when the
    // pattern is beyond the device's; true when it made gray 8.
    bool HalftoneFallback();
    // The constructor's values of a model class's row.
    void ApplyModelTraits(const ModelTraits* row);

    // The line boundary of the models that read in blocks of 4 lines: the
    // LCM of 4 and the duplex line unit (inquiry word 142, unless 0) when
    // `byDuplexUnit`, even where the caller's or the device's lines pair.
    uint32_t LineBoundaryOf4(bool byDuplexUnit);
    // Front and rear interleaved in blocks of the duplex line unit (0 counts
    // as 1), doubled where either record is YCC 4:2:0.
    void InterleaveByDuplexLineUnit(uint8_t* interleaved, uint32_t* unit);
    // 5 for the JPEG modes 7 to 11, else `otherModes`.
    static uint32_t DuplexModeByJpeg(const tagScanParameter* parameter, uint32_t otherModes = 3);
    // The Tamrik scanners' line boundary and derivation: CScanner's steps
    // with the row's step-4 rule and step 5 (kTamrikDerivation without one),
    // the width rounded down, no feeder cap; CScanner's own steps
    // (kBaseDerivation) run CScanner's derivation whole.
    uint32_t TamrikLineBoundary();
    void RunTamrikDerivation();
    // GetTransferSize's rule over a transfer of `base` bytes: all of it in the
    // JPEG modes, one inch of lines on feeder scans that end pages by their
    // data, else its share by the bits of a pixel (of 24).
    uint32_t TransferSizeFrom(uint32_t base);

    // The caller asked for a page of open length (all four length words 0xFFFF):
    // the line count stays kOpenLength and gets no padding.
    bool IsOpenLength() const;
    // Adds lines to dwDeviceLines and dwPaddingLines, unless the length is open.
    void AddPaddingLines(uint32_t lines);
    bool IsFeederMethod() const;
    // Gray 8 in place of line art or halftone.
    void MakeGray8();

    // The stages that turn data of form `device` into the caller's form, with
    // `Pixel` the caller's PixelNum; the family lists reuse it with their own
    // blocks and mode count (null: modes as they are).
    void AppendConversion(StageListBuilder& list, ScannerStageBlocks& blocks, ImageDataForm device,
                          const tagScanParameter& caller, ConversionModeOf modeOf,
                          HalftoneIndex halftone = HalftoneIndex::Base);
    // The cut block of the device image in `form`; the top cut delayed or not;
    // the base margins, or the given ones.
    void FillCut(CImageProcess_Parameter_CutImage& cut, ImageDataForm form, bool delayTop) const;
    void FillCut(CImageProcess_Parameter_CutImage& cut, ImageDataForm form, bool delayTop, uint32_t left,
                 uint32_t right, uint32_t top, uint32_t pixels = 0) const;
    // The scale-back block from the device image in `form` to the caller's
    // size, less the base margins; or less the given margins, its source
    // length also without `droppedLines` that earlier steps take from the
    // page. An open length or a continuous scan scales lines by rate. Both
    // take lines of `pixels` (0: the device's PixelNum) where a stage before
    // them changes the width.
    void FillScaleBack(CImageProcess_Parameter_Scale& scale, ImageDataForm form) const;
    void FillScaleBack(CImageProcess_Parameter_Scale& scale, ImageDataForm form, uint32_t cutLeft, uint32_t cutRight,
                       uint32_t droppedLines, uint32_t pixels = 0) const;
    // CScanner's image list into `list` with `blocks`, with a model's changes.
    void BuildImageList(StageListBuilder list, ScannerStageBlocks& blocks, const ImageListChanges& changes);
    // The image lists' software-gamma stage: feature 44, device gray or colour.
    bool HasSoftwareGammaStage();
    // The gamma block of the device's mode over `pixels`: tables 1-3, or the
    // filter's table in gray with filter 1-3; `rear`: tables 5-7 or 4 + filter.
    void FillSoftwareGamma(CImageProcess_Parameter_SoftwareGamma& gamma, uint32_t pixels, bool rear) const;
    // `rear` as a copy of `count` entries of `front`, whose entry with
    // `frontBlock` points to `rearBlock` instead.
    static void CopyListWithOwnBlock(uint32_t count, const CImageProcess_InitializeParameter* front,
                                     StageListBuilder rear, const void* frontBlock, void* rearBlock);
    // The background list; without `colorPack` it has no colour-pack step,
    // and `deviceModeOf` (null: none) counts the device mode before the
    // list's own count of JPEG modes; with `gamma`, the software-gamma stage
    // of the image lists follows the colour pack, over the background width.
    void BuildBackgroundList(bool colorPack, ConversionModeOf deviceModeOf,
                             CImageProcess_Parameter_SoftwareGamma* gamma = nullptr);
    // BackgroundPixelsOf the derived record, by feature 20.
    uint32_t BackgroundPixels();
    // Device YCC 4:2:0 to colour 24 at the device's width, ahead of the
    // stages that take whole pixels; the form after it.
    ImageDataForm AppendDeviceYCCToColor(StageListBuilder& list, ScannerStageBlocks& blocks, uint32_t pixels);
    // Gray 16 and colour 48 device data go through no stage that takes only
    // 1, 8 or 24 bits: such a scan is made at 8 or 24 bits (true when narrowed).
    bool NarrowDeepDeviceData();
    // Gray 16 and colour 48 as gray 8 and colour 24: true when narrowed.
    bool NarrowToByteDepths();
    // The NVM record is cleared when a feeder leading edge lies outside
    // +-1800 or a feeder side edge outside +-600 (with `flatbed`, the
    // flatbed's edges too); true when cleared.
    bool ClearNvmOutOfRange(bool flatbed);
    // Step 2 of the Tamrik scanners: feature 9 bounds the background lines
    // of every scan, 0 lines becoming 2 in YCC, 1 up to mode 5.
    void LimitTamrikBackgroundLines();
};

// How a model's derivation differs from CScanner's steps (RunDerivation).
struct DerivationSteps {
    BackgroundRule background;                                   // step 2
    bool (CScanner::*lowestResolution)(const DerivationSteps&);  // step 4, gives R
    bool blSoftwareGamma;                                        // step 5
    PixelRounding rounding;                                      // step 7
    FeederCap feederCap;                                         // step 12
    // Afterwards the device scans one sheet per job: 2 pages in duplex, else 1.
    bool blOneSheetPerJob;
    // SnapToDeviceResolution: device resolutions 300, 600 and this one, and the
    // modes scanned another way.
    uint16_t wTopResolution;
    ModeChange modeChange;
};
// CScanner's own steps.
extern const DerivationSteps kBaseDerivation;
