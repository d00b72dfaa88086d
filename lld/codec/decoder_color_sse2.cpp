// YCbCr to RGB with chroma every 1 or 2 pixels and lines, SSE2: eight pixels at a time
// with the portable code's 12-bit products (pairs through madd), shifts and clamp.
#include <cstring>

#include "jpg_internal.h"
#include "stages.h"
#include "color_line.h"

#if defined(__x86_64__)
#include <emmintrin.h>

namespace {

// Eight chroma terms (value less 128) as 16-bit lanes: hr 1 reads 8 samples, hr 2
// reads 4 and doubles each.
inline __m128i Chroma(const uint8_t* p, int hr) {
  __m128i c;
  if (hr == 1) {
    c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    int32_t four;
    memcpy(&four, p, 4);
    c = _mm_cvtsi32_si128(four);
    c = _mm_unpacklo_epi8(c, c);
  }
  return _mm_sub_epi16(_mm_unpacklo_epi8(c, _mm_setzero_si128()), _mm_set1_epi16(128));
}

// ((a * ka + b * kb) >> 12) of 16-bit pairs interleaved in lo and hi, back to 16 bits.
inline __m128i Term(__m128i lo, __m128i hi, int16_t ka, int16_t kb) {
  const __m128i k = _mm_set1_epi32(int32_t(uint16_t(ka)) | int32_t(uint32_t(uint16_t(kb)) << 16));
  return _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(lo, k), 12),
                         _mm_srai_epi32(_mm_madd_epi16(hi, k), 12));
}

// Clamped y + term as 8 bytes (low half).
inline __m128i Channel(__m128i y, __m128i term) {
  return _mm_packus_epi16(_mm_add_epi16(y, term), _mm_setzero_si128());
}

// Eight pixels: slot_of[j] is the channel of byte j of each pixel (3: left as it is).
inline void Chunk(const uint8_t* py, const uint8_t* pcb, const uint8_t* pcr, int hr, uint8_t* d,
                  int step, const int* slot_of) {
  const __m128i y =
      _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(py)), _mm_setzero_si128());
  const __m128i cb = Chroma(pcb, hr), cr = Chroma(pcr, hr);
  const __m128i lo = _mm_unpacklo_epi16(cb, cr), hi = _mm_unpackhi_epi16(cb, cr);
  __m128i ch[4];
  ch[0] = Channel(y, Term(lo, hi, 0, kYccCrR));
  ch[1] = Channel(y, Term(lo, hi, kYccCbG, kYccCrG));
  ch[2] = Channel(y, Term(lo, hi, kYccCbB, 0));
  ch[3] = _mm_setzero_si128();
  if (step == 3) {
    alignas(16) uint8_t c[3][16];
    for (int k = 0; k < 3; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(c[k]), ch[k]);
    for (int x = 0; x < 8; ++x)
      for (int j = 0; j < 3; ++j) d[3 * x + j] = c[slot_of[j]][x];
    return;
  }
  int32_t keep = 0;
  for (int j = 0; j < 4; ++j)
    if (slot_of[j] == 3) keep = int32_t(0xFFu << (8 * j));
  const __m128i keep_mask = _mm_set1_epi32(keep);
  const __m128i s01 = _mm_unpacklo_epi8(ch[slot_of[0]], ch[slot_of[1]]);
  const __m128i s23 = _mm_unpacklo_epi8(ch[slot_of[2]], ch[slot_of[3]]);
  const __m128i px[2] = {_mm_unpacklo_epi16(s01, s23), _mm_unpackhi_epi16(s01, s23)};
  for (int q = 0; q < 2; ++q) {
    __m128i* at = reinterpret_cast<__m128i*>(d + 16 * q);
    const __m128i old = _mm_loadu_si128(at);
    _mm_storeu_si128(at, _mm_or_si128(_mm_andnot_si128(keep_mask, px[q]),
                                      _mm_and_si128(keep_mask, old)));
  }
}

}  // namespace

void jpgYCbCrToRGB_SSE2(const uint8_t* const* planes, const size_t* strides, const uint8_t* hrep,
                        const uint8_t* vrep, int width, int lines, uint8_t* dst, size_t dst_stride,
                        int step, const int32_t* pos) {
  const int hr = hrep[1], vr = vrep[1];
  int slot_of[4];
  if (!jpgVectorLayout(hrep, vrep, step, pos, slot_of))
    return jpgYCbCrToRGB(planes, strides, hrep, vrep, width, lines, dst, dst_stride, step, pos);
  for (int y = 0; y < lines; ++y)
    ColorLine<8>(Chunk, planes[0] + size_t(y) * strides[0], planes[1] + size_t(y / vr) * strides[1],
         planes[2] + size_t(y / vr) * strides[2], hr, width, dst + size_t(y) * dst_stride, step,
         slot_of);
}

#endif
