// The Wellisk family's derivation and lists: fixed resolutions, the duplex
// offsets from the NVM edge values, the line-difference models' colour-line
// realignment and their choice of resampling stage.
#include <cstring>
#include <vector>

#include "EdgeRecords.h"
#include "ListText.h"
#include "ModelFixture.h"

namespace {

#define GRAY_WEIGHTS "0.213,0.715,0.072"

// A request 1000 units wide and 1500 long.
tagScanParameter Req(uint8_t mode, uint8_t bits, uint16_t res, uint8_t method = 1)
{
    return CallerRecord(mode, bits, res, res, 1000, 1500, method);
}

struct WelliskCase {
    const char* name;
    const char* model;
    tagScanParameter caller;
    NVMDATA nvm;
    uint8_t quality;
    uint8_t mode;  // device
    uint16_t xres, pixels, width;
    uint32_t lines, length, padding;
    bool scaleBack;
    const char* front;
    const char* rear;
};

const NVMDATA kNoEdges = {};

tagScanParameter WithPixels(tagScanParameter p, uint16_t pixels)
{
    p.PixelNum = pixels;
    return p;
}

tagScanParameter WithFilter(tagScanParameter p, uint8_t filter)
{
    p.ColorFilter = filter;
    return p;
}

const WelliskCase kWelliskCases[] = {
    {"SimplexColorKept", "CWellisk", Req(4, 24, 300), kNoEdges, 1, 4, 300, 1000, 1000, 1504, 1500, 4, false, "",
     ""},
    {"GrayAt250Bilinear", "CWellisk", Req(2, 8, 250), kNoEdges, 1, 2, 300, 1008, 1000, 1504, 1500, 4, true,
     "Bilinear Scale(1008,1500,833,1250,0/0,0,0,0)", "Bilinear Scale(1008,1500,833,1250,0/0,0,0,0)"},
    {"GrayAt250NearestInSpeedMode", "CWellisk", Req(2, 8, 250), kNoEdges, 0, 2, 300, 1008, 1000, 1504, 1500, 4,
     true, "Nearest Scale(1008,1500,833,1250,0/0,0,0,0)", "Nearest Scale(1008,1500,833,1250,0/0,0,0,0)"},
    {"TalbrinGrayAt300ScansAt200", "CTalbrin", Req(2, 8, 300), kNoEdges, 1, 2, 200, 672, 1000, 1008, 1500, 8,
     true, "Bilinear Scale(672,1000,1000,1500,0/0,0,0,0)", "Bilinear Scale(672,1000,1000,1500,0/0,0,0,0)"},
    {"RuveskKeeps150", "Ruvesk", Req(2, 8, 150), kNoEdges, 1, 2, 150, 504, 1000, 752, 1500, 2, false,
     "Cut Image(504,0,0,0,4,0)", "Cut Image(504,0,0,0,4,0)"},
    {"LineArtGray8", "CWelliskRo", Req(0, 1, 300), kNoEdges, 1, 2, 300, 1008, 1000, 1504, 1500, 4, false,
     "Cut Image(1008,0,0,0,8,0); Gray 8 to Lineart(1000,128)", "Cut Image(1008,0,0,0,8,0); Gray 8 to Lineart(1000,128)"},
    {"RequestAboveRecountScales", "CWellisk", WithPixels(Req(0, 1, 300), 1010), kNoEdges, 1, 2, 300, 1008, 1000,
     1504, 1500, 4, true, "Bilinear Scale(1008,1500,1010,1500,0/0,0,0,0); Gray 8 to Lineart(1010,128)",
     "Bilinear Scale(1008,1500,1010,1500,0/0,0,0,0); Gray 8 to Lineart(1010,128)"},
    // Duplex: the front cuts the top offset at the end of its page, the rear at its top.
    {"DuplexNoEdges", "CWellisk", Req(4, 24, 300, 4), kNoEdges, 1, 4, 300, 1000, 1000, 1664, 1650, 14, false,
     "Cut Image(1000,1,1,0,0,150)", "Cut Image(1000,1,0,0,0,150)"},
    {"DuplexRearSideEdgeRight", "CWellisk", Req(4, 24, 600, 4), Edges(0, 4, 0, 10), 1, 4, 600, 2008, 1012, 3312,
     1650, 12, false, "Cut Image(2008,1,1,0,8,300)", "Cut Image(2008,1,0,6,2,300)"},
    {"DuplexRearSideEdgeLeft", "CWellisk", Req(4, 24, 600, 4), Edges(0, 10, 0, 4), 1, 4, 600, 2008, 1012, 3312,
     1650, 12, false, "Cut Image(2008,1,1,6,2,300)", "Cut Image(2008,1,0,0,8,300)"},
    // The rear page leads by 300/600 inch: the top offset doubles.
    {"DuplexLeadingEdge", "CWellisk", Req(2, 8, 300, 4), Edges(-100, 0, 200, 0), 1, 2, 300, 1000, 1000, 1808,
     1800, 8, false, "Cut Image(1000,0,1,0,0,300)", "Cut Image(1000,0,0,0,0,300)"},
    // Out-of-range edges zero the NVM copy: the top offset alone remains.
    {"DuplexEdgesOutOfRange", "CWellisk", Req(4, 24, 300, 4), Edges(0, 4, 1801, 10), 1, 4, 300, 1000, 1000,
     1664, 1650, 14, false, "Cut Image(1000,1,1,0,0,150)", "Cut Image(1000,1,0,0,0,150)"},
    {"TuvrenkNoSideEdge", "CTuvrenkDa", Req(4, 24, 600, 4), Edges(0, 4, 0, 601), 1, 4, 600, 2000, 1000, 3328,
     1662, 4, false, "Line Difference(2000,24,12,0); Cut Image(2000,1,1,0,0,300)",
     "Line Difference(2000,0,12,24); Cut Image(2000,1,0,0,0,300)"},
    {"KaltremDuplexColor600", "CKaltremBo", Req(4, 24, 600, 4), kNoEdges, 1, 4, 600, 2000, 1000, 3328, 1662, 4,
     false, "Line Difference(2000,0,12,24); Cut Image(2000,1,1,0,0,300)",
     "Line Difference(2000,24,12,0); Cut Image(2000,1,0,0,0,300)"},
    {"KaltremGrayAt600ScansColor", "CKaltremBo", Req(2, 8, 600), kNoEdges, 1, 4, 600, 2008, 1000, 3008, 1500, 8,
     false, "Cut Image(2008,1,0,0,8,0); Color 24 to Gray 8(2000," GRAY_WEIGHTS ",0)",
     "Cut Image(2008,1,0,0,8,0); Color 24 to Gray 8(2000," GRAY_WEIGHTS ",0)"},
    {"KaltremGrayFilterAt600StaysGray", "CKaltremBo", WithFilter(Req(2, 8, 600), 2), kNoEdges, 1, 2, 600, 2000,
     1000, 3008, 1500, 8, false, "", ""},
    // 300 is no device resolution of CKaltremBo; scaling up takes Nearest Scale.
    {"Kaltrem300ScansAt200", "CKaltremBo", Req(2, 8, 300), kNoEdges, 1, 2, 200, 672, 1000, 1008, 1500, 8, true,
     "Nearest Scale(672,1000,1000,1500,0/0,0,0,0)", "Nearest Scale(672,1000,1000,1500,0/0,0,0,0)"},
    // Duplex gray: filter 0 takes 48 from the leading edge (top offset 126);
    // the line count keeps the 2L lines; no line-difference step.
    {"HesdrinNuDuplexGray", "CHesdrinNu", Req(2, 8, 300, 4), kNoEdges, 1, 2, 300, 1000, 1000, 1648, 1638, 10,
     false, "Cut Image(1000,0,1,0,0,126)", "Cut Image(1000,0,0,0,0,126)"},
};

class WelliskDeriveTest : public ::testing::TestWithParam<WelliskCase> {};

TEST_P(WelliskDeriveTest, DeviceRecordAndLists)
{
    const WelliskCase& c = GetParam();
    ModelUnderTest m(c.model);
    NVMDATA nvm = c.nvm;
    m->SetNvmData(&nvm);
    m->SetQualityMode(c.quality);
    const tagScanParameter& d = m.Derive(c.caller);
    EXPECT_EQ(d.ScanMode, c.mode);
    EXPECT_EQ(uint32_t(d.XRes), c.xres);
    EXPECT_EQ(uint32_t(d.YRes), c.xres);
    EXPECT_EQ(uint32_t(d.PixelNum), c.pixels);
    EXPECT_EQ(uint32_t(d.Width), c.width);
    EXPECT_EQ(m->dwDeviceLines, c.lines);
    EXPECT_EQ(m->dwDeviceLength, c.length);
    EXPECT_EQ(m->dwPaddingLines, c.padding);
    EXPECT_EQ(uint32_t(d.LineNum), c.lines);
    EXPECT_EQ(uint32_t(d.Length), c.length);
    EXPECT_EQ(m->blScaleBack, c.scaleBack);
    EXPECT_EQ(SideList(*m.model, 0), c.front);
    EXPECT_EQ(SideList(*m.model, 1), c.rear);
    EXPECT_EQ(m->dwImageStepCount, 0u);
    EXPECT_EQ(m->dwCutLeft + m->dwCutRight + m->dwCutTop, 0u);
}

INSTANTIATE_TEST_SUITE_P(Wellisk, WelliskDeriveTest, ::testing::ValuesIn(kWelliskCases),
                         [](const ::testing::TestParamInfo<WelliskCase>& info) { return info.param.name; });

// The NVM edge values: inside -1800..1800 (leading) and -600..600 (side)
// they are kept, outside the whole record is zeroed; CTuvrenkDa looks at the
// leading edges only and has no side difference.
TEST(WelliskEdges, RangesAndDifferences)
{
    struct Case {
        const char* model;
        NVMDATA nvm;
        bool zeroed;
        int32_t word1, word2;
    } cases[] = {
        {"CWellisk", Edges(-1800, -600, 1800, 600), false, 3600, 1200},
        {"CWellisk", Edges(0, 0, 1801, 0), true, 0, 0},
        {"CWellisk", Edges(0, 0, -1801, 0), true, 0, 0},
        {"CWellisk", Edges(1801, 0, 0, 0), true, 0, 0},
        {"CWellisk", Edges(0, 0, 0, 601), true, 0, 0},
        {"CWellisk", Edges(0, -601, 0, 0), true, 0, 0},
        {"CWellisk", Edges(10, 20, 40, 5), false, 30, -15},
        {"CTalbrin", Edges(0, 601, 0, 0), true, 0, 0},
        {"CTuvrenkDa", Edges(10, 601, 40, -900), false, 30, 0},
        {"CTuvrenkDa", Edges(10, 20, 1801, 5), true, 0, 0},
    };
    for (const Case& c : cases) {
        ModelUnderTest m(c.model);
        NVMDATA nvm = c.nvm;
        m->SetNvmData(&nvm);
        m.Derive(Req(4, 24, 300));
        NVMDATA zero = {};
        const bool zeroed = std::memcmp(&m->NvmData, &zero, sizeof zero) == 0;
        EXPECT_EQ(zeroed, c.zeroed) << c.model << " " << c.nvm.LeadingEgdeADFFrontPage;
        EXPECT_EQ(m->lModelWord1, c.word1) << c.model;
        EXPECT_EQ(m->lModelWord2, c.word2) << c.model;
    }
}

// The leading-edge correction of the line-difference models in gray duplex
// scans, by colour filter, and CTuvrenkDa's reversed table.
TEST(WelliskLineDifference, FilterCorrection)
{
    struct Case {
        uint8_t filter;
        int32_t kaltrem, tuvrenk;  // lModelWord1 after the correction
    } cases[] = {{0, -48, 48}, {1, 24, -24}, {2, 0, 0}, {3, -24, 24}, {7, 24, -24}};
    for (const Case& c : cases) {
        for (const char* name : {"CKaltremBo", "CTuvrenkDa"}) {
            const bool reversed = std::string(name) == "CTuvrenkDa";
            ModelUnderTest m(name);
            m.Derive(WithFilter(Req(2, 8, 200, 4), c.filter));
            const int32_t word1 = reversed ? c.tuvrenk : c.kaltrem;
            EXPECT_EQ(m->lModelWord1, word1) << name << " filter " << int(c.filter);
            const uint32_t t = static_cast<uint32_t>((300 + word1) / 2);  // |-0.5 - w / 600| x 300
            auto& w = dynamic_cast<CWelliskFamily&>(*m.model);
            EXPECT_EQ(w.dwCutTopFront, t * 200 / 300) << name << " filter " << int(c.filter);
            EXPECT_EQ(w.dwCutTopRear, t * 200 / 300) << name;
            EXPECT_EQ(m->dwDeviceLength, 1500 + t + 12) << name;
        }
    }
    // Colour gets no correction; neither do models without line difference.
    ModelUnderTest color("CKaltremBo");
    color.Derive(Req(4, 24, 200, 4));
    EXPECT_EQ(color->lModelWord1, 0);
    ModelUnderTest plain("CWellisk");
    plain.Derive(Req(2, 8, 200, 4));
    EXPECT_EQ(plain->lModelWord1, 0);
}

// dwLineDifference is 12 units at the device YRes, in duplex scans only;
// the front and rear steps skip (0, L, 2L) and (2L, L, 0), CTuvrenkDa the
// other way round.
TEST(WelliskLineDifference, LinesBySideAndResolution)
{
    struct Case {
        const char* model;
        uint16_t res;
        uint32_t l;
    } cases[] = {{"CHesdrinNu", 200, 4}, {"CHesdrinNu", 300, 6}, {"CHesdrinNu", 600, 12}, {"CZuvorel", 200, 4},
                 {"CKaltremBo", 600, 12}, {"CTuvrenkDa", 300, 6}};
    for (const Case& c : cases) {
        ModelUnderTest m(c.model);
        m.Derive(Req(4, 24, c.res, 4));
        auto& w = dynamic_cast<CWelliskFamily&>(*m.model);
        EXPECT_EQ(w.dwLineDifference, c.l) << c.model << " " << c.res;
        const uint32_t l = c.l;
        const bool reversed = std::string(c.model) == "CTuvrenkDa";
        const uint32_t front[3] = {reversed ? 2 * l : 0, l, reversed ? 0 : 2 * l};
        ASSERT_GE(w.dwFrontImageStepCount, 1u);
        EXPECT_EQ(w.FrontImageSteps[0].dwStage, uint32_t(kStageLineDifference));
        EXPECT_EQ(w.RearImageSteps[0].dwStage, uint32_t(kStageLineDifference));
        for (unsigned i = 0; i < 3; ++i) {
            EXPECT_EQ(w.FrontLineDifference.dwSkipLines[i], front[i]) << c.model;
            EXPECT_EQ(w.RearLineDifference.dwSkipLines[i], front[2 - i]) << c.model;
        }
        EXPECT_EQ(w.FrontLineDifference.Pixel, uint32_t(m->NewScanParameter.PixelNum));
        // 1500 units, the top offset of 150 and 12 for the colour lines.
        EXPECT_EQ(m->dwDeviceLength, 1662u);
        EXPECT_EQ(m->dwDeviceLines, (c.res * 1650u / 300 + 2 * l + 15) / 16 * 16);
        m.Derive(Req(4, 24, c.res));
        EXPECT_EQ(w.dwLineDifference, 0u);
        EXPECT_EQ(SideList(*m.model, 0).find("Line Difference"), std::string::npos);
    }
}

// Which scale stage a job gets, by class, quality, bit 0x4000, and source
// against destination: by lengths, or by rate for an open length.
TEST(WelliskScale, StageByClass)
{
    struct Case {
        const char* model;
        uint16_t res;
        uint16_t pixels;  // 0: the request's own
        bool open;
        uint8_t quality;
        uint16_t ext;
        ImageProcessStage stage;
    } cases[] = {
        {"CKaltremBo", 400, 0, false, 1, 0, kStageBilinearScale},
        {"CKaltremBo", 400, 0, false, 0, 0, kStageNearestScale},
        {"CKaltremBo", 400, 0, false, 1, 0x4000, kStageNearestScale},
        {"CKaltremBo", 250, 0, false, 1, 0, kStageNearestScale},
        {"CKaltremBo", 250, 100, false, 1, 0, kStageNearestScale},  // narrower but longer
        {"CKaltremBo", 250, 100, true, 1, 0, kStageBilinearScale},  // a rate does not decide
        {"CKaltremBo", 250, 0, true, 1, 0, kStageNearestScale},
        {"CZuvorel", 400, 0, false, 1, 0, kStageBilinearScale},
        {"CZuvorel", 400, 0, true, 1, 0, kStageBilinearScale},
        {"CZuvorel", 250, 100, false, 1, 0, kStageNearestScale},
        {"CZuvorel", 250, 100, true, 1, 0, kStageNearestScale},  // rate 250/200
        {"CZuvorel", 400, 0, true, 0, 0, kStageNearestScale},
        {"CWellisk", 250, 0, false, 1, 0, kStageBilinearScale},
        {"CWellisk", 250, 0, true, 1, 0, kStageBilinearScale},
        {"CWellisk", 250, 0, false, 1, 0x4000, kStageNearestScale},
        {"CHesdrinNu", 250, 0, false, 1, 0, kStageBilinearScale},
    };
    for (const Case& c : cases) {
        ModelUnderTest m(c.model);
        m->SetQualityMode(c.quality);
        tagScanParameter p = Req(4, 24, c.res);
        if (c.pixels)
            p.PixelNum = c.pixels;
        if (c.open)
            OpenLength(p);
        p.ExtScanParam = c.ext;
        m.Derive(p);
        auto& w = dynamic_cast<CWelliskFamily&>(*m.model);
        ASSERT_EQ(w.dwFrontImageStepCount, 1u) << SideList(*m.model, 0);
        EXPECT_EQ(w.FrontImageSteps[0].dwStage, uint32_t(c.stage))
            << c.model << " " << c.res << " " << c.pixels << " open " << c.open << " " << SideList(*m.model, 0);
        EXPECT_EQ(w.RearImageSteps[0].dwStage, uint32_t(c.stage));
    }
}

// A page longer than 65535 units keeps its whole line count, and an open
// length stays open, in duplex too.
TEST(WelliskLength, LongAndOpen)
{
    ModelUnderTest m("CWellisk");
    const tagScanParameter& d = m.Derive(CallerRecord(2, 8, 250, 250, 1000, 70000));
    EXPECT_EQ(m->dwDeviceLength, 70000u);
    EXPECT_EQ(m->dwDeviceLines, 70000u);
    EXPECT_EQ(d.LineNum + (uint32_t(d.HiWordLineNum) << 16), 70000u);

    tagScanParameter open = Req(4, 24, 300, 4);
    OpenLength(open);
    const tagScanParameter& o = m.Derive(open);
    EXPECT_EQ(m->dwDeviceLines, kOpenLength);
    EXPECT_EQ(uint32_t(o.Length), 0xFFFFu);
    EXPECT_EQ(uint32_t(o.HiWordLineNum), 0xFFFFu);
    EXPECT_EQ(SideList(*m.model, 0), "Cut Image(1000,1,1,0,0,150)");
    EXPECT_EQ(SideList(*m.model, 1), "Cut Image(1000,1,0,0,0,150)");
}

// Lines that come out of a list fed `lines` device lines in one block.
uint32_t LinesOut(CScanner& m, unsigned side, uint32_t inBytesPerLine, uint32_t lines, uint32_t outBytesPerLine)
{
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    m.GetImageProcessVariable(side, &count, &steps);
    CImageProcess chain;
    EXPECT_TRUE(chain.Initialize(count, steps));
    std::vector<uint8_t> page(size_t(inBytesPerLine) * lines, 0x80);
    uint8_t* out = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(chain.Process(page.data(), static_cast<uint32_t>(page.size()), &out, &size));
    EXPECT_EQ(size % outBytesPerLine, 0u);
    return size / outBytesPerLine;
}

// The scale's source leaves out the lines the line-difference step drops: a
// duplex colour page at 400 dpi, scanned at 600, comes out whole on both sides.
TEST(WelliskLineDifference, ScaledPageKeepsItsLines)
{
    ModelUnderTest m("CKaltremBo");
    const tagScanParameter caller = CallerRecord(4, 24, 400, 400, 60, 3300, 4);
    ASSERT_EQ(uint32_t(caller.LineNum), 4400u);
    const tagScanParameter& d = m.Derive(caller);
    ASSERT_EQ(uint32_t(d.YRes), 600u);
    auto& w = dynamic_cast<CWelliskFamily&>(*m.model);
    ASSERT_EQ(w.dwLineDifference, 12u);
    // The padding lines at the end may add a few.
    for (unsigned side : {0u, 1u}) {
        const uint32_t lines = LinesOut(*m.model, side, d.PixelNum * 3u, m->dwDeviceLines, caller.PixelNum * 3u);
        EXPECT_GE(lines, 4400u) << SideList(*m.model, side);
        EXPECT_LE(lines, 4400u + m->dwPaddingLines) << SideList(*m.model, side);
    }
}

}  // namespace

namespace {

// Gray 16 and colour 48 are scanned at 8 and 24 bits when a side's list cuts
// or scales, and widened by the last step.
TEST(WelliskDepth, DeepScansNarrowedForCuts)
{
    ModelUnderTest m("CWellisk");
    m.Derive(Req(2, 16, 300, 4));
    EXPECT_EQ(m->NewScanParameter.BitPerPixel, 8);
    EXPECT_EQ(SideList(*m.model, 0), "Cut Image(1000,0,1,0,0,150); Gray 8 to Gray 16(1000)");
    EXPECT_EQ(SideList(*m.model, 1), "Cut Image(1000,0,0,0,0,150); Gray 8 to Gray 16(1000)");
    m.Derive(Req(4, 48, 300));
    EXPECT_EQ(m->NewScanParameter.BitPerPixel, 48);
    EXPECT_EQ(SideList(*m.model, 0), "");
    m.Derive(Req(4, 48, 250));
    EXPECT_EQ(m->NewScanParameter.BitPerPixel, 24);
    EXPECT_EQ(SideList(*m.model, 1), "Bilinear Scale(1008,1500,833,1250,0/0,0,1,0); Color 24 to Color 48(833)");
}

}  // namespace

namespace {

// A pixel unit of 0 counts as 1, in the recount and in the alignment.
TEST(WelliskDerivation, UnitZero)
{
    ModelUnderTest m("CWellisk", scansim::Gen1InquiryRecord().pixelUnits(0, 0, 0, 0, 0, 0));
    m.Derive(Req(2, 8, 250));
    EXPECT_EQ(uint32_t(m->NewScanParameter.PixelNum), 1001u);
    m.Derive(Req(4, 24, 300, 4));
    EXPECT_EQ(uint32_t(m->NewScanParameter.PixelNum), 1000u);
    EXPECT_EQ(SideList(*m.model, 0), "Cut Image(1000,1,1,0,0,150)");
}

}  // namespace
