// Scan-parameter check: the rules are tables read in order, the first broken
// rule gives the reason.
#include "ScanParameterCheck.h"

#include <cstdio>

#include "DbgPrint.h"
#include "ScannerManager.h"

namespace {

// Inquiry offsets and bits the check reads.
enum : unsigned {
    // Words and the 24-bit field are stored high byte first, so this one spans bytes 51 to 53 with
    // byte 51 on top.
    kCapabilities = 51,  // 24 bits
    kPaperPaths = 55,    // low byte of word 54
    kExtraPlanes = 56,   // word
    kMaxXRes = 58,       // word
    kMaxYRes = 60,       // word, paper paths other than the flatbed
    kMaxYResFlatbed = 62,
    kPixelUnits = 70,    // bytes 70-75
    kResolutionFlags = 88,
    kEjectDirections = 92,
    kJPEGFlags = 93,
    kMinRes = 94,  // word
};
enum : uint32_t {
    // Bit 0 is the lowest bit of inquiry byte 53, bit 10 is bit 2 of byte 52 and bit 16 is bit 0
    // of byte 51.
    kCapLineart = 1u << 0,
    kCapHalftone = 1u << 1,
    kCapErrorDiffusion = 1u << 2,
    kCapGray = 7u << 3,
    kCapColor = 7u << 7,
    kCapYCC = 1u << 10,
    kCapLineartDynamic = 1u << 11,
    kCapColorJPEG = 1u << 12,
    kCapJBIGLineart = 1u << 13,
    kCapJBIGHalftone = 1u << 14,
    kCapJBIGErrorDiffusion = 1u << 15,
    kCapGrayJPEG = 1u << 16,
    // Tested against word 56, not against the capabilities; the same values mean kCapColorJPEG and
    // kCapJBIGLineart there, so the two groups must not be mixed.
    kPlaneIR = 1u << 12,
    kPlaneUV = 1u << 13,
};
enum : unsigned {
    // These index ScanFeatureSet. YCCFault loops from kFeatureYCC1 to kFeatureYCC4, so the numbers
    // between them count as well.
    kFeatureYCC1 = 1,
    kFeatureYCC4 = 4,
    kFeatureYCC = 7,
    kFeatureFixedPixelUnits = 28,
    kFeatureNoDeviceJPEG = 65,
    kFeatureMinResolution75 = 67,
};

const char kNoGray[] = "Not support Gray";
const char kNoColor[] = "Not support color";

// A view over the caller's inquiry block, which it neither copies nor bounds-checks. The highest
// read is the word at kMinRes, so the block must hold at least 96 bytes.
struct Inquiry {
    const uint8_t* data;
    unsigned Byte(unsigned n) const { return data[n]; }
    unsigned Word(unsigned n) const { return data[n] << 8 | data[n + 1]; }
    uint32_t Capabilities() const { return data[kCapabilities] << 16 | data[kCapabilities + 1] << 8 | data[kCapabilities + 2]; }
};

// Scan-mode requirements: capability bits (any of them), extra planes (all of
// them), or the YCC and device JPEG rule sets.
enum class Need : uint8_t { None, Capability, Planes, YCC, DeviceJPEG };
struct Requirement {
    Need need;
    uint32_t bits;
    const char* reason;
};
// Both requirements must hold, and `first` is tested first: gray with IR on a device lacking both
// reports the missing IR.
struct ModeRule {
    uint32_t mode;
    Requirement first;
    Requirement then;
};

constexpr Requirement kGrayRule = {Need::Capability, kCapGray, kNoGray};
constexpr Requirement kColorRule = {Need::Capability, kCapColor, kNoColor};
constexpr Requirement kNothing = {Need::None, 0, nullptr};

// A scan mode without a row here is refused as unknown, so a new mode needs one before any other
// rule can pass it.
const ModeRule kModeRules[] = {
    {kScanLineart, {Need::Capability, kCapLineart, "Not support Lineart (threshold control)"}, kNothing},
    {kScanHalftone, {Need::Capability, kCapHalftone, "Not support Halftone"}, kNothing},
    {kScanGray, kGrayRule, kNothing},
    {kScanLineartDynamic, {Need::Capability, kCapLineartDynamic, "Not support Lineart (Dynamic threshold)"}, kNothing},
    {kScanColor, kColorRule, kNothing},
    {kScanErrorDiffusion, {Need::Capability, kCapErrorDiffusion, "Not support Error Diffusion"}, kNothing},
    {kScanIR, {Need::Planes, kPlaneIR, "Not support IR"}, kNothing},
    {kScanUV, {Need::Planes, kPlaneUV, "Not support UV"}, kNothing},
    {kScanColorYCC422, {Need::YCC, 0, nullptr}, kNothing},
    {kScanColorYCC420, {Need::YCC, 0, nullptr}, kNothing},
    {kScanColorJPEG1, {Need::DeviceJPEG, 0, nullptr}, kNothing},
    {kScanColorJPEG2, {Need::DeviceJPEG, 0, nullptr}, kNothing},
    {kScanColorJPEG3, {Need::DeviceJPEG, 0, nullptr}, kNothing},
    {kScanGrayJPEG, {Need::DeviceJPEG, 0, nullptr}, kNothing},
    {0x7000000, {Need::Capability, kCapJBIGLineart, "Not support JBIG Lineart"}, kNothing},
    {0x7000003, {Need::Capability, kCapJBIGLineart, "Not support JBIG Lineart"}, kNothing},
    {0x7000001, {Need::Capability, kCapJBIGHalftone, "Not support JBIG Halftone"}, kNothing},
    {0x7000005, {Need::Capability, kCapJBIGErrorDiffusion, "Not support JBIG ErrorDiffusion"}, kNothing},
    {kScanGrayIR, {Need::Planes, kPlaneIR, "Not support with IR"}, kGrayRule},
    {kScanColorIR, {Need::Planes, kPlaneIR, "Not support with IR"}, kColorRule},
    {0x9000002, {Need::Planes, kPlaneUV, "Not support with UV"}, kGrayRule},
    {0x9000004, {Need::Planes, kPlaneUV, "Not support with UV"}, kColorRule},
    {kScanIRWithUV, {Need::Planes, kPlaneIR | kPlaneUV, "Not support with IR+UV"}, kNothing},
    {kScanUVWithIR, {Need::Planes, kPlaneIR | kPlaneUV, "Not support with IR+UV"}, kNothing},
    {kScanGrayIRUV, {Need::Planes, kPlaneIR | kPlaneUV, "Not support with IR+UV"}, kGrayRule},
    {kScanColorIRUV, {Need::Planes, kPlaneIR | kPlaneUV, "Not support with IR+UV"}, kColorRule},
};

// Paper paths (inquiry byte 55) that serve each ScanMethod.
const uint8_t kMethodPaths[] = {0xA0, 0x70, 0x08, 0x08, 0x04, 0x04};

// Pixel-count unit of a mode: none, a fixed count, or an inquiry byte.
struct Unit {
    // `value` is the pixel count itself for Fixed and an inquiry offset for InquiryByte.
    enum Kind : uint8_t { None, Fixed, InquiryByte } kind;
    uint8_t value;
};
// The columns are picked by feature 28 and by whether the page has 4 bits per pixel, so one mode
// can have up to four different units.
struct PixelUnitRule {
    uint32_t mode;
    Unit fixed4Bit, fixedOther;      // with fixed pixel units (feature 28)
    Unit inquiry4Bit, inquiryOther;  // without
};
constexpr Unit kNoUnit = {Unit::None, 0};
constexpr Unit Fixed(uint8_t n) { return {Unit::Fixed, n}; }
constexpr Unit Byte(uint8_t n) { return {Unit::InquiryByte, n}; }

// A mode missing from this table has no pixel boundary at all, unlike one missing from kModeRules.
const PixelUnitRule kPixelUnitRules[] = {
    {kScanLineart, Fixed(8), Fixed(8), Byte(kPixelUnits), Byte(kPixelUnits)},
    {kScanLineartDynamic, Fixed(8), Fixed(8), Byte(kPixelUnits), Byte(kPixelUnits)},
    {kScanHalftone, Fixed(8), Fixed(8), Byte(kPixelUnits + 3), Byte(kPixelUnits + 3)},
    {kScanErrorDiffusion, Fixed(8), Fixed(8), Byte(kPixelUnits + 4), Byte(kPixelUnits + 4)},
    {kScanGray, Fixed(2), kNoUnit, Byte(kPixelUnits + 5), Byte(kPixelUnits + 1)},
    {kScanIR, Fixed(2), kNoUnit, Byte(kPixelUnits + 5), Byte(kPixelUnits + 1)},
    {kScanUV, Fixed(2), kNoUnit, Byte(kPixelUnits + 5), Byte(kPixelUnits + 1)},
    {kScanGrayJPEG, Fixed(2), kNoUnit, Byte(kPixelUnits + 1), Byte(kPixelUnits + 1)},
    {kScanColor, kNoUnit, kNoUnit, Byte(kPixelUnits + 2), Byte(kPixelUnits + 2)},
    {kScanColorJPEG1, kNoUnit, kNoUnit, Byte(kPixelUnits + 2), Byte(kPixelUnits + 2)},
    {kScanColorJPEG2, kNoUnit, kNoUnit, Byte(kPixelUnits + 2), Byte(kPixelUnits + 2)},
    {kScanColorJPEG3, kNoUnit, kNoUnit, Byte(kPixelUnits + 2), Byte(kPixelUnits + 2)},
};

bool Has(const ScanFeatureSet& features, unsigned n) { return features.test(n); }

const char* YCCFault(const SCANPARAMETER_UNION& p, const Inquiry& inq, const ScanFeatureSet& features)
{
    // Any one source is enough to make YCC possible: feature 7, features 1 to 4, the capability
    // bit, or bit 7 of the JPEG flags. The subsampling tests below still apply, so flags of 0x80
    // alone allow YCC420 and refuse YCC422.
    bool possible = Has(features, kFeatureYCC) || (inq.Capabilities() & kCapYCC) || (inq.Byte(kJPEGFlags) & 0x80);
    for (unsigned f = kFeatureYCC1; f <= kFeatureYCC4; ++f)
        possible = possible || Has(features, f);
    if (!possible)
        return "Not support YCC";
    if (p.ScanMode == kScanColorYCC422 && !(inq.Byte(kJPEGFlags) & 0x40))
        return "Not support YCC422";
    if (p.ScanMode == kScanColorYCC420 && !(inq.Byte(kJPEGFlags) & 0x80))
        return "Not support YCC420";
    if (p.Compression != 0)
        return "Not support YCC compression argument";
    return nullptr;
}

const char* DeviceJPEGFault(const SCANPARAMETER_UNION& p, const Inquiry& inq, const ScanFeatureSet& features)
{
    if (Has(features, kFeatureNoDeviceJPEG))
        return "Not supported JPEG";
    if (!(inq.Byte(kJPEGFlags) & 0x08))
        return "Not support set 0 JPEG";
    const uint32_t c = inq.Capabilities();
    if (p.ScanMode == kScanGrayJPEG) {
        // The capability bit matters just for depths other than 8; the colour branch treats 24
        // bits the same way.
        if (!(c & kCapGrayJPEG) && p.BitsPerPixel != 8)
            return "Not supported JPEG(Gray mode)";
    } else if (!(c & kCapColorJPEG) && p.BitsPerPixel != 24) {
        return "Not supported JPEG(Color mode)";
    }
    const unsigned q = p.Compression;
    // Accepts 0 to 4 and 0x81 to 0x84; 5 and 0x80 are both refused.
    if (q > 4 && (q < 0x81 || q > 0x84))
        return "Not support Jpeg compression argument";
    return nullptr;
}

const char* RequirementFault(const Requirement& r, const SCANPARAMETER_UNION& p, const Inquiry& inq,
                             const ScanFeatureSet& features)
{
    switch (r.need) {
    case Need::None:
        return nullptr;
    case Need::Capability:
        // One matching bit is enough, so any of the three gray bits in kCapGray serves a gray
        // mode.
        return inq.Capabilities() & r.bits ? nullptr : r.reason;
    case Need::Planes:
        // Every plane bit must be present: IR+UV asks for 0x3000, so a word of 0x1000, with IR
        // alone, fails.
        return (inq.Word(kExtraPlanes) & r.bits) == r.bits ? nullptr : r.reason;
    case Need::YCC:
        return YCCFault(p, inq, features);
    case Need::DeviceJPEG:
        return DeviceJPEGFault(p, inq, features);
    }
    return nullptr;
}

const char* ModeFault(const SCANPARAMETER_UNION& p, const Inquiry& inq, const ScanFeatureSet& features)
{
    for (const ModeRule& rule : kModeRules) {
        if (rule.mode != p.ScanMode)
            continue;
        if (const char* reason = RequirementFault(rule.first, p, inq, features))
            return reason;
        return RequirementFault(rule.then, p, inq, features);
    }
    return "Unknown scan mode";
}

// Finds the unit for the mode and depth and asks that the width be a multiple of it. Lineart with
// an inquiry unit of 16 refuses 2550 pixels, as 6 are left over, and takes 2544.
bool PixelBoundaryHolds(const SCANPARAMETER_UNION& p, const Inquiry& inq, const ScanFeatureSet& features)
{
    for (const PixelUnitRule& rule : kPixelUnitRules) {
        if (rule.mode != p.ScanMode)
            continue;
        const bool fixed = Has(features, kFeatureFixedPixelUnits);
        const bool fourBit = p.BitsPerPixel == 4;
        const Unit unit = fixed ? (fourBit ? rule.fixed4Bit : rule.fixedOther)
                                : (fourBit ? rule.inquiry4Bit : rule.inquiryOther);
        if (unit.kind == Unit::None)
            return true;
        const unsigned u = unit.kind == Unit::Fixed ? unit.value : inq.Byte(unit.value);
        // A unit byte of 0 must not reach the modulo. It refuses every width but 0, and
        // InvalidValue turns down a width of 0 later.
        return u == 0 ? p.PixelNum == 0 : p.PixelNum % u == 0;
    }
    return true;
}

// Values that would later divide by zero or index out of range.
const char* InvalidValue(const SCANPARAMETER_UNION& p, char* text, size_t textSize)
{
    const char* field = nullptr;
    uint32_t value = 0;
    // The product is taken in 64 bits so that a large width can't wrap to 0. It catches a zero
    // width, a zero depth and lines under one byte: 7 pixels at 1 bit give 0, 8 give 1. PixelNum
    // is the field named in each case.
    if (uint64_t(p.PixelNum) * p.BitsPerPixel / 8 == 0)
        field = "PixelNum", value = p.PixelNum;
    else if (p.BytesPerLine == 0)
        field = "BytesPerLine", value = p.BytesPerLine;
    else if (p.XRes == 0)
        field = "XRes", value = p.XRes;
    else if (p.YRes == 0)
        field = "YRes", value = p.YRes;
    else if (p.ColorFilter > 3)
        field = "ColorFilter", value = p.ColorFilter;
    if (!field)
        return nullptr;
    std::snprintf(text, textSize, "Invalid parameter: %s = %u", field, value);
    return text;
}

}  // namespace

// Runs the rules in a fixed order and returns the first reason, or null when all hold. Most
// reasons are string literals, but the one from InvalidValue lies in the caller's `text`, so that
// buffer must outlive the use of the result.
const char* ScanParameterFault(const SCANPARAMETER_UNION& p, const uint8_t* inquiry, const ScanFeatureSet& features,
                               char* text, size_t textSize)
{
    const Inquiry inq{inquiry};
    if (const char* reason = ModeFault(p, inq, features))
        return reason;

    // The table has one byte per method, so sizeof is its length and methods 0 to 5 pass the
    // bound, which must be tested before the index is used. One shared bit is enough: method 0
    // needs 0x80 or 0x20.
    if (p.ScanMethod >= sizeof kMethodPaths || !(inq.Byte(kPaperPaths) & kMethodPaths[p.ScanMethod]))
        return "Device does not support this scan method";

    const unsigned maxY = inq.Word(p.ScanMethod == kMethodFlatbed ? kMaxYResFlatbed : kMaxYRes);
    if (p.XRes > inq.Word(kMaxXRes) || p.YRes > maxY)
        return "Resolution exceed device's Maxmum resolution";

    // Feature 67 replaces the device's own minimum with 75, whether that is higher or lower.
    const unsigned minRes = Has(features, kFeatureMinResolution75) ? 75 : inq.Word(kMinRes);
    if (p.XRes < minRes || p.YRes < minRes)
        return "Resolution exceed device's Minimum resolution";

    if (p.XRes != p.YRes && !(inq.Byte(kResolutionFlags) & 0x04))
        return "Device does not support X/Y resolution different";

    if (!PixelBoundaryHolds(p, inq, features))
        return "Pixel boundary is error";

    // Limits duplex feeder scans alone, to line counts below 2^31; kUnknownLength is let through
    // as a marker and not a count.
    if (p.ScanMethod == kMethodFeederDuplex && p.LineNum >= 0x80000000u && p.LineNum != kUnknownLength)
        return "Line count is too large";

    // The low three bits give the direction and 0 asks for none, which must be ruled out before
    // the shift by direction - 1. Direction 3 tests bit 2, that is 0x04, of inquiry byte 92.
    const unsigned direction = p.ExtParam0 & 7;
    if (direction != 0 && !(inq.Byte(kEjectDirections) & (1u << (direction - 1))))
        return "FW not support this direction of paper eject";

    return InvalidValue(p, text, textSize);
}

// Collects the stored parameters, the inquiry data and the features from the scanner model and
// runs ScanParameterFault over them. The caller gets yes or no; the reason goes to the log. A
// missing item or scanner counts as a failed check.
bool CheckScanParameter(CScannerManagerScannerItem* item)
{
    if (!item || !item->pScanner)
        return false;
    CScanner* model = item->pScanner;
    SCANPARAMETER_UNION parameters;
    model->GetAPScanParameter(&parameters);
    QX_InquiryData_UNION inquiry;
    model->GetInquiryData(&inquiry);
    ScanFeatureSet features;
    // Feature numbers start at 1, so index 0 of the set stays clear.
    for (unsigned n = 1; n <= kLastFeature; ++n)
        features[n] = model->GetFeature(n);

    // `reason` may point into this buffer, so it must not leave the function. The longest text,
    // BytesPerLine with a ten-digit value, takes 45 bytes with its terminator.
    char text[64];
    const char* reason = ScanParameterFault(parameters, inquiry.Data, features, text, sizeof text);
    if (reason)
        DbgPrintf(1, "Check Scan Parameter error = %s", reason);
    return reason == nullptr;
}
