// Error diffusion, the Voske YCC 4:2:0 conversions both ways and the Brisoll
// planar-to-interleaved colour pack.
#include "ImageStages.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace image_stage;

namespace {

struct ErrorDiffusionState {
    uint64_t qwLineCounter;
    // Two error lines of Pixel + 1 entries: slot 0 stands before the first
    // pixel and stays -1; line p of the page writes line p % 2.
    int16_t* pErrors;
};

// Voske YCC to colour: the fixed-point coefficients over kYCCDivisor.
struct VoskeYCCState {
    YCCCoefficients coefficients;
};

void Refuse(CImageProcess_StageInformation* stage) { stage->lStatus = kImageProcessUnknownStage; }

// Bytes of one pair of lines of 4:2:0 data: a group of six per two pixels.
uint64_t YCCPairBytes(uint32_t pixel) { return uint64_t(pixel / 2) * 6; }

bool CheckYCCLine(CImageProcess_StageInformation* stage, uint32_t pixel)
{
    return CheckLine(stage, YCCPairBytes(pixel) * 2) && CheckLine(stage, uint64_t(pixel) * 3 * 2);
}

uint8_t Clamp255(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Division rounding towards minus infinity; d > 0.
constexpr int64_t FloorDiv(int64_t n, int64_t d) { return n / d - (n % d < 0 ? 1 : 0); }

// truncate(v) held to [lo, hi]; NaN gives lo.
int64_t TruncateWithin(double v, int64_t lo, int64_t hi)
{
    if (!(v >= double(lo)))
        return lo;
    if (v >= double(hi))
        return hi;
    return static_cast<int64_t>(v);
}

}  // namespace

void ImageStageErrorDiffusionInit(CImageProcess_StageInformation* stage)
{
    const uint32_t pixel = Param<CImageProcess_Parameter_Pixel>(stage).Pixel;
    const uint64_t errorBytes = (uint64_t(pixel) + 1) * 2 * sizeof(int16_t);
    if (!CheckLine(stage, pixel) || !CheckLine(stage, errorBytes) || !AllocState(stage, sizeof(ErrorDiffusionState)))
        return;
    auto& state = *reinterpret_cast<ErrorDiffusionState*>(stage->pState);
    state.pErrors = static_cast<int16_t*>(ImageProcessAlloc(errorBytes));
    if (!state.pErrors)
        stage->lStatus = kImageProcessNoMemory;
}

void ImageStageErrorDiffusionReset(CImageProcess_StageInformation* stage)
{
    reinterpret_cast<ErrorDiffusionState*>(stage->pState)->qwLineCounter = 0;
}

void ImageStageErrorDiffusionDo(CImageProcess_StageInformation* stage)
{
    auto& state = *reinterpret_cast<ErrorDiffusionState*>(stage->pState);
    const uint32_t pixel = Param<CImageProcess_Parameter_Pixel>(stage).Pixel;
    const uint32_t lines = stage->dwInputSize / pixel;
    // One continuous bit stream over the block; a last part byte is left out.
    const uint32_t out = static_cast<uint32_t>(uint64_t(lines) * pixel / 8);
    if (!Reserve(stage, out))
        return;
    const uint32_t stride = pixel + 1;
    if (state.qwLineCounter == 0 && lines > 0) {
        for (uint64_t i = 0; i < uint64_t(stride) * 2; ++i)
            state.pErrors[i] = -1;
    }
    uint8_t* dst = stage->pOutput;
    uint8_t* const end = dst + out;
    uint8_t bits = 0;
    unsigned count = 0;
    for (uint32_t y = 0; y < lines; ++y) {
        const uint64_t page = state.qwLineCounter + y;
        int16_t* cur = state.pErrors + (page % 2) * stride;
        const int16_t* prev = state.pErrors + ((page + 1) % 2) * stride;
        const uint8_t* row = stage->pInput + uint64_t(y) * pixel;
        const uint8_t* below = y + 1 < lines ? row + pixel : row;
        for (uint32_t x = 0; x < pixel; ++x) {
            // Slot x of an error line holds e(x - 1).
            const bool last = x + 1 == pixel;
            const int d = 255 - row[x], e = 255 - below[x];
            const int r = last ? d : 255 - row[x + 1];
            const int f = last ? e : 255 - below[x + 1];
            const int activity = std::abs(d - e) + std::abs(f - e) + std::abs(d - r) + std::abs(f - r);
            int carried = 0;
            if (activity <= 70) {
                const int above = last ? prev[x] : prev[x + 1], aboveRight = last ? prev[x] : prev[x + 2];
                carried = (prev[x] + 5 * above + 3 * aboveRight + 7 * cur[x]) / 16;
            }
            const int n = d + carried;
            const bool black = n >= 128;
            cur[x + 1] = static_cast<int16_t>(n > 255 || n < 0 ? 0 : black ? n - 255 : n);
            bits = static_cast<uint8_t>(bits << 1 | black);
            if (++count == 8) {
                if (dst < end)
                    *dst++ = bits;
                count = 0;
            }
        }
    }
    stage->dwOutputSize = out;
    state.qwLineCounter += lines;
}

void ImageStageErrorDiffusionTerminate(CImageProcess_StageInformation* stage)
{
    auto* state = reinterpret_cast<ErrorDiffusionState*>(stage->pState);
    if (!state)
        return;
    ImageProcessFree(state->pErrors);
    state->pErrors = nullptr;
}

void ImageStageVoskeYCCToColor24Init(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_YCCToC24>(stage);
    if (!CheckYCCLine(stage, p.Pixel))
        return;
    VoskeYCCState state = {};
    if (!MakeYCCCoefficients(p.fYCCRPart, p.fYCCGPart, p.fYCCBPart, &state.coefficients)) {
        Refuse(stage);
        return;
    }
    if (AllocState(stage, sizeof state))
        std::memcpy(stage->pState, &state, sizeof state);
}

void ImageStageVoskeYCCToColor24Do(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_YCCToC24>(stage);
    const auto& state = *reinterpret_cast<const VoskeYCCState*>(stage->pState);
    const YCCCoefficients& k = state.coefficients;
    constexpr int64_t divisor = kYCCDivisor;
    const uint32_t unit = static_cast<uint32_t>(YCCPairBytes(p.Pixel));
    const uint32_t in = WholeLines(stage->dwInputSize, unit);
    if (!Reserve(stage, uint64_t(in) * 2))
        return;
    const uint8_t* src = stage->pInput;
    uint8_t* line0 = stage->pOutput;
    for (uint32_t pair = 0; pair < in / unit; ++pair, line0 += 2 * unit) {
        uint8_t* line1 = line0 + unit;
        // Y(x, y), Y(x, y+1), Y(x+1, y), Y(x+1, y+1) and their Cr, Cb.
        for (uint32_t g = 0; g < unit; g += 6, src += 6) {
            const int64_t cr = src[4] - 128, cb = src[5] - 128;
            // (divisor x Y + t) / divisor, clamped, is Y + floor(t / divisor)
            // clamped: a negative sum truncates to 0 or below either way.
            const int64_t dr = FloorDiv(k.CR * cr, divisor);
            const int64_t dg = FloorDiv(k.GR * cr + k.GB * cb, divisor);
            const int64_t db = FloorDiv(k.CB * cb, divisor);
            uint8_t* const at[4] = {line0 + g, line1 + g, line0 + g + 3, line1 + g + 3};
            for (int i = 0; i < 4; ++i) {
                const int64_t y = src[i];
                uint8_t r = Clamp255(y + dr);
                uint8_t gr = Clamp255(y + dg);
                uint8_t b = Clamp255(y + db);
                if (p.blApplyGamma) {
                    r = p.bGammaTable[1][r];
                    gr = p.bGammaTable[2][gr];
                    b = p.bGammaTable[3][b];
                }
                at[i][0] = r;
                at[i][1] = gr;
                at[i][2] = b;
            }
        }
    }
    stage->dwOutputSize = in * 2;
}

// Color 24 to Voske YCC: an odd last line of a block waits in the state for
// the first line of the next block, so a block need not hold whole pairs
// (a scale or cut ahead of the stage cuts blocks anywhere).
namespace {

struct ToVoskeYCCState {
    uint32_t blHeld;  // a line waits behind the state
};

uint8_t* HeldLine(CImageProcess_StageInformation* stage) { return stage->pState + sizeof(ToVoskeYCCState); }

}  // namespace

void ImageStageColor24ToVoskeYCCInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_C24ToVoskeYCC>(stage);
    if (!CheckYCCLine(stage, p.Pixel))
        return;
    // The chroma divisors 2 - 2 x part must not be 0.
    if (!std::isfinite(p.fYCCRPart) || !std::isfinite(p.fYCCGPart) || !std::isfinite(p.fYCCBPart) ||
        p.fYCCRPart == 1 || p.fYCCBPart == 1) {
        Refuse(stage);
        return;
    }
    AllocState(stage, sizeof(ToVoskeYCCState) + size_t(p.Pixel) * 3);
}

void ImageStageColor24ToVoskeYCCReset(CImageProcess_StageInformation* stage)
{
    reinterpret_cast<ToVoskeYCCState*>(stage->pState)->blHeld = 0;
}

void ImageStageColor24ToVoskeYCCDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_C24ToVoskeYCC>(stage);
    auto& state = *reinterpret_cast<ToVoskeYCCState*>(stage->pState);
    const uint32_t line = p.Pixel * 3;
    const uint32_t unit = static_cast<uint32_t>(YCCPairBytes(p.Pixel));
    const uint32_t lines = stage->dwInputSize / line;
    const uint32_t held = state.blHeld ? 1 : 0;
    const uint32_t pairs = (held + lines) / 2;
    if (!ReserveLines(stage, pairs, unit))
        return;
    const double crDivisor = 2 - 2 * p.fYCCRPart, cbDivisor = 2 - 2 * p.fYCCBPart;
    // Line i of the held line and the block's lines.
    auto row = [&](uint32_t i) { return held && i == 0 ? HeldLine(stage) : stage->pInput + uint64_t(i - held) * line; };
    uint8_t* dst = stage->pOutput;
    for (uint32_t pair = 0; pair < pairs; ++pair) {
        const uint8_t* row0 = row(2 * pair);
        const uint8_t* row1 = row(2 * pair + 1);
        for (uint32_t x = 0; x + 1 < p.Pixel; x += 2, dst += 6) {
            const uint8_t* px[4] = {row0 + 3 * x, row1 + 3 * x, row0 + 3 * x + 3, row1 + 3 * x + 3};
            int64_t crSum = 0, cbSum = 0;
            for (int k = 0; k < 4; ++k) {
                const double r = px[k][0], g = px[k][1], b = px[k][2];
                const double y = p.fYCCRPart * r + p.fYCCGPart * g + p.fYCCBPart * b;
                // Saturated chroma would truncate to 0, the far end of the
                // byte's range: every value is held at -1 at most.
                crSum += TruncateWithin((r - y) / crDivisor - 128, INT32_MIN, -1);
                cbSum += TruncateWithin((b - y) / cbDivisor - 128, INT32_MIN, -1);
                dst[k] = static_cast<uint8_t>(TruncateWithin(y, 0, 255));
            }
            dst[4] = static_cast<uint8_t>(crSum / 4);
            dst[5] = static_cast<uint8_t>(cbSum / 4);
        }
    }
    // An odd last line waits for the next block; at the end of a page it is left out.
    state.blHeld = (held + lines) % 2;
    if (state.blHeld && lines)
        std::memcpy(HeldLine(stage), stage->pInput + uint64_t(lines - 1) * line, line);
    stage->dwOutputSize = pairs * unit;
}

void ImageStageBrisollColorPackInit(CImageProcess_StageInformation* stage)
{
    CheckLine(stage, uint64_t(Param<CImageProcess_Parameter_Pixel>(stage).Pixel) * 3);
}

void ImageStageBrisollColorPackDo(CImageProcess_StageInformation* stage)
{
    const uint32_t pixel = Param<CImageProcess_Parameter_Pixel>(stage).Pixel;
    const uint32_t line = pixel * 3;
    const uint32_t in = WholeLines(stage->dwInputSize, line);
    if (!Reserve(stage, in))
        return;
    for (uint32_t at = 0; at < in; at += line) {
        const uint8_t* r = stage->pInput + at;
        const uint8_t* g = r + pixel;
        const uint8_t* b = g + pixel;
        uint8_t* dst = stage->pOutput + at;
        for (uint32_t x = 0; x < pixel; ++x, dst += 3) {
            dst[0] = r[x];
            dst[1] = g[x];
            dst[2] = b[x];
        }
    }
    stage->dwOutputSize = in;
}
