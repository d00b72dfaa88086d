// Huffman coding of MCUs into plain (unstuffed) bytes, and their stuffing into the stream.
#include <cstring>

#include "jpg_internal.h"
#include "stages.h"

#define HUFF_FN
#define HUFF_NAME jpgHuffCode
#include "huff_block.h"

namespace {

constexpr JPGHuffValueBits MakeValueBits() {
  JPGHuffValueBits t{};
  // The range equals the clamp on AC coefficients in the forward DCT, so v + 1023 stays inside the
  // table for them.
  for (int v = -1023; v <= 1023; ++v) {
    const int a = v < 0 ? -v : v;
    int s = 0;
    while ((a >> s) != 0) ++s;
    // The low four bits hold the size, the rest the value bits, taken from v - 1 for negatives: 5
    // gives 5 << 4 | 3, -5 gives 2 << 4 | 3.
    t.bits[v + 1023] = uint32_t((v < 0 ? v - 1 : v) & ((1 << s) - 1)) << 4 | uint32_t(s);
  }
  return t;
}

}  // namespace

const JPGHuffValueBits kHuffValueBits = MakeValueBits();

void jpgBuildHuffCodes(JPGHuffTable* table) {
  for (int v = 0; v < 256; ++v) {
    const int i = table->byIndexOfValue[v];
    const int s = v & 15;
    // Total length in the low 8 bits, then s zero bits kept free for the value, then the code: 011
    // for symbol 0x02 gives 12 << 8 | 5.
    table->ullSymbolBits[v] = uint64_t(table->wCodes[i]) << s << 8 | unsigned(table->byLengths[i] + s);
  }
}

// dst needs room for 2 * n bytes, reached when all of src is 0xFF.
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
  // Pending bits move from the top of the byte to the low end of acc: 3 bits of 0xA0 become 5.
  bw->acc = node->lBitPos > 0 ? uint64_t(bw->out[0] >> (8 - node->lBitPos)) : 0;
}

void jpgBitWriterStore(JPGBitWriter* bw, JPGECSNode* node) {
  while (bw->nbits >= 8) {
    bw->nbits -= 8;
    // The cast drops bits already written, which remain in acc above nbits.
    const uint8_t b = uint8_t(bw->acc >> bw->nbits);
    *bw->out++ = b;
    if (b == 0xFF) *bw->out++ = 0x00;
  }
  // The partial byte is padded with zero bits: never 0xFF.
  bw->out[0] = bw->nbits > 0 ? uint8_t(bw->acc << (8 - bw->nbits)) : 0;
  bw->out[1] = 0;
  // The partial byte is not counted, so jpgBitWriterLoad finds it at ulPos and continues it.
  node->ulPos = uint32_t(bw->out - node->pData);
  node->lBitPos = bw->nbits;
}

void jpgEncodeMCU(JPGBitWriter* writer, const JPGContext* ctx, JPGBlockArea* area,
                  int32_t* dc_pred, int mcus) {
  // Every block of the MCUs transformed first, then coded in order.
  const int32_t* blocks[16];
  // The arrays limit a call to 16 blocks over all its MCUs and components.
  const JPGDivisors* divisors[16];
  const JPGHuffTable* dc[16];
  const JPGHuffTable* ac[16];
  int comp[16];
  int n = 0;
  for (int i = 0; i < mcus; ++i)
    for (int c = 0; c < ctx->lComponents; ++c)
      for (int b = 0; b < area[c].lBlockCount; ++b, ++n) {
        // MCUs lie back to back within a component: with 4 blocks each, block 2 of MCU 1 starts at
        // coefficient 384.
        blocks[n] = area[c].lCoef + (i * area[c].lBlockCount + b) * 64;
        divisors[n] = &ctx->divisors[ctx->byQuantSelect[c]];
        dc[n] = ctx->pDCTable[ctx->byDCSelect[c]];
        ac[n] = ctx->pACTable[ctx->byACSelect[c]];
        comp[n] = c;
      }
  const JPGStages& stages = jpgStages();
  JPGCodedBlock coded[16];
  stages.fdct_quant(blocks, divisors, n, coded);
  int32_t diffs[16];
  for (int j = 0; j < n; ++j) {
    // Prediction follows coding order per component and carries over to the next call through
    // dc_pred.
    diffs[j] = coded[j].coef[0] - dc_pred[comp[j]];
    dc_pred[comp[j]] = coded[j].coef[0];
  }
  stages.huff_code(writer, coded, diffs, dc, ac, n);
}
