// Pixel-format and geometry stages run as one-stage chains against references
// written here from the stages' definitions, and against ImageMagick where it
// does the same thing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "RowWatch.h"
#include "StageRun.h"
#include "TestGeneration.h"

namespace {

using namespace stage_run;

// Checks pixel-format, halftone, cut, scale and gamma stages by running each alone in a chain and
// comparing its bytes with a simple reference. A test fills a parameter record, makes random
// input, and compares the output of RunStage or RunInCuts with a reference function or an inline
// loop. Stages that carry a line position or held lines from block to block are run in several
// cuts through one chain, with Reset before a new page. Bad records must give -2005 and output
// past 32 bits -2006. ModifyWidth is covered when LLD_GEN is not 1, and the last test takes
// ImageMagick as a second reference.
class Stages : public ChainAllocationsTest {};

// References, one pixel at a time.
Bytes EveryByteTwice(const Bytes& in)
{
    // Writing a byte twice multiplies it by 257, which maps 0 to 255 exactly onto 0 to 65535, and
    // the two equal bytes read the same in either byte order: 0xAB becomes 0xABAB.
    Bytes out;
    for (uint8_t b : in) {
        out.push_back(b);
        out.push_back(b);
    }
    return out;
}

Bytes Gray(const Bytes& in, uint8_t filter, double r, double g, double b, int copies)
{
    // The weights are cut to whole ten-thousandths before use, so digits past the fourth are lost
    // and no floating point is left in the pixel loop.
    const uint32_t wr = uint32_t(r * 10000), wg = uint32_t(g * 10000), wb = uint32_t(b * 10000);
    Bytes out;
    for (size_t i = 0; i + 3 <= in.size(); i += 3) {
        // A filter of 1 to 3 takes that channel as it is and ignores the weights. The cast keeps
        // the low 8 bits and does not clamp: three weights of 1.5 on white give 1147, which
        // becomes 123.
        uint8_t v = filter ? in[i + filter - 1] : uint8_t((wr * in[i] + wg * in[i + 1] + wb * in[i + 2]) / 10000);
        for (int c = 0; c < copies; ++c)
            out.push_back(v);
    }
    return out;
}

Bytes Lineart(const Bytes& in, uint8_t threshold)
{
    // Starts all black and clears the bit of each pixel above the threshold, the first pixel in
    // the top bit. If pixel 1 alone is above, 0xFF loses 0x40 and becomes 0xBF.
    Bytes out(in.size() / 8, 0xFF);
    // Pixels are packed as one stream with no regard to lines, so with a width of 7 a byte spans
    // two lines. Up to 7 pixels past the last full byte are dropped.
    for (size_t i = 0; i < out.size() * 8; ++i)
        if (in[i] > threshold)
            out[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
    return out;
}

Bytes Mirror(const Bytes& in, uint32_t width, uint32_t bpp)
{
    // The result is as long as the input, and bytes after the last whole line stay 0. A caller
    // that expects a part line to be left out has to trim the input first.
    Bytes out(in.size());
    const uint32_t line = width * bpp;
    // Pixels change places but the bytes inside one keep their order, so RGB stays RGB. With 3
    // pixels of 3 bytes, bytes 0 to 2 move to 6 to 8.
    for (size_t y = 0; y < in.size() / line; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t k = 0; k < bpp; ++k)
                out[y * line + (width - 1 - x) * bpp + k] = in[y * line + x * bpp + k];
    return out;
}

// Line `src` bytes wide into `left` padding, the line cut or padded to
// `dst` - `left` bytes.
Bytes Reframe(const Bytes& in, uint32_t src, uint32_t left, uint32_t dst, uint8_t pad)
{
    Bytes out;
    // `x >= left` must be tested before the subtraction, which would wrap for an unsigned x in the
    // left padding. With src 2, left 1 and dst 5, the line a b becomes pad a b pad pad; with a
    // smaller dst its right end is cut.
    for (size_t y = 0; y < in.size() / src; ++y)
        for (uint32_t x = 0; x < dst; ++x)
            out.push_back(x >= left && x - left < src ? in[y * src + x - left] : pad);
    return out;
}

TEST_F(Stages, PaddingAndWidth)
{
    for (uint32_t w : kWidths)
        for (uint32_t left : {0u, 1u, 5u})
            for (uint32_t right : {0u, 3u}) {
                SCOPED_TRACE(testing::Message() << w << " left " << left << " right " << right);
                // The padding value changes with `left`, so a stage that used a fixed value would
                // fail.
                CImageProcess_Parameter_LeftRightPadding p = {w, left, right, uint8_t(0xA5 + left)};
                // The w / 2 bytes at the end are less than a line and must not appear in the
                // output.
                const Bytes in = Random(w * kLines + w / 2, w + left);
                Bytes out;
                ASSERT_EQ(RunStage(kStageLeftRightPadding, &p, in, &out), 0);
                EXPECT_EQ(out, Reframe(in, w, left, left + w + right, p.bPaddingValue));
            }
#if LLD_GEN != 1
    // The target widths cover both directions: 1 cuts every wider line down to its first byte, w
    // leaves the line as it is, and the larger ones pad on the right.
    for (uint32_t w : kWidths)
        for (uint32_t dst : {1u, w, w + 9, 2 * w}) {
            SCOPED_TRACE(testing::Message() << w << " to " << dst);
            CImageProcess_Parameter_ModifyWidth p = {w, dst, 0x5A};
            const Bytes in = Random(w * kLines + w / 2, w + dst);
            Bytes out;
            ASSERT_EQ(RunStage(kStageModifyWidth, &p, in, &out), 0);
            EXPECT_EQ(out, Reframe(in, w, 0, dst, 0x5A));
        }
#endif
}

TEST_F(Stages, DepthDoubling)
{
    for (uint32_t w : kWidths) {
        SCOPED_TRACE(w);
        CImageProcess_Parameter_Pixel p = {w};
        Bytes out;
        const Bytes gray = Random(w * kLines, w);
        ASSERT_EQ(RunStage(kStageGray8ToGray16, &p, gray, &out), 0);
        EXPECT_EQ(out, EveryByteTwice(gray));
        const Bytes color = Random(3 * w * kLines, w + 1);
        ASSERT_EQ(RunStage(kStageColor24ToColor48, &p, color, &out), 0);
        EXPECT_EQ(out, EveryByteTwice(color));
    }
}

TEST_F(Stages, ColorToGray)
{
    // Weights of 1.5 make sums that pass 255 and so test the wrap to 8 bits. The filter cases
    // carry zero or equal weights, which must have no effect on the result.
    struct Case {
        uint8_t filter;
        double r, g, b;
    } cases[] = {{0, 0.2126, 0.7151, 0.0721}, {0, 0.299, 0.587, 0.114}, {0, 1.5, 1.5, 1.5}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0.3, 0.3, 0.3}};
    for (uint32_t w : kWidths)
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << w << " filter " << int(c.filter) << " r " << c.r);
            CImageProcess_Parameter_ColorToGray p = {w, c.r, c.g, c.b, c.filter};
            const Bytes in = Random(3 * w * kLines, w * 7 + c.filter);
            Bytes out;
            ASSERT_EQ(RunStage(kStageColor24ToGray8, &p, in, &out), 0);
            EXPECT_EQ(out, Gray(in, c.filter, c.r, c.g, c.b, 1));
            // The 16-bit stage takes the same record and must give the same gray value, written
            // twice.
            ASSERT_EQ(RunStage(kStageColor24ToGray16, &p, in, &out), 0);
            EXPECT_EQ(out, Gray(in, c.filter, c.r, c.g, c.b, 2));
        }
    // White through the truncated weights gives 254.
    CImageProcess_Parameter_ColorToGray p = {1, 0.2126, 0.7151, 0.0721, 0};
    Bytes out;
    ASSERT_EQ(RunStage(kStageColor24ToGray8, &p, Bytes{255, 255, 255}, &out), 0);
    EXPECT_EQ(out, Bytes{254});
}

TEST_F(Stages, Lineart)
{
    // The thresholds include both ends: at 0 just the value 0 is black, and at 255 no pixel can be
    // above, so every bit stays 1.
    for (uint32_t w : kWidths)
        for (uint8_t t : {0, 1, 128, 200, 255}) {
            SCOPED_TRACE(testing::Message() << w << " threshold " << int(t));
            CImageProcess_Parameter_GrayToLineart p = {w, t};
            const uint32_t lines = 8;  // whole bytes for every width
            const Bytes in = Random(w * lines, w + t);
            Bytes out;
            ASSERT_EQ(RunStage(kStageGray8ToLineart, &p, in, &out), 0);
            EXPECT_EQ(out, Lineart(in, t));
        }
    // At threshold 128: 128 is black, 129 white; 0x7F pairs give 7F 7F.
    CImageProcess_Parameter_GrayToLineart p = {8, 128};
    Bytes out;
    ASSERT_EQ(RunStage(kStageGray8ToLineart, &p, Bytes{128, 129, 128, 128, 128, 128, 128, 128}, &out), 0);
    EXPECT_EQ(out, Bytes{0xBF});
    Bytes in(16, 0);
    in[0] = in[8] = 255;
    ASSERT_EQ(RunStage(kStageGray8ToLineart, &p, in, &out), 0);
    EXPECT_EQ(out, (Bytes{0x7F, 0x7F}));
}

TEST_F(Stages, HorizontalMirror)
{
    for (uint32_t w : kWidths)
        for (uint32_t bpp : {1u, 3u, 6u}) {
            // Six bytes is the size of a 48-bit colour pixel, whose two-byte samples must move
            // together and unswapped.
            SCOPED_TRACE(testing::Message() << w << " x " << bpp);
            CImageProcess_Parameter_HorizontalMirror p = {w, bpp};
            const Bytes in = Random(w * bpp * kLines, w * bpp);
            Bytes out;
            ASSERT_EQ(RunStage(kStageHorizontalMirror, &p, in, &out), 0);
            EXPECT_EQ(out, Mirror(in, w, bpp));
        }
}

TEST_F(Stages, PartialLastLineIsLeftOut)
{
    Bytes out;
    // Each input below is some whole lines and then a part line; here it is 3 lines of 7 and 4
    // bytes, so 42 bytes come out, not 50.
    CImageProcess_Parameter_Pixel px = {7};
    ASSERT_EQ(RunStage(kStageGray8ToGray16, &px, Random(7 * 3 + 4, 1), &out), 0);
    EXPECT_EQ(out.size(), 2u * 7 * 3);
    ASSERT_EQ(RunStage(kStageColor24ToColor48, &px, Random(21 * 2 + 20, 1), &out), 0);
    EXPECT_EQ(out.size(), 2u * 21 * 2);
    CImageProcess_Parameter_ColorToGray g = {7, 0.3, 0.3, 0.3, 0};
    ASSERT_EQ(RunStage(kStageColor24ToGray8, &g, Random(21 * 2 + 20, 1), &out), 0);
    EXPECT_EQ(out.size(), 7u * 2);
    // For line art the part line has 7 of its 8 pixels, which would not fill a byte either, so two
    // bytes come from the two whole lines.
    CImageProcess_Parameter_GrayToLineart l = {8, 128};
    ASSERT_EQ(RunStage(kStageGray8ToLineart, &l, Random(8 * 2 + 7, 1), &out), 0);
    EXPECT_EQ(out.size(), 2u);
    CImageProcess_Parameter_HorizontalMirror m = {7, 3};
    const Bytes in = Random(21 * 2 + 5, 2);
    ASSERT_EQ(RunStage(kStageHorizontalMirror, &m, in, &out), 0);
    // The reference gets the first 42 bytes only, since it would return zeros for the 5 that
    // follow.
    EXPECT_EQ(out, Mirror(Bytes(in.begin(), in.begin() + 42), 7, 3));
}

TEST_F(Stages, Refusals)
{
    CImageProcess_Parameter_Pixel zero = {0};
    CImageProcess_Parameter_ColorToGray grayZero = {0, 0.3, 0.3, 0.3, 0};
    CImageProcess_Parameter_ColorToGray filter4 = {8, 0.3, 0.3, 0.3, 4};
    // A negative weight has no unsigned form, and 1e9 * 10000 is far past 32 bits, so neither can
    // be turned into the whole-number weights.
    CImageProcess_Parameter_ColorToGray negative = {8, -0.3, 0.3, 0.3, 0};
    CImageProcess_Parameter_ColorToGray huge = {8, 1e9, 0.3, 0.3, 0};
    CImageProcess_Parameter_GrayToLineart lineZero = {0, 128};
    // In `mirrorWide` the line is 0x80000000 * 2 bytes, which wraps to 0 in 32 bits and would look
    // like an empty line.
    CImageProcess_Parameter_HorizontalMirror mirror0 = {0, 3}, mirror1 = {8, 0}, mirrorWide = {0x80000000u, 2};
    // In `padWide` the three widths add up to 0x100000008, which wraps to 8 in 32 bits: the output
    // line would seem to be as short as the input.
    CImageProcess_Parameter_LeftRightPadding pad0 = {0, 4, 4, 0}, padWide = {8, 0xFFFFFFF0u, 0x10, 0};
#if LLD_GEN != 1
    CImageProcess_Parameter_ModifyWidth width0 = {0, 8, 0}, width1 = {8, 0, 0};
#endif
    struct Case {
        uint32_t id;
        void* record;
    } cases[] = {{kStageGray8ToGray16, &zero},       {kStageColor24ToColor48, &zero},  {kStageColor24ToGray8, &grayZero},
                 {kStageColor24ToGray16, &filter4},  {kStageColor24ToGray8, &negative}, {kStageColor24ToGray8, &huge},
                 {kStageGray8ToLineart, &lineZero},  {kStageHorizontalMirror, &mirror0}, {kStageHorizontalMirror, &mirror1},
                 {kStageHorizontalMirror, &mirrorWide}, {kStageLeftRightPadding, &pad0},   {kStageLeftRightPadding, &padWide},
#if LLD_GEN != 1
                 {kStageModifyWidth, &width0},         {kStageModifyWidth, &width1},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Bytes out;
        EXPECT_EQ(RunStage(c.id, c.record, Bytes(48, 1), &out), -2005);
    }
}

TEST_F(Stages, AllocationFailures)
{
    CImageProcess_Parameter_Pixel px = {8};
    CImageProcess_Parameter_ColorToGray g = {8, 0.3, 0.3, 0.3, 0};
    CImageProcess_Parameter_GrayToLineart l = {8, 128};
    CImageProcess_Parameter_HorizontalMirror m = {8, 1};
    CImageProcess_Parameter_LeftRightPadding pad = {8, 2, 3, 0};
#if LLD_GEN != 1
    CImageProcess_Parameter_ModifyWidth width = {8, 12, 0};
#endif
    struct Case {
        uint32_t id;
        void* record;
    } cases[] = {{kStageGray8ToGray16, &px}, {kStageColor24ToColor48, &px}, {kStageColor24ToGray8, &g},
                 {kStageColor24ToGray16, &g}, {kStageGray8ToLineart, &l},   {kStageHorizontalMirror, &m},
                 {kStageLeftRightPadding, &pad},
#if LLD_GEN != 1
                 {kStageModifyWidth, &width},
#endif
    };
    for (const Case& c : cases) {
        // Count the allocations of a run that succeeds, then fail each in turn.
        ExpectEveryAllocationFailureReported(c.id, c.record, Bytes(48, 1));
    }
}

// Halftone: bit 1 (black) unless the pixel is above its threshold; the row
// follows the pixel's line counted from `firstLine`, the column its bit.
Bytes Halftone(const Bytes& in, uint32_t width, const uint8_t* matrix, uint32_t firstLine)
{
    // Pixels of a part line are removed first; from the rest, whole groups of 8 make a byte and up
    // to 7 pixels are dropped.
    const size_t pixels = in.size() / width * width;
    Bytes out(pixels / 8, 0);
    for (size_t i = 0; i < out.size() * 8; ++i) {
        const size_t row = (firstLine + i / width) % 8, column = i % 8;
        // A pixel equal to its threshold is black, since the comparison includes equality.
        if (in[i] <= matrix[row * 8 + column])
            out[i / 8] |= uint8_t(0x80 >> column);
    }
    return out;
}

// Two rows of the 8 by 8 matrix stand on each source line, so entry row * 8 + column starts a new
// row at every eighth value. The test below expects it for table indexes 0, 12, 16 and 255.
const uint8_t kMatrix0[64] = {127, 201, 174, 147, 120, 46,  73,  100, 103, 83,  56,  110, 137, 157, 184, 130,
                              53,  19,  26,  90,  194, 228, 221, 151, 76,  39,  32,  63,  164, 208, 215, 178,
                              117, 46,  70,  97,  124, 201, 171, 144, 140, 161, 188, 134, 107, 86,  59,  113,
                              194, 228, 221, 154, 53,  19,  26,  93,  167, 208, 215, 181, 80,  39,  32,  66};
// The values run from 2 to 254, so a pixel of 1 is black and one of 255 is white at every
// position.
const uint8_t kMatrix15[64] = {6,  238, 62,  222, 10, 226, 50,  210, 134, 70,  190, 126, 138, 74,  178, 114,
                               38, 198, 22,  254, 42, 202, 26,  242, 166, 102, 150, 86,  170, 106, 154, 90,
                               14, 230, 54,  214, 2,  234, 58,  218, 142, 78,  182, 118, 130, 66,  186, 122,
                               46, 206, 30,  246, 34, 194, 18,  250, 174, 110, 158, 94,  162, 98,  146, 82};

CImageProcess_Parameter_GrayToHalftone HalftoneRecord(uint32_t width, bool custom, uint8_t index, const uint8_t* matrix)
{
    // The custom table stays all zero when no matrix is given, so a built-in case cannot pass by
    // way of the custom table.
    CImageProcess_Parameter_GrayToHalftone p = {};
    p.Pixel = width;
    p.blCustomHalftoneTable = custom;
    p.bTableIndex = index;
    if (matrix)
        std::copy(matrix, matrix + 64, p.bCustomTable);
    return p;
}

TEST_F(Stages, Halftone)
{
    Bytes custom = Random(64, 99);
    for (uint32_t w : kWidths) {
        // 24 lines take the matrix rows round three times, and w * 24 pixels always fill whole
        // bytes, so no pixel is dropped.
        const Bytes in = Random(w * 8 * 3, w + 11);
        // Indexes 12, 16 and 255 are expected to act like index 0. The last case sets an index as
        // well as the custom flag, and the custom table must win.
        struct Case {
            bool custom;
            uint8_t index;
            const uint8_t* matrix;
        } cases[] = {{false, 0, kMatrix0}, {false, 12, kMatrix0}, {false, 16, kMatrix0},
                     {false, 255, kMatrix0}, {false, 15, kMatrix15}, {true, 15, custom.data()}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << w << " index " << int(c.index) << (c.custom ? " custom" : ""));
            // The matrix goes into the record for the custom case alone; for the others it is just
            // what the reference uses, and the stage has to bring its own table.
            auto p = HalftoneRecord(w, c.custom, c.index, c.custom ? c.matrix : nullptr);
            Bytes out;
            ASSERT_EQ(RunStage(kStageGray8ToHalftone, &p, in, &out), 0);
            EXPECT_EQ(out, Halftone(in, w, c.matrix, 0));
        }
        // The identical built-in pairs.
        for (auto pair : {std::pair<int, int>{3, 8}, {4, 9}, {5, 10}, {6, 11}}) {
            auto a = HalftoneRecord(w, false, uint8_t(pair.first), nullptr), b = HalftoneRecord(w, false, uint8_t(pair.second), nullptr);
            Bytes outA, outB;
            ASSERT_EQ(RunStage(kStageGray8ToHalftone, &a, in, &outA), 0);
            ASSERT_EQ(RunStage(kStageGray8ToHalftone, &b, in, &outB), 0);
            EXPECT_EQ(outA, outB) << pair.first;
        }
    }
    // Matrices 13 to 15 keep 0 black and 255 white.
    for (uint8_t index : {13, 14, 15}) {
        auto p = HalftoneRecord(8, false, index, nullptr);
        Bytes out;
        // Four lines of 1 and then four of 255, so the first four bytes must be all ones and the
        // last four all zeros, whatever the row of the matrix.
        Bytes in(64, 1);
        std::fill(in.begin() + 32, in.end(), 255);
        ASSERT_EQ(RunStage(kStageGray8ToHalftone, &p, in, &out), 0);
        EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    }
}

TEST_F(Stages, HalftoneCarriesItsLineAcrossBlocks)
{
    const uint32_t w = 7;
    // 40 lines of 7 pixels are 280 pixels. The cuts of 8, 16 and 8 leave 8 more lines, and each
    // block is a multiple of 56 pixels, so none is dropped at a boundary.
    const Bytes page = Random(w * 40, 5);
    Bytes custom = Random(64, 6);
    auto p = HalftoneRecord(w, true, 0, custom.data());
    CImageProcess chain;
    CImageProcess_InitializeParameter step = {kStageGray8ToHalftone, &p};
    ASSERT_TRUE(chain.Initialize(1, &step));
    // Cuts of 8 lines keep whole bytes; the rows run on from block to block.
    EXPECT_EQ(RunInCuts(chain, page, w, {8, 16, 8}), Halftone(page, w, custom.data(), 0));
    // Later records of the caller change nothing.
    std::fill(std::begin(p.bCustomTable), std::end(p.bCustomTable), 0);
    Bytes more(w * 8, 100), out;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(chain.Process(more.data(), uint32_t(more.size()), &data, &size));
    EXPECT_EQ(Bytes(data, data + size), Halftone(more, w, custom.data(), 40));
    ASSERT_TRUE(chain.Reset());
    // Each block is a bit stream of its own: 21, 7, 91 and 161 pixels.
    EXPECT_EQ(RunInCuts(chain, page, w, {3, 1, 13}).size(), 2u + 0 + 11 + 20);
    ASSERT_TRUE(chain.Reset());
    EXPECT_EQ(RunInCuts(chain, page, w, {}), Halftone(page, w, custom.data(), 0));
}

// Cut Image: lines at or past `top` (or, delayed, all but the last `top`),
// each from byte `left` for `kept` bytes.
Bytes Cut(const Bytes& in, uint32_t line, uint32_t left, uint32_t kept, uint32_t top, bool delayed)
{
    Bytes out;
    const size_t lines = in.size() / line;
    for (size_t y = 0; y < lines; ++y) {
        const size_t from = delayed ? y : y + top;
        // A `top` at or past the number of lines ends both kinds on the first turn, so the result
        // is empty.
        if (from >= lines || (delayed && y + top >= lines))
            break;
        for (uint32_t x = 0; x < kept; ++x)
            out.push_back(in[from * line + left + x]);
    }
    return out;
}

TEST_F(Stages, CutImage)
{
    for (uint32_t w : {7u, 8u, 2551u})
        for (bool color : {false, true})
            for (bool delayed : {false, true})
                for (uint32_t top : {0u, 1u, 5u, 40u}) {
                    SCOPED_TRACE(testing::Message() << w << (color ? " colour" : " gray") << (delayed ? " delayed" : "") << " top " << top);
                    const uint32_t unit = color ? 3 : 1, left = w / 3, right = w / 4;
                    // The record gives width, left and right in pixels, while the reference works
                    // in bytes. That is why each of them is multiplied by `unit` below.
                    CImageProcess_Parameter_CutImage p = {color, delayed, w, left, right, top};
                    const Bytes page = Random(unit * w * 20, w + top);
                    const Bytes want = Cut(page, unit * w, unit * left, unit * (w - left - right), top, delayed);
                    CImageProcess chain;
                    CImageProcess_InitializeParameter step = {kStageCutImage, &p};
                    ASSERT_TRUE(chain.Initialize(1, &step));
                    EXPECT_EQ(RunInCuts(chain, page, unit * w, {}), want);
                    ASSERT_TRUE(chain.Reset());
                    // Most of these blocks are shorter than a top of 5, and one is empty. A
                    // delayed cut cannot know the last lines until more arrive, so it has to hold
                    // lines back over several blocks.
                    EXPECT_EQ(RunInCuts(chain, page, unit * w, {1, 0, 3, 2, 7}), want);
                    ASSERT_TRUE(chain.Reset());
                    EXPECT_EQ(RunInCuts(chain, page, unit * w, {2, 9}), want);
                }
    // One pixel kept of one; a part line is left out.
    CImageProcess_Parameter_CutImage one = {0, 0, 1, 0, 0, 0};
    Bytes out;
    ASSERT_EQ(RunStage(kStageCutImage, &one, Bytes{1, 2, 3}, &out), 0);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    // The line is 4 colour pixels, 12 bytes, with one pixel cut on each side. Of three whole lines
    // the first is cut, so two lines of 6 bytes remain.
    CImageProcess_Parameter_CutImage part = {1, 0, 4, 1, 1, 1};
    ASSERT_EQ(RunStage(kStageCutImage, &part, Random(12 * 3 + 11, 3), &out), 0);
    EXPECT_EQ(out.size(), 2u * 6);
}

TEST_F(Stages, NewKindsRefuseAndFailCleanly)
{
    auto ht0 = HalftoneRecord(0, false, 0, nullptr);
    // `cutAll` leaves no pixel and `cutPast` starts beyond the line. The line of `cutWide` is 3 *
    // 0x60000000 bytes, past 32 bits. In `cutWrap` 0xFFFFFFFF + 2 wraps to 1, which would look
    // like a small cut, and `ringHuge` would have to hold back 0x10000 lines of 0x10000 bytes,
    // 2^32 in all.
    CImageProcess_Parameter_CutImage cut0 = {0, 0, 0, 0, 0, 0}, cutAll = {0, 0, 8, 4, 4, 0}, cutPast = {1, 0, 8, 9, 0, 0},
                                     cutWide = {1, 0, 0x60000000u, 0, 0, 0}, cutWrap = {0, 0, 8, 0xFFFFFFFFu, 2, 0},
                                     ringHuge = {0, 1, 0x10000, 0, 0, 0x10000};
    struct Case {
        uint32_t id;
        void* record;
    } refused[] = {{kStageGray8ToHalftone, &ht0}, {kStageCutImage, &cut0},   {kStageCutImage, &cutAll}, {kStageCutImage, &cutPast},
                   {kStageCutImage, &cutWide},   {kStageCutImage, &cutWrap}, {kStageCutImage, &ringHuge}};
    for (const Case& c : refused) {
        Bytes out;
        EXPECT_EQ(RunStage(c.id, c.record, Bytes(48, 1), &out), -2005) << c.id;
    }
    auto ht = HalftoneRecord(8, false, 3, nullptr);
    // The second record is a delayed colour cut, so allocations for held lines are failed in turn
    // as well.
    CImageProcess_Parameter_CutImage cut = {0, 0, 8, 1, 2, 1}, ring = {1, 1, 4, 1, 0, 1};
    Case working[] = {{kStageGray8ToHalftone, &ht}, {kStageCutImage, &cut}, {kStageCutImage, &ring}};
    for (const Case& c : working) {
        ExpectEveryAllocationFailureReported(c.id, c.record, Bytes(48, 1));
    }
}

// Nearest scale of one block of `lines` lines giving `out` lines.
Bytes Nearest(const Bytes& in, const CImageProcess_Parameter_Scale& p, uint32_t bits, uint64_t out)
{
    const size_t srcLine = size_t(bits) * p.dwSrcWidth / 8, dstLine = size_t(bits) * p.dwDestWidth / 8;
    const uint64_t lines = in.size() / srcLine;
    // The ratio is rounded to float before it is used in double arithmetic. Computing it in double
    // would move some pixels to a neighbour when the ratio is not exact.
    const float f = float(p.dwSrcWidth) / float(p.dwDestWidth);
    auto sourcePixel = [&](uint32_t i) {
        // Rounds half up, so going from 3 to 6 pixels position 1 gives 0.5 + 0.5 and takes source
        // pixel 1, and position 5 gives 3, which the next line brings back to 2.
        uint64_t s = uint64_t(double(f) * i + 0.5);
        // A bi-level line counts in whole bytes, so its last usable pixel is the end of the last
        // full byte: 2543 for a width of 2551.
        return std::min<uint64_t>(s, (bits == 1 ? p.dwSrcWidth / 8 * 8 : p.dwSrcWidth) - 1);
    };
    // Source lines per output line. The second term of the fraction counts source lines and the
    // first output lines, so 3 and 2 stand for three lines made from two.
    const double r = p.blUseYRateFraction ? double(p.dwYRateFraction[1]) / p.dwYRateFraction[0] : double(p.dwSrcLength) / p.dwDestLength;
    Bytes result(out * dstLine, 0);
    for (uint64_t k = 0; k < out; ++k) {
        const uint64_t y = out > lines ? std::min(k * lines / out, lines - 1) : std::min(uint64_t(k * r + 0.5), lines - 1);
        // For bi-level output the count is whole bytes times 8, so pixels past the last full byte
        // of the target line are not written.
        for (uint32_t i = 0; i < (bits == 1 ? dstLine * 8 : p.dwDestWidth); ++i) {
            const uint64_t s = sourcePixel(i);
            if (bits == 1) {
                // The first pixel of a byte is its top bit. The result starts as zeros, so setting
                // the 1 bits is enough.
                const int bit = (in[y * srcLine + s / 8] >> (7 - s % 8)) & 1;
                result[k * dstLine + i / 8] |= uint8_t(bit << (7 - i % 8));
            } else {
                for (uint32_t b = 0; b < bits / 8; ++b)
                    result[k * dstLine + i * bits / 8 + b] = in[y * srcLine + s * bits / 8 + b];
            }
        }
    }
    return result;
}

TEST_F(Stages, NearestScale)
{
    struct Case {
        uint32_t sw, sl, dw, dl;
    } sizes[] = {{8, 20, 16, 40}, {7, 20, 14, 30}, {2551, 12, 1700, 8}, {16, 10, 8, 5}, {8, 7, 24, 9}, {1, 4, 8, 4}};
    for (const Case& c : sizes)
        for (uint32_t bits : {1u, 8u, 24u}) {
            // Fewer than 8 bi-level pixels make a line of no bytes, and `srcLine` would be 0. That
            // record is tested as a refusal instead.
            if (bits == 1 && c.sw < 8)
                continue;
            SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sl << " to " << c.dw << "x" << c.dl << " bits " << bits);
            auto p = ScaleRecord(c.sw, c.sl, c.dw, c.dl, bits);
            const size_t srcLine = size_t(bits) * c.sw / 8;
            const Bytes page = Random(srcLine * c.sl, c.sw + c.dl + bits);
            CImageProcess chain;
            CImageProcess_InitializeParameter step = {kStageNearestScale, &p};
            ASSERT_TRUE(chain.Initialize(1, &step));
            // Whole page: exactly dwDestLength lines.
            EXPECT_EQ(RunInCuts(chain, page, uint32_t(srcLine), {}), Nearest(page, p, bits, c.dl));
            // In cuts: each block by the running line counter.
            ASSERT_TRUE(chain.Reset());
            Bytes want;
            uint64_t total = 0, done = 0;
            const std::vector<uint32_t> cuts = {1, 2, 3};
            size_t at = 0;
            for (size_t i = 0; at < page.size(); ++i) {
                const uint32_t n = i < cuts.size() ? std::min<uint32_t>(cuts[i], uint32_t((page.size() - at) / srcLine)) : uint32_t((page.size() - at) / srcLine);
                total += n;
                // Output is owed by the running total of source lines, not by the block. For 10
                // lines to 5, blocks of 1, 2 and 3 lines reach 0, 1 and 3.
                uint64_t reached = uint64_t(c.dl) * total / c.sl;
                // The first block of a page must give a line even if the ratio owes none yet. In
                // the 10 to 5 case the first block gives 1, the second 0 as that line is already
                // counted, and the third 2.
                if (n && !reached)
                    reached = 1;
                const uint64_t out = reached > done ? reached - done : 0;
                // Keeps the larger count, so a line given early is taken off what later blocks owe
                // and the total still comes to the target length.
                done = std::max(done, reached);
                // The reference sees this block alone: the choice of source lines begins anew in
                // every block, and just the number of output lines depends on what came before.
                const Bytes block(page.begin() + at, page.begin() + at + n * srcLine);
                const Bytes part = Nearest(block, p, bits, out);
                want.insert(want.end(), part.begin(), part.end());
                at += n * srcLine;
            }
            EXPECT_EQ(RunInCuts(chain, page, uint32_t(srcLine), cuts), want);
        }
    // 2x enlargement: output pixel 2n-1 takes the last pixel, not one past it.
    auto twice = ScaleRecord(3, 1, 6, 1, 8);
    Bytes out;
    ASSERT_EQ(RunStage(kStageNearestScale, &twice, Bytes{10, 20, 30}, &out), 0);
    EXPECT_EQ(out, (Bytes{10, 20, 20, 30, 30, 30}));
    // The fraction sets the lines of each block: 3 of 2 here.
    auto fraction = ScaleRecord(2, 0xFFFF, 2, 1, 8, true, 3, 2);
    ASSERT_EQ(RunStage(kStageNearestScale, &fraction, Bytes{1, 2, 3, 4}, &out), 0);
    EXPECT_EQ(out, (Bytes{1, 2, 1, 2, 3, 4}));
    // With the fraction the lengths may be unset, as for a page of open length.
    auto unset = ScaleRecord(2, 0, 2, 0, 8, true, 3, 2);
    ASSERT_EQ(RunStage(kStageNearestScale, &unset, Bytes{1, 2, 3, 4}, &out), 0);
    EXPECT_EQ(out, (Bytes{1, 2, 1, 2, 3, 4}));
}

TEST_F(Stages, HighQualityScaleUp)
{
    for (uint32_t w : kWidths)
        for (uint32_t bits : {8u, 24u})
            for (uint32_t factor : {1u, 2u, 3u}) {
                SCOPED_TRACE(testing::Message() << w << " bits " << bits << " x" << factor);
                // The odd additions of 1 and 2 keep the ratios from being whole numbers, so source
                // pixels and lines repeat unevenly, also for a factor of 1.
                const uint32_t bpp = bits / 8, dw = w * factor + 1, lines = 6, dl = lines * factor + 2;
                auto p = ScaleRecord(w, lines, dw, dl, bits);
                const Bytes in = Random(size_t(bpp) * w * lines, w + bits + factor);
                Bytes out, want;
                const uint64_t outLines = uint64_t(lines) * dl / lines;
                // Both positions round down with no half added, unlike the nearest scale. For 6
                // lines to 8 the source lines are 0, 0, 1, 2, 3, 3, 4, 5, so the last line is
                // never passed.
                for (uint64_t k = 0; k < outLines; ++k)
                    for (uint64_t i = 0; i < dw; ++i)
                        for (uint32_t b = 0; b < bpp; ++b)
                            want.push_back(in[(k * lines / dl) * bpp * w + (i * w / dw) * bpp + b]);
                ASSERT_EQ(RunStage(kStageHighQualityScaleUp, &p, in, &out), 0);
                EXPECT_EQ(out, want);
            }
}

TEST_F(Stages, ScaleRefusalsAndFailures)
{
    // Any width or length of 0 is refused when the fraction is off, and with it on, a 0 in either
    // term, since the ratio is needed both ways up.
    CImageProcess_Parameter_Scale refused[] = {
        ScaleRecord(0, 4, 8, 4, 8), ScaleRecord(8, 0, 8, 4, 8), ScaleRecord(8, 4, 0, 4, 8), ScaleRecord(8, 4, 8, 0, 8),
        ScaleRecord(8, 4, 8, 4, 8, true, 0, 1), ScaleRecord(8, 4, 8, 4, 8, true, 1, 0)};
    for (uint32_t id : {kStageNearestScale, kStageHighQualityScaleUp})
        for (auto& p : refused) {
            if (id == kStageHighQualityScaleUp && p.blUseYRateFraction)
                continue;  // its ratio never uses the fraction
            Bytes out;
            EXPECT_EQ(RunStage(id, &p, Bytes(48, 1), &out), -2005) << id << " " << p.dwSrcWidth << " " << p.dwDestLength;
        }
    // `bilevel` is a full byte wide and `narrow` is not. The byte-wise scale answers both with its
    // own status for bi-level input, whatever the width.
    auto bilevel = ScaleRecord(8, 4, 8, 4, 1), narrow = ScaleRecord(4, 4, 8, 4, 1);
    Bytes out;
    EXPECT_EQ(RunStage(kStageNearestScale, &narrow, Bytes(48, 1), &out), -2005) << "a bi-level line of no whole byte";
    EXPECT_EQ(RunStage(kStageHighQualityScaleUp, &narrow, Bytes(48, 1), &out), kByteScaleBiLevelStatus);
    EXPECT_EQ(RunStage(kStageHighQualityScaleUp, &bilevel, Bytes(48, 1), &out), kByteScaleBiLevelStatus);
    for (uint32_t id : {kStageNearestScale, kStageHighQualityScaleUp}) {
        auto p = ScaleRecord(8, 4, 16, 8, 8);
        ExpectEveryAllocationFailureReported(id, &p, Bytes(32, 1));
        // Output past the buffer range fails as memory.
        auto huge = ScaleRecord(1, 1, 0x10000, 0x10000, 8);
        EXPECT_EQ(RunStage(id, &huge, Bytes(4, 1), &out), -2006) << id;
    }
}

TEST_F(Stages, SoftwareGamma)
{
    CImageProcess_Parameter_SoftwareGamma p = {};
    const Bytes tables = Random(sizeof p.bGammaTable, 77);
    std::copy(tables.begin(), tables.end(), &p.bGammaTable[0][0]);
    for (uint32_t w : kWidths)
        for (uint32_t bpp : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << w << " x " << bpp);
            p.dwBytesPerPixel = bpp;
            p.Pixel = w;
            // A part line at the end is left out.
            const Bytes in = Random(size_t(w) * bpp * kLines + bpp * w / 2, w + bpp);
            Bytes out, want;
            // A line is a whole number of pixels, so i % bpp is the channel on every line. Channel
            // 1 of a colour pixel reads entries 256 to 511.
            for (size_t i = 0; i < size_t(w) * bpp * kLines; ++i)
                want.push_back(tables[(i % bpp) * 256 + in[i]]);
            ASSERT_EQ(RunStage(kStageSoftwareGamma, &p, in, &out), 0);
            EXPECT_EQ(out, want);
        }
    // Just 1 and 3 bytes a pixel are accepted; even sizes that fit whole pixels into the block are
    // refused.
    for (uint32_t bpp : {0u, 2u, 4u, 6u}) {
        p.dwBytesPerPixel = bpp;
        p.Pixel = 8;
        Bytes out;
        EXPECT_EQ(RunStage(kStageSoftwareGamma, &p, Bytes(48, 1), &out), -2005) << bpp;
    }
    p.dwBytesPerPixel = 3;
    p.Pixel = 0;
    Bytes out;
    EXPECT_EQ(RunStage(kStageSoftwareGamma, &p, Bytes(48, 1), &out), -2005);
    // With 3 bytes a pixel the line is 0x120000000 bytes long, which 32 bits cannot hold.
    p.Pixel = 0x60000000u;
    EXPECT_EQ(RunStage(kStageSoftwareGamma, &p, Bytes(48, 1), &out), -2005);
    p.Pixel = 4;
    ExpectEveryAllocationFailureReported(kStageSoftwareGamma, &p, Bytes(48, 1));
}

// Bilinear scale of a page fed in blocks of the given line counts.
Bytes Bilinear(const Bytes& page, const CImageProcess_Parameter_Scale& p, uint32_t bpp, const std::vector<uint32_t>& cuts)
{
    const size_t sb = size_t(bpp) * p.dwSrcWidth, db = size_t(bpp) * p.dwDestWidth;
    // The number of earlier source lines kept for blending across a block boundary, at least one.
    // For 40 lines to 7 it is 6.
    const size_t H = p.dwSrcLength / p.dwDestLength + 1;
    // Puts the first output line on the first source line and the last on the last: 30 lines to 60
    // step by 29/59. A single output line would divide by 0, so it gets a step of 0.
    const double step = p.dwDestLength > 1 ? double(p.dwSrcLength - 1) / (p.dwDestLength - 1) : 0.0;
    Bytes keptLines(H * sb, 0), out;
    // Position of the next output line, measured from the first line of the current block. It is
    // carried from block to block.
    double start = 0;
    uint64_t total = 0, done = 0;
    const size_t pageLines = page.size() / sb;
    size_t at = 0;
    for (size_t c = 0; at < pageLines; ++c) {
        const size_t L = c < cuts.size() ? std::min<size_t>(cuts[c], pageLines - at) : pageLines - at;
        total += L;
        // Counts the lines owed in the same way as the nearest scale, with at least one line from
        // the first block that is not empty.
        uint64_t reached = uint64_t(p.dwDestLength) * total / p.dwSrcLength;
        if (L && !reached)
            reached = 1;
        const uint64_t n = reached > done ? reached - done : 0;
        done = std::max(done, reached);
        // A negative line number reaches back into the kept lines: -1 is the newest of them, at
        // index H - 1.
        auto px = [&](int64_t v, size_t byte) -> uint32_t {
            return v >= 0 ? page[(at + size_t(v)) * sb + byte] : keptLines[size_t(int64_t(H) + v) * sb + byte];
        };
        // Blends two neighbouring bytes of one channel with weights over 2^23. For 2 pixels 10 and
        // 30 widened to 4, positions 0, 0.5, 1 and 1.5 give 10, 20, 30 and 30.
        auto hline = [&](int64_t v, size_t b) -> uint64_t {
            const size_t i = b / bpp, j = b % bpp;
            const double x = double(i) * p.dwSrcWidth / p.dwDestWidth;
            // Past the last pixel there is no right neighbour to blend with, so the last pixel is
            // repeated.
            if (x > double(p.dwSrcWidth) - 1)
                return px(v, bpp * (p.dwSrcWidth - 1) + j);
            const size_t m = size_t(x);
            const uint64_t w1 = uint64_t((x - double(m)) * 8388608.0);
            uint64_t sum = (8388608 - w1) * px(v, bpp * m + j);
            // At a whole position the second weight is 0 and the neighbour must not be read: on
            // the last pixel it would lie outside the line.
            if (w1)
                sum += w1 * px(v, bpp * (m + 1) + j);
            return sum >> 23;
        };
        bool beyond = false;
        for (uint64_t k = 0; k < n; ++k) {
            const double y = start + double(k) * step;
            int64_t v = int64_t(L) - 1;
            uint64_t w1 = 0;
            // Past the last line of the block the line below has not arrived yet. The last line is
            // then used unblended, and the flag makes the next block start afresh.
            if (y > double(L) - 1)
                beyond = true;
            else {
                v = int64_t(std::floor(y));
                w1 = uint64_t((y - std::floor(y)) * 8388608.0);
            }
            for (size_t b = 0; b < db; ++b) {
                uint64_t sum = (8388608 - w1) * hline(v, b);
                // The same guard as across the line: when y falls exactly on the last line, line v
                // + 1 is not in the block.
                if (w1)
                    sum += w1 * hline(v + 1, b);
                out.push_back(sum >= (1ull << 31) ? 255 : uint8_t(sum >> 23));
            }
        }
        // The position moves on by n steps and back by the L lines of this block. For 30 lines to
        // 20, a first block of 1 line gives one output line and leaves 29/19 - 1, about 0.53. A
        // block that gave no output leaves the position as it was.
        if (n)
            start = beyond ? 0 : start + double(n) * step - double(L);
        // Drops the oldest kept line for each new one, so the buffer stays at H lines and its end
        // is always the line just before the next block.
        for (size_t l = 0; l < L; ++l) {
            keptLines.erase(keptLines.begin(), keptLines.begin() + long(sb));
            keptLines.insert(keptLines.end(), page.begin() + long((at + l) * sb), page.begin() + long((at + l + 1) * sb));
        }
        at += L;
    }
    return out;
}

TEST_F(Stages, BilinearScale)
{
    struct Case {
        uint32_t sw, sl, dw, dl;
    } sizes[] = {{8, 30, 16, 60}, {7, 30, 5, 20}, {2551, 9, 1700, 6}, {16, 12, 16, 12}, {8, 7, 24, 1}, {1, 4, 3, 9}, {9, 40, 4, 7}};
    for (const Case& c : sizes)
        for (uint32_t bits : {8u, 24u}) {
            SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sl << " to " << c.dw << "x" << c.dl << " bits " << bits);
            auto p = ScaleRecord(c.sw, c.sl, c.dw, c.dl, bits);
            const uint32_t srcLine = bits / 8 * c.sw;
            const Bytes page = Random(size_t(srcLine) * c.sl, c.sw + c.dl + bits);
            CImageProcess chain;
            CImageProcess_InitializeParameter step = {kStageBilinearScale, &p};
            ASSERT_TRUE(chain.Initialize(1, &step));
            const Bytes whole = RunInCuts(chain, page, srcLine, {});
            // Checked apart from the reference: a page fed whole must give exactly the target
            // length.
            EXPECT_EQ(whole.size(), size_t(c.dl) * (bits / 8) * c.dw);
            EXPECT_EQ(whole, Bilinear(page, p, bits / 8, {}));
            // How lines are blended depends on where the blocks end, so the reference gets the
            // same cuts and its result may differ from the whole page.
            for (const std::vector<uint32_t>& cuts : {std::vector<uint32_t>{1, 2, 3}, std::vector<uint32_t>{5, 1, 1, 4}}) {
                ASSERT_TRUE(chain.Reset());
                EXPECT_EQ(RunInCuts(chain, page, srcLine, cuts), Bilinear(page, p, bits / 8, cuts));
            }
        }
    // A flat page stays flat; one output line is the first source line.
    auto one = ScaleRecord(2, 3, 4, 1, 8);
    Bytes out;
    ASSERT_EQ(RunStage(kStageBilinearScale, &one, Bytes{10, 30, 50, 50, 90, 90}, &out), 0);
    EXPECT_EQ(out, (Bytes{10, 20, 30, 30}));
    // Halved by the fraction, with the lengths unset as for a page of open length.
    auto half = ScaleRecord(2, 0, 2, 0, 8, true, 1, 2);
    ASSERT_EQ(RunStage(kStageBilinearScale, &half, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, &out), 0);
    EXPECT_EQ(out, (Bytes{1, 2, 5, 6}));
    auto bilevel = ScaleRecord(8, 4, 8, 4, 1);
    EXPECT_EQ(RunStage(kStageBilinearScale, &bilevel, Bytes(48, 1), &out), kByteScaleBiLevelStatus);
    // The last record asks for one line out of 0xFFFFFFFF. By the rule for kept lines it would
    // have to hold 2^32 lines, far more than a buffer can have.
    CImageProcess_Parameter_Scale refused[] = {ScaleRecord(0, 4, 8, 4, 8), ScaleRecord(8, 0, 8, 4, 8), ScaleRecord(8, 4, 0, 4, 8),
                                               ScaleRecord(8, 4, 8, 0, 8), ScaleRecord(8, 4, 8, 4, 8, true, 0, 1),
                                               ScaleRecord(8, 4, 8, 4, 8, true, 1, 0), ScaleRecord(0x10000, 0xFFFFFFFFu, 8, 1, 24)};
    for (auto& p : refused)
        EXPECT_EQ(RunStage(kStageBilinearScale, &p, Bytes(48, 1), &out), -2005) << p.dwSrcWidth << " " << p.dwDestLength;
    auto p = ScaleRecord(8, 4, 16, 8, 24);
    ExpectEveryAllocationFailureReported(kStageBilinearScale, &p, Bytes(96, 1));
}

TEST_F(Stages, OutputPast32BitsFails)
{
    // A block whose doubled size passes the buffer range fails as memory.
    CImageProcess_Parameter_Pixel px = {1};
    // 0x80000000 bytes doubled are exactly 2^32, one more than the largest 32-bit size.
    EXPECT_EQ(StatusOfHugeBlock(kStageGray8ToGray16, &px, 0x80000000u), -2006);
}

// ImageMagick as the reference: PGM/PPM in, raw samples out, in the
// process's own folder (which ImageMagick's own temporary files share).
std::string TempName(const char* tag) { return std::string(rowwatch::TempDir()) + "/" + tag; }

Bytes Magick(const Bytes& pixels, uint32_t w, uint32_t h, bool color, const std::string& op)
{
    const std::string in = TempName(color ? "in.ppm" : "in.pgm"), out = TempName(color ? "out.ppm" : "out.pgm");
    {
        // The braces close the file before the command runs; without them the last bytes could
        // still be in the stream's buffer when ImageMagick reads it.
        std::ofstream f(in, std::ios::binary);
        f << (color ? "P6\n" : "P5\n") << w << " " << h << "\n255\n";
        f.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    }
    // The command goes through the shell, so `op` must quote what the shell would take for itself,
    // such as the # of a colour.
    const std::string cmd = "convert " + in + " " + op + " " + out;
    const int rc = std::system(cmd.c_str());
    std::remove(in.c_str());
    Bytes data;
    // If the command fails, the data stays empty and the caller's comparison fails, rather than
    // reading a file that may not be there.
    if (rc == 0) {
        std::ifstream f(out, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::remove(out.c_str());
    // Skip the header: magic, size and maximum, three whitespace-ended fields.
    size_t at = 0;
    // Four turns pass the magic, the width, the height and the maximum. Just one whitespace byte
    // is skipped after each, because the samples start right after the last one and may themselves
    // have the value of a space or newline.
    for (int field = 0; field < 4 && at < data.size(); ++field) {
        while (at < data.size() && !std::isspace(data[at]))
            ++at;
        ++at;
    }
    // A header that ends early can leave `at` one past the end, so it is held to the size.
    return Bytes(data.begin() + std::min(at, data.size()), data.end());
}

TEST_F(Stages, MatchImageMagick)
{
    for (uint32_t w : kWidths)
        for (bool color : {false, true}) {
            SCOPED_TRACE(testing::Message() << w << (color ? " colour" : " gray"));
            const uint32_t bpp = color ? 3 : 1;
            const Bytes in = Random(w * bpp * kLines, w * 3 + bpp);
            Bytes out;
            CImageProcess_Parameter_Pixel px = {w};
            ASSERT_EQ(RunStage(color ? kStageColor24ToColor48 : kStageGray8ToGray16, &px, in, &out), 0);
            EXPECT_EQ(out, Magick(in, w, kLines, color, "-depth 16"));
            CImageProcess_Parameter_HorizontalMirror m = {w, bpp};
            ASSERT_EQ(RunStage(kStageHorizontalMirror, &m, in, &out), 0);
            EXPECT_EQ(out, Magick(in, w, kLines, color, "-flop"));
            // The stage counts padding in bytes, so 2 and 5 pixels are multiplied by bpp to match
            // the splice. The colour has the same value in all channels, as the stage has a single
            // padding byte.
            CImageProcess_Parameter_LeftRightPadding pad = {w * bpp, 2 * bpp, 5 * bpp, 0xA5};
            ASSERT_EQ(RunStage(kStageLeftRightPadding, &pad, in, &out), 0);
            EXPECT_EQ(out, Magick(in, w, kLines, color,
                                  "-background '#A5A5A5' -gravity west -splice 2x0 -gravity east -splice 5x0"));
            // At least one pixel must be left after cutting 1 on the left and w / 2 on the right:
            // a width of 3 keeps 1, a width of 2 would keep none.
            if (w > 2) {
                // Left 1 and top 2 are the +1+2 offset of the crop, and the height loses the same
                // 2 lines.
                CImageProcess_Parameter_CutImage cut = {color, 0, w, 1, w / 2, 2};
                ASSERT_EQ(RunStage(kStageCutImage, &cut, in, &out), 0);
                const uint32_t kept = w - 1 - w / 2;
                EXPECT_EQ(out, Magick(in, w, kLines, color, "-crop " + std::to_string(kept) + "x" + std::to_string(kLines - 2) + "+1+2 +repage"));
            }
        }
}

}  // namespace
