// Dequantisation, inverse DCT and range limit of one block, AVX2: eight columns (then
// rows) at once. The portable transform multiplies in 64 bits; here the products are
// 32-bit, which is exact while every pass input stays within kSafe. Blocks beyond that
// (only damaged or extreme data) go to the portable code.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#include "avx2_util.h"

namespace {

// The largest product of a pass is 473 * 4 * input: inputs up to 2^20 keep it in 32 bits.
constexpr int32_t kSafe = 1 << 20;
// A pass makes no output larger than 36 times its largest input (each (v * c) >> 8
// adds at most 1): column inputs up to 2^14 leave every row input below 2^20 and
// inside the clamp, which then needs neither applying nor checking.
constexpr int32_t kTight = 1 << 14;
constexpr int32_t kPassLimit = 1 << 24;

// One 8-point inverse pass, lane by lane: x.v[k] is input k, outputs in natural order.
// Half: inputs 4 to 7 are zero (and not read); the terms they drop fold away.
template <bool Half>
AVX2_FN inline void Idct8(V8& x) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i* y = x.v;
  const __m256i y4 = Half ? zero : y[4], y5 = Half ? zero : y[5];
  const __m256i y6 = Half ? zero : y[6], y7 = Half ? zero : y[7];
  const __m256i e10 = _mm256_add_epi32(y[0], y4), e11 = _mm256_sub_epi32(y[0], y4);
  const __m256i e13 = _mm256_add_epi32(y[2], y6);
  const __m256i e12 = _mm256_sub_epi32(MulShift8(_mm256_sub_epi32(y[2], y6), 362), e13);
  const __m256i e0 = _mm256_add_epi32(e10, e13), e3 = _mm256_sub_epi32(e10, e13);
  const __m256i e1 = _mm256_add_epi32(e11, e12), e2 = _mm256_sub_epi32(e11, e12);
  const __m256i z13 = _mm256_add_epi32(y5, y[3]), z10 = _mm256_sub_epi32(y5, y[3]);
  const __m256i z11 = _mm256_add_epi32(y[1], y7), z12 = _mm256_sub_epi32(y[1], y7);
  const __m256i o7 = _mm256_add_epi32(z11, z13);
  const __m256i o11 = MulShift8(_mm256_sub_epi32(z11, z13), 362);
  const __m256i z5 = MulShift8(_mm256_add_epi32(z10, z12), 473);
  const __m256i o10 = _mm256_sub_epi32(MulShift8(z12, 277), z5);
  const __m256i o12 = _mm256_add_epi32(z5, MulShift8(_mm256_sub_epi32(y[3], y5), 669));
  const __m256i o6 = _mm256_sub_epi32(o12, o7), o5 = _mm256_sub_epi32(o11, o6);
  const __m256i o4 = _mm256_add_epi32(o10, o5);
  x.v[0] = _mm256_add_epi32(e0, o7);
  x.v[7] = _mm256_sub_epi32(e0, o7);
  x.v[1] = _mm256_add_epi32(e1, o6);
  x.v[6] = _mm256_sub_epi32(e1, o6);
  x.v[2] = _mm256_add_epi32(e2, o5);
  x.v[5] = _mm256_sub_epi32(e2, o5);
  x.v[3] = _mm256_sub_epi32(e3, o4);
  x.v[4] = _mm256_add_epi32(e3, o4);
}

// True when some lane of the first N vectors lies outside -Limit..Limit.
template <int N, int32_t Limit = kSafe>
AVX2_FN inline bool Unsafe(const V8& x) {
  const __m256i safe = _mm256_set1_epi32(Limit);
  __m256i m = safe;  // unsigned maximum of the magnitudes and Limit
  for (int k = 0; k < N; ++k) m = _mm256_max_epu32(m, _mm256_abs_epi32(x.v[k]));
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(m, safe)) != -1;
}

// RowsHalf: coefficient rows 4 to 7 are zero; ColsHalf: columns 4 to 7 are (so the
// column pass leaves them zero and the row pass has four inputs).
// Fine: the multipliers have 8 more fraction bits, rounded away after the product
// (coefficients within +-2047 keep it in 32 bits).
template <bool Fine, bool RowsHalf, bool ColsHalf>
AVX2_FN void Block(const int16_t* coef, const int32_t* mult, unsigned columns, uint8_t* samples,
                   size_t stride) {
  const auto portable = Fine ? jpgInverseDCTFine : jpgInverseDCT;
  V8 m;
  for (int r = 0; r < (RowsHalf ? 4 : 8); ++r) {
    const __m256i c = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + r * 8)));
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mult + r * 8));
    m.v[r] = _mm256_mullo_epi32(c, q);
    if (Fine) m.v[r] = _mm256_srai_epi32(_mm256_add_epi32(m.v[r], _mm256_set1_epi32(128)), 8);
  }
  const bool tight = !Unsafe<RowsHalf ? 4 : 8, kTight>(m);
  if (!tight && Unsafe<RowsHalf ? 4 : 8>(m)) return portable(coef, mult, columns, samples, stride);
  Idct8<RowsHalf>(m);  // columns: lane = column, vector = row
  if (!tight) {
    const __m256i lo = _mm256_set1_epi32(-kPassLimit), hi = _mm256_set1_epi32(kPassLimit);
    for (int r = 0; r < 8; ++r) m.v[r] = _mm256_min_epi32(_mm256_max_epi32(m.v[r], lo), hi);
    if (Unsafe<8>(m)) return portable(coef, mult, columns, samples, stride);
  }
  Transpose(m);  // lane = row
  // The level shift rides on input 0 of the row pass, which every output takes once
  // and unscaled: (v + 128 * 32) >> 5 is (v >> 5) + 128.
  m.v[0] = _mm256_add_epi32(m.v[0], _mm256_set1_epi32(128 << 5));
  Idct8<ColsHalf>(m);  // vector x: sample column x of the eight rows
  for (int x = 0; x < 8; ++x) m.v[x] = _mm256_srai_epi32(m.v[x], 5);
  // Saturating packs clamp to 0..255 and leave in each 128-bit half a 4x4 byte matrix
  // column after column (byte 4c + r): rows 0-3 below, rows 4-7 above; columns 0-3
  // in a, 4-7 in b. One shuffle turns each matrix row after row.
  const __m256i a = _mm256_packus_epi16(_mm256_packs_epi32(m.v[0], m.v[1]),
                                        _mm256_packs_epi32(m.v[2], m.v[3]));
  const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(m.v[4], m.v[5]),
                                        _mm256_packs_epi32(m.v[6], m.v[7]));
  const __m256i rows = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                        0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i ta = _mm256_shuffle_epi8(a, rows), tb = _mm256_shuffle_epi8(b, rows);
  const __m256i r01 = _mm256_unpacklo_epi32(ta, tb);  // rows 0 and 1, above 4 and 5
  const __m256i r23 = _mm256_unpackhi_epi32(ta, tb);  // rows 2 and 3, above 6 and 7
  const __m128i pair[4] = {_mm256_castsi256_si128(r01), _mm256_castsi256_si128(r23),
                           _mm256_extracti128_si256(r01, 1), _mm256_extracti128_si256(r23, 1)};
  for (int p = 0; p < 4; ++p) {
    uint8_t* row = samples + size_t(2 * p) * stride;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row), pair[p]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row + stride), _mm_unpackhi_epi64(pair[p], pair[p]));
  }
}

template <bool Fine>
AVX2_FN void InverseDCT(const int16_t* coef, const int32_t* mult, unsigned columns,
                        uint8_t* samples, size_t stride) {
  // Most blocks of photographs hold their coefficients in the first four rows and
  // columns: the passes then skip the zero half of their inputs.
  const auto* row = reinterpret_cast<const __m128i*>(coef);
  const __m128i low = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(row), _mm_loadu_si128(row + 1)),
                                   _mm_or_si128(_mm_loadu_si128(row + 2), _mm_loadu_si128(row + 3)));
  const __m128i high = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(row + 4), _mm_loadu_si128(row + 5)),
                                    _mm_or_si128(_mm_loadu_si128(row + 6), _mm_loadu_si128(row + 7)));
  const bool rows_half = _mm_testz_si128(high, high);
  const __m128i any = _mm_or_si128(low, high);
  const bool cols_half = _mm_testz_si128(any, _mm_set_epi64x(-1, 0));
  if (rows_half && cols_half) return Block<Fine, true, true>(coef, mult, columns, samples, stride);
  if (rows_half) return Block<Fine, true, false>(coef, mult, columns, samples, stride);
  if (cols_half) return Block<Fine, false, true>(coef, mult, columns, samples, stride);
  Block<Fine, false, false>(coef, mult, columns, samples, stride);
}

}  // namespace

AVX2_FN void jpgInverseDCT_AVX2(const int16_t* coef, const int32_t* mult, unsigned columns,
                                uint8_t* samples, size_t stride) {
  InverseDCT<false>(coef, mult, columns, samples, stride);
}

AVX2_FN void jpgInverseDCTFine_AVX2(const int16_t* coef, const int32_t* mult, unsigned columns,
                                    uint8_t* samples, size_t stride) {
  InverseDCT<true>(coef, mult, columns, samples, stride);
}

#endif
