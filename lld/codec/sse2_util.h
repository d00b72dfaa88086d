// Helpers shared by the SSE2 stages.
#ifndef LLD_CODEC_SSE2_UTIL_H
#define LLD_CODEC_SSE2_UTIL_H

#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstdint>

// Low 32 bits of the lane products.
static inline __m128i Mullo(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// (v * c) >> 8 lane by lane; exact while the product fits in 32 bits.
static inline __m128i MulShift8(__m128i v, int32_t c) {
  return _mm_srai_epi32(Mullo(v, _mm_set1_epi32(c)), 8);
}

// 4x4 transpose of a[0..3] into b[0..3].
static inline void Transpose4(const __m128i* a, __m128i* b) {
  const __m128i t0 = _mm_unpacklo_epi32(a[0], a[1]), t1 = _mm_unpackhi_epi32(a[0], a[1]);
  const __m128i t2 = _mm_unpacklo_epi32(a[2], a[3]), t3 = _mm_unpackhi_epi32(a[2], a[3]);
  b[0] = _mm_unpacklo_epi64(t0, t2);
  b[1] = _mm_unpackhi_epi64(t0, t2);
  b[2] = _mm_unpacklo_epi64(t1, t3);
  b[3] = _mm_unpackhi_epi64(t1, t3);
}

#endif
#endif
