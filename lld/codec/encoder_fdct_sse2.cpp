// Forward DCT with truncating quantisation, SSE2: four rows (then columns) at once,
// with the same 32-bit products and shifts as the portable code; quantised by float
// division.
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

namespace {

void FdctQuant(const int32_t* block, const JPGDivisors* divisors, JPGCodedBlock* out) {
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
  // Truncating division: values below 2^17 by divisors below 2^12 in float; the
  // quotients, below 2^14, as 16-bit lanes.
  alignas(16) int16_t nat[64];
  for (int r = 0; r < 8; ++r) {
    __m128i q[2];
    for (int h = 0; h < 2; ++h) {
      const __m128 d = _mm_loadu_ps(divisors->div + r * 8 + 4 * h);
      q[h] = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(m[h][r]), d));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(nat + r * 8), _mm_packs_epi32(q[0], q[1]));
  }
  out->coef[0] = nat[0];
  uint64_t nz = 0;
  for (int z = 1; z < 64; ++z) {
    const int v = nat[pZz2Org[z]];
    const int16_t c = int16_t(v < -1023 ? -1023 : v > 1023 ? 1023 : v);
    out->coef[z] = c;
    nz |= uint64_t(c != 0) << z;
  }
  out->nz = nz;
}

}  // namespace

void jpgForwardDCTQuant_SSE2(const int32_t* const* blocks, const JPGDivisors* const* divisors,
                             int count, JPGCodedBlock* out) {
  for (int i = 0; i < count; ++i) FdctQuant(blocks[i], divisors[i], out + i);
}

#endif
