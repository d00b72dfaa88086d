// Versioned scan records of the scan-job interface: the scan parameters of a
// job and the image processing a device does itself for one side. Packed, in
// host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct SCANPARAMETER_UNION {
    uint16_t Version;  // 200
    uint16_t Size;     // 116
    uint16_t BaseRes;
    uint8_t Reserved6[2];
    uint32_t Left;
    uint32_t Top;
    uint32_t Width;
    int32_t Length;
    uint16_t XRes;
    uint16_t YRes;
    uint32_t PixelNum;
    uint32_t LineNum;  // kUnknownLength: the page runs to its end
    uint32_t BytesPerLine;
    uint32_t ScanMode;
    uint16_t ScanMethod;
    uint16_t Compression;
    uint8_t BitsPerPixel;
    uint8_t SpeedMode;
    uint8_t Contrast;
    uint8_t Brightness;
    uint8_t DitherIndex;
    uint8_t Highlight;
    uint8_t Shadow;
    uint8_t ColorFilter;
    uint8_t Invert;
    uint16_t CtrlMode;
    uint8_t CacheMode;
    uint32_t CacheSize;
    uint32_t JobPages;
    int32_t DetectFeedLength;
    uint8_t byBackgroundLines;
    uint8_t Threshold;
    uint16_t TuneScanLengthBottom;
    uint16_t TuneScanLengthTop;
    uint16_t TuneScanLengthLeft;
    uint16_t TuneScanLengthRight;
    uint16_t WindowWord66;  // passed unread into bytes 66-67 of the device window
    uint8_t Reserved84[12];
    uint32_t ExtParam0;
    uint32_t ExtParam1;
    uint32_t ExtParam2;
    uint32_t ExtParam3;
    uint32_t ExtParam4;
};

struct HWIMAGEPROCPARAMETER_UNION {
    uint16_t Version;  // 200
    uint16_t Size;     // 132
    uint8_t AutoColor;
    uint8_t BlurLevel;
    uint8_t SharpenLevel;
    uint8_t RemoveBG;
    uint8_t BlankDetect;
    uint8_t Hori_MagSwitch;
    uint8_t Ver_MagSwitch;
    uint8_t WatermarkSwitch;
    uint8_t ImageMode;
    uint8_t AutoOrientation;
    uint8_t CropDeskew;
    // Margins: sign in bit 7 and magnitude in bits 0-6 of the low byte.
    uint16_t CropDeskewMarginBottom;
    uint16_t CropDeskewMarginRight;
    uint16_t CropDeskewMarginTop;
    uint16_t CropDeskewMarginLeft;
    uint8_t Rotate;
    uint32_t ImageWidthResize;
    uint32_t ImageHeightResize;
    uint8_t CropBgPaddingR;
    uint8_t CropBgPaddingG;
    uint8_t CropBgPaddingB;
    uint8_t EraseVerticalLine;
    uint8_t Descreen;
    uint8_t ColorMatrix;
    uint8_t Reserved38[94];
};

#pragma pack(pop)

static_assert(sizeof(SCANPARAMETER_UNION) == 116, "scan parameter record size");
static_assert(offsetof(SCANPARAMETER_UNION, Left) == 8, "scan parameter layout");
static_assert(offsetof(SCANPARAMETER_UNION, XRes) == 24, "scan parameter layout");
static_assert(offsetof(SCANPARAMETER_UNION, ScanMode) == 40, "scan parameter layout");
static_assert(offsetof(SCANPARAMETER_UNION, BitsPerPixel) == 48, "scan parameter layout");
static_assert(offsetof(SCANPARAMETER_UNION, CtrlMode) == 57, "scan parameter layout");
static_assert(offsetof(SCANPARAMETER_UNION, CacheSize) == 60, "scan parameter layout");
static_assert(offsetof(SCANPARAMETER_UNION, byBackgroundLines) == 72, "scan parameter layout");
static_assert(offsetof(SCANPARAMETER_UNION, WindowWord66) == 82, "scan parameter layout");
static_assert(offsetof(SCANPARAMETER_UNION, ExtParam0) == 96, "scan parameter layout");
static_assert(offsetof(SCANPARAMETER_UNION, ExtParam4) == 112, "scan parameter layout");
static_assert(sizeof(HWIMAGEPROCPARAMETER_UNION) == 132, "hardware image-processing record size");
static_assert(offsetof(HWIMAGEPROCPARAMETER_UNION, CropDeskewMarginBottom) == 15, "hardware record layout");
static_assert(offsetof(HWIMAGEPROCPARAMETER_UNION, Rotate) == 23, "hardware record layout");
static_assert(offsetof(HWIMAGEPROCPARAMETER_UNION, ImageWidthResize) == 24, "hardware record layout");
static_assert(offsetof(HWIMAGEPROCPARAMETER_UNION, CropBgPaddingR) == 32, "hardware record layout");
static_assert(offsetof(HWIMAGEPROCPARAMETER_UNION, Reserved38) == 38, "hardware record layout");

// ScanMode: the low 24 bits are the image kind, the high byte the device
// format or the extra plane.
enum : uint32_t {
    kScanLineart = 0,
    kScanHalftone = 1,
    kScanGray = 2,
    kScanLineartDynamic = 3,
    kScanColor = 4,
    kScanErrorDiffusion = 5,
    kScanIR = 6,
    kScanUV = 7,
    kScanColorYCC422 = 0x1000004,
    kScanColorYCC420 = 0x2000004,
    kScanColorJPEG1 = 0x3000004,
    kScanColorJPEG2 = 0x4000004,
    kScanColorJPEG3 = 0x5000004,
    kScanGrayJPEG = 0x6000002,
    kScanGrayIR = 0x8000002,
    kScanColorIR = 0x8000004,
    kScanUVWithIR = 0x8000007,
    kScanIRWithUV = 0x9000006,
    kScanGrayIRUV = 0xA000002,
    kScanColorIRUV = 0xA000004,
    kScanKindMask = 0xFFFFFF,
};

inline uint32_t ScanKind(uint32_t scanMode) { return scanMode & kScanKindMask; }
inline uint32_t ScanFormat(uint32_t scanMode) { return scanMode >> 24; }

// ScanMethod.
enum : uint16_t {
    kMethodFlatbed = 0,
    kMethodFeederFront = 1,
    kMethodFeederDuplex = 4,
    kMethodFeederRear = 5,
};

// CtrlMode bits.
enum : uint16_t {
    kCtrlPage = 1,        // else batch
    kCtrlFixedLength = 2, // else to the end of the page
    kCtrlContinuous = 4,
};

// LineNum (and Length) of a page whose length is not known.
constexpr uint32_t kUnknownLength = 0xFFFFFFFF;

constexpr uint16_t kRecordVersion = 200;

// Copy a version-200 caller record whole into `out`; any other version (or a
// null record) is logged and refused.
bool TransToUnionScanParameter(const void* record, SCANPARAMETER_UNION* out);
bool TransToUnionHWImageProcParm(const void* record, HWIMAGEPROCPARAMETER_UNION* out);

// Which copy a scan-parameter log shows: the caller's ("AP.ScanParameter.",
// CtrlMode in hex with its bits) or the device's ("IO.ScanParameter.").
enum class ScanParameterSide { Application, Device };

// Hex dump of the record's own size, then one line per field.
void LogScanParameter(unsigned level, const SCANPARAMETER_UNION& record, ScanParameterSide side);
void LogHWImageProcParam(unsigned level, const HWIMAGEPROCPARAMETER_UNION& record);

// A margin of the hardware record: sign in bit 7, magnitude in bits 0-6.
inline int MarginValue(uint16_t margin)
{
    const int magnitude = margin & 0x7F;
    return (margin & 0x80) ? -magnitude : magnitude;
}
