// The forward DCT's 8-point pass and 8x8 transpose in 16-bit lanes, for the SSE2
// stage (one block, __m128i) and the AVX2 stage (two blocks, __m256i, one in each
// 128-bit half). Included by those stages only, each with its own copy: the includer
// defines FDCT16_FN as its functions' target attribute, and FDCT16_AVX2 for AVX2.
//
// 16 bits hold every value of both passes: with samples in -128..127 the largest
// magnitude any sum, difference or product takes, bounded through the linear form of
// each value over the 64 samples plus the truncation error of each (v * c) >> 8, is
// below 1284 in the row pass and below 12893 in the column pass. So (v * c) >> 8 is
// exact in 16-bit lanes: for c < 128 it is the high half of v * (c << 8); for larger c
// it is v + high half of v * ((c - 256) << 8), since v * 256 is a multiple of 256.
#ifndef LLD_CODEC_FDCT16_H
#define LLD_CODEC_FDCT16_H

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

namespace {

FDCT16_FN inline __m128i Add16(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
FDCT16_FN inline __m128i Sub16(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
FDCT16_FN inline __m128i MulHi16(__m128i a, int16_t c) {
  return _mm_mulhi_epi16(a, _mm_set1_epi16(c));
}
FDCT16_FN inline __m128i Unpack(__m128i a, __m128i b, int width, bool high) {
  switch (width) {
    case 16: return high ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
    case 32: return high ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
    default: return high ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
  }
}
#if defined(FDCT16_AVX2)
FDCT16_FN inline __m256i Add16(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
FDCT16_FN inline __m256i Sub16(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
FDCT16_FN inline __m256i MulHi16(__m256i a, int16_t c) {
  return _mm256_mulhi_epi16(a, _mm256_set1_epi16(c));
}
FDCT16_FN inline __m256i Unpack(__m256i a, __m256i b, int width, bool high) {
  switch (width) {
    case 16: return high ? _mm256_unpackhi_epi16(a, b) : _mm256_unpacklo_epi16(a, b);
    case 32: return high ? _mm256_unpackhi_epi32(a, b) : _mm256_unpacklo_epi32(a, b);
    default: return high ? _mm256_unpackhi_epi64(a, b) : _mm256_unpacklo_epi64(a, b);
  }
}
#endif

// (v * C) >> 8 for C below 128, and for C in 128..383.
template <int C, typename V>
FDCT16_FN inline V Mul(V v) {
  static_assert(C > 0 && C < 384, "factor out of range");
  if (C < 128) return MulHi16(v, int16_t(C << 8));
  return Add16(v, MulHi16(v, int16_t((C - 256) * 256)));
}

// One 8-point pass, lane by lane: x[k] is input k, outputs in natural order.
template <typename V>
FDCT16_FN inline void Fdct8(V* x) {
  const V t0 = Add16(x[0], x[7]), t7 = Sub16(x[0], x[7]);
  const V t1 = Add16(x[1], x[6]), t6 = Sub16(x[1], x[6]);
  const V t2 = Add16(x[2], x[5]), t5 = Sub16(x[2], x[5]);
  const V t3 = Add16(x[3], x[4]), t4 = Sub16(x[3], x[4]);
  const V u0 = Add16(t0, t3), u3 = Sub16(t0, t3);
  const V u1 = Add16(t1, t2), u2 = Sub16(t1, t2);
  const V z1 = Mul<181>(Add16(u2, u3));
  const V p = Add16(t4, t5), q = Add16(t5, t6), w = Add16(t6, t7);
  const V z5 = Mul<98>(Sub16(p, w));
  const V z2 = Add16(z5, Mul<139>(p));
  const V z4 = Add16(z5, Mul<334>(w));
  const V z3 = Mul<181>(q);
  const V z11 = Add16(t7, z3), z13 = Sub16(t7, z3);
  x[0] = Add16(u0, u1);
  x[1] = Add16(z11, z4);
  x[2] = Add16(u3, z1);
  x[3] = Sub16(z13, z2);
  x[4] = Sub16(u0, u1);
  x[5] = Add16(z13, z2);
  x[6] = Sub16(u3, z1);
  x[7] = Sub16(z11, z4);
}

// 8x8 transpose of 16-bit lanes (within each 128-bit half).
template <typename V>
FDCT16_FN inline void Transpose(V* m) {
  V a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = Unpack(m[2 * i], m[2 * i + 1], 16, false);
    a[2 * i + 1] = Unpack(m[2 * i], m[2 * i + 1], 16, true);
  }
  for (int i = 0; i < 2; ++i)
    for (int h = 0; h < 2; ++h) {
      b[4 * i + 2 * h] = Unpack(a[4 * i + h], a[4 * i + h + 2], 32, false);
      b[4 * i + 2 * h + 1] = Unpack(a[4 * i + h], a[4 * i + h + 2], 32, true);
    }
  for (int i = 0; i < 4; ++i) {
    m[2 * i] = Unpack(b[i], b[i + 4], 64, false);
    m[2 * i + 1] = Unpack(b[i], b[i + 4], 64, true);
  }
}

}  // namespace

#endif
#endif
