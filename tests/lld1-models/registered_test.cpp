// The registered model CHesdrinTamrik and its root CLurvantTamrik: values
// after construction, every virtual answer, the Tamrik derivation steps, the
// line boundary and duplex interleave, transfer sizes and the lists.
#include <cstring>
#include <string>
#include <vector>

#include "../lld-common/LogFixture.h"
#include "ModelFixture.h"

namespace {

using Inquiry = scansim::Gen1InquiryRecord;

// Checks the Tamrik root and its registered subclass from construction through derivation to the
// finished stage lists. A model comes from its class name or from a constructor with a feature
// list; Derive or SetScanParameter then turns a caller record into the device's record, and the
// tests read widths, line counts, flags and transfer sizes from the model. This fixture adds a
// running log, because the derivation table also compares the exact lines that a derivation
// writes. For that, the test notes the log's size after building the model and reads only what was
// added behind it.
class TamrikTest : public LogTest {
protected:
    // The base set-up comes first, then the configuration and only then the start of the log, so
    // that logging begins with these two settings in place.
    void SetUp() override
    {
        LogTest::SetUp();
        Conf("DebugLevel 1\nBufferedLog 0\n");
        InitializeDbg();
    }
    // Texts of the log lines written since the log held `from` bytes.
    static std::vector<std::string> LoggedSince(size_t from) { return TextsSince(kLog, from); }
    static size_t LogSize() { return Read(kLog).size(); }
    static constexpr const char* kLog = "/tmp/DrvLog/QXDrv.txt";
};

std::string ImageList(CScanner& m)
{
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    m.GetImageProcessVariable(0, &count, &steps);
    return ImageProcessListText(count, steps);
}

TEST(TamrikClasses, ValuesTreeAndVirtualAnswers)
{
    // The two classes differ in the quality mode and in features 51 and 53, which only the root
    // has; the other answers below are the same for both.
    struct Case {
        const char* name;
        uint8_t quality;
        std::vector<Device_Features> features;
    } cases[] = {
        {"CLurvantTamrik", 0, {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53}},
        {"CHesdrinTamrik", 1, {9, 10, 11, 13, 16, 17, 20, 37, 38, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelUnderTest m(c.name);
        CScanner* s = m.model.get();
        ASSERT_NE(s, nullptr);
        EXPECT_NE(dynamic_cast<CLurvantTamrik*>(s), nullptr);
        EXPECT_EQ(dynamic_cast<CHesdrinTamrik*>(s) != nullptr, std::string(c.name) == "CHesdrinTamrik");
        // Numbers outside the expected set are asked too, so a feature too many fails as well as
        // one missing.
        for (Device_Features n = 0; n <= 80; ++n)
            EXPECT_EQ(s->GetFeature(n), std::find(c.features.begin(), c.features.end(), n) != c.features.end())
                << "feature " << n;
        EXPECT_EQ(s->dwTransferSize, 0x40000u);
        EXPECT_EQ(s->GetQualityMode(), c.quality);
        EXPECT_EQ(s->blVoskeEOPStyle, 0);
        EXPECT_EQ(s->dwDuplexMode, 3u);
        EXPECT_EQ(s->GetDuplexMultiFeedStyle(), 0u);
        EXPECT_FALSE(s->IsVoskeEOPStyle());
        EXPECT_EQ(s->GetFlashRAMCCDType(), 3u);
        EXPECT_EQ(s->GetEndorserErrorCancelLevel(), 1u);
        EXPECT_EQ(s->GetLineBoundary(), 4u);
        uint8_t interleaved = 0;
        uint32_t unit = 0;
        s->GetDeMuxDuplexInformation(&interleaved, &unit);
        EXPECT_EQ(interleaved, 1);
        EXPECT_EQ(unit, 1u);
        // Modes 7 to 11 get duplex mode 5; the others, 12 included, and a null record get the
        // model's own 3.
        for (uint8_t mode = 0; mode <= 12; ++mode) {
            tagScanParameter p = CallerRecord(mode, 24, 300, 300);
            EXPECT_EQ(s->GetDuplexMode(&p), mode >= 7 && mode <= 11 ? 5u : 3u) << "mode " << int(mode);
        }
        EXPECT_EQ(s->GetDuplexMode(nullptr), 3u);
        s->SetQualityMode(!c.quality);
        EXPECT_EQ(s->GetQualityMode(), !c.quality);
        NVMDATA nvm = {};
        nvm.PadScanCount = 7;
        nvm.LeadingEdgeFletbed = -3;
        s->SetNvmData(&nvm);
        EXPECT_EQ(std::memcmp(&s->NvmData, &nvm, sizeof nvm), 0);
        // The table runs down from 255 to 0, so even a rewrite to a plain ramp from 0 to 255 would
        // show in the comparison.
        uint8_t table[256], before[256];
        for (int i = 0; i < 256; ++i)
            table[i] = before[i] = static_cast<uint8_t>(255 - i);
        tagScanParameter p = CallerRecord(2, 8, 300, 300);
        s->AdjustSendingGammaTable(table, 1, &p);
        EXPECT_EQ(std::memcmp(table, before, sizeof table), 0);
        // The count and the pointer start out non-empty, so the test sees that the call for side 4
        // sets them to 0 and null and does not just leave them alone.
        unsigned count = 9;
        CImageProcess_InitializeParameter* steps = &s->ImageSteps[0];
        s->GetImageProcessVariable(4, &count, &steps);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(steps, nullptr);
        // Front and rear share one step array here, and side 3 gives the background's; a change to
        // ImageSteps therefore reaches both pages.
        s->GetImageProcessVariable(1, &count, &steps);
        EXPECT_EQ(steps, s->ImageSteps);
        s->GetImageProcessVariable(3, &count, &steps);
        EXPECT_EQ(steps, s->BackgroundSteps);
    }
}

TEST(TamrikClasses, MultiFeedStyleWithFeature62)
{
    const std::vector<Device_Features> with62 = Features({9, 10, 62});
    // CHesdrinTamrik sets style 2 when its own set holds 62; its root never does.
    EXPECT_EQ(CHesdrinTamrik(with62.data()).dwDuplexMultiFeedStyle, 2u);
    EXPECT_EQ(CLurvantTamrik(with62.data()).dwDuplexMultiFeedStyle, 0u);
    EXPECT_EQ(CHesdrinTamrik().dwDuplexMultiFeedStyle, 0u);
    // The list constructor keeps the class's own values over the list.
    CHesdrinTamrik listed(with62.data());
    EXPECT_EQ(listed.GetQualityMode(), 1);
    EXPECT_TRUE(listed.GetFeature(62));
    // Feature 11 is in the class's default set but not in the list, so the list replaces that set
    // and is not added to it.
    EXPECT_FALSE(listed.GetFeature(11));
}

// One request and the device record it must become. The caller's width is restored by scaleBack or
// by cutRight, and no row uses both; log holds the exact lines in order and is empty when nothing
// may be written.
struct DerivationCase {
    const char* name;
    tagScanParameter caller;
    uint8_t mode, bits;
    uint16_t xres, yres, pixels;
    uint32_t lines;
    uint8_t scaleBack;
    uint32_t cutRight;
    uint8_t background, pattern;
    std::vector<std::string> log;
};

TEST_F(TamrikTest, Derivation)
{
    // Units of 8 pixels; an A4 page fed from the feeder unless a row says otherwise.
    const DerivationCase cases[] = {
        {"line art at 75 x 75: gray 8 at 100 x 100, scaled back", CallerRecord(0, 1, 75, 75), 2, 8, 100, 100, 824,
         1172, 1, 0, 1, 0, {"Reset Background Line to 1"}},
        {"line art at exactly 100 x 100, aligned width equal to the request: scaled by the width rule",
         With(CallerRecord(0, 1, 100, 100), [](tagScanParameter& p) { p.PixelNum = 824; }), 2, 8, 100, 100, 824, 1172,
         1, 0, 1, 0, {"Reset Background Line to 1"}},
        {"line art at 100 x 100 asking fewer pixels than aligned: cut, not scaled",
         With(CallerRecord(0, 1, 100, 100), [](tagScanParameter& p) { p.PixelNum = 816; }), 2, 8, 100, 100, 824, 1172,
         0, 8, 1, 0, {"Reset Background Line to 1"}},
        {"halftone at 300 x 100: 100 x 100 keeping its pattern",
         With(CallerRecord(1, 1, 300, 100), [](tagScanParameter& p) { p.HTPatternNo = 3; }), 2, 8, 100, 100, 824,
         1172, 1, 0, 1, 3, {"Reset Background Line to 1"}},
        {"halftone at 150 without feature 31 or 39 stays halftone",
         With(CallerRecord(1, 1, 150, 150), [](tagScanParameter& p) { p.HTPatternNo = 9; }), 1, 1, 150, 150, 1240,
         1756, 0, 0, 1, 9, {"Reset Background Line to 1"}},
        {"gray at 74 x 300: 75 x 75", CallerRecord(2, 8, 74, 300), 2, 8, 75, 75, 616, 880, 1, 0, 1, 0,
         {"Reset Background Line to 1"}},
        {"gray at 75: kept", CallerRecord(2, 8, 75, 75), 2, 8, 75, 75, 620, 880, 0, 0, 1, 0,
         {"Reset Background Line to 1"}},
        {"colour JPEG at 50 dpi keeps 50 dpi and 0 background lines", CallerRecord(7, 24, 50, 50), 7, 24, 50, 50, 413,
         584, 0, 0, 0, 0, {}},
        {"colour 24 at 50 dpi: 75 x 75", CallerRecord(4, 24, 50, 50), 4, 24, 75, 75, 616, 880, 1, 0, 1, 0,
         {"Reset Background Line to 1"}},
        {"YCC 4:2:0 scanned as colour 24, two background lines", CallerRecord(6, 12, 300, 300), 4, 24, 300, 300, 2480,
         3508, 0, 0, 2, 0, {"Reset Background Line to 2", "Reset Scan mode to RGB24"}},
        {"YCC 4:2:2 (mode 12): odd background lines made even",
         With(CallerRecord(12, 16, 300, 300, 2480, 3509), [](tagScanParameter& p) { p.byBackgroundLines = 3; }), 12,
         16, 300, 300, 2480, 3512, 0, 0, 4, 0, {}},
        {"flatbed: 0 background lines become 1 in every method", CallerRecord(2, 8, 300, 300, 2480, 3508, 0), 2, 8,
         300, 300, 2480, 3508, 0, 0, 1, 0, {"Reset Background Line to 1"}},
        {"flatbed: 150 background lines become 100",
         With(CallerRecord(4, 24, 300, 300, 2480, 3508, 0), [](tagScanParameter& p) { p.byBackgroundLines = 150; }),
         4, 24, 300, 300, 2480, 3508, 0, 0, 100, 0, {"Reset Background Line to 100"}},
        {"1 to 100 background lines stay, unlogged",
         With(CallerRecord(4, 24, 300, 300), [](tagScanParameter& p) { p.byBackgroundLines = 5; }), 4, 24, 300, 300,
         2480, 3508, 0, 0, 5, 0, {}},
        {"600 dpi feeder page longer than the device's: no length cap",
         CallerRecord(2, 8, 600, 600, 2480, 6000), 2, 8, 600, 600, 4960, 12000, 0, 0, 1, 0,
         {"Reset Background Line to 1"}},
        {"lines padded to 4", CallerRecord(2, 8, 300, 300, 2480, 3001), 2, 8, 300, 300, 2480, 3004, 0, 0, 1, 0,
         {"Reset Background Line to 1"}},
    };
    for (const DerivationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A device of class 0x80 whose longest page is 4200 units; no byte-95 bit.
        ModelUnderTest m("CHesdrinTamrik", Inquiry().deviceClass(0x80));
        const size_t logged = LogSize();
        const tagScanParameter& d = m.Derive(c.caller);
        EXPECT_EQ(d.ScanMode, c.mode);
        EXPECT_EQ(d.BitPerPixel, c.bits);
        EXPECT_EQ(+d.XRes, c.xres);
        EXPECT_EQ(+d.YRes, c.yres);
        EXPECT_EQ(+d.PixelNum, c.pixels);
        EXPECT_EQ(m->dwDeviceLines, c.lines);
        // The line count is split over two fields, the low 16 bits and the high word, and has to
        // agree with dwDeviceLines when put together.
        EXPECT_EQ(d.LineNum + (uint32_t(d.HiWordLineNum) << 16), c.lines);
        EXPECT_EQ(m->blScaleBack, c.scaleBack);
        EXPECT_EQ(m->dwCutRight, c.cutRight);
        EXPECT_EQ(m->dwCutLeft, 0u);
        EXPECT_EQ(d.byBackgroundLines, c.background);
        EXPECT_EQ(d.HTPatternNo, c.pattern);
        EXPECT_EQ(LoggedSince(logged), c.log);
    }
}

TEST(TamrikClasses, HalftoneFallbackOfTheList)
{
    // Feature 39 with a pattern beyond the device's: gray 8, pattern 0, width aligned down.
    LoadInquiry(Inquiry().halftonePatterns(4, 1));
    const std::vector<Device_Features> list = Features({9, 39});
    CLurvantTamrik m(list.data());
    pScanner = &m;
    for (const uint8_t pattern : {0, 4, 5}) {
        // 2483 units are 1241 pixels at 150 dpi. Patterns 0 and 4 stay halftone with that width;
        // pattern 5 becomes gray, aligned down to 1240 and scaled back.
        tagScanParameter p = CallerRecord(1, 1, 150, 150, 2483);
        p.HTPatternNo = pattern;
        m.SetScanParameter(&p);
        const bool gray = pattern == 5;
        EXPECT_EQ(m.NewScanParameter.ScanMode, gray ? 2 : 1) << int(pattern);
        EXPECT_EQ(m.NewScanParameter.HTPatternNo, gray ? 0 : pattern);
        EXPECT_EQ(+m.NewScanParameter.PixelNum, gray ? 1240 : 1241);
        EXPECT_EQ(m.blScaleBack, gray ? 1 : 0);
    }
    // The model is a local object, so the global pointer must be cleared before it goes out of
    // scope.
    pScanner = nullptr;
}

TEST(TamrikClasses, LineBoundaryAndDuplexInterleave)
{
    // The demux unit is the word from the inquiry, with 0 taken as 1, and an odd unit is doubled
    // for a YCC 4:2:0 request: 3 gives 6, 5 gives 10 and 0 gives 2. For class 8 in duplex, without
    // JPEG or YCC 4:2:2, the boundary is the least common multiple of 4 and that unit: 4 and 6
    // give 12, 4 and 3 give 12, 4 and 10 give 20. In the other rows it stays 4.
    struct Case {
        const char* name;
        uint8_t deviceClass;
        uint16_t word;
        uint8_t mode, bits, method;
        uint32_t boundary, demux;
    } cases[] = {
        {"class 8, word 6, duplex colour", 8, 6, 4, 24, 4, 12, 6},
        {"class 8, word 6, duplex YCC 4:2:0 request", 8, 6, 6, 12, 4, 12, 6},
        {"class 8, word 6, duplex gray", 8, 6, 2, 8, 4, 12, 6},
        {"class 8, word 6, feeder front", 8, 6, 4, 24, 1, 4, 6},
        {"class 8, word 6, duplex JPEG", 8, 6, 7, 24, 4, 4, 6},
        {"class 8, word 6, duplex YCC 4:2:2", 8, 6, 12, 16, 4, 4, 6},
        {"class 8, word 3, duplex colour", 8, 3, 4, 24, 4, 12, 3},
        {"class 8, word 3, duplex YCC 4:2:0 request", 8, 3, 6, 12, 4, 12, 6},
        {"class 8, word 5, duplex YCC 4:2:0 request", 8, 5, 6, 12, 4, 20, 10},
        {"class 8, word 0, duplex colour", 8, 0, 4, 24, 4, 4, 1},
        {"class 0, word 6, duplex colour", 0, 6, 4, 24, 4, 4, 6},
        {"class 0, word 0, YCC 4:2:0 request", 0, 0, 6, 12, 1, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelUnderTest m("CHesdrinTamrik", Inquiry().deviceClass(c.deviceClass).duplexLineUnit(c.word));
        m.Derive(CallerRecord(c.mode, c.bits, 300, 300, 2480, 3500, c.method));
        EXPECT_EQ(m->GetLineBoundary(), c.boundary);
        // The derived line count must end on a full boundary: 3500 lines are no multiple of 12, so
        // the device has to read more, 3504 at the least.
        EXPECT_EQ(m->dwDeviceLines % c.boundary, 0u);
        uint8_t interleaved = 0;
        uint32_t unit = 0;
        m->GetDeMuxDuplexInformation(&interleaved, &unit);
        EXPECT_EQ(interleaved, 1);
        EXPECT_EQ(unit, c.demux);
    }
}

TEST(TamrikClasses, OpenLengthGetsNoPadding)
{
    ModelUnderTest m("CHesdrinTamrik");
    tagScanParameter p = CallerRecord(2, 8, 50, 50);
    OpenLength(p);
    const tagScanParameter& d = m.Derive(p);
    // An open length is a marker and not a count, so it must come through without scaling or
    // padding; rounding it up would turn it into an ordinary number or overflow. The resolution is
    // still raised, from 50 to 75 dpi.
    EXPECT_EQ(m->dwDeviceLines, kOpenLength);
    EXPECT_EQ(m->dwPaddingLines, 0u);
    EXPECT_EQ(+d.LineNum, 0xFFFF);
    EXPECT_EQ(+d.HiWordLength, 0xFFFF);
    EXPECT_EQ(+d.XRes, 75);
}

TEST(TamrikClasses, TransferSizes)
{
    // Without the one-inch rule the size follows the bits per pixel against 24: 1 bit gives
    // 0x40000 / 24, 8 bits a third, 48 bits twice as much, and JPEG keeps 0x40000. The one-inch
    // rule needs a feeder method, batch and 0x2000 together. Gray 300 units wide at 200 dpi is 200
    // bytes a line, and 200 lines make 40000 bytes; colour with 1600 pixels would need 1600 * 3 *
    // 200 = 960000 and is held at 0x40000.
    struct Case {
        const char* name;
        uint8_t mode, bits, method;
        uint16_t ext;
        uint8_t batch;
        uint32_t size;
    } cases[] = {
        {"colour JPEG", 7, 24, 1, 0, 0, 0x40000},
        {"gray JPEG", 11, 8, 4, 0x2000, 1, 0x40000},
        {"line art", 0, 1, 1, 0, 0, 0x40000 / 24},
        {"gray 8", 2, 8, 0, 0, 0, 0x40000 / 3},
        {"colour 24", 4, 24, 1, 0, 0, 0x40000},
        {"colour 48", 4, 48, 1, 0, 0, 0x80000},
        {"feeder batch with 0x2000: one inch", 2, 8, 1, 0x2000, 1, 200 * 200},
        {"duplex batch with 0x2000: one inch", 2, 8, 4, 0x2000, 1, 200 * 200},
        {"colour one inch capped", 4, 24, 1, 0x2000, 1, 0x40000},
        {"0x2000 without batch", 2, 8, 1, 0x2000, 0, 0x40000 / 3},
        {"flatbed batch with 0x2000", 2, 8, 0, 0x2000, 1, 0x40000 / 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelUnderTest m("CHesdrinTamrik");
        // Colour 2400 units wide: 1600 pixels, aligned, so 48 bits stay 48 bits.
        tagScanParameter p = CallerRecord(c.mode, c.bits, 200, 200, c.mode == 4 ? 2400 : 300, 3508, c.method);
        p.ExtScanParam = c.ext;
        p.EnableBatchScan = c.batch;
        m.Derive(p);
        EXPECT_EQ(m->GetTransferSize(), c.size);
    }
}

TEST(TamrikClasses, Lists)
{
    // Gray at 300 dpi: nothing to do.
    ModelUnderTest m("CHesdrinTamrik");
    m.Derive(CallerRecord(2, 8, 300, 300));
    EXPECT_EQ(Stages(*m.model, 0), std::vector<uint32_t>{}) << ImageList(*m.model);
    EXPECT_EQ(Stages(*m.model, 1), std::vector<uint32_t>{});

    // An aligned width equal to the request: an identity scale, then line art.
    tagScanParameter p = CallerRecord(0, 1, 100, 100);
    p.PixelNum = 824;
    m.Derive(p);
    ASSERT_EQ(Stages(*m.model, 0), (std::vector<uint32_t>{kStageBilinearScale, kStageGray8ToLineart}))
        << ImageList(*m.model);
    const auto& scale = m->ImageBlocks.Scale;
    EXPECT_EQ(scale.dwSrcWidth, 824u);
    EXPECT_EQ(scale.dwDestWidth, 824u);
    // The scale counts 1169 lines, 3508 units at 100 dpi, and not the 1172 that the device sends
    // with its padding.
    EXPECT_EQ(scale.dwSrcLength, 1169u);
    EXPECT_EQ(scale.dwDestLength, 1169u);

    // YCC 4:2:0 asked, colour 24 scanned: converted back in both lists.
    m.Derive(CallerRecord(6, 12, 300, 300));
    EXPECT_EQ(Stages(*m.model, 0), std::vector<uint32_t>{kStageColor24ToVoskeYCC}) << ImageList(*m.model);
    EXPECT_EQ(m->ImageBlocks.ToVoskeYCC.Pixel, 2480u);
    // Feature 20: the background is as wide as the page.
    EXPECT_EQ(Stages(*m.model, 2), std::vector<uint32_t>{kStageColor24ToVoskeYCC});
}

}  // namespace
