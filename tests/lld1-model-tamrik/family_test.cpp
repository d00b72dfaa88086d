// The Tamrik family: each class's row, place in the tree, features and
// virtual answers, and the step-4 rules of their derivations.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../lld1-models/ModelFixture.h"
#include "ModelGamma.h"

namespace {

using Inquiry = scansim::Gen1InquiryRecord;

// Two tables drive most of the tests: kClasses is compared with each built object's ancestry,
// features and virtual answers, and kDerivations with the record that SetScanParameter leaves in
// NewScanParameter. kTree pairs a class name with its type check, and the whole of it runs against
// each object, so an unexpected base fails just as a missing one does. The derivation cases load
// an inquiry, build the model, point the global pScanner at it, derive, and clear the global
// again. The other tests cover feature 62 and the feeder cap.
const std::pair<const char*, bool (*)(CScanner*)> kTree[] = {
    {"CLurvantTamrik", &Is<CLurvantTamrik>},
    {"CHesdrinTamrik", &Is<CHesdrinTamrik>},
    {"CJorvest", &Is<CJorvest>},
    {"CUlmbrec", &Is<CUlmbrec>},
    {"CJorvest_600WITH300", &Is<CJorvest_600WITH300>},
    {"CHesdrinTamrikTiro", &Is<CHesdrinTamrikTiro>},
    {"CMarbisk", &Is<CMarbisk>},
    {"COrvanth", &Is<COrvanth>},
    {"CSelvoth", &Is<CSelvoth>},
    {"CPravelt", &Is<CPravelt>},
    {"CBrankelLo", &Is<CBrankelLo>},
    {"CKelbriskLo", &Is<CKelbriskLo>},
    {"CUmbrisk", &Is<CUmbrisk>},
    {"CValdrin", &Is<CValdrin>},
    {"CTervisk", &Is<CTervisk>},
    {"CHoldrem", &Is<CHoldrem>},
    {"CRothmel", &Is<CRothmel>},
    {"CLurvantTamrikTiro", &Is<CLurvantTamrikTiro>},
    {"CNolvert", &Is<CNolvert>},
    {"CObrisk", &Is<CObrisk>},
};

// What one class must answer. A class in kTree that is neither this one nor in bases is expected
// not to match, so bases has to name the whole chain: CTervisk lists three classes, and the twins
// list none.
struct ClassCase {
    const char* name;
    std::vector<const char*> bases;  // the model classes above it
    std::vector<Device_Features> features;
    uint8_t quality;
    uint32_t endorserLevel;
    bool gamma;  // AdjustSendingGammaTable shapes the tables
    uint32_t duplexMode;  // outside the JPEG modes
};

const std::vector<const char*> kRoot = {"CLurvantTamrik"};
// No closing 0 here, because this list is an expected value. A test that hands it to a constructor
// has to append the 0 itself.
const std::vector<Device_Features> kJorvest = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 40};
const std::vector<Device_Features> kCis = {9, 10, 11, 13, 16, 17, 30, 20, 37, 38, 49, 50, 61};

const ClassCase kClasses[] = {
    {"CJorvest", kRoot, kJorvest, 1, 1, false, 3},
    {"CUlmbrec", {"CLurvantTamrik", "CJorvest"}, {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 40, 61, 39}, 1, 1,
        true, 3},
    {"CJorvest_600WITH300", kRoot, {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53}, 1, 1, false, 3},
    {"CHesdrinTamrikTiro", kRoot, {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 47, 48}, 1, 3, false, 3},
    {"CMarbisk", kRoot, {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 36}, 1, 1, true, 3},
    {"COrvanth", kRoot, {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 39, 36, 61}, 1, 1, true, 3},
    {"CSelvoth", kRoot, {9, 10, 11, 13, 16, 17, 31, 20, 37, 38, 50, 51, 53, 44, 61}, 0, 1, true, 3},
    {"CPravelt", kRoot, {9, 10, 11, 13, 16, 17, 20, 37, 38, 36}, 1, 1, false, 3},
    {"CBrankelLo", kRoot, {9, 10, 11, 13, 16, 17, 20, 37, 38, 49, 50}, 1, 1, false, 3},
    {"CKelbriskLo", kRoot, {9, 10, 11, 13, 16, 17, 20, 37, 38, 49, 50, 51, 53}, 0, 1, false, 3},
    // The contact-image-sensor models.
    {"CUmbrisk", kRoot, kCis, 1, 1, false, 3},
    {"CValdrin", {"CLurvantTamrik", "CUmbrisk"}, kCis, 1, 1, false, 3},
    {"CTervisk", {"CLurvantTamrik", "CUmbrisk", "CValdrin"}, {9, 10, 11, 13, 16, 17, 30, 20, 37, 38, 49, 50, 61, 39}, 1,
        1, true, 3},
    {"CHoldrem", kRoot, {9, 10, 11, 13, 16, 17, 30, 20, 37, 38, 49, 50}, 1, 1, false, 3},
    {"CRothmel", {"CLurvantTamrik", "CHoldrem"}, {9, 10, 11, 13, 16, 17, 30, 20, 37, 38, 49, 50}, 1, 1, true, 3},
    // The twins, on CScanner.
    {"CLurvantTamrikTiro", {}, {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 47, 51, 53}, 0, 1, false, 3},
    {"CNolvert", {}, {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 36}, 0, 1, true, 3},
    {"CObrisk", {}, {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 52}, 0, 1, false, 4},
};

TEST(TamrikFamily, EveryClass)
{
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        ModelUnderTest m(c.name);
        ASSERT_NE(m.model, nullptr);
        CScanner* s = m.model.get();
        const ModelTraits* row = FindModelTraits(c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(s->Traits(), row);

        for (const auto& [name, is] : kTree) {
            // The std::string on one side makes == compare characters. Two const char* would
            // compare addresses.
            bool expected = name == std::string(c.name);
            for (const char* base : c.bases)
                expected = expected || name == std::string(base);
            EXPECT_EQ(is(s), expected) << name;
        }
        ExpectFeatures(*s, c.features);

        EXPECT_EQ(s->dwTransferSize, 0x40000u);
        EXPECT_EQ(s->GetQualityMode(), c.quality);
        EXPECT_FALSE(s->IsVoskeEOPStyle());
        EXPECT_EQ(s->dwDuplexMode, c.duplexMode);
        EXPECT_EQ(s->GetDuplexMultiFeedStyle(), 0u);
        EXPECT_EQ(s->GetFlashRAMCCDType(), 3u);
        EXPECT_EQ(s->GetEndorserErrorCancelLevel(), c.endorserLevel);
        // The record goes straight to GetDuplexMode without a derivation. Modes 7, 10 and 11 must
        // give 5 and the others the class's own value, so CObrisk answers 4 for mode 6 and 5 for
        // mode 7.
        for (uint8_t mode : {0, 2, 4, 6, 7, 10, 11, 12}) {
            tagScanParameter p = CallerRecord(mode, 8, 300, 300);
            EXPECT_EQ(s->GetDuplexMode(&p), mode >= 7 && mode <= 11 ? 5u : c.duplexMode) << int(mode);
        }
        // Both start at 9, a value not expected back, so a call that writes nothing fails.
        uint8_t interleaved = 9;
        uint32_t unit = 9;
        s->GetDeMuxDuplexInformation(&interleaved, &unit);
        EXPECT_EQ(interleaved, 1);
        EXPECT_EQ(unit, 1u);
        m.Derive(CallerRecord(4, 24, 300, 300));
        EXPECT_EQ(s->GetLineBoundary(), 4u);

        // Sides run from 0 to 3, so 4 must give an empty list. Both outputs start at other values,
        // so the call itself has to write the 0 and the null.
        unsigned count = 9;
        CImageProcess_InitializeParameter* steps = s->ImageSteps;
        s->GetImageProcessVariable(4, &count, &steps);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(steps, nullptr);

        // The flag is checked twice, against what the object does to its table and against the
        // lookup by name, so the two cannot drift apart unnoticed.
        EXPECT_EQ(ShapesGrayTable(*s), c.gamma);
        EXPECT_EQ(FindModelGamma(c.name) != nullptr, c.gamma);
    }
}

// Style 2 only through a list constructor with a list holding 62.
TEST(TamrikFamily, MultiFeedStyleOfFeature62)
{
    LoadInquiry(Inquiry());
    std::vector<Device_Features> with62 = kJorvest;
    // The constructor receives a bare pointer without a length, so the list must end in 0, and 62
    // has to come before it.
    with62.push_back(62);
    with62.push_back(0);
    EXPECT_EQ(CJorvest(with62.data()).GetDuplexMultiFeedStyle(), 2u);
    EXPECT_EQ(CUlmbrec(with62.data()).GetDuplexMultiFeedStyle(), 2u);
    EXPECT_EQ(CJorvest().GetDuplexMultiFeedStyle(), 0u);
    EXPECT_EQ(CUlmbrec().GetDuplexMultiFeedStyle(), 0u);
    // The unique_ptr deletes this object at the end of the test, so destruction from the heap runs
    // as well as that of the temporaries above.
    std::unique_ptr<CUlmbrec> deleted(new CUlmbrec(with62.data()));
    EXPECT_EQ(deleted->GetDuplexMultiFeedStyle(), 2u);
}

// One request and the record expected from it: the fields up to list are input, those from xres on
// are compared with the result.
struct DeriveCase {
    const char* name;
    const char* cls;
    tagScanParameter caller;
    Inquiry inquiry;
    std::vector<Device_Features> list;  // empty: the class's own
    uint16_t xres, yres;
    uint8_t mode, bits, pattern;
    uint32_t pixels;
    uint8_t scale;
};

tagScanParameter Pattern(tagScanParameter p, uint8_t pattern)
{
    p.HTPatternNo = pattern;
    return p;
}

Inquiry Words(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    // In the cases below the first pair caps line art and the second pair grey, each as x then y.
    // With 300, 400, 600, 1200 a line-art request for 600 by 600 comes out as 300 by 400.
    Inquiry inquiry;
    inquiry.resolutionWords(a, b, c, d).resolutionWordsValid();
    return inquiry;
}

Inquiry Hundreds(uint8_t hundreds)
{
    // The words are filled with 1200 but marked not valid. A derivation that used them anyway
    // would leave a 1200 dpi request alone instead of cutting it to 600 for a value of 6.
    Inquiry inquiry;
    inquiry.resolutionHundreds(hundreds).resolutionWords(1200, 1200, 1200, 1200).resolutionWordsValid(false);
    return inquiry;
}

const std::vector<Device_Features> kWith39 = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 39, 0};

// Widths follow from 2480 pixels at 300 dpi. At 75 dpi that is 2480 * 75 / 300 = 620, which
// CKelbriskLo rounds up to 624 and CBrankelLo down to 616, both multiples of 8, while the JPEG
// cases keep 620. At 200 dpi it is 1653, kept for a 1-bit halftone and cut to 1648 where the mode
// becomes 8-bit grey. A maximum of 0 sets no cap on its axis: OrvanthOneAxisZero keeps 1200 in x
// and drops to 600 in y.
const DeriveCase kDerivations[] = {
    {"J600Colour600", "CJorvest_600WITH300", CallerRecord(4, 24, 600, 600), Inquiry(), {}, 300, 300, 4, 24, 0, 2480, 1},
    {"J600LineArt600", "CJorvest_600WITH300", Pattern(CallerRecord(0, 1, 600, 600), 3), Inquiry(), {}, 300, 300, 2, 8,
        0, 2480, 1},
    {"J600Gray300x600", "CJorvest_600WITH300", CallerRecord(2, 8, 300, 600), Inquiry(), {}, 300, 600, 2, 8, 0, 2480, 0},
    {"J600Jpeg50", "CJorvest_600WITH300", CallerRecord(8, 24, 50, 50), Inquiry(), {}, 75, 75, 8, 24, 0, 620, 1},
    {"J600LineArt80", "CJorvest_600WITH300", Pattern(CallerRecord(0, 1, 80, 300), 2), Inquiry(), {}, 100, 100, 2, 8, 2,
        824, 1},
    {"J600Halftone39", "CJorvest_600WITH300", Pattern(CallerRecord(1, 1, 200, 200), 9), Inquiry(), kWith39, 200, 200, 1,
        1, 9, 1653, 0},
    // Step 4 keeps blScaleBack clear; step 7 sets it, the aligned width not
    // being above the request.
    {"OrvanthLineArt100", "COrvanth", CallerRecord(0, 1, 100, 100, 2400), Inquiry(), {}, 100, 100, 2, 8, 0, 800, 1},
    {"OrvanthWords", "COrvanth", CallerRecord(2, 8, 1200, 1200), Words(300, 300, 600, 1200), {}, 600, 1200, 2, 8, 0,
        4960, 1},
    {"OrvanthWordsLineArt", "COrvanth", CallerRecord(0, 1, 600, 600), Words(300, 400, 600, 1200), {}, 300, 400, 2, 8, 0,
        2480, 1},
    {"OrvanthHundreds", "COrvanth", CallerRecord(4, 24, 1200, 1200), Hundreds(6), {}, 600, 600, 4, 24, 0, 4960, 1},
    {"OrvanthHundredsLineArt", "COrvanth", CallerRecord(0, 1, 1200, 1200), Hundreds(6), {}, 600, 600, 2, 8, 0, 4960, 1},
    {"OrvanthFloor", "COrvanth", CallerRecord(4, 24, 60, 300), Hundreds(6), {}, 75, 75, 4, 24, 0, 616, 1},
    {"OrvanthMaximaZero", "COrvanth", CallerRecord(2, 8, 1200, 1200), Words(0, 0, 0, 0), {}, 1200, 1200, 2, 8, 0, 9920,
        0},
    {"OrvanthHundredsZero", "COrvanth", CallerRecord(4, 24, 600, 600), Hundreds(0), {}, 600, 600, 4, 24, 0, 4960, 0},
    {"OrvanthOneAxisZero", "COrvanth", CallerRecord(2, 8, 1200, 1200), Words(0, 0, 0, 600), {}, 1200, 600, 2, 8, 0,
        9920, 1},
    {"SelvothWords", "CSelvoth", CallerRecord(2, 8, 1200, 1200), Words(300, 300, 600, 1200), {}, 600, 1200, 2, 8, 0,
        4960, 1},
    {"SelvothHalftone", "CSelvoth", Pattern(CallerRecord(1, 1, 200, 200), 2), Inquiry(), {}, 200, 200, 2, 8, 0, 1648,
        1},
    {"KelbriskRoundsUp", "CKelbriskLo", CallerRecord(2, 8, 50, 50), Inquiry(), {}, 75, 75, 2, 8, 0, 624, 1},
    {"BrankelRoundsDown", "CBrankelLo", CallerRecord(2, 8, 50, 50), Inquiry(), {}, 75, 75, 2, 8, 0, 616, 1},
    {"TiroJpeg50", "CLurvantTamrikTiro", CallerRecord(7, 24, 50, 50), Inquiry(), {}, 75, 75, 7, 24, 0, 620, 1},
    {"TiroHalftone39", "CLurvantTamrikTiro", Pattern(CallerRecord(1, 1, 200, 200), 9), Inquiry(), kWith39, 200, 200, 2,
        8, 0, 1648, 1},
    {"TiroLineArt300", "CLurvantTamrikTiro", CallerRecord(0, 1, 300, 300), Inquiry(), {}, 300, 300, 0, 1, 0, 2480, 0},
    {"NolvertHalftone39", "CNolvert", Pattern(CallerRecord(1, 1, 200, 200), 9), Inquiry(), kWith39, 200, 200, 1, 1, 9,
        1653, 0},
    {"NolvertColour600", "CNolvert", CallerRecord(4, 24, 600, 600), Inquiry(), {}, 600, 600, 4, 24, 0, 4960, 0},
    {"ObriskJpeg50", "CObrisk", CallerRecord(8, 24, 50, 50), Inquiry(), {}, 75, 75, 8, 24, 0, 620, 1},
};

// The classes the cases build through their list constructors.
std::unique_ptr<CScanner> WithList(const std::string& cls, const Device_Features* list)
{
    if (cls == "CJorvest_600WITH300")
        return std::make_unique<CJorvest_600WITH300>(list);
    if (cls == "CLurvantTamrikTiro")
        return std::make_unique<CLurvantTamrikTiro>(list);
    // A name other than the three fails here, yet the case goes on with a CNolvert. A list case
    // for another class needs a branch of its own.
    EXPECT_EQ(cls, "CNolvert");
    return std::make_unique<CNolvert>(list);
}

class Derivation : public ::testing::TestWithParam<DeriveCase> { };

TEST_P(Derivation, Record)
{
    const DeriveCase& c = GetParam();
    // The inquiry has to be loaded before SetScanParameter runs, since the resolution caps in the
    // cases come from it.
    LoadInquiry(c.inquiry);
    const ModelTraits* row = FindModelTraits(c.cls);
    ASSERT_NE(row, nullptr);
    std::unique_ptr<CScanner> model(row->pCreate());
    if (!c.list.empty())
        model = WithList(c.cls, c.list.data());
    // Set after the replacement above, which destroys the first object. Set earlier, the global
    // would point at freed memory in the cases with a list.
    pScanner = model.get();
    model->SetScanParameter(&c.caller);
    const tagScanParameter& p = model->NewScanParameter;
    EXPECT_EQ(uint16_t(p.XRes), c.xres);
    EXPECT_EQ(uint16_t(p.YRes), c.yres);
    EXPECT_EQ(p.ScanMode, c.mode);
    EXPECT_EQ(p.BitPerPixel, c.bits);
    EXPECT_EQ(p.HTPatternNo, c.pattern);
    EXPECT_EQ(uint32_t(p.PixelNum), c.pixels);
    EXPECT_EQ(model->blScaleBack, c.scale);
    // The model dies at the end of this scope, so the global must not keep its address for the
    // next case.
    pScanner = nullptr;
}

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(TamrikFamily, Derivation, ::testing::ValuesIn(kDerivations),
    [](const ::testing::TestParamInfo<DeriveCase>& info) { return info.param.name; });

// CKelbriskLo runs CScanner's derivation whole: the 600-dpi feeder cap on a
// class-0x80 device, which CLurvantTamrik's steps leave out.
TEST(TamrikFamily, KelbriskLoCapsFeederAt600)
{
    Inquiry inquiry;
    inquiry.deviceClass(0x80).maxLength(4200);
    // The request is 5000 long and the device allows 4200, so the capped class gives 4200 and the
    // other keeps 5000. Naming the pair type in the first element gives the list its type.
    for (const auto& [cls, length] : {std::pair<const char*, uint32_t> {"CKelbriskLo", 4200}, {"CBrankelLo", 5000}}) {
        ModelUnderTest m(cls, inquiry);
        m.Derive(CallerRecord(2, 8, 600, 600, 2480, 5000));
        EXPECT_EQ(m->dwDeviceLength, length) << cls;
        EXPECT_EQ(m->GetLineBoundary(), 4u) << cls;
    }
}

}  // namespace
