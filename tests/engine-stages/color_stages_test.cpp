// Error diffusion, the Voske YCC conversions and the Brisoll colour pack run as
// one-stage chains against references written here, one pixel at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "StageRun.h"

namespace {

using namespace stage_run;

class ColorStages : public ChainAllocationsTest {};

// Error diffusion of a page fed in blocks of the given line counts (the rest
// in one block): bit 1 = black, one bit stream per block.
Bytes Diffused(const Bytes& page, uint32_t w, const std::vector<uint32_t>& cuts)
{
    // The division drops a part line at the end of the page.
    const int64_t lines = int64_t(page.size() / w);
    // Errors of the page; those above the first line and left of the first
    // pixel are -1.
    std::vector<std::vector<int>> err(size_t(lines), std::vector<int>(w, 0));
    // Errors are kept for the whole page, so the first line of a block still receives those of the
    // block before it. The row and column outside the page read as -1, not 0, which matters for
    // the very first pixel: (-1 - 5 - 3 - 7) / 16 = -1.
    auto e = [&](int64_t x, int64_t y) { return x < 0 || y < 0 ? -1 : err[size_t(y)][size_t(x)]; };
    Bytes out;
    int64_t first = 0;
    for (size_t c = 0; first < lines; ++c) {
        // A count of 0 gives an empty block: lastLine falls before first, no pixel is visited and
        // no byte is written.
        const int64_t n = c < cuts.size() ? std::min<int64_t>(cuts[c], lines - first) : lines - first;
        const int64_t lastLine = first + n - 1;
        // Collected per block, not per line, so lines whose width is not a multiple of 8 run on
        // without padding.
        std::vector<int> black;
        for (int64_t y = first; y <= lastLine; ++y)
            for (int64_t x = 0; x < w; ++x) {
                auto inv = [&](int64_t px, int64_t py) { return 255 - page[size_t(py) * w + size_t(px)]; };
                const int64_t by = y < lastLine ? y + 1 : y;  // the block's last line is its own line below
                const int64_t rx = x + 1 < w ? x + 1 : x;      // the last pixel is its own right neighbour
                // D is the pixel, R its right neighbour, E the one below and F the one below
                // right, all inverted so that 255 is black.
                const int D = inv(x, y), R = inv(rx, y), E = inv(x, by), F = inv(rx, by);
                const int a = std::abs(D - E) + std::abs(F - E) + std::abs(D - R) + std::abs(F - R);
                int carried = 0;
                // In flat areas the sum is small and the neighbours' errors are carried in; above
                // 70 the pixel counts as an edge and is judged by its own value alone, which keeps
                // edges sharp.
                if (a <= 70) {
                    const bool lastPixel = x + 1 == w;
                    // The last pixel has no neighbour up and to the right. It uses the one up and
                    // to the left for all three places above, which then weighs 1 + 5 + 3 = 9
                    // against 7 for the left pixel.
                    const int up = lastPixel ? e(x - 1, y - 1) : e(x, y - 1);
                    const int upRight = lastPixel ? e(x - 1, y - 1) : e(x + 1, y - 1);
                    // The weights add up to 16, and the division cuts toward zero: a sum of -9
                    // carries 0, while -16 carries -1.
                    carried = (e(x - 1, y - 1) + 5 * up + 3 * upRight + 7 * e(x - 1, y)) / 16;
                }
                const int v = D + carried;
                int error;
                // Outside 0 to 255 the excess is discarded and the error is 0, so it can't build
                // up along a line.
                if (v > 255) {
                    black.push_back(1);
                    error = 0;
                } else if (v < 0) {
                    black.push_back(0);
                    error = 0;
                } else if (v >= 128) {
                    black.push_back(1);
                    // The error is the value less what was printed: 200 prints black and leaves
                    // -55, while 100 prints white and leaves 100.
                    error = v - 255;
                } else {
                    black.push_back(0);
                    error = v;
                }
                err[size_t(y)][size_t(x)] = error;
            }
        // The first pixel lands in the top bit. Bits short of a full byte at the end of the block
        // are dropped: three lines of 7 pixels are 21 bits, which give 2 bytes and lose 5 bits.
        // This is one reason the output depends on the cuts.
        for (size_t i = 0; i + 8 <= black.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t b = 0; b < 8; ++b)
                byte = uint8_t(byte << 1 | black[i + b]);
            out.push_back(byte);
        }
        first += n;
    }
    return out;
}

// A page of smooth gradients with some noise, so both sides of the activity
// limit occur.
Bytes SmoothPage(uint32_t w, uint32_t lines, uint32_t seed)
{
    const Bytes noise = Random(size_t(w) * lines, seed);
    Bytes page(noise.size());
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            // The level rises by 3 a pixel and 5 a line. With the 0 to 8 added below, the four
            // differences come to at most 48, under the limit of 70; the wrap at 256 and the dark
            // specks can go over it.
            const int base = int((x * 3 + y * 5 + seed) % 256);
            // Roughly one pixel in eleven (24 of 256 noise values) becomes a dark speck of 0 to
            // 23.
            page[i] = noise[i] < 24 ? noise[i] : uint8_t(std::min(255, base + noise[i] % 9));
        }
    return page;
}

TEST_F(ColorStages, ErrorDiffusion)
{
    // The sets cover one whole block, growing blocks, an empty block in the middle and single
    // lines; whatever the counts leave of the 11 lines follows as a last block.
    const std::vector<std::vector<uint32_t>> cutSets = {{}, {1, 2, 3}, {4, 1, 0, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}};
    for (uint32_t w : kWidths)
        for (bool noisy : {false, true}) {
            SCOPED_TRACE(testing::Message() << w << (noisy ? " noisy" : " smooth"));
            const uint32_t lines = 11;
            const Bytes page = noisy ? Random(size_t(w) * lines, w) : SmoothPage(w, lines, w);
            CImageProcess_Parameter_Pixel p = {w};
            CImageProcess chain;
            CImageProcess_InitializeParameter step = {kStageGray8ToErrorDiffusion, &p};
            ASSERT_TRUE(chain.Initialize(1, &step));
            // The caller's record may change after the chain is built.
            p.Pixel = w + 1;
            for (const auto& cuts : cutSets) {
                SCOPED_TRACE(cuts.size());
                // Without the reset the errors of the last page's final line would flow into the
                // first line of the next, which the reference starts afresh.
                ASSERT_TRUE(chain.Reset());
                EXPECT_EQ(RunInCuts(chain, page, w, cuts), Diffused(page, w, cuts));
            }
        }
    // White gives white bits only, black black ones, on every line.
    for (uint8_t level : {255, 0}) {
        CImageProcess_Parameter_Pixel p = {16};
        Bytes out;
        ASSERT_EQ(RunStage(kStageGray8ToErrorDiffusion, &p, Bytes(16 * 12, level), &out), 0);
        // Sixteen pixels are 2 bytes a line. Black shows that the -1 border does no harm: the
        // first pixel is 255 - 1 = 254, prints black and leaves -1, and the same sum repeats for
        // every pixel after it.
        EXPECT_EQ(out, Bytes(2 * 12, level ? 0x00 : 0xFF)) << int(level);
    }
    // A part line is left out.
    CImageProcess_Parameter_Pixel p = {8};
    // Three lines of 8 and 5 stray bytes; the output must equal that of the first 24 bytes.
    const Bytes page = Random(8 * 3 + 5, 9);
    Bytes out;
    ASSERT_EQ(RunStage(kStageGray8ToErrorDiffusion, &p, page, &out), 0);
    EXPECT_EQ(out, Diffused(Bytes(page.begin(), page.begin() + 24), 8, {}));
}

struct YCCParts {
    double r, g, b;
};
// The second set adds up to 0.951, not 1, so a stage that assumed or forced a sum of 1 would
// differ from the references.
const YCCParts kParts[] = {{0.299, 0.587, 0.114}, {0.25, 0.587, 0.114}, {0.5, 0.25, 0.25}};

// The tables come as one flat run of 4 x 256 bytes, filled in from the first table on. Without
// them the tables stay zero, which is fine as long as gamma is off.
CImageProcess_Parameter_YCCToC24 ToColorRecord(uint32_t w, const YCCParts& parts, bool gamma, const Bytes& tables)
{
    CImageProcess_Parameter_YCCToC24 p = {};
    p.Pixel = w;
    p.fYCCRPart = parts.r;
    p.fYCCGPart = parts.g;
    p.fYCCBPart = parts.b;
    p.blApplyGamma = gamma;
    if (!tables.empty())
        std::copy(tables.begin(), tables.end(), &p.bGammaTable[0][0]);
    return p;
}

// Voske YCC to colour: per pair of lines, groups Y(x,y) Y(x,y+1) Y(x+1,y)
// Y(x+1,y+1) Cr Cb become two RGB lines of 2 x (w / 2) pixels.
Bytes ToColor(const Bytes& in, const CImageProcess_Parameter_YCCToC24& p)
{
    const double fr = p.fYCCRPart, fg = p.fYCCGPart, fb = p.fYCCBPart;
    // Coefficients are whole numbers scaled by 2000 and cut toward zero, and the reference must
    // cut at the same points to match byte for byte. With a red part of 0.25, CR is 1.5 x 2000 =
    // 3000 and GR is -1277.68 cut to -1277.
    const int64_t CR = int64_t((2 - 2 * fr) * 2000), CB = int64_t((2 - 2 * fb) * 2000);
    const int64_t GR = int64_t(-2 * fr * (1 - fr) / fg * 2000), GB = int64_t(-2 * fb * (1 - fb) / fg * 2000);
    // An odd width loses its last pixel: width 7 gives 3 groups, 18 input bytes for a pair of
    // lines and 6 pixels in each output line.
    const size_t groups = p.Pixel / 2, outWidth = 2 * groups;
    const size_t pairs = in.size() / (6 * groups);
    Bytes out(pairs * 2 * outWidth * 3);
    auto clamp = [](int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (size_t pr = 0; pr < pairs; ++pr)
        for (size_t g = 0; g < groups; ++g) {
            const uint8_t* q = &in[(pr * groups + g) * 6];
            const int64_t cr = q[4] - 128, cb = q[5] - 128;
            // The four Y run down the columns first, so k = 1 is the pixel below the first one,
            // not the one to its right.
            const size_t xs[4] = {2 * g, 2 * g, 2 * g + 1, 2 * g + 1}, ys[4] = {0, 1, 0, 1};
            for (int k = 0; k < 4; ++k) {
                const int64_t Y = q[k];
                // All four pixels share one Cr and Cb. With CR 3000, Y 100 and Cr 138 the red is
                // (200000 + 3000 x 10) / 2000 = 115.
                uint8_t rgb[3] = {clamp((2000 * Y + CR * cr) / 2000), clamp((2000 * Y + GR * cr + GB * cb) / 2000),
                                  clamp((2000 * Y + CB * cb) / 2000)};
                for (int c = 0; c < 3; ++c) {
                    if (p.blApplyGamma)
                        rgb[c] = p.bGammaTable[c + 1][rgb[c]];
                    out[((2 * pr + ys[k]) * outWidth + xs[k]) * 3 + size_t(c)] = rgb[c];
                }
            }
        }
    return out;
}

// Colour to Voske YCC: per 2 x 2 block of a pair of lines, the four Y, then
// the mean Cr and Cb, each held at -1 at most before the mean.
Bytes ToYCC(const Bytes& in, uint32_t w, const YCCParts& parts)
{
    const size_t line = size_t(w) * 3, pairs = in.size() / line / 2;
    Bytes out;
    // The bound leaves out the last column of an odd width, just as the whole-number count of
    // pairs leaves out an odd last line.
    for (size_t pr = 0; pr < pairs; ++pr)
        for (size_t x = 0; x + 1 < w; x += 2) {
            int64_t crs = 0, cbs = 0;
            const size_t cols[4] = {x, x, x + 1, x + 1}, rows[4] = {2 * pr, 2 * pr + 1, 2 * pr, 2 * pr + 1};
            for (int k = 0; k < 4; ++k) {
                const uint8_t* px = &in[rows[k] * line + cols[k] * 3];
                const double Y = parts.r * px[0] + parts.g * px[1] + parts.b * px[2];
                // Subtracting 128 moves chroma into the negatives, and the cast to a byte later
                // adds 256, which gives the usual centre of 128. Pure red with part 0.299 gives
                // 127.5 - 128 = -0.5, cut to 0; the limit of -1 turns that into byte 255, where 0
                // would mean the opposite colour.
                crs += std::min<int64_t>(int64_t(std::trunc((px[0] - Y) / (2 - 2 * parts.r) - 128)), -1);
                cbs += std::min<int64_t>(int64_t(std::trunc((px[2] - Y) / (2 - 2 * parts.b) - 128)), -1);
                out.push_back(uint8_t(Y < 0 ? 0 : Y > 255 ? 255 : int(Y)));
            }
            // Each of the four terms is -1 or less, so the mean can't reach 0 and wrap either.
            out.push_back(uint8_t(crs / 4));
            out.push_back(uint8_t(cbs / 4));
        }
    return out;
}

TEST_F(ColorStages, VoskeYCCToColor24)
{
    const Bytes tables = Random(4 * 256, 31);
    for (uint32_t w : {2u, 7u, 8u, 2551u})
        for (const YCCParts& parts : kParts)
            for (bool gamma : {false, true}) {
                SCOPED_TRACE(testing::Message() << w << " parts " << parts.r << (gamma ? " gamma" : ""));
                auto p = ToColorRecord(w, parts, gamma, tables);
                // Three pairs of lines and a part pair, left out.
                const Bytes in = Random(size_t(w / 2) * 6 * 3 + 5, w + uint32_t(parts.r * 100) + gamma);
                Bytes out;
                CImageProcess chain;
                CImageProcess_InitializeParameter step = {kStageVoskeYCCToColor24, &p};
                ASSERT_TRUE(chain.Initialize(1, &step));
                // The reference works from this copy, because the record the stage was built from
                // is overwritten next.
                const auto kept = p;
                // The caller's record may change after the chain is built.
                std::fill(&p.bGammaTable[0][0], &p.bGammaTable[0][0] + sizeof p.bGammaTable, 0);
                p.fYCCRPart = 0.9;
                // With a line of 1 byte and no cuts, the whole input, stray bytes included, goes
                // in as one block.
                EXPECT_EQ(RunInCuts(chain, in, 1, {}), ToColor(Bytes(in.begin(), in.end() - 5), kept));
            }
    // Y 255 with Cr 255 stays red at 255.
    auto p = ToColorRecord(2, kParts[0], false, {});
    Bytes out;
    // Cr 255 is 127 above the centre, so the red sum is about 433. It has to be clamped; cut down
    // to a byte it would come out as a much darker red.
    ASSERT_EQ(RunStage(kStageVoskeYCCToColor24, &p, Bytes{255, 255, 255, 255, 255, 128}, &out), 0);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out, ToColor(Bytes{255, 255, 255, 255, 255, 128}, p));
}

TEST_F(ColorStages, Color24ToVoskeYCC)
{
    for (uint32_t w : {2u, 7u, 8u, 2551u})
        for (const YCCParts& parts : kParts)
            for (uint32_t lines : {4u, 5u}) {
                SCOPED_TRACE(testing::Message() << w << " parts " << parts.r << " lines " << lines);
                CImageProcess_Parameter_C24ToVoskeYCC p = {w, parts.r, parts.g, parts.b};
                // At width 7, five lines are 105 bytes, of which two pairs of 3 groups come out:
                // 36 bytes.
                const Bytes in = Random(size_t(w) * 3 * lines, w + lines);
                Bytes out;
                ASSERT_EQ(RunStage(kStageColor24ToVoskeYCC, &p, in, &out), 0);
                // An odd last line is left out.
                EXPECT_EQ(out.size(), size_t(w / 2) * 6 * (lines / 2));
                EXPECT_EQ(out, ToYCC(in, w, parts));
            }
    // Saturated primaries keep their chroma at the top of the range.
    CImageProcess_Parameter_C24ToVoskeYCC p = {2, 0.299, 0.587, 0.114};
    Bytes out;
    ASSERT_EQ(RunStage(kStageColor24ToVoskeYCC, &p, Bytes{255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0}, &out), 0);
    // Y is 0.299 x 255 = 76.2, cut to 76. Cb is -76.245 / 1.772 - 128 = -171.03, cut to -171,
    // which is 85 as a byte.
    EXPECT_EQ(out, (Bytes{76, 76, 76, 76, 255, 85}));
}

TEST_F(ColorStages, YCCRoundTripKeepsHue)
{
    struct Case {
        uint8_t r, g, b;
        int strong;  // the channel that stays near 255
    } cases[] = {{255, 0, 0, 0}, {0, 0, 255, 2}, {0, 255, 0, 1}};
    for (const YCCParts& parts : {kParts[0], kParts[1]})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << int(c.r) << " " << int(c.g) << " " << int(c.b) << " parts " << parts.r);
            CImageProcess_Parameter_C24ToVoskeYCC to = {4, parts.r, parts.g, parts.b};
            auto back = ToColorRecord(4, parts, false, {});
            // The output of the first stage is the input of the second, so both must agree on the
            // order within a group and on the centre of the chroma.
            CImageProcess_InitializeParameter steps[] = {{kStageColor24ToVoskeYCC, &to}, {kStageVoskeYCCToColor24, &back}};
            CImageProcess chain;
            ASSERT_TRUE(chain.Initialize(2, steps));
            Bytes in;
            // Eight pixels are two lines of 4, one full pair, and the width is even, so nothing is
            // left out and the size comes back unchanged.
            for (int i = 0; i < 8; ++i)
                in.insert(in.end(), {c.r, c.g, c.b});
            uint8_t* data = nullptr;
            uint32_t size = 0;
            ASSERT_TRUE(chain.Process(in.data(), uint32_t(in.size()), &data, &size));
            ASSERT_EQ(size, in.size());
            for (uint32_t i = 0; i < size; i += 3)
                for (int ch = 0; ch < 3; ++ch) {
                    // The margins allow for rounding and for parts that don't add up to 1: with
                    // the second set pure green returns as about 241. Chroma that wrapped around
                    // would miss them by far.
                    if (ch == c.strong)
                        EXPECT_GE(data[i + ch], 200) << i;
                    else
                        EXPECT_LE(data[i + ch], 60) << i;
                }
        }
}

TEST_F(ColorStages, BrisollColorPack)
{
    for (uint32_t w : kWidths) {
        SCOPED_TRACE(w);
        CImageProcess_Parameter_Pixel p = {w};
        // The extra w bytes are a third of a sixth line, which must not reach the output.
        const Bytes in = Random(size_t(w) * 3 * kLines + w, w + 3);
        Bytes out, want;
        for (size_t y = 0; y < kLines; ++y)
            for (size_t x = 0; x < w; ++x)
                for (size_t c = 0; c < 3; ++c)
                    want.push_back(in[y * 3 * w + c * w + x]);
        ASSERT_EQ(RunStage(kStageBrisollColorPack, &p, in, &out), 0);
        EXPECT_EQ(out, want);
    }
}

// Block sizes in whole units of `unit` lines, drawn at random.
std::vector<uint32_t> RandomCuts(uint32_t lines, uint32_t unit, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> cuts;
    for (uint32_t done = 0; done < lines;) {
        // Draws 0 to 3 units, so empty blocks occur too; the limit makes the counts add up to
        // exactly the given lines.
        const uint32_t n = std::min(lines - done, unit * uint32_t(rng() % 4));
        cuts.push_back(n);
        done += n;
    }
    return cuts;
}

TEST_F(ColorStages, PagesInRandomCuts)
{
    const uint32_t w = 9, lines = 24;
    auto ycc = ToColorRecord(w, kParts[1], true, Random(1024, 8));
    CImageProcess_Parameter_C24ToVoskeYCC toYcc = {w, 0.25, 0.587, 0.114};
    CImageProcess_Parameter_Pixel px = {w};
    struct Case {
        uint32_t id;
        void* record;
        uint32_t line;  // input bytes of one line (a pair of lines for 4:2:0 data)
        uint32_t unit;  // lines a block must keep together
    } cutFree[] = {{kStageVoskeYCCToColor24, &ycc, w / 2 * 6, 1},
                   {kStageColor24ToVoskeYCC, &toYcc, 3 * w, 1},  // an odd line waits for the next block
                   {kStageBrisollColorPack, &px, 3 * w, 1}};
    for (const Case& c : cutFree)
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << c.id << " seed " << seed);
            const Bytes page = Random(size_t(c.line) * lines, seed + c.id);
            CImageProcess chain;
            CImageProcess_InitializeParameter step = {c.id, c.record};
            ASSERT_TRUE(chain.Initialize(1, &step));
            const Bytes whole = RunInCuts(chain, page, c.line, {});
            // Runs on without a reset after the first page. That works because 24 lines are an
            // even number, so no single line is still waiting when the page ends.
            EXPECT_EQ(RunInCuts(chain, page, c.line, RandomCuts(lines, c.unit, seed)), whole);
            ASSERT_TRUE(chain.Reset());
            EXPECT_EQ(RunInCuts(chain, page, c.line, {}), whole);
        }
    // Error diffusion follows its cuts; again the same after a reset.
    const Bytes page = SmoothPage(w, lines, 4);
    CImageProcess chain;
    CImageProcess_InitializeParameter step = {kStageGray8ToErrorDiffusion, &px};
    ASSERT_TRUE(chain.Initialize(1, &step));
    for (uint32_t seed : {1u, 2u, 3u}) {
        const std::vector<uint32_t> cuts = RandomCuts(lines, 1, seed);
        // The reference is worked out anew for each set of cuts, as there is no one result for the
        // whole page to compare with.
        const Bytes want = Diffused(page, w, cuts);
        EXPECT_EQ(RunInCuts(chain, page, w, cuts), want) << seed;
        ASSERT_TRUE(chain.Reset());
        EXPECT_EQ(RunInCuts(chain, page, w, cuts), want) << seed;
        ASSERT_TRUE(chain.Reset());
    }
}

TEST_F(ColorStages, RefusalsAndFailures)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Three bytes a pixel at width 0x60000000 make a line of 0x120000000 bytes, more than 32 bits
    // can hold.
    CImageProcess_Parameter_Pixel zero = {0}, wide = {0x60000000u}, widest = {0xFFFFFFFFu};
    // Width 1 has no pair of pixels to form a group, and at 0x30000000 two colour lines need
    // 0x120000000 bytes. A green part of 0 would be a divisor of zero, and 1e-9 makes the scaled
    // red-to-green coefficient about -8.4e11, far beyond 32 bits.
    auto ycc1 = ToColorRecord(1, kParts[0], false, {}), yccWide = ToColorRecord(0x30000000u, kParts[0], false, {}),
         greenZero = ToColorRecord(8, {0.299, 0, 0.114}, false, {}), yccNan = ToColorRecord(8, {nan, 0.587, 0.114}, false, {}),
         yccHuge = ToColorRecord(8, {0.299, 1e-9, 0.114}, false, {});
    CImageProcess_Parameter_C24ToVoskeYCC to1 = {1, 0.299, 0.587, 0.114}, toWide = {0x30000000u, 0.299, 0.587, 0.114},
                                          redOne = {8, 1, 0.587, 0.114}, blueOne = {8, 0.299, 0.587, 1},
                                          toNan = {8, 0.299, nan, 0.114};
    struct Case {
        uint32_t id;
        void* record;
    } refused[] = {{kStageGray8ToErrorDiffusion, &zero},   {kStageGray8ToErrorDiffusion, &widest},
                   {kStageBrisollColorPack, &zero},        {kStageBrisollColorPack, &wide},
                   {kStageVoskeYCCToColor24, &ycc1},       {kStageVoskeYCCToColor24, &yccWide},
                   {kStageVoskeYCCToColor24, &greenZero},  {kStageVoskeYCCToColor24, &yccNan},
                   {kStageVoskeYCCToColor24, &yccHuge},    {kStageColor24ToVoskeYCC, &to1},
                   {kStageColor24ToVoskeYCC, &toWide},     {kStageColor24ToVoskeYCC, &redOne},
                   {kStageColor24ToVoskeYCC, &blueOne},    {kStageColor24ToVoskeYCC, &toNan}};
    for (const Case& c : refused) {
        Bytes out;
        EXPECT_EQ(RunStage(c.id, c.record, Bytes(96, 1), &out), -2005) << c.id;
    }
    CImageProcess_Parameter_Pixel px = {8};
    auto ycc = ToColorRecord(8, kParts[0], true, Random(1024, 4));
    CImageProcess_Parameter_C24ToVoskeYCC to = {8, 0.299, 0.587, 0.114};
    Case working[] = {{kStageGray8ToErrorDiffusion, &px}, {kStageBrisollColorPack, &px}, {kStageVoskeYCCToColor24, &ycc},
                      {kStageColor24ToVoskeYCC, &to}};
    // At width 8, 96 bytes are a whole number of lines or pairs for each of the four stages: 12
    // gray lines, 4 colour lines or 4 YCC pairs.
    for (const Case& c : working)
        ExpectEveryAllocationFailureReported(c.id, c.record, Bytes(96, 1));
    // A block whose doubled colour output passes the buffer range fails as
    // memory before anything is read.
    auto two = ToColorRecord(2, kParts[0], false, {});
    // At width 2 a group of 6 bytes becomes 12. 0x80000004 bytes are 357913942 whole groups, so
    // the output would be 0x100000008 bytes; kept in 32 bits that would shrink to 8.
    EXPECT_EQ(StatusOfHugeBlock(kStageVoskeYCCToColor24, &two, 0x80000004u), -2006);
}

}  // namespace
