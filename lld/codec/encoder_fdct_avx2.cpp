// Forward DCT with truncating quantisation, AVX2: eight rows (then columns) at once,
// with the same 32-bit products and shifts as the portable code.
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

// floor(|v| * m / 2^32) with the sign of v, m the 64-bit reciprocals of four lanes
// each in r0 and r1 (m is at most 2^32 + 1, so its high word is 0 or 1).
AVX2_FN inline __m256i Quant(__m256i v, __m256i r0, __m256i r1) {
  const __m256i a = _mm256_abs_epi32(v);
  const __m256i lo4 = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(a));
  const __m256i hi4 = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(a, 1));
  const __m256i q0 = _mm256_add_epi64(_mm256_srli_epi64(_mm256_mul_epu32(lo4, r0), 32),
                                      _mm256_mul_epu32(lo4, _mm256_srli_epi64(r0, 32)));
  const __m256i q1 = _mm256_add_epi64(_mm256_srli_epi64(_mm256_mul_epu32(hi4, r1), 32),
                                      _mm256_mul_epu32(hi4, _mm256_srli_epi64(r1, 32)));
  // Low words of the eight 64-bit results, in lane order.
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i l0 = _mm256_permutevar8x32_epi32(q0, pick);
  const __m256i l1 = _mm256_permutevar8x32_epi32(q1, pick);
  const __m256i q = _mm256_permute2x128_si256(l0, l1, 0x20);
  return _mm256_sign_epi32(q, v);
}

}  // namespace

AVX2_FN uint64_t jpgForwardDCTQuant_AVX2(int32_t* block, const uint64_t* recip, int32_t* out_zz) {
  V8 m;
  for (int r = 0; r < 8; ++r)
    m.v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + r * 8));
  Transpose(m);  // lane = row
  Fdct8(m);
  Transpose(m);  // lane = column
  Fdct8(m);
  alignas(32) int32_t nat[64];
  for (int k = 0; k < 8; ++k) {
    const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(recip + k * 8));
    const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(recip + k * 8 + 4));
    _mm256_store_si256(reinterpret_cast<__m256i*>(nat + k * 8), Quant(m.v[k], r0, r1));
  }
  for (int z = 0; z < 64; ++z) out_zz[z] = nat[pZz2Org[z]];
  uint64_t nz = 0;
  for (int k = 0; k < 8; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out_zz + k * 8));
    const __m256i zero = _mm256_cmpeq_epi32(v, _mm256_setzero_si256());
    nz |= uint64_t(~_mm256_movemask_ps(_mm256_castsi256_ps(zero)) & 0xFF) << (k * 8);
  }
  return nz & ~uint64_t(1);
}

#endif
