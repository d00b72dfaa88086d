// Huffman coding of quantised blocks into plain (unstuffed) bytes, shared by the
// portable stage and the AVX2-level one (BMI2 shifts and masks). Included by those
// files only, each with its own copy: the includer defines HUFF_FN as its functions'
// target attribute and HUFF_NAME as the entry's name.
//
// The pending bits sit right-aligned in a 64-bit accumulator. A store puts all its
// whole bytes out as eight bytes (the output has room behind the block) and leaves
// fewer than 8 bits pending, so two symbols of at most 27 bits each (16-bit code and
// up to 11 extra bits) fit between stores: the DC symbol and AC symbols are coded in
// pairs with one store a pair.
#ifndef LLD_CODEC_HUFF_BLOCK_H
#define LLD_CODEC_HUFF_BLOCK_H

#include <cstring>

#include "jpg_internal.h"

// By AC coefficient v + 1023 (v in -1023..1023): its extra bits << 4 | their count.
struct JPGHuffValueBits {
  uint32_t bits[2047];
};
extern const JPGHuffValueBits kHuffValueBits;

namespace {

struct HuffState {
  uint8_t* out;
  uint64_t acc;
  unsigned nbits;
};

HUFF_FN inline void Emit(HuffState& w, uint64_t entry, uint32_t extra) {
  const unsigned n = unsigned(entry & 0xFF);
  w.acc = (w.acc << n) | (entry >> 8) | extra;
  w.nbits += n;
}

// Needs nbits >= 1 (a shift by 64 otherwise).
HUFF_FN inline void Store(HuffState& w) {
  const uint64_t v = __builtin_bswap64(w.acc << (64 - w.nbits));
  memcpy(w.out, &v, 8);
  w.out += w.nbits >> 3;
  w.nbits &= 7;
}

// Bits of |v|, v != 0 (the DC difference; AC coefficients look theirs up).
HUFF_FN inline unsigned Size(int32_t v) {
  const uint32_t a = uint32_t(v < 0 ? -v : v);
  return 32u - unsigned(__builtin_clz(a));
}

// The s low bits of v, less one when negative.
HUFF_FN inline uint32_t Extra(int32_t v, unsigned s) {
  return uint32_t(v + (v >> 31)) & ((1u << s) - 1);
}

// One AC symbol: the zeros in front of the next non-zero coefficient (*nz holds the
// positions from *p on, *p's as bit 0), 16 at a time first (each stored alone), then
// run/size and the coefficient's bits; *p and *nz move past it.
HUFF_FN inline void EmitAC(HuffState& w, const int16_t** p, uint64_t* nz, const uint64_t* ac) {
  unsigned run = unsigned(__builtin_ctzll(*nz));
  const int16_t v = (*p)[run];
  *p += run + 1;
  *nz = (*nz >> run) >> 1;
  if (__builtin_expect(run >= 16, 0)) {
    do {
      if (w.nbits > 0) Store(w);
      Emit(w, ac[0xF0], 0);
      run -= 16;
    } while (run >= 16);
    Store(w);
  }
  const uint32_t bits = (kHuffValueBits.bits + 1023)[v];
  Emit(w, ac[(run << 4) | (bits & 15)], bits >> 4);
}

}  // namespace

// Codes `count` blocks in order at bw->out (whole bytes; fewer than 8 bits left
// pending), each with its DC difference and tables.
HUFF_FN void HUFF_NAME(JPGBitWriter* bw, const JPGCodedBlock* blocks, const int32_t* diffs,
                       const JPGHuffTable* const* dc, const JPGHuffTable* const* ac, int count) {
  HuffState w{bw->out, bw->acc, unsigned(bw->nbits)};
  for (int i = 0; i < count; ++i) {
    const JPGCodedBlock& blk = blocks[i];
    const uint64_t* act = ac[i]->ullSymbolBits;
    const int32_t diff = diffs[i];
    const unsigned ds = diff == 0 ? 0 : Size(diff);
    Emit(w, dc[i]->ullSymbolBits[ds], Extra(diff, ds));
    uint64_t nz = blk.nz >> 1;
    const int16_t* p = blk.coef + 1;
    while (nz != 0) {
      EmitAC(w, &p, &nz, act);
      Store(w);
      if (nz == 0) break;
      EmitAC(w, &p, &nz, act);
    }
    if (p != blk.coef + 64) Emit(w, act[0x00], 0);
    // Nothing pending since the last store only when that was the pair's first
    // symbol, at position 63.
    if (w.nbits > 0) Store(w);
  }
  bw->out = w.out;
  bw->acc = w.acc;
  bw->nbits = int(w.nbits);
}

#endif
