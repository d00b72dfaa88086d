// CSelvoth's front and rear lists: the lists by side, each side's software
// gamma in the image and background lists, and the resampling stage.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../lld1-models/ModelFixture.h"

namespace {

using Inquiry = scansim::Gen1InquiryRecord;

// The block of the gamma stage of `side`'s list, or null.
const CImageProcess_Parameter_SoftwareGamma* GammaOf(CScanner& m, unsigned side)
{
    // Starting from an empty list keeps the loop from running if the call writes nothing. The
    // stage number is checked before the cast because it tells which type pParameter points to.
    // The block found stays the model's and must not outlive it.
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    m.GetImageProcessVariable(side, &count, &steps);
    for (unsigned i = 0; i < count; ++i)
        if (steps[i].dwStage == kStageSoftwareGamma)
            return static_cast<const CImageProcess_Parameter_SoftwareGamma*>(steps[i].pParameter);
    return nullptr;
}

// Every driver gamma table filled with its own number.
void NumberGammaTables()
{
    // With each byte of a table equal to its number, a single byte read from a gamma block tells
    // which table it came from.
    for (unsigned t = 0; t < 8; ++t)
        std::memset(bGammaTable[t], static_cast<int>(t), sizeof bGammaTable[t]);
}

TEST(Selvoth, ListsBySide)
{
    Inquiry inquiry;
    inquiry.backgroundLines();
    ModelUnderTest m("CSelvoth", inquiry);
    // The rear counts and lists are read through CSelvoth, so the base pointer has to be cast
    // first.
    auto* s = dynamic_cast<CSelvoth*>(m.model.get());
    ASSERT_NE(s, nullptr);
    m.Derive(CallerRecord(2, 8, 300, 300));
    // The table copies the counts, so it has to be filled after Derive has built the lists.
    const struct {
        unsigned side;
        uint32_t count;
        CImageProcess_InitializeParameter* steps;
    } sides[] = {{0, s->dwImageStepCount, s->ImageSteps},
                 {1, s->dwRearImageStepCount, s->RearImageSteps},
                 {2, s->dwBackgroundStepCount, s->BackgroundSteps},
                 {3, s->dwRearBackgroundStepCount, s->RearBackgroundSteps},
                 {4, 0, nullptr},
                 {9, 0, nullptr}};
    for (const auto& c : sides) {
        // Neither starting value is right for sides 4 and 9, so those rows pass only if the call
        // writes 0 and null.
        unsigned count = 99;
        CImageProcess_InitializeParameter* steps = s->ImageSteps;
        s->GetImageProcessVariable(c.side, &count, &steps);
        EXPECT_EQ(count, c.count) << c.side;
        EXPECT_EQ(steps, c.steps) << c.side;
    }
    // Empty lists would also satisfy the loop above, so the front ones are required to hold
    // something.
    EXPECT_GT(s->dwImageStepCount, 0u);
    EXPECT_GT(s->dwBackgroundStepCount, 0u);
}

// One request with the gamma tables and stages expected on each side. The image stages apply to
// sides 0 and 1, the background stages to sides 2 and 3.
struct GammaCase {
    const char* name;
    uint8_t mode, bits, filter;
    bool colorPack;
    uint32_t channels;
    uint8_t front[3], rear[3];  // the tables each block holds (0: none)
    std::vector<uint32_t> image, background;  // each side's stages
};

// A rear table is the front one plus 4. Filter 2 takes table 2 in front and 6 at the rear, and no
// filter takes 1, 2, 3 and 5, 6, 7, even for a single channel.
const GammaCase kGammaCases[] = {
    {"GrayFilter2", 2, 8, 2, false, 1, {2, 0, 0}, {6, 0, 0}, {28}, {28}},
    {"GrayNoFilter", 2, 8, 0, false, 1, {1, 2, 3}, {5, 6, 7}, {28}, {28}},
    // Filters above 3 take the colour tables, as in CScanner's list.
    {"GrayFilter5", 2, 8, 5, false, 1, {1, 2, 3}, {5, 6, 7}, {28}, {28}},
    // The background gamma right after the colour pack.
    {"ColourPacked", 4, 24, 2, true, 3, {1, 2, 3}, {5, 6, 7}, {18, 28}, {18, 28, 26}},
    {"LineArtAsGray", 0, 1, 3, false, 1, {3, 0, 0}, {7, 0, 0}, {28, 20, 13}, {28, 13}},
};

class SelvothGamma : public ::testing::TestWithParam<GammaCase> { };

TEST_P(SelvothGamma, EachSideItsTables)
{
    const GammaCase& c = GetParam();
    // The tables must hold their numbers before Derive builds the lists that are checked against
    // them.
    NumberGammaTables();
    Inquiry inquiry;
    inquiry.backgroundLines().colorPack(c.colorPack);
    ModelUnderTest m("CSelvoth", inquiry);
    tagScanParameter caller = CallerRecord(c.mode, c.bits, 300, 300);
    caller.ColorFilter = c.filter;
    m.Derive(caller);
    for (unsigned side = 0; side < 4; ++side) {
        SCOPED_TRACE(side);
        EXPECT_EQ(Stages(*m.model, side), side < 2 ? c.image : c.background);
        const CImageProcess_Parameter_SoftwareGamma* gamma = GammaOf(*m.model, side);
        ASSERT_NE(gamma, nullptr);
        EXPECT_EQ(gamma->dwBytesPerPixel, c.channels);
        EXPECT_EQ(gamma->Pixel, 2480u);
        // Odd sides are the rear ones. One entry of each table is enough, as a table holds the
        // same value throughout.
        const uint8_t* tables = side % 2 ? c.rear : c.front;
        for (unsigned t = 0; t < 3; ++t)
            EXPECT_EQ(gamma->bGammaTable[t][t * 50], tables[t]) << "table " << t;
    }
    // The rear lists share every block but the gamma block.
    for (unsigned side : {0u, 2u}) {
        unsigned n = 0, r = 0;
        CImageProcess_InitializeParameter *front = nullptr, *rear = nullptr;
        m->GetImageProcessVariable(side, &n, &front);
        m->GetImageProcessVariable(side + 1, &r, &rear);
        // The loop indexes both lists with one counter, so their lengths must agree before it
        // starts. Equal addresses are then required for each stage but gamma, where they must
        // differ.
        ASSERT_EQ(n, r);
        for (unsigned i = 0; i < n; ++i)
            EXPECT_EQ(front[i].pParameter == rear[i].pParameter, front[i].dwStage != kStageSoftwareGamma) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Selvoth, SelvothGamma, ::testing::ValuesIn(kGammaCases),
    [](const ::testing::TestParamInfo<GammaCase>& info) { return info.param.name; });

// The resampling stage: NearestScale with bit 0x4000, in speed mode or for a
// line-art or halftone caller; BiLinearScale otherwise.
TEST(Selvoth, ResamplingStage)
{
    const struct {
        uint8_t mode, bits;
        bool quality;
        uint16_t ext;
        uint32_t stage;
    } cases[] = {
        {2, 8, false, 0, kStageNearestScale},   {2, 8, true, 0, kStageBilinearScale},
        {4, 24, true, 0, kStageBilinearScale},  {2, 8, true, 0x4000, kStageNearestScale},
        {0, 1, true, 0, kStageNearestScale},    {1, 1, true, 0, kStageNearestScale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mode) << " quality " << c.quality << " ext " << c.ext);
        ModelUnderTest m("CSelvoth");
        // The class starts in speed mode, so cases with quality false leave the setting alone. The
        // others switch it before Derive, which picks the stage.
        EXPECT_EQ(m->GetQualityMode(), 0);
        if (c.quality)
            m->SetQualityMode(true);
        tagScanParameter caller = CallerRecord(c.mode, c.bits, 50, 50);
        caller.ExtScanParam = c.ext;
        m.Derive(caller);
        // The 50 dpi request is there to force scaling back. Checking the flag first separates a
        // request that was not scaled from a wrong choice of stage.
        ASSERT_EQ(m->blScaleBack, 1);
        for (unsigned side : {0u, 1u}) {
            const std::vector<uint32_t> ids = Stages(*m.model, side);
            const bool nearest = std::find(ids.begin(), ids.end(), kStageNearestScale) != ids.end();
            const bool bilinear = std::find(ids.begin(), ids.end(), kStageBilinearScale) != ids.end();
            // Both stages are checked, so a list holding the two at once fails as well as one
            // holding the wrong one.
            EXPECT_EQ(nearest, c.stage == kStageNearestScale) << side;
            EXPECT_EQ(bilinear, c.stage == kStageBilinearScale) << side;
        }
    }
}

}  // namespace
