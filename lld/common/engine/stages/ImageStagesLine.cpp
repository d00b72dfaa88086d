// Line-layout stages: the colour line-gap correction, interleaved to planes,
// the 4:2:2 YCC planes to colour or gray, and the reordering of raw
// contact-image-sensor lines.
#include "ImageStages.h"

#include <algorithm>
#include <cstring>

namespace image_stage {

bool MakeYCCCoefficients(double r, double g, double b, YCCCoefficients* out)
{
    // Each product must be a number an i32 holds; a G part of 0 divides by 0.
    auto fixed = [](double v, int32_t* to) {
        if (!(v > -2147483649.0 && v < 2147483648.0))
            return false;
        *to = static_cast<int32_t>(v);
        return true;
    };
    if (g == 0)
        return false;
    return fixed((2 - 2 * r) * kYCCDivisor, &out->CR) && fixed((2 - 2 * b) * kYCCDivisor, &out->CB) &&
           fixed(-2 * r * (1 - r) / g * kYCCDivisor, &out->GR) && fixed(-2 * b * (1 - b) / g * kYCCDivisor, &out->GB);
}

}  // namespace image_stage

using namespace image_stage;

namespace {

void Refuse(CImageProcess_StageInformation* stage) { stage->lStatus = kImageProcessUnknownStage; }

// Raw CIS lines are addressed through u16 offsets.
constexpr uint64_t kMaxCisLine = 0x10000;

// Line Difference: per channel a countdown of lines still to drop and a ring
// of the channel's lines still to come out (planar, Pixel bytes each).
struct LineDifferenceState {
    uint32_t dwCountdown[3];
    uint32_t dwRingLines[3];
    uint32_t dwRingNext[3];
    uint8_t* pRing[3];
    uint8_t* pRings;  // one block behind the three rings, freed by Terminate
};

// 4:2:2 YCC to colour: a clamping table per colour indexed -384 to 639, and
// per chroma value its term over the divisor, rounded down. For Y in 0..255,
// Y + floor(t / 2000) takes the same table entry as the truncated
// (2000 x Y + t) / 2000: they differ only when the sum is negative, where
// both take the first entry. Terms past +-384 put every Y past the table's
// ends, so they are cut there.
constexpr int32_t kClampLow = -384, kClampHigh = 639;
constexpr int kClampEntries = kClampHigh - kClampLow + 1;
constexpr int64_t kTermLimit = 384;

struct YCC422State {
    uint8_t bClamp[3][kClampEntries];
    int32_t lRed[256];     // floor(CR x (Cr - 128) / 2000), cut to +-384
    int32_t lBlue[256];    // floor(CB x (Cb - 128) / 2000), cut to +-384
    int16_t wGreen[256][256];  // floor((GR x (Cr - 128) + GB x (Cb - 128)) / 2000) by Cr, Cb, cut to +-384
};

// floor(t / 2000) cut to +-384.
int32_t Term(int64_t t)
{
    // Truncation of t - 1999 rounds a negative t down.
    const int64_t q = (t - (t < 0 ? kYCCDivisor - 1 : 0)) / kYCCDivisor;
    return static_cast<int32_t>(std::min(std::max(q, -kTermLimit), kTermLimit));
}

// Raw CIS line packs: header, then the u16 map.
struct CisPackState {
    uint32_t dwRawLine;  // bytes of a raw line
    uint32_t dwOutLine;  // bytes of an output line
    uint32_t dwFrom;     // first map entry used
    uint32_t dwMapped;   // entries of an output line taken from the map; the rest are 0xFF
};

uint16_t* CisMap(uint8_t* state) { return reinterpret_cast<uint16_t*>(state + sizeof(CisPackState)); }

// Builds the CIS state for `entries` map entries; the caller fills the map.
bool AllocCisState(CImageProcess_StageInformation* stage, uint32_t rawLine, uint64_t outLine, uint64_t entries)
{
    if (!CheckLine(stage, outLine) || !AllocState(stage, sizeof(CisPackState) + entries * sizeof(uint16_t)))
        return false;
    auto& state = *reinterpret_cast<CisPackState*>(stage->pState);
    state.dwRawLine = rawLine;
    state.dwOutLine = static_cast<uint32_t>(outLine);
    return true;
}

// Sets which map entries an output line starting at entry `from` takes.
void SetCisWindow(CImageProcess_StageInformation* stage, uint64_t from, uint64_t mapLength)
{
    auto& state = *reinterpret_cast<CisPackState*>(stage->pState);
    const uint64_t first = std::min(from, mapLength);
    state.dwFrom = static_cast<uint32_t>(first);
    state.dwMapped = static_cast<uint32_t>(std::min<uint64_t>(state.dwOutLine, mapLength - first));
}

// Reverses the order of the map's pixels of `bytes` entries each.
void ReversePixels(uint16_t* map, uint64_t pixels, uint32_t bytes)
{
    for (uint64_t i = 0, j = pixels - 1; i < j; ++i, --j)
        std::swap_ranges(map + i * bytes, map + (i + 1) * bytes, map + j * bytes);
}

}  // namespace

void ImageStageLineDifferenceInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_LineDifference>(stage);
    if (!CheckLine(stage, 3 * uint64_t(p.Pixel)))
        return;
    const uint32_t most = *std::max_element(p.dwSkipLines, p.dwSkipLines + 3);
    uint64_t ringLines = 0;
    for (uint32_t skip : p.dwSkipLines)
        ringLines += most - skip;
    if (ringLines * p.Pixel > UINT32_MAX) {
        Refuse(stage);
        return;
    }
    if (!AllocState(stage, sizeof(LineDifferenceState)))
        return;
    auto& state = *reinterpret_cast<LineDifferenceState*>(stage->pState);
    if (ringLines) {
        state.pRings = static_cast<uint8_t*>(ImageProcessAlloc(ringLines * p.Pixel));
        if (!state.pRings) {
            stage->lStatus = kImageProcessNoMemory;
            return;
        }
    }
    uint8_t* ring = state.pRings;
    for (int c = 0; c < 3; ++c) {
        state.dwCountdown[c] = p.dwSkipLines[c];
        state.dwRingLines[c] = most - p.dwSkipLines[c];
        state.pRing[c] = state.dwRingLines[c] ? ring : nullptr;
        ring += uint64_t(state.dwRingLines[c]) * p.Pixel;
    }
}

void ImageStageLineDifferenceReset(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_LineDifference>(stage);
    auto& state = *reinterpret_cast<LineDifferenceState*>(stage->pState);
    for (int c = 0; c < 3; ++c) {
        state.dwCountdown[c] = p.dwSkipLines[c];
        state.dwRingNext[c] = 0;
    }
}

void ImageStageLineDifferenceDo(CImageProcess_StageInformation* stage)
{
    const uint32_t pixel = Param<CImageProcess_Parameter_LineDifference>(stage).Pixel;
    auto& state = *reinterpret_cast<LineDifferenceState*>(stage->pState);
    const uint32_t line = 3 * pixel;
    const uint32_t lines = stage->dwInputSize / line;
    // The countdowns fall together, so the largest is the lines still dropped.
    const uint32_t pending = *std::max_element(state.dwCountdown, state.dwCountdown + 3);
    const uint32_t out = lines - std::min(lines, pending);
    if (!Reserve(stage, uint64_t(out) * line))
        return;
    const uint8_t* src = stage->pInput;
    uint8_t* dst = stage->pOutput;
    for (uint32_t y = 0; y < lines; ++y, src += line) {
        const bool started = state.dwCountdown[0] == 0 && state.dwCountdown[1] == 0 && state.dwCountdown[2] == 0;
        if (started)
            std::memcpy(dst, src, line);
        for (int c = 0; c < 3; ++c) {
            if (!started && state.dwCountdown[c]) {
                --state.dwCountdown[c];
                continue;
            }
            if (!state.pRing[c])
                continue;  // the channel with the most skip lines passes through
            uint8_t* slot = state.pRing[c] + uint64_t(state.dwRingNext[c]) * pixel;
            if (started) {
                for (uint32_t x = 0; x < pixel; ++x) {
                    dst[3 * x + c] = slot[x];
                    slot[x] = src[3 * x + c];
                }
            } else {
                for (uint32_t x = 0; x < pixel; ++x)
                    slot[x] = src[3 * x + c];
            }
            state.dwRingNext[c] = state.dwRingNext[c] + 1 == state.dwRingLines[c] ? 0 : state.dwRingNext[c] + 1;
        }
        if (started)
            dst += line;
    }
    stage->dwOutputSize = out * line;
}

void ImageStageLineDifferenceTerminate(CImageProcess_StageInformation* stage)
{
    if (stage->pState)
        ImageProcessFree(reinterpret_cast<LineDifferenceState*>(stage->pState)->pRings);
}

void ImageStageBackgroundColorUnpackInit(CImageProcess_StageInformation* stage)
{
    CheckLine(stage, 3 * uint64_t(Param<CImageProcess_Parameter_Pixel>(stage).Pixel));
}

void ImageStageBackgroundColorUnpackDo(CImageProcess_StageInformation* stage)
{
    const uint32_t pixel = Param<CImageProcess_Parameter_Pixel>(stage).Pixel;
    const uint32_t in = WholeLines(stage->dwInputSize, 3 * uint64_t(pixel));
    if (!Reserve(stage, in))
        return;
    for (uint32_t at = 0; at < in; at += 3 * pixel) {
        const uint8_t* src = stage->pInput + at;
        uint8_t* r = stage->pOutput + at;
        uint8_t* g = r + pixel;
        uint8_t* b = g + pixel;
        for (uint32_t x = 0; x < pixel; ++x, src += 3) {
            r[x] = src[0];
            g[x] = src[1];
            b[x] = src[2];
        }
    }
    stage->dwOutputSize = in;
}

void ImageStageYCC422ToC24Init(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_YCCToC24>(stage);
    YCCCoefficients k;
    if (!CheckLine(stage, 6 * uint64_t(p.Pixel)))
        return;
    if (!MakeYCCCoefficients(p.fYCCRPart, p.fYCCGPart, p.fYCCBPart, &k)) {
        Refuse(stage);
        return;
    }
    if (!AllocState(stage, sizeof(YCC422State)))
        return;
    auto& state = *reinterpret_cast<YCC422State*>(stage->pState);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < kClampEntries; ++i) {
            const int v = std::min(std::max(i + kClampLow, 0), 255);
            state.bClamp[c][i] = p.blApplyGamma ? p.bGammaTable[c + 1][v] : static_cast<uint8_t>(v);
        }
    for (int j = 0; j < 256; ++j) {
        state.lRed[j] = Term(int64_t(k.CR) * (j - 128));
        state.lBlue[j] = Term(int64_t(k.CB) * (j - 128));
        for (int i = 0; i < 256; ++i)
            state.wGreen[j][i] = static_cast<int16_t>(Term(int64_t(k.GR) * (j - 128) + int64_t(k.GB) * (i - 128)));
    }
}

void ImageStageYCC422ToC24Do(CImageProcess_StageInformation* stage)
{
    const uint32_t pixel = Param<CImageProcess_Parameter_YCCToC24>(stage).Pixel;
    const auto& state = *reinterpret_cast<const YCC422State*>(stage->pState);
    const uint32_t pairs = stage->dwInputSize / (4 * pixel);
    if (!Reserve(stage, uint64_t(pairs) * 6 * pixel))
        return;
    const uint8_t* clampR = state.bClamp[0] - kClampLow;
    const uint8_t* clampG = state.bClamp[1] - kClampLow;
    const uint8_t* clampB = state.bClamp[2] - kClampLow;
    const uint8_t* planes = stage->pInput;
    uint8_t* dst = stage->pOutput;
    for (uint32_t n = 0; n < pairs; ++n, planes += 4 * pixel, dst += 6 * pixel) {
        const uint8_t* y0 = planes;
        const uint8_t* y1 = y0 + pixel;
        const uint8_t* cb = y1 + pixel;
        const uint8_t* cr = cb + pixel;
        uint8_t* out0 = dst;
        uint8_t* out1 = dst + 3 * pixel;
        for (uint32_t x = 0; x < pixel; ++x, out0 += 3, out1 += 3) {
            const int32_t r = state.lRed[cr[x]], b = state.lBlue[cb[x]];
            const int32_t g = state.wGreen[cr[x]][cb[x]];
            out0[0] = clampR[y0[x] + r];
            out0[1] = clampG[y0[x] + g];
            out0[2] = clampB[y0[x] + b];
            out1[0] = clampR[y1[x] + r];
            out1[1] = clampG[y1[x] + g];
            out1[2] = clampB[y1[x] + b];
        }
    }
    stage->dwOutputSize = pairs * 6 * pixel;
}

void ImageStageYCC422ToTrueGrayInit(CImageProcess_StageInformation* stage)
{
    CheckLine(stage, 4 * uint64_t(Param<CImageProcess_Parameter_YCC422ToTrueGray>(stage).Pixel));
}

void ImageStageYCC422ToTrueGrayDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_YCC422ToTrueGray>(stage);
    const uint32_t pairs = stage->dwInputSize / (4 * p.Pixel);
    const uint32_t luma = 2 * p.Pixel;
    if (!Reserve(stage, uint64_t(pairs) * luma))
        return;
    const uint8_t* src = stage->pInput;
    uint8_t* dst = stage->pOutput;
    for (uint32_t n = 0; n < pairs; ++n, src += 2 * luma, dst += luma) {
        if (!p.blApplyGamma) {
            std::memcpy(dst, src, luma);
            continue;
        }
        for (uint32_t i = 0; i < luma; ++i)
            dst[i] = p.bGammaTable[src[i]];
    }
    stage->dwOutputSize = pairs * luma;
}

void ImageStagePellowCisPackInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_PellowCisPack>(stage);
    const uint32_t width = p.dwResolution == 600 ? 5160 : 2580;
    const uint64_t size = p.dwPixelSize, raw = uint64_t(width) * size;
    if (size == 0 || raw > kMaxCisLine || uint64_t(p.dwLeft) + p.dwPixels > width) {
        Refuse(stage);
        return;
    }
    if (!AllocCisState(stage, static_cast<uint32_t>(raw), uint64_t(p.dwPixels) * size, raw))
        return;
    uint16_t* map = CisMap(stage->pState);
    // Output order: segment 0, 1, 2; raw pixel 3k + s is pixel k of segment s.
    const uint32_t segment = width / 3;
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t rawPixel = 3 * (i % segment) + i / segment;
        for (uint32_t b = 0; b < size; ++b)
            map[i * size + b] = static_cast<uint16_t>(rawPixel * size + b);
    }
    if (p.blReverse)
        ReversePixels(map, width, static_cast<uint32_t>(size));
    SetCisWindow(stage, uint64_t(p.dwLeft) * size, raw);
}

void ImageStageHoldremRGBCisPackInit(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_HoldremRGBCisPack>(stage);
    const uint64_t section = p.dwPixelsPerSection, bytes = p.dwBytesPerPixel, raw = 4 * section * bytes;
    if (raw == 0 || raw > kMaxCisLine) {
        Refuse(stage);
        return;
    }
    const uint8_t cuts[4][2] = {{p.bCutSection0Left, p.bCutSection0Right},
                                {p.bCutSection1Left, p.bCutSection1Right},
                                {p.bCutSection2Left, p.bCutSection2Right},
                                {p.bCutSection3Left, p.bCutSection3Right}};
    uint8_t order[4];
    for (uint32_t i = 0; i < 4; ++i) {
        order[i] = p.blNotReorderSection ? static_cast<uint8_t>(i) : p.bSectionOrder[i];
        const uint8_t s = order[i];
        if (s > 3 || (!p.blNotCutUnUsedPixels && uint32_t(cuts[s][0]) + cuts[s][1] > section)) {
            Refuse(stage);
            return;
        }
    }
    if (!AllocCisState(stage, static_cast<uint32_t>(raw), uint64_t(p.dwPixels) * bytes, raw))
        return;
    uint16_t* map = CisMap(stage->pState);
    uint64_t length = 0;
    for (uint8_t s : order) {
        const uint32_t first = p.blNotCutUnUsedPixels ? 0 : cuts[s][0];
        const uint32_t end = static_cast<uint32_t>(p.blNotCutUnUsedPixels ? section : section - cuts[s][1]);
        for (uint32_t j = first; j < end; ++j)
            for (uint32_t k = 0; k < bytes; ++k)
                map[length++] = static_cast<uint16_t>(s + 4 * j + 4 * section * k);
    }
    if (p.blReverse && length)
        ReversePixels(map, length / bytes, static_cast<uint32_t>(bytes));
    SetCisWindow(stage, uint64_t(p.dwLeft) * bytes, length);
}

void ImageStageCisPackDo(CImageProcess_StageInformation* stage)
{
    uint8_t* pState = stage->pState;
    const auto& state = *reinterpret_cast<const CisPackState*>(pState);
    const uint16_t* map = CisMap(pState) + state.dwFrom;
    const uint32_t lines = stage->dwInputSize / state.dwRawLine;
    if (!ReserveLines(stage, lines, state.dwOutLine))
        return;
    const uint8_t* src = stage->pInput;
    uint8_t* dst = stage->pOutput;
    for (uint32_t y = 0; y < lines; ++y, src += state.dwRawLine, dst += state.dwOutLine) {
        for (uint32_t j = 0; j < state.dwMapped; ++j)
            dst[j] = src[map[j]];
        std::memset(dst + state.dwMapped, 0xFF, state.dwOutLine - state.dwMapped);
    }
    stage->dwOutputSize = lines * state.dwOutLine;
}
