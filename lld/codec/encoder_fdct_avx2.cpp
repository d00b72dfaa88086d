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

// Zig-zag order of eight rows of coefficients: output vector j holds positions 8j to
// 8j + 7, each part a lane permutation of one row masked to the lanes that row gives.
struct ZigZagPlan {
  struct Part {
    int32_t idx[8] = {};
    int32_t mask[8] = {};
    int row = 0, out = 0;
    bool first = false;  // the first part of its output vector
  };
  Part parts[64] = {};
  int count = 0;
  constexpr ZigZagPlan() {
    int order[64] = {};  // natural index by zig-zag position, along the anti-diagonals
    int k = 0;
    for (int sum = 0; sum < 15; ++sum)
      for (int i = 0; i <= sum; ++i) {
        const int r = sum % 2 ? i : sum - i, c = sum - r;
        if (r < 8 && c < 8) order[k++] = r * 8 + c;
      }
    for (int j = 0; j < 8; ++j)
      for (int row = 0; row < 8; ++row) {
        Part p{};
        bool used = false;
        for (int l = 0; l < 8; ++l)
          if (order[8 * j + l] / 8 == row) {
            p.idx[l] = order[8 * j + l] % 8;
            p.mask[l] = -1;
            used = true;
          }
        if (!used) continue;
        p.row = row;
        p.out = j;
        p.first = count == 0 || parts[count - 1].out != j;
        parts[count++] = p;
      }
  }
};
constexpr ZigZagPlan kZigZag;

AVX2_FN inline void ZigZag(const V8& m, __m256i* out) {
#pragma GCC unroll 64
  for (int i = 0; i < kZigZag.count; ++i) {
    const ZigZagPlan::Part& p = kZigZag.parts[i];
    const __m256i v = _mm256_permutevar8x32_epi32(
        m.v[p.row], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.idx)));
    out[p.out] = p.first ? v
                         : _mm256_blendv_epi8(out[p.out], v,
                                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.mask)));
  }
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
