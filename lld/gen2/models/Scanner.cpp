#include "ByteOrder.h"
#include "Scanner.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "DbgPrint.h"
#include "FeatureSet.h"
#include "IoObject.h"
#include "ScannerManager.h"
#include "ScannerModels.h"
#include "SpecialGamma.h"

namespace {

constexpr uint32_t kBaseTransferSize = 0x10000;
constexpr uint32_t kModelTransferSize = 0x40000;
constexpr uint32_t kDeviceJPEGCompression = 132;
constexpr uint16_t kYCCCompression = 0x0102;  // high byte 1, low byte 2
// Gray weights of the colour to gray stages.
constexpr double kGrayR = 0.212671, kGrayG = 0.71516, kGrayB = 0.072169;

enum : Device_Features {
    kFeatureBackgroundLines = 8,
    kFeatureBackgroundFromPixelNum = 19,
    kFeatureVoskeEOP = 22,
    kFeatureVoskeEOPStyle = 23,
    kFeaturePixelAlignment = 28,
    kFeatureSoftwareHalftone = 30,
    kFeatureFullTransfer = 31,
    kFeatureSoftwareErrorDiffusion = 38,
    kFeatureNoContinuousLimit = 11,
    kFeatureDeviceJPEG = 65,
};

// value at `res` dpi of a length counted at 300 dpi.
uint64_t At300(uint32_t res, uint32_t value) { return uint64_t(res) * value / 300; }

bool IsBiLevelKind(uint32_t mode)
{
    return mode == kScanLineart || mode == kScanHalftone || mode == kScanLineartDynamic ||
           mode == kScanErrorDiffusion;
}

// A stage list being built.
struct StageList {
    uint32_t& count;
    CImageProcess_InitializeParameter* steps;

    void Add(uint32_t stage, void* record)
    {
        if (count < kMaxStageSteps)
            steps[count++] = {stage, record};
    }
};

void AddColorToGray(StageList& list, CImageProcess_Parameter_ColorToGray& record, uint32_t stage,
                    const SCANPARAMETER_UNION& ap)
{
    record = {ap.PixelNum, kGrayR, kGrayG, kGrayB, ap.ColorFilter};
    list.Add(stage, &record);
}

void AddLineart(StageList& list, ScannerStageRecords& records, const SCANPARAMETER_UNION& ap)
{
    records.Lineart = {ap.PixelNum, 128};
    list.Add(kStageGray8ToLineart, &records.Lineart);
}

void AddHalftone(StageList& list, ScannerStageRecords& records, const SCANPARAMETER_UNION& ap)
{
    records.Halftone = {};
    records.Halftone.Pixel = ap.PixelNum;
    records.Halftone.bTableIndex = static_cast<uint8_t>(ap.DitherIndex - 1);
    list.Add(kStageGray8ToHalftone, &records.Halftone);
}

// Gray 8 to the caller's bi-level mode.
void AddGrayToBiLevel(StageList& list, ScannerStageRecords& records, const SCANPARAMETER_UNION& ap, uint32_t a,
                      bool halftone)
{
    if (ap.BitsPerPixel != 1)
        return;
    if (a == kScanLineart)
        AddLineart(list, records, ap);
    else if (a == kScanHalftone && halftone && ap.DitherIndex <= 5)
        AddHalftone(list, records, ap);
}

void AddModifyWidth(StageList& list, ScannerStageRecords& records, const SCANPARAMETER_UNION& ap)
{
    const uint32_t bytes = static_cast<uint32_t>(uint64_t(ap.PixelNum) * ap.BitsPerPixel / 8);
    if (ap.BytesPerLine == bytes)
        return;
    records.ModifyWidth = {bytes, ap.BytesPerLine, 0};
    list.Add(kStageModifyWidth, &records.ModifyWidth);
}

// Scan mode of the background list's comparison: device formats as their kind.
uint32_t BackgroundKind(uint32_t mode)
{
    switch (mode) {
    case kScanGrayJPEG:
        return kScanGray;
    case kScanColorJPEG1:
    case kScanColorJPEG2:
    case kScanColorJPEG3:
        return kScanColor;
    case 0x7000000:
    case 0x7000001:
    case 0x7000003:
    case 0x7000005:
        return ScanKind(mode);
    default:
        return mode;
    }
}

// The device item's luminance weights into a YCC record.
template <typename Record>
void SetLuma(Record& record, void* item)
{
    if (auto* it = static_cast<CScannerManagerScannerItem*>(item)) {
        record.fYCCRPart = it->dLumaCoefficients[0];
        record.fYCCGPart = it->dLumaCoefficients[1];
        record.fYCCBPart = it->dLumaCoefficients[2];
    }
}

void AddToVoskeYCC(StageList& list, ScannerStageRecords& records, const SCANPARAMETER_UNION& ap, void* item)
{
    records.ToVoskeYCC.Pixel = ap.PixelNum;
    SetLuma(records.ToVoskeYCC, item);
    list.Add(kStageColor24ToVoskeYCC, &records.ToVoskeYCC);
}

// Colour 24 to the caller's format; true when the caller's bi-level format
// follows from 8-bit gray.
bool AddColorConversion(StageList& list, ScannerStageRecords& records, const SCANPARAMETER_UNION& ap, uint32_t a,
                        void* item, bool background)
{
    const uint8_t abits = ap.BitsPerPixel;
    if (background && a == kScanColor && abits == 48) {
        records.ToColor48.Pixel = ap.PixelNum;
        list.Add(kStageColor24ToColor48, &records.ToColor48);
        return false;
    }
    if (a == kScanGray && abits == 16) {
        AddColorToGray(list, records.ColorToGray16, kStageColor24ToGray16, ap);
        return false;
    }
    const bool ycc = background ? a == kScanColorYCC422 && abits == 12 && ap.Compression == 0
                                : ap.Compression == kYCCCompression && abits == 12;
    if (ycc) {
        AddToVoskeYCC(list, records, ap, item);
        return false;
    }
    AddColorToGray(list, records.ColorToGray8, kStageColor24ToGray8, ap);
    return true;
}

CScanner* ModelOf(void* item, CScanner* self)
{
    auto* it = static_cast<CScannerManagerScannerItem*>(item);
    return it && it->pScanner ? it->pScanner : self;
}

}  // namespace

bool DeviceDeliversRawData()
{
    uint32_t raw = 0;
    return ReadDebugConfDecimal("LLDScanRealRaw", &raw) && raw != 0;
}

CScanner::CScanner() { InitObject(nullptr); }

CScanner::CScanner(Device_Features* features) { InitObject(features); }

CScanner::~CScanner() = default;

void CScanner::InitObject(Device_Features* features)
{
    InquiryData = {};
    bNVMVersion = 0;
    std::memset(NVMData100, 0, sizeof NVMData100);
    std::memset(NVMData200, 0, sizeof NVMData200);
    APScanParameter = {};
    NewScanParameter = {};
    blHWImageProcessOn = 0;
    blImageMayDeform = 0;
    APHWImageProcParm[0] = APHWImageProcParm[1] = {};
    bQualityMode = 1;
    blEOPStyle = 0;
    dwTransferSize = kBaseTransferSize;
    dwNewLineNum = dwSavedLength = dwPaddingLines = 0;
    blNeedScale = 0;
    dwDuplexMode = 0;
    wDeMuxDuplexUnit = 0;
    dwDuplexMultiFeedStyle = kMultiFeedGoesOn;
    dwImageProcessCount = dwBackgroundProcessCount = dwIRUVProcessCount = 0;
    std::memset(ImageProcessSteps, 0, sizeof ImageProcessSteps);
    std::memset(BackgroundProcessSteps, 0, sizeof BackgroundProcessSteps);
    std::memset(IRUVProcessSteps, 0, sizeof IRUVProcessSteps);
    dwCutLeft = dwCutRight = dwCutTop = 0;
    blCalibrationStarted = 0;
    pImageProcessParameters.reset(new ScannerParameterArea());
    pFeatureBits = MakeFeatureSet(features);
}

void CScanner::InitializeVariables()
{
    const ModelTraits* traits = Traits();
    dwTransferSize = kModelTransferSize;
    blEOPStyle = 0;
    bQualityMode = 1;
    dwDuplexMode = traits ? traits->dwDuplexMode : 0;
}

bool CScanner::SetInquiryData(unsigned char* data)
{
    if (!data)
        return false;
    if (data[kInquiryVersion] != 2) {
        DbgPrintf(1, "Error , not support inquiry version: %d", data[kInquiryVersion]);
        return false;
    }
    const ModelTraits* traits = Traits();
    if (traits && traits->blNoDeviceJPEG) {
        data[kInquiryCapabilities] &= static_cast<uint8_t>(~0x01);
        data[kInquiryCapabilities + 1] &= static_cast<uint8_t>(~0x10);
    }
    const unsigned length = std::min<unsigned>(Be(data + kInquiryLength, 2), kInquirySize);
    InquiryData = {};
    std::memcpy(InquiryData.Data, data, length);
    return true;
}

void CScanner::GetInquiryData(QX_InquiryData_UNION* out) const
{
    if (out)
        *out = InquiryData;
}

bool CScanner::SetNVMData(unsigned char* data, unsigned char version, unsigned short size)
{
    bNVMVersion = version / 100;
    if (!data)
        return false;
    if (bNVMVersion == 1) {
        std::memcpy(NVMData100, data, std::min<unsigned>(size, kNVMData100Size));
        return true;
    }
    if (bNVMVersion == 2) {
        std::memcpy(NVMData200, data, std::min<unsigned>(size, kNVMData200Size));
        return true;
    }
    return false;
}

void CScanner::SetAPScanParameter(const SCANPARAMETER_UNION* parameters)
{
    if (parameters)
        APScanParameter = *parameters;
}

void CScanner::GetAPScanParameter(SCANPARAMETER_UNION* out) const
{
    if (out)
        *out = APScanParameter;
}

void CScanner::GetNewScanParameter(SCANPARAMETER_UNION* out) const
{
    if (out)
        *out = NewScanParameter;
}

bool CScanner::SetAPHWImageProcParm(const HWIMAGEPROCPARAMETER_UNION* record, int side)
{
    if (!record || side < 0 || side > 2)
        return false;
    if (side != 2)
        APHWImageProcParm[0] = *record;
    if (side != 1)
        APHWImageProcParm[1] = *record;
    return true;
}

bool CScanner::GetAPHWImageProcParm(HWIMAGEPROCPARAMETER_UNION* out, int side) const
{
    if (!out || side < 0 || side > 1)
        return false;
    *out = APHWImageProcParm[side];
    return true;
}

void CScanner::GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** list)
{
    unsigned n = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    if (side <= 1) {
        n = dwImageProcessCount;
        steps = ImageProcessSteps;
    } else if (side <= 3) {
        n = dwBackgroundProcessCount;
        steps = BackgroundProcessSteps;
    }
    if (count)
        *count = n;
    if (list)
        *list = steps;
}

void CScanner::GetIRUVImageProcessVariable(unsigned* count, CImageProcess_InitializeParameter** list)
{
    if (count)
        *count = dwIRUVProcessCount;
    if (list)
        *list = IRUVProcessSteps;
}

void CScanner::SetQualityMode(bool quality) { bQualityMode = quality; }

bool CScanner::GetQualityMode() { return bQualityMode != 0; }

unsigned CScanner::GetJPEGSizeBoundary()
{
    const ModelTraits* traits = Traits();
    return traits ? traits->dwJPEGSizeBoundary : 16;
}

unsigned CScanner::GetFlashRAMCCDType()
{
    const ModelTraits* traits = Traits();
    return traits ? traits->dwFlashRAMCCDType : 0;
}

bool CScanner::GetFeature(Device_Features feature) { return HasFeature(pFeatureBits.get(), feature); }

bool CScanner::IsVoskeEOPStyle()
{
    return GetFeature(kFeatureVoskeEOP) || (GetFeature(kFeatureVoskeEOPStyle) && blEOPStyle);
}

DeviceDuplexMultiFeedStyle CScanner::GetDuplexMultiFeedStyle()
{
    return static_cast<DeviceDuplexMultiFeedStyle>(dwDuplexMultiFeedStyle);
}

void CScanner::SetDuplexMultiFeedStyle(DeviceDuplexMultiFeedStyle style) { dwDuplexMultiFeedStyle = style; }

void CScanner::SetDeMuxDuplex(unsigned short unit) { wDeMuxDuplexUnit = unit; }

void CScanner::GetDeMuxDuplexInformation(unsigned char* interleaved, unsigned* unit)
{
    const bool model = Traits() != nullptr;
    if (interleaved)
        *interleaved = model ? 1 : 0;
    if (unit)
        *unit = model ? wDeMuxDuplexUnit : 0;
}

void CScanner::SetDuplexMode(DeviceDuplexMode mode) { dwDuplexMode = mode; }

DeviceDuplexMode CScanner::GetDuplexMode() { return static_cast<DeviceDuplexMode>(dwDuplexMode); }

void CScanner::AdjustSendingGammaTable(unsigned char* table, unsigned char, unsigned size,
                                       SCANPARAMETER_UNION* parameters)
{
    const ModelTraits* traits = Traits();
    if (!traits || !table || !parameters)
        return;
    const uint32_t mode = parameters->ScanMode;
    const unsigned filter = parameters->ColorFilter;
    int offset = 0, white = 255;
    unsigned stride = 1, first = 0;
    switch (traits->gamma) {
    case GammaAdjust::None:
        return;
    case GammaAdjust::OstwickColorDrop: {
        const bool biLevel = IsBiLevelKind(mode);
        if (filter < 1 || filter > 3 || !(biLevel || mode == kScanGray || mode == kScanGrayJPEG))
            return;
        if (filter == 1)
            return;
        if (size == 256)
            stride = 1;
        else if (size == 512)
            stride = 2;
        else
            return;
        first = 0;
        offset = biLevel ? 30 : 0;
        white = biLevel ? (filter == 2 ? 160 : 168) : (filter == 2 ? 220 : 232);
        break;
    }
    case GammaAdjust::Farmundzu: {
        if (size != 512)
            return;
        stride = 2;
        first = 1;
        static const int kGray[3][2] = {{31, 105}, {21, 71}, {15, 75}};
        if ((mode == kScanLineart || mode == kScanHalftone) && filter >= 1 && filter <= 3) {
            offset = 0;
            white = 255;
        } else if (mode == kScanGray && filter >= 1 && filter <= 3) {
            offset = kGray[filter - 1][0];
            white = kGray[filter - 1][1];
        } else {
            return;
        }
        break;
    }
    }
    unsigned char levels[256], mapped[256];
    for (unsigned i = 0; i < 256; ++i)
        levels[i] = table[i * stride + first];
    MakeSpecialGamma(levels, mapped, 1.0, offset, 0, white, 0);
    for (unsigned i = 0; i < 256; ++i)
        table[i * stride + first] = mapped[i];
}

uint32_t CScanner::Capabilities() const { return Be(InquiryData.Data + kInquiryCapabilities, 3); }

// Inquiry pixel unit of a scan kind (low 24 bits), the byte as it is.
unsigned CScanner::PixelUnit(uint32_t scanMode, uint8_t bits) const
{
    switch (ScanKind(scanMode)) {
    case kScanLineart:
    case kScanLineartDynamic:
        return InquiryByte(kInquiryPixelUnit);
    case kScanHalftone:
        return InquiryByte(kInquiryPixelUnit + 3);
    case kScanGray:
    case kScanIR:
    case kScanUV:
        return InquiryByte(bits == 4 ? kInquiryPixelUnit + 5 : kInquiryPixelUnit + 1);
    case kScanColor:
        return InquiryByte(kInquiryPixelUnit + 2);
    case kScanErrorDiffusion:
        return InquiryByte(kInquiryPixelUnit + 4);
    default:
        return 1;
    }
}

unsigned CScanner::GetLineBoundary()
{
    const SCANPARAMETER_UNION& p = NewScanParameter;
    unsigned offset = 0;
    switch (p.ScanMode) {
    case kScanLineart:
    case kScanLineartDynamic:
        offset = kInquiryLineUnit;
        break;
    case kScanHalftone:
        offset = kInquiryLineUnit + 3;
        break;
    case kScanGray:
    case kScanIR:
    case kScanUV:
        offset = p.BitsPerPixel == 4 ? kInquiryLineUnit + 5 : p.BitsPerPixel == 8 ? kInquiryLineUnit + 1 : 0;
        break;
    case kScanColor:
        offset = kInquiryLineUnit + 2;
        break;
    case kScanErrorDiffusion:
        offset = kInquiryLineUnit + 4;
        break;
    case kScanColorJPEG1:
    case kScanColorJPEG2:
    case kScanColorJPEG3:
        offset = kInquiryLineUnit + 7;
        break;
    case kScanGrayJPEG:
        offset = kInquiryLineUnit + 6;
        break;
    }
    const unsigned unit = offset ? InquiryByte(offset) : 1;
    return unit ? unit : 1;
}

unsigned CScanner::GetPixelBoundaryFWSide(void* item, SCANPARAMETER_UNION* parameters)
{
    const SCANPARAMETER_UNION& p = parameters ? *parameters : NewScanParameter;
    if (p.ScanMode > kScanUV)
        return 16;
    return ModelOf(item, this)->PixelUnit(p.ScanMode, p.BitsPerPixel);
}

unsigned CScanner::GetPixelBoundaryAPSide(void* item, SCANPARAMETER_UNION* parameters)
{
    CScanner* model = ModelOf(item, this);
    if (!model->GetFeature(kFeaturePixelAlignment))
        return GetPixelBoundaryFWSide(item, parameters);
    const SCANPARAMETER_UNION& p = parameters ? *parameters : NewScanParameter;
    if (IsBiLevelKind(p.ScanMode))
        return 8;
    if (p.ScanMode == kScanGray || p.ScanMode == kScanIR || p.ScanMode == kScanUV || p.ScanMode == kScanGrayJPEG)
        return p.BitsPerPixel == 4 ? 2 : 1;
    return 1;
}

unsigned CScanner::GetTransferSize()
{
    const SCANPARAMETER_UNION& p = NewScanParameter;
    const uint32_t format = ScanFormat(p.ScanMode);
    if (format >= 3 && format <= 7)
        return dwTransferSize;
    const uint32_t size = p.BitsPerPixel * dwTransferSize / 24;
    if (GetFeature(kFeatureFullTransfer))
        return size;
    const bool feeder = p.ScanMethod == kMethodFeederFront || p.ScanMethod == kMethodFeederDuplex ||
                        p.ScanMethod == kMethodFeederRear;
    if (feeder && (p.CtrlMode & (kCtrlPage | kCtrlContinuous)) == kCtrlContinuous &&
        !GetFeature(kFeatureNoContinuousLimit)) {
        const uint64_t page = uint64_t(p.BitsPerPixel) * p.PixelNum / 8 * p.YRes;
        return static_cast<unsigned>(std::min<uint64_t>(page, dwTransferSize));
    }
    return size;
}

void CScanner::TransformScanParameter(void* item)
{
    InitializeNewScanParameter();
    InitializeImageVariables(item);
    InitializeBackgroundVariables(item);
}

void CScanner::StartNewScanParameter()
{
    NewScanParameter = APScanParameter;
    dwSavedLength = static_cast<uint32_t>(NewScanParameter.Length);
    dwNewLineNum = NewScanParameter.LineNum;
    dwPaddingLines = 0;
    dwCutLeft = dwCutRight = dwCutTop = 0;
    if (GetFeature(kFeatureBackgroundLines))
        ApplyBackgroundLineDefaults();
}

void CScanner::ApplyBackgroundLineDefaults()
{
    uint8_t& lines = NewScanParameter.byBackgroundLines;
    if (lines == 0) {
        const uint32_t format = ScanFormat(NewScanParameter.ScanMode);
        lines = (format == 1 || format == 2) ? 2 : (format == 0 || format >= 8) ? 1 : 0;
    } else if (lines > 100) {
        lines = 100;
    } else {
        return;
    }
    DbgPrintf(1, "Reset Background Line to %d", lines);
}

void CScanner::FinishNewScanParameter()
{
    // A page of unknown length has no line count to align.
    if (dwNewLineNum != kUnknownLength) {
        const unsigned unit = GetLineBoundary();
        if (dwNewLineNum % unit) {
            const uint32_t extra = unit - dwNewLineNum % unit;
            dwPaddingLines += extra;
            dwNewLineNum += extra;
        }
    }
    SCANPARAMETER_UNION& p = NewScanParameter;
    if (!(p.LineNum == kUnknownLength && static_cast<uint32_t>(p.Length) == kUnknownLength)) {
        p.LineNum = dwNewLineNum;
        p.Length = static_cast<int32_t>(dwSavedLength);
    }
}

void CScanner::InitializeNewScanParameter()
{
    const ModelTraits* traits = Traits();
    if (traits && traits->kind != ModelKind::Base) {
        ModelNewScanParameter(*traits);
        return;
    }
    StartNewScanParameter();
    SCANPARAMETER_UNION& p = NewScanParameter;
    if (GetFeature(kFeaturePixelAlignment) && ScanKind(p.ScanMode) <= kScanUV) {
        const unsigned unit = std::max(PixelUnit(p.ScanMode, p.BitsPerPixel), 1u);
        if (p.PixelNum % unit) {
            p.PixelNum = static_cast<uint32_t>((At300(p.XRes, p.Width) + unit - 1) / unit * unit);
            p.BytesPerLine = static_cast<uint32_t>(uint64_t(p.PixelNum) * p.BitsPerPixel / 8);
        }
    }
    FinishNewScanParameter();
}

void CScanner::ModelNewScanParameter(const ModelTraits& traits)
{
    StartNewScanParameter();
    SCANPARAMETER_UNION& p = NewScanParameter;
    const SCANPARAMETER_UNION& ap = APScanParameter;
    blNeedScale = 0;
    bool changed = false;

    const uint16_t x = p.XRes;
    if (x != 300 && x != 600) {
        uint16_t xres = 0, yres = 0;
        if (x > 300) {
            xres = yres = 600;
        } else if (x > 200) {
            xres = yres = 300;
        } else {
            switch (traits.resolution) {
            case ResolutionRule::Kestrune:
                if (x != 200)
                    xres = yres = 200;
                break;
            case ResolutionRule::Dpi300x200:
                xres = 300;
                yres = 200;
                break;
            case ResolutionRule::GilvastGor:
                xres = yres = 200;
                break;
            case ResolutionRule::Snap300:
                xres = yres = 300;
                break;
            }
        }
        if (xres) {
            p.XRes = xres;
            p.YRes = yres;
            changed = true;
            blNeedScale = 1;
        }
    }

    if ((p.ScanMode == kScanHalftone && GetFeature(kFeatureSoftwareHalftone)) ||
        (p.ScanMode == kScanErrorDiffusion && GetFeature(kFeatureSoftwareErrorDiffusion))) {
        p.ScanMode = kScanGray;
        p.BitsPerPixel = 8;
        p.DitherIndex = 0;
        changed = true;
    } else if (traits.kind == ModelKind::IRUV) {
        if (p.ScanMode == kScanGrayIR || p.ScanMode == kScanIR) {
            p.ScanMode = kScanColorIR;
            p.BitsPerPixel = 24;
            changed = true;
        } else if (p.ScanMode == kScanGrayIRUV || p.ScanMode == kScanUVWithIR || p.ScanMode == kScanIRWithUV) {
            p.ScanMode = kScanColorIRUV;
            p.BitsPerPixel = 24;
            changed = true;
        }
    }

    if (traits.kind == ModelKind::Kestrune && GetFeature(kFeatureDeviceJPEG) && !DeviceDeliversRawData()) {
        if (p.ScanMode == kScanColor && (Capabilities() & kCapColorDeviceJPEG)) {
            p.ScanMode = kScanColorJPEG2;
            p.BitsPerPixel = 24;
            p.Compression = kDeviceJPEGCompression;
            changed = true;
        } else if (p.ScanMode == kScanGray && (Capabilities() & kCapGrayDeviceJPEG)) {
            p.ScanMode = kScanGrayJPEG;
            p.BitsPerPixel = 8;
            p.Compression = kDeviceJPEGCompression;
            changed = true;
        }
    }

    const SCANPARAMETER_UNION& unitSide = traits.kind == ModelKind::IRUV ? ap : p;
    // A unit of 0 counts as 1.
    const unsigned unit = std::max(PixelUnit(unitSide.ScanMode, unitSide.BitsPerPixel), 1u);
    if (changed || (GetFeature(kFeaturePixelAlignment) && p.PixelNum % unit)) {
        const uint64_t exact = At300(p.XRes, p.Width);
        const uint64_t aligned = traits.rounding == PixelRounding::Up ? (exact + unit - 1) / unit * unit
                                                                       : exact / unit * unit;
        const bool left = traits.cutSide == CutSide::Left ||
                          (traits.cutSide == CutSide::LeftFromFeeder && p.ScanMethod != kMethodFlatbed);
        uint32_t& cut = left ? dwCutLeft : dwCutRight;
        if (!blNeedScale) {
            if (aligned >= p.PixelNum)
                cut += static_cast<uint32_t>(aligned - p.PixelNum);
            else
                blNeedScale = 1;
        }
        if (traits.cutSide == CutSide::LeftFromFeeder && blNeedScale)
            cut += static_cast<uint32_t>(aligned - exact);
        p.PixelNum = static_cast<uint32_t>(aligned);
        p.BytesPerLine = static_cast<uint32_t>(aligned * p.BitsPerPixel / 8);
        if (dwNewLineNum != kUnknownLength && dwSavedLength != kUnknownLength)
            dwNewLineNum = static_cast<uint32_t>(At300(p.YRes, dwSavedLength));
        else
            dwNewLineNum = kUnknownLength;
    }
    FinishNewScanParameter();
}

void CScanner::InitializeImageVariables(void* item)
{
    const ModelTraits* traits = Traits();
    if (traits && traits->kind == ModelKind::IRUV)
        IRUVImageVariables(item);
    else
        BaseImageVariables(item);
}

void CScanner::InitializeBackgroundVariables(void* item)
{
    const ModelTraits* traits = Traits();
    BaseBackgroundVariables(item, traits && traits->kind == ModelKind::IRUV);
}

namespace {

// Cut Image when a cut is set; returns the device width after it.
uint32_t AddCut(StageList& list, ScannerStageRecords& records, const SCANPARAMETER_UNION& p, uint32_t d,
                uint32_t left, uint32_t right, uint32_t top)
{
    const uint32_t width = p.PixelNum - left - right;
    if (!left && !right && !top)
        return width;
    const uint32_t div = p.BitsPerPixel == 1 ? 8 : 1;
    // Colour data cut in whole pixels, also with an extra plane.
    records.Cut = {ScanKind(d) == kScanColor, 0, p.PixelNum / div, left / div, right / div, top};
    list.Add(kStageCutImage, &records.Cut);
    return width;
}

}  // namespace

uint32_t CScanner::FillImageScale(CImageProcess_Parameter_Scale& scale, uint32_t width, uint32_t d, bool byRate)
{
    const SCANPARAMETER_UNION& ap = APScanParameter;
    scale.dwSrcWidth = width;
    scale.dwDestWidth = ap.PixelNum;
    // The stage scales the device's data, before any conversion.
    scale.dwBitsPerPixel = NewScanParameter.BitsPerPixel;
    if (byRate) {
        scale.blUseYRateFraction = 1;
        scale.dwYRateFraction[0] = ap.YRes;
        scale.dwYRateFraction[1] = NewScanParameter.YRes;
    } else {
        scale.dwSrcLength = dwNewLineNum - dwPaddingLines;
        scale.dwDestLength = ap.LineNum;
    }
    return !IsBiLevelKind(d) && bQualityMode ? kStageBilinearScale : kStageNearestScale;
}

void CScanner::BaseImageVariables(void* item)
{
    const SCANPARAMETER_UNION& p = NewScanParameter;
    const SCANPARAMETER_UNION& ap = APScanParameter;
    ScannerStageRecords& records = pImageProcessParameters->Image;
    records = {};
    dwImageProcessCount = 0;
    StageList list{dwImageProcessCount, ImageProcessSteps};
    const uint32_t d = GetFeature(kFeatureDeviceJPEG) ? ScanKind(p.ScanMode) : p.ScanMode;
    const uint8_t dbits = p.BitsPerPixel;
    const uint32_t a = ap.ScanMode;
    const uint8_t abits = ap.BitsPerPixel;

    const uint32_t width = AddCut(list, records, p, d, dwCutLeft, dwCutRight, dwCutTop);
    if (blNeedScale)
        list.Add(FillImageScale(records.Scale, width, d, dwNewLineNum == kUnknownLength), &records.Scale);
    if (a != d && abits != dbits) {
        bool color = d == kScanColor && dbits == 24;
        if (d == kScanColorYCC422 && dbits == 16) {
            records.YCC422ToC24.Pixel = ap.PixelNum;
            SetLuma(records.YCC422ToC24, item);
            list.Add(kStagePellowYCC422ToC24, &records.YCC422ToC24);
            color = true;
        }
        bool gray = d == kScanGray && dbits == 8;
        if (color && a != kScanColor && abits != 24)
            gray = AddColorConversion(list, records, ap, a, item, false);
        if (gray && a != kScanGray && abits != 8)
            AddGrayToBiLevel(list, records, ap, a, true);
    }
    AddModifyWidth(list, records, ap);
}

void CScanner::IRUVImageVariables(void*)
{
    const SCANPARAMETER_UNION& p = NewScanParameter;
    const SCANPARAMETER_UNION& ap = APScanParameter;
    ScannerStageRecords& records = pImageProcessParameters->Image;
    ScannerStageRecords& plane = pImageProcessParameters->IRUV;
    records = {};
    plane = {};
    dwImageProcessCount = dwIRUVProcessCount = 0;
    StageList list{dwImageProcessCount, ImageProcessSteps};
    StageList planeList{dwIRUVProcessCount, IRUVProcessSteps};
    const uint32_t d = p.ScanMode;
    const uint32_t a = ap.ScanMode;

    const uint32_t width = AddCut(list, records, p, d, dwCutLeft, dwCutRight, dwCutTop);
    if (blNeedScale) {
        const bool byRate =
            dwNewLineNum == kUnknownLength || (p.CtrlMode & (kCtrlPage | kCtrlContinuous)) == kCtrlContinuous;
        CImageProcess_Parameter_Scale& scale = records.Scale;
        const uint32_t stage = FillImageScale(scale, width, d, byRate);
        list.Add(stage, &scale);
        plane.Scale = scale;
        plane.Scale.dwBitsPerPixel = 8;
        planeList.Add(stage, &plane.Scale);
    }
    if (a != d) {
        if ((d == kScanColorIRUV && a == kScanGrayIRUV) || (d == kScanColorIR && a == kScanGrayIR)) {
            AddColorToGray(list, records.ColorToGray8, kStageColor24ToGray8, ap);
        } else if (d == kScanGray && a == kScanLineart) {
            AddLineart(list, records, ap);
        } else if (d == kScanGray && a == kScanHalftone) {
            AddHalftone(list, records, ap);
        } else if (d == kScanGray && a == kScanErrorDiffusion) {
            records.ErrorDiffusion.Pixel = ap.PixelNum;
            list.Add(kStageGray8ToErrorDiffusion, &records.ErrorDiffusion);
        }
    }
    AddModifyWidth(list, records, ap);
}

unsigned CScanner::BackgroundWidth(void* item)
{
    const SCANPARAMETER_UNION& p = NewScanParameter;
    // A unit of 0 counts as 1.
    const unsigned unit = std::max(GetPixelBoundaryFWSide(item, &NewScanParameter), 1u);
    if (GetFeature(kFeatureBackgroundFromPixelNum))
        return p.PixelNum / unit * unit;
    const uint64_t width = At300(p.XRes, Be(InquiryData.Data + kInquiryMaxWidth, 3));
    return static_cast<unsigned>(width / unit * unit);
}

void CScanner::BaseBackgroundVariables(void* item, bool irUvModel)
{
    const SCANPARAMETER_UNION& p = NewScanParameter;
    const SCANPARAMETER_UNION& ap = APScanParameter;
    ScannerStageRecords& records = pImageProcessParameters->Background;
    records = {};
    dwBackgroundProcessCount = 0;
    StageList list{dwBackgroundProcessCount, BackgroundProcessSteps};
    const uint8_t dbits = p.BitsPerPixel;
    const uint8_t abits = ap.BitsPerPixel;

    const uint32_t width = BackgroundWidth(item);
    if (width != ap.PixelNum) {
        CImageProcess_Parameter_Scale& scale = records.Scale;
        scale.dwSrcWidth = width;
        scale.dwDestWidth = ap.PixelNum;
        scale.dwSrcLength = scale.dwDestLength = p.byBackgroundLines;
        scale.dwBitsPerPixel = dbits;
        list.Add(kStageNearestScale, &scale);
    }

    if (irUvModel) {
        auto kind = [](uint32_t mode) {
            const uint32_t k = ScanKind(mode);
            return k == kScanIR || k == kScanUV ? kScanGray : k;
        };
        const uint32_t a = kind(ap.ScanMode), d = kind(p.ScanMode);
        if (a == d || abits == dbits)
            return;
        if (d == kScanColor && dbits == 24) {
            if (a == kScanGray && abits == 8)
                AddColorToGray(list, records.ColorToGray8, kStageColor24ToGray8, ap);
        } else if (d == kScanGray && dbits == 8) {
            AddGrayToBiLevel(list, records, ap, a, GetFeature(kFeatureSoftwareHalftone));
        }
        return;
    }

    const uint32_t a = BackgroundKind(ap.ScanMode), d = BackgroundKind(p.ScanMode);
    if (a != d && abits != dbits) {
        bool gray = d == kScanGray && dbits == 8;
        if (d == kScanColor && dbits == 24)
            gray = AddColorConversion(list, records, ap, a, item, true);
        if (gray && a != kScanGray && abits != 8)
            AddGrayToBiLevel(list, records, ap, a, true);
    }
    if (a == kScanColor && abits == 24) {
        records.BackgroundUnpack.Pixel = ap.PixelNum;
        list.Add(kStageBackgroundColorUnpack, &records.BackgroundUnpack);
    }
}

void CScanner::GetWindowDescriptor(void* item, QX_WindowDataSet_VER2* window)
{
    GetWindowDescriptor(item, window, &NewScanParameter);
}

void CScanner::GetWindowDescriptor(void*, QX_WindowDataSet_VER2* window, const SCANPARAMETER_UNION* parameters)
{
    DbgPrintf(1, "=>CScanner::GetWindowDescriptor");
    if (window && parameters) {
        const SCANPARAMETER_UNION& p = *parameters;
        uint8_t* w = window->Data;
        std::memset(w, 0, kWindowSize);
        PutBe(w + 0, GetCurrentCtrlID(), 2);
        w[2] = 2;
        PutBe(w + 3, kWindowSize, 2);
        PutBe(w + 5, 300, 2);
        PutBe(w + 7, p.Left, 4);
        PutBe(w + 11, p.Top, 4);
        PutBe(w + 15, p.Width, 4);
        PutBe(w + 19, static_cast<uint32_t>(p.Length), 4);
        PutBe(w + 23, p.XRes, 2);
        PutBe(w + 25, p.YRes, 2);
        PutBe(w + 27, p.PixelNum, 4);
        PutBe(w + 31, p.LineNum, 4);
        PutBe(w + 35, p.PixelNum * p.BitsPerPixel / 8, 4);

        const uint32_t kind = ScanKind(p.ScanMode);
        const uint8_t bits = p.BitsPerPixel;
        uint32_t format = 0;
        switch (kind) {
        case kScanLineart:
        case kScanLineartDynamic:
            format = 0x1;
            break;
        case kScanHalftone:
            format = 0x2;
            break;
        case kScanErrorDiffusion:
            format = 0x4;
            break;
        case kScanGray:
            format = bits == 4 ? 0x8 : bits == 8 ? 0x10 : bits == 16 ? 0x20 : 0;
            break;
        case kScanColor:
            format = bits == 8 ? 0x40 : bits == 24 ? 0x80 : bits == 32 ? 0x100 : bits == 48 ? 0x200 : 0;
            break;
        case kScanIR:
            format = 0x400;
            break;
        case kScanUV:
            format = 0x800;
            break;
        }
        PutBe(w + 39, format, 4);
        PutBe(w + 43, p.ScanMethod, 2);

        const uint32_t h = ScanFormat(p.ScanMode);
        const bool fixed = p.CtrlMode & kCtrlFixedLength;
        if (h == 1 || h == 2) {
            w[45] = fixed ? 2 : 1;
            w[46] = p.ScanMode == kScanColorYCC422 ? 1 : p.ScanMode == kScanColorYCC420 ? 2 : 0;
        } else if (h >= 3 && h <= 6) {
            w[45] = fixed ? 4 : 3;
            w[46] = p.ScanMode == kScanColorJPEG1   ? 1
                    : p.ScanMode == kScanColorJPEG2 ? 2
                    : p.ScanMode == kScanColorJPEG3 ? 3
                    : p.ScanMode == kScanGrayJPEG   ? 4
                                                    : 0;
            w[47] = static_cast<uint8_t>(p.Compression);
        } else if (h == 7) {
            w[45] = fixed ? 6 : 5;
        }
        w[50] = static_cast<uint8_t>(p.Contrast - 128);
        w[51] = static_cast<uint8_t>(p.Brightness - 128);
        w[52] = p.DitherIndex;
        w[53] = p.Highlight;
        w[54] = p.Shadow;
        w[55] = static_cast<uint8_t>(p.SpeedMode << 5 | (p.ColorFilter & 15) << 1 | (p.Invert ? 1 : 0));
        w[56] = p.Threshold;
        const uint32_t pages = p.ScanMethod == kMethodFeederDuplex ? (p.JobPages ? (p.JobPages + 1) / 2 : 0)
                                                                   : p.JobPages;
        PutBe(w + 57, pages, 2);
        w[59] = p.byBackgroundLines;
        if (p.DetectFeedLength)
            PutBe(w + 60, static_cast<uint32_t>(p.DetectFeedLength) - static_cast<uint32_t>(p.Length), 2);

        const uint32_t ext = p.ExtParam0;
        const auto bit = [ext](unsigned n) { return (ext >> n) & 1u; };
        static const uint8_t kSkewBits[8] = {0, 5, 7, 6, 4, 4, 4, 4};
        static const uint8_t kMultiFeedBits[4] = {0, 3, 2, 0};
        const unsigned ctrl = p.CtrlMode & (kCtrlPage | kCtrlContinuous);
        w[62] = static_cast<uint8_t>(kSkewBits[(ext >> 6) & 7] << 5 | bit(3) << 4 | kMultiFeedBits[(ext >> 4) & 3] << 2 |
                                     bit(16) << 1 | (ctrl == kCtrlContinuous ? 1 : 0));
        w[63] = static_cast<uint8_t>((ext & 7) << 5 | bit(10) << 4 | bit(9) << 3 | 0x04 | (ctrl == 0 ? 1 : 0));
        w[64] = static_cast<uint8_t>(bit(11) << 7 | bit(12) << 6 | bit(13) << 5 | bit(15) << 4);
        PutBe(w + 66, p.WindowWord66, 2);
        w[70] = kind == kScanLineartDynamic ? 1 : 0;
    }
    DbgPrintf(1, "<=CScanner::GetWindowDescriptor");
}
