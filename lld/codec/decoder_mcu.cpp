// Huffman decoding, dequantisation and integer inverse DCT of one MCU.
#include <cstring>

#include "jpg_internal.h"
#include "stages.h"

namespace {

// Bits kept left-aligned in a register, topped up to 56 or more by one 8-byte load
// with no branch (the data are unstuffed); nodes carry zeroed slack behind their
// data, so a refill near the end reads zeros.
struct BitReader {
  const uint8_t* data;
  uint32_t pos;  // next byte to load
  int nbits;     // valid bits in buf; the bits below them are zero
  uint64_t buf;

  void Fill() {
    uint64_t w;
    memcpy(&w, data + pos, 8);
    buf |= __builtin_bswap64(w) >> nbits;
    pos += uint32_t(63 - nbits) >> 3;
    nbits |= 56;
  }
  void Skip(int n) {
    buf <<= n;
    nbits -= n;
  }
  uint64_t Consumed() const { return uint64_t(pos) * 8 - uint64_t(nbits); }
};

inline uint32_t BytePos(const BitReader& br) { return uint32_t(br.Consumed() >> 3); }

// Value of s extra bits (left-aligned in w) as T.81 F.2.2.1 extends them.
// Branch-free: the sign of a coefficient does not predict.
inline int32_t Extend(uint64_t w, int s) {
  if (s == 0) return 0;
  const int32_t v = int32_t(w >> (64 - s));
  const int32_t low = int32_t((~0u << s) + 1u);  // 1 - 2^s
  return v + (((v - (1 << (s - 1))) >> 31) & low);
}

// Decodes one symbol and its extra bits from one window. Returns the symbol or -1.
inline int DecodeSymbol(BitReader& br, const JPGHuffTable* t, int32_t* value, int max_size) {
  br.Fill();
  const uint64_t w = br.buf;
  int len, symbol;
  const uint16_t fast = t->wFast[w >> (64 - kFastBits)];
  if (fast != 0) {
    len = fast >> 8;
    symbol = fast & 0xFF;
  } else {
    len = kFastBits + 1;
    while (len <= 16 && int32_t(w >> (64 - len)) > t->lMaxCode[len]) ++len;
    if (len > 16) return -1;
    const int idx = t->lValOffset[len] + int(w >> (64 - len));
    if (idx < 0 || idx >= t->lCount) return -1;
    symbol = t->byValues[idx];
  }
  const int s = symbol & max_size;
  *value = Extend(w << len, s);
  br.Skip(len + s);
  return symbol;
}

inline int Mul(int v, int c) { return int((int64_t(v) * c) >> 8); }

// Bounds that no valid 8-bit stream reaches; they keep damaged data from
// overflowing the transform.
constexpr int32_t kCoefLimit = 2047;
constexpr int32_t kPassLimit = 1 << 24;
inline int32_t Bound(int32_t v, int32_t limit) { return v < -limit ? -limit : v > limit ? limit : v; }

// Level shift and clamp of a transformed value: entry i is i - 64 clamped to 0..255,
// and values outside -192..191 are clamped before the look-up.
struct RangeTable {
  uint8_t v[384];
  constexpr RangeTable() : v() {
    for (int i = 0; i < 384; ++i) v[i] = uint8_t(i < 64 ? 0 : i >= 319 ? 255 : i - 64);
  }
};
constexpr RangeTable pRangeBYTE;

inline uint8_t Clamp(int v) { return pRangeBYTE.v[(v < -192 ? -192 : v > 191 ? 191 : v) + 192]; }

// One 8-point inverse pass over y[0..7]; outputs in natural order.
inline void Idct8(const int y[8], int out[8]) {
  const int e10 = y[0] + y[4], e11 = y[0] - y[4], e13 = y[2] + y[6];
  const int e12 = Mul(y[2] - y[6], 362) - e13;
  const int e0 = e10 + e13, e3 = e10 - e13, e1 = e11 + e12, e2 = e11 - e12;
  const int z13 = y[5] + y[3], z10 = y[5] - y[3], z11 = y[1] + y[7], z12 = y[1] - y[7];
  const int o7 = z11 + z13;
  const int o11 = Mul(z11 - z13, 362);
  const int z5 = Mul(z10 + z12, 473);
  const int o10 = Mul(z12, 277) - z5;
  const int o12 = z5 + Mul(y[3] - y[5], 669);
  const int o6 = o12 - o7, o5 = o11 - o6, o4 = o10 + o5;
  out[0] = e0 + o7;
  out[1] = e1 + o6;
  out[2] = e2 + o5;
  out[3] = e3 - o4;
  out[4] = e3 + o4;
  out[5] = e2 - o5;
  out[6] = e1 - o6;
  out[7] = e0 - o7;
}

// One coefficient dequantised; Fine: mult has 8 more fraction bits, rounded away.
template <bool Fine>
inline int32_t Dequant(int32_t coef, int32_t mult) {
  return Fine ? int32_t((int64_t(coef) * mult + 128) >> 8) : coef * mult;
}

// Columns, then rows.
template <bool Fine>
void InverseDCT(const int16_t* coef, const int32_t* mult, unsigned columns, uint8_t* samples,
                size_t stride) {
  int32_t ws[64];
  for (int c = 0; c < 8; ++c) {
    const int16_t* in = coef + c;
    const int32_t* q = mult + c;
    int32_t* w = ws + c;
    if (!(columns >> c & 1)) {
      for (int k = 0; k < 8; ++k) w[k * 8] = 0;
      continue;
    }
    if ((in[8] | in[16] | in[24] | in[32] | in[40] | in[48] | in[56]) == 0) {
      const int32_t dc = Dequant<Fine>(in[0], q[0]);
      for (int k = 0; k < 8; ++k) w[k * 8] = dc;
      continue;
    }
    int y[8], out[8];
    for (int k = 0; k < 8; ++k) y[k] = Dequant<Fine>(in[k * 8], q[k * 8]);
    Idct8(y, out);
    for (int k = 0; k < 8; ++k) w[k * 8] = Bound(out[k], kPassLimit);
  }
  const int32_t* row = ws;
  for (int r = 0; r < 8; ++r, row += 8, samples += stride) {
    if ((row[1] | row[2] | row[3] | row[4] | row[5] | row[6] | row[7]) == 0) {
      memset(samples, Clamp(row[0] >> 5), 8);
      continue;
    }
    int out[8];
    Idct8(row, out);
    for (int k = 0; k < 8; ++k) samples[k] = Clamp(out[k] >> 5);
  }
}

}  // namespace

void jpgInverseDCT(const int16_t* coef, const int32_t* mult, unsigned columns, uint8_t* samples,
                   size_t stride) {
  InverseDCT<false>(coef, mult, columns, samples, stride);
}

void jpgInverseDCTFine(const int16_t* coef, const int32_t* mult, unsigned columns,
                       uint8_t* samples, size_t stride) {
  InverseDCT<true>(coef, mult, columns, samples, stride);
}

namespace {


// AC coefficients of one block into coef (natural order); *count: the codes that
// wrote one (0: the block is DC only). Checked: stop when the node's data are used
// up (the rest stays 0).
template <bool Checked>
int DecodeAC(BitReader& br, const JPGHuffTable* ac, uint32_t end, int16_t* coef, int* count) {
  int n = 0;
  for (int k = 1; k < 64;) {
    if (Checked && BytePos(br) >= end) break;
    br.Fill();
    const int32_t fast = ac->lFastCoef[br.buf >> (64 - kFastBits)];
    if (fast != 0) {
      br.Skip(fast & 63);
      k += (fast >> 8) & 0xFF;
      if (k > 63) break;
      coef[pZz2Org[k]] = int16_t(fast >> 16);
      ++n;
      ++k;
      continue;
    }
    int32_t value;
    const int rs = DecodeSymbol(br, ac, &value, 15);
    if (rs < 0) {
      *count = n;
      JLOG(0x80000001, "./JPGDecoder", "Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadData);
      return JPGMsg_BadData;
    }
    if (rs == 0x00) break;
    if (rs == 0xF0) {
      k += 16;
      continue;
    }
    k += rs >> 4;
    if (k > 63) break;
    if ((rs & 15) > 11) value = Bound(value, kCoefLimit);
    coef[pZz2Org[k]] = int16_t(value);
    ++n;
    ++k;
  }
  *count = n;
  return JPGMsg_Ok;
}

}  // namespace

int jpgDecodeMCU(JPGECSNode* node, const JPGContext* ctx, uint8_t* const* first_planes,
                 const size_t* strides, const size_t* advance, int count, int16_t* coef) {
  BitReader br{node->pData, node->ulPos, 0, 0};
  br.Fill();
  br.Skip(node->lBitPos);
  const int ncomp = ctx->lComponents;
  const uint32_t end = node->ulSize;
  int result = JPGMsg_Ok;
  const JPGStages& stages = jpgStages();
  uint8_t* planes[4] = {first_planes[0], ncomp > 1 ? first_planes[1] : nullptr,
                        ncomp > 2 ? first_planes[2] : nullptr, nullptr};
  // The blocks of one MCU in coding order (sampling factors 1 and 2: at most 12).
  struct Block {
    int comp;
    const JPGHuffTable* dc;
    const JPGHuffTable* ac;
    const int32_t* factor;
    int32_t dc_factor;
    decltype(JPGStages::idct) idct;  // the table's transform: plain or fine multipliers
    size_t offset, stride;
  };
  Block plan[12];
  int nblocks = 0;
  for (int c = 0; c < ncomp; ++c) {
    const int h = ctx->byHSampling[c], v = ctx->byVSampling[c];
    const JPGQuantTable* q = ctx->pQuantTable[ctx->byQuantSelect[c]];
    for (int b = 0; b < h * v; ++b)
      plan[nblocks++] = {c,
                         ctx->pDCTable[ctx->byDCSelect[c]],
                         ctx->pACTable[ctx->byACSelect[c]],
                         q->lFine ? q->lFineFactor : q->lFactor,
                         q->lFactor[0],
                         q->lFine ? stages.idct_fine : stages.idct,
                         size_t(b / h) * 8 * strides[c] + size_t(b % h) * 8,
                         strides[c]};
  }
  // A block's transform waits until the next block is decoded, so that the loads of
  // its coefficients find the stores settled; the two buffers take turns.
  alignas(32) int16_t spare[64] = {};
  int16_t* cur = coef;
  int16_t* held = spare;
  struct Held {
    uint8_t* dst;
    const int32_t* factor;
    decltype(JPGStages::idct) idct;
    size_t stride;
    int mcu;  // -1: none
  } pending{nullptr, nullptr, nullptr, 0, -1};
  const auto flush = [&] {
    if (pending.mcu >= 0) {
      pending.idct(held, pending.factor, 0xFF, pending.dst, pending.stride);
      memset(held, 0, 64 * sizeof *held);
      pending.mcu = -1;
    }
  };
  int done = 0;
  for (int mcu = 0; mcu < count && result == JPGMsg_Ok; ++mcu) {
    for (int i = 0; i < nblocks; ++i) {
      const Block& blk = plan[i];
      int nset = 0;
      int32_t value;
      // DC: the symbol is the size of the difference; above 11 it is not 8-bit data.
      const int s = BytePos(br) >= end ? -1 : DecodeSymbol(br, blk.dc, &value, 0);
      if (s < 0 || s > 11) {
        JLOG(0x80000001, "./JPGDecoder", "Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadData);
        result = JPGMsg_BadData;
        break;
      }
      // The DC symbol is the size itself: its bits are still in the window (at most
      // 16 of the 56 taken).
      value = Extend(br.buf, s);
      br.Skip(s);
      int32_t& pred = node->lDCPred[blk.comp];
      pred = Bound(pred + value, kCoefLimit);
      cur[0] = int16_t(pred);
      // Far from the node's end a block (at most 63 codes of 31 bits) cannot run out
      // of data: no check per code.
      const bool near_end = uint64_t(BytePos(br)) + kMaxBlockBytes + 8 > end;
      result = near_end ? DecodeAC<true>(br, blk.ac, end, cur, &nset)
                        : DecodeAC<false>(br, blk.ac, end, cur, &nset);
      if (result != JPGMsg_Ok) break;

      uint8_t* dst = planes[blk.comp] + blk.offset;
      if (nset == 0) {
        // DC only: the transform gives one value everywhere.
        // (The DC multiplier, 4 * q, is exact in either table.)
        const uint8_t v = Clamp((cur[0] * blk.dc_factor) >> 5);
        for (int y = 0; y < 8; ++y) memset(dst + size_t(y) * blk.stride, v, 8);
        cur[0] = 0;
      } else {
        flush();
        pending = {dst, blk.factor, blk.idct, blk.stride, mcu};
        int16_t* t = held;
        held = cur;
        cur = t;
      }
    }
    for (int c = 0; c < ncomp; ++c) planes[c] += advance[c];
    if (result == JPGMsg_Ok) ++done;
  }
  // A block of the MCU that failed is dropped with it.
  if (pending.mcu == done) {
    memset(held, 0, 64 * sizeof *held);
    pending.mcu = -1;
  }
  flush();
  if (result != JPGMsg_Ok) {
    memset(cur, 0, 64 * sizeof *cur);
    // The MCU that failed and the rest of the call stay flat.
    for (int c = 0; c < ncomp; ++c) planes[c] -= advance[c];  // back to the MCU that failed
    jpgFlatMCU(ctx, planes, strides, advance, count - done);
  }
  node->ulPos = BytePos(br);
  node->lBitPos = int32_t(br.Consumed() & 7);
  return result;
}

void jpgFlatMCU(const JPGContext* ctx, uint8_t* const* first_planes, const size_t* strides,
                const size_t* advance, int count) {
  for (int c = 0; c < ctx->lComponents; ++c) {
    const int h = ctx->byHSampling[c], v = ctx->byVSampling[c];
    for (int mcu = 0; mcu < count; ++mcu)
      for (int b = 0; b < h * v; ++b) {
        uint8_t* dst = first_planes[c] + size_t(mcu) * advance[c] + size_t(b / h) * 8 * strides[c] +
                       size_t(b % h) * 8;
        for (int y = 0; y < 8; ++y) memset(dst + size_t(y) * strides[c], 128, 8);
      }
  }
}
