// Forward DCT with truncating quantisation, SSE2: one block in 16-bit lanes, a row
// (then a column) a register, with the bounds and exact products of the AVX2 stage.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#include "sse2_util.h"

namespace {

// (v * c) >> 8 in 16-bit lanes, exact as in the AVX2 stage: for c below 128 the high
// half of v * (c << 8); for larger c, v + high half of v * ((c - 256) << 8).
template <int C>
inline __m128i Mul(__m128i v) {
  static_assert(C > 0 && C < 384, "factor out of range");
  if (C < 128) return _mm_mulhi_epi16(v, _mm_set1_epi16(int16_t(C << 8)));
  return _mm_add_epi16(v, _mm_mulhi_epi16(v, _mm_set1_epi16(int16_t((C - 256) * 256))));
}

// One 8-point pass, lane by lane: x[k] is input k, outputs in natural order.
inline void Fdct8(__m128i* x) {
  const __m128i t0 = _mm_add_epi16(x[0], x[7]), t7 = _mm_sub_epi16(x[0], x[7]);
  const __m128i t1 = _mm_add_epi16(x[1], x[6]), t6 = _mm_sub_epi16(x[1], x[6]);
  const __m128i t2 = _mm_add_epi16(x[2], x[5]), t5 = _mm_sub_epi16(x[2], x[5]);
  const __m128i t3 = _mm_add_epi16(x[3], x[4]), t4 = _mm_sub_epi16(x[3], x[4]);
  const __m128i u0 = _mm_add_epi16(t0, t3), u3 = _mm_sub_epi16(t0, t3);
  const __m128i u1 = _mm_add_epi16(t1, t2), u2 = _mm_sub_epi16(t1, t2);
  const __m128i z1 = Mul<181>(_mm_add_epi16(u2, u3));
  const __m128i p = _mm_add_epi16(t4, t5), q = _mm_add_epi16(t5, t6), w = _mm_add_epi16(t6, t7);
  const __m128i z5 = Mul<98>(_mm_sub_epi16(p, w));
  const __m128i z2 = _mm_add_epi16(z5, Mul<139>(p));
  const __m128i z4 = _mm_add_epi16(z5, Mul<334>(w));
  const __m128i z3 = Mul<181>(q);
  const __m128i z11 = _mm_add_epi16(t7, z3), z13 = _mm_sub_epi16(t7, z3);
  x[0] = _mm_add_epi16(u0, u1);
  x[1] = _mm_add_epi16(z11, z4);
  x[2] = _mm_add_epi16(u3, z1);
  x[3] = _mm_sub_epi16(z13, z2);
  x[4] = _mm_sub_epi16(u0, u1);
  x[5] = _mm_add_epi16(z13, z2);
  x[6] = _mm_sub_epi16(u3, z1);
  x[7] = _mm_sub_epi16(z11, z4);
}

// 8x8 transpose of 16-bit lanes.
inline void Transpose(__m128i* m) {
  __m128i a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi16(m[2 * i], m[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi16(m[2 * i], m[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i)
    for (int h = 0; h < 2; ++h) {
      b[4 * i + 2 * h] = _mm_unpacklo_epi32(a[4 * i + h], a[4 * i + h + 2]);
      b[4 * i + 2 * h + 1] = _mm_unpackhi_epi32(a[4 * i + h], a[4 * i + h + 2]);
    }
  for (int i = 0; i < 4; ++i) {
    m[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
    m[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
  }
}

void FdctQuant(const int32_t* block, const JPGDivisors* divisors, JPGCodedBlock* out) {
  __m128i m[8];
  for (int r = 0; r < 8; ++r)
    m[r] = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r + 4)));
  Transpose(m);  // lane = row
  Fdct8(m);
  Transpose(m);  // lane = column
  Fdct8(m);
  // Truncating quantisation of |v| (below 2^14), the sign put back; the AC
  // coefficients clamped (the DC lane keeps its value).
  alignas(16) int16_t nat[64];
  const __m128i zero = _mm_setzero_si128(), lim = _mm_set1_epi16(1023);
  const __m128i lim0 = _mm_setr_epi16(32767, 1023, 1023, 1023, 1023, 1023, 1023, 1023);
  for (int k = 0; k < 8; ++k) {
    const __m128i v = m[k];
    const __m128i abs = _mm_max_epi16(v, _mm_sub_epi16(zero, v));
    const __m128i x = _mm_mulhi_epu16(
        _mm_add_epi16(abs, abs), _mm_loadu_si128(reinterpret_cast<const __m128i*>(divisors->mul + 8 * k)));
    __m128i q = _mm_mulhi_epu16(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(divisors->scale + 8 * k)));
    q = _mm_or_si128(q, _mm_and_si128(abs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(divisors->one + 8 * k))));
    q = _mm_min_epi16(q, k == 0 ? lim0 : lim);
    const __m128i sign = _mm_srai_epi16(v, 15);
    _mm_store_si128(reinterpret_cast<__m128i*>(nat + 8 * k), _mm_sub_epi16(_mm_xor_si128(q, sign), sign));
  }
  out->coef[0] = nat[0];
  uint64_t nz = 0;
  for (int z = 1; z < 64; ++z) {
    const int16_t c = nat[pZz2Org[z]];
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
