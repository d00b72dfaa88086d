// Scan-parameter check: rules in order over tables, the first broken rule
// gives the reason; and the lamp check.
#include "ScanParameterCheck.h"

#include <cstdio>
#include <iterator>

#include "DbgPrint.h"
#include "ExportFrame.h"
#include "IoObject.h"
#include "DriverExports.h"

namespace {

// Positions in the inquiry data that the rules below read. Except for the resolution byte, which
// is a number, they hold flags and are tested through Bit with a mask.
enum : unsigned {
    kInqMaxResolution = 38,  // hundreds of dpi
    kInqXYDifferent = 50,    // bit 0
    kInqDepths = 60,         // bit 6: depths beyond one bit
    kInqDepthBits = 61,
    kInqMethods = 62,
    kInqYCC = 128,           // bit 6; bit 0: ultrasonic sensors
    kInqJPEG = 129,          // bit 3 device JPEG, bit 7 YCC
    kInqMultiFeed = 133,     // bit 1: intelligent multi-feed
};

// Model features that widen or replace what the inquiry data says: one more way to allow mode 6,
// an input to the pixel unit, and a waiver of the pixel rule.
enum : Device_Features {
    kFeatureYCC = 7,
    kFeatureOwnAlignment = 29,
    kFeatureAnyPixelCount = 69,
};

constexpr char kDepthFault[] = "Device does not support this scan mode or bit per pixel.";
constexpr char kNoDeviceJPEG[] = "Not support Tamrik JPEG";

// Groups the modes that share one set of rules in ModeFault. Unknown is refused outright, which
// covers modes 5 and 12 in the table.
enum class ModeKind : uint8_t { Unknown, OneChannel, Color, VoskeYCC, ColorJPEG, GrayJPEG };

// By ScanMode 0 to 12.
const ModeKind kModeKinds[] = {
    ModeKind::OneChannel, ModeKind::OneChannel, ModeKind::OneChannel, ModeKind::Color,     ModeKind::Color,
    ModeKind::Unknown,    ModeKind::VoskeYCC,   ModeKind::ColorJPEG,  ModeKind::ColorJPEG, ModeKind::ColorJPEG,
    ModeKind::ColorJPEG,  ModeKind::GrayJPEG,   ModeKind::Unknown,
};

// Channel depths and the inquiry byte 61 bit that announces each.
struct DepthBit {
    uint8_t depth;
    uint8_t mask;
};
// Depths are per channel. One without a row, 0 included, counts as unsupported.
const DepthBit kDepthBits[] = {{1, 0x80}, {4, 0x40}, {6, 0x20}, {8, 0x10}, {10, 0x08}, {12, 0x04}, {16, 0x02}};

// The depths the SET WINDOW descriptor carries in the modes that have a
// fixed set; the device would send lines of another depth than the job sizes.
struct WindowDepths {
    uint8_t mode;
    uint8_t bits[2];
};
// Bits here are per whole pixel, so 24 and 48 mean 8 and 16 per channel. A mode with a single
// depth repeats it to fill both places.
const WindowDepths kWindowDepths[] = {{0, {1, 1}}, {1, {1, 1}}, {2, {8, 16}}, {4, {24, 48}}};

// Inquiry byte 62 bits that serve each ScanMethod.
const uint8_t kMethodMasks[] = {0xA0, 0x70, 0x08, 0x08, 0x04, 0x04};

bool Bit(const uint8_t* inquiry, unsigned at, uint8_t mask) { return (inquiry[at] & mask) != 0; }

bool DepthAnnounced(const uint8_t* inquiry, unsigned depth, uint8_t mode)
{
    // Mode 6 averages 12 bits per pixel, which DepthFault divides by 3 to get 4. That is accepted
    // without asking inquiry byte 61.
    if (depth == 4 && mode == 6)
        return true;
    for (const DepthBit& d : kDepthBits)
        if (d.depth == depth)
            return Bit(inquiry, kInqDepthBits, d.mask);
    return false;
}

bool WindowCarries(const tagScanParameter& p)
{
    for (const WindowDepths& w : kWindowDepths)
        if (w.mode == p.ScanMode)
            return p.BitPerPixel == w.bits[0] || p.BitPerPixel == w.bits[1];
    // A mode without a row has no fixed set, so the announced depth alone decides.
    return true;
}

// Checks the announced channel depth and the window depth separately, and both must hold. In mode
// 4, 30 bits give depth 10, which the device may announce, but the window table allows only 24 or
// 48, so the record is refused.
const char* DepthFault(const tagScanParameter& p, const uint8_t* inquiry, bool color)
{
    if (!Bit(inquiry, kInqDepths, 0x40) || (color && p.BitPerPixel % 3))
        return kDepthFault;
    const unsigned depth = color ? p.BitPerPixel / 3 : p.BitPerPixel;
    if (!DepthAnnounced(inquiry, depth, p.ScanMode) || !WindowCarries(p))
        return kDepthFault;
    return nullptr;
}

const char* ModeFault(const tagScanParameter& p, const uint8_t* inquiry, const ScanFeatureSet& features)
{
    // The range test comes before the lookup, so a mode past the end of the table becomes Unknown
    // instead of reading beyond it.
    const ModeKind kind = p.ScanMode < std::size(kModeKinds) ? kModeKinds[p.ScanMode] : ModeKind::Unknown;
    switch (kind) {
    case ModeKind::Unknown:
        return "Unknown scan mode";
    case ModeKind::OneChannel:
        return DepthFault(p, inquiry, false);
    case ModeKind::Color:
        return DepthFault(p, inquiry, true);
    case ModeKind::VoskeYCC: {
        // Any one source is enough: the general feature, either inquiry bit, or one of the
        // features from kFeatureYCC150 to kFeatureYCC600.
        bool possible = features[kFeatureYCC] || Bit(inquiry, kInqYCC, 0x40) || Bit(inquiry, kInqJPEG, 0x80);
        for (Device_Features f = kFeatureYCC150; f <= kFeatureYCC600; ++f)
            possible = possible || features[f];
        if (!possible)
            return "Not support Voske YCC";
        if (p.CompressionArgument)
            return "Not support Voske YCC compression argument";
        return DepthFault(p, inquiry, true);
    }
    case ModeKind::ColorJPEG: {
        if (!Bit(inquiry, kInqJPEG, 0x08))
            return kNoDeviceJPEG;
        if (p.BitPerPixel != 24)
            return "Not supported BitsPerPixel for Tamrik JPEG(Color mode)";
        const unsigned q = p.CompressionArgument;
        // Accepts 0 to 100 and 128 to 131: 100 passes, 101 and 127 fail, 128 passes, 132 fails.
        if ((q > 100 && q < 128) || q > 131)
            return "Not support Tamrik Jpeg compression argument";
        // Even with 24 bits settled, the device must still announce 8 bits per channel.
        return DepthFault(p, inquiry, true);
    }
    case ModeKind::GrayJPEG:
        if (!Bit(inquiry, kInqJPEG, 0x08))
            return kNoDeviceJPEG;
        if (p.BitPerPixel != 8)
            return "Not supported BitsPerPixel for Tamrik JPEG(Gray mode)";
        return DepthFault(p, inquiry, false);
    }
    return nullptr;
}

// Widened before the shift, so a large high word cannot overflow int. High word 1 with low word 0
// gives 65536 lines.
uint32_t LineCount(const tagScanParameter& p) { return uint32_t{p.HiWordLineNum} << 16 | p.LineNum; }

// Values the job would divide by.
const char* InvalidValue(const tagScanParameter& p, char* text, size_t textSize)
{
    // Names only the first zero field, in this order. The message lives in the caller's buffer, so
    // it is valid no longer than that buffer.
    const char* field = !p.PixelNum ? "PixelNum" : !p.XRes ? "XRes" : !p.YRes ? "YRes" : nullptr;
    if (!field)
        return nullptr;
    std::snprintf(text, textSize, "Invalid parameter: %s = %u", field, 0u);
    return text;
}

}  // namespace

// Returns null for an acceptable record, otherwise the reason of the first broken rule. That is a
// literal, or text when the last rule fails, so the order of the rules decides which reason is
// logged.
const char* ScanParameterFault(const tagScanParameter& p, const uint8_t* inquiry, const ScanFeatureSet& features,
                               uint32_t duplexMode, char* text, size_t textSize)
{
    if (const char* reason = ModeFault(p, inquiry, features))
        return reason;

    if (p.ScanMethod >= std::size(kMethodMasks) || !Bit(inquiry, kInqMethods, kMethodMasks[p.ScanMethod]))
        return "Device does not support this scan method";

    // A byte value of 6 gives a limit of 600: 600 passes and 601 is refused.
    const unsigned maxResolution = inquiry[kInqMaxResolution] * 100u;
    if (p.XRes > maxResolution || p.YRes > maxResolution)
        return "Resolution exceed device's resolution";
    if (p.XRes != p.YRes && !Bit(inquiry, kInqXYDifferent, 0x01))
        return "Device does not support X/Y resolution different";

    const uint32_t pixelUnit = CScanner::PixelBoundary(&p, inquiry, features[kFeatureOwnAlignment]);
    // A unit of 0 would divide by zero, so it leaves the whole pixel count as the rest. With a
    // unit of 8, 2550 pixels leave 6 and fail, while 2552 pass.
    const uint32_t rest = pixelUnit ? p.PixelNum % pixelUnit : p.PixelNum;
    if (rest && !features[kFeatureAnyPixelCount])
        return "Pixel boundary is error";
    // Mode 6 needs an even line count; for the others the unit of 1 leaves no rest.
    const uint32_t lineUnit = p.ScanMode == 6 ? 2 : 1;
    if (LineCount(p) % lineUnit)
        return "Line boundary is error";

    if ((duplexMode == 4 || duplexMode == 5) && p.ScanMethod == 4) {
        if (p.ExtScanParam & 0x2000)
            return "Device Duplex mode in simplex flow --> Can not do duplex continuous scan";
        if (p.ExtScanParam & 0x0800)
            return "Device Duplex mode in simplex flow --> Can not transfer both side in duplex mode";
    }

    if ((p.ExtScanParam & 0x0008) && (p.ExtScanParam & 0x0400))
        return "Set Continue Scan and Stop Scan if multi feed. Logic Error";

    if (!Bit(inquiry, kInqMultiFeed, 0x02) && (p.IntelligentMultiFeedStyle & 3))
        return "Firmware does not support intelligent multi feed but AP set it.";

    // Comes last, so zero resolutions or a zero pixel count pass the rules above and are reported
    // here.
    return InvalidValue(p, text, textSize);
}

bool CheckScanParameter()
{
    if (!pScanner)
        return false;
    ScanFeatureSet features;
    for (Device_Features n = 1; n <= kLastFeature; ++n)
        features[n] = pScanner->GetFeature(n);
    // The reason may point into this buffer, so it has to outlive the log call below.
    char text[64];
    const char* reason = ScanParameterFault(gSaveScanParameter, InquiryData.bData, features,
                                            pScanner->GetDuplexMode(&gSaveScanParameter), text, sizeof text);
    if (reason)
        DbgPrintf(1, "Check Scan Parameter error = %s", reason);
    return reason == nullptr;
}

// Succeeds only if the lamp already reports 1. A lamp at 0 is switched on but the call still fails
// with 164, 2009, so the caller has to try again; other values fail without a command.
// SetScanParameter calls it with the I/O lock held.
bool DoLightCheck()
{
    constexpr uint8_t kTypeLamp = 0xA0;
    uint8_t lamp = 0;
    if (!pIo->Read(&lamp, 1, kTypeLamp, 0)) {
        // A failed read records the transport's status rather than the lamp pair, which keeps the
        // two causes apart.
        SetStatusFromTransport();
        return false;
    }
    if (lamp == 1)
        return true;
    if (lamp == 0) {
        uint8_t on = 1;
        pIo->Send(&on, 1, kTypeLamp, 0);
    }
    dwStatus = 164;
    dwStatusLong = 2009;
    return false;
}
