// Line-layout stages (line-gap correction, background unpack, 4:2:2 YCC to
// colour and gray, CIS line packs) as one-stage chains against references
// written here pixel by pixel from the stages' definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "StageRun.h"

namespace {

using namespace stage_run;

// Checks each line-layout stage by running it alone in a chain and comparing its bytes with a slow
// per-pixel reference. A test fills a parameter record, makes a random page and compares the
// stage's output with the reference function. Where ExpectSameInEveryCut is called too, the same
// page goes through one chain whole, in random blocks and after Reset, so state carried between
// blocks is covered. The last tests expect failures: status -2005 for a bad record, a report for
// every failed allocation, and -2006 when the output would pass 32 bits.
class LineStages : public ChainAllocationsTest {};

// Random block sizes in whole lines, then the rest of the page.
std::vector<uint32_t> RandomCuts(uint32_t seed, uint32_t lines)
{
    // The standard fixes the output of mt19937, and plain `%` is used in place of a library
    // distribution, so a seed gives the same cuts on every platform and a failure can be repeated.
    std::mt19937 rng(seed);
    std::vector<uint32_t> cuts;
    // The sum of the cuts may pass `lines` by up to 3, as the last draw is not trimmed: with 5
    // lines, draws of 4 and 4 add up to 8. Whoever reads the list has to stop at the end of the
    // page.
    for (uint32_t done = 0; done < lines;) {
        const uint32_t n = rng() % 5;  // blocks of 0 lines too
        cuts.push_back(n);
        done += n;
    }
    return cuts;
}

// The same page whole, in random cuts, and whole again after Reset.
void ExpectSameInEveryCut(uint32_t id, void* record, const Bytes& page, uint32_t line, const Bytes& want)
{
    // `record` is untyped, so it must be the structure that belongs to `id`. A failed ASSERT
    // returns from this helper alone; the calling test goes on with its next case.
    CImageProcess chain;
    CImageProcess_InitializeParameter step = {id, record};
    ASSERT_TRUE(chain.Initialize(1, &step));
    EXPECT_EQ(RunInCuts(chain, page, line, {}), want) << "whole";
    for (uint32_t seed : {1u, 2u, 3u}) {
        // One chain serves every run, so Reset must drop whatever the previous page left behind.
        // Lines still held from that page would otherwise turn up at the head of the next output.
        ASSERT_TRUE(chain.Reset());
        EXPECT_EQ(RunInCuts(chain, page, line, RandomCuts(seed, uint32_t(page.size() / line))), want) << "cuts " << seed;
    }
    // A whole-page run after the cut ones shows that Reset also clears what a page fed in pieces
    // leaves behind.
    ASSERT_TRUE(chain.Reset());
    EXPECT_EQ(RunInCuts(chain, page, line, {}), want) << "after Reset";
}

// Output line k holds channel c of source line k + skip[c].
Bytes LineDifference(const Bytes& page, uint32_t pixel, const uint32_t skip[3])
{
    // The division rounds down, so a part line at the end of the page takes no part.
    const size_t line = 3 * size_t(pixel), lines = page.size() / line;
    const size_t most = *std::max_element(skip, skip + 3);
    Bytes out;
    // Written as a sum because `lines - most` would wrap for a page shorter than the skip; as it
    // stands, such a page gives no output.
    for (size_t k = 0; k + most < lines; ++k)
        for (size_t x = 0; x < pixel; ++x)
            for (int c = 0; c < 3; ++c)
                out.push_back(page[(k + skip[c]) * line + 3 * x + size_t(c)]);
    return out;
}

TEST_F(LineStages, LineDifference)
{
    const uint32_t skips[][3] = {{0, 2, 4}, {0, 0, 0}, {3, 3, 3}, {5, 0, 1}, {4, 4, 0}, {0, 7, 2}};
    for (uint32_t w : kWidths)
        for (const auto& skip : skips) {
            SCOPED_TRACE(testing::Message() << w << " skip " << skip[0] << " " << skip[1] << " " << skip[2]);
            CImageProcess_Parameter_LineDifference p = {w, {skip[0], skip[1], skip[2]}};
            const uint32_t line = 3 * w;
            // The 23 lines are well past the largest skip of 7, while a random cut has at most 4
            // lines. With skips of 5 or 7 the stage therefore has to gather lines over several
            // blocks before the first output.
            const Bytes page = Random(size_t(line) * 23, w + skip[1]);
            ExpectSameInEveryCut(kStageLineDifference, &p, page, line, LineDifference(page, w, skip));
        }
    // The first 4 lines give nothing; then R of line 0, G of line 2, B of line 4.
    CImageProcess_Parameter_LineDifference p = {1, {0, 2, 4}};
    Bytes page;
    for (uint8_t y = 0; y < 6; ++y)
        page.insert(page.end(), {uint8_t(0x10 + y), uint8_t(0x20 + y), uint8_t(0x30 + y)});
    CImageProcess chain;
    CImageProcess_InitializeParameter step = {kStageLineDifference, &p};
    ASSERT_TRUE(chain.Initialize(1, &step));
    EXPECT_EQ(RunInCuts(chain, Bytes(page.begin(), page.begin() + 12), 3, {}), Bytes());
    // Records changed by the caller later change nothing; a part line is left out.
    p.dwSkipLines[2] = 0;
    Bytes rest(page.begin() + 12, page.end());
    rest.push_back(0x99);
    EXPECT_EQ(RunInCuts(chain, rest, 3, {}), (Bytes{0x10, 0x22, 0x34, 0x11, 0x23, 0x35}));
}

// Turns each line of RGB pixels into three runs, first its reds, then its greens, then its blues.
// With 2 pixels, RGBRGB becomes RRGGBB: the second red moves from byte 3 to byte 1.
Bytes Unpack(const Bytes& in, uint32_t pixel)
{
    const size_t line = 3 * size_t(pixel);
    Bytes out(in.size() / line * line);
    for (size_t y = 0; y < in.size() / line; ++y)
        for (size_t c = 0; c < 3; ++c)
            for (size_t x = 0; x < pixel; ++x)
                out[y * line + c * pixel + x] = in[y * line + 3 * x + c];
    return out;
}

TEST_F(LineStages, BackgroundColorUnpack)
{
    for (uint32_t w : kWidths) {
        SCOPED_TRACE(w);
        CImageProcess_Parameter_Pixel p = {w};
        // The w + 1 extra bytes are less than a line of 3w, so they must not reach the output. For
        // w = 1 they are 2 bytes of a 3-byte line.
        const Bytes page = Random(3 * size_t(w) * kLines + w + 1, w);
        Bytes out;
        ASSERT_EQ(RunStage(kStageBackgroundColorUnpack, &p, page, &out), 0);
        EXPECT_EQ(out, Unpack(page, w));
        EXPECT_EQ(out.size(), 3u * w * kLines);
        ExpectSameInEveryCut(kStageBackgroundColorUnpack, &p, page, 3 * w, Unpack(page, w));
    }
}

CImageProcess_Parameter_YCCToC24 YCCRecord(uint32_t pixel, double r, double g, double b, bool gamma, uint32_t seed)
{
    CImageProcess_Parameter_YCCToC24 p = {};
    p.Pixel = pixel;
    p.fYCCRPart = r;
    p.fYCCGPart = g;
    p.fYCCBPart = b;
    p.blApplyGamma = gamma;
    // The tables are filled with random bytes even when gamma is off, so a stage that looked into
    // them by mistake would give visibly wrong samples.
    const Bytes tables = Random(sizeof p.bGammaTable, seed);
    std::copy(tables.begin(), tables.end(), &p.bGammaTable[0][0]);
    return p;
}

// Each pair of lines is four planes: Y of line y, Y of line y + 1, Cb, Cr.
// Every Y gives R, G, B over the divisor 2000, truncated; below 0 takes the
// table's first entry, above 255 its last; the tables are R, G, B after the
// unused first one.
Bytes YCC422ToColor(const Bytes& in, const CImageProcess_Parameter_YCCToC24& p)
{
    // The factors become whole numbers over 2000 by truncation, before any pixel is seen. With a
    // red part of 0.2126, (2 - 0.4252) * 2000 is 3149.6 and becomes 3149. Rounding here instead
    // would shift some results by one.
    const int64_t cr = int64_t((2 - 2 * p.fYCCRPart) * 2000), cb = int64_t((2 - 2 * p.fYCCBPart) * 2000);
    // The cast truncates towards zero, so -936.2 for the parts 0.2126 and 0.7152 becomes -936. The
    // green part is a divisor and must not be 0; the record with 0 is given to the stage alone,
    // not to this reference.
    const int64_t gr = int64_t(-2 * p.fYCCRPart * (1 - p.fYCCRPart) / p.fYCCGPart * 2000);
    const int64_t gb = int64_t(-2 * p.fYCCBPart * (1 - p.fYCCBPart) / p.fYCCGPart * 2000);
    // Clamping comes before the lookup because sums leave the range of a table index. Y 255 with
    // Cr 255 and a red part of 0.299 gives about 433, which is taken as 255.
    auto look = [&](int table, int64_t v) -> uint8_t {
        const int64_t i = v < 0 ? 0 : v > 255 ? 255 : v;
        return p.blApplyGamma ? p.bGammaTable[table][i] : uint8_t(i);
    };
    const size_t w = p.Pixel;
    Bytes out;
    // A step is one pair of lines, 4w bytes. The condition leaves out a pair that is not complete,
    // even if both of its Y lines are there.
    for (size_t at = 0; at + 4 * w <= in.size(); at += 4 * w)
        for (size_t row = 0; row < 2; ++row)
            for (size_t x = 0; x < w; ++x) {
                // The chroma offsets do not depend on `row`, so both lines of a pair share one Cb
                // and one Cr line. Subtracting 128 centres them: a stored 128 adds no colour.
                const int64_t y = in[at + row * w + x], u = int64_t(in[at + 2 * w + x]) - 128,
                              v = int64_t(in[at + 3 * w + x]) - 128;
                out.push_back(look(1, (2000 * y + cr * v) / 2000));
                out.push_back(look(2, (2000 * y + gr * v + gb * u) / 2000));
                out.push_back(look(3, (2000 * y + cb * u) / 2000));
            }
    return out;
}

TEST_F(LineStages, YCC422ToColor)
{
    // The last parts are far from real ones on purpose. With -300, 0.5 and 400 the blue factor for
    // green is 1,276,800,000, which still fits 32 bits, but times a chroma of 127 it does not, so
    // the sums need 64 bits.
    struct Case {
        double r, g, b;
        bool gamma;
    } cases[] = {{0.299, 0.587, 0.114, false}, {0.299, 0.587, 0.114, true}, {0.2126, 0.7152, 0.0722, true},
                 {-3.5, 0.01, 2.75, false},    {-300, 0.5, 400, true}};
    for (uint32_t w : kWidths)
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << w << " parts " << c.r << " " << c.g << " " << c.b << (c.gamma ? " gamma" : ""));
            auto p = YCCRecord(w, c.r, c.g, c.b, c.gamma, w + 3);
            // Three pairs and a part pair.
            const Bytes in = Random(4 * size_t(w) * 3 + 3 * w, w + uint32_t(c.g * 1000));
            Bytes out;
            ASSERT_EQ(RunStage(kStagePellowYCC422ToC24, &p, in, &out), 0);
            EXPECT_EQ(out, YCC422ToColor(in, p));
            // Three whole pairs of two lines at 3 bytes a pixel make 18w; the 3w bytes after them
            // give nothing.
            EXPECT_EQ(out.size(), 18u * w);
            // The unit of a cut is the whole pair of 4w bytes, so no block boundary falls inside a
            // pair. The part pair is trimmed off the page first.
            ExpectSameInEveryCut(kStagePellowYCC422ToC24, &p, Bytes(in.begin(), in.begin() + 12 * w), 4 * w, out);
        }
    // Y 255 with Cr 255 is red at full strength, not wrapped to 0.
    auto p = YCCRecord(1, 0.299, 0.587, 0.114, false, 1);
    Bytes out;
    ASSERT_EQ(RunStage(kStagePellowYCC422ToC24, &p, Bytes{255, 0, 128, 255}, &out), 0);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out, YCC422ToColor(Bytes{255, 0, 128, 255}, p));
    // The gamma tables are copied at Init.
    p.blApplyGamma = 1;
    // With every entry the same, the output is 0x5A whatever the colour arithmetic gives. After
    // the caller's tables are cleared, a zero in the output would mean they were still being read.
    std::fill(&p.bGammaTable[0][0], &p.bGammaTable[0][0] + sizeof p.bGammaTable, 0x5A);
    CImageProcess chain;
    CImageProcess_InitializeParameter step = {kStagePellowYCC422ToC24, &p};
    ASSERT_TRUE(chain.Initialize(1, &step));
    std::fill(&p.bGammaTable[0][0], &p.bGammaTable[0][0] + sizeof p.bGammaTable, 0);
    EXPECT_EQ(RunInCuts(chain, Bytes{255, 0, 128, 255}, 4, {}), Bytes(6, 0x5A));
}

TEST_F(LineStages, YCC422ToGray)
{
    CImageProcess_Parameter_YCC422ToTrueGray p = {};
    const Bytes table = Random(256, 8);
    std::copy(table.begin(), table.end(), p.bGammaTable);
    for (uint32_t w : kWidths)
        for (bool gamma : {false, true}) {
            SCOPED_TRACE(testing::Message() << w << (gamma ? " gamma" : ""));
            p.Pixel = w;
            p.blApplyGamma = gamma;
            const Bytes in = Random(4 * size_t(w) * 3 + 3 * w, w + 1);
            Bytes want;
            // The two Y lines are the first 2w bytes of a pair and already stand in output order,
            // so gray is a copy or a table lookup. The 2w chroma bytes that follow are passed
            // over.
            for (size_t at = 0; at + 4 * w <= in.size(); at += 4 * w)
                for (size_t i = 0; i < 2 * w; ++i)
                    want.push_back(gamma ? table[in[at + i]] : in[at + i]);
            Bytes out;
            ASSERT_EQ(RunStage(kStagePellowYCC422ToTrueGray, &p, in, &out), 0);
            EXPECT_EQ(out, want);
            ExpectSameInEveryCut(kStagePellowYCC422ToTrueGray, &p, in, 4 * w, want);
        }
}

// Pellow CIS: W pixels (5160 at 600 dpi, else 2580); raw pixel 3k + s is
// pixel k of segment s; the output runs segment 0, 1, 2, optionally reversed,
// and takes dwPixels pixels from dwLeft.
Bytes PellowCis(const Bytes& in, const CImageProcess_Parameter_PellowCisPack& p)
{
    // A resolution other than 600 gets 2580 pixels, 200 included. Both widths divide by 3, into
    // segments of 1720 or 860 pixels.
    const size_t W = p.dwResolution == 600 ? 5160 : 2580, size = p.dwPixelSize, raw = W * size;
    // Maps output position to raw pixel. At 600, positions 0, 1, 2 are raw pixels 0, 3, 6, and
    // position 1720 opens segment 1 with raw pixel 1.
    std::vector<size_t> order;
    for (size_t s = 0; s < 3; ++s)
        for (size_t k = 0; k < W / 3; ++k)
            order.push_back(3 * k + s);
    // Reversing the map before the window is taken means dwLeft counts from the new left edge. At
    // 300, reversed position 0 is raw pixel 2579.
    if (p.blReverse)
        std::reverse(order.begin(), order.end());
    Bytes out;
    // The end of the window is computed in size_t so that it cannot wrap. The map is indexed
    // without a check, so dwLeft + dwPixels must stay within the line width.
    for (size_t at = 0; at + raw <= in.size(); at += raw)
        for (size_t i = p.dwLeft; i < size_t(p.dwLeft) + p.dwPixels; ++i)
            for (size_t b = 0; b < size; ++b)
                out.push_back(in[at + order[i] * size + b]);
    return out;
}

TEST_F(LineStages, PellowCisPack)
{
    // The windows touch the edges that matter: 859 for 2 pixels at 300 crosses from segment 0 (raw
    // pixel 2577) to segment 1 (raw pixel 1), and 2579 and 5159 take the very last pixel.
    struct Case {
        uint32_t resolution, size, left, pixels;
        bool reverse;
    } cases[] = {{600, 1, 0, 5160, false}, {600, 3, 0, 5160, true},  {600, 12, 100, 4000, true}, {300, 1, 859, 2, false},
                 {300, 3, 1, 2551, true},  {200, 25, 2579, 1, false}, {300, 2, 7, 8, true},       {600, 3, 5159, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.resolution << " x " << c.size << " from " << c.left << " " << c.pixels
                                        << (c.reverse ? " reversed" : ""));
        CImageProcess_Parameter_PellowCisPack p = {c.resolution, c.size, c.left, c.pixels, c.reverse};
        const uint32_t raw = (c.resolution == 600 ? 5160 : 2580) * c.size;
        const Bytes in = Random(size_t(raw) * 3 + raw / 2, c.size + c.left);
        Bytes out;
        ASSERT_EQ(RunStage(kStagePellowCisPack, &p, in, &out), 0);
        EXPECT_EQ(out, PellowCis(in, p));
        EXPECT_EQ(out.size(), 3u * c.pixels * c.size);
    }
}

// Holdrem CIS: dwBytesPerPixel planes of four interleaved sections (pixel j
// of section s at plane offset 4j + s); each section keeps its pixels between
// its cuts; sections in the given order; entries past the pixels are 0xFF.
Bytes HoldremCis(const Bytes& in, const CImageProcess_Parameter_HoldremRGBCisPack& p)
{
    // One raw line is K planes of 4P bytes, one byte per pixel in each plane.
    const size_t P = p.dwPixelsPerSection, K = p.dwBytesPerPixel, raw = 4 * P * K;
    const uint8_t cuts[4][2] = {{p.bCutSection0Left, p.bCutSection0Right},
                                {p.bCutSection1Left, p.bCutSection1Right},
                                {p.bCutSection2Left, p.bCutSection2Right},
                                {p.bCutSection3Left, p.bCutSection3Right}};
    std::vector<size_t> pixels;  // plane offsets of the kept pixels, in output order
    for (size_t i = 0; i < 4; ++i) {
        // The cuts belong to the section number `s`, not to the output place `i`, so a section
        // keeps its own cuts wherever the order puts it. For P = 7 and cuts 4 and 0, section 2
        // keeps pixels 4 to 6, at plane offsets 18, 22 and 26.
        const size_t s = p.blNotReorderSection ? i : p.bSectionOrder[i];
        const size_t from = p.blNotCutUnUsedPixels ? 0 : cuts[s][0], to = p.blNotCutUnUsedPixels ? P : P - cuts[s][1];
        for (size_t j = from; j < to; ++j)
            pixels.push_back(s + 4 * j);
    }
    // Done before any filling, so the 0xFF pixels stay at the right end of a reversed line too.
    // With 14 pixels kept and a window of 30 from 2, 12 are real and 18 are fill.
    if (p.blReverse)
        std::reverse(pixels.begin(), pixels.end());
    Bytes out;
    // `e` counts output bytes: e / K is the pixel and e % K its plane, so the planes come out
    // interleaved. For P = 7 and K = 3, byte 4 is pixel 1 of the plane that starts at 28.
    for (size_t at = 0; at + raw <= in.size(); at += raw)
        for (size_t e = K * p.dwLeft; e < K * (size_t(p.dwLeft) + p.dwPixels); ++e)
            out.push_back(e / K < pixels.size() ? in[at + pixels[e / K] + 4 * P * (e % K)] : 0xFF);
    return out;
}

CImageProcess_Parameter_HoldremRGBCisPack HoldremRecord(uint32_t section, uint32_t bytes, uint32_t left, uint32_t pixels,
                                                        bool reverse, bool noReorder, bool noCut, const uint8_t cuts[8],
                                                        const uint8_t order[4])
{
    CImageProcess_Parameter_HoldremRGBCisPack p = {};
    p.dwPixelsPerSection = section;
    p.dwBytesPerPixel = bytes;
    p.dwLeft = left;
    p.dwPixels = pixels;
    p.blReverse = reverse;
    p.blNotReorderSection = noReorder;
    p.blNotCutUnUsedPixels = noCut;
    // Copies over eight separate fields through the address of the first, so it relies on them
    // lying together as left and right of section 0, then 1, 2 and 3.
    std::copy(cuts, cuts + 8, &p.bCutSection0Left);
    std::copy(order, order + 4, p.bSectionOrder);
    return p;
}

TEST_F(LineStages, HoldremRGBCisPack)
{
    // In `wholeCuts` the two cuts of sections 0, 1 and 2 add up to the full 7 pixels. These
    // sections vanish, section 3 alone remains, and a window of 12 ends in 5 fill pixels.
    const uint8_t noCuts[8] = {}, someCuts[8] = {1, 2, 0, 3, 4, 0, 2, 2}, wholeCuts[8] = {3, 4, 0, 7, 7, 0, 0, 0};
    // A section may appear twice. The entries 4 and 9 of `outside` name no section and are used
    // just with noReorder set, where the order is not read.
    const uint8_t straight[4] = {0, 1, 2, 3}, mixed[4] = {2, 0, 3, 1}, repeated[4] = {1, 1, 0, 0}, outside[4] = {4, 9, 0, 1};
    struct Case {
        uint32_t section, bytes, left, pixels;
        bool reverse, noReorder, noCut;
        const uint8_t* cuts;
        const uint8_t* order;
    } cases[] = {
        {7, 3, 0, 28, false, false, false, noCuts, straight},  {7, 3, 0, 14, false, false, false, someCuts, mixed},
        {7, 3, 2, 30, true, false, false, someCuts, mixed},    {7, 1, 0, 20, false, false, true, someCuts, repeated},
        {7, 3, 5, 9, true, true, false, someCuts, outside},     {7, 2, 0, 12, false, false, false, wholeCuts, mixed},
        {640, 3, 10, 2551, true, false, false, someCuts, mixed}, {8, 3, 40, 3, false, false, false, noCuts, straight},
        {1, 1, 0, 4, true, true, true, noCuts, straight}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.section << " x " << c.bytes << " from " << c.left << " " << c.pixels
                                        << (c.reverse ? " reversed" : "") << (c.noReorder ? " in order" : "")
                                        << (c.noCut ? " uncut" : ""));
        auto p = HoldremRecord(c.section, c.bytes, c.left, c.pixels, c.reverse, c.noReorder, c.noCut, c.cuts, c.order);
        const uint32_t raw = 4 * c.section * c.bytes;
        // The tail is one byte short of a full line, the longest part line there can be.
        const Bytes in = Random(size_t(raw) * 4 + raw - 1, c.section + c.left);
        Bytes out;
        ASSERT_EQ(RunStage(kStageHoldremRGBCisPack, &p, in, &out), 0);
        EXPECT_EQ(out, HoldremCis(in, p));
        EXPECT_EQ(out.size(), 4u * c.pixels * c.bytes);
        ExpectSameInEveryCut(kStageHoldremRGBCisPack, &p, in, raw, out);
    }
}

TEST_F(LineStages, Refusals)
{
    // `bigCut` takes 4 + 4 pixels from section 1, more than the 7 it is used with; `past` names a
    // section 4 where 3 is the last.
    const uint8_t cuts[8] = {}, bigCut[8] = {0, 0, 4, 4, 0, 0, 0, 0}, order[4] = {0, 1, 2, 3}, past[4] = {0, 1, 4, 3};
    // The wide record has a line of 3 * 0x60000000 bytes, past 32 bits. In `diffRing` the line of
    // 0x30000 bytes is fine, but holding 0x10000 of them is not.
    CImageProcess_Parameter_LineDifference diff0 = {0, {0, 1, 2}}, diffWide = {0x60000000u, {0, 0, 0}},
                                           diffRing = {0x10000, {0, 0, 0x10000}};
    CImageProcess_Parameter_Pixel unpack0 = {0}, unpackWide = {0x60000000u};
    // The parts fail in their own ways: a green part of 0 divides by zero, -1e7 gives a red factor
    // near 4e10 that 32 bits cannot hold, and NaN has no integer value. In `yccWide` a pair's
    // input of 4 * 0x30000000 fits, its colour output of 6 * 0x30000000 does not.
    auto ycc0 = YCCRecord(0, 0.299, 0.587, 0.114, false, 1), yccG0 = YCCRecord(8, 0.299, 0, 0.114, false, 1),
         yccHuge = YCCRecord(8, -1e7, 0.587, 0.114, false, 1), yccNaN = YCCRecord(8, 0.299, NAN, 0.114, false, 1),
         yccWide = YCCRecord(0x30000000u, 0.299, 0.587, 0.114, false, 1);
    CImageProcess_Parameter_YCC422ToTrueGray gray0 = {0, 0, {}}, grayWide = {0x40000000u, 0, {}};
    // 5000 + 161 is one pixel past 5160. 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so the sum must be
    // checked wider. Lines of 5160 * 13 and 2580 * 26 bytes are both 67080, more than a 16-bit
    // offset reaches.
    CImageProcess_Parameter_PellowCisPack pellowSize0 = {600, 0, 0, 10, 0}, pellowPixels0 = {600, 3, 0, 0, 0},
                                          pellowPast = {600, 3, 5000, 161, 0}, pellowPast300 = {300, 1, 0, 2581, 0},
                                          pellowWrap = {600, 3, 0xFFFFFFFFu, 2, 0}, pellowU16 = {600, 13, 0, 10, 0},
                                          pellowU16at300 = {300, 26, 0, 10, 0};
    // Section size 5462 with 3 bytes makes a raw line of 65544 bytes, just past what 16-bit
    // offsets reach; 5461 makes 65532 and is accepted below.
    auto holdrem0 = HoldremRecord(0, 3, 0, 8, false, false, false, cuts, order),
         holdremBytes0 = HoldremRecord(8, 0, 0, 8, false, false, false, cuts, order),
         holdremPixels0 = HoldremRecord(8, 3, 0, 0, false, false, false, cuts, order),
         holdremOrder = HoldremRecord(8, 3, 0, 8, false, false, false, cuts, past),
         holdremCut = HoldremRecord(7, 3, 0, 8, false, false, false, bigCut, order),
         holdremU16 = HoldremRecord(5462, 3, 0, 8, false, false, false, cuts, order),
         holdremWide = HoldremRecord(8, 3, 0, 0x60000000u, false, false, false, cuts, order);
    struct Case {
        uint32_t id;
        void* record;
    } cases[] = {{kStageLineDifference, &diff0},          {kStageLineDifference, &diffWide},
                 {kStageLineDifference, &diffRing},       {kStageBackgroundColorUnpack, &unpack0},
                 {kStageBackgroundColorUnpack, &unpackWide}, {kStagePellowYCC422ToC24, &ycc0},
                 {kStagePellowYCC422ToC24, &yccG0},       {kStagePellowYCC422ToC24, &yccHuge},
                 {kStagePellowYCC422ToC24, &yccNaN},      {kStagePellowYCC422ToC24, &yccWide},
                 {kStagePellowYCC422ToTrueGray, &gray0},  {kStagePellowYCC422ToTrueGray, &grayWide},
                 {kStagePellowCisPack, &pellowSize0},     {kStagePellowCisPack, &pellowPixels0},
                 {kStagePellowCisPack, &pellowPast},      {kStagePellowCisPack, &pellowPast300},
                 {kStagePellowCisPack, &pellowWrap},      {kStagePellowCisPack, &pellowU16},
                 {kStagePellowCisPack, &pellowU16at300},  {kStageHoldremRGBCisPack, &holdrem0},
                 {kStageHoldremRGBCisPack, &holdremBytes0}, {kStageHoldremRGBCisPack, &holdremPixels0},
                 {kStageHoldremRGBCisPack, &holdremOrder}, {kStageHoldremRGBCisPack, &holdremCut},
                 {kStageHoldremRGBCisPack, &holdremU16},  {kStageHoldremRGBCisPack, &holdremWide}};
    // The index goes into the message because several records share one stage id.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        Bytes out;
        EXPECT_EQ(RunStage(cases[i].id, cases[i].record, Bytes(48, 1), &out), -2005) << "case " << i;
    }
    // The largest lines the u16 maps address are accepted.
    CImageProcess_Parameter_PellowCisPack pellow12 = {600, 12, 0, 10, 0}, pellow25 = {300, 25, 0, 10, 0};
    auto holdremMost = HoldremRecord(5461, 3, 0, 8, false, false, false, cuts, order);
    // The lines are 61920 and 64500 bytes, so 48 bytes hold no whole one. The run still has to
    // succeed, which shows that the record was accepted.
    for (void* record : {static_cast<void*>(&pellow12), static_cast<void*>(&pellow25)}) {
        Bytes out;
        EXPECT_EQ(RunStage(kStagePellowCisPack, record, Bytes(48, 1), &out), 0);
    }
    Bytes out;
    EXPECT_EQ(RunStage(kStageHoldremRGBCisPack, &holdremMost, Bytes(48, 1), &out), 0);
}

TEST_F(LineStages, AllocationFailures)
{
    const uint8_t cuts[8] = {1, 0, 0, 1, 0, 0, 0, 0}, order[4] = {3, 2, 1, 0};
    CImageProcess_Parameter_LineDifference diff = {4, {0, 1, 3}}, flat = {4, {2, 2, 2}};
    CImageProcess_Parameter_Pixel unpack = {4};
    auto ycc = YCCRecord(4, 0.299, 0.587, 0.114, true, 1);
    CImageProcess_Parameter_YCC422ToTrueGray gray = {4, 1, {}};
    CImageProcess_Parameter_PellowCisPack pellow = {300, 1, 4, 8, 1};
    auto holdrem = HoldremRecord(3, 1, 1, 8, true, false, false, cuts, order);
    struct Case {
        uint32_t id;
        void* record;
    } cases[] = {{kStageLineDifference, &diff},         {kStageLineDifference, &flat},
                 {kStageBackgroundColorUnpack, &unpack}, {kStagePellowYCC422ToC24, &ycc},
                 {kStagePellowYCC422ToTrueGray, &gray},  {kStagePellowCisPack, &pellow},
                 {kStageHoldremRGBCisPack, &holdrem}};
    // The Pellow stage needs 2580 bytes for one line of this record, so it gets two lines; 96
    // bytes would give it nothing to do. For the other records 96 bytes are several whole lines.
    for (const Case& c : cases)
        ExpectEveryAllocationFailureReported(c.id, c.record, c.id == kStagePellowCisPack ? Bytes(2580 * 2, 1) : Bytes(96, 1));
}

TEST_F(LineStages, OutputPast32BitsFails)
{
    // Blocks whose output would pass the buffer range fail as memory before
    // a byte is read.
    auto ycc = YCCRecord(1, 0.299, 0.587, 0.114, false, 1);
    const uint8_t cuts[8] = {}, order[4] = {0, 1, 2, 3};
    auto holdrem = HoldremRecord(1, 1, 0, 0x40000000u, false, false, false, cuts, order);
    // Both records are valid and fail on the block size alone. The colour stage gives 6 bytes for
    // 4, so 0xFFFFFFFC bytes in pass 32 bits; the other gives 4 lines of 0x40000000 bytes, exactly
    // 2^32.
    struct Case {
        uint32_t id;
        void* record;
        uint32_t size;
    } cases[] = {{kStagePellowYCC422ToC24, &ycc, 0xFFFFFFFCu}, {kStageHoldremRGBCisPack, &holdrem, 16}};
    for (const Case& c : cases) {
        CImageProcess chain;
        CImageProcess_InitializeParameter step = {c.id, c.record};
        ASSERT_TRUE(chain.Initialize(1, &step));
        // The array has 16 bytes while the first case claims nearly 4 GiB, so a stage that began
        // to read before checking would run off its end.
        uint8_t block[16] = {};
        uint8_t* out = nullptr;
        uint32_t size = 0;
        EXPECT_FALSE(chain.Process(block, c.size, &out, &size)) << c.id;
        EXPECT_EQ(chain.lStatus, -2006) << c.id;
    }
}

}  // namespace
