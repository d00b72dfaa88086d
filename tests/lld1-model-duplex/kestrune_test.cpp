// The Kestrune family's derivation and lists: resolutions, the width recount
// of each class, the inquiry cap of CGilvast and device JPEG with feature 66
// and inquiry byte 129 bit 3.
#include "ListText.h"
#include "ModelFixture.h"

namespace {

// A macro and not a constant, so that the compiler joins it with the string literals around it in
// the expected lists.
#define YCC_WEIGHTS "0.299,0.587,0.114"

using Inquiry = void (*)(scansim::Gen1InquiryRecord&);

// The table holds plain function pointers, which a lambda without captures converts to, so a case
// can name a function or edit the record in place.
void NoChange(scansim::Gen1InquiryRecord&) {}
void DeviceJPEG(scansim::Gen1InquiryRecord& r) { r.deviceJPEG(); }

// A request 1000 units (3.33 inches) wide and 1500 long, feeder front.
tagScanParameter Request(uint8_t mode, uint8_t bits, uint16_t res, uint16_t width = 1000)
{
    // Width and length are in 1/300 inch, so pixels and lines follow from the resolution, rounded
    // down: at 150 dpi 1000 by 1500 units make 500 by 750, at 250 dpi 833 by 1250.
    return CallerRecord(mode, bits, res, res, width, 1500);
}

// The caller's request and the device's inquiry data go in; the rest is what the derivation must
// produce. One string serves both image lists because the front and rear must come out alike.
struct KestruneCase {
    const char* name;
    const char* model;
    Inquiry inquiry;
    tagScanParameter caller;
    uint8_t mode, bits;  // device
    uint16_t xres, yres, pixels;
    bool scaleBack, noQualityBit;
    const char* lists;  // both image lists
    const char* background;
};

// How to read a row, by the first: 1000 units at 200 dpi are 666 pixels, and CKestrune takes the
// next multiple of 8 above, 672. The scale then goes from 672 by 1000 to 500 by 750, and the
// background scales a single line. Where it recounts the width, CKestrune goes up even from an
// exact multiple, so 1000 becomes 1008 and Cut Image drops 8 on the right; CFendrow stays at 1000
// and needs no cut. The fourth and fifth numbers of Cut Image are the pixels cut at the left and
// at the right.
const KestruneCase kKestruneCases[] = {
    {"GrayAt150ScansAt200", "CKestrune", NoChange, Request(2, 8, 150), 2, 8, 200, 200, 672, true, false,
     "Bilinear Scale(672,1000,500,750,0/0,0,0,0)", "Nearest Scale(672,1,500,1,0/0,0,0,0)"},
    {"GrayAt150AsDeviceJPEG", "CKestrune", DeviceJPEG, Request(2, 8, 150), 11, 8, 200, 200, 672, true, false,
     "Bilinear Scale(672,1000,500,750,0/0,0,0,0)", "Nearest Scale(672,1,500,1,0/0,0,0,0)"},
    {"ColorOneUnitAbove", "CKestrune", NoChange, Request(4, 24, 300), 4, 24, 300, 300, 1008, false, false,
     "Cut Image(1008,1,0,0,8,0)", "Nearest Scale(1008,1,1000,1,0/0,0,1,0); Background Color Unpack(1000)"},
    {"FendrowExactOnWholeUnits", "CFendrow", NoChange, Request(4, 24, 300), 4, 24, 300, 300, 1000, false, false, "",
     "Background Color Unpack(1000)"},
    {"FendrowLineArtAt300By200", "CFendrow", NoChange, Request(0, 1, 200), 2, 8, 300, 200, 1000, true, true,
     "Bilinear Scale(1000,1000,666,1000,0/0,0,0,0); Gray 8 to Lineart(666,128)",
     "Nearest Scale(1000,1,666,1,0/0,0,0,0); Gray 8 to Lineart(666,128)"},
    // 600 is no device resolution of its own for CFendrow: an identity scale.
    {"Fendrow600Scales", "CFendrow", NoChange, Request(2, 8, 600), 2, 8, 600, 600, 2000, true, false,
     "Bilinear Scale(2000,3000,2000,3000,0/0,0,0,0)", ""},
    {"GilvastCappedByColorMaxima", "CGilvast",
     [](scansim::Gen1InquiryRecord& r) { r.resolutionWords(600, 600, 300, 300); }, Request(4, 24, 600), 4, 24, 300,
     300, 1000, true, false, "Bilinear Scale(1000,1500,2000,3000,0/0,0,1,0)",
     "Nearest Scale(1000,1,2000,1,0/0,0,1,0); Background Color Unpack(2000)"},
    {"GilvastGrayTakesOtherMaxima", "CGilvast",
     [](scansim::Gen1InquiryRecord& r) { r.resolutionWords(200, 200, 300, 300); }, Request(2, 8, 300), 2, 8, 200,
     200, 664, true, false, "Bilinear Scale(664,1000,1000,1500,0/0,0,0,0)",
     "Nearest Scale(664,1,1000,1,0/0,0,0,0)"},
    // A maximum of 0 leaves its axis uncapped.
    {"GilvastMaximumZeroUncapped", "CGilvast",
     [](scansim::Gen1InquiryRecord& r) { r.resolutionWords(0, 0, 0, 200); }, Request(4, 24, 300), 4, 24, 300, 200,
     1000, true, false, "Bilinear Scale(1000,1000,1000,1500,0/0,0,1,0)", "Background Color Unpack(1000)"},
    // Line art turns gray after the cap, by the cap of its own mode.
    {"GilvastLineArtCappedBeforeGray", "CGilvast",
     [](scansim::Gen1InquiryRecord& r) { r.resolutionWords(200, 200, 600, 600); }, Request(0, 1, 300), 2, 8, 200,
     200, 664, true, true, "Bilinear Scale(664,1000,1000,1500,0/0,0,0,0); Gray 8 to Lineart(1000,128)",
     "Nearest Scale(664,1,1000,1,0/0,0,0,0); Gray 8 to Lineart(1000,128)"},
    {"GilvastExcessLeft", "CGilvast", NoChange, Request(4, 24, 300, 1001), 4, 24, 300, 300, 1008, false, false,
     "Cut Image(1008,1,0,7,0,0)", "Nearest Scale(1008,1,1001,1,0/0,0,1,0); Background Color Unpack(1001)"},
    {"RequestAboveRecountScales", "CKestrune", NoChange,
     [] {
         tagScanParameter p = Request(4, 24, 300);
         // The device width still comes from the 1000 units, 1008 pixels, which is 2 short of this
         // request. A cut can only remove pixels, so the row expects a scale from 1008 to 1010
         // although both resolutions are 300 dpi.
         p.PixelNum = 1010;
         return p;
     }(),
     4, 24, 300, 300, 1008, true, false, "Bilinear Scale(1008,1500,1010,1500,0/0,0,1,0)",
     "Nearest Scale(1008,1,1010,1,0/0,0,1,0); Background Color Unpack(1010)"},
    {"HalftoneTakesPatternNumber", "CKestrune",
     [](scansim::Gen1InquiryRecord& r) { r.halftonePatterns(5, 0).patternList({1, 2, 9, 4, 5}); },
     [] {
         tagScanParameter p = Request(1, 1, 300);
         // Pattern 3 is within the 5 the device reports. The third entry of its list is 9, yet the
         // image step must carry the caller's 3, and the background step carries 8.
         p.HTPatternNo = 3;
         return p;
     }(),
     2, 8, 300, 300, 1008, false, true, "Cut Image(1008,0,0,0,8,0); Gray 8 to Halftone(1000,0,3)",
     "Nearest Scale(1008,1,1000,1,0/0,0,0,0); Gray 8 to Halftone(1000,0,8)"},
    {"HalftoneAboveDevicePatterns", "CKestrune", [](scansim::Gen1InquiryRecord& r) { r.halftonePatterns(2, 0); },
     [] {
         tagScanParameter p = Request(1, 1, 300);
         // The same pattern against a device that reports only 2: the number is out of range, so
         // the gray scan goes through error diffusion in the image and background lists alike.
         p.HTPatternNo = 3;
         return p;
     }(),
     2, 8, 300, 300, 1008, false, true, "Cut Image(1008,0,0,0,8,0); Gray 8 to Error Diffusion(1000)",
     "Nearest Scale(1008,1,1000,1,0/0,0,0,0); Gray 8 to Error Diffusion(1000)"},
    // A pixel unit of 0 counts as 1.
    {"UnitZero", "CKestrune", [](scansim::Gen1InquiryRecord& r) { r.pixelUnits(0, 0, 0, 0, 0, 0); },
     Request(4, 24, 300), 4, 24, 300, 300, 1001, false, false, "Cut Image(1001,1,0,0,1,0)",
     "Nearest Scale(1001,1,1000,1,0/0,0,1,0); Background Color Unpack(1000)"},
    {"FendrowUnitZero", "CFendrow", [](scansim::Gen1InquiryRecord& r) { r.pixelUnits(0, 0, 0, 0, 0, 0); },
     Request(4, 24, 300), 4, 24, 300, 300, 1000, false, false, "", "Background Color Unpack(1000)"},
    // Device JPEG, caller modes 0-4, 6 and 7-11 with byte 129 bit 3 set.
    {"JpegLineArt", "CKestrune", DeviceJPEG, Request(0, 1, 300), 11, 8, 300, 300, 1008, false, true,
     "Cut Image(1008,0,0,0,8,0); Gray 8 to Lineart(1000,128)",
     "Nearest Scale(1008,1,1000,1,0/0,0,0,0); Gray 8 to Lineart(1000,128)"},
    {"JpegHalftone", "CKestrune", DeviceJPEG, Request(1, 1, 300), 11, 8, 300, 300, 1008, false, true,
     "Cut Image(1008,0,0,0,8,0); Gray 8 to Error Diffusion(1000)",
     "Nearest Scale(1008,1,1000,1,0/0,0,0,0); Gray 8 to Error Diffusion(1000)"},
    {"JpegGray", "CKestrune", DeviceJPEG, Request(2, 8, 300), 11, 8, 300, 300, 1008, false, false,
     "Cut Image(1008,0,0,0,8,0)", "Nearest Scale(1008,1,1000,1,0/0,0,0,0)"},
    {"JpegColor3Stays", "CKestrune", DeviceJPEG, Request(3, 24, 300), 3, 24, 300, 300, 1000, false, false, "", ""},
    {"JpegColor", "CKestrune", DeviceJPEG, Request(4, 24, 300), 8, 24, 300, 300, 1008, false, false,
     "Cut Image(1008,1,0,0,8,0)", "Nearest Scale(1008,1,1000,1,0/0,0,1,0); Background Color Unpack(1000)"},
    {"JpegColorScaled", "CKestrune", DeviceJPEG, Request(4, 24, 250), 8, 24, 300, 300, 1008, true, false,
     "Bilinear Scale(1008,1500,833,1250,0/0,0,1,0)",
     "Nearest Scale(1008,1,833,1,0/0,0,1,0); Background Color Unpack(833)"},
    {"JpegYCCScansColor", "CKestrune", DeviceJPEG, Request(6, 12, 300), 4, 24, 300, 300, 1000, false, false,
     "Color 24 to Voske YCC(1000," YCC_WEIGHTS ")", "Color 24 to Voske YCC(1000," YCC_WEIGHTS ")"},
    {"JpegCallerColorJpeg7", "CKestrune", DeviceJPEG, Request(7, 24, 300), 7, 24, 300, 300, 1000, false, false, "",
     "Background Color Unpack(1000)"},
    {"JpegCallerColorJpeg8", "CKestrune", DeviceJPEG, Request(8, 24, 300), 8, 24, 300, 300, 1000, false, false, "",
     "Background Color Unpack(1000)"},
    {"JpegCallerColorJpeg9", "CKestrune", DeviceJPEG, Request(9, 24, 300), 9, 24, 300, 300, 1000, false, false, "",
     "Background Color Unpack(1000)"},
    // The background counts the device's mode 10 as gray, the caller's as colour.
    {"JpegCallerMode10", "CKestrune", DeviceJPEG, Request(10, 24, 300), 10, 24, 300, 300, 1000, false, false, "",
     "Background Color Unpack(1000)"},
    {"JpegCallerGrayJpeg", "CKestrune", DeviceJPEG, Request(11, 8, 300), 11, 8, 300, 300, 1000, false, false, "",
     ""},
    // The same requests with the bit clear.
    {"RawLineArt", "CKestrune", NoChange, Request(0, 1, 300), 2, 8, 300, 300, 1008, false, true,
     "Cut Image(1008,0,0,0,8,0); Gray 8 to Lineart(1000,128)",
     "Nearest Scale(1008,1,1000,1,0/0,0,0,0); Gray 8 to Lineart(1000,128)"},
    {"RawHalftone", "CKestrune", NoChange, Request(1, 1, 300), 2, 8, 300, 300, 1008, false, true,
     "Cut Image(1008,0,0,0,8,0); Gray 8 to Error Diffusion(1000)",
     "Nearest Scale(1008,1,1000,1,0/0,0,0,0); Gray 8 to Error Diffusion(1000)"},
    {"RawGray", "CKestrune", NoChange, Request(2, 8, 300), 2, 8, 300, 300, 1008, false, false,
     "Cut Image(1008,0,0,0,8,0)", "Nearest Scale(1008,1,1000,1,0/0,0,0,0)"},
    {"RawColor3", "CKestrune", NoChange, Request(3, 24, 300), 3, 24, 300, 300, 1008, false, false,
     "Cut Image(1008,0,0,0,8,0)", "Nearest Scale(1008,1,1000,1,0/0,0,0,0)"},
    {"RawYCCScansColor", "CKestrune", NoChange, Request(6, 12, 300), 4, 24, 300, 300, 1000, false, false,
     "Color 24 to Voske YCC(1000," YCC_WEIGHTS ")", "Color 24 to Voske YCC(1000," YCC_WEIGHTS ")"},
    {"RawCallerColorJpeg7", "CKestrune", NoChange, Request(7, 24, 300), 7, 24, 300, 300, 1000, false, false, "",
     "Background Color Unpack(1000)"},
    {"RawCallerColorJpeg", "CKestrune", NoChange, Request(8, 24, 300), 8, 24, 300, 300, 1000, false, false, "",
     "Background Color Unpack(1000)"},
    {"RawCallerColorJpeg9", "CKestrune", NoChange, Request(9, 24, 300), 9, 24, 300, 300, 1000, false, false, "",
     "Background Color Unpack(1000)"},
    {"RawCallerMode10", "CKestrune", NoChange, Request(10, 24, 300), 10, 24, 300, 300, 1000, false, false, "",
     "Background Color Unpack(1000)"},
    {"RawCallerGrayJpeg", "CKestrune", NoChange, Request(11, 8, 300), 11, 8, 300, 300, 1000, false, false, "", ""},
    // The colour flag of a scale over device JPEG follows the rule; a capped
    // resolution is recounted.
    {"JpegCallerCappedColorFlag", "CGilvast",
     [](scansim::Gen1InquiryRecord& r) { r.deviceJPEG().resolutionWords(300, 300, 300, 300); },
     Request(8, 24, 600), 8, 24, 300, 300, 1000, true, false, "Bilinear Scale(1000,1500,2000,3000,0/0,0,1,0)",
     "Nearest Scale(1000,1,2000,1,0/0,0,1,0); Background Color Unpack(2000)"},
    {"RawCallerCappedColorFlag", "CGilvast",
     [](scansim::Gen1InquiryRecord& r) { r.resolutionWords(300, 300, 300, 300); }, Request(8, 24, 600), 8, 24, 300,
     300, 1000, true, false, "Bilinear Scale(1000,1500,2000,3000,0/0,0,0,0)",
     "Nearest Scale(1000,1,2000,1,0/0,0,0,0); Background Color Unpack(2000)"},
};

class KestruneDeriveTest : public ::testing::TestWithParam<KestruneCase> {};

TEST_P(KestruneDeriveTest, DeviceRecordAndLists)
{
    const KestruneCase& c = GetParam();
    scansim::Gen1InquiryRecord inquiry;
    c.inquiry(inquiry);
    ModelUnderTest m(c.model, inquiry);
    const tagScanParameter& d = m.Derive(c.caller);
    EXPECT_EQ(d.ScanMode, c.mode);
    EXPECT_EQ(d.BitPerPixel, c.bits);
    EXPECT_EQ(uint32_t(d.XRes), c.xres);
    EXPECT_EQ(uint32_t(d.YRes), c.yres);
    EXPECT_EQ(uint32_t(d.PixelNum), c.pixels);
    // The argument is 128 only where the derivation itself turned a raw request into JPEG mode 8
    // or 11. Colour mode 4 on a JPEG device becomes 8 and gets 128; a caller's own mode 8 stays at
    // 0, and so does mode 6, which is scanned as raw mode 4.
    EXPECT_EQ(d.CompressionArgument, c.mode != c.caller.ScanMode && (c.mode == 8 || c.mode == 11) ? 128 : 0);
    EXPECT_EQ(m->blScaleBack, c.scaleBack);
    EXPECT_EQ(m->blNoWindowQualityBit, c.noQualityBit);
    // No row pads its page, so the line count is exactly the length at the device resolution: 1500
    // units are 1000 lines at 200 dpi and 1500 at 300.
    EXPECT_EQ(m->dwPaddingLines, 0u);
    EXPECT_EQ(m->dwDeviceLines, uint32_t(c.yres) * 1500 / 300);
    EXPECT_EQ(SideList(*m.model, 0), c.lists);
    EXPECT_EQ(SideList(*m.model, 1), c.lists);
    EXPECT_EQ(SideList(*m.model, 2), c.background);
}

INSTANTIATE_TEST_SUITE_P(Kestrune, KestruneDeriveTest, ::testing::ValuesIn(kKestruneCases),
                         [](const ::testing::TestParamInfo<KestruneCase>& info) { return info.param.name; });

// The margins: only the left or the right of both sides, from the recount.
TEST(KestruneMargins, RecountExcessOnBothSides)
{
    for (const char* name : {"CKestrune", "CGilvast"}) {
        ModelUnderTest m(name);
        m.Derive(Request(4, 24, 300, 1001));
        // The cast to a reference throws if the model is not of this family, which fails the test
        // rather than reading a wrong object.
        auto& k = dynamic_cast<CKestruneFamily&>(*m.model);
        // Both classes recount 1001 pixels to 1008 and must lose the same 7; they differ only in
        // the side, left for CGilvast and right for CKestrune.
        const bool left = std::string(name) == "CGilvast";
        const uint32_t excess = 1008 - 1001;
        EXPECT_EQ(k.dwCutLeftFront, left ? excess : 0) << name;
        EXPECT_EQ(k.dwCutLeftRear, left ? excess : 0) << name;
        EXPECT_EQ(k.dwCutRightFront, left ? 0 : excess) << name;
        EXPECT_EQ(k.dwCutRightRear, left ? 0 : excess) << name;
        EXPECT_EQ(k.dwCutTopFront + k.dwCutTopRear + k.dwCutBottomFront + k.dwCutBottomRear, 0u) << name;
        EXPECT_EQ(k.dwCutLeft + k.dwCutRight + k.dwCutTop, 0u) << name;
    }
}

// Each job starts from a clean derivation: a job without resampling keeps no
// scale step, margin or quality bit of the job before.
TEST(KestruneJobs, NothingCarriesOver)
{
    // One model runs all the jobs; a new one for each would have nothing to carry over.
    ModelUnderTest m("CKestrune");
    m.Derive(Request(0, 1, 150));
    // Line art at 150 dpi needs both a scale and gray in place of one bit, which set these flags.
    // They are asserted because the later checks that they clear would prove nothing if they had
    // never been set.
    ASSERT_TRUE(m->blScaleBack);
    ASSERT_TRUE(m->blNoWindowQualityBit);
    m.Derive(Request(6, 12, 300));
    EXPECT_FALSE(m->blScaleBack);
    EXPECT_FALSE(m->blNoWindowQualityBit);
    EXPECT_EQ(SideList(*m.model, 0), "Color 24 to Voske YCC(1000," YCC_WEIGHTS ")");
    // 1008 is already a multiple of 8, yet the recount goes to the next one, 1016, and the cut
    // takes 8.
    m.Derive(Request(4, 24, 300, 1008));
    EXPECT_EQ(SideList(*m.model, 0), "Cut Image(1016,1,0,0,8,0)");
    // Mode 3 gives a cut with 0 as its second number where mode 4 gives 1, so a flag kept from the
    // job before would show here.
    m.Derive(Request(3, 24, 300));
    EXPECT_EQ(SideList(*m.model, 1), "Cut Image(1008,0,0,0,8,0)");
}

// Background lines with feature 9 in every scan method, whatever the inquiry
// data; the record keeps the caller's page geometry otherwise.
TEST(KestruneDerivation, BackgroundLinesAndGeometry)
{
    // A request for 0 lines becomes 1, or 2 in mode 6; 7 is kept and 150 is brought down to 100.
    struct Case {
        uint8_t mode, bits, method, lines, expected;
    } cases[] = {{4, 24, 0, 0, 1}, {4, 24, 4, 150, 100}, {2, 8, 1, 7, 7}, {8, 24, 1, 0, 1}, {6, 12, 1, 0, 2}};
    for (const Case& c : cases) {
        ModelUnderTest m("CKestrune");
        tagScanParameter p = Request(c.mode, c.bits, 300);
        p.ScanMethod = c.method;
        p.byBackgroundLines = c.lines;
        m.Derive(p);
        EXPECT_EQ(m->NewScanParameter.byBackgroundLines, c.expected) << int(c.mode) << "/" << int(c.lines);
    }
    // Rear scans become duplex with feature 15, which no Kestrune has.
    ModelUnderTest m("CKestrune");
    tagScanParameter rear = Request(4, 24, 300);
    rear.ScanMethod = 5;
    EXPECT_EQ(m.Derive(rear).ScanMethod, 5);
}

// A long page: the line count follows the 32-bit length, and an open length
// stays open.
TEST(KestruneDerivation, LongAndOpenLengths)
{
    ModelUnderTest m("CKestrune");
    tagScanParameter p = CallerRecord(2, 8, 150, 150, 1000, 70000);
    const tagScanParameter& d = m.Derive(p);
    EXPECT_EQ(m->dwDeviceLength, 70000u);
    EXPECT_EQ(m->dwDeviceLines, 200u * 70000 / 300);
    // The length and the line count are each split over a low and a high 16-bit word. 70000 is
    // 65536 + 4464, so the length needs its high word; 200 x 70000 / 300 gives 46666 lines, which
    // fit the low one.
    EXPECT_EQ(d.LineNum + (uint32_t(d.HiWordLineNum) << 16), 200u * 70000 / 300);
    EXPECT_EQ(d.Length + (uint32_t(d.HiWordLength) << 16), 70000u);

    // An open line count with a length: the lines follow the length, the
    // scale goes by rate.
    p = CallerRecord(2, 8, 150, 150, 1000, 1500);
    // 0xFFFF in both words marks the line count as open while the length stays 1500, so the device
    // still gets 200 x 1500 / 300 = 1000 lines. The scale has 0 for both line counts and 150/200
    // as its rate, the caller's resolution over the device's.
    p.LineNum = p.HiWordLineNum = 0xFFFF;
    m.Derive(p);
    EXPECT_EQ(m->dwDeviceLines, 1000u);
    EXPECT_EQ(SideList(*m.model, 0), "Bilinear Scale(672,0,500,0,150/200,0,0,1)");

    // The record is filled anew because its line count was opened above. Now the length is open
    // too, so there is nothing to count lines from and the device count keeps the open value.
    p = CallerRecord(2, 8, 150, 150, 1000, 70000);
    OpenLength(p);
    const tagScanParameter& open = m.Derive(p);
    EXPECT_EQ(m->dwDeviceLines, kOpenLength);
    EXPECT_EQ(uint32_t(open.LineNum), 0xFFFFu);
    EXPECT_EQ(uint32_t(open.HiWordLength), 0xFFFFu);
    EXPECT_EQ(SideList(*m.model, 0), "Bilinear Scale(672,0,500,0,150/200,0,0,1)");
}

}  // namespace

namespace {

// Device JPEG reads whole transfer sizes; raw gray a third of one.
TEST(KestruneTransfer, DeviceJPEGReadsWholeTransfers)
{
    for (bool jpeg : {false, true}) {
        ModelUnderTest m("CGilvast", scansim::Gen1InquiryRecord().deviceJPEG(jpeg));
        m.Derive(Request(2, 8, 300));
        // 0x40000 is 262144 bytes. Raw gray has 8 of the 24 bits of a colour pixel, so it reads
        // 262144 x 8 / 24 = 87381, rounded down. The multiplication must come first, as 8 / 24
        // alone is 0 in integers.
        EXPECT_EQ(m->GetTransferSize(), jpeg ? 0x40000u : 0x40000u * 8 / 24) << jpeg;
    }
}

}  // namespace
