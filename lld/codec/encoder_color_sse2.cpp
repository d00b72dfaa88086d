// Colour conversion and subsampling of one MCU into component blocks, SSE2: a line of
// eight samples at once, components sampled alike from the same gathered bytes. The
// colour tables are those jpgCreateRGBToYCbCr builds, linear in the sample, so each
// share is one product and the same sums come out as in the portable stage.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#include "sse2_util.h"

namespace {

// Byte `off` of eight pixels `step` bytes apart as 16-bit lanes.
inline __m128i Gather8(const uint8_t* p, size_t step, int off) {
  p += off;
  return _mm_setr_epi16(p[0], p[step], p[2 * step], p[3 * step], p[4 * step], p[5 * step],
                        p[6 * step], p[7 * step]);
}

// A pair of 16-bit factors in each 32-bit lane.
inline __m128i Factors(int32_t a, int32_t b) {
  return _mm_set1_epi32(int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16));
}

}  // namespace

void jpgSampling_C3_SSE2(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                         const int32_t* positions, size_t stride, int mcu_w, int mcu_h,
                         const int32_t (*tables)[256], int shift, const uint8_t* hrep,
                         const uint8_t* vrep) {
  for (int c = 0; c < 3; ++c)
    if (positions[c] < 0 || positions[c] >= bpp)
      return jpgSampling_C3(no_transform, pixel, area, bpp, positions, stride, mcu_w, mcu_h,
                            tables, shift, hrep, vrep);
  const __m128i k128 = _mm_set1_epi32(128), zero = _mm_setzero_si128();
  const __m128i count = _mm_cvtsi32_si128(shift);
  // Share of each channel in each component: table[v] = v * a + offset, the products
  // as 16-bit pairs summed in 32 bits.
  __m128i a_rg[3], a_b[3], off[3];
  for (int c = 0; c < 3; ++c) {
    const int32_t* t_r = tables[c];
    const int32_t* t_g = tables[3 + c];
    const int32_t* t_b = tables[6 + c];
    a_rg[c] = Factors(t_r[1] - t_r[0], t_g[1] - t_g[0]);
    a_b[c] = Factors(t_b[1] - t_b[0], 0);
    off[c] = _mm_set1_epi32(t_r[0] + t_g[0] + t_b[0]);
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
            for (int c = first; c < last; ++c) {
              const __m128i s = Gather8(p, step, positions[c]);
              _mm_storeu_si128(reinterpret_cast<__m128i*>(area[c].lCoef + at),
                               _mm_sub_epi32(_mm_unpacklo_epi16(s, zero), k128));
              _mm_storeu_si128(reinterpret_cast<__m128i*>(area[c].lCoef + at + 4),
                               _mm_sub_epi32(_mm_unpackhi_epi16(s, zero), k128));
            }
            continue;
          }
          const __m128i r = Gather8(p, step, positions[0]), g = Gather8(p, step, positions[1]);
          const __m128i b = Gather8(p, step, positions[2]);
          const __m128i rg[2] = {_mm_unpacklo_epi16(r, g), _mm_unpackhi_epi16(r, g)};
          const __m128i b0[2] = {_mm_unpacklo_epi16(b, zero), _mm_unpackhi_epi16(b, zero)};
          for (int c = first; c < last; ++c)
            for (int half = 0; half < 2; ++half) {
              __m128i sum = _mm_add_epi32(off[c], _mm_madd_epi16(rg[half], a_rg[c]));
              sum = _mm_add_epi32(sum, _mm_madd_epi16(b0[half], a_b[c]));
              _mm_storeu_si128(reinterpret_cast<__m128i*>(area[c].lCoef + at + 4 * half),
                               _mm_sub_epi32(_mm_sra_epi32(sum, count), k128));
            }
        }
    first = last;
  }
}

#endif
