// The plain, WelliskRoVe and Wistrum model classes: each class's row, place
// in the tree, features and virtual answers, and their derivations and lists.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../lld1-model-window/ListText.h"
#include "../lld1-models/ModelFixture.h"
#include "ModelGamma.h"

namespace {

using Inquiry = scansim::Gen1InquiryRecord;

// EveryClass runs each predicate on each model and expects true only for the model's own name and
// its base. CLurvantTamrik has no row in kClasses, so it takes part only as a type that none of
// the tested classes may be.
const std::pair<const char*, bool (*)(CScanner*)> kTree[] = {
    {"CHesdrin", &Is<CHesdrin>},         {"CHesdrinRo_Vey", &Is<CHesdrinRo_Vey>},
    {"CHesdrinRoTiro", &Is<CHesdrinRoTiro>}, {"CHesdrinNoBatch", &Is<CHesdrinNoBatch>},
    {"CHesdrinKa", &Is<CHesdrinKa>},     {"CHesdrinRi", &Is<CHesdrinRi>},
    {"CLurvant", &Is<CLurvant>},         {"CLurvantKa", &Is<CLurvantKa>},
    {"CLurvantRi", &Is<CLurvantRi>},     {"CKostermLo", &Is<CKostermLo>},
    {"Gorvathzu", &Is<Gorvathzu>},       {"Hambrel", &Is<Hambrel>},
    {"CWelliskRoVe", &Is<CWelliskRoVe>}, {"CFarmund", &Is<CFarmund>},
    {"CWistrum", &Is<CWistrum>},         {"CLomvert", &Is<CLomvert>},
    {"CMendral", &Is<CMendral>},         {"CPradmoor", &Is<CPradmoor>},
    {"CLurvantTamrik", &Is<CLurvantTamrik>},
};

struct ClassCase {
    // The key for everything looked up by class: the model itself, its traits row, its gamma row
    // and its entry in kTree.
    const char* name;
    // CScanner has no entry in kTree, so a class that derives straight from it must match its own
    // name alone.
    const char* base;  // the model class it derives from, or CScanner
    std::vector<Device_Features> features;
    // The base size held in dwTransferSize. What GetTransferSize returns can be larger, as it also
    // depends on the derived depth unless wholeTransfer is set.
    uint32_t transferSize;
    uint32_t endorserLevel;
    bool interleaved;    // front and rear line by line; duplex mode 5 in the JPEG modes
    bool wholeTransfer;  // every read is dwTransferSize
    bool gamma;          // AdjustSendingGammaTable shapes the tables
};

// Lists used by two classes each stand here once: CHesdrinKa and CHesdrinRi share this one,
// CLurvantKa and CLurvantRi the next, CWelliskRoVe and CFarmund the third. An edit changes what
// both classes of a pair must report.
const std::vector<Device_Features> kHesdrinKa = {1, 2, 3, 4, 6, 9, 10, 11, 13, 14, 16, 17, 18, 24, 33};
const std::vector<Device_Features> kLurvantKa = {7, 9, 10, 11, 13, 14, 16, 17, 18};
const std::vector<Device_Features> kWelliskRoVe = {9, 17, 10, 11, 13, 26, 30, 16, 20, 31};

// CFarmund is the one row with a model class as its base. It repeats the CWelliskRoVe row except
// for gamma, so shaping is the only difference expected here between the two.
const ClassCase kClasses[] = {
    {"CHesdrin", "CScanner", {8, 19, 10, 13, 9}, 0x40000, 1, false, false, false},
    {"CHesdrinRo_Vey", "CScanner", {1, 2, 3, 4, 6, 8, 9, 10, 11, 13, 14, 16, 17, 18, 24, 33}, 0x80000, 1, false, false,
     false},
    {"CHesdrinRoTiro", "CScanner", {1, 2, 3, 4, 6, 9, 10, 11, 13, 16, 17, 18, 40, 20, 47, 48, 24, 33}, 0x80000, 3,
     false, false, false},
    {"CHesdrinNoBatch", "CScanner", {7, 8, 10, 13, 9}, 0x40000, 1, false, false, false},
    {"CHesdrinKa", "CScanner", kHesdrinKa, 0x80000, 1, false, false, false},
    {"CHesdrinRi", "CScanner", kHesdrinKa, 0x80000, 1, false, false, false},
    {"CLurvant", "CScanner", {7, 8, 9, 10, 13}, 0x40000, 1, false, false, false},
    {"CLurvantKa", "CScanner", kLurvantKa, 0x200000, 1, false, false, false},
    {"CLurvantRi", "CScanner", kLurvantKa, 0x80000, 1, false, false, false},
    {"CKostermLo", "CScanner", {10, 11, 13, 17}, 0x1000000, 1, false, false, false},
    {"Gorvathzu", "CScanner", {1, 2, 3, 4, 6, 8, 9, 10, 11, 13, 14, 16, 17, 18, 39, 24, 33, 36}, 0x80000, 1, false,
     false, true},
    {"Hambrel", "CScanner", {8, 9, 10, 11, 13, 14, 16, 17, 18, 39, 36}, 0x200000, 1, false, false, true},
    {"CWelliskRoVe", "CScanner", kWelliskRoVe, 0x10000, 1, true, false, false},
    {"CFarmund", "CWelliskRoVe", kWelliskRoVe, 0x10000, 1, true, false, true},
    {"CWistrum", "CScanner", {8, 10, 13, 42, 43, 40, 44, 45, 46, 54}, 0x10000, 1, false, true, false},
    {"CLomvert", "CScanner", {8, 9, 10, 13, 42, 43, 40, 44, 45, 46, 54, 59, 60}, 0x10000, 1, false, true, false},
    {"CMendral", "CScanner", {8, 10, 13, 42, 43, 40, 44, 45, 46, 54, 59, 60}, 0x200000, 1, false, true, false},
    {"CPradmoor", "CScanner", {8, 10, 13, 42, 43, 40, 44, 45, 46, 54, 55}, 0x10000, 1, false, true, false},
};

// Each row gets a fresh model, and the checks run from constructor defaults to answers that need a
// derived record. The order matters: quality mode must still be 1 at the top, and it is switched
// off only at the end.
TEST(PlainModels, EveryClass)
{
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        ModelUnderTest m(c.name);
        ASSERT_NE(m.model, nullptr);
        CScanner* s = m.model.get();
        const ModelTraits* row = FindModelTraits(c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(s->Traits(), row);
        EXPECT_STREQ(row->szName, c.name);

        // For CFarmund two predicates must hold, CFarmund and CWelliskRoVe, and the other 17 must
        // fail. The std::string on the right makes this a comparison of text; two bare const char
        // pointers would compare addresses.
        for (const auto& [name, is] : kTree)
            EXPECT_EQ(is(s), name == std::string(c.name) || name == std::string(c.base)) << name;

        ExpectFeatures(*s, c.features);

        EXPECT_EQ(s->dwTransferSize, c.transferSize);
        EXPECT_EQ(s->GetQualityMode(), 1);
        EXPECT_EQ(s->blVoskeEOPStyle, 0);
        EXPECT_FALSE(s->IsVoskeEOPStyle());
        EXPECT_EQ(s->dwDuplexMode, 0u);
        EXPECT_EQ(s->GetDuplexMultiFeedStyle(), 0u);
        EXPECT_EQ(s->GetFlashRAMCCDType(), 0u);
        EXPECT_EQ(s->GetEndorserErrorCancelLevel(), c.endorserLevel);

        // Both outputs start at 9, which is neither expected answer, so a call that leaves one of
        // them unwritten fails the checks below.
        uint8_t interleaved = 9;
        uint32_t unit = 9;
        s->GetDeMuxDuplexInformation(&interleaved, &unit);
        EXPECT_EQ(interleaved, c.interleaved ? 1 : 0);
        EXPECT_EQ(unit, c.interleaved ? 1u : 0u);
        // Modes 6 and 12 lie just outside the range 7 to 11 and must give 0 even for an
        // interleaved class, while 7, 10 and 11 must give 5. For the other classes every mode
        // listed gives 0.
        for (uint8_t mode : {0, 2, 4, 6, 7, 10, 11, 12}) {
            tagScanParameter p = CallerRecord(mode, 8, 300, 300);
            EXPECT_EQ(s->GetDuplexMode(&p), c.interleaved && mode >= 7 && mode <= 11 ? 5u : 0u) << int(mode);
        }

        // Index 4 is past the sides 0 to 3 that SidesAndBlocks lists. The answer must be an
        // explicit empty list, so the count of 9 has to be overwritten with 0 and the pointer with
        // null.
        unsigned count = 9;
        CImageProcess_InitializeParameter* steps = s->ImageSteps;
        s->GetImageProcessVariable(4, &count, &steps);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(steps, nullptr);

        NVMDATA nvm;
        // A nonzero pattern in every byte, so that memcmp over the whole structure notices a byte
        // that SetNvmData fails to carry over.
        std::memset(&nvm, 0x5A, sizeof nvm);
        s->SetNvmData(&nvm);
        EXPECT_EQ(std::memcmp(&s->NvmData, &nvm, sizeof nvm), 0);

        // Colour 48 at a device resolution, as wide as the background: a
        // depth share of twice the base size.
        const tagScanParameter& device = m.Derive(CallerRecord(4, 48, 600, 600, 2548));
        EXPECT_EQ(s->GetLineBoundary(), 1u);
        // With wholeTransfer the depth does not count: CWistrum stays at 0x10000 for this 48-bit
        // scan, where CHesdrin goes from 0x40000 to 0x80000.
        if (c.wholeTransfer) {
            EXPECT_EQ(s->GetTransferSize(), c.transferSize);
        } else {
            EXPECT_EQ(device.BitPerPixel, 48);
            EXPECT_EQ(s->GetTransferSize(), 2 * c.transferSize);
        }

        // The gray table of filter 2: shaped by the class's row, or sent as it is.
        EXPECT_EQ(ShapesGrayTable(*s), c.gamma);
        // Behaviour and table must agree: a class shapes the gray table exactly when
        // FindModelGamma has a row for it. A new gamma row therefore needs the flag in kClasses
        // changed as well.
        EXPECT_EQ(FindModelGamma(c.name) != nullptr, c.gamma);

        s->SetQualityMode(false);
        EXPECT_EQ(s->GetQualityMode(), 0);
    }
}

// One job start per row: the derived record and the image lists of both sides.
struct DeriveCase {
    // Becomes the suffix of the test name, so it must be unique among the rows and hold only
    // characters valid in a GoogleTest name.
    const char* name;
    const char* cls;
    // The request before derivation. Its width and length count 300 to the inch at any resolution:
    // in the last list test a width of 2484 at 400 dpi comes out as 2484 * 400 / 300 = 3312
    // pixels.
    tagScanParameter caller;
    // Handed to SetQualityMode before the derivation. WelliskRoVe150 and WelliskRoVeSpeed differ
    // only in this value, and 0 turns Bilinear Scale into Nearest Scale.
    uint8_t quality;
    // The resolution the device scans at, which may lie below or above the request: CWelliskRoVe
    // scans 150 at 200, and CWistrum scans 700 at 600.
    uint16_t xres, yres;
    // Mode and depth of the device's scan, not of the caller's image. Line art asked of
    // CWelliskRoVe is scanned as mode 2 with 8 bits and thresholded by the last step of the list.
    uint8_t mode, bits;
    // Device width, in most rows brought up to a multiple of 8. For HesdrinRi240, 2480 * 200 / 300
    // = 1653 becomes 1656, and 16 more for the side margins make 1672; the cut step takes those 16
    // off again. PradmoorKeeps250 stays at 2066, which is no multiple of 8.
    uint16_t pixels;
    // Expected blScaleBack: 1 where the list holds a scale step. A cut or a change of depth alone
    // leaves it 0, as in WelliskRoVeLineArtCut.
    uint8_t scale;
    // The steps as text in the order they run, each with its parameters; an empty string means
    // that no step runs. The comparison is exact, so a changed order or a single changed number
    // fails the row.
    const char* front;
    const char* rear;  // null: the front list
};

// Works on a copy of the record and replaces the whole ExtScanParam field. Bit 0x4000 selects
// Nearest Scale even at quality 1, as WelliskRoVeNearestBit shows against WelliskRoVe150.
tagScanParameter Ext(tagScanParameter p, uint16_t bits)
{
    p.ExtScanParam = bits;
    return p;
}

// Chooses the halftone pattern on a copy of the record. Under the inquiry that RecordAndLists sets
// up, pattern 3 ends in Gray 8 to Halftone and pattern 6 in Gray 8 to Error Diffusion.
tagScanParameter Pattern(tagScanParameter p, uint8_t pattern)
{
    p.HTPatternNo = pattern;
    return p;
}

// Three weights that add up to 1, spliced into the expected text by literal concatenation. They
// belong to the step that turns a 24-bit colour scan into gray, which runs after the scaling.
#define GRAY "0.213,0.715,0.072"

// At Left 0 the side margins' window gains nothing on the left: both units
// are cut on the right.
const DeriveCase kDerivations[] = {
    {"HesdrinRi240", "CHesdrinRi", CallerRecord(4, 24, 240, 240), 1, 200, 200, 4, 24, 1672, 1,
     "Cut Image(1672,1,0,0,16,0); Bilinear Scale(1656,2338,1984,2806,0/0,0,1,0)", nullptr},
    {"HesdrinRi300", "CHesdrinRi", CallerRecord(4, 24, 300, 300), 1, 200, 200, 4, 24, 1672, 1,
     "Cut Image(1672,1,0,0,16,0); Bilinear Scale(1656,2338,2480,3508,0/0,0,1,0)", nullptr},
    {"HesdrinRi301", "CHesdrinRi", CallerRecord(4, 24, 301, 301), 1, 301, 301, 4, 24, 2488, 0, "", nullptr},
    {"HesdrinRi600", "CHesdrinRi", CallerRecord(2, 8, 600, 600), 1, 600, 600, 2, 8, 4976, 0,
     "Cut Image(4976,0,0,0,16,0)", nullptr},
    {"HesdrinRiLineArt250", "CHesdrinRi", CallerRecord(0, 1, 250, 250), 1, 200, 200, 2, 8, 1672, 1,
     "Cut Image(1672,0,0,0,16,0); Bilinear Scale(1656,2338,2066,2923,0/0,0,0,0); Gray 8 to Lineart(2066,128)",
     nullptr},
    {"HesdrinKeeps240", "CHesdrin", CallerRecord(4, 24, 240, 240), 1, 240, 240, 4, 24, 1984, 0, "", nullptr},
    {"LurvantRiGray250", "CLurvantRi", CallerRecord(2, 8, 250, 250), 1, 200, 200, 2, 8, 1656, 1,
     "Bilinear Scale(1656,2338,2066,2923,0/0,0,0,0)", nullptr},
    {"LurvantRiAt50", "CLurvantRi", CallerRecord(0, 1, 50, 300), 1, 75, 75, 2, 8, 624, 1,
     "Bilinear Scale(624,877,413,3508,0/0,0,0,0); Gray 8 to Lineart(413,128)", nullptr},
    {"WelliskRoVe150", "CWelliskRoVe", CallerRecord(2, 8, 150, 150), 1, 200, 200, 2, 8, 1656, 1,
     "Bilinear Scale(1656,2338,1240,1754,0/0,0,0,0)", nullptr},
    {"WelliskRoVe250", "CWelliskRoVe", CallerRecord(2, 8, 250, 250), 1, 300, 300, 2, 8, 2480, 1,
     "Bilinear Scale(2480,3508,2066,2923,0/0,0,0,0)", nullptr},
    {"WelliskRoVe400", "CWelliskRoVe", CallerRecord(4, 24, 400, 400), 1, 600, 600, 4, 24, 4960, 1,
     "Bilinear Scale(4960,7016,3306,4677,0/0,0,1,0)", nullptr},
    {"WelliskRoVe300x150", "CWelliskRoVe", CallerRecord(4, 24, 300, 150), 1, 300, 150, 4, 24, 2480, 0, "", nullptr},
    {"WelliskRoVeSpeed", "CWelliskRoVe", CallerRecord(2, 8, 150, 150), 0, 200, 200, 2, 8, 1656, 1,
     "Nearest Scale(1656,2338,1240,1754,0/0,0,0,0)", nullptr},
    {"WelliskRoVeNearestBit", "CWelliskRoVe", Ext(CallerRecord(2, 8, 150, 150), 0x4000), 1, 200, 200, 2, 8, 1656, 1,
     "Nearest Scale(1656,2338,1240,1754,0/0,0,0,0)", nullptr},
    {"WelliskRoVeLineArt", "CWelliskRoVe", CallerRecord(0, 1, 300, 300), 1, 300, 300, 2, 8, 2480, 0,
     "Gray 8 to Lineart(2480,128)", nullptr},
    {"WelliskRoVeLineArtCut", "CWelliskRoVe", CallerRecord(0, 1, 300, 300, 2481), 1, 300, 300, 2, 8, 2488, 0,
     "Cut Image(2488,0,0,0,7,0); Gray 8 to Lineart(2481,128)", nullptr},
    {"WelliskRoVeHalftone3", "CWelliskRoVe", Pattern(CallerRecord(1, 1, 300, 300), 3), 1, 300, 300, 2, 8, 2480, 0,
     "Gray 8 to Halftone(2480,0,3)", nullptr},
    {"WelliskRoVeHalftone6", "CWelliskRoVe", Pattern(CallerRecord(1, 1, 300, 300), 6), 1, 300, 300, 2, 8, 2480, 0,
     "Gray 8 to Error Diffusion(2480)", nullptr},
    {"WelliskRoVeJPEG", "CWelliskRoVe", CallerRecord(7, 24, 150, 150), 1, 150, 150, 7, 24, 1240, 0, "", nullptr},
    {"WelliskRoVeGray16", "CWelliskRoVe", CallerRecord(2, 16, 150, 150), 1, 200, 200, 2, 8, 1656, 1,
     "Bilinear Scale(1656,2338,1240,1754,0/0,0,0,0); Gray 8 to Gray 16(1240)", nullptr},
    {"LomvertGray200", "CLomvert", CallerRecord(2, 8, 200, 200), 1, 300, 300, 4, 24, 2480, 1,
     "Software gamma(); Bilinear Scale(2480,3508,1653,2338,0/0,0,1,0); Color 24 to Gray 8(1653," GRAY ",0)",
     nullptr},
    {"Mendral700", "CMendral", CallerRecord(2, 8, 700, 700), 1, 1200, 1200, 2, 8, 9920, 1,
     "Software gamma(); Bilinear Scale(9920,14032,5786,8185,0/0,0,0,0)", nullptr},
    {"Wistrum600x50", "CWistrum", CallerRecord(2, 8, 600, 50), 1, 75, 75, 2, 8, 624, 1,
     "Software gamma(); Bilinear Scale(624,877,4960,584,0/0,0,0,0)", nullptr},
    {"Wistrum700", "CWistrum", CallerRecord(4, 24, 700, 700), 1, 600, 600, 4, 24, 4960, 1,
     "Software gamma(); Bilinear Scale(4960,7016,5786,8185,0/0,0,1,0)", nullptr},
    {"WistrumLineArt300", "CWistrum", CallerRecord(0, 1, 300, 300), 1, 300, 300, 2, 8, 2480, 0,
     "Software gamma(); Gray 8 to Lineart(2480,128)", nullptr},
    {"PradmoorKeeps250", "CPradmoor", CallerRecord(2, 8, 250, 250), 1, 250, 250, 2, 8, 2066, 0, "Software gamma()",
     nullptr},
};

class Derivation : public ::testing::TestWithParam<DeriveCase> {};

// The inquiry is set up before the model is built from it, and the quality mode before Derive,
// because the derived record and step lists depend on both.
TEST_P(Derivation, RecordAndLists)
{
    const DeriveCase& c = GetParam();
    Inquiry inquiry;
    inquiry.halftonePatterns(5, 0);
    ModelUnderTest m(c.cls, inquiry);
    m->SetQualityMode(c.quality);
    const tagScanParameter& p = m.Derive(c.caller);
    EXPECT_EQ(uint16_t(p.XRes), c.xres);
    EXPECT_EQ(uint16_t(p.YRes), c.yres);
    EXPECT_EQ(p.ScanMode, c.mode);
    EXPECT_EQ(p.BitPerPixel, c.bits);
    EXPECT_EQ(uint16_t(p.PixelNum), c.pixels);
    EXPECT_EQ(m->blScaleBack, c.scale);
    // Side 0 is the front and side 1 the rear. Both lists are built by the one Derive call above.
    EXPECT_EQ(SideList(*m.model, 0), c.front);
    EXPECT_EQ(SideList(*m.model, 1), c.rear ? c.rear : c.front);
}

INSTANTIATE_TEST_SUITE_P(Models, Derivation, ::testing::ValuesIn(kDerivations),
                         [](const ::testing::TestParamInfo<DeriveCase>& info) { return info.param.name; });

TEST(PlainModels, NoBatchScansOneSheetPerJob)
{
    // Method 4 allows two pages and each other method listed one, whatever the caller asked for.
    // One model serves all the cases, so a value left from the job before would show up here.
    const struct {
        uint8_t method, pages;
    } cases[] = {{4, 2}, {1, 1}, {5, 1}, {0, 1}};
    ModelUnderTest m("CHesdrinNoBatch");
    for (const auto& c : cases) {
        tagScanParameter caller = CallerRecord(4, 24, 300, 300, 2480, 3508, c.method);
        caller.byPagesThisJob = 7;
        EXPECT_EQ(m.Derive(caller).byPagesThisJob, c.pages) << int(c.method);
    }
    // The same method 4 on the plain class leaves the count at 0, so the limit of two belongs to
    // CHesdrinNoBatch.
    EXPECT_EQ(ModelUnderTest("CHesdrin").Derive(CallerRecord(4, 24, 300, 300, 2480, 3508, 4)).byPagesThisJob, 0);
}

// Step 2 by class: which scans bound the background lines, and to what.
TEST(PlainModels, BackgroundLines)
{
    const struct {
        const char* cls;
        // Here lines is the caller's own request, and 0 leaves the choice to the class. A request
        // is held to at most 100: 150 and 120 both become 100, while 7 passes unchanged.
        uint8_t method, mode, bits, lines;
        // What the device reports in its inquiry. The same CHesdrin scan gives 0 without it and 1
        // with it, while CHesdrinRi with method 0 stays at 0 although the bit is set.
        bool inquiryBit;
        uint8_t result;
    } cases[] = {
        {"CLurvantRi", 0, 7, 24, 0, false, 1},     {"CLurvantRi", 0, 11, 8, 0, false, 1},
        {"CLurvantRi", 1, 6, 12, 0, false, 2},     {"CLurvantRi", 0, 2, 8, 150, false, 100},
        {"CLurvantRi", 0, 2, 8, 7, false, 7},      {"CHesdrinRi", 1, 4, 24, 0, false, 1},
        {"CHesdrinRi", 1, 7, 24, 0, false, 0},     {"CHesdrinRi", 0, 4, 24, 0, true, 0},
        {"CHesdrin", 1, 4, 24, 0, false, 0},       {"CHesdrin", 1, 4, 24, 0, true, 1},
        {"CWelliskRoVe", 1, 2, 8, 0, false, 0},    {"CWelliskRoVe", 4, 2, 8, 0, true, 1},
        {"CLomvert", 0, 2, 8, 0, false, 1},        {"CLomvert", 0, 7, 24, 0, false, 0},
        {"CLomvert", 0, 4, 24, 120, false, 100},   {"CWistrum", 0, 2, 8, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " method " + std::to_string(c.method) + " mode " + std::to_string(c.mode));
        // A new inquiry for each case keeps the bit of one case out of the next.
        Inquiry inquiry;
        inquiry.backgroundLines(c.inquiryBit);
        ModelUnderTest m(c.cls, inquiry);
        tagScanParameter caller = CallerRecord(c.mode, c.bits, 300, 300, 2480, 3508, c.method);
        caller.byBackgroundLines = c.lines;
        EXPECT_EQ(m.Derive(caller).byBackgroundLines, c.result);
    }
}

// Step 12 on a class-0x80 device: a 600-dpi feeder page longer than the
// device's longest is cut to it, unless the class leaves the step out.
TEST(PlainModels, FeederCapAt600)
{
    const struct {
        const char* cls;
        // True expects the length cut to the 4200 of the inquiry below, false expects the
        // requested 5000 to survive.
        bool capped;
    } cases[] = {{"CHesdrin", true},    {"CHesdrinRi", true},    {"CLurvantRi", false}, {"CWelliskRoVe", true},
                 {"CWistrum", false},   {"CMendral", false},     {"CPradmoor", false}};
    Inquiry inquiry;
    inquiry.deviceClass(0x80).maxLength(4200);
    for (const auto& c : cases) {
        ModelUnderTest m(c.cls, inquiry);
        m.Derive(CallerRecord(2, 8, 600, 600, 2480, 5000));
        // 5000 is above the limit of 4200, so the two outcomes differ. A page no longer than the
        // limit could not tell a class that caps from one that does not.
        EXPECT_EQ(m->dwDeviceLength, c.capped ? 4200u : 5000u) << c.cls;
    }
}

// Lists of features the classes do not ship with, through their list constructors.
TEST(PlainModels, RiVariantsOverOtherLists)
{
    // The models in this test are built directly and not through ModelUnderTest, so the test has
    // to load the inquiry itself before it creates them.
    Inquiry inquiry;
    inquiry.deviceClass(0x80).maxLength(4200);
    LoadInquiry(inquiry);
    // Feature 55 does not lift CHesdrinRi's cap.
    const std::vector<Device_Features> with55 = Features({9, 55});
    // The constructor receives a bare pointer into the vector. The vector is declared first and so
    // destroyed last, which keeps the array valid for as long as the model exists.
    CHesdrinRi ri(with55.data());
    tagScanParameter caller = CallerRecord(2, 8, 600, 600, 2480, 5000);
    ri.SetScanParameter(&caller);
    EXPECT_EQ(ri.dwDeviceLength, 4200u);
    // The counterpart: with the same list and the same request CHesdrin keeps all 5000 lines, so
    // feature 55 does lift the cap in the plain class.
    CHesdrin base(with55.data());
    base.SetScanParameter(&caller);
    EXPECT_EQ(base.dwDeviceLength, 5000u);

    // With feature 31 halftone becomes gray 8 at 400 dpi; an aligned width
    // equal to the request is scaled by CLurvantRi only.
    LoadInquiry(Inquiry());
    const std::vector<Device_Features> with31 = Features({31});
    CLurvantRi lurvantRi(with31.data());
    CHesdrinRi hesdrinRi(with31.data());
    // The width is chosen to need no rounding: 2484 * 400 / 300 = 3312 = 8 * 414. With any padding
    // the two classes could not be told apart by how they treat an equal width.
    caller = Pattern(CallerRecord(1, 1, 400, 400, 2484), 1);
    lurvantRi.SetScanParameter(&caller);
    hesdrinRi.SetScanParameter(&caller);
    EXPECT_EQ(lurvantRi.NewScanParameter.ScanMode, 2);
    EXPECT_EQ(lurvantRi.blScaleBack, 1);
    // Source and target sizes are the same, yet the scale step is in the list and blScaleBack is
    // 1. CHesdrinRi below goes straight to the halftone step for the same request.
    EXPECT_EQ(ImageList(lurvantRi), "Bilinear Scale(3312,4677,3312,4677,0/0,0,0,0); Gray 8 to Halftone(3312,0,0)");
    EXPECT_EQ(hesdrinRi.blScaleBack, 0);
    EXPECT_EQ(ImageList(hesdrinRi), "Gray 8 to Halftone(3312,0,0)");

    // Without feature 31 CLurvantRi has no halftone fallback, feature 39 or not.
    const std::vector<Device_Features> with39 = Features({39});
    CLurvantRi no31(with39.data());
    CHesdrinRi fallback(with39.data());
    no31.SetScanParameter(&caller);
    fallback.SetScanParameter(&caller);
    // The halftone request from above is used again. CLurvantRi keeps mode 1, so the device does
    // the halftone, while CHesdrinRi falls back to gray, mode 2.
    EXPECT_EQ(no31.NewScanParameter.ScanMode, 1);
    EXPECT_EQ(fallback.NewScanParameter.ScanMode, 2);
    // The models above are locals that end with this function. Clearing the global keeps it from
    // holding the address of one of them when a later test runs.
    pScanner = nullptr;
}

// Flags of one job do not reach the next.
TEST(WelliskRoVe, EachJobStartsAfresh)
{
    // One model runs all four jobs on purpose. Each pair puts the job that sets a flag before the
    // job that must clear it; the other way round, a stale flag would go unnoticed.
    ModelUnderTest m("CWelliskRoVe");
    m.Derive(CallerRecord(0, 1, 300, 300));
    EXPECT_EQ(m->blNoWindowQualityBit, 1);
    QX_WindowDescription w;
    m->GetWindowDescriptor(&w);
    // Bit 0x10 of byte 49 is the inverse of blNoWindowQualityBit: clear after the line-art job,
    // set again after the colour job.
    EXPECT_EQ(w.bData[49] & 0x10, 0);
    m.Derive(CallerRecord(4, 24, 300, 300));
    EXPECT_EQ(m->blNoWindowQualityBit, 0);
    m->GetWindowDescriptor(&w);
    EXPECT_EQ(w.bData[49] & 0x10, 0x10);

    m.Derive(CallerRecord(2, 8, 150, 150));
    EXPECT_EQ(m->blScaleBack, 1);
    m.Derive(CallerRecord(7, 24, 150, 150));
    EXPECT_EQ(m->blScaleBack, 0);
    // The job before left a scale step in both lists. A JPEG scan runs at the requested 150 dpi
    // without any step, so both lists must have been emptied.
    EXPECT_EQ(SideList(*m.model, 0), "");
    EXPECT_EQ(SideList(*m.model, 1), "");
}

// Front and rear lists share every block but the cut; the background list is
// CScanner's.
TEST(WelliskRoVe, SidesAndBlocks)
{
    ModelUnderTest m("CFarmund");
    // Line art with a width of 2481 gives exactly two steps: the device width is rounded up to
    // 2488, so 7 pixels are cut before the threshold step.
    m.Derive(CallerRecord(0, 1, 300, 300, 2481));
    // The step arrays and cut blocks are reached through CWelliskRoVe, from which CFarmund
    // derives. The pointer is borrowed, and m keeps ownership of the model.
    auto* farmund = dynamic_cast<CWelliskRoVe*>(m.model.get());
    ASSERT_NE(farmund, nullptr);
    // ASSERT rather than EXPECT, because the checks below index entries 0 and 1 of both arrays.
    ASSERT_EQ(farmund->dwFrontStepCount, 2u);
    ASSERT_EQ(farmund->dwRearStepCount, 2u);
    // Each side's cut step points to that side's own block, so the two cuts can differ. The
    // threshold step further down uses one block for both sides, and a change to it reaches front
    // and rear alike.
    EXPECT_EQ(farmund->FrontSteps[0].pParameter, &farmund->FrontCut);
    EXPECT_EQ(farmund->RearSteps[0].pParameter, &farmund->RearCut);
    EXPECT_EQ(farmund->FrontSteps[1].dwStage, farmund->RearSteps[1].dwStage);
    EXPECT_EQ(farmund->FrontSteps[1].pParameter, farmund->RearSteps[1].pParameter);
    EXPECT_EQ(SideList(*m.model, 0), SideList(*m.model, 1));
    EXPECT_EQ(SideList(*m.model, 2), BackgroundList(*m.model));
    EXPECT_EQ(SideList(*m.model, 3), SideList(*m.model, 2));
    // The steps of this class live in the front and rear arrays, so the count of the general image
    // list stays 0.
    EXPECT_EQ(m->dwImageStepCount, 0u);
}

}  // namespace
