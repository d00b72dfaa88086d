// Forward DCT with truncating quantisation, SSE2: four rows (then columns) at once,
// with the same 32-bit products and shifts as the portable code; quantised by float
// division as the AVX2 stage does.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#include "sse2_util.h"

namespace {

// One 8-point pass, lane by lane: x[k] is input k, outputs in natural order.
inline void Fdct8(__m128i* x) {
  const __m128i t0 = _mm_add_epi32(x[0], x[7]), t7 = _mm_sub_epi32(x[0], x[7]);
  const __m128i t1 = _mm_add_epi32(x[1], x[6]), t6 = _mm_sub_epi32(x[1], x[6]);
  const __m128i t2 = _mm_add_epi32(x[2], x[5]), t5 = _mm_sub_epi32(x[2], x[5]);
  const __m128i t3 = _mm_add_epi32(x[3], x[4]), t4 = _mm_sub_epi32(x[3], x[4]);
  const __m128i u0 = _mm_add_epi32(t0, t3), u3 = _mm_sub_epi32(t0, t3);
  const __m128i u1 = _mm_add_epi32(t1, t2), u2 = _mm_sub_epi32(t1, t2);
  const __m128i z1 = MulShift8(_mm_add_epi32(u2, u3), 181);
  const __m128i p = _mm_add_epi32(t4, t5), q = _mm_add_epi32(t5, t6), w = _mm_add_epi32(t6, t7);
  const __m128i z5 = MulShift8(_mm_sub_epi32(p, w), 98);
  const __m128i z2 = _mm_add_epi32(z5, MulShift8(p, 139));
  const __m128i z4 = _mm_add_epi32(z5, MulShift8(w, 334));
  const __m128i z3 = MulShift8(q, 181);
  const __m128i z11 = _mm_add_epi32(t7, z3), z13 = _mm_sub_epi32(t7, z3);
  x[0] = _mm_add_epi32(u0, u1);
  x[1] = _mm_add_epi32(z11, z4);
  x[2] = _mm_add_epi32(u3, z1);
  x[3] = _mm_sub_epi32(z13, z2);
  x[4] = _mm_sub_epi32(u0, u1);
  x[5] = _mm_add_epi32(z13, z2);
  x[6] = _mm_sub_epi32(u3, z1);
  x[7] = _mm_sub_epi32(z11, z4);
}

// An 8x8 block as m[h][r]: row r, columns 4h to 4h + 3; transposed in place.
inline void Transpose8(__m128i (*m)[8]) {
  __m128i t[2][8];
  for (int h = 0; h < 2; ++h)
    for (int g = 0; g < 2; ++g) Transpose4(&m[h][4 * g], &t[g][4 * h]);
  for (int h = 0; h < 2; ++h)
    for (int r = 0; r < 8; ++r) m[h][r] = t[h][r];
}

}  // namespace

void jpgForwardDCTQuant_SSE2(int32_t* block, const JPGDivisors* divisors, JPGCodedBlock* out) {
  __m128i m[2][8];
  for (int r = 0; r < 8; ++r)
    for (int h = 0; h < 2; ++h)
      m[h][r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + r * 8 + 4 * h));
  Transpose8(m);  // lane = row
  Fdct8(m[0]);
  Fdct8(m[1]);
  Transpose8(m);  // lane = column
  Fdct8(m[0]);
  Fdct8(m[1]);
  // Truncating division: values below 2^17 by divisors below 2^12 in float.
  alignas(16) int32_t nat[64];
  for (int r = 0; r < 8; ++r)
    for (int h = 0; h < 2; ++h) {
      const __m128 d = _mm_loadu_ps(divisors->div + r * 8 + 4 * h);
      const __m128 q = _mm_div_ps(_mm_cvtepi32_ps(m[h][r]), d);
      _mm_store_si128(reinterpret_cast<__m128i*>(nat + r * 8 + 4 * h), _mm_cvttps_epi32(q));
    }
  out->dc = nat[0];
  alignas(16) int32_t zz[64];
  for (int z = 0; z < 64; ++z) zz[z] = nat[pZz2Org[z]];
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi32(1);
  const __m128i lim = _mm_set1_epi32(1023), neg_lim = _mm_set1_epi32(-1023);
  const __m128i bias = _mm_set1_epi32(126), exp_one = _mm_set1_epi32(127);
  uint64_t nz = 0;
  for (int j = 0; j < 16; ++j) {
    __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(zz + j * 4));
    const __m128i above = _mm_cmpgt_epi32(v, lim), below = _mm_cmplt_epi32(v, neg_lim);
    v = _mm_or_si128(_mm_andnot_si128(_mm_or_si128(above, below), v),
                     _mm_or_si128(_mm_and_si128(above, lim), _mm_and_si128(below, neg_lim)));
    const __m128i is_zero = _mm_cmpeq_epi32(v, zero);
    nz |= uint64_t(~_mm_movemask_ps(_mm_castsi128_ps(is_zero)) & 0xF) << (j * 4);
    // Size from the float exponent of |v| (0 for 0); extra bits: v, less one when
    // negative, in the low `size` bits (v + 2^size - 1 for negative v).
    const __m128i sign = _mm_srai_epi32(v, 31);
    const __m128i abs = _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
    const __m128i e = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(abs)), 23);
    const __m128i size = _mm_andnot_si128(is_zero, _mm_sub_epi32(e, bias));
    const __m128i pow = _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(size, exp_one), 23)));
    const __m128i extra = _mm_add_epi32(v, _mm_and_si128(sign, _mm_sub_epi32(pow, one)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out->ac + j * 4),
                     _mm_or_si128(_mm_slli_epi32(size, 16), extra));
  }
  out->ac[0] = 0;
  out->nz = nz & ~uint64_t(1);
}

#endif
