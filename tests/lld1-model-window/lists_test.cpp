// The image and background stage lists as the stage dump prints them: one
// table of derived and caller records, inquiry data, features, cuts and
// scale flag, and the derivation's own records for the depth and YCC cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ListText.h"
#include "ModelFixture.h"

namespace {

// Caller and device colour 24 at 300 dpi, 2480 x 3508 pixels, 4 background lines.
tagScanParameter ListRecord()
{
    tagScanParameter p = CallerRecord(4, 24, 300, 300);
    // These 4 lines come back as both line counts of the background scale stage, as in Nearest
    // Scale(2544,4,2480,4,...). The derivation rows further down leave the field alone and print 0
    // there.
    p.byBackgroundLines = 4;
    return p;
}

// One row of the table. The setup function edits the two records and the cut and scale fields
// directly, so a row can pair a caller and a device record that the derivation might not produce
// together.
struct ListCase {
    const char* name;
    std::vector<Device_Features> features;
    void (*inquiry)(scansim::Gen1InquiryRecord&);  // null: the default record
    void (*setup)(CScanner&);  // over caller = device = ListRecord()
    // Both texts are compared in full, so the order of the stages and the value of each printed
    // argument are part of what a row fixes.
    const char* image;
    const char* background;
};

// Fits rows whose caller is 2480 pixels wide. ScaleAfterCut has a 1240-pixel caller and writes the
// stage out with its own width.
const char* const kUnpack = "Background Color Unpack(2480)";
// The weights are macros and not constants so that the compiler can join them with the string
// literals on either side into one expected text.
#define GRAY_WEIGHTS "0.213,0.715,0.072"
#define YCC_WEIGHTS "0.299,0.587,0.114"

// Feature 20 decides the width the background starts from. With it the source is the device
// record's PixelNum, so an equal width needs no scale stage. Without it the source is the full
// width: 2544, which is 2550 rounded down to a multiple of 8, or 2550 itself when the first pixel
// unit of the inquiry data is 0. Colour pack works on the source width and so precedes the scale,
// while the unpack follows it at the caller's width.
const ListCase kListCases[] = {
    {"SameColor", {20}, nullptr, [](CScanner&) {}, "", kUnpack},
    {"SameColorFullWidthBackground", {}, nullptr, [](CScanner&) {}, "",
     "Nearest Scale(2544,4,2480,4,0/0,0,1,0); Background Color Unpack(2480)"},
    {"ColorPack", {20}, [](scansim::Gen1InquiryRecord& r) { r.colorPack(); }, [](CScanner&) {},
     "Brisoll Color Pack(2480)", ""},
    {"ColorPackScaledBackground", {}, [](scansim::Gen1InquiryRecord& r) { r.colorPack(); }, [](CScanner&) {},
     "Brisoll Color Pack(2480)",
     "Brisoll Color Pack(2544); Nearest Scale(2544,4,2480,4,0/0,0,1,0); Background Color Unpack(2480)"},
    {"ColorPackOnlyForColor24", {20}, [](scansim::Gen1InquiryRecord& r) { r.colorPack(); },
     [](CScanner& m) {
         // Both records change together. Changing the caller's alone would bring in the colour to
         // grey conversion of ColorToGray8 and blur what the row says about colour pack.
         Mode(m.SaveScanParameter, 2, 8);
         Mode(m.NewScanParameter, 2, 8);
     },
     "", ""},
    {"BackgroundWidthUnitZero", {}, [](scansim::Gen1InquiryRecord& r) { r.pixelUnits(0, 8, 8, 8, 8, 8); },
     [](CScanner&) {}, "", "Nearest Scale(2550,4,2480,4,0/0,0,1,0); Background Color Unpack(2480)"},
    {"BiLevelCutInBytes", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 0, 1);
         Mode(m.NewScanParameter, 0, 1);
         // At one bit per pixel the horizontal values turn into bytes: 2520 / 8 = 315, left 16 / 8
         // = 2, right 24 / 8 = 3. The top cut stays 3 lines. The cuts bring 2520 down to the
         // caller's 2480, while the background reaches 2480 by scaling instead.
         m.NewScanParameter.PixelNum = 2520;
         m.dwCutLeft = 16;
         m.dwCutRight = 24;
         m.dwCutTop = 3;
     },
     "Cut Image(315,0,0,2,3,3)", "Nearest Scale(2520,4,2480,4,0/0,1,0,0)"},
    {"ColorCut", {20}, nullptr,
     [](CScanner& m) {
         // In colour the cut stays in pixels: 2496 - 8 - 8 = 2480. The background is scaled over
         // the full 2496 and not cut.
         m.NewScanParameter.PixelNum = 2496;
         m.dwCutLeft = m.dwCutRight = 8;
     },
     "Cut Image(2496,1,0,8,8,0)", "Nearest Scale(2496,4,2480,4,0/0,0,1,0); Background Color Unpack(2480)"},
    {"TopCutOnly", {20}, nullptr, [](CScanner& m) { m.dwCutTop = 5; }, "Cut Image(2480,1,0,0,0,5)", kUnpack},
    {"ScaleByLengths", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 2, 8);
         Mode(m.NewScanParameter, 2, 8);
         // The widths differ on purpose, 2400 against 2480, so a swapped source and destination
         // would show in both lists.
         m.NewScanParameter.PixelNum = 2400;
         m.blScaleBack = 1;
         // The padding lines are taken off the source length: 3400 - 4 = 3396. The destination
         // length is the caller's own 3508.
         m.dwDeviceLines = 3400;
         m.dwPaddingLines = 4;
     },
     "Bilinear Scale(2400,3396,2480,3508,0/0,0,0,0)", "Nearest Scale(2400,4,2480,4,0/0,0,0,0)"},
    {"ScaleAfterCut", {20}, nullptr,
     [](CScanner& m) {
         m.SaveScanParameter.PixelNum = 1240;
         m.SaveScanParameter.LineNum = 1754;
         m.NewScanParameter.PixelNum = 2496;
         // The cut comes first, so the image scale starts from 2496 - 16 = 2480 pixels. The
         // background skips the cut and goes from 2496 straight to 1240.
         m.dwCutLeft = m.dwCutRight = 8;
         m.blScaleBack = 1;
         m.dwDeviceLines = 3508;
     },
     "Cut Image(2496,1,0,8,8,0); Bilinear Scale(2480,3508,1240,1754,0/0,0,1,0)",
     "Nearest Scale(2496,4,1240,4,0/0,0,1,0); Background Color Unpack(1240)"},
    {"ScaleOpenLengthByFraction", {20}, nullptr,
     [](CScanner& m) {
         // The fraction is the caller's resolution over the device's, 50/75, and it is printed as
         // it stands, not reduced to 2/3.
         m.SaveScanParameter.YRes = 50;
         m.NewScanParameter.YRes = 75;
         m.blScaleBack = 1;
         // With an open length there is no line count to scale between, so both lengths are 0 and
         // the last flag tells the stage to work by the fraction.
         m.dwDeviceLines = kOpenLength;
     },
     "Bilinear Scale(2480,0,2480,0,50/75,0,1,1)", kUnpack},
    {"ScaleContinuousByFraction", {20}, nullptr,
     [](CScanner& m) {
         m.SaveScanParameter.YRes = 100;
         m.NewScanParameter.YRes = 150;
         // This bit selects scaling by fraction even though the device line count below is a known
         // 3508. Without it the row would give lengths and 0/0.
         m.NewScanParameter.ExtScanParam = 0x2000;
         m.blScaleBack = 1;
         m.dwDeviceLines = 3508;
     },
     "Bilinear Scale(2480,0,2480,0,100/150,0,1,1)", kUnpack},
    {"BiLevelScale", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 1, 1);
         Mode(m.NewScanParameter, 1, 1);
         // The scale flag alone puts the stage in the image list, even with equal sizes on both
         // sides. The background has no such flag and is scaled when the widths differ.
         m.blScaleBack = 1;
         m.dwDeviceLines = 3508;
     },
     "Bilinear Scale(2480,3508,2480,3508,0/0,1,0,0)", ""},
    // Conversions.
    {"ColorToGray8", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 2, 8);
         // The filter sits in the caller's record and becomes the last argument of the grey
         // conversion. ColorToGray16 leaves it alone and prints 0.
         m.SaveScanParameter.ColorFilter = 1;
     },
     "Color 24 to Gray 8(2480," GRAY_WEIGHTS ",1)", "Color 24 to Gray 8(2480," GRAY_WEIGHTS ",1)"},
    {"ColorToGray16", {20}, nullptr, [](CScanner& m) { Mode(m.SaveScanParameter, 2, 16); },
     "Color 24 to Gray 16(2480," GRAY_WEIGHTS ",0)", "Color 24 to Gray 16(2480," GRAY_WEIGHTS ",0)"},
    {"ColorToColor48", {20}, nullptr, [](CScanner& m) { Mode(m.SaveScanParameter, 4, 48); },
     "Color 24 to Color 48(2480)", "Color 24 to Color 48(2480)"},
    {"ColorToYCC", {20}, nullptr, [](CScanner& m) { Mode(m.SaveScanParameter, 6, 12); },
     "Color 24 to Voske YCC(2480," YCC_WEIGHTS ")", "Color 24 to Voske YCC(2480," YCC_WEIGHTS ")"},
    {"ColorToCompressedYCC", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 6, 12);
         // With this argument set, the same YCC caller gets a grey 8 conversion in place of the
         // YCC stage of the row before.
         m.SaveScanParameter.CompressionArgument = 5;
     },
     "Color 24 to Gray 8(2480," GRAY_WEIGHTS ",0)", "Color 24 to Gray 8(2480," GRAY_WEIGHTS ",0)"},
    {"ColorToLineArt", {20}, nullptr, [](CScanner& m) { Mode(m.SaveScanParameter, 0, 1); },
     "Color 24 to Gray 8(2480," GRAY_WEIGHTS ",0); Gray 8 to Lineart(2480,128)",
     "Color 24 to Gray 8(2480," GRAY_WEIGHTS ",0); Gray 8 to Lineart(2480,128)"},
    {"GrayToGray16", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 2, 16);
         Mode(m.NewScanParameter, 2, 8);
     },
     "Gray 8 to Gray 16(2480)", "Gray 8 to Gray 16(2480)"},
    {"GrayToOtherMode", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 5, 8);
         Mode(m.NewScanParameter, 2, 8);
     },
     "", ""},
    {"SoftwareHalftone", {20, 31}, nullptr,
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 1, 1);
         // Pattern numbers count from 1 and the stage's index from 0, so pattern 2 prints 1.
         // Feature 31 is what separates this row from the ones that look the number up in the
         // device's list.
         m.SaveScanParameter.HTPatternNo = 2;
         Mode(m.NewScanParameter, 2, 8);
     },
     "Gray 8 to Halftone(2480,0,1)", "Gray 8 to Halftone(2480,0,1)"},
    {"SoftwareHalftonePatternAboveFive", {20, 31}, [](scansim::Gen1InquiryRecord& r) { r.halftonePatterns(9, 0); },
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 1, 1);
         // Pattern 6 goes to error diffusion although the inquiry data reports 9 patterns, so with
         // feature 31 the device's count does not widen the range.
         m.SaveScanParameter.HTPatternNo = 6;
         Mode(m.NewScanParameter, 2, 8);
     },
     "Gray 8 to Error Diffusion(2480)", "Gray 8 to Error Diffusion(2480)"},
    {"DeviceHalftoneIndex", {20},
     [](scansim::Gen1InquiryRecord& r) { r.halftonePatterns(4, 0).patternList({3, 7, 17, 0}); },
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 1, 1);
         // Pattern 2 picks the second entry of the device's list, 7, and the index is one less: 6.
         m.SaveScanParameter.HTPatternNo = 2;
         Mode(m.NewScanParameter, 2, 8);
     },
     "Gray 8 to Halftone(2480,0,6)", "Gray 8 to Halftone(2480,0,6)"},
    {"DeviceHalftoneIndex16OrMore", {20},
     [](scansim::Gen1InquiryRecord& r) { r.halftonePatterns(4, 0).patternList({3, 7, 17, 0}); },
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 1, 1);
         // The third entry is 17, which would give index 16. That is out of range, and the index
         // falls back to 0.
         m.SaveScanParameter.HTPatternNo = 3;
         Mode(m.NewScanParameter, 2, 8);
     },
     "Gray 8 to Halftone(2480,0,0)", "Gray 8 to Halftone(2480,0,0)"},
    {"DeviceHalftoneIndexFromZero", {20},
     [](scansim::Gen1InquiryRecord& r) { r.halftonePatterns(4, 0).patternList({3, 7, 17, 0}); },
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 1, 1);
         // The fourth entry is 0, which has no index below it, so the result is 0 and not a
         // wrapped-round value.
         m.SaveScanParameter.HTPatternNo = 4;
         Mode(m.NewScanParameter, 2, 8);
     },
     "Gray 8 to Halftone(2480,0,0)", "Gray 8 to Halftone(2480,0,0)"},
    {"HalftonePattern0", {20}, [](scansim::Gen1InquiryRecord& r) { r.halftonePatterns(4, 0); },
     [](CScanner& m) {
         // The pattern number is left at its default here. Pattern 0 names no entry of the list
         // and gives error diffusion.
         Mode(m.SaveScanParameter, 1, 1);
         Mode(m.NewScanParameter, 2, 8);
     },
     "Gray 8 to Error Diffusion(2480)", "Gray 8 to Error Diffusion(2480)"},
    {"HalftonePatternAboveCount", {20}, [](scansim::Gen1InquiryRecord& r) { r.halftonePatterns(2, 0); },
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 1, 1);
         // Pattern 3 is one past the 2 the device reports, so the list is not consulted and error
         // diffusion is used.
         m.SaveScanParameter.HTPatternNo = 3;
         Mode(m.NewScanParameter, 2, 8);
     },
     "Gray 8 to Error Diffusion(2480)", "Gray 8 to Error Diffusion(2480)"},
    {"DeviceYCCFirst", {20}, nullptr, [](CScanner& m) { Mode(m.NewScanParameter, 6, 12); },
     "Voske YCC to Color 24(2480," YCC_WEIGHTS ",1)",
     "Voske YCC to Color 24(2480," YCC_WEIGHTS ",1); Background Color Unpack(2480)"},
    {"DeviceYCCCompressed", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.NewScanParameter, 6, 12);
         // The argument takes the YCC conversion out of the lists: the background keeps its unpack
         // stage alone, where DeviceYCCFirst has the conversion ahead of it.
         m.NewScanParameter.CompressionArgument = 3;
     },
     "", kUnpack},
    {"DeviceYCC422", {20}, nullptr, [](CScanner& m) { Mode(m.NewScanParameter, 12, 16); },
     "Pellow YCC422 to C24(2480," YCC_WEIGHTS ",0)",
     "Pellow YCC422 to C24(2480," YCC_WEIGHTS ",0); Background Color Unpack(2480)"},
    {"DeviceYCC422ToGray", {20}, nullptr,
     [](CScanner& m) {
         // There is no direct stage from YCC422 to grey, so colour 24 serves as the step between.
         // The grey result also leaves the background without an unpack stage.
         Mode(m.SaveScanParameter, 2, 8);
         Mode(m.NewScanParameter, 12, 16);
     },
     "Pellow YCC422 to C24(2480," YCC_WEIGHTS ",0); Color 24 to Gray 8(2480," GRAY_WEIGHTS ",0)",
     "Pellow YCC422 to C24(2480," YCC_WEIGHTS ",0); Color 24 to Gray 8(2480," GRAY_WEIGHTS ",0)"},
    {"DeviceYCC422Compressed", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.NewScanParameter, 12, 16);
         // A value of 1 is enough to drop the YCC422 conversion, just as 3 does for the other YCC
         // mode above.
         m.NewScanParameter.CompressionArgument = 1;
     },
     "", kUnpack},
    // The background counts colour JPEG as colour 24.
    {"ColorJpeg", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 7, 24);
         Mode(m.NewScanParameter, 7, 24);
     },
     "", kUnpack},
    {"GrayJpegBackgroundFromGray", {20}, nullptr,
     [](CScanner& m) {
         Mode(m.SaveScanParameter, 11, 8);
         Mode(m.NewScanParameter, 2, 8);
     },
     "", ""},
};

class ListTest : public ::testing::TestWithParam<ListCase> {};

// The records are filled by hand and the two Initialize methods called directly, so
// SetScanParameter and its derivation play no part in these rows.
TEST_P(ListTest, Lists)
{
    const ListCase& c = GetParam();
    scansim::Gen1InquiryRecord inquiry;
    // Rows without special inquiry data hold a null pointer, and calling that would be undefined.
    if (c.inquiry)
        c.inquiry(inquiry);
    LoadInquiry(inquiry);
    std::vector<Device_Features> features(c.features);
    // The model receives a bare pointer with no length, so the list has to carry its own end mark.
    // The vector is declared ahead of the model and therefore outlives it.
    features.push_back(kFeatureListEnd);
    CScanner model(features.data());
    model.SaveScanParameter = model.NewScanParameter = ListRecord();
    // The defaults have to be set before the row's setup runs, or they would overwrite the scale
    // flag and device lines the row asks for.
    model.blScaleBack = 0;
    model.dwDeviceLines = 3508;
    c.setup(model);
    model.InitializeImageVariables();
    model.InitializeBackgroundVariables();
    EXPECT_EQ(ImageList(model), c.image);
    EXPECT_EQ(BackgroundList(model), c.background);
}

// GoogleTest uses the row's name as the test's suffix, so names must be unique within the table
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lists, ListTest, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// Whole job starts: the derivation, then the lists, with the depth each
// scan is made at.
struct DerivedCase {
    const char* name;
    std::vector<Device_Features> features;
    // Goes to SetQualityMode. The rows with 0 also carry feature 3 and come out at 12 bits, the
    // YCC depth.
    uint8_t quality;
    tagScanParameter caller;
    const char* image;
    const char* background;
    // The depth left in NewScanParameter, which can differ from the caller's: line art at 50 dpi
    // is scanned at 8 bits and reduced afterwards.
    uint8_t deviceBits;
};

// At 50 dpi the scan is made at 75: 3508 x 75 / 300 = 877 lines, and 2480 x 75 / 300 = 620 pixels,
// taken up to 624. Scaling then runs on 8-bit samples, ahead of the threshold or the widening.
// Feature 44 also holds the scan at 8 bits per sample, because the gamma tables have 256 entries;
// the plain rows keep the full 48 or 16 bits. YCC is converted before the cut, so it still sees
// all 2496 pixels.
const DerivedCase kDerived[] = {
    {"LineArtAt50", {20}, 1, CallerRecord(0, 1, 50, 50), "Bilinear Scale(624,877,413,584,0/0,0,0,0); Gray 8 to Lineart(413,128)",
     "Nearest Scale(624,0,413,0,0/0,0,0,0); Gray 8 to Lineart(413,128)", 8},
    {"Color48At50", {20}, 1, CallerRecord(4, 48, 50, 50),
     "Bilinear Scale(624,877,413,584,0/0,0,1,0); Color 24 to Color 48(413)",
     "Nearest Scale(624,0,413,0,0/0,0,1,0); Color 24 to Color 48(413)", 24},
    {"Gray16At50", {20}, 1, CallerRecord(2, 16, 50, 50),
     "Bilinear Scale(624,877,413,584,0/0,0,0,0); Gray 8 to Gray 16(413)",
     "Nearest Scale(624,0,413,0,0/0,0,0,0); Gray 8 to Gray 16(413)", 8},
    {"Gray16SoftwareGamma", {20, 44}, 1, CallerRecord(2, 16, 300, 300), "Software gamma(); Gray 8 to Gray 16(2480)",
     "Gray 8 to Gray 16(2480)", 8},
    {"Color48SoftwareGamma", {20, 44}, 1, CallerRecord(4, 48, 300, 300), "Software gamma(); Color 24 to Color 48(2480)",
     "Color 24 to Color 48(2480)", 24},
    {"Color48Plain", {20}, 1, CallerRecord(4, 48, 300, 300), "", "", 48},
    {"Gray16Plain", {20}, 1, CallerRecord(2, 16, 300, 300), "", "", 16},
    {"Color48OverYCC", {3, 20}, 0, CallerRecord(4, 48, 300, 300),
     "Voske YCC to Color 24(2480," YCC_WEIGHTS ",1); Color 24 to Color 48(2480)",
     "Voske YCC to Color 24(2480," YCC_WEIGHTS ",1); Color 24 to Color 48(2480)", 12},
    {"YCCBeforeSideMargins", {3, 20, 33}, 0, CallerRecord(4, 24, 300, 300),
     "Voske YCC to Color 24(2496," YCC_WEIGHTS ",1); Cut Image(2496,1,0,0,16,0)",
     "Voske YCC to Color 24(2496," YCC_WEIGHTS ",1); Nearest Scale(2496,0,2480,0,0/0,0,1,0); "
     "Background Color Unpack(2480)",
     12},
};

class DerivedListTest : public ::testing::TestWithParam<DerivedCase> {};

TEST_P(DerivedListTest, Lists)
{
    const DerivedCase& c = GetParam();
    LoadInquiry(scansim::Gen1InquiryRecord());
    std::vector<Device_Features> features(c.features);
    features.push_back(kFeatureListEnd);
    CScanner model(features.data());
    // The quality mode has to be known before the next call, because that call picks the scan
    // depth from it.
    model.SetQualityMode(c.quality);
    // Does the derivation and fills both lists, so no Initialize call follows as in the table test
    // above.
    model.SetScanParameter(&c.caller);
    EXPECT_EQ(ImageList(model), c.image);
    EXPECT_EQ(BackgroundList(model), c.background);
    EXPECT_EQ(model.NewScanParameter.BitPerPixel, c.deviceBits);
}

INSTANTIATE_TEST_SUITE_P(Derived, DerivedListTest, ::testing::ValuesIn(kDerived),
                         [](const ::testing::TestParamInfo<DerivedCase>& info) { return info.param.name; });

// Gamma tables of the software gamma stage and of the YCC stage.
class GammaTablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LoadInquiry(scansim::Gen1InquiryRecord());
        // Each table starts 29 higher than the one before and wraps at 256: entry 250 of table 2
        // is 58 + 250 - 256 = 52. No two of the eight are equal, so a comparison shows which table
        // was copied.
        for (unsigned t = 0; t < 8; ++t)
            for (unsigned i = 0; i < 256; ++i)
                bGammaTable[t][i] = static_cast<uint8_t>(t * 29 + i);
    }

    // Runs the image list for one mode and returns the gamma stage's parameters. The reference
    // points into the model's own step, so read it before calling this again.
    const CImageProcess_Parameter_SoftwareGamma& Gamma(uint8_t mode, uint8_t bits, uint8_t filter)
    {
        // Starting again from the base record keeps the mode and filter of an earlier call from
        // carrying over, which matters to the test that loops over filters.
        model_.SaveScanParameter = model_.NewScanParameter = ListRecord();
        Mode(model_.NewScanParameter, mode, bits);
        Mode(model_.SaveScanParameter, mode, bits);
        // Set in the device's record alone: the gamma stage follows the device's filter, while the
        // grey conversion takes the caller's.
        model_.NewScanParameter.ColorFilter = filter;
        model_.InitializeImageVariables();
        // An ASSERT cannot be used here, since GoogleTest's fatal checks need a function that
        // returns void.
        EXPECT_EQ(model_.dwImageStepCount, 1u);
        // The stage number says which structure the step's parameter pointer refers to, and the
        // cast below relies on it.
        EXPECT_EQ(model_.ImageSteps[0].dwStage, uint32_t(kStageSoftwareGamma));
        return *static_cast<CImageProcess_Parameter_SoftwareGamma*>(model_.ImageSteps[0].pParameter);
    }

    // A length over 256 runs on into the following tables, which lie next to each other in the
    // array: 3 * 256 compares three of them.
    static bool Same(const uint8_t* a, const uint8_t* b, size_t n = 256) { return std::memcmp(a, b, n) == 0; }

    // Has to stay declared above the model, because members are built in that order and the model
    // takes this vector's data pointer.
    std::vector<Device_Features> features_ = Features({44});
    // Built before SetUp loads the inquiry data, unlike the models in the other tests. The lists
    // checked here come from Initialize calls made after that load.
    CScanner model_{features_.data()};
};

TEST_F(GammaTablesTest, GrayFilterTakesItsTable)
{
    const auto& g = Gamma(2, 8, 2);
    EXPECT_EQ(g.dwBytesPerPixel, 1u);
    EXPECT_EQ(g.Pixel, 2480u);
    // With grey and filter 2, table 2 lands in the stage's first slot.
    EXPECT_TRUE(Same(g.bGammaTable[0], bGammaTable[2]));
}

TEST_F(GammaTablesTest, NoFilterAndFiltersAboveThreeTakeTheColourTables)
{
    // 4 and 7 are still valid indices into the eight tables, while 8 and 255 lie beyond them. The
    // same fallback covers both kinds, and 0 as well.
    for (uint8_t filter : {0, 4, 7, 8, 255}) {
        const auto& g = Gamma(2, 8, filter);
        // Without the cast the filter would be printed as a character and not as a number.
        EXPECT_TRUE(Same(g.bGammaTable[0], bGammaTable[1], 3 * 256)) << int(filter);
    }
}

TEST_F(GammaTablesTest, ColorTakesTheColourTables)
{
    // Filter 2 would select a single table in grey. In colour it has no effect, and tables 1 to 3
    // are copied for the three bytes of a pixel.
    const auto& g = Gamma(4, 24, 2);
    EXPECT_EQ(g.dwBytesPerPixel, 3u);
    EXPECT_TRUE(Same(g.bGammaTable[0], bGammaTable[1], 3 * 256));
}

TEST_F(GammaTablesTest, DeviceYCCTakesTheFirstFourTables)
{
    model_.SaveScanParameter = model_.NewScanParameter = ListRecord();
    // The caller stays at colour 24, so the YCC conversion is the one stage needed and takes the
    // gamma tables itself, with no separate gamma stage beside it.
    Mode(model_.NewScanParameter, 6, 12);
    model_.InitializeImageVariables();
    ASSERT_EQ(model_.dwImageStepCount, 1u);
    const auto& y = *static_cast<CImageProcess_Parameter_YCCToC24*>(model_.ImageSteps[0].pParameter);
    // Starts at table 0, not at 1 as the colour case does, and takes four tables, 1024 bytes.
    EXPECT_TRUE(Same(y.bGammaTable[0], bGammaTable[0], 4 * 256));
}

// Sides 0 and 1 give the image list, 2 and 3 the background list, others none.
TEST(ListSides, EachSide)
{
    LoadInquiry(scansim::Gen1InquiryRecord());
    CScanner model;
    tagScanParameter caller = ListRecord();
    Mode(caller, 0, 1);
    model.SetScanParameter(&caller);
    // Set after SetScanParameter, which fills in counts of its own. The two values differ so that
    // a count shows which list it came from.
    model.dwImageStepCount = 2;
    model.dwBackgroundStepCount = 3;
    const struct {
        unsigned side;
        unsigned count;
        CImageProcess_InitializeParameter* steps;
    } kSides[] = {{0, 2, model.ImageSteps},
                  {1, 2, model.ImageSteps},
                  {2, 3, model.BackgroundSteps},
                  {3, 3, model.BackgroundSteps},
                  {4, 0, nullptr}};
    for (const auto& s : kSides) {
        // Neither starting value is an expected answer, so side 4 passes only if the call itself
        // writes 0 and a null pointer.
        unsigned count = 99;
        CImageProcess_InitializeParameter* steps = model.ImageSteps + 1;
        model.GetImageProcessVariable(s.side, &count, &steps);
        EXPECT_EQ(count, s.count) << s.side;
        EXPECT_EQ(steps, s.steps) << s.side;
    }
}

// The names the stage dump prints for a generation-1 scale block.
TEST(ListText, ScaleFieldNames)
{
    LoadInquiry(scansim::Gen1InquiryRecord());
    CScanner model;
    model.SaveScanParameter = model.NewScanParameter = ListRecord();
    // With equal records nothing else is listed, so the flag makes the scale stage number 0 in the
    // dump.
    model.blScaleBack = 1;
    model.dwDeviceLines = 3508;
    model.InitializeImageVariables();
    // The fields come in the same order as the numbers in the short form, which makes this the key
    // to the tables above: (2480,3508,2480,3508,0/0,0,1,0).
    EXPECT_EQ(ImageProcessListText(model.dwImageStepCount, model.ImageSteps),
              "ImageProcess Stage 0 : Bilinear Scale\n"
              " -> dwSrcWidth : 2480\n"
              " -> dwSrcLength : 3508\n"
              " -> dwDestWidth : 2480\n"
              " -> dwDestLength : 3508\n"
              " -> dwYRateFraction : 0/0\n"
              " -> blLineart : 0\n"
              " -> blColor : 1\n"
              " -> blYByRate : 0\n");
}

}  // namespace
