// Forward DCT with truncating quantisation, AVX2: two blocks at once in 16-bit lanes,
// block one in the low 128 bits of each register and block two in the high ones, each
// register a row (then a column) of both.
// The passes and their 16-bit bounds are in fdct16.h.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#include "avx2_util.h"
#define FDCT16_FN AVX2_FN
#define FDCT16_AVX2
#include "fdct16.h"

namespace {

// Zig-zag order of eight rows of coefficients: output vector j holds positions 8j to
// 8j + 7, the OR of byte shuffles of the rows giving them (0x80: a zero byte).
struct ZigZagPlan {
  struct Part {
    int8_t ctl[32] = {};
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
        for (int l = 0; l < 8; ++l) {
          const bool here = order[8 * j + l] / 8 == row;
          const int col = order[8 * j + l] % 8;
          for (int h = 0; h < 2; ++h) {
            p.ctl[16 * h + 2 * l] = int8_t(here ? 2 * col : -128);
            p.ctl[16 * h + 2 * l + 1] = int8_t(here ? 2 * col + 1 : -128);
          }
          used = used || here;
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

AVX2_FN inline void ZigZag(const __m256i* m, __m256i* out) {
#pragma GCC unroll 64
  for (int i = 0; i < kZigZag.count; ++i) {
    const ZigZagPlan::Part& p = kZigZag.parts[i];
    const __m256i v = _mm256_shuffle_epi8(
        m[p.row], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.ctl)));
    out[p.out] = p.first ? v : _mm256_or_si256(out[p.out], v);
  }
}

// Sixteen 16-bit values: eight of table a in the low half, eight of table b above.
AVX2_FN inline __m256i Pair(const uint16_t* a, const uint16_t* b) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// Row r of two level-shifted blocks as 16-bit lanes.
AVX2_FN inline __m256i LoadRows(const int32_t* a, const int32_t* b) {
  const __m256i packed = _mm256_packs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

AVX2_FN void FdctQuant2(const int32_t* a, const int32_t* b, const JPGDivisors* da,
                        const JPGDivisors* db, JPGCodedBlock* oa, JPGCodedBlock* ob) {
  __m256i m[8];
  for (int r = 0; r < 8; ++r) m[r] = LoadRows(a + 8 * r, b + 8 * r);
  Transpose(m);  // lane = row
  Fdct8(m);
  Transpose(m);  // lane = column
  Fdct8(m);
  // Truncating quantisation of |v| (below 2^14), the sign put back; the AC
  // coefficients clamped (the DC lanes, 0 and 8 of row 0, keep their value).
  const __m256i lim = _mm256_set1_epi16(1023);
  const __m256i lim0 = _mm256_set_epi16(1023, 1023, 1023, 1023, 1023, 1023, 1023, 32767, 1023,
                                        1023, 1023, 1023, 1023, 1023, 1023, 32767);
  for (int k = 0; k < 8; ++k) {
    const __m256i v = m[k];
    const __m256i abs = _mm256_abs_epi16(v);
    const __m256i x = _mm256_mulhi_epu16(_mm256_add_epi16(abs, abs),
                                         Pair(da->mul + 8 * k, db->mul + 8 * k));
    __m256i q = _mm256_mulhi_epu16(x, Pair(da->scale + 8 * k, db->scale + 8 * k));
    q = _mm256_add_epi16(q, _mm256_and_si256(abs, Pair(da->one + 8 * k, db->one + 8 * k)));
    q = _mm256_min_epi16(q, k == 0 ? lim0 : lim);
    m[k] = _mm256_sign_epi16(q, v);
  }
  __m256i zz[8];
  ZigZag(m, zz);
  // Zero flags of positions 16i to 16i + 15, block one's in the low 16 bits.
  uint64_t nza = 0, nzb = 0;
  const __m256i zero = _mm256_setzero_si256();
  for (int i = 0; i < 4; ++i) {
    const __m256i flags = _mm256_packs_epi16(_mm256_cmpeq_epi16(zz[2 * i], zero),
                                             _mm256_cmpeq_epi16(zz[2 * i + 1], zero));
    const uint32_t bits = ~uint32_t(_mm256_movemask_epi8(flags));
    nza |= uint64_t(bits & 0xFFFF) << (16 * i);
    nzb |= uint64_t(bits >> 16) << (16 * i);
  }
  for (int j = 0; j < 8; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(oa->coef + 8 * j), _mm256_castsi256_si128(zz[j]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ob->coef + 8 * j),
                     _mm256_extracti128_si256(zz[j], 1));
  }
  oa->nz = nza & ~uint64_t(1);
  ob->nz = nzb & ~uint64_t(1);
}

}  // namespace

AVX2_FN void jpgForwardDCTQuant_AVX2(const int32_t* const* blocks,
                                     const JPGDivisors* const* divisors, int count,
                                     JPGCodedBlock* out) {
  int i = 0;
  for (; i + 2 <= count; i += 2)
    FdctQuant2(blocks[i], blocks[i + 1], divisors[i], divisors[i + 1], out + i, out + i + 1);
  if (i < count) {
    JPGCodedBlock spare;
    FdctQuant2(blocks[i], blocks[i], divisors[i], divisors[i], out + i, &spare);
  }
}

#endif
