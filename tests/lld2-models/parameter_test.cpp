// Caller parameters to device parameters: resolution rules, software
// halftone, device JPEG, pixel and line alignment, cuts and scaling.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "DbgPrint.h"
#include "ModelFixture.h"
#include "PrivateMounts.h"

namespace {

struct Res {
    uint16_t x, y;
    bool scale;
};

// Device resolution per rule row for 75, 100, 150, 200, 240, 300, 400, 600 dpi.
const uint16_t kDpis[] = {75, 100, 150, 200, 240, 300, 400, 600};
const Res kKestruneRule[] = {{200, 200, 1}, {200, 200, 1}, {200, 200, 1}, {200, 200, 0},
                             {300, 300, 1}, {300, 300, 0}, {600, 600, 1}, {600, 600, 0}};
const Res k300x200Rule[] = {{300, 200, 1}, {300, 200, 1}, {300, 200, 1}, {300, 200, 1},
                            {300, 300, 1}, {300, 300, 0}, {600, 600, 1}, {600, 600, 0}};
const Res kGilvastRule[] = {{200, 200, 1}, {200, 200, 1}, {200, 200, 1}, {200, 200, 1},
                            {300, 300, 1}, {300, 300, 0}, {600, 600, 1}, {600, 600, 0}};
const Res kSnap300Rule[] = {{300, 300, 1}, {300, 300, 1}, {300, 300, 1}, {300, 300, 1},
                            {300, 300, 1}, {300, 300, 0}, {600, 600, 1}, {600, 600, 0}};
const Res kNoRule[] = {{75, 75, 0},   {100, 100, 0}, {150, 150, 0}, {200, 200, 0},
                       {240, 240, 0}, {300, 300, 0}, {400, 400, 0}, {600, 600, 0}};

struct RuleCase {
    const char* name;
    const Res* rule;
};
const RuleCase kRules[] = {
    {"CTorbesk", kNoRule},
    {"CGraventh", kNoRule},
    {"CYastrel", kNoRule},
    {"CTorbesk_OstwickColorDrop", kNoRule},
    {"CKestrune", kKestruneRule},
    {"CKestrune_DPI200with300X200", k300x200Rule},
    {"CZandrel", k300x200Rule},
    {"CMorquilFen", kSnap300Rule},
    {"CGilvastGor", kGilvastRule},
    {"CPindrelJas", kSnap300Rule},
    {"CFarmundzu", kKestruneRule},
    {"CVorhelm", kKestruneRule},
    {"CWendral", kKestruneRule},
    {"CYorvesk", kSnap300Rule},
    {"CBelvorn", k300x200Rule},
    {"CBelvornMa", kSnap300Rule},
    {"CZimbrow", kSnap300Rule},
};

struct Mode {
    uint32_t mode;
    uint8_t bits;
    unsigned pixelUnit;  // of TestInquiry
    unsigned lineUnit;
};
const Mode kModes[] = {{kScanLineart, 1, 32, 2},       {kScanHalftone, 1, 16, 2}, {kScanGray, 8, 4, 4},
                       {kScanLineartDynamic, 1, 32, 2}, {kScanColor, 24, 8, 8},    {kScanErrorDiffusion, 1, 16, 2}};

}  // namespace

TEST(NewScanParameter, ResolutionRulesInEveryMode)
{
    for (const RuleCase& rc : kRules) {
        for (const Mode& m : kModes) {
            for (size_t i = 0; i < std::size(kDpis); ++i) {
                SCOPED_TRACE(std::string(rc.name) + " mode " + std::to_string(m.mode) + " at " +
                             std::to_string(kDpis[i]));
                ModelUnderTest t(rc.name);
                const SCANPARAMETER_UNION ap = Request(m.mode, m.bits, kDpis[i]);
                t.Transform(ap);
                const SCANPARAMETER_UNION& d = t.Device();
                CScanner& s = *t.model;
                EXPECT_EQ(d.XRes, rc.rule[i].x);
                EXPECT_EQ(d.YRes, rc.rule[i].y);
                EXPECT_EQ(s.blNeedScale, rc.rule[i].scale);
                // Software halftone and error diffusion scan 8-bit gray.
                const bool software = (m.mode == kScanHalftone && s.GetFeature(30)) ||
                                      (m.mode == kScanErrorDiffusion && s.GetFeature(38));
                EXPECT_EQ(d.ScanMode, software ? kScanGray : m.mode);
                EXPECT_EQ(d.BitsPerPixel, software ? 8 : m.bits);
                const unsigned pixelUnit = software ? 4 : m.pixelUnit;
                const unsigned lineUnit = software ? 4 : m.lineUnit;
                EXPECT_EQ(d.BytesPerLine, d.PixelNum * d.BitsPerPixel / 8);
                EXPECT_EQ(d.LineNum % lineUnit, 0u);
                EXPECT_EQ(d.LineNum, s.dwNewLineNum);
                EXPECT_LT(s.dwPaddingLines, lineUnit);
                EXPECT_EQ(uint32_t(d.Length), 3508u);
                if (s.GetFeature(28) || s.blNeedScale) {
                    EXPECT_EQ(d.PixelNum % pixelUnit, 0u);
                    EXPECT_EQ(d.LineNum - s.dwPaddingLines,
                              s.blNeedScale || s.dwCutLeft || s.dwCutRight ? d.YRes * 3508u / 300 : ap.LineNum);
                } else {
                    EXPECT_EQ(d.PixelNum, ap.PixelNum);
                }
                if (!s.blNeedScale) {
                    EXPECT_EQ(d.PixelNum - s.dwCutLeft - s.dwCutRight, ap.PixelNum);
                }
                EXPECT_EQ(s.dwCutTop, 0u);
            }
        }
    }
}

namespace {

struct Expect {
    const char* name;
    uint32_t mode;
    uint8_t bits;
    uint16_t dpi;
    uint32_t width;
    uint16_t method;
    // device side
    uint16_t xres, yres;
    uint32_t dmode;
    uint8_t dbits;
    uint32_t pixels, bytes, cutLeft, cutRight;
    bool scale;
    uint32_t lines, padding;
};

const Expect kCases[] = {
    // Gray 200 dpi on CKestrune: kept, aligned to the gray unit 4, cut on the right.
    {"CKestrune", kScanGray, 8, 200, 2480, 1, 200, 200, 2, 8, 1656, 1656, 0, 3, false, 2340, 2},
    // 150 dpi colour: scanned at 200 and scaled, no cut.
    {"CKestrune", kScanColor, 24, 150, 2480, 1, 200, 200, 4, 24, 1656, 4968, 0, 0, true, 2344, 6},
    {"CKestrune_DPI200with300X200", kScanLineart, 1, 200, 2480, 1, 300, 200, 0, 1, 2496, 312, 0, 0, true, 2338, 0},
    {"CZandrel", kScanGray, 8, 100, 2480, 1, 300, 200, 2, 8, 2480, 2480, 0, 0, true, 2340, 2},
    // Misaligned colour at 300: rounded up, the extra pixels cut on the left.
    {"CYorvesk", kScanColor, 24, 300, 2477, 1, 300, 300, 4, 24, 2480, 7440, 3, 0, false, 3512, 4},
    {"CYorvesk", kScanGray, 8, 150, 2480, 1, 300, 300, 2, 8, 2480, 2480, 0, 0, true, 3508, 0},
    // CBelvorn cuts the rounding of a scaled width too: left from the feeder, right on the flatbed.
    {"CBelvorn", kScanColor, 24, 150, 2477, 1, 300, 200, 4, 24, 2480, 7440, 3, 0, true, 2344, 6},
    {"CBelvorn", kScanColor, 24, 150, 2477, 0, 300, 200, 4, 24, 2480, 7440, 0, 3, true, 2344, 6},
    {"CBelvorn", kScanColor, 24, 300, 2477, 0, 300, 300, 4, 24, 2480, 7440, 0, 3, false, 3512, 4},
    // CBelvornMa rounds down, CZimbrow up.
    {"CBelvornMa", kScanColor, 24, 200, 2477, 1, 300, 300, 4, 24, 2472, 7416, 0, 0, true, 3512, 4},
    {"CZimbrow", kScanColor, 24, 200, 2477, 1, 300, 300, 4, 24, 2480, 7440, 0, 0, true, 3512, 4},
    // Without feature 28 and unchanged, the width stays as asked.
    {"CBelvornMa", kScanColor, 24, 300, 2477, 1, 300, 300, 4, 24, 2477, 7431, 0, 0, false, 3512, 4},
    // Software halftone on CGilvastGor: 8-bit gray, 200 dpi forced to 200 x 200 and scaled.
    {"CGilvastGor", kScanHalftone, 1, 200, 2480, 1, 200, 200, 2, 8, 1656, 1656, 0, 0, true, 2340, 2},
    // IR/UV models: the extra planes scan as colour; the unit is the caller's mode's.
    {"CMorquilFen", kScanGrayIR, 8, 300, 2477, 1, 300, 300, kScanColorIR, 24, 2480, 7440, 0, 3, false, 3508, 0},
    {"CPindrelJas", kScanIR, 8, 300, 2480, 1, 300, 300, kScanColorIR, 24, 2480, 7440, 0, 0, false, 3508, 0},
    {"CMorquilFen", kScanGrayIRUV, 8, 300, 2480, 1, 300, 300, kScanColorIRUV, 24, 2480, 7440, 0, 0, false, 3508, 0},
    {"CMorquilFen", kScanUVWithIR, 8, 300, 2480, 1, 300, 300, kScanColorIRUV, 24, 2480, 7440, 0, 0, false, 3508, 0},
    {"CPindrelJas", kScanIRWithUV, 8, 300, 2480, 1, 300, 300, kScanColorIRUV, 24, 2480, 7440, 0, 0, false, 3508, 0},
    {"CMorquilFen", kScanErrorDiffusion, 1, 300, 2477, 1, 300, 300, 2, 8, 2480, 2480, 0, 3, false, 3508, 0},
    // The base steps: no resolution rule, no feature 28 on CTorbesk.
    {"CTorbesk", kScanGray, 8, 200, 2480, 1, 200, 200, 2, 8, 1653, 1653, 0, 0, false, 2340, 2},
};

}  // namespace

TEST(NewScanParameter, Cases)
{
    for (const Expect& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode) + " at " + std::to_string(c.dpi));
        ModelUnderTest t(c.name);
        t.Transform(Request(c.mode, c.bits, c.dpi, c.width, c.method));
        const SCANPARAMETER_UNION& d = t.Device();
        CScanner& s = *t.model;
        EXPECT_EQ(d.XRes, c.xres);
        EXPECT_EQ(d.YRes, c.yres);
        EXPECT_EQ(d.ScanMode, c.dmode);
        EXPECT_EQ(d.BitsPerPixel, c.dbits);
        EXPECT_EQ(d.Compression, 0);
        EXPECT_EQ(d.PixelNum, c.pixels);
        EXPECT_EQ(d.BytesPerLine, c.bytes);
        EXPECT_EQ(s.dwCutLeft, c.cutLeft);
        EXPECT_EQ(s.dwCutRight, c.cutRight);
        EXPECT_EQ(s.blNeedScale, c.scale);
        EXPECT_EQ(d.LineNum, c.lines);
        EXPECT_EQ(s.dwPaddingLines, c.padding);
        EXPECT_EQ(s.dwSavedLength, 3508u);
    }
}

TEST(NewScanParameter, BaseAlignment)
{
    // Feature 28 on the base steps: 1,653 pixels of 8-bit gray at a unit of 8.
    Device_Features f28[] = {28, 0};
    CScanner s(f28);
    Load(s, scansim::InquiryRecord().pixelUnits(8, 8, 8, 8, 8, 8).lineUnits(4, 4, 4, 4, 4, 4, 4, 4));
    SCANPARAMETER_UNION p = Request(kScanGray, 8, 200);
    p.LineNum = 1001;
    s.SetAPScanParameter(&p);
    s.InitializeNewScanParameter();
    EXPECT_EQ(s.NewScanParameter.PixelNum, 1656u);
    EXPECT_EQ(s.NewScanParameter.BytesPerLine, 1656u);
    EXPECT_EQ(s.NewScanParameter.LineNum, 1004u);
    EXPECT_EQ(s.dwPaddingLines, 3u);

    // Length unknown: no alignment, both left alone.
    p.LineNum = kUnknownLength;
    p.Length = -1;
    s.SetAPScanParameter(&p);
    s.InitializeNewScanParameter();
    EXPECT_EQ(s.NewScanParameter.LineNum, kUnknownLength);
    EXPECT_EQ(uint32_t(s.NewScanParameter.Length), kUnknownLength);
    EXPECT_EQ(s.dwPaddingLines, 0u);
}

TEST(NewScanParameter, BackgroundLines)
{
    struct Case {
        uint32_t mode;
        uint8_t lines, expected;
    } cases[] = {
        {kScanColorYCC422, 0, 2}, {kScanColorYCC420, 0, 2}, {kScanColor, 0, 1},   {kScanGrayIR, 0, 1},
        {kScanColorJPEG2, 0, 0},  {0x7000000, 0, 0},        {kScanColor, 150, 100}, {kScanColor, 100, 100},
        {kScanColor, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ModelUnderTest t("CTorbesk");
        SCANPARAMETER_UNION p = Request(c.mode, 24, 300);
        p.byBackgroundLines = c.lines;
        t.Transform(p);
        EXPECT_EQ(t.Device().byBackgroundLines, c.expected);
    }
    // Without feature 8 the value is the caller's.
    Device_Features none[] = {0};
    CScanner s(none);
    SCANPARAMETER_UNION p = Request(kScanColor, 24, 300);
    p.byBackgroundLines = 150;
    s.SetAPScanParameter(&p);
    s.InitializeNewScanParameter();
    EXPECT_EQ(s.NewScanParameter.byBackgroundLines, 150);
}

TEST(NewScanParameter, UnitZeroCountsAsOne)
{
    const auto zero = scansim::InquiryRecord().pixelUnits(0, 0, 0, 0, 0, 0).lineUnits(0, 0, 0, 0, 0, 0, 0, 0);
    for (uint16_t dpi : {150, 200}) {
        ModelUnderTest t("CKestrune", zero);
        t.Transform(Request(kScanGray, 8, dpi));
        EXPECT_EQ(t.Device().PixelNum, 1653u);
        EXPECT_EQ(t.Device().LineNum, 2338u);
        EXPECT_EQ(t.model->blNeedScale, dpi == 150);
        EXPECT_EQ(t.model->GetPixelBoundaryFWSide(&t.item, &t.model->NewScanParameter), 0u);
        if (dpi == 150) {  // the background scales from the device width
            ASSERT_GE(t.model->dwBackgroundProcessCount, 1u);
            const auto* bg = static_cast<const CImageProcess_Parameter_Scale*>(t.model->BackgroundProcessSteps[0].pParameter);
            EXPECT_EQ(bg->dwSrcWidth, 1653u);
        }
    }
    ModelUnderTest t("CBelvornMa", zero);
    t.Transform(Request(kScanColor, 24, 150));
    EXPECT_EQ(t.Device().PixelNum, 2480u) << "never 0";
    Device_Features f28[] = {28, 0};
    CScanner base(f28);
    Load(base, zero);
    SCANPARAMETER_UNION p = Request(kScanGray, 8, 200);
    base.SetAPScanParameter(&p);
    base.InitializeNewScanParameter();
    EXPECT_EQ(base.NewScanParameter.PixelNum, 1653u);
}

TEST(NewScanParameter, UnknownLength)
{
    for (const char* name : {"CKestrune", "CBelvornMa", "CMorquilFen"}) {
        SCOPED_TRACE(name);
        ModelUnderTest t(name);
        SCANPARAMETER_UNION p = Request(kScanGray, 8, 150);
        p.LineNum = kUnknownLength;
        p.Length = -1;
        t.Transform(p);
        EXPECT_EQ(t.Device().LineNum, kUnknownLength);
        EXPECT_EQ(uint32_t(t.Device().Length), kUnknownLength);
        EXPECT_EQ(t.model->dwNewLineNum, kUnknownLength);
        EXPECT_EQ(t.model->dwPaddingLines, 0u);
        ASSERT_TRUE(t.model->blNeedScale);
        // The scaling stage uses the Y rate.
        const CImageProcess_InitializeParameter* scale = nullptr;
        for (unsigned i = 0; i < t.model->dwImageProcessCount; ++i) {
            const uint32_t id = t.model->ImageProcessSteps[i].dwStage;
            if (id == kStageBilinearScale || id == kStageNearestScale)
                scale = &t.model->ImageProcessSteps[i];
        }
        ASSERT_NE(scale, nullptr);
        const auto* r = static_cast<const CImageProcess_Parameter_Scale*>(scale->pParameter);
        EXPECT_EQ(r->blUseYRateFraction, 1);
        EXPECT_EQ(r->dwYRateFraction[0], 150u);
        EXPECT_EQ(r->dwYRateFraction[1], t.Device().YRes);
    }
}

TEST(Boundaries, PerScanMode)
{
    CScanner s;
    Load(s, TestInquiry().set(117, 6).set(75, 12));
    struct Case {
        uint32_t mode;
        uint8_t bits;
        unsigned line, fw;
    } cases[] = {
        {kScanLineart, 1, 2, 32},     {kScanLineartDynamic, 1, 2, 32}, {kScanHalftone, 1, 2, 16},
        {kScanGray, 8, 4, 4},         {kScanGray, 4, 6, 12},           {kScanGray, 16, 1, 4},
        {kScanIR, 8, 4, 4},           {kScanUV, 4, 6, 12},             {kScanColor, 24, 8, 8},
        {kScanErrorDiffusion, 1, 2, 16}, {kScanColorJPEG1, 24, 16, 16}, {kScanColorJPEG3, 24, 16, 16},
        {kScanGrayJPEG, 8, 16, 16},   {kScanColorYCC422, 16, 1, 16},   {kScanGrayIR, 8, 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        s.NewScanParameter = Request(c.mode, c.bits, 300);
        EXPECT_EQ(s.GetLineBoundary(), c.line);
        EXPECT_EQ(s.GetPixelBoundaryFWSide(nullptr, &s.NewScanParameter), c.fw);
        EXPECT_EQ(s.GetPixelBoundaryAPSide(nullptr, &s.NewScanParameter), c.fw) << "no feature 28";
    }
    // Feature 28: the caller's side has fixed units.
    ModelUnderTest k("CKestrune");
    struct ApCase {
        uint32_t mode;
        uint8_t bits;
        unsigned unit;
    } ap[] = {{kScanLineart, 1, 8}, {kScanHalftone, 1, 8}, {kScanLineartDynamic, 1, 8}, {kScanErrorDiffusion, 1, 8},
              {kScanGray, 8, 1},    {kScanGray, 4, 2},     {kScanIR, 8, 1},           {kScanGrayJPEG, 4, 2},
              {kScanColor, 24, 1},  {kScanGrayIR, 8, 1}};
    for (const ApCase& c : ap) {
        SCANPARAMETER_UNION p = Request(c.mode, c.bits, 300);
        EXPECT_EQ(k.model->GetPixelBoundaryAPSide(&k.item, &p), c.unit) << c.mode;
    }
    // A line unit of 0 counts as 1.
    Load(s, TestInquiry().set(114, 0));
    s.NewScanParameter = Request(kScanColor, 24, 300);
    EXPECT_EQ(s.GetLineBoundary(), 1u);
}

TEST(Boundaries, TransferSize)
{
    std::unique_ptr<CScanner> s = MakeModel("CKestrune");
    struct Case {
        uint32_t mode;
        uint8_t bits;
        uint16_t method, ctrl;
        unsigned expected;
    } cases[] = {
        {kScanGray, 8, 1, 0, 87381},           {kScanColor, 24, 1, 0, 0x40000},     {kScanLineart, 1, 1, 0, 10922},
        {kScanColorJPEG2, 24, 1, 0, 0x40000},  {kScanGrayJPEG, 8, 1, 0, 0x40000},   {0x7000000, 1, 1, 0, 0x40000},
        {kScanColorYCC422, 16, 1, 0, 174762},
        {kScanGray, 8, 1, kCtrlContinuous, 300 * 300},  // continuous batch: one inch of lines
        {kScanGray, 8, 0, kCtrlContinuous, 87381},      // not from the feeder
        {kScanGray, 8, 4, kCtrlContinuous | kCtrlPage, 87381},
        {kScanColor, 24, 5, kCtrlContinuous, 0x40000},  // capped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        s->NewScanParameter = Request(c.mode, c.bits, 300, 300, c.method);
        s->NewScanParameter.CtrlMode = c.ctrl;
        EXPECT_EQ(s->GetTransferSize(), c.expected);
    }
    // Feature 31 takes the scaled size whatever the job.
    Device_Features f31[] = {31, 0};
    CScanner full(f31);
    full.dwTransferSize = 0x40000;
    full.NewScanParameter = Request(kScanGray, 8, 300, 300, 1);
    full.NewScanParameter.CtrlMode = kCtrlContinuous;
    EXPECT_EQ(full.GetTransferSize(), 87381u);
}

namespace {

// Runs in the private mount namespace: /tmp is a fresh tmpfs.
class DebugConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(private_mounts::Refusal().empty()) << private_mounts::Refusal();
        ASSERT_EQ(std::system("rm -rf /tmp/DrvLog"), 0);
    }
    void TearDown() override
    {
        if (private_mounts::Refusal().empty())
            std::system("rm -rf /tmp/DrvLog");
    }
    static void Conf(const std::string& text)
    {
        mkdir("/tmp/DrvLog", 0700);
        std::ofstream("/tmp/DrvLog/Debug.conf") << text;
    }
    static SCANPARAMETER_UNION Run(const char* name, uint32_t mode, uint8_t bits)
    {
        ModelUnderTest t(name, TestInquiry().grayDeviceJPEG().colorDeviceJPEG());
        t.Transform(Request(mode, bits, 300));
        return t.Device();
    }
};

}  // namespace

TEST_F(DebugConf, DeviceJPEGWithoutRawKey)
{
    std::strcpy(szSavePath, "/elsewhere/");
    SCANPARAMETER_UNION d = Run("CKestrune", kScanColor, 24);
    EXPECT_EQ(d.ScanMode, kScanColorJPEG2);
    EXPECT_EQ(d.BitsPerPixel, 24);
    EXPECT_EQ(d.Compression, 132);
    EXPECT_EQ(d.PixelNum, 2480u);
    EXPECT_EQ(d.LineNum, 3520u) << "device JPEG line unit 16";
    EXPECT_STREQ(szSavePath, "/elsewhere/") << "the save path is not the model's";
    std::strcpy(szSavePath, "/tmp/DrvLog/");

    d = Run("CGilvastGor", kScanGray, 8);
    EXPECT_EQ(d.ScanMode, kScanGrayJPEG);
    EXPECT_EQ(d.BitsPerPixel, 8);
    EXPECT_EQ(d.Compression, 132);
    // Software halftone scans gray, which the device then compresses.
    EXPECT_EQ(Run("CFarmundzu", kScanHalftone, 1).ScanMode, kScanGrayJPEG);
    // Without feature 65, or without the capability, the device sends raw data.
    EXPECT_EQ(Run("CZandrel", kScanColor, 24).ScanMode, kScanColor);
    EXPECT_EQ(Run("CMorquilFen", kScanGray, 8).ScanMode, kScanGray);
    ModelUnderTest noCap("CKestrune");
    noCap.Transform(Request(kScanColor, 24, 300));
    EXPECT_EQ(noCap.Device().ScanMode, kScanColor);
}

TEST_F(DebugConf, RawKeyKeepsRawData)
{
    struct Case {
        const char* text;
        uint32_t mode;
    } cases[] = {
        {"LLDScanRealRaw 1\n", kScanColor},
        {"DebugLevel 0\nLLDScanRealRaw 7\n", kScanColor},
        {"LLDScanRealRaw 0\n", kScanColorJPEG2},
        {"LLDScanRealRaw 1\nLLDScanRealRaw 0\n", kScanColorJPEG2},  // the last line counts
        {"LLDScanRealRaw x\n", kScanColorJPEG2},
        {"lldscanrealraw 1\n", kScanColorJPEG2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Conf(c.text);
        EXPECT_EQ(Run("CKestrune", kScanColor, 24).ScanMode, c.mode);
    }
    // A configuration others may write is not read.
    Conf("LLDScanRealRaw 1\n");
    chmod("/tmp/DrvLog/Debug.conf", 0666);
    EXPECT_EQ(Run("CKestrune", kScanColor, 24).ScanMode, kScanColorJPEG2);
}

TEST_F(DebugConf, LogLines)
{
    Conf("DebugLevel 1\nBufferedLog 0\n");
    InitializeDbg();
    CScanner s;
    std::vector<uint8_t> v3 = scansim::InquiryRecord().version(3).bytes();
    EXPECT_FALSE(s.SetInquiryData(v3.data()));
    ModelUnderTest t("CTorbesk");
    SCANPARAMETER_UNION p = Request(kScanColorYCC422, 16, 300);
    t.Transform(p);
    p.byBackgroundLines = 200;
    t.Transform(p);
    QX_WindowDataSet_VER2 w;
    t.model->GetWindowDescriptor(&t.item, &w);
    TerminateDbg();
    std::ifstream in("/tmp/DrvLog/QXDrv.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    for (const char* line : {"Error , not support inquiry version: 3\r\n", "Reset Background Line to 2\r\n",
                             "Reset Background Line to 100\r\n", "=>CScanner::GetWindowDescriptor\r\n",
                             "<=CScanner::GetWindowDescriptor\r\n"}) {
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line;
    }
    gdwDebugLevel = 0;
}
