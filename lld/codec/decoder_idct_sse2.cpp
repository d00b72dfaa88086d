// Dequantisation, inverse DCT and range limit of one block, SSE2: four columns (then
// rows) at once, with the AVX2 stage's range check and the portable code beyond it.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#include "sse2_util.h"

namespace {

// The largest product of a pass is 473 * 4 * input: inputs up to 2^20 keep it in 32 bits.
constexpr int32_t kSafe = 1 << 20;
constexpr int32_t kPassLimit = 1 << 24;

// One 8-point inverse pass, lane by lane: y[k] is input k, outputs in natural order.
inline void Idct8(__m128i* y) {
  const __m128i e10 = _mm_add_epi32(y[0], y[4]), e11 = _mm_sub_epi32(y[0], y[4]);
  const __m128i e13 = _mm_add_epi32(y[2], y[6]);
  const __m128i e12 = _mm_sub_epi32(MulShift8(_mm_sub_epi32(y[2], y[6]), 362), e13);
  const __m128i e0 = _mm_add_epi32(e10, e13), e3 = _mm_sub_epi32(e10, e13);
  const __m128i e1 = _mm_add_epi32(e11, e12), e2 = _mm_sub_epi32(e11, e12);
  const __m128i z13 = _mm_add_epi32(y[5], y[3]), z10 = _mm_sub_epi32(y[5], y[3]);
  const __m128i z11 = _mm_add_epi32(y[1], y[7]), z12 = _mm_sub_epi32(y[1], y[7]);
  const __m128i o7 = _mm_add_epi32(z11, z13);
  const __m128i o11 = MulShift8(_mm_sub_epi32(z11, z13), 362);
  const __m128i z5 = MulShift8(_mm_add_epi32(z10, z12), 473);
  const __m128i o10 = _mm_sub_epi32(MulShift8(z12, 277), z5);
  const __m128i o12 = _mm_add_epi32(z5, MulShift8(_mm_sub_epi32(y[3], y[5]), 669));
  const __m128i o6 = _mm_sub_epi32(o12, o7), o5 = _mm_sub_epi32(o11, o6);
  const __m128i o4 = _mm_add_epi32(o10, o5);
  y[0] = _mm_add_epi32(e0, o7);
  y[7] = _mm_sub_epi32(e0, o7);
  y[1] = _mm_add_epi32(e1, o6);
  y[6] = _mm_sub_epi32(e1, o6);
  y[2] = _mm_add_epi32(e2, o5);
  y[5] = _mm_sub_epi32(e2, o5);
  y[3] = _mm_sub_epi32(e3, o4);
  y[4] = _mm_add_epi32(e3, o4);
}

// Lanes outside -limit..limit, as a mask.
inline __m128i Outside(__m128i v, int32_t limit) {
  return _mm_or_si128(_mm_cmpgt_epi32(v, _mm_set1_epi32(limit)),
                      _mm_cmplt_epi32(v, _mm_set1_epi32(-limit)));
}

// Fine: the multipliers have 8 more fraction bits, rounded away after the product
// (coefficients within +-2047 keep it in 32 bits).
template <bool Fine>
void InverseDCT(const int16_t* coef, const int32_t* mult, unsigned columns, uint8_t* samples,
                size_t stride) {
  const auto portable = Fine ? jpgInverseDCTFine : jpgInverseDCT;
  // a[h][r]: row r of columns 4h to 4h + 3.
  __m128i a[2][8];
  __m128i out_of_range = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + r * 8));
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(c, c), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(c, c), 16);
    a[0][r] = Mullo(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(mult + r * 8)));
    a[1][r] = Mullo(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(mult + r * 8 + 4)));
    if (Fine) {
      const __m128i half = _mm_set1_epi32(128);
      a[0][r] = _mm_srai_epi32(_mm_add_epi32(a[0][r], half), 8);
      a[1][r] = _mm_srai_epi32(_mm_add_epi32(a[1][r], half), 8);
    }
    out_of_range = _mm_or_si128(out_of_range, _mm_or_si128(Outside(a[0][r], kSafe),
                                                           Outside(a[1][r], kSafe)));
  }
  if (_mm_movemask_epi8(out_of_range) != 0)
    return portable(coef, mult, columns, samples, stride);
  const __m128i hi_lim = _mm_set1_epi32(kPassLimit), lo_lim = _mm_set1_epi32(-kPassLimit);
  for (int h = 0; h < 2; ++h) {
    Idct8(a[h]);
    for (int r = 0; r < 8; ++r) {
      __m128i v = a[h][r];
      const __m128i above = _mm_cmpgt_epi32(v, hi_lim), below = _mm_cmplt_epi32(v, lo_lim);
      v = _mm_or_si128(_mm_andnot_si128(_mm_or_si128(above, below), v),
                       _mm_or_si128(_mm_and_si128(above, hi_lim), _mm_and_si128(below, lo_lim)));
      a[h][r] = v;
      out_of_range = _mm_or_si128(out_of_range, Outside(v, kSafe));
    }
  }
  if (_mm_movemask_epi8(out_of_range) != 0)
    return portable(coef, mult, columns, samples, stride);
  const __m128i bias = _mm_set1_epi32(128);
  for (int g = 0; g < 2; ++g) {
    // Rows 4g to 4g + 3: lane = row, vector k = column k.
    __m128i v[8];
    Transpose4(&a[0][4 * g], v);
    Transpose4(&a[1][4 * g], v + 4);
    Idct8(v);
    __m128i left[4], right[4];
    Transpose4(v, left);
    Transpose4(v + 4, right);
    for (int i = 0; i < 4; ++i) {
      const __m128i l = _mm_add_epi32(_mm_srai_epi32(left[i], 5), bias);
      const __m128i r = _mm_add_epi32(_mm_srai_epi32(right[i], 5), bias);
      const __m128i w = _mm_packs_epi32(l, r);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(samples + size_t(4 * g + i) * stride),
                       _mm_packus_epi16(w, w));
    }
  }
}

}  // namespace

void jpgInverseDCT_SSE2(const int16_t* coef, const int32_t* mult, unsigned columns,
                        uint8_t* samples, size_t stride) {
  InverseDCT<false>(coef, mult, columns, samples, stride);
}

void jpgInverseDCTFine_SSE2(const int16_t* coef, const int32_t* mult, unsigned columns,
                            uint8_t* samples, size_t stride) {
  InverseDCT<true>(coef, mult, columns, samples, stride);
}

#endif
