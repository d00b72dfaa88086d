// The invariant of the model harness on the registered classes, and a list
// that breaks it.
#include "ModelHarness.h"

namespace {

TEST(ModelInvariant, RegisteredClasses)
{
    for (const char* name : {"CLurvantTamrik", "CHesdrinTamrik"})
        EXPECT_TRUE(ClassKeepsInvariant(name)) << name;
}

// The registered model with one more stage: a cut of the caller's line one
// pixel short.
class ShortCutModel : public CHesdrinTamrik {
public:
    void InitializeImageVariables() override
    {
        CHesdrinTamrik::InitializeImageVariables();
        const tagScanParameter& caller = SaveScanParameter;
        cut = {caller.ScanMode == 4, 0, caller.PixelNum, 0, 1, 0};
        StageListBuilder list{dwImageStepCount, ImageSteps};
        list.Add(kStageCutImage, &cut);
    }
    CImageProcess_Parameter_CutImage cut = {};
};

TEST(ModelInvariant, ACutOnePixelShortFails)
{
    LoadInquiry(GridOptions::GridInquiry());
    ShortCutModel model;
    pScanner = &model;
    for (const GridCell cell : {GridCell{2, 8, 0, 300, 1, 1, false}, GridCell{4, 24, 0, 150, 4, 0, true}}) {
        const testing::AssertionResult r = CellKeepsInvariant(model, cell, GridOptions());
        EXPECT_FALSE(r) << cell.Text();
        EXPECT_NE(std::string(r.message()).find("is not whole lines"), std::string::npos) << r.message();
    }
    pScanner = nullptr;

    // The same cut as a list of its own: 104 colour pixels, 96 asked.
    for (const uint32_t right : {7u, 8u}) {
        CImageProcess_Parameter_CutImage cut = {1, 0, 104, 0, right, 0};
        const CImageProcess_InitializeParameter list[] = {{kStageCutImage, &cut}};
        EXPECT_EQ(bool(ListKeepsLines(1, list, {104 * 3, 1}, 40, 0x40000, {96 * 3, 1}, 40, true, 1)), right == 8)
            << "right cut " << right;
    }
}

}  // namespace
