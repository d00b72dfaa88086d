// Device-model object: what the driver knows of a device model and how the
// caller's scan parameters become the device's. No device I/O.
#pragma once

#include <cstdint>
#include <memory>

#include "ImageProcess.h"
#include "QXObj.h"
#include "ScanRecords.h"

// Feature numbers 1 to 71; a model's list ends with 0.
typedef uint32_t Device_Features;
constexpr Device_Features kFeatureListEnd = 0;
constexpr Device_Features kLastFeature = 71;

enum DeviceDuplexMode : uint32_t {};
enum DeviceDuplexMultiFeedStyle : uint32_t {
    kMultiFeedGoesOn = 0,
    kMultiFeedStopsMarksBoth = 2,
};

constexpr unsigned kInquirySize = 265;

// Device inquiry record as received; multi-byte values big-endian.
struct QX_InquiryData_UNION {
    uint8_t Data[kInquirySize];
};

// Inquiry offsets the model reads.
enum : unsigned {
    kInquiryVersion = 2,
    kInquiryLength = 3,           // 16 bits
    kInquiryMaxWidth = 24,        // 24 bits, pixels
    kInquiryCapabilities = 51,    // 24 bits
    kInquiryPixelUnit = 70,       // 70-75
    kInquiryLineUnit = 112,       // 112-119
};
// Capability bits of inquiry bytes 51-53.
enum : uint32_t {
    kCapGrayDeviceJPEG = 0x010000,
    kCapColorDeviceJPEG = 0x001000,
};

constexpr unsigned kWindowSize = 96;

// SET WINDOW data set; multi-byte fields big-endian.
struct QX_WindowDataSet_VER2 {
    uint8_t Data[kWindowSize];
};

constexpr unsigned kMaxStageSteps = 8;
constexpr unsigned kNVMData100Size = 132;
constexpr unsigned kNVMData200Size = 261;

// Parameter records of one stage list: a list holds each stage kind at most
// once, and no two lists share a record.
struct ScannerStageRecords {
    CImageProcess_Parameter_CutImage Cut;
    CImageProcess_Parameter_Scale Scale;
    CImageProcess_Parameter_YCCToC24 YCC422ToC24;
    CImageProcess_Parameter_ColorToGray ColorToGray16;
    CImageProcess_Parameter_ColorToGray ColorToGray8;
    CImageProcess_Parameter_C24ToVoskeYCC ToVoskeYCC;
    CImageProcess_Parameter_Pixel ToColor48;
    CImageProcess_Parameter_GrayToLineart Lineart;
    CImageProcess_Parameter_GrayToHalftone Halftone;
    CImageProcess_Parameter_Pixel ErrorDiffusion;
    CImageProcess_Parameter_Pixel BackgroundUnpack;
    CImageProcess_Parameter_ModifyWidth ModifyWidth;
};

struct ScannerParameterArea {
    ScannerStageRecords Image;
    ScannerStageRecords Background;
    ScannerStageRecords IRUV;
};

struct ModelTraits;

class CScanner : public QXObj {
public:
    CScanner();
    explicit CScanner(Device_Features* features);
    virtual ~CScanner();
    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;

    virtual bool SetInquiryData(unsigned char* data);
    virtual void GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** list);
    virtual void GetIRUVImageProcessVariable(unsigned* count, CImageProcess_InitializeParameter** list);
    virtual void SetQualityMode(bool quality);
    virtual unsigned GetJPEGSizeBoundary();
    virtual unsigned GetTransferSize();
    virtual bool GetFeature(Device_Features feature);
    virtual bool GetQualityMode();
    virtual bool IsVoskeEOPStyle();
    virtual unsigned GetLineBoundary();
    virtual DeviceDuplexMultiFeedStyle GetDuplexMultiFeedStyle();
    virtual void SetDuplexMultiFeedStyle(DeviceDuplexMultiFeedStyle style);
    virtual void SetDeMuxDuplex(unsigned short unit);
    virtual void GetDeMuxDuplexInformation(unsigned char* interleaved, unsigned* unit);
    virtual void SetDuplexMode(DeviceDuplexMode mode);
    virtual DeviceDuplexMode GetDuplexMode();
    virtual unsigned GetFlashRAMCCDType();
    virtual void AdjustSendingGammaTable(unsigned char* table, unsigned char channel, unsigned size,
                                         SCANPARAMETER_UNION* parameters);
    virtual void InitializeNewScanParameter();
    virtual void InitializeImageVariables(void* item);
    virtual void InitializeBackgroundVariables(void* item);

    void InitObject(Device_Features* features);
    void TransformScanParameter(void* item);
    void GetInquiryData(QX_InquiryData_UNION* out) const;
    bool SetNVMData(unsigned char* data, unsigned char version, unsigned short size);
    void SetAPScanParameter(const SCANPARAMETER_UNION* parameters);
    void GetAPScanParameter(SCANPARAMETER_UNION* out) const;
    void GetNewScanParameter(SCANPARAMETER_UNION* out) const;
    // side 0: both sides, 1: front, 2: rear.
    bool SetAPHWImageProcParm(const HWIMAGEPROCPARAMETER_UNION* record, int side);
    // side 0: front, 1: rear.
    bool GetAPHWImageProcParm(HWIMAGEPROCPARAMETER_UNION* out, int side) const;
    void GetWindowDescriptor(void* item, QX_WindowDataSet_VER2* window, const SCANPARAMETER_UNION* parameters);
    void GetWindowDescriptor(void* item, QX_WindowDataSet_VER2* window);
    unsigned GetPixelBoundaryFWSide(void* item, SCANPARAMETER_UNION* parameters);
    unsigned GetPixelBoundaryAPSide(void* item, SCANPARAMETER_UNION* parameters);
    // Model defaults, run by every model's constructors and Create.
    void InitializeVariables();

    QX_InquiryData_UNION InquiryData;
    uint8_t bNVMVersion;
    uint8_t NVMData100[kNVMData100Size];
    uint8_t NVMData200[kNVMData200Size];
    // Packed records, placed so that their naturally placed fields are aligned.
    alignas(8) SCANPARAMETER_UNION APScanParameter;
    alignas(8) SCANPARAMETER_UNION NewScanParameter;
    uint8_t blHWImageProcessOn;
    uint8_t blImageMayDeform;
    alignas(8) HWIMAGEPROCPARAMETER_UNION APHWImageProcParm[2];
    uint8_t bQualityMode;
    uint8_t blEOPStyle;
    uint32_t dwTransferSize;
    uint32_t dwNewLineNum;
    uint32_t dwSavedLength;
    uint32_t dwPaddingLines;
    uint8_t blNeedScale;
    uint32_t dwDuplexMode;
    uint16_t wDeMuxDuplexUnit;
    uint32_t dwDuplexMultiFeedStyle;
    std::unique_ptr<ScannerParameterArea> pImageProcessParameters;
    uint32_t dwImageProcessCount;
    CImageProcess_InitializeParameter ImageProcessSteps[kMaxStageSteps];
    uint32_t dwBackgroundProcessCount;
    CImageProcess_InitializeParameter BackgroundProcessSteps[kMaxStageSteps];
    uint32_t dwIRUVProcessCount;
    CImageProcess_InitializeParameter IRUVProcessSteps[kMaxStageSteps];
    uint32_t dwCutLeft;
    uint32_t dwCutRight;
    uint32_t dwCutTop;
    std::unique_ptr<uint8_t[]> pFeatureBits;  // 9 bytes; null without a list
    uint8_t blCalibrationStarted;

protected:
    // The model's row of the traits table; null for the base class.
    virtual const ModelTraits* Traits() const { return nullptr; }

private:
    unsigned InquiryByte(unsigned offset) const { return InquiryData.Data[offset]; }
    uint32_t Capabilities() const;
    unsigned PixelUnit(uint32_t scanMode, uint8_t bits) const;
    void StartNewScanParameter();
    void ApplyBackgroundLineDefaults();
    void FinishNewScanParameter();
    void ModelNewScanParameter(const ModelTraits& traits);
    // Fills the image list's scaling record; returns its stage id.
    uint32_t FillImageScale(CImageProcess_Parameter_Scale& scale, uint32_t width, uint32_t d, bool byRate);
    void BaseImageVariables(void* item);
    void IRUVImageVariables(void* item);
    void BaseBackgroundVariables(void* item, bool irUvModel);
    unsigned BackgroundWidth(void* item);
};

// Device-JPEG requests are off when /tmp/DrvLog/Debug.conf sets LLDScanRealRaw.
bool DeviceDeliversRawData();
