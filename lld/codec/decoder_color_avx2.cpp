// YCbCr to RGB with chroma every 1 or 2 pixels and lines, AVX2: sixteen pixels at a
// time with the portable code's 12-bit products (pairs through madd), shifts and clamp.
#include <cstring>

#include "jpg_internal.h"
#include "stages.h"
#include "color_line.h"

#if defined(__x86_64__)
#include "avx2_util.h"

namespace {

// Where the channels of sixteen pixels go: byte i of output vector o (bytes 16 * o to
// 16 * o + 15 of the pixels) is byte mask[o][c][i] of channel c's sixteen samples
// (-128: none); with 4-byte pixels the bytes of keep's set bytes stay as they are.
struct Layout {
  int8_t mask[4][3][16];
  int8_t keep[16];
  int step;

  Layout(int step_bytes, const int* slot_of) : mask(), keep(), step(step_bytes) {
    for (int o = 0; o < step; ++o)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 16; ++i) {
          const int j = 16 * o + i;
          mask[o][c][i] = int8_t(slot_of[j % step] == c ? j / step : -128);
        }
    for (int i = 0; i < 16; ++i) keep[i] = int8_t(slot_of[i % 4] == 3 ? -1 : 0);
  }
};

// Sixteen chroma terms (value less 128) as 16-bit lanes: hr 1 reads 16 samples, hr 2
// reads 8 and doubles each.
AVX2_FN inline __m256i Chroma(const uint8_t* p, int hr) {
  __m128i c;
  if (hr == 1) {
    c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    c = _mm_unpacklo_epi8(c, c);
  }
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(c), _mm256_set1_epi16(128));
}

// ((a * ka + b * kb) >> 12) of 16-bit pairs interleaved in lo and hi, back to 16 bits.
AVX2_FN inline __m256i Term(__m256i lo, __m256i hi, int16_t ka, int16_t kb) {
  const __m256i k = _mm256_set1_epi32(int32_t(uint16_t(ka)) | int32_t(uint32_t(uint16_t(kb)) << 16));
  return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_madd_epi16(lo, k), 12),
                            _mm256_srai_epi32(_mm256_madd_epi16(hi, k), 12));
}

// Clamped y + term as 16 bytes.
AVX2_FN inline __m128i Channel(__m256i y, __m256i term) {
  const __m256i v = _mm256_add_epi16(y, term);
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// The red, green and blue terms of sixteen chroma sample pairs.
struct Terms {
  __m256i r, g, b;
};

AVX2_FN inline Terms ChromaTerms(__m256i cb, __m256i cr) {
  const __m256i lo = _mm256_unpacklo_epi16(cb, cr), hi = _mm256_unpackhi_epi16(cb, cr);
  return {Term(lo, hi, 0, kYccCrR), Term(lo, hi, kYccCbG, kYccCrG), Term(lo, hi, kYccCbB, 0)};
}

// Output vector o of sixteen pixels from their three channels.
AVX2_FN inline __m128i Gather(const __m128i* ch, const Layout& l, int o) {
  const auto* m = reinterpret_cast<const __m128i*>(l.mask[o]);
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(ch[0], _mm_loadu_si128(m)),
                                   _mm_shuffle_epi8(ch[1], _mm_loadu_si128(m + 1))),
                      _mm_shuffle_epi8(ch[2], _mm_loadu_si128(m + 2)));
}

// Sixteen pixels from their luma and terms.
AVX2_FN inline void Pixels(const uint8_t* py, const Terms& t, uint8_t* d, const Layout& l) {
  const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(py)));
  const __m128i ch[3] = {Channel(y, t.r), Channel(y, t.g), Channel(y, t.b)};
  if (l.step == 3) {
    for (int o = 0; o < 3; ++o) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * o), Gather(ch, l, o));
    return;
  }
  const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.keep));
  for (int o = 0; o < 4; ++o) {
    __m128i* at = reinterpret_cast<__m128i*>(d + 16 * o);
    _mm_storeu_si128(at, _mm_blendv_epi8(Gather(ch, l, o), _mm_loadu_si128(at), keep));
  }
}

AVX2_FN inline void Chunk(const uint8_t* py, const uint8_t* pcb, const uint8_t* pcr, int hr,
                          uint8_t* d, int, const Layout& l) {
  Pixels(py, ChromaTerms(Chroma(pcb, hr), Chroma(pcr, hr)), d, l);
}

// Chroma every two pixels: the terms of sixteen samples serve 32 pixels on each of
// the `lines` lines (1 or 2) that share them.
AVX2_FN void HalfRateLines(const uint8_t* const* py, const uint8_t* pcb, const uint8_t* pcr,
                           int lines, int width, uint8_t* const* d, const Layout& l) {
  const int step = l.step;
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const Terms t = ChromaTerms(Chroma(pcb + x / 2, 1), Chroma(pcr + x / 2, 1));
    // Each term doubled: pixels 0-15 take samples 0-7, pixels 16-31 samples 8-15.
    Terms half[2];
    const __m256i* in[3] = {&t.r, &t.g, &t.b};
    __m256i* out0[3] = {&half[0].r, &half[0].g, &half[0].b};
    __m256i* out1[3] = {&half[1].r, &half[1].g, &half[1].b};
    for (int k = 0; k < 3; ++k) {
      const __m256i lo = _mm256_unpacklo_epi16(*in[k], *in[k]);
      const __m256i hi = _mm256_unpackhi_epi16(*in[k], *in[k]);
      *out0[k] = _mm256_permute2x128_si256(lo, hi, 0x20);
      *out1[k] = _mm256_permute2x128_si256(lo, hi, 0x31);
    }
    for (int r = 0; r < lines; ++r) {
      Pixels(py[r] + x, half[0], d[r] + size_t(x) * size_t(step), l);
      Pixels(py[r] + x + 16, half[1], d[r] + size_t(x + 16) * size_t(step), l);
    }
  }
  if (x < width)
    for (int r = 0; r < lines; ++r)
      ColorLine<16>(Chunk, py[r] + x, pcb + x / 2, pcr + x / 2, 2, width - x,
                    d[r] + size_t(x) * size_t(step), step, l);
}

}  // namespace

AVX2_FN void jpgYCbCrToRGB_AVX2(const uint8_t* const* planes, const size_t* strides,
                                const uint8_t* hrep, const uint8_t* vrep, int width, int lines,
                                uint8_t* dst, size_t dst_stride, int step, const int32_t* pos) {
  const int hr = hrep[1], vr = vrep[1];
  int slot_of[4];
  if (!jpgVectorLayout(hrep, vrep, step, pos, slot_of))
    return jpgYCbCrToRGB(planes, strides, hrep, vrep, width, lines, dst, dst_stride, step, pos);
  const Layout l(step, slot_of);
  if (hr == 2) {
    for (int y = 0; y < lines; y += vr) {
      const int n = y + vr <= lines ? vr : lines - y;
      const uint8_t* py[2] = {planes[0] + size_t(y) * strides[0],
                              planes[0] + size_t(y + n - 1) * strides[0]};
      uint8_t* d[2] = {dst + size_t(y) * dst_stride, dst + size_t(y + n - 1) * dst_stride};
      HalfRateLines(py, planes[1] + size_t(y / vr) * strides[1],
                    planes[2] + size_t(y / vr) * strides[2], n, width, d, l);
    }
    return;
  }
  for (int y = 0; y < lines; ++y)
    ColorLine<16>(Chunk, planes[0] + size_t(y) * strides[0], planes[1] + size_t(y / vr) * strides[1],
         planes[2] + size_t(y / vr) * strides[2], hr, width, dst + size_t(y) * dst_stride, step,
         l);
}

#endif
