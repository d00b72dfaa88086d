// Stateless pixel-format and geometry stages: bit-depth doubling, colour to
// gray, lineart threshold, horizontal mirror, padding and width change.
#include "ImageStages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace image_stage {

// Reserves `n` output bytes; sizes past the 32-bit buffer range fail as memory.
bool Reserve(CImageProcess_StageInformation* stage, uint64_t n)
{
    // The check must come before the cast below: a request of 2^32 + 10 bytes would otherwise
    // narrow to 10 and the caller would write far past the buffer.
    if (n > UINT32_MAX) {
        stage->lStatus = kImageProcessNoMemory;
        stage->dwOutputSize = 0;
        return false;
    }
    // A failed resize clears dwOutputSize here as well, so the callers can return at once without
    // touching the output fields themselves.
    if (!CImageProcess::ResizeStageBuffer(stage, static_cast<uint32_t>(n))) {
        stage->dwOutputSize = 0;
        return false;
    }
    return true;
}

// Reserves `lines` output lines of `lineBytes` bytes; the product never wraps.
bool ReserveLines(CImageProcess_StageInformation* stage, uint64_t lines, uint64_t lineBytes)
{
    // Two factors of at most 2^32 - 1 multiply to less than 2^64, so checking each factor first is
    // enough. UINT64_MAX serves as a size that Reserve is bound to refuse.
    return Reserve(stage, lines > UINT32_MAX || lineBytes > UINT32_MAX ? UINT64_MAX : lines * lineBytes);
}

// Bytes of the whole lines in the block.
uint32_t WholeLines(uint32_t size, uint64_t lineBytes) { return static_cast<uint32_t>(size / lineBytes * lineBytes); }

// Refuses a line of no bytes or of more than 32 bits of bytes.
bool CheckLine(CImageProcess_StageInformation* stage, uint64_t lineBytes)
{
    // The processing functions divide the block size by the line size and keep many line sizes in
    // 32-bit variables. Refusing zero and larger values during Init is what allows them to do so
    // without further checks.
    if (lineBytes == 0 || lineBytes > UINT32_MAX) {
        stage->lStatus = kImageProcessUnknownStage;
        return false;
    }
    return true;
}

// Allocates the stage's state; false (and -2006) when out of memory.
bool AllocState(CImageProcess_StageInformation* stage, size_t size)
{
    stage->pState = static_cast<uint8_t*>(ImageProcessAlloc(size));
    if (!stage->pState) {
        stage->lStatus = kImageProcessNoMemory;
        return false;
    }
    // The Init functions fill in only part of their state and count on the rest being zero, such
    // as the line counters and the ring position.
    std::memset(stage->pState, 0, size);
    return true;
}

}  // namespace image_stage

using namespace image_stage;

namespace {

// Writes each byte twice, which turns an 8-bit sample v into the 16-bit sample v * 257: 0 stays 0,
// 0x12 becomes 0x1212 and 255 becomes 65535. Both halves are equal, so the result does not depend
// on byte order. The pixel size matters only for finding where the last whole line ends.
void DoubleBytes(CImageProcess_StageInformation* stage, uint32_t bytesPerPixel)
{
    // The line size is formed in 64 bits, so a very wide line cannot wrap to a small one; it
    // simply yields zero whole lines. Bytes after the last whole line are dropped.
    const uint32_t in = WholeLines(stage->dwInputSize, uint64_t(Param<CImageProcess_Parameter_Pixel>(stage).Pixel) * bytesPerPixel);
    if (!Reserve(stage, uint64_t(in) * 2))
        return;
    const uint8_t* src = stage->pInput;
    uint8_t* dst = stage->pOutput;
    for (uint32_t i = 0; i < in; ++i) {
        dst[2 * i] = src[i];
        dst[2 * i + 1] = src[i];
    }
    // This cannot wrap, because Reserve has already refused a doubled size above 32 bits.
    stage->dwOutputSize = in * 2;
}

// Each line of `src` bytes becomes `left` padding bytes, its first min(src,
// dst - left) bytes and padding up to `dst` bytes.
void Reframe(CImageProcess_StageInformation* stage, uint32_t src, uint32_t left, uint32_t dst, uint8_t padding)
{
    // Requires src to be nonzero and dst to be at least left; the Init functions of the two
    // callers establish the first, and the way they form dst gives the second.
    const uint32_t lines = stage->dwInputSize / src;
    if (!Reserve(stage, uint64_t(lines) * dst))
        return;
    // Covers widening and narrowing alike. With src 100, left 4 and dst 110, all 100 bytes are
    // kept and 6 padding bytes follow; with src 100, left 0 and dst 80, 80 bytes are kept and the
    // last memset has length 0.
    const uint32_t kept = src < dst - left ? src : dst - left;
    const uint8_t* in = stage->pInput;
    uint8_t* out = stage->pOutput;
    for (uint32_t y = 0; y < lines; ++y, in += src, out += dst) {
        std::memset(out, padding, left);
        std::memcpy(out + left, in, kept);
        std::memset(out + left + kept, padding, dst - left - kept);
    }
    stage->dwOutputSize = lines * dst;
}

// Built once by ImageStageColorToGrayInit and only read afterwards, so the conversion carries
// nothing from one block to the next.
struct ColorToGrayState {
    uint8_t bMode;     // 0 channel, 1 weighted
    uint8_t bChannel;
    uint32_t dwDivisor;
    // Coefficients multiplied by 10000 and truncated, in the order of the bytes of a pixel. Unused
    // in channel mode.
    uint32_t dwWeight[3];
};

// Makes one gray value per 3-byte pixel and writes it `copies` times: once for 8-bit gray, twice
// for 16-bit gray. Needs the state that a successful Init leaves in pState.
void ColorToGray(CImageProcess_StageInformation* stage, uint32_t copies)
{
    const auto& state = *reinterpret_cast<const ColorToGrayState*>(stage->pState);
    const uint32_t pixel = Param<CImageProcess_Parameter_ColorToGray>(stage).Pixel;
    // The cut to whole lines happens in bytes, then the division by 3 is exact. With 10 pixels per
    // line, a block of 65 bytes holds two lines of 30 bytes, hence 20 pixels.
    const uint32_t pixels = WholeLines(stage->dwInputSize, uint64_t(pixel) * 3) / 3;
    if (!Reserve(stage, uint64_t(pixels) * copies))
        return;
    const uint8_t* src = stage->pInput;
    uint8_t* dst = stage->pOutput;
    for (uint32_t i = 0; i < pixels; ++i, src += 3) {
        uint8_t gray;
        // Weighted example: coefficients 0.25, 0.5 and 0.25 become 2500, 5000 and 2500, and the
        // pixel 100, 200, 40 gives 1350000 / 10000 = 135. The division truncates.
        if (state.bMode == 0)
            gray = src[state.bChannel];
        else
            gray = static_cast<uint8_t>((state.dwWeight[0] * src[0] + state.dwWeight[1] * src[1] + state.dwWeight[2] * src[2]) /
                                        state.dwDivisor);
        // Two equal bytes form the 16-bit value gray * 257, the same widening that DoubleBytes
        // uses.
        for (uint32_t c = 0; c < copies; ++c)
            *dst++ = gray;
    }
    stage->dwOutputSize = pixels * copies;
}

// A weight the u32 state can hold; anything else (negative, NaN, huge) is refused.
bool Weight(double coefficient, uint32_t* weight)
{
    const double w = coefficient * 10000;
    // Written as a negated range test because comparisons with NaN are false, so NaN lands in the
    // refusal too. The upper bound is 2^32; converting a double outside the range of uint32_t
    // would be undefined behaviour.
    if (!(w >= 0 && w < 4294967296.0))
        return false;
    *weight = static_cast<uint32_t>(w);
    return true;
}

// 8 x 8 threshold matrices of the halftone stage, row-major.
const uint8_t kHalftoneTable[16][64] = {
    {  // 0
        127, 201, 174, 147, 120,  46,  73, 100,
        103,  83,  56, 110, 137, 157, 184, 130,
         53,  19,  26,  90, 194, 228, 221, 151,
         76,  39,  32,  63, 164, 208, 215, 178,
        117,  46,  70,  97, 124, 201, 171, 144,
        140, 161, 188, 134, 107,  86,  59, 113,
        194, 228, 221, 154,  53,  19,  26,  93,
        167, 208, 215, 181,  80,  39,  32,  66,
    },
    {  // 1
        127, 140, 130, 144, 134, 147, 124, 137,
        154, 167, 157, 171, 161, 174, 151, 164,
        181, 194, 184, 198, 188, 201, 178, 191,
        208, 221, 211, 225, 215, 228, 205, 218,
         19,  32,  22,  36,  26,  39,  16,  29,
         46,  59,  49,  63,  53,  66,  43,  56,
         73,  86,  76,  90,  80,  93,  70,  83,
        100, 113, 103, 117, 107, 120,  97, 110,
    },
    {  // 2
        127, 154, 181, 208,  19,  46,  73, 100,
        140, 167, 194, 221,  32,  59,  86, 113,
        130, 157, 184, 211,  22,  49,  76, 103,
        144, 171, 198, 225,  36,  63,  90, 117,
        134, 161, 188, 215,  26,  53,  80, 107,
        147, 174, 201, 228,  39,  66,  93, 120,
        124, 151, 178, 205,  16,  43,  70,  97,
        137, 164, 191, 218,  29,  56,  83, 110,
    },
    {  // 3
        127,  46, 154,  26, 134,  53, 161,  19,
         73, 208, 100, 188,  80, 215, 120, 181,
        167,  32, 140,  66, 174,  39, 147,  59,
        113, 194,  86, 228, 120, 201,  93, 221,
        134,  53, 161,  19, 127,  46, 154,  26,
         80, 215, 120, 181,  73, 208, 100, 188,
        174,  39, 147,  59, 167,  32, 140,  66,
        120, 201,  93, 221, 113, 194,  86, 228,
    },
    {  // 4
        124, 137,  97, 110, 124, 137,  97, 110,
         29, 151,  83,  16,  29, 151,  83,  16,
         43, 164,  70,  56,  43, 164,  70,  56,
        191, 178, 218, 205, 191, 178, 218, 205,
        124, 137,  97, 110, 124, 137,  97, 110,
         29, 151,  83,  16,  29, 151,  83,  16,
         43, 164,  70,  56,  43, 164,  70,  56,
        191, 178, 218, 205, 191, 178, 218, 205,
    },
    {  // 5
        124,  97,  56, 137, 124,  97,  56, 137,
         83,  43, 178, 110,  83,  43, 178, 110,
         29, 164, 205,  70,  29, 164, 205,  70,
        151, 191, 218,  16, 151, 191, 218,  16,
        124,  97,  56, 137, 124,  97,  56, 137,
         83,  43, 178, 110,  83,  43, 178, 110,
         29, 164, 205,  70,  29, 164, 205,  70,
        151, 191, 218,  16, 151, 191, 218,  16,
    },
    {  // 6
        191,  70, 124, 178, 191,  70, 124, 178,
        205, 151,  97, 218, 205, 151,  97, 218,
         83,  29,  43, 164,  83,  29,  43, 164,
        137,  16,  56, 110, 137,  16,  56, 110,
        191,  70, 124, 178, 191,  70, 124, 178,
        205, 151,  97, 218, 205, 151,  97, 218,
         83,  29,  43, 164,  83,  29,  43, 164,
        137,  16,  56, 110, 137,  16,  56, 110,
    },
    {  // 7
         45, 155, 234, 237,  81, 165, 233, 236,
        194, 217, 240, 244, 200, 220, 240, 243,
        229, 235, 111, 175, 231, 235, 135, 185,
        238, 241, 206, 223, 238, 242, 211, 227,
         98, 170, 233, 236,  63, 160, 234, 237,
        203, 221, 239, 243, 197, 218, 240, 245,
        232, 235, 147, 189, 230, 235, 122, 180,
        238, 242, 214, 228, 238, 241, 208, 225,
    },
    {  // 8
        127,  46, 154,  26, 134,  53, 161,  19,
         73, 208, 100, 188,  80, 215, 120, 181,
        167,  32, 140,  66, 174,  39, 147,  59,
        113, 194,  86, 228, 120, 201,  93, 221,
        134,  53, 161,  19, 127,  46, 154,  26,
         80, 215, 120, 181,  73, 208, 100, 188,
        174,  39, 147,  59, 167,  32, 140,  66,
        120, 201,  93, 221, 113, 194,  86, 228,
    },
    {  // 9
        124, 137,  97, 110, 124, 137,  97, 110,
         29, 151,  83,  16,  29, 151,  83,  16,
         43, 164,  70,  56,  43, 164,  70,  56,
        191, 178, 218, 205, 191, 178, 218, 205,
        124, 137,  97, 110, 124, 137,  97, 110,
         29, 151,  83,  16,  29, 151,  83,  16,
         43, 164,  70,  56,  43, 164,  70,  56,
        191, 178, 218, 205, 191, 178, 218, 205,
    },
    {  // 10
        124,  97,  56, 137, 124,  97,  56, 137,
         83,  43, 178, 110,  83,  43, 178, 110,
         29, 164, 205,  70,  29, 164, 205,  70,
        151, 191, 218,  16, 151, 191, 218,  16,
        124,  97,  56, 137, 124,  97,  56, 137,
         83,  43, 178, 110,  83,  43, 178, 110,
         29, 164, 205,  70,  29, 164, 205,  70,
        151, 191, 218,  16, 151, 191, 218,  16,
    },
    {  // 11
        191,  70, 124, 178, 191,  70, 124, 178,
        205, 151,  97, 218, 205, 151,  97, 218,
         83,  29,  43, 164,  83,  29,  43, 164,
        137,  16,  56, 110, 137,  16,  56, 110,
        191,  70, 124, 178, 191,  70, 124, 178,
        205, 151,  97, 218, 205, 151,  97, 218,
         83,  29,  43, 164,  83,  29,  43, 164,
        137,  16,  56, 110, 137,  16,  56, 110,
    },
    {  // 12
        127, 201, 174, 147, 120,  46,  73, 100,
        103,  83,  56, 110, 137, 157, 184, 130,
         53,  19,  26,  90, 194, 228, 221, 151,
         76,  39,  32,  63, 164, 208, 215, 178,
        117,  46,  70,  97, 124, 201, 171, 144,
        140, 161, 188, 134, 107,  86,  59, 113,
        194, 228, 221, 154,  53,  19,  26,  93,
        167, 208, 215, 181,  80,  39,  32,  66,
    },
    {  // 13
        202, 194, 186, 178,  74,  66,  58,  50,
        210, 250, 242, 170,  82,  10,   2,  42,
        218, 226, 234, 162,  90,  18,  26,  34,
        130, 138, 146, 154,  98, 106, 114, 122,
         78,  70,  62,  54, 206, 198, 190, 182,
         86,  14,   6,  46, 214, 254, 246, 174,
         94,  22,  30,  38, 222, 230, 238, 166,
        102, 110, 118, 126, 134, 142, 150, 158,
    },
    {  // 14
         82, 178,  98,  50,  90, 186, 106,  58,
        146,   2, 226, 194, 154,  10, 234, 202,
        210,  34,  66, 130, 218,  42,  74, 138,
        114, 242, 162,  18, 122, 250, 170,  26,
         94, 190, 110,  62,  86, 182, 102,  54,
        158,  14, 238, 206, 150,   6, 230, 198,
        222,  46,  78, 142, 214,  38,  70, 134,
        126, 254, 174,  30, 118, 246, 166,  22,
    },
    {  // 15
          6, 238,  62, 222,  10, 226,  50, 210,
        134,  70, 190, 126, 138,  74, 178, 114,
         38, 198,  22, 254,  42, 202,  26, 242,
        166, 102, 150,  86, 170, 106, 154,  90,
         14, 230,  54, 214,   2, 234,  58, 218,
        142,  78, 182, 118, 130,  66, 186, 122,
         46, 206,  30, 246,  34, 194,  18, 250,
        174, 110, 158,  94, 162,  98, 146,  82,
    },
};

// The matrix is copied in by Init, and the line counter carries the vertical phase of the pattern
// from block to block, so block borders do not show in the halftone.
struct HalftoneState {
    // Used only modulo 8. Since 2^32 is a multiple of 8, a wrap of the counter does not shift the
    // pattern.
    uint32_t dwLineCounter;
    uint8_t bMatrix[64];
};

// The geometry is fixed by Init, while the source line count and ring position move with each
// block and are rewound by Reset.
struct CutImageState {
    uint32_t dwLeft;       // bytes; bits of a 1-bit line cut in bits
    uint8_t blBits;
    uint32_t dwKept;       // bytes per output line
    uint32_t dwLine;       // bytes per input line
    uint32_t dwSourceLines;  // lines of the page so far
    // Equals dwCutTop when the cut is delayed, so a slot comes round again exactly dwCutTop lines
    // after it was filled.
    uint32_t dwRingLines;  // 0 without the delayed top cut
    uint32_t dwRingNext;   // oldest ring line
    // dwRingLines lines of dwKept bytes follow.
};

// Bits per pixel of a scale record.
uint32_t ScaleBits(const CImageProcess_Parameter_Scale& p)
{
#if LLD_GEN == 1
    // Colour takes precedence: a record with both flags set counts as 24 bits.
    return p.blColor ? 24 : p.blBiLevel ? 1 : 8;
#else
    return p.dwBitsPerPixel;
#endif
}

// Bits per pixel of the bilinear and high-quality kinds, which scale whole
// bytes: generation 1 reads only the colour flag for them.
uint32_t ByteScaleBits(const CImageProcess_Parameter_Scale& p)
{
#if LLD_GEN == 1
    // A bi-level record therefore counts as 8 bits in this generation, and the tests for 1 bit in
    // the Init functions can only succeed in the other build.
    return p.blColor ? 24 : 8;
#else
    return p.dwBitsPerPixel;
#endif
}

// Refuses zero widths, and zero lengths or fraction parts where they divide.
bool CheckScale(CImageProcess_StageInformation* stage, const CImageProcess_Parameter_Scale& p, bool fraction,
                uint32_t bits)
{
    // Which pair is tested depends on `fraction`, because the processing code divides by one pair
    // or the other. The widths are divisors or line sizes in both modes.
    const bool zero = p.dwSrcWidth == 0 || p.dwDestWidth == 0 ||
                      (fraction ? p.dwYRateFraction[0] == 0 || p.dwYRateFraction[1] == 0
                                : p.dwSrcLength == 0 || p.dwDestLength == 0);
    if (zero || (bits != 1 && bits != 8 && bits != 24)) {
        stage->lStatus = kImageProcessUnknownStage;
        return false;
    }
    // Line sizes are rounded down to whole bytes, so a 1-bit line of fewer than 8 pixels has size
    // 0 and is refused here: 7 / 8 = 0.
    return CheckLine(stage, uint64_t(bits) * p.dwSrcWidth / 8) && CheckLine(stage, uint64_t(bits) * p.dwDestWidth / 8);
}

// The totals run over the whole page and let ScaledLineCount spread the rounding over the blocks.
// The pixel map behind them is built once by Init.
struct NearestScaleState {
    uint64_t qwSourceLines;  // T
    uint64_t qwOutputLines;  // O
    // dwDestWidth u32 source pixels follow.
};

// Bilinear scale: header, then the tap table (dwDestBytes entries), two
// interpolated lines (dwDestBytes u32 each) and the kept lines (H source lines).
struct BilinearState {
    uint64_t qwSourceLines;
    uint64_t qwOutputLines;
    // Measured in source lines from the first line of the coming block. A negative value points
    // back into the kept lines: -1 is the last line of the previous block.
    double fStart;  // carried vertical position
    double fStep;
    uint32_t dwKept;  // H
    uint32_t dwSrcBytes;
    uint32_t dwDestBytes;
};

// Says how one output byte is mixed from two source bytes of the same channel. The byte offsets
// are precomputed, so the inner loop needs neither the pixel size nor a division. The two weights
// add up to kOne.
struct BilinearTap {
    uint32_t dwFirst;
    uint32_t dwSecond;
    uint32_t dwWeight0;  // 23 fraction bits
    uint32_t dwWeight1;  // 0: the second byte is not read
};

// The value 1.0 in fixed point. With 23 fraction bits a byte at full weight is 255 * 2^23, which
// stays below 2^31 and so fits a 32-bit word.
constexpr uint32_t kOne = 1u << 23;

// The table starts directly behind the header, matching the size that ImageStageBilinearScaleInit
// allocates.
BilinearTap* Taps(uint8_t* state) { return reinterpret_cast<BilinearTap*>(state + sizeof(BilinearState)); }

}  // namespace

// Shared by both doubling stages. It tests the pixel count and not the bytes per line, because
// DoubleBytes forms the product in 64 bits and only a zero divisor has to be kept out.
void ImageStageDoubleBytesInit(CImageProcess_StageInformation* stage)
{
    CheckLine(stage, Param<CImageProcess_Parameter_Pixel>(stage).Pixel);
}

void ImageStageColor24ToColor48Do(CImageProcess_StageInformation* stage) { DoubleBytes(stage, 3); }

void ImageStageGray8ToGray16Do(CImageProcess_StageInformation* stage) { DoubleBytes(stage, 1); }

void ImageStageColorToGrayInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_ColorToGray>(stage);
    if (!CheckLine(stage, uint64_t(p.Pixel) * 3))
        return;
    ColorToGrayState state = {};
    // 0 selects the weighted mix and 1 to 3 select a single channel; the range test keeps bChannel
    // within the 3 bytes of a pixel.
    if (p.ColorFilter > 3) {
        stage->lStatus = kImageProcessUnknownStage;
        return;
    }
    if (p.ColorFilter) {
        state.bMode = 0;
        state.bChannel = static_cast<uint8_t>(p.ColorFilter - 1);
    } else {
        state.bMode = 1;
        // Must match the factor in Weight, so that coefficients adding up to 1 keep white at 255.
        // In channel mode it stays 0 and is not read.
        state.dwDivisor = 10000;
        if (!Weight(p.CofficientR, &state.dwWeight[0]) || !Weight(p.CofficientG, &state.dwWeight[1]) ||
            !Weight(p.CofficientB, &state.dwWeight[2])) {
            stage->lStatus = kImageProcessUnknownStage;
            return;
        }
    }
    // The state is put together on the stack and allocated last, so refused parameters leave no
    // allocation behind.
    stage->pState = static_cast<uint8_t*>(ImageProcessAlloc(sizeof state));
    if (!stage->pState) {
        stage->lStatus = kImageProcessNoMemory;
        return;
    }
    std::memcpy(stage->pState, &state, sizeof state);
}

void ImageStageColor24ToGray16Do(CImageProcess_StageInformation* stage) { ColorToGray(stage, 2); }

void ImageStageColor24ToGray8Do(CImageProcess_StageInformation* stage) { ColorToGray(stage, 1); }

void ImageStageLineartInit(CImageProcess_StageInformation* stage)
{
    CheckLine(stage, Param<CImageProcess_Parameter_GrayToLineart>(stage).Pixel);
}

// Turns 8 gray bytes into one output byte without aligning lines to bytes. With 12 pixels per
// line, two lines give 24 bits or 3 bytes, and the second line starts in the middle of byte 1.
// Bits that do not fill a byte at the end of the block are dropped: a single such line gives 1
// byte.
void ImageStageLineartDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_GrayToLineart>(stage);
    // One continuous bit stream over the block, most significant bit first.
    const uint32_t out = WholeLines(stage->dwInputSize, p.Pixel) / 8;
    if (!Reserve(stage, out))
        return;
    const uint8_t* src = stage->pInput;
    // Reads 8 * out bytes, which the rounding down of `out` keeps within the whole lines of the
    // block.
    for (uint32_t i = 0; i < out; ++i, src += 8) {
        uint8_t bits = 0;
        for (int b = 0; b < 8; ++b)
            bits = static_cast<uint8_t>(bits << 1 | (src[b] <= p.bThreshold));
        stage->pOutput[i] = bits;
    }
    stage->dwOutputSize = out;
}

void ImageStageHorizontalMirrorInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_HorizontalMirror>(stage);
    // Multiplying in 64 bits and refusing a large result is what allows
    // ImageStageHorizontalMirrorDo to form the same product in 32 bits.
    CheckLine(stage, uint64_t(p.dwPixelPerLine) * p.dwBytePerPixel);
}

void ImageStageHorizontalMirrorDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_HorizontalMirror>(stage);
    const uint32_t bpp = p.dwBytePerPixel;
    const uint32_t line = p.dwPixelPerLine * bpp;
    const uint32_t in = WholeLines(stage->dwInputSize, line);
    if (!Reserve(stage, in))
        return;
    for (uint32_t at = 0; at < in; at += line) {
        const uint8_t* src = stage->pInput + at;
        // Starts one past the end of the output line and steps back before each copy. Pixels A B C
        // come out as C B A, while the bytes inside a pixel keep their order, so colour channels
        // are not swapped.
        uint8_t* dst = stage->pOutput + at + line;
        for (uint32_t x = 0; x < p.dwPixelPerLine; ++x, src += bpp) {
            dst -= bpp;
            std::memcpy(dst, src, bpp);
        }
    }
    stage->dwOutputSize = in;
}

void ImageStageLeftRightPaddingInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_LeftRightPadding>(stage);
    // The source width is tested on its own because it is a divisor. The total is summed in 64
    // bits; once it passes, the 32-bit sum in ImageStageLeftRightPaddingDo cannot wrap.
    if (CheckLine(stage, p.dwSourceBytesPerLine))
        CheckLine(stage, uint64_t(p.dwSourceBytesPerLine) + p.dwLeftPaddingBytes + p.dwRightPaddingBytes);
}

void ImageStageLeftRightPaddingDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_LeftRightPadding>(stage);
    // The new width includes the full source line, so Reframe cuts nothing here and only adds
    // padding on both sides.
    Reframe(stage, p.dwSourceBytesPerLine, p.dwLeftPaddingBytes,
            p.dwLeftPaddingBytes + p.dwSourceBytesPerLine + p.dwRightPaddingBytes, p.bPaddingValue);
}

#if LLD_GEN != 1
void ImageStageModifyWidthInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_ModifyWidth>(stage);
    if (CheckLine(stage, p.dwSrcBytesPerLine))
        CheckLine(stage, p.dwDstBytesPerLine);
}

void ImageStageModifyWidthDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_ModifyWidth>(stage);
    // With no left padding, a smaller destination cuts bytes off the right end of each line and a
    // larger one pads there.
    Reframe(stage, p.dwSrcBytesPerLine, 0, p.dwDstBytesPerLine, p.bPaddingValue);
}
#endif

void ImageStageHalftoneInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_GrayToHalftone>(stage);
    if (!CheckLine(stage, p.Pixel) || !AllocState(stage, sizeof(HalftoneState)))
        return;
    auto& state = *reinterpret_cast<HalftoneState*>(stage->pState);
    // A table index of 16 or more falls back to matrix 0 instead of reading past the table. A
    // custom matrix takes precedence over the index.
    const uint8_t* matrix = p.blCustomHalftoneTable ? p.bCustomTable : kHalftoneTable[p.bTableIndex < 16 ? p.bTableIndex : 0];
    std::memcpy(state.bMatrix, matrix, sizeof state.bMatrix);
}

void ImageStageHalftoneReset(CImageProcess_StageInformation* stage)
{
    // Brings the next page back to matrix row 0; the matrix itself stays in place, so Init need
    // not run again between pages.
    reinterpret_cast<HalftoneState*>(stage->pState)->dwLineCounter = 0;
}

// Packs bits as the lineart stage does, but compares each pixel with a matrix cell instead of one
// threshold. Leaves the line counter unchanged when the output cannot be reserved.
void ImageStageHalftoneDo(CImageProcess_StageInformation* stage)
{
    auto& state = *reinterpret_cast<HalftoneState*>(stage->pState);
    const uint32_t pixel = Param<CImageProcess_Parameter_GrayToHalftone>(stage).Pixel;
    const uint32_t lines = stage->dwInputSize / pixel;
    // One continuous bit stream over the block; the row follows the pixel's line.
    const uint32_t out = static_cast<uint32_t>(uint64_t(lines) * pixel / 8);
    if (!Reserve(stage, out))
        return;
    const uint8_t* src = stage->pInput;
    uint32_t line = 0, x = 0;
    for (uint32_t i = 0; i < out; ++i) {
        uint8_t bits = 0;
        for (uint32_t b = 0; b < 8; ++b) {
            // The column is the bit position in the output byte, not the pixel's position in its
            // line. The two agree when the width is a multiple of 8; with 12 pixels per line, the
            // second line starts at column 4.
            const uint8_t threshold = state.bMatrix[(state.dwLineCounter + line) % 8 * 8 + b];
            // A pixel equal to the threshold sets its bit. For the first cell of matrix 0, which
            // holds 127, a value of 127 gives 1 and 128 gives 0.
            bits = static_cast<uint8_t>(bits << 1 | (*src++ <= threshold));
            // The row can change in the middle of an output byte, since a line may end there; the
            // line is therefore tracked per pixel and not per byte.
            if (++x == pixel) {
                x = 0;
                ++line;
            }
        }
        stage->pOutput[i] = bits;
    }
    stage->dwOutputSize = out;
    // Added only after the loop, because the loop uses the counter as the row of the block's first
    // line. A first block of 5 lines makes the next block start at row 5.
    state.dwLineCounter += lines;
}

void ImageStageCutImageInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_CutImage>(stage);
    // Colour overrides the bit mode, so cuts in bits apply to gray records only.
    const bool bits = p.blBits && !p.blColor;
    const uint64_t unit = p.blColor ? 3 : 1;
    // The cuts must leave at least one pixel (a byte of a 1-bit line).
    const uint64_t cuts = uint64_t(p.dwCutLeft) + p.dwCutRight;
    // The comparison with cuts comes first, so the subtractions after it cannot go below zero. In
    // bit mode at least 8 pixels must remain, because the output line is made of whole bytes.
    if (cuts >= p.Pixel || (bits && p.Pixel - cuts < 8) || !CheckLine(stage, bits ? p.Pixel / 8 : unit * p.Pixel)) {
        stage->lStatus = kImageProcessUnknownStage;
        return;
    }
    // In bit mode both sizes round down: 100 pixels with cuts of 5 and 7 keep 88 bits or 11 bytes,
    // out of an input line of 12 bytes.
    const uint64_t kept = bits ? (p.Pixel - cuts) / 8 : unit * (p.Pixel - cuts);
    const uint64_t ringLines = p.blDelayCutTop ? p.dwCutTop : 0;
    // Both factors fit 32 bits, so the product itself cannot wrap in 64 bits before it is
    // compared.
    if (ringLines * kept > UINT32_MAX) {
        stage->lStatus = kImageProcessUnknownStage;
        return;
    }
    if (!AllocState(stage, sizeof(CutImageState) + ringLines * kept))
        return;
    auto& state = *reinterpret_cast<CutImageState*>(stage->pState);
    state.dwLeft = static_cast<uint32_t>(bits ? p.dwCutLeft : unit * p.dwCutLeft);
    state.blBits = bits;
    state.dwKept = static_cast<uint32_t>(kept);
    state.dwLine = static_cast<uint32_t>(bits ? p.Pixel / 8 : unit * p.Pixel);
    state.dwRingLines = static_cast<uint32_t>(ringLines);
}

// Leaves the ring contents alone. The first dwCutTop lines of a page fill all slots from 0 on
// before a slot is read, so lines of an earlier page do not reach the output.
void ImageStageCutImageReset(CImageProcess_StageInformation* stage)
{
    auto& state = *reinterpret_cast<CutImageState*>(stage->pState);
    state.dwSourceLines = 0;
    state.dwRingNext = 0;
}

// The kept part of one source line: its bytes, or for a cut in bits the
// line's bits from dwLeft on (none past the line's end).
void CutLine(const CutImageState& state, const uint8_t* line, uint8_t* out)
{
    if (!state.blBits) {
        std::memcpy(out, line + state.dwLeft, state.dwKept);
        return;
    }
    // Whole bytes are skipped through the start index, and the remaining 0 to 7 bits through this
    // shift.
    const unsigned shift = state.dwLeft % 8;
    for (uint32_t i = 0, at = state.dwLeft / 8; i < state.dwKept; ++i, ++at) {
        const unsigned high = at < state.dwLine ? line[at] : 0;
        // The last output byte may need bits past the stored line, and those become 0. With 12
        // pixels and 4 cut on the left, the line holds 1 byte: the output takes its low 4 bits
        // followed by 4 zero bits.
        const unsigned low = shift && at + 1 < state.dwLine ? line[at + 1] : 0;
        // With a shift of 3 and the bytes 10110011 and 01000000, the first part gives 10011000 and
        // the second 010, together 10011010. With a shift of 0, low is 0 and the byte passes
        // unchanged.
        out[i] = static_cast<uint8_t>(high << shift | low >> (8 - shift));
    }
}

// Removes the top lines and the side cuts, block by block. Without delay, lines above dwCutTop are
// dropped. With delay, the output also starts after dwCutTop lines but then runs that far behind,
// so the first line of the page is the first one written, and the last dwCutTop lines stay in the
// ring.
void ImageStageCutImageDo(CImageProcess_StageInformation* stage)
{
    auto& state = *reinterpret_cast<CutImageState*>(stage->pState);
    const uint32_t top = Param<CImageProcess_Parameter_CutImage>(stage).dwCutTop;
    const uint32_t lines = stage->dwInputSize / state.dwLine;
    // Lines of the block at or past the top cut.
    const uint32_t skipped = state.dwSourceLines >= top ? 0 : top - state.dwSourceLines;
    // With a top cut of 10, 8 lines already seen and a block of 5, skipped is 2 and 3 lines are
    // written. A block that lies wholly above the cut gives 0 lines.
    const uint32_t kept = lines > skipped ? lines - skipped : 0;
    if (!Reserve(stage, uint64_t(kept) * state.dwKept))
        return;
    uint8_t* ring = stage->pState + sizeof(CutImageState);
    const uint8_t* src = stage->pInput;
    uint8_t* dst = stage->pOutput;
    for (uint32_t y = 0; y < lines; ++y, src += state.dwLine) {
        const bool below = y >= skipped;
        if (state.dwRingLines == 0) {
            if (below) {
                CutLine(state, src, dst);
                dst += state.dwKept;
            }
            continue;
        }
        // The delayed cut runs dwCutTop lines behind through the ring.
        uint8_t* slot = ring + uint64_t(state.dwRingNext) * state.dwKept;
        // The slot must be read before CutLine overwrites it below: it holds the line from
        // dwCutTop lines ago, and the current line takes its place.
        if (below) {
            std::memcpy(dst, slot, state.dwKept);
            dst += state.dwKept;
        }
        // Runs for lines above the cut as well, since these are the lines that the delayed output
        // writes first.
        CutLine(state, src, slot);
        state.dwRingNext = state.dwRingNext + 1 == state.dwRingLines ? 0 : state.dwRingNext + 1;
    }
    stage->dwOutputSize = kept * state.dwKept;
    // The count stops at its maximum instead of wrapping. After a wrap it would fall below the top
    // cut again and lines from the middle of a page would be dropped.
    state.dwSourceLines = lines > UINT32_MAX - state.dwSourceLines ? UINT32_MAX : state.dwSourceLines + lines;
}

// Computes the source column of every output pixel once, so that ImageStageNearestScaleDo only has
// to look columns up for each line.
void ImageStageNearestScaleInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_Scale>(stage);
    if (!CheckScale(stage, p, p.blUseYRateFraction, ScaleBits(p)))
        return;
    if (!AllocState(stage, sizeof(NearestScaleState) + uint64_t(p.dwDestWidth) * sizeof(uint32_t)))
        return;
    uint32_t* map = reinterpret_cast<uint32_t*>(stage->pState + sizeof(NearestScaleState));
    // The last pixel a source line holds (a 1-bit line is whole bytes).
    uint64_t last = p.dwSrcWidth - 1;
    // A 1-bit line of 20 pixels is stored as 2 bytes, so pixel 15 is the last one that can be
    // read. CheckScale has refused widths under 8, so the subtraction cannot go below zero.
    if (ScaleBits(p) == 1)
        last = std::min<uint64_t>(last, uint64_t(p.dwSrcWidth) / 8 * 8 - 1);
    const float f = static_cast<float>(p.dwSrcWidth) / static_cast<float>(p.dwDestWidth);
    for (uint32_t i = 0; i < p.dwDestWidth; ++i) {
        // At 2x enlargement the rounding reaches dwSrcWidth: clamp it.
        const double s = double(f) * i + 0.5;
        // Rounds to the nearest source column. From 300 to 100 pixels, f is 3 and output pixel 10
        // reads column 30. From 100 to 200, pixel 199 computes 100.0 and is held at column 99.
        map[i] = static_cast<uint32_t>(std::min<double>(s, double(last)));
    }
}

void ImageStageNearestScaleReset(CImageProcess_StageInformation* stage)
{
    auto& state = *reinterpret_cast<NearestScaleState*>(stage->pState);
    state.qwSourceLines = 0;
    state.qwOutputLines = 0;
}

// Output lines for a block of `lines` source lines: by the Y-rate fraction, or
// by the running ratio of destination to source length, whose first block
// gives at least one line. A forced first line may stay ahead of the ratio for
// a while; the count is 0 until the ratio catches up.
static uint64_t ScaledLineCount(const CImageProcess_Parameter_Scale& p, uint32_t lines, uint64_t* sourceLines,
                                uint64_t* outputLines)
{
    // This mode treats each block on its own and leaves both totals untouched; the remainder of
    // the division is not carried. At a rate of 1/3, a block of 10 lines gives 3.
    if (p.blUseYRateFraction)
        return uint64_t(lines) * p.dwYRateFraction[0] / p.dwYRateFraction[1];
    const uint64_t total = *sourceLines + lines;
    // The page total is a 64-bit number, so its product with the destination length can need more
    // than 64 bits.
    uint64_t reached = static_cast<uint64_t>((static_cast<unsigned __int128>(p.dwDestLength) * total) / p.dwSrcLength);
    // Example with 1000 source and 100 destination lines: a first block of 5 gives 0 by the ratio
    // and is raised to 1. The next block of 5 brings the total to 10, which reaches 1 again, so it
    // gives 0. Ten more lines reach 2 and give 1.
    if (lines > 0 && reached == 0)
        reached = 1;
    const uint64_t out = reached > *outputLines ? reached - *outputLines : 0;
    *sourceLines = total;
    *outputLines = std::max(*outputLines, reached);
    return out;
}

// Picks whole source lines and maps their pixels through the table from Init. It looks only at
// lines of the current block; what carries over is the line count.
void ImageStageNearestScaleDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_Scale>(stage);
    auto& state = *reinterpret_cast<NearestScaleState*>(stage->pState);
    const uint32_t* map = reinterpret_cast<const uint32_t*>(stage->pState + sizeof(NearestScaleState));
    const uint32_t bits = ScaleBits(p);
    const uint32_t srcLine = static_cast<uint32_t>(uint64_t(bits) * p.dwSrcWidth / 8);
    const uint32_t dstLine = static_cast<uint32_t>(uint64_t(bits) * p.dwDestWidth / 8);
    const uint32_t lines = stage->dwInputSize / srcLine;
    const uint64_t out = ScaledLineCount(p, lines, &state.qwSourceLines, &state.qwOutputLines);
    if (!ReserveLines(stage, out, dstLine))
        return;
    const double r = p.blUseYRateFraction ? double(p.dwYRateFraction[1]) / p.dwYRateFraction[0]
                                          : double(p.dwSrcLength) / p.dwDestLength;
    uint8_t* dst = stage->pOutput;
    uint64_t previous = UINT64_MAX;
    for (uint64_t k = 0; k < out; ++k, dst += dstLine) {
        uint64_t y;
        // When enlarging, integer division spreads the block evenly: 2 lines to 6 give the rows 0,
        // 0, 0, 1, 1, 1. Otherwise the row is rounded to the nearest and held at the last line.
        // Zero source lines give zero output lines, so lines - 1 does not wrap inside the loop.
        if (out > lines)
            y = std::min<uint64_t>(k * lines / out, lines - 1);
        else
            y = std::min<uint64_t>(static_cast<uint64_t>(k * r + 0.5), lines - 1);
        // A repeated row is copied from the output line just written. `previous` starts at a value
        // no row can have, so the first pass does not look in front of the buffer.
        if (y == previous) {
            std::memcpy(dst, dst - dstLine, dstLine);
            continue;
        }
        previous = y;
        const uint8_t* src = stage->pInput + y * srcLine;
        if (bits == 8) {
            for (uint32_t i = 0; i < dstLine; ++i)
                dst[i] = src[map[i]];
        } else if (bits == 24) {
            for (uint32_t i = 0; i < p.dwDestWidth; ++i)
                std::memcpy(dst + 3 * i, src + 3 * uint64_t(map[i]), 3);
        } else {
            // dstLine is rounded down to whole bytes, so a destination width of 20 writes 16
            // pixels and the map is read only up to entry 15.
            for (uint32_t i = 0; i < dstLine; ++i) {
                uint8_t byte = 0;
                for (uint32_t b = 0; b < 8; ++b) {
                    const uint32_t s = map[8 * i + b];
                    // Bit 7 of a byte is the leftmost pixel: source pixel 10 lies in byte 1 and is
                    // shifted down by 5.
                    byte = static_cast<uint8_t>(byte << 1 | ((src[s / 8] >> (7 - s % 8)) & 1));
                }
                dst[i] = byte;
            }
        }
    }
    stage->dwOutputSize = static_cast<uint32_t>(out * dstLine);
}

void ImageStageHighQualityScaleInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_Scale>(stage);
    if (ByteScaleBits(p) == 1) {
        stage->lStatus = kImageProcessUnknownStage;
        return;
    }
    // Passes false for the fraction mode because this stage scales by the two lengths even when
    // the record asks for the Y-rate. No state is allocated; each block is scaled on its own.
    CheckScale(stage, p, false, ByteScaleBits(p));
}

void ImageStageHighQualityScaleDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_Scale>(stage);
    const uint32_t bpp = ByteScaleBits(p) / 8;
    const uint32_t srcLine = bpp * p.dwSrcWidth, dstLine = bpp * p.dwDestWidth;
    const uint32_t lines = stage->dwInputSize / srcLine;
    // Rounds down per block with no carry: 64 lines scaled from 1000 to 300 give 19.
    const uint64_t out = uint64_t(lines) * p.dwDestLength / p.dwSrcLength;
    if (!ReserveLines(stage, out, dstLine))
        return;
    uint8_t* dst = stage->pOutput;
    uint64_t previous = UINT64_MAX;
    for (uint64_t k = 0; k < out; ++k, dst += dstLine) {
        // Rounds down, and since k is below out, the row stays below `lines` without a clamp.
        const uint64_t y = k * p.dwSrcLength / p.dwDestLength;
        if (y == previous) {
            std::memcpy(dst, dst - dstLine, dstLine);
            continue;
        }
        previous = y;
        const uint8_t* src = stage->pInput + y * srcLine;
        // Source pixel i x dwSrcWidth / dwDestWidth, stepped without dividing.
        uint64_t s = 0, rest = 0;
        for (uint32_t i = 0; i < p.dwDestWidth; ++i) {
            if (bpp == 1) {
                dst[i] = src[s];
            } else {
                dst[3 * i] = src[3 * s];
                dst[3 * i + 1] = src[3 * s + 1];
                dst[3 * i + 2] = src[3 * s + 2];
            }
            // Keeps s at the rounded-down value of i * dwSrcWidth / dwDestWidth, with rest as the
            // remainder below dwDestWidth. From 2 to 5 pixels, rest runs 2, 4, 6, and the third
            // step moves s to 1, so the columns are 0, 0, 0, 1, 1. After the last pixel s equals
            // dwSrcWidth but is no longer read.
            for (rest += p.dwSrcWidth; rest >= p.dwDestWidth; rest -= p.dwDestWidth)
                ++s;
        }
    }
    stage->dwOutputSize = static_cast<uint32_t>(out * dstLine);
}

void ImageStageSoftwareGammaInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_SoftwareGamma>(stage);
    // One table per byte of a pixel: only 1 or 3 bytes have tables.
    if (p.dwBytesPerPixel != 1 && p.dwBytesPerPixel != 3) {
        stage->lStatus = kImageProcessUnknownStage;
        return;
    }
    // Also refuses a zero Pixel, which would otherwise make the division in WholeLines fail.
    CheckLine(stage, uint64_t(p.Pixel) * p.dwBytesPerPixel);
}

void ImageStageSoftwareGammaDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_SoftwareGamma>(stage);
    const uint32_t bpp = p.dwBytesPerPixel;
    const uint32_t in = WholeLines(stage->dwInputSize, uint64_t(p.Pixel) * bpp);
    if (!Reserve(stage, in))
        return;
    const uint8_t* src = stage->pInput;
    uint8_t* dst = stage->pOutput;
    if (bpp == 1) {
        for (uint32_t i = 0; i < in; ++i)
            dst[i] = p.bGammaTable[0][src[i]];
    } else {
        // The input was cut to whole lines of 3-byte pixels, so i + 2 stays within it. Each byte
        // position has its own table.
        for (uint32_t i = 0; i < in; i += 3) {
            dst[i] = p.bGammaTable[0][src[i]];
            dst[i + 1] = p.bGammaTable[1][src[i + 1]];
            dst[i + 2] = p.bGammaTable[2][src[i + 2]];
        }
    }
    stage->dwOutputSize = in;
}

// Prepares all that does not change during a page: the horizontal taps, the vertical step and one
// allocation for all working areas.
void ImageStageBilinearScaleInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_Scale>(stage);
    if (ByteScaleBits(p) == 1) {
        stage->lStatus = kImageProcessUnknownStage;
        return;
    }
    if (!CheckScale(stage, p, p.blUseYRateFraction, ByteScaleBits(p)))
        return;
    const uint32_t bpp = ByteScaleBits(p) / 8;
    const uint64_t srcBytes = uint64_t(bpp) * p.dwSrcWidth, destBytes = uint64_t(bpp) * p.dwDestWidth;
    // The whole part of the source-to-destination ratio plus one. A Y-rate of 1/3 gives 3 + 1 = 4
    // lines.
    const uint64_t kept = p.blUseYRateFraction ? uint64_t(p.dwYRateFraction[1] / p.dwYRateFraction[0]) + 1
                                               : uint64_t(p.dwSrcLength / p.dwDestLength) + 1;
    // Must cover the areas in the order in which ImageStageBilinearScaleDo lays them out. The
    // byte-wide kept lines come last, so that their odd sizes do not disturb the alignment of the
    // 32-bit rows.
    const uint64_t size = sizeof(BilinearState) + destBytes * sizeof(BilinearTap) + kept * srcBytes + 2 * destBytes * sizeof(uint32_t);
    if (size > UINT32_MAX) {
        stage->lStatus = kImageProcessUnknownStage;
        return;
    }
    if (!AllocState(stage, size))
        return;
    auto& state = *reinterpret_cast<BilinearState*>(stage->pState);
    state.dwKept = static_cast<uint32_t>(kept);
    state.dwSrcBytes = static_cast<uint32_t>(srcBytes);
    state.dwDestBytes = static_cast<uint32_t>(destBytes);
    // One output line divides nothing: its step is 0.
    state.fStep = p.blUseYRateFraction ? double(p.dwYRateFraction[1]) / p.dwYRateFraction[0]
                  : p.dwDestLength > 1  ? double(p.dwSrcLength - 1) / (p.dwDestLength - 1)
                                        : 0.0;
    BilinearTap* taps = Taps(stage->pState);
    for (uint32_t i = 0; i < p.dwDestWidth; ++i) {
        const double x = double(i) * p.dwSrcWidth / p.dwDestWidth;
        for (uint32_t j = 0; j < bpp; ++j) {
            BilinearTap& tap = taps[uint64_t(i) * bpp + j];
            // To the right of the last source pixel there is no neighbour to mix with, so that
            // pixel gets full weight. From 3 to 4 pixels, output pixel 3 has x = 2.25 and takes
            // source pixel 2 alone.
            if (x > double(p.dwSrcWidth) - 1) {
                tap = {bpp * (p.dwSrcWidth - 1) + j, 0, kOne, 0};
            } else {
                // From 3 to 4 pixels, output pixel 1 has x = 0.75: m is 0, w1 is 0.75 * 2^23 =
                // 6291456 and the first weight is 2097152. When x falls exactly on the last pixel,
                // dwSecond points past the line, but its weight is 0.
                const uint32_t m = static_cast<uint32_t>(x);
                const uint32_t w1 = static_cast<uint32_t>((x - m) * kOne);
                tap = {bpp * m + j, bpp * (m + 1) + j, kOne - w1, w1};
            }
        }
    }
}

// The kept lines are not cleared. The position restarts at 0, so a new page begins on its own
// first line and not on a kept one.
void ImageStageBilinearScaleReset(CImageProcess_StageInformation* stage)
{
    auto& state = *reinterpret_cast<BilinearState*>(stage->pState);
    state.qwSourceLines = 0;
    state.qwOutputLines = 0;
    state.fStart = 0;
}

// Interpolates each needed source line horizontally into a cached row, then mixes two rows
// vertically for each output line. Positions are relative to the block, and negative ones reach
// back into lines kept from earlier blocks. The kept lines may be replaced only after the output
// loop, which still reads the old ones.
void ImageStageBilinearScaleDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_Scale>(stage);
    auto& state = *reinterpret_cast<BilinearState*>(stage->pState);
    const uint32_t srcBytes = state.dwSrcBytes, destBytes = state.dwDestBytes, kept = state.dwKept;
    const BilinearTap* taps = Taps(stage->pState);
    uint32_t* rows[2] = {reinterpret_cast<uint32_t*>(stage->pState + sizeof(BilinearState) + uint64_t(destBytes) * sizeof(BilinearTap)),
                         nullptr};
    rows[1] = rows[0] + destBytes;
    uint8_t* keptLines = reinterpret_cast<uint8_t*>(rows[1] + destBytes);
    const uint32_t lines = stage->dwInputSize / srcBytes;
    const uint64_t out = ScaledLineCount(p, lines, &state.qwSourceLines, &state.qwOutputLines);
    if (!ReserveLines(stage, out, destBytes))
        return;
    // Maps a line number to its bytes: 0 and up lie in the block, -1 is the newest kept line and
    // -kept the oldest. Numbers further back are held at the oldest.
    auto line = [&](int64_t v) -> const uint8_t* {
        if (v >= 0)
            return stage->pInput + uint64_t(v) * srcBytes;
        return keptLines + uint64_t(std::max<int64_t>(int64_t(kept) + v, 0)) * srcBytes;
    };
    // The starting value is no real line number, so the first lookups miss.
    int64_t cached[2] = {INT64_MIN, INT64_MIN};
    // Returns the horizontally scaled line v from the cache or computes it. Consecutive output
    // lines often share source lines, so most of the work is saved when enlarging. `keep` names
    // the line the caller needs at the same time, and its row is not overwritten.
    auto interpolate = [&](int64_t v, int64_t keep) -> const uint32_t* {
        for (int r = 0; r < 2; ++r)
            if (cached[r] == v)
                return rows[r];
        const int r = cached[0] == keep ? 1 : 0;
        const uint8_t* src = line(v);
        for (uint32_t b = 0; b < destBytes; ++b) {
            const BilinearTap& t = taps[b];
            uint64_t sum = uint64_t(t.dwWeight0) * src[t.dwFirst];
            // The test is required and not just a shortcut: with a zero weight, dwSecond may lie
            // past the end of the source line.
            if (t.dwWeight1)
                sum += uint64_t(t.dwWeight1) * src[t.dwSecond];
            rows[r][b] = static_cast<uint32_t>(sum >> 23);
        }
        cached[r] = v;
        return rows[r];
    };
    double y = state.fStart;
    bool beyond = false;
    uint8_t* dst = stage->pOutput;
    for (uint64_t k = 0; k < out; ++k, dst += destBytes) {
        // Computed from k each time rather than by repeated addition, so rounding errors do not
        // pile up over a block.
        y = state.fStart + double(k) * state.fStep;
        int64_t v;
        uint32_t w1;
        if (y > double(lines) - 1) {
            beyond = true;
            v = int64_t(lines) - 1;
            w1 = 0;
        } else {
            const double f = std::floor(y);
            v = static_cast<int64_t>(f);
            w1 = static_cast<uint32_t>((y - f) * kOne);
        }
        const uint32_t w0 = kOne - w1;
        const uint32_t* h0 = w0 ? interpolate(v, v + 1) : nullptr;
        // A zero weight skips its line, so line v + 1 is not fetched when v is the last line of
        // the block. For a tiny negative y the difference y - f can round to 1, which makes w0
        // zero; then only this pointer is set.
        const uint32_t* h1 = w1 ? interpolate(v + 1, v) : nullptr;
        // Weights below 2^23 on values below 2^9: 32-bit sums hold them.
        auto put = [&](uint32_t b, uint32_t sum) { dst[b] = sum >= (1u << 31) ? 255 : static_cast<uint8_t>(sum >> 23); };
        if (h0 && h1) {
            for (uint32_t b = 0; b < destBytes; ++b)
                put(b, w0 * h0[b] + w1 * h1[b]);
        } else {
            const uint32_t* h = h0 ? h0 : h1;
            const uint32_t w = h0 ? w0 : w1;
            for (uint32_t b = 0; b < destBytes; ++b)
                put(b, w * h[b]);
        }
    }
    if (out)
        state.fStart = beyond ? 0.0 : state.fStart + double(out) * state.fStep - lines;
    // Keep the page's last H source lines.
    if (lines >= kept) {
        std::memcpy(keptLines, stage->pInput + uint64_t(lines - kept) * srcBytes, uint64_t(kept) * srcBytes);
    } else if (lines) {
        // The areas overlap, which calls for memmove, and the move must come before the copy. With
        // 4 kept lines and 1 new one, the newer three move to the front and the new line takes
        // slot 3.
        std::memmove(keptLines, keptLines + uint64_t(lines) * srcBytes, uint64_t(kept - lines) * srcBytes);
        std::memcpy(keptLines + uint64_t(kept - lines) * srcBytes, stage->pInput, uint64_t(lines) * srcBytes);
    }
    stage->dwOutputSize = static_cast<uint32_t>(out * destBytes);
}
