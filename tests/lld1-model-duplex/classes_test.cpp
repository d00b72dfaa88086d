// The eleven classes of the Kestrune and Wellisk families: their place in the
// class tree and the answers that do not depend on a job.
#include "ModelFixture.h"

namespace {

enum class Family { Kestrune, Wellisk, Talbrin };

struct ClassCase {
    const char* name;
    Family family;
    bool welliskDescendant;  // derived from CWellisk
    bool voskeEOP;           // feature 23: one inch a read in feeder scans
    uint32_t grayTransfer;   // gray 8 from the feeder, 2480 pixels at 300 dpi
};

// The last column has three sizes: 87381 is a third of 262144 with the remainder dropped, 65536
// goes with the two classes that have feature 23, and 21845 is a third of 65536, again rounded
// down. CTalbrin has a family of its own because it gives the Wellisk duplex answers without
// deriving from CWellisk.
const ClassCase kClasses[] = {
    {"CKestrune", Family::Kestrune, false, false, 87381}, {"CFendrow", Family::Kestrune, false, false, 87381},
    {"CGilvast", Family::Kestrune, false, false, 87381},  {"CWellisk", Family::Wellisk, true, true, 65536},
    {"CWelliskRo", Family::Wellisk, true, false, 21845},  {"CKaltremBo", Family::Wellisk, true, false, 21845},
    {"CHesdrinNu", Family::Wellisk, true, false, 21845},  {"CTuvrenkDa", Family::Wellisk, true, false, 21845},
    {"CZuvorel", Family::Wellisk, true, false, 21845},    {"Ruvesk", Family::Wellisk, true, true, 65536},
    {"CTalbrin", Family::Talbrin, false, false, 21845},
};

class ClassTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassTest, TreeAndAnswers)
{
    const ClassCase& c = GetParam();
    // A class-8 device with a duplex line unit of 3: the base boundary of a
    // duplex colour scan is 3.
    ModelUnderTest m(c.name, scansim::Gen1InquiryRecord().deviceClass(8).duplexLineUnit(3));
    CScanner* model = m.model.get();
    ASSERT_NE(model, nullptr);
    // The CWellisk cast must also succeed for the classes derived from it, while the CKestrune and
    // CFendrow casts may succeed only for the class itself. CGilvast must fail both, so neither
    // can become its base.
    EXPECT_EQ(dynamic_cast<CWellisk*>(model) != nullptr, c.welliskDescendant);
    EXPECT_EQ(dynamic_cast<CKestrune*>(model) != nullptr, std::string(c.name) == "CKestrune");
    EXPECT_EQ(dynamic_cast<CFendrow*>(model) != nullptr, std::string(c.name) == "CFendrow");
    EXPECT_EQ(dynamic_cast<CTalbrin*>(model) != nullptr, c.family == Family::Talbrin);
    EXPECT_EQ(dynamic_cast<CLurvantTamrik*>(model), nullptr);

    tagScanParameter jpeg = CallerRecord(8, 24, 300, 300);
    tagScanParameter color = CallerRecord(4, 24, 300, 300);
    // The Kestrune classes answer 5 for the JPEG modes 7 to 11 and 0 for the raw modes; the others
    // answer 1 for both.
    const uint32_t duplexJPEG = c.family == Family::Kestrune ? 5 : 1;
    const uint32_t duplexRaw = c.family == Family::Kestrune ? 0 : 1;
    EXPECT_EQ(model->GetDuplexMode(&jpeg), duplexJPEG);
    EXPECT_EQ(model->GetDuplexMode(&color), duplexRaw);
    for (uint8_t mode : {7, 9, 10, 11}) {
        jpeg.ScanMode = mode;
        EXPECT_EQ(model->GetDuplexMode(&jpeg), duplexJPEG) << int(mode);
    }
    for (uint8_t mode : {0, 2, 6, 12}) {
        color.ScanMode = mode;
        EXPECT_EQ(model->GetDuplexMode(&color), duplexRaw) << int(mode);
    }
    // The loop leaves the mode at 12, and the same record is derived twice below as 24-bit colour.
    color.ScanMode = 4;

    // Both start at 0 so that a call that writes nothing fails the checks for 1.
    uint8_t interleaved = 0;
    uint32_t unit = 0;
    model->GetDeMuxDuplexInformation(&interleaved, &unit);
    EXPECT_EQ(interleaved, 1);
    EXPECT_EQ(unit, 1u);

    const uint32_t simplexBoundary = c.family == Family::Kestrune ? 1 : 16;
    const uint32_t duplexBoundary = c.family == Family::Kestrune ? 3 : 16;
    m.Derive(color);
    EXPECT_EQ(model->GetLineBoundary(), simplexBoundary);
    // The boundary belongs to the last derivation, so the record must be derived again once method
    // 4 makes it duplex. Only the Kestrune classes change, from 1 to the 3 set in the inquiry
    // data; the others stay at 16.
    color.ScanMethod = 4;
    m.Derive(color);
    EXPECT_EQ(model->GetLineBoundary(), duplexBoundary);
    EXPECT_EQ(model->dwDeviceLines % duplexBoundary, 0u);

    EXPECT_EQ(model->IsVoskeEOPStyle(), c.voskeEOP);
    EXPECT_EQ(model->GetQualityMode(), 1);
    m.Derive(CallerRecord(2, 8, 300, 300));
    EXPECT_EQ(model->GetTransferSize(), c.grayTransfer);
    m.Derive(CallerRecord(4, 24, 300, 300));
    EXPECT_EQ(model->GetTransferSize(), model->dwTransferSize);

    // Sides 0 and 1 are the two lists, 2 and 3 the background, others none.
    unsigned count = 99;
    CImageProcess_InitializeParameter* steps = nullptr;
    auto* sides = dynamic_cast<CSideListScanner*>(model);
    ASSERT_NE(sides, nullptr);
    model->GetImageProcessVariable(0, &count, &steps);
    EXPECT_EQ(steps, sides->FrontImageSteps);
    model->GetImageProcessVariable(1, &count, &steps);
    EXPECT_EQ(steps, sides->RearImageSteps);
    for (unsigned side : {2u, 3u}) {
        model->GetImageProcessVariable(side, &count, &steps);
        EXPECT_EQ(steps, model->BackgroundSteps);
        EXPECT_EQ(count, model->dwBackgroundStepCount);
    }
    // The pointer and count still hold the background list here, so the checks show that an
    // unknown side clears both.
    model->GetImageProcessVariable(4, &count, &steps);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(steps, nullptr);
    // The model's own list stays empty because the steps live in the side lists.
    EXPECT_EQ(model->dwImageStepCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Classes, ClassTest, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<ClassCase>& info) { return info.param.name; });

}  // namespace
