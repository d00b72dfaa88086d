// SET WINDOW data and the gamma adjustments of the colour drop-out models.
#include <cstring>

#include "IoObject.h"
#include "ModelFixture.h"

namespace {

std::vector<uint8_t> Window(CScanner& s, const SCANPARAMETER_UNION& p)
{
    QX_WindowDataSet_VER2 w;
    std::memset(&w, 0xCC, sizeof w);
    s.GetWindowDescriptor(nullptr, &w, &p);
    return std::vector<uint8_t>(w.Data, w.Data + kWindowSize);
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = GetCurrentCtrlID();
        SetCurrentCtrlID(0x0102);
    }
    void TearDown() override { SetCurrentCtrlID(saved_); }
    CScanner s;

private:
    uint16_t saved_ = 0;
};

SCANPARAMETER_UNION SimplexColor()
{
    SCANPARAMETER_UNION p = Request(kScanColor, 24, 300);
    p.Left = 10;
    p.Top = 20;
    p.LineNum = 3512;
    p.Contrast = 140;
    p.Brightness = 100;
    p.Highlight = 230;
    p.Shadow = 20;
    p.SpeedMode = 1;
    p.DitherIndex = 0;
    p.Threshold = 128;
    p.JobPages = 3;
    p.byBackgroundLines = 1;
    p.WindowWord66 = 0xBEEF;
    return p;
}

}  // namespace

TEST_F(WindowTest, SimplexColorGolden)
{
    const std::vector<uint8_t> expected = {
        0x01, 0x02, 0x02, 0x00, 0x60, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x14, 0x00,  // 0
        0x00, 0x09, 0xB0, 0x00, 0x00, 0x0D, 0xB4, 0x01, 0x2C, 0x01, 0x2C, 0x00, 0x00, 0x09, 0xB0, 0x00,  // 16
        0x00, 0x0D, 0xB8, 0x00, 0x00, 0x1D, 0x10, 0x00, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00,  // 32
        0x00, 0x00, 0x0C, 0xE4, 0x00, 0xE6, 0x14, 0x20, 0x80, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x05,  // 48
        0x00, 0x00, 0xBE, 0xEF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 64
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 80
    };
    EXPECT_EQ(Window(s, SimplexColor()), expected);
    // Without a record the device-side parameters are used.
    s.NewScanParameter = SimplexColor();
    QX_WindowDataSet_VER2 w;
    s.GetWindowDescriptor(nullptr, &w);
    EXPECT_EQ(std::vector<uint8_t>(w.Data, w.Data + kWindowSize), expected);
}

TEST_F(WindowTest, DuplexLineartGolden)
{
    SCANPARAMETER_UNION p = Request(kScanLineartDynamic, 1, 200, 2480, kMethodFeederDuplex);
    p.PixelNum = 1664;
    p.Contrast = p.Brightness = 128;
    p.DitherIndex = 3;
    p.Highlight = 255;
    p.Shadow = 0;
    p.SpeedMode = 2;
    p.ColorFilter = 2;
    p.Invert = 1;
    p.Threshold = 100;
    p.CtrlMode = kCtrlContinuous;
    p.JobPages = 5;
    p.DetectFeedLength = 3600;
    p.byBackgroundLines = 2;
    p.ExtParam0 = 0x18FAD;
    const std::vector<uint8_t> expected = {
        0x01, 0x02, 0x02, 0x00, 0x60, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0
        0x00, 0x09, 0xB0, 0x00, 0x00, 0x0D, 0xB4, 0x00, 0xC8, 0x00, 0xC8, 0x00, 0x00, 0x06, 0x80, 0x00,  // 16
        0x00, 0x09, 0x22, 0x00, 0x00, 0x00, 0xD0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00,  // 32
        0x00, 0x00, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x45, 0x64, 0x00, 0x03, 0x02, 0x00, 0x5C, 0x9B, 0xBC,  // 48
        0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 64
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 80
    };
    EXPECT_EQ(Window(s, p), expected);
}

TEST_F(WindowTest, JobPagesAndControlBytes)
{
    struct Case {
        uint16_t method;
        uint32_t pages;
        uint16_t window;
    } pages[] = {{kMethodFeederDuplex, 3, 2}, {kMethodFeederDuplex, 4, 2}, {kMethodFeederDuplex, 0, 0},
                 {kMethodFeederFront, 3, 3},  {kMethodFlatbed, 70000, 70000 & 0xFFFF}};
    for (const Case& c : pages) {
        SCANPARAMETER_UNION p = SimplexColor();
        p.ScanMethod = c.method;
        p.JobPages = c.pages;
        std::vector<uint8_t> w = Window(s, p);
        EXPECT_EQ(w[57] << 8 | w[58], c.window) << c.pages;
    }
    SCANPARAMETER_UNION p = SimplexColor();
    p.ExtParam0 = 0x1A0;
    p.CtrlMode = 0;
    std::vector<uint8_t> w = Window(s, p);
    EXPECT_EQ(w[62], 0x88);
    EXPECT_EQ(w[63], 0x05);
    // Skew action bits 8-6 and multi-feed bits 5-4 of ExtParam0.
    const uint8_t skew[8] = {0x00, 0xA0, 0xE0, 0xC0, 0x80, 0x80, 0x80, 0x80};
    const uint8_t feed[4] = {0x00, 0x0C, 0x08, 0x00};
    for (uint32_t v = 0; v < 8; ++v) {
        p.ExtParam0 = v << 6;
        EXPECT_EQ(Window(s, p)[62], skew[v]) << v;
    }
    for (uint32_t v = 0; v < 4; ++v) {
        p.ExtParam0 = v << 4;
        EXPECT_EQ(Window(s, p)[62], feed[v]) << v;
    }
    p.ExtParam0 = 0;
    p.CtrlMode = kCtrlPage;
    EXPECT_EQ(Window(s, p)[63], 0x04);
    p.ExtParam0 = 0x1000 | 0x2000;
    EXPECT_EQ(Window(s, p)[64], 0x60);
}

TEST_F(WindowTest, FormatBytes)
{
    struct Case {
        uint32_t mode;
        uint8_t bits;
        uint16_t ctrl, compression;
        uint32_t format;
        uint8_t b45, b46, b47;
    } cases[] = {
        {kScanLineart, 1, 0, 0, 0x1, 0, 0, 0},        {kScanHalftone, 1, 0, 0, 0x2, 0, 0, 0},
        {kScanErrorDiffusion, 1, 0, 0, 0x4, 0, 0, 0}, {kScanGray, 4, 0, 0, 0x8, 0, 0, 0},
        {kScanGray, 8, 0, 0, 0x10, 0, 0, 0},          {kScanGray, 16, 0, 0, 0x20, 0, 0, 0},
        {kScanGray, 12, 0, 0, 0, 0, 0, 0},            {kScanColor, 8, 0, 0, 0x40, 0, 0, 0},
        {kScanColor, 32, 0, 0, 0x100, 0, 0, 0},       {kScanColor, 48, 0, 0, 0x200, 0, 0, 0},
        {kScanColor, 16, 0, 0, 0, 0, 0, 0},           {kScanIR, 8, 0, 0, 0x400, 0, 0, 0},
        {kScanUV, 8, 0, 0, 0x800, 0, 0, 0},           {kScanColorYCC422, 16, 0, 0, 0, 1, 1, 0},
        {kScanColorYCC422, 16, 2, 0, 0, 2, 1, 0},     {kScanColorYCC420, 12, 0, 0, 0, 1, 2, 0},
        {kScanColorJPEG1, 24, 0, 0x184, 0x80, 3, 1, 0x84}, {kScanColorJPEG2, 24, 2, 132, 0x80, 4, 2, 132},
        {kScanColorJPEG3, 24, 0, 50, 0x80, 3, 3, 50}, {kScanGrayJPEG, 8, 0, 132, 0x10, 3, 4, 132},
        {0x7000001, 1, 0, 9, 0x2, 5, 0, 0},           {0x7000000, 1, 2, 0, 0x1, 6, 0, 0},
        {kScanColorIR, 24, 2, 9, 0x80, 0, 0, 0},      {0x0F, 8, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SCANPARAMETER_UNION p = SimplexColor();
        p.ScanMode = c.mode;
        p.BitsPerPixel = c.bits;
        p.CtrlMode = c.ctrl;
        p.Compression = c.compression;
        std::vector<uint8_t> w = Window(s, p);
        EXPECT_EQ(uint32_t(w[39] << 24 | w[40] << 16 | w[41] << 8 | w[42]), c.format);
        EXPECT_EQ(w[45], c.b45);
        EXPECT_EQ(w[46], c.b46);
        EXPECT_EQ(w[47], c.b47);
        EXPECT_EQ(w[70], 0);
    }
}

TEST(Gamma, MakeSpecialGamma)
{
    unsigned char identity[256], out[256];
    for (int i = 0; i < 256; ++i)
        identity[i] = static_cast<unsigned char>(i);
    CTorbesk_OstwickColorDrop::MakeSpecialGamma(identity, out, 1.0, 0, 0, 255, 0);
    EXPECT_EQ(std::memcmp(out, identity, 256), 0);
    CFarmundzu::MakeSpecialGamma(identity, out, 2.0, 0, 0, 255, 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[64], 128);
    EXPECT_EQ(out[255], 255);
    // Margin 10, black 51, white 204: the levels run from 57 to 198, then shift by -5.
    CFarmundzu::MakeSpecialGamma(identity, out, 1.0, -5, 10, 204, 51);
    EXPECT_EQ(out[56], 0);
    EXPECT_EQ(out[58], 0);
    EXPECT_EQ(out[100], 72);
    EXPECT_EQ(out[197], 248);
    EXPECT_EQ(out[198], 250);
    // White 0: every level is white, nothing divides by zero.
    CFarmundzu::MakeSpecialGamma(identity, out, 1.0, 0, 0, 0, 0);
    EXPECT_EQ(out[0], 255);
}

namespace {

std::vector<unsigned char> Descending(unsigned size)
{
    std::vector<unsigned char> t(size);
    for (unsigned i = 0; i < size; ++i)
        t[i] = static_cast<unsigned char>(255 - i * 256 / size);
    return t;
}

// Entry i through the table stretched to `white`, then shifted by `offset`.
unsigned Level(unsigned i, unsigned white, unsigned offset)
{
    const unsigned level = i < white ? i * 255 / white : 255;
    return std::min(255u, level + offset);
}

}  // namespace

TEST(Gamma, OstwickColorDropFormula)
{
    std::unique_ptr<CScanner> s = MakeModel("CTorbesk_OstwickColorDrop");
    struct Case {
        uint32_t mode;
        uint8_t filter;
        unsigned white, offset;
    } cases[] = {
        {kScanLineart, 2, 160, 30},       {kScanHalftone, 3, 168, 30}, {kScanLineartDynamic, 2, 160, 30},
        {kScanErrorDiffusion, 3, 168, 30}, {kScanGray, 2, 220, 0},     {kScanGrayJPEG, 3, 232, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SCANPARAMETER_UNION p = Request(c.mode, 8, 300);
        p.ColorFilter = c.filter;
        const std::vector<unsigned char> src = Descending(256);
        std::vector<unsigned char> t = src;
        s->AdjustSendingGammaTable(t.data(), 0, 256, &p);
        for (unsigned i = 0; i < 256; ++i)
            ASSERT_EQ(t[i], src[Level(i, c.white, c.offset)]) << i;
        // A 512-byte table by the first byte of each entry.
        const std::vector<unsigned char> wide = Descending(512);
        std::vector<unsigned char> w = wide;
        s->AdjustSendingGammaTable(w.data(), 1, 512, &p);
        for (unsigned i = 0; i < 256; ++i) {
            ASSERT_EQ(w[2 * i], wide[2 * Level(i, c.white, c.offset)]) << i;
            ASSERT_EQ(w[2 * i + 1], wide[2 * i + 1]) << i;
        }
    }
    // Lineart with ColorFilter 2, as the entries read: src[min(255, i x 255 / 160 + 30)], src[255] above.
    SCANPARAMETER_UNION p = Request(kScanLineart, 1, 300);
    p.ColorFilter = 2;
    const std::vector<unsigned char> src = Descending(256);
    std::vector<unsigned char> t = src;
    s->AdjustSendingGammaTable(t.data(), 0, 256, &p);
    EXPECT_EQ(t[0], src[30]);
    EXPECT_EQ(t[100], src[189]);
    EXPECT_EQ(t[159], src[255]);
    EXPECT_EQ(t[160], src[255]);

    // Left alone: filter 0 or 1, colour, another table size, and models without the override.
    struct Same {
        uint32_t mode;
        uint8_t filter;
        unsigned size;
    } same[] = {{kScanLineart, 1, 256}, {kScanLineart, 0, 256}, {kScanLineart, 4, 256},
                {kScanColor, 2, 256},   {kScanGray, 2, 1024}};
    for (const Same& c : same) {
        p = Request(c.mode, 8, 300);
        p.ColorFilter = c.filter;
        const std::vector<unsigned char> before = Descending(c.size);
        std::vector<unsigned char> after = before;
        s->AdjustSendingGammaTable(after.data(), 0, c.size, &p);
        EXPECT_EQ(after, before) << c.mode << " " << int(c.filter);
    }
    for (const char* name : {"CTorbesk", "CKestrune", "CYorvesk"}) {
        std::unique_ptr<CScanner> other = MakeModel(name);
        p = Request(kScanLineart, 1, 300);
        p.ColorFilter = 2;
        std::vector<unsigned char> after = src;
        other->AdjustSendingGammaTable(after.data(), 0, 256, &p);
        EXPECT_EQ(after, src) << name;
    }
}

TEST(Gamma, FarmundzuSecondBytes)
{
    std::unique_ptr<CScanner> s = MakeModel("CFarmundzu");
    struct Case {
        uint32_t mode;
        uint8_t filter;
        unsigned white, offset;
        bool changes;
    } cases[] = {
        {kScanGray, 1, 105, 31, true},  {kScanGray, 2, 71, 21, true},    {kScanGray, 3, 75, 15, true},
        {kScanLineart, 2, 255, 0, true}, {kScanHalftone, 3, 255, 0, true}, {kScanGray, 0, 0, 0, false},
        {kScanColor, 1, 0, 0, false},   {kScanGrayJPEG, 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " filter " + std::to_string(c.filter));
        SCANPARAMETER_UNION p = Request(c.mode, 8, 300);
        p.ColorFilter = c.filter;
        const std::vector<unsigned char> wide = Descending(512);
        std::vector<unsigned char> w = wide;
        s->AdjustSendingGammaTable(w.data(), 2, 512, &p);
        for (unsigned i = 0; i < 256; ++i) {
            ASSERT_EQ(w[2 * i], wide[2 * i]) << i;
            const unsigned level = c.changes ? Level(i, c.white, c.offset) : i;
            ASSERT_EQ(w[2 * i + 1], wide[2 * level + 1]) << i;
        }
        // A 256-byte table stays as it is.
        const std::vector<unsigned char> narrow = Descending(256);
        std::vector<unsigned char> n = narrow;
        s->AdjustSendingGammaTable(n.data(), 2, 256, &p);
        EXPECT_EQ(n, narrow);
    }
}
