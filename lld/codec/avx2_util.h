// Helpers shared by the AVX2 stages (included only by files built for AVX2).
#ifndef LLD_CODEC_AVX2_UTIL_H
#define LLD_CODEC_AVX2_UTIL_H

#if defined(__x86_64__)
#include <immintrin.h>

#define AVX2_FN __attribute__((target("avx2")))

// Eight rows of eight 32-bit values.
struct V8 {
  __m256i v[8];
};

AVX2_FN inline void Transpose(V8& m) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(m.v[2 * i], m.v[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(m.v[2 * i], m.v[2 * i + 1]);
  }
  u[0] = _mm256_unpacklo_epi64(t[0], t[2]);
  u[1] = _mm256_unpackhi_epi64(t[0], t[2]);
  u[2] = _mm256_unpacklo_epi64(t[1], t[3]);
  u[3] = _mm256_unpackhi_epi64(t[1], t[3]);
  u[4] = _mm256_unpacklo_epi64(t[4], t[6]);
  u[5] = _mm256_unpackhi_epi64(t[4], t[6]);
  u[6] = _mm256_unpacklo_epi64(t[5], t[7]);
  u[7] = _mm256_unpackhi_epi64(t[5], t[7]);
  for (int i = 0; i < 4; ++i) {
    m.v[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    m.v[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// (v * c) >> 8 lane by lane; exact while the product fits in 32 bits.
AVX2_FN inline __m256i MulShift8(__m256i v, int32_t c) {
  return _mm256_srai_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(c)), 8);
}

#endif
#endif
