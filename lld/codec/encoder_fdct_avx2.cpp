// Forward DCT with truncating quantisation, AVX2: eight rows (then columns) at once,
// with the same 32-bit products and shifts as the portable code; the coefficients'
// sizes and extra bits eight at a time.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#include "avx2_util.h"

namespace {

// One 8-point pass, lane by lane: x.v[k] is input k, outputs in natural order.
AVX2_FN inline void Fdct8(V8& x) {
  const __m256i t0 = _mm256_add_epi32(x.v[0], x.v[7]), t7 = _mm256_sub_epi32(x.v[0], x.v[7]);
  const __m256i t1 = _mm256_add_epi32(x.v[1], x.v[6]), t6 = _mm256_sub_epi32(x.v[1], x.v[6]);
  const __m256i t2 = _mm256_add_epi32(x.v[2], x.v[5]), t5 = _mm256_sub_epi32(x.v[2], x.v[5]);
  const __m256i t3 = _mm256_add_epi32(x.v[3], x.v[4]), t4 = _mm256_sub_epi32(x.v[3], x.v[4]);
  const __m256i u0 = _mm256_add_epi32(t0, t3), u3 = _mm256_sub_epi32(t0, t3);
  const __m256i u1 = _mm256_add_epi32(t1, t2), u2 = _mm256_sub_epi32(t1, t2);
  const __m256i z1 = MulShift8(_mm256_add_epi32(u2, u3), 181);
  const __m256i p = _mm256_add_epi32(t4, t5), q = _mm256_add_epi32(t5, t6),
                w = _mm256_add_epi32(t6, t7);
  const __m256i z5 = MulShift8(_mm256_sub_epi32(p, w), 98);
  const __m256i z2 = _mm256_add_epi32(z5, MulShift8(p, 139));
  const __m256i z4 = _mm256_add_epi32(z5, MulShift8(w, 334));
  const __m256i z3 = MulShift8(q, 181);
  const __m256i z11 = _mm256_add_epi32(t7, z3), z13 = _mm256_sub_epi32(t7, z3);
  x.v[0] = _mm256_add_epi32(u0, u1);
  x.v[1] = _mm256_add_epi32(z11, z4);
  x.v[2] = _mm256_add_epi32(u3, z1);
  x.v[3] = _mm256_sub_epi32(z13, z2);
  x.v[4] = _mm256_sub_epi32(u0, u1);
  x.v[5] = _mm256_add_epi32(z13, z2);
  x.v[6] = _mm256_sub_epi32(u3, z1);
  x.v[7] = _mm256_sub_epi32(z11, z4);
}

// Zig-zag order of eight rows of coefficients: out[j] holds positions 8j to 8j + 7,
// each gathered from the rows it spans by a lane permutation and blends.
AVX2_FN inline __m256i Pick(__m256i row, int a, int b, int c, int d, int e, int f, int g, int h) {
  return _mm256_permutevar8x32_epi32(row, _mm256_setr_epi32(a, b, c, d, e, f, g, h));
}

AVX2_FN inline void ZigZag(const V8& m, __m256i* out) {
  __m256i v0 = Pick(m.v[0], 0, 1, 0, 0, 0, 2, 3, 0);
  v0 = _mm256_blend_epi32(v0, Pick(m.v[1], 0, 0, 0, 0, 1, 0, 0, 2), 0x94);
  v0 = _mm256_blend_epi32(v0, Pick(m.v[2], 0, 0, 0, 0, 0, 0, 0, 0), 0x08);
  out[0] = v0;
  __m256i v1 = Pick(m.v[0], 0, 0, 0, 0, 0, 0, 4, 5);
  v1 = _mm256_blend_epi32(v1, Pick(m.v[1], 0, 0, 0, 0, 0, 3, 0, 0), 0x20);
  v1 = _mm256_blend_epi32(v1, Pick(m.v[2], 1, 0, 0, 0, 2, 0, 0, 0), 0x11);
  v1 = _mm256_blend_epi32(v1, Pick(m.v[3], 0, 0, 0, 1, 0, 0, 0, 0), 0x0A);
  v1 = _mm256_blend_epi32(v1, Pick(m.v[4], 0, 0, 0, 0, 0, 0, 0, 0), 0x04);
  out[1] = v1;
  __m256i v2 = Pick(m.v[1], 4, 0, 0, 0, 0, 0, 0, 0);
  v2 = _mm256_blend_epi32(v2, Pick(m.v[2], 0, 3, 0, 0, 0, 0, 0, 0), 0x02);
  v2 = _mm256_blend_epi32(v2, Pick(m.v[3], 0, 0, 2, 0, 0, 0, 0, 0), 0x04);
  v2 = _mm256_blend_epi32(v2, Pick(m.v[4], 0, 0, 0, 1, 0, 0, 0, 2), 0x88);
  v2 = _mm256_blend_epi32(v2, Pick(m.v[5], 0, 0, 0, 0, 0, 0, 1, 0), 0x50);
  v2 = _mm256_blend_epi32(v2, Pick(m.v[6], 0, 0, 0, 0, 0, 0, 0, 0), 0x20);
  out[2] = v2;
  __m256i v3 = Pick(m.v[0], 0, 0, 0, 6, 7, 0, 0, 0);
  v3 = _mm256_blend_epi32(v3, Pick(m.v[1], 0, 0, 5, 0, 0, 6, 0, 0), 0x24);
  v3 = _mm256_blend_epi32(v3, Pick(m.v[2], 0, 4, 0, 0, 0, 0, 5, 0), 0x42);
  v3 = _mm256_blend_epi32(v3, Pick(m.v[3], 3, 0, 0, 0, 0, 0, 0, 4), 0x81);
  out[3] = v3;
  __m256i v4 = Pick(m.v[4], 3, 0, 0, 0, 0, 0, 0, 4);
  v4 = _mm256_blend_epi32(v4, Pick(m.v[5], 0, 2, 0, 0, 0, 0, 3, 0), 0x42);
  v4 = _mm256_blend_epi32(v4, Pick(m.v[6], 0, 0, 1, 0, 0, 2, 0, 0), 0x24);
  v4 = _mm256_blend_epi32(v4, Pick(m.v[7], 0, 0, 0, 0, 1, 0, 0, 0), 0x18);
  out[4] = v4;
  __m256i v5 = Pick(m.v[1], 0, 0, 7, 0, 0, 0, 0, 0);
  v5 = _mm256_blend_epi32(v5, Pick(m.v[2], 0, 6, 0, 7, 0, 0, 0, 0), 0x0A);
  v5 = _mm256_blend_epi32(v5, Pick(m.v[3], 5, 0, 0, 0, 6, 0, 0, 0), 0x11);
  v5 = _mm256_blend_epi32(v5, Pick(m.v[4], 0, 0, 0, 0, 0, 5, 0, 0), 0x20);
  v5 = _mm256_blend_epi32(v5, Pick(m.v[5], 0, 0, 0, 0, 0, 0, 4, 0), 0x40);
  v5 = _mm256_blend_epi32(v5, Pick(m.v[6], 0, 0, 0, 0, 0, 0, 0, 3), 0x80);
  out[5] = v5;
  __m256i v6 = Pick(m.v[3], 0, 0, 0, 0, 0, 7, 0, 0);
  v6 = _mm256_blend_epi32(v6, Pick(m.v[4], 0, 0, 0, 0, 6, 0, 7, 0), 0x50);
  v6 = _mm256_blend_epi32(v6, Pick(m.v[5], 0, 0, 0, 5, 0, 0, 0, 6), 0x88);
  v6 = _mm256_blend_epi32(v6, Pick(m.v[6], 0, 0, 4, 0, 0, 0, 0, 0), 0x04);
  v6 = _mm256_blend_epi32(v6, Pick(m.v[7], 2, 3, 0, 0, 0, 0, 0, 0), 0x03);
  out[6] = v6;
  __m256i v7 = Pick(m.v[5], 0, 0, 0, 0, 7, 0, 0, 0);
  v7 = _mm256_blend_epi32(v7, Pick(m.v[6], 5, 0, 0, 6, 0, 7, 0, 0), 0x29);
  v7 = _mm256_blend_epi32(v7, Pick(m.v[7], 0, 4, 5, 0, 0, 0, 6, 7), 0xC6);
  out[7] = v7;
}

}  // namespace

AVX2_FN void jpgForwardDCTQuant_AVX2(int32_t* block, const JPGDivisors* divisors,
                                     JPGCodedBlock* out) {
  V8 m;
  for (int r = 0; r < 8; ++r)
    m.v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + r * 8));
  Transpose(m);  // lane = row
  Fdct8(m);
  Transpose(m);  // lane = column
  Fdct8(m);
  // Truncating division: values below 2^17 by divisors below 2^12 in float.
  for (int k = 0; k < 8; ++k) {
    const __m256 d = _mm256_loadu_ps(divisors->div + k * 8);
    m.v[k] = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(m.v[k]), d));
  }
  __m256i zz[8];
  ZigZag(m, zz);
  out->dc = _mm256_cvtsi256_si32(zz[0]);
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  const __m256i lim = _mm256_set1_epi32(1023), bias = _mm256_set1_epi32(126);
  uint64_t nz = 0;
  for (int j = 0; j < 8; ++j) {
    const __m256i v = _mm256_max_epi32(_mm256_min_epi32(zz[j], lim), _mm256_sub_epi32(zero, lim));
    const __m256i is_zero = _mm256_cmpeq_epi32(v, zero);
    nz |= uint64_t(~_mm256_movemask_ps(_mm256_castsi256_ps(is_zero)) & 0xFF) << (j * 8);
    // Size from the float exponent of |v| (0 for 0); extra bits: v, less one when negative.
    const __m256 fa = _mm256_cvtepi32_ps(_mm256_abs_epi32(v));
    const __m256i e = _mm256_srli_epi32(_mm256_castps_si256(fa), 23);
    const __m256i size = _mm256_andnot_si256(is_zero, _mm256_sub_epi32(e, bias));
    const __m256i mask = _mm256_sub_epi32(_mm256_sllv_epi32(one, size), one);
    const __m256i extra = _mm256_and_si256(_mm256_add_epi32(v, _mm256_srai_epi32(v, 31)), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out->ac + j * 8),
                        _mm256_or_si256(_mm256_slli_epi32(size, 16), extra));
  }
  out->ac[0] = 0;
  out->nz = nz & ~uint64_t(1);
}

#endif
