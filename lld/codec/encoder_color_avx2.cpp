// Colour conversion and subsampling of one MCU into component blocks, AVX2: a line
// of eight samples at once, components sampled alike from the same loads. The colour
// tables are those jpgCreateRGBToYCbCr builds, linear in the sample, so each share is
// one product and the same sums come out.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#include "avx2_util.h"

namespace {

// Eight samples `step` bytes apart (3, 4, 6 or 8) lie in the 8 * step bytes from the
// first; those are read as 16-byte chunks starting at min(16 k, 8 * step - 16), and
// sample x of byte `off` comes from chunk min((x * step + off) / 16, last).
constexpr int kSteps[4] = {3, 4, 6, 8};

struct Deinterleave {
  int8_t mask[4][4][4][16];  // [step index][byte offset][chunk][output byte]
  constexpr Deinterleave() : mask() {
    for (int si = 0; si < 4; ++si) {
      const int step = kSteps[si], extent = 8 * step, chunks = (extent + 15) / 16;
      for (int off = 0; off < 4; ++off)
        for (int k = 0; k < 4; ++k)
          for (int i = 0; i < 16; ++i) {
            int8_t m = -128;
            if (i < 8 && k < chunks) {
              const int b = i * step + off;
              const int bk = b / 16 < chunks - 1 ? b / 16 : chunks - 1;
              const int start = 16 * k < extent - 16 ? 16 * k : extent - 16;
              if (bk == k && b < extent) m = int8_t(b - start);
            }
            mask[si][off][k][i] = m;
          }
    }
  }
};
constexpr Deinterleave kDeinterleave;

// The chunks of eight samples `kSteps[SI]` bytes apart; their count is fixed by the
// step, so they stay in registers.
template <int SI>
struct Chunks {
  static constexpr int kN = (8 * kSteps[SI] + 15) / 16;
  __m128i c[kN];
};

template <int SI>
AVX2_FN inline Chunks<SI> Load(const uint8_t* p) {
  Chunks<SI> ch;
  constexpr int extent = 8 * kSteps[SI];
  for (int k = 0; k < Chunks<SI>::kN; ++k) {
    const int start = 16 * k < extent - 16 ? 16 * k : extent - 16;
    ch.c[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + start));
  }
  return ch;
}

// The eight samples of byte `off` in the low bytes.
template <int SI>
AVX2_FN inline __m128i Bytes8(const Chunks<SI>& ch, int off) {
  __m128i b = _mm_shuffle_epi8(
      ch.c[0], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kDeinterleave.mask[SI][off][0])));
  for (int k = 1; k < Chunks<SI>::kN; ++k)
    b = _mm_or_si128(b, _mm_shuffle_epi8(ch.c[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                      kDeinterleave.mask[SI][off][k]))));
  return b;
}

// The eight samples of byte `off` as 32-bit lanes.
template <int SI>
AVX2_FN inline __m256i Channel(const Chunks<SI>& ch, int off) {
  return _mm256_cvtepu8_epi32(Bytes8(ch, off));
}

// 16-bit pairs (a, b) of eight samples each.
AVX2_FN inline __m256i Pairs(__m128i a, __m128i b) {
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b));
}

// A pair of 16-bit factors in each 32-bit lane.
AVX2_FN inline __m256i Factors(int32_t a, int32_t b) {
  return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16));
}

// Share of each channel in each component: table[v] = v * a + offset, the products
// as 16-bit pairs summed in 32 bits.
struct Shares {
  __m256i a_rg[3], a_b[3], off[3];
  __m128i count;
};

// Components first to last - 1, sampled alike every h pixels (kSteps[SI] bytes) and v
// lines, into their blocks.
template <int SI>
AVX2_FN void Group(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                   const int32_t* positions, size_t stride, int mcu_w, int mcu_h, int h, int v,
                   int first, int last, const Shares& sh) {
  const __m256i k128 = _mm256_set1_epi32(128);
  size_t at = 0;  // coefficient index, the same in every component of the group
  for (int by = 0; by < mcu_h; by += 8 * v)
    for (int bx = 0; bx < mcu_w; bx += 8 * h)
      for (int y = 0; y < 8; ++y, at += 8) {
        const uint8_t* p = pixel + size_t(by + y * v) * stride + size_t(bx) * size_t(bpp);
        const Chunks<SI> ch = Load<SI>(p);
        if (no_transform) {
          for (int c = first; c < last; ++c)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(area[c].lCoef + at),
                                _mm256_sub_epi32(Channel(ch, positions[c]), k128));
          continue;
        }
        const __m256i rg = Pairs(Bytes8(ch, positions[0]), Bytes8(ch, positions[1]));
        const __m256i b0 = Pairs(Bytes8(ch, positions[2]), _mm_setzero_si128());
        for (int c = first; c < last; ++c) {
          __m256i sum = _mm256_add_epi32(sh.off[c], _mm256_madd_epi16(rg, sh.a_rg[c]));
          sum = _mm256_add_epi32(sum, _mm256_madd_epi16(b0, sh.a_b[c]));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(area[c].lCoef + at),
                              _mm256_sub_epi32(_mm256_sra_epi32(sum, sh.count), k128));
        }
      }
}

}  // namespace

AVX2_FN void jpgSampling_C3_AVX2(int no_transform, const uint8_t* pixel, JPGBlockArea* area,
                                 int bpp, const int32_t* positions, size_t stride, int mcu_w,
                                 int mcu_h, const int32_t (*tables)[256], int shift,
                                 const uint8_t* hrep, const uint8_t* vrep) {
  for (int c = 0; c < 3; ++c)
    if (positions[c] < 0 || positions[c] >= bpp || (bpp != 3 && bpp != 4) || hrep[c] < 1 ||
        hrep[c] > 2)
      return jpgSampling_C3(no_transform, pixel, area, bpp, positions, stride, mcu_w, mcu_h,
                            tables, shift, hrep, vrep);
  Shares sh;
  sh.count = _mm_cvtsi32_si128(shift);
  for (int c = 0; c < 3; ++c) {
    const int32_t* t_r = tables[c];
    const int32_t* t_g = tables[3 + c];
    const int32_t* t_b = tables[6 + c];
    sh.a_rg[c] = Factors(t_r[1] - t_r[0], t_g[1] - t_g[0]);
    sh.a_b[c] = Factors(t_b[1] - t_b[0], 0);
    sh.off[c] = _mm256_set1_epi32(t_r[0] + t_g[0] + t_b[0]);
  }
  for (int first = 0; first < 3;) {
    const int h = hrep[first], v = vrep[first];
    int last = first + 1;
    while (last < 3 && hrep[last] == h && vrep[last] == v) ++last;
    const int step = h * bpp;
    const auto group = step == 3 ? Group<0> : step == 4 ? Group<1> : step == 6 ? Group<2> : Group<3>;
    group(no_transform, pixel, area, bpp, positions, stride, mcu_w, mcu_h, h, v, first, last, sh);
    first = last;
  }
}

#endif
