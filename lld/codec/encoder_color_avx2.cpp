// Colour conversion and subsampling of one MCU into component blocks, AVX2: a line
// of eight samples at once, components sampled alike from the same loads. The colour
// tables are those jpgCreateRGBToYCbCr builds, linear in the sample, so each share is
// one product and the same sums come out.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define AVX2_FN __attribute__((target("avx2")))

namespace {

// Eight samples of one channel, `step` bytes apart.
AVX2_FN inline __m256i Channel(const uint8_t* p, size_t step) {
  return _mm256_setr_epi32(p[0], p[step], p[2 * step], p[3 * step], p[4 * step], p[5 * step],
                           p[6 * step], p[7 * step]);
}

}  // namespace

AVX2_FN void jpgSampling_C3_AVX2(int no_transform, const uint8_t* pixel, JPGBlockArea* area,
                                 int bpp, const int32_t* positions, size_t stride, int mcu_w,
                                 int mcu_h, const int32_t (*tables)[256], int shift,
                                 const uint8_t* hrep, const uint8_t* vrep) {
  const __m256i k128 = _mm256_set1_epi32(128);
  const __m128i count = _mm_cvtsi32_si128(shift);
  // Share of each channel in each component: table[v] = v * a + offset.
  __m256i a_r[3], a_g[3], a_b[3], off[3];
  for (int c = 0; c < 3; ++c) {
    const int32_t* t_r = tables[c];
    const int32_t* t_g = tables[3 + c];
    const int32_t* t_b = tables[6 + c];
    a_r[c] = _mm256_set1_epi32(t_r[1] - t_r[0]);
    a_g[c] = _mm256_set1_epi32(t_g[1] - t_g[0]);
    a_b[c] = _mm256_set1_epi32(t_b[1] - t_b[0]);
    off[c] = _mm256_set1_epi32(t_r[0] + t_g[0] + t_b[0]);
  }
  for (int first = 0; first < 3;) {
    const int h = hrep[first], v = vrep[first];
    int last = first + 1;
    while (last < 3 && hrep[last] == h && vrep[last] == v) ++last;
    const size_t step = size_t(h) * size_t(bpp);
    size_t at = 0;  // coefficient index, the same in every component of the group
    for (int by = 0; by < mcu_h; by += 8 * v)
      for (int bx = 0; bx < mcu_w; bx += 8 * h)
        for (int y = 0; y < 8; ++y, at += 8) {
          const uint8_t* p = pixel + size_t(by + y * v) * stride + size_t(bx) * size_t(bpp);
          if (no_transform) {
            for (int c = first; c < last; ++c)
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(area[c].lCoef + at),
                                  _mm256_sub_epi32(Channel(p + positions[c], step), k128));
            continue;
          }
          const __m256i r = Channel(p + positions[0], step);
          const __m256i g = Channel(p + positions[1], step);
          const __m256i b = Channel(p + positions[2], step);
          for (int c = first; c < last; ++c) {
            __m256i sum = _mm256_add_epi32(off[c], _mm256_mullo_epi32(r, a_r[c]));
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(g, a_g[c]));
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(b, a_b[c]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(area[c].lCoef + at),
                                _mm256_sub_epi32(_mm256_sra_epi32(sum, count), k128));
          }
        }
    first = last;
  }
}

#endif
