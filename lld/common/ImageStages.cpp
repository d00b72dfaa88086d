// Stateless pixel-format and geometry stages: bit-depth doubling, colour to
// gray, lineart threshold, horizontal mirror, padding and width change.
#include "ImageStages.h"

#include <cstring>

namespace {

// Reserves `n` output bytes; sizes past the 32-bit buffer range fail as memory.
bool Reserve(CImageProcess_StageInformation* stage, uint64_t n)
{
    if (n > UINT32_MAX) {
        stage->lStatus = kImageProcessNoMemory;
        stage->dwOutputSize = 0;
        return false;
    }
    if (!CImageProcess::ResizeStageBuffer(stage, static_cast<uint32_t>(n))) {
        stage->dwOutputSize = 0;
        return false;
    }
    return true;
}

template <typename Record>
const Record& Param(const CImageProcess_StageInformation* stage)
{
    return *reinterpret_cast<const Record*>(stage->pParameter);
}

// Bytes of the whole lines in the block.
uint32_t WholeLines(uint32_t size, uint64_t lineBytes) { return static_cast<uint32_t>(size / lineBytes * lineBytes); }

// Refuses a line of no bytes or of more than 32 bits of bytes.
bool CheckLine(CImageProcess_StageInformation* stage, uint64_t lineBytes)
{
    if (lineBytes == 0 || lineBytes > UINT32_MAX) {
        stage->lStatus = kImageProcessUnknownStage;
        return false;
    }
    return true;
}

void DoubleBytes(CImageProcess_StageInformation* stage, uint32_t bytesPerPixel)
{
    const uint32_t in = WholeLines(stage->dwInputSize, uint64_t(Param<CImageProcess_Parameter_Pixel>(stage).Pixel) * bytesPerPixel);
    if (!Reserve(stage, uint64_t(in) * 2))
        return;
    const uint8_t* src = stage->pInput;
    uint8_t* dst = stage->pOutput;
    for (uint32_t i = 0; i < in; ++i) {
        dst[2 * i] = src[i];
        dst[2 * i + 1] = src[i];
    }
    stage->dwOutputSize = in * 2;
}

// Each line of `src` bytes becomes `left` padding bytes, its first min(src,
// dst - left) bytes and padding up to `dst` bytes.
void Reframe(CImageProcess_StageInformation* stage, uint32_t src, uint32_t left, uint32_t dst, uint8_t padding)
{
    const uint32_t lines = stage->dwInputSize / src;
    if (!Reserve(stage, uint64_t(lines) * dst))
        return;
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

struct ColorToGrayState {
    uint8_t bMode;     // 0 channel, 1 weighted
    uint8_t bChannel;
    uint32_t dwDivisor;
    uint32_t dwWeight[3];
};

void ColorToGray(CImageProcess_StageInformation* stage, uint32_t copies)
{
    const auto& state = *reinterpret_cast<const ColorToGrayState*>(stage->pState);
    const uint32_t pixel = Param<CImageProcess_Parameter_ColorToGray>(stage).Pixel;
    const uint32_t pixels = WholeLines(stage->dwInputSize, uint64_t(pixel) * 3) / 3;
    if (!Reserve(stage, uint64_t(pixels) * copies))
        return;
    const uint8_t* src = stage->pInput;
    uint8_t* dst = stage->pOutput;
    for (uint32_t i = 0; i < pixels; ++i, src += 3) {
        uint8_t gray;
        if (state.bMode == 0)
            gray = src[state.bChannel];
        else
            gray = static_cast<uint8_t>((state.dwWeight[0] * src[0] + state.dwWeight[1] * src[1] + state.dwWeight[2] * src[2]) /
                                        state.dwDivisor);
        for (uint32_t c = 0; c < copies; ++c)
            *dst++ = gray;
    }
    stage->dwOutputSize = pixels * copies;
}

// A weight the u32 state can hold; anything else (negative, NaN, huge) is refused.
bool Weight(double coefficient, uint32_t* weight)
{
    const double w = coefficient * 10000;
    if (!(w >= 0 && w < 4294967296.0))
        return false;
    *weight = static_cast<uint32_t>(w);
    return true;
}

}  // namespace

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
    if (p.ColorFilter > 3) {
        stage->lStatus = kImageProcessUnknownStage;
        return;
    }
    if (p.ColorFilter) {
        state.bMode = 0;
        state.bChannel = static_cast<uint8_t>(p.ColorFilter - 1);
    } else {
        state.bMode = 1;
        state.dwDivisor = 10000;
        if (!Weight(p.CofficientR, &state.dwWeight[0]) || !Weight(p.CofficientG, &state.dwWeight[1]) ||
            !Weight(p.CofficientB, &state.dwWeight[2])) {
            stage->lStatus = kImageProcessUnknownStage;
            return;
        }
    }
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

void ImageStageLineartDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_GrayToLineart>(stage);
    // One continuous bit stream over the block, most significant bit first.
    const uint32_t out = WholeLines(stage->dwInputSize, p.Pixel) / 8;
    if (!Reserve(stage, out))
        return;
    const uint8_t* src = stage->pInput;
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
    if (CheckLine(stage, p.dwSourceBytesPerLine))
        CheckLine(stage, uint64_t(p.dwSourceBytesPerLine) + p.dwLeftPaddingBytes + p.dwRightPaddingBytes);
}

void ImageStageLeftRightPaddingDo(CImageProcess_StageInformation* stage)
{
    const auto& p = Param<CImageProcess_Parameter_LeftRightPadding>(stage);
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
    Reframe(stage, p.dwSrcBytesPerLine, 0, p.dwDstBytesPerLine, p.bPaddingValue);
}
#endif
