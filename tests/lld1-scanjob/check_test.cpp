// The scan-parameter check: one passing record and device, and a table of
// changes to them with the reason each gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ScanParameterCheck.h"

namespace {

// Holds the inputs that ScanParameterFault judges, so that one rule at a time can be broken.
// Passing() builds a combination that is accepted, a Change edits it, and Reason() runs the check
// and gives the refusal text, or an empty string for acceptance. The test walks a table of such
// changes in the order of the rules and ends with records that break two rules at once. p and
// inquiry have no initialisers, so a Device is usable only after Passing() has cleared them.
struct Device {
    tagScanParameter p;
    uint8_t inquiry[166];
    ScanFeatureSet features;
    uint32_t duplexMode = 0;
};

// Gray 8 bits from the feeder at 300 dpi; a device with every depth, every
// method, 600 dpi and pixel units of 8.
Device Passing()
{
    Device d;
    std::memset(&d.p, 0, sizeof d.p);
    d.p.ScanMode = 2;
    d.p.BitPerPixel = 8;
    d.p.ScanMethod = 1;
    d.p.XRes = d.p.YRes = 300;
    // 304 is 38 units of 8, so the pixel test passes; the rows with 300 pixels leave a remainder
    // of 4 and fail it.
    d.p.Width = d.p.Length = 304;
    d.p.PixelNum = 304;
    d.p.LineNum = 300;
    std::memset(d.inquiry, 0, sizeof d.inquiry);
    d.inquiry[38] = 6;
    // One pixel unit for each kind of image: the rows below change byte 54 for colour, 55 for
    // gray, 57 for line art and 59 for halftone with the device's own pattern.
    for (unsigned at = 54; at <= 59; ++at)
        d.inquiry[at] = 8;
    // Announces depths beyond one bit. With this byte at 0 even one-bit line art is refused, as a
    // row below shows.
    d.inquiry[60] = 0x40;
    // Depth bits. The rows clear one at a time: 0xEE drops bit 4 and with it 8 bits, 0x7E drops
    // bit 7 and with it 1 bit, 0xBE drops bit 6, the 4-bit depth, which 12-bit YCC does not need.
    d.inquiry[61] = 0xFE;
    // Scan method bits. Flatbed needs bit 7 or 5 (0xA0), the feeder one of 0x70, methods 2 and 3
    // bit 3, and duplex bit 2; the method rows clear or isolate these.
    d.inquiry[62] = 0xFC;
    return d;
}

// A null result means accepted and becomes an empty string, so a row can state acceptance and
// refusal in the same field. Returning std::string copies the characters while text still exists,
// which matters for a reason that was written into that buffer.
std::string Reason(const Device& d)
{
    char text[64];
    // The buffer holds 63 characters and a terminator. kContinuous and kBothSides are longer than
    // that, so they cannot reach the caller whole through text, only through the returned pointer.
    const char* reason = ScanParameterFault(d.p, d.inquiry, d.features, d.duplexMode, text, sizeof text);
    return reason ? reason : "";
}

// The reasons are compared character for character, so uneven spelling and punctuation, such as
// the full stop here and none in kMethod, are part of the expected result.
const char kDepth[] = "Device does not support this scan mode or bit per pixel.";
const char kMethod[] = "Device does not support this scan method";
const char kResolution[] = "Resolution exceed device's resolution";
const char kPixel[] = "Pixel boundary is error";
const char kLine[] = "Line boundary is error";
const char kNoJPEG[] = "Not support Tamrik JPEG";
const char kJPEGArgument[] = "Not support Tamrik Jpeg compression argument";
const char kContinuous[] = "Device Duplex mode in simplex flow --> Can not do duplex continuous scan";
const char kBothSides[] = "Device Duplex mode in simplex flow --> Can not transfer both side in duplex mode";

using Change = std::function<void(Device&)>;

// Captures by value, because the closure runs in the test loop long after the arguments of this
// call are gone. The same holds for the helpers below.
Change Mode(uint8_t mode, uint8_t bits)
{
    return [=](Device& d) {
        d.p.ScanMode = mode;
        d.p.BitPerPixel = bits;
    };
}
// Gives a colour JPEG record that fails only if its argument is out of range: 24 bits and a device
// that announces JPEG. The rows put the accepted arguments at 0 to 100 and 128 to 131 by testing
// both sides of each edge.
Change ColorJPEG(uint8_t mode, uint8_t argument)
{
    return [=](Device& d) {
        Mode(mode, 24)(d);
        // Without this bit the answer is kNoJPEG and the argument is not reached. The assignment
        // replaces the whole byte, so bit 7, which would announce YCC, stays clear.
        d.inquiry[129] = 0x08;
        d.p.CompressionArgument = argument;
    };
}
Change YCC(uint8_t bits)
{
    return [=](Device& d) {
        Mode(6, bits)(d);
        // One of four ways to announce YCC; the rows also try feature 3, bit 6 of inquiry byte 128
        // and bit 7 of byte 129, each alone.
        d.features[7] = true;
    };
}
// Applies a before b, so b wins where both write a field. ColorJPEG(8, 0) followed by a change of
// BitPerPixel to 8 therefore tests 8 bits, not 24.
Change Then(Change a, Change b)
{
    return [=](Device& d) {
        a(d);
        b(d);
    };
}

// The order of the rows follows the order of the rules, because the first broken rule gives the
// reason. A new row must keep the earlier rules satisfied or it will report one of them instead of
// its own.
TEST(ScanParameterCheck, RulesInOrder)
{
    struct Case {
        const char* what;
        Change change;
        std::string reason;  // empty: accepted
    } cases[] = {
        {"the passing record", [](Device&) {}, ""},
        // 1: scan modes.
        {"mode 5", Mode(5, 8), "Unknown scan mode"},
        {"mode 12 from the caller", Mode(12, 8), "Unknown scan mode"},
        {"mode 13", Mode(13, 8), "Unknown scan mode"},
        // 2: mode rules and depths.
        {"YCC without support", Mode(6, 12), "Not support Voske YCC"},
        {"YCC with feature 7", YCC(12), ""},
        {"YCC with feature 3", Then(Mode(6, 12), [](Device& d) { d.features[3] = true; }), ""},
        {"YCC by inquiry 128 bit 6", Then(Mode(6, 12), [](Device& d) { d.inquiry[128] = 0x40; }), ""},
        {"YCC by inquiry 129 bit 7", Then(Mode(6, 12), [](Device& d) { d.inquiry[129] = 0x80; }), ""},
        {"YCC with an argument", Then(YCC(12), [](Device& d) { d.p.CompressionArgument = 1; }),
         "Not support Voske YCC compression argument"},
        {"YCC 12 bits without the 4-bit depth", Then(YCC(12), [](Device& d) { d.inquiry[61] = 0xBE; }), ""},
        {"YCC 36 bits", YCC(36), ""},
        {"colour JPEG without device JPEG", Mode(7, 24), kNoJPEG},
        {"colour JPEG at 8 bits", Then(ColorJPEG(8, 0), [](Device& d) { d.p.BitPerPixel = 8; }),
         "Not supported BitsPerPixel for Tamrik JPEG(Color mode)"},
        {"colour JPEG argument 100", ColorJPEG(9, 100), ""},
        {"colour JPEG argument 128", ColorJPEG(10, 128), ""},
        {"colour JPEG argument 131", ColorJPEG(7, 131), ""},
        {"colour JPEG argument 101", ColorJPEG(7, 101), kJPEGArgument},
        {"colour JPEG argument 127", ColorJPEG(7, 127), kJPEGArgument},
        {"colour JPEG argument 132", ColorJPEG(7, 132), kJPEGArgument},
        {"colour JPEG without 8-bit channels", Then(ColorJPEG(7, 0), [](Device& d) { d.inquiry[61] = 0xEE; }),
         kDepth},
        {"gray JPEG without device JPEG", Mode(11, 8), kNoJPEG},
        {"gray JPEG at 24 bits", Then(Mode(11, 24), [](Device& d) { d.inquiry[129] = 0x08; }),
         "Not supported BitsPerPixel for Tamrik JPEG(Gray mode)"},
        {"gray JPEG, any argument", Then(Mode(11, 8), [](Device& d) {
             // Needed to get past the JPEG support rule, so that the row can show that gray JPEG
             // accepts argument 200, a value outside the range for colour JPEG.
             d.inquiry[129] = 0x08;
             d.p.CompressionArgument = 200;
         }),
         ""},
        {"colour 25 bits", Mode(4, 25), kDepth},
        {"no depths beyond one bit", [](Device& d) { d.inquiry[60] = 0; }, kDepth},
        {"line art without depths beyond one bit", Then(Mode(0, 1), [](Device& d) { d.inquiry[60] = 0; }), kDepth},
        {"8 bits not announced", [](Device& d) { d.inquiry[61] = 0xEE; }, kDepth},
        {"1 bit not announced", Then(Mode(0, 1), [](Device& d) { d.inquiry[61] = 0x7E; }), kDepth},
        {"depth 2", Mode(2, 2), kDepth},
        // Depths the window descriptor cannot carry, though announced.
        {"gray 4", Mode(2, 4), kDepth},
        {"gray 6", Mode(2, 6), kDepth},
        {"gray 12", Mode(2, 12), kDepth},
        {"line art 8", Mode(0, 8), kDepth},
        {"halftone 8", Mode(1, 8), kDepth},
        {"colour 36", Mode(4, 36), kDepth},
        {"colour 12", Mode(4, 12), kDepth},
        {"line art 1", Mode(0, 1), ""},
        {"halftone 1", Mode(1, 1), ""},
        {"gray 16", Mode(2, 16), ""},
        {"colour 24", Mode(4, 24), ""},
        {"colour 48", Mode(4, 48), ""},
        {"mode 3 at 36", Mode(3, 36), ""},
        {"mode 3 at 12", Mode(3, 12), ""},
        // 3: scan methods.
        {"method 6", [](Device& d) { d.p.ScanMethod = 6; }, kMethod},
        {"flatbed without 0xA0", [](Device& d) { d.p.ScanMethod = 0, d.inquiry[62] = 0x5C; }, kMethod},
        {"flatbed by bit 5", [](Device& d) { d.p.ScanMethod = 0, d.inquiry[62] = 0x20; }, ""},
        {"feeder without 0x70", [](Device& d) { d.inquiry[62] = 0x8C; }, kMethod},
        {"method 3 without bit 3", [](Device& d) { d.p.ScanMethod = 3, d.inquiry[62] = 0xF4; }, kMethod},
        {"method 2 with bit 3", [](Device& d) { d.p.ScanMethod = 2, d.inquiry[62] = 0x08; }, ""},
        {"duplex without bit 2", [](Device& d) { d.p.ScanMethod = 4, d.inquiry[62] = 0xF8; }, kMethod},
        {"rear side", [](Device& d) { d.p.ScanMethod = 5; }, ""},
        // 4: resolutions.
        {"600 dpi", [](Device& d) { d.p.XRes = d.p.YRes = 600; }, ""},
        {"601 dpi across", [](Device& d) { d.p.XRes = 601, d.inquiry[50] = 1; }, kResolution},
        {"601 dpi along", [](Device& d) { d.p.YRes = 601, d.inquiry[50] = 1; }, kResolution},
        {"X and Y differ", [](Device& d) { d.p.YRes = 200; }, "Device does not support X/Y resolution different"},
        {"X and Y differ, allowed", [](Device& d) { d.p.YRes = 200, d.inquiry[50] = 1; }, ""},
        // 5: pixel and line boundaries.
        {"300 pixels in units of 8", [](Device& d) { d.p.PixelNum = 300; }, kPixel},
        {"300 pixels, any count (feature 69)", [](Device& d) { d.p.PixelNum = 300, d.features[69] = true; }, ""},
        {"300 gray pixels, own alignment", [](Device& d) { d.p.PixelNum = 300, d.features[29] = true; }, ""},
        {"300 line-art pixels, own alignment",
         Then(Mode(0, 1), [](Device& d) { d.p.PixelNum = 300, d.features[29] = true; }), kPixel},
        {"unit 0", [](Device& d) { d.inquiry[55] = 0; }, kPixel},
        {"unit 0, any count", [](Device& d) { d.inquiry[55] = 0, d.features[69] = true; }, ""},
        {"colour unit 24", Then(Mode(4, 24), [](Device& d) { d.inquiry[54] = 24; }), kPixel},
        {"line-art unit 16", Then(Mode(0, 1), [](Device& d) { d.inquiry[57] = 16; }), ""},
        {"line-art unit 32", Then(Mode(0, 1), [](Device& d) { d.inquiry[57] = 32; }), kPixel},
        {"halftone with the device's pattern", Then(Mode(1, 1), [](Device& d) {
             // A unit of 0 fails the pixel test wherever it is used. The record names pattern 3,
             // the same as inquiry byte 64, so the unit in byte 59 applies and the row is refused.
             d.inquiry[59] = 0;
             d.inquiry[64] = 3;
             d.p.HTPatternNo = 3;
         }),
         kPixel},
        {"halftone with another pattern", Then(Mode(1, 1), [](Device& d) {
             d.inquiry[59] = 0;
             d.inquiry[64] = 3;
             // Pattern 2 differs from the device's pattern 3, so the zero in byte 59 is not
             // consulted and 304 pixels pass.
             d.p.HTPatternNo = 2;
         }),
         ""},
        {"JPEG: no pixel test", Then(ColorJPEG(7, 0), [](Device& d) { d.p.PixelNum = 301; }), ""},
        {"YCC, odd pixels", Then(YCC(12), [](Device& d) { d.p.PixelNum = 301; }), kPixel},
        {"YCC, odd lines", Then(YCC(12), [](Device& d) { d.p.LineNum = 301; }), kLine},
        {"YCC, odd high line word", Then(YCC(12), [](Device& d) { d.p.HiWordLineNum = 1, d.p.LineNum = 1; }), kLine},
        {"YCC, no lines", Then(YCC(12), [](Device& d) { d.p.LineNum = 0; }), ""},
        {"gray, odd lines", [](Device& d) { d.p.LineNum = 301; }, ""},
        // 6: duplex modes that scan in a simplex flow.
        {"duplex mode 4, continuous", [](Device& d) { d.duplexMode = 4, d.p.ScanMethod = 4, d.p.ExtScanParam = 0x2000; },
         kContinuous},
        {"duplex mode 5, both sides apart",
         [](Device& d) { d.duplexMode = 5, d.p.ScanMethod = 4, d.p.ExtScanParam = 0x0800; }, kBothSides},
        {"duplex mode 4, both bits", [](Device& d) { d.duplexMode = 4, d.p.ScanMethod = 4, d.p.ExtScanParam = 0x2800; },
         kContinuous},
        {"duplex mode 3", [](Device& d) { d.duplexMode = 3, d.p.ScanMethod = 4, d.p.ExtScanParam = 0x2800; }, ""},
        {"duplex mode 4, front only", [](Device& d) { d.duplexMode = 4, d.p.ExtScanParam = 0x2800; }, ""},
        // 7, 8: multi-feed settings.
        {"stop and go on after a multi-feed", [](Device& d) { d.p.ExtScanParam = 0x0408; },
         "Set Continue Scan and Stop Scan if multi feed. Logic Error"},
        {"go on after a multi-feed", [](Device& d) { d.p.ExtScanParam = 0x0400; }, ""},
        {"intelligent multi-feed unsupported", [](Device& d) { d.p.IntelligentMultiFeedStyle = 2; },
         "Firmware does not support intelligent multi feed but AP set it."},
        {"intelligent multi-feed", [](Device& d) { d.p.IntelligentMultiFeedStyle = 1, d.inquiry[133] = 2; }, ""},
        {"other style bits", [](Device& d) { d.p.IntelligentMultiFeedStyle = 4; }, ""},
        // Values the job divides by.
        {"no pixels", [](Device& d) { d.p.PixelNum = 0; }, "Invalid parameter: PixelNum = 0"},
        {"no resolution", [](Device& d) { d.p.XRes = d.p.YRes = 0; }, "Invalid parameter: XRes = 0"},
        {"no vertical resolution", [](Device& d) { d.p.YRes = 0, d.inquiry[50] = 1; }, "Invalid parameter: YRes = 0"},
        // The first broken rule decides.
        {"mode and method", [](Device& d) { d.p.ScanMode = 5, d.p.ScanMethod = 9; }, "Unknown scan mode"},
        {"method and resolution", [](Device& d) { d.p.ScanMethod = 9, d.p.XRes = 9000; }, kMethod},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Device for each row keeps one change from leaking into the next.
        Device d = Passing();
        c.change(d);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and SCOPED_TRACE
        // names the row that failed.
        EXPECT_EQ(Reason(d), c.reason);
    }
}

}  // namespace
