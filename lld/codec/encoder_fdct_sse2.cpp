// Forward DCT with truncating quantisation, SSE2: one block in 16-bit lanes, a row
// (then a column) a register; the passes and their bounds are in fdct16.h.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#define FDCT16_FN
#include "fdct16.h"

namespace {

// Row k of a divisor table.
inline __m128i Row(const uint16_t* table, int k) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 8 * k));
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
    const __m128i x = _mm_mulhi_epu16(_mm_add_epi16(abs, abs), Row(divisors->mul, k));
    __m128i q = _mm_mulhi_epu16(x, Row(divisors->scale, k));
    q = _mm_add_epi16(q, _mm_and_si128(abs, Row(divisors->one, k)));
    q = _mm_min_epi16(q, k == 0 ? lim0 : lim);
    const __m128i sign = _mm_srai_epi16(v, 15);
    _mm_store_si128(reinterpret_cast<__m128i*>(nat + 8 * k),
                    _mm_sub_epi16(_mm_xor_si128(q, sign), sign));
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
