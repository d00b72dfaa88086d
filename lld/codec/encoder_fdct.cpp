// Integer forward DCT (Arai, Agui, Nakajima) with truncating quantisation.
#include "jpg_internal.h"
#include "stages.h"

namespace {

inline int32_t Mul(int32_t v, int32_t c) { return (v * c) >> 8; }

// Truncating division by the divisor d through its exact reciprocal
// m = floor(2^32 / d) + 1 (exact for |v| < 2^17 and d < 2^12), or by a far-off
// divisor's exact value (FineDivisor).
inline int32_t Quant(int32_t v, uint64_t m) {
  const uint32_t a = uint32_t(v < 0 ? -v : v);
  const int32_t q = int32_t((a * m) >> 32);
  return v < 0 ? -q : q;
}

// A divisor more than 2 % from its exact value d = scaled / 2048 (small quantisers at
// high frequencies; d > 1/2 for any quantiser) is replaced by d itself, in the 16-bit
// form of JPGDivisors: |v| * mul >> (15 + c) with c = ceil(log2 d) and mul =
// ceil(2^(15 + c) / d), which is |v| / d plus less than 0.2 before the truncation;
// a d below 1 as |v| plus |v| divided by d / (1 - d). recip gives the portable stage
// the same quotients.
void FineDivisor(int32_t scaled, JPGDivisors* divisors, int i) {
  const bool below_one = scaled < 2048;
  const uint64_t num = below_one ? uint64_t(2048 - scaled) : 2048, den = uint64_t(scaled);
  int c = 0;
  while ((num << c) < den) ++c;  // 1 to 15: den lies above num and below num << 15
  const uint64_t mul = ((num << (15 + c)) + den - 1) / den;  // 2^15 to 2^16 - 1
  divisors->mul[i] = uint16_t(mul);
  divisors->scale[i] = uint16_t(1u << (16 - c));
  divisors->one[i] = below_one ? 0xFFFF : 0;
  divisors->recip[i] = ((below_one ? uint64_t(1) << (15 + c) : 0) + mul) << (17 - c);
}

}  // namespace

void jpgQuantDivisors(const JPGQuantTable* table, JPGDivisors* divisors) {
  for (int i = 0; i < 64; ++i) {
    const int32_t scaled = table->byQuant[i] * kAANScale[i];
    if (scaled > 1024 && scaled < (2048 << 14) &&
        !jpgFactorAccurate(table->lFactor[i], scaled, 11)) {
      FineDivisor(scaled, divisors, i);
      continue;
    }
    const uint32_t d = table->lFactor[i] > 0 ? uint32_t(table->lFactor[i]) : 1;
    divisors->recip[i] = ((uint64_t(1) << 32) / d) + 1;
    divisors->mul[i] = divisors->scale[i] = divisors->one[i] = 0;
    if (d == 1) {
      divisors->one[i] = 0xFFFF;
    } else if (d < (1u << 15)) {
      const int c = 32 - __builtin_clz(d - 1);  // ceil(log2 d), 1..15
      divisors->mul[i] = uint16_t(((uint64_t(1) << (15 + c)) + d - 1) / d);  // below 2^16
      divisors->scale[i] = uint16_t(1u << (16 - c));
    }
  }
}

namespace {

// One 8-point pass over in[0], in[step], ... in[7 * step]; outputs in natural order.
inline void Fdct8(const int32_t* x, int step, int32_t* out) {
  const int32_t t0 = x[0] + x[7 * step], t7 = x[0] - x[7 * step];
  const int32_t t1 = x[step] + x[6 * step], t6 = x[step] - x[6 * step];
  const int32_t t2 = x[2 * step] + x[5 * step], t5 = x[2 * step] - x[5 * step];
  const int32_t t3 = x[3 * step] + x[4 * step], t4 = x[3 * step] - x[4 * step];
  const int32_t u0 = t0 + t3, u3 = t0 - t3, u1 = t1 + t2, u2 = t1 - t2;
  const int32_t z1 = Mul(u2 + u3, 181);
  const int32_t p = t4 + t5, q = t5 + t6, w = t6 + t7;
  const int32_t z5 = Mul(p - w, 98);
  const int32_t z2 = z5 + Mul(p, 139);
  const int32_t z4 = z5 + Mul(w, 334);
  const int32_t z3 = Mul(q, 181);
  const int32_t z11 = t7 + z3, z13 = t7 - z3;
  out[0] = u0 + u1;
  out[1] = z11 + z4;
  out[2] = u3 + z1;
  out[3] = z13 - z2;
  out[4] = u0 - u1;
  out[5] = z13 + z2;
  out[6] = u3 - z1;
  out[7] = z11 - z4;
}

// Natural index to zig-zag position.
const uint8_t kNatToZz[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63,
};

}  // namespace

namespace {

void FdctQuant(const int32_t* block, const JPGDivisors* divisors, JPGCodedBlock* out) {
  int32_t rows[64];
  uint64_t nz = 0;
  for (int r = 0; r < 8; ++r) Fdct8(block + r * 8, 1, rows + r * 8);
  // Columns, quantised as they come out.
  for (int c = 0; c < 8; ++c) {
    int32_t col[8];
    Fdct8(rows + c, 8, col);
    for (int k = 0; k < 8; ++k) {
      const int n = k * 8 + c, z = kNatToZz[n];
      const int32_t q = Quant(col[k], divisors->recip[n]);
      if (z == 0) {
        out->coef[0] = int16_t(q);
        continue;
      }
      const int32_t v = q < -1023 ? -1023 : q > 1023 ? 1023 : q;
      out->coef[z] = int16_t(v);
      nz |= uint64_t(v != 0) << z;
    }
  }
  out->nz = nz;
}

}  // namespace

void jpgForwardDCTQuant(const int32_t* const* blocks, const JPGDivisors* const* divisors,
                        int count, JPGCodedBlock* out) {
  for (int i = 0; i < count; ++i) FdctQuant(blocks[i], divisors[i], out + i);
}
