// Huffman coding of one MCU into a node's plain (unstuffed) bit stream.
#include "jpg_internal.h"
#include "stages.h"

namespace {

inline void Put(JPGBitWriter* bw, uint32_t bits, int n) {
  bw->acc = (bw->acc << n) | bits;
  bw->nbits += n;
  if (bw->nbits >= 32) {
    bw->nbits -= 32;
    const uint32_t w = uint32_t(bw->acc >> bw->nbits);
    bw->out[0] = uint8_t(w >> 24);
    bw->out[1] = uint8_t(w >> 16);
    bw->out[2] = uint8_t(w >> 8);
    bw->out[3] = uint8_t(w);
    bw->out += 4;
  }
}

inline int BitCount(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

inline void PutSymbol(JPGBitWriter* bw, const JPGHuffTable* t, int symbol, int32_t value, int s) {
  const int idx = t->byIndexOfValue[symbol];
  const uint32_t extra = uint32_t(value < 0 ? value - 1 : value) & ((1u << s) - 1);
  Put(bw, (uint32_t(t->wCodes[idx]) << s) | extra, t->byLengths[idx] + s);
}

void EncodeAC(JPGBitWriter* bw, const int32_t* zz, const JPGHuffTable* ac) {
  int last = 63;
  if (zz[63] == 0) {
    last = 62;
    while (last > 0 && zz[last] == 0) --last;
  }
  int run = 0;
  for (int k = 1; k <= last; ++k) {
    const int32_t v = zz[k];
    if (v == 0) {
      if (++run == 16) {
        PutSymbol(bw, ac, 0xF0, 0, 0);
        run = 0;
      }
      continue;
    }
    int s = BitCount(uint32_t(v < 0 ? -v : v));
    int32_t value = v;
    if (s > 10) {  // beyond the 8-bit coefficient range of the AC tables
      s = 10;
      value = v < 0 ? -1023 : 1023;
    }
    PutSymbol(bw, ac, (run << 4) | s, value, s);
    run = 0;
  }
  if (last < 63) PutSymbol(bw, ac, 0x00, 0, 0);
}

}  // namespace

void jpgBitWriterLoad(JPGBitWriter* bw, JPGECSNode* node) {
  bw->out = node->pData + node->ulPos;
  bw->nbits = node->lBitPos;
  bw->acc = node->lBitPos > 0 ? uint64_t(bw->out[0] >> (8 - node->lBitPos)) : 0;
}

void jpgBitWriterStore(JPGBitWriter* bw, JPGECSNode* node) {
  while (bw->nbits >= 8) {
    bw->nbits -= 8;
    *bw->out++ = uint8_t(bw->acc >> bw->nbits);
  }
  bw->out[0] = bw->nbits > 0 ? uint8_t(bw->acc << (8 - bw->nbits)) : 0;
  bw->out[1] = 0;
  node->ulPos = uint32_t(bw->out - node->pData);
  node->lBitPos = bw->nbits;
}

void jpgEncodeMCU(JPGBitWriter* bw, const JPGContext* ctx, JPGBlockArea* area, int32_t* dc_pred) {
  int32_t zz[64];
  const auto fdct_quant = jpgStages().fdct_quant;
  for (int c = 0; c < ctx->lComponents; ++c) {
    const uint64_t* recip = ctx->ulRecip[ctx->byQuantSelect[c]];
    const JPGHuffTable* dc = ctx->pDCTable[ctx->byDCSelect[c]];
    const JPGHuffTable* ac = ctx->pACTable[ctx->byACSelect[c]];
    for (int b = 0; b < area[c].lBlockCount; ++b) {
      fdct_quant(area[c].lCoef + b * 64, recip, zz);
      const int32_t diff = zz[0] - dc_pred[c];
      dc_pred[c] = zz[0];
      const int s = BitCount(uint32_t(diff < 0 ? -diff : diff));
      PutSymbol(bw, dc, s, diff, s);
      EncodeAC(bw, zz, ac);
    }
  }
}
