// Huffman coding of MCUs into plain (unstuffed) bytes, and their stuffing into the stream.
#include <cstring>

#include "jpg_internal.h"
#include "stages.h"

namespace {

// Without a branch: the pending bits' whole bytes are always stored as eight bytes and
// the output moved past them, leaving fewer than 8 bits pending (the buffer has room
// behind the block being coded). Codes are never empty, so 1 <= nbits <= 34 here.
inline void Put(JPGBitWriter* bw, uint64_t bits, int n) {
  bw->acc = (bw->acc << n) | bits;
  bw->nbits += n;
  const uint64_t w = __builtin_bswap64(bw->acc << (64 - bw->nbits));
  memcpy(bw->out, &w, 8);
  bw->out += bw->nbits >> 3;
  bw->nbits &= 7;
}

inline int BitCount(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// The code of `symbol` followed by the s low bits of value (less one when negative).
inline void PutSymbol(JPGBitWriter* bw, const JPGHuffTable* t, int symbol, int32_t value, int s) {
  const uint32_t code = t->ulCodeOf[symbol];
  const uint32_t extra = uint32_t(value < 0 ? value - 1 : value) & ((1u << s) - 1);
  Put(bw, (uint64_t(code >> 16) << s) | extra, int(code & 0xFF) + s);
}

// AC coefficients by their non-zero positions: run/size symbols, 16-zero runs, end of block.
void EncodeAC(JPGBitWriter* bw, const JPGCodedBlock& blk, const JPGHuffTable* ac) {
  uint64_t nz = blk.nz;
  int k = 0;
  while (nz != 0) {
    const int r = __builtin_ctzll(nz);
    nz &= nz - 1;
    int run = r - k - 1;
    k = r;
    for (; run >= 16; run -= 16) PutSymbol(bw, ac, 0xF0, 0, 0);
    const int32_t v = blk.coef[r];
    const int s = BitCount(uint32_t(v < 0 ? -v : v));
    const uint32_t code = ac->ulCodeOf[(run << 4) | s];
    const uint32_t extra = uint32_t(v + (v >> 31)) & ((1u << s) - 1);
    Put(bw, (uint64_t(code >> 16) << s) | extra, int(code & 0xFF) + s);
  }
  if (k < 63) PutSymbol(bw, ac, 0x00, 0, 0);
}

}  // namespace

void jpgBuildHuffCodes(JPGHuffTable* table) {
  for (int v = 0; v < 256; ++v) {
    const int i = table->byIndexOfValue[v];
    table->ulCodeOf[v] = uint32_t(table->wCodes[i]) << 16 | table->byLengths[i];
  }
}

size_t jpgStuffBytes(const uint8_t* src, size_t n, uint8_t* dst) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint8_t* out = dst;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, src + i, 8);
    const uint64_t x = ~w;  // a 0xFF byte is a zero byte here
    if (((x - kOnes) & ~x & kHighs) == 0) {
      memcpy(out, &w, 8);
      out += 8;
      continue;
    }
    for (size_t k = i; k < i + 8; ++k) {
      *out++ = src[k];
      if (src[k] == 0xFF) *out++ = 0x00;
    }
  }
  for (; i < n; ++i) {
    *out++ = src[i];
    if (src[i] == 0xFF) *out++ = 0x00;
  }
  return size_t(out - dst);
}

void jpgBitWriterLoad(JPGBitWriter* bw, JPGECSNode* node) {
  bw->out = node->pData + node->ulPos;
  bw->nbits = node->lBitPos;
  bw->acc = node->lBitPos > 0 ? uint64_t(bw->out[0] >> (8 - node->lBitPos)) : 0;
}

void jpgBitWriterStore(JPGBitWriter* bw, JPGECSNode* node) {
  while (bw->nbits >= 8) {
    bw->nbits -= 8;
    const uint8_t b = uint8_t(bw->acc >> bw->nbits);
    *bw->out++ = b;
    if (b == 0xFF) *bw->out++ = 0x00;
  }
  // The partial byte is padded with zero bits: never 0xFF.
  bw->out[0] = bw->nbits > 0 ? uint8_t(bw->acc << (8 - bw->nbits)) : 0;
  bw->out[1] = 0;
  node->ulPos = uint32_t(bw->out - node->pData);
  node->lBitPos = bw->nbits;
}

void jpgEncodeMCU(JPGBitWriter* writer, const JPGContext* ctx, JPGBlockArea* area,
                  int32_t* dc_pred, int mcus) {
  // A local copy: the coded bytes cannot alias it, so it stays in registers.
  JPGBitWriter local = *writer;
  JPGBitWriter* bw = &local;
  // Every block of the MCUs transformed first, then coded in order.
  const int32_t* blocks[16];
  const JPGDivisors* divisors[16];
  JPGCodedBlock coded[16];
  int n = 0;
  for (int i = 0; i < mcus; ++i)
    for (int c = 0; c < ctx->lComponents; ++c)
      for (int b = 0; b < area[c].lBlockCount; ++b, ++n) {
        blocks[n] = area[c].lCoef + (i * area[c].lBlockCount + b) * 64;
        divisors[n] = &ctx->divisors[ctx->byQuantSelect[c]];
      }
  jpgStages().fdct_quant(blocks, divisors, n, coded);
  n = 0;
  for (int i = 0; i < mcus; ++i)
    for (int c = 0; c < ctx->lComponents; ++c) {
      const JPGHuffTable* dc = ctx->pDCTable[ctx->byDCSelect[c]];
      const JPGHuffTable* ac = ctx->pACTable[ctx->byACSelect[c]];
      for (int b = 0; b < area[c].lBlockCount; ++b, ++n) {
        const JPGCodedBlock& blk = coded[n];
        const int32_t diff = blk.coef[0] - dc_pred[c];
        dc_pred[c] = blk.coef[0];
        const int s = BitCount(uint32_t(diff < 0 ? -diff : diff));
        PutSymbol(bw, dc, s, diff, s);
        EncodeAC(bw, blk, ac);
      }
    }
  *writer = local;
}
