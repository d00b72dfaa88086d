// Huffman decoding, dequantisation and integer inverse DCT of one MCU.
#include <cstring>

#include "jpg_internal.h"

namespace {

struct BitReader {
  const uint8_t* data;
  uint32_t pos;
  int bit;
};

// The 32 bits from the read position on; nodes carry zeroed slack behind their data.
inline uint32_t Peek(const BitReader& br) {
  uint64_t w;
  memcpy(&w, br.data + br.pos, 8);
  w = __builtin_bswap64(w);
  return uint32_t((w << br.bit) >> 32);
}

inline void Skip(BitReader& br, int n) {
  br.bit += n;
  br.pos += uint32_t(br.bit >> 3);
  br.bit &= 7;
}

// Index of the next code of the table, or -1 when no code matches.
inline int DecodeIndex(BitReader& br, const JPGHuffTable* t) {
  const uint32_t win = Peek(br);
  int idx = t->byLookup8[win >> 24];
  if (idx != 255) {
    Skip(br, t->byLengths[idx]);
    return idx;
  }
  int len = 9;
  while (len <= 16 && int32_t(win >> (32 - len)) > t->lMaxCode[len]) ++len;
  if (len > 16) return -1;
  idx = t->lValOffset[len] + int(win >> (32 - len));
  if (idx < 0 || idx >= t->lCount) return -1;
  Skip(br, len);
  return idx;
}

inline int32_t Receive(BitReader& br, int s) {
  if (s == 0) return 0;
  const uint32_t bits = Peek(br) >> (32 - s);
  Skip(br, s);
  const int32_t v = int32_t(bits);
  return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
}

inline int Mul(int v, int c) { return int((int64_t(v) * c) >> 8); }

// Bounds that no valid 8-bit stream reaches; they keep damaged data from
// overflowing the transform.
constexpr int32_t kCoefLimit = 2047;
constexpr int32_t kPassLimit = 1 << 24;
inline int32_t Bound(int32_t v, int32_t limit) { return v < -limit ? -limit : v > limit ? limit : v; }

inline uint8_t Clamp(int v) {
  v += 128;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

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

// Dequantises and transforms one block into 64 samples: columns, then rows.
void InverseDCT(const int32_t* coef, const int32_t* mult, uint8_t* samples) {
  int32_t ws[64];
  for (int c = 0; c < 8; ++c) {
    const int32_t* in = coef + c;
    const int32_t* q = mult + c;
    int32_t* w = ws + c;
    if (in[8] == 0 && in[16] == 0 && in[24] == 0 && in[32] == 0 && in[40] == 0 && in[48] == 0 &&
        in[56] == 0) {
      const int32_t dc = in[0] * q[0];
      for (int k = 0; k < 8; ++k) w[k * 8] = dc;
      continue;
    }
    int y[8], out[8];
    for (int k = 0; k < 8; ++k) y[k] = in[k * 8] * q[k * 8];
    Idct8(y, out);
    for (int k = 0; k < 8; ++k) w[k * 8] = Bound(out[k], kPassLimit);
  }
  const int32_t* row = ws;
  for (int r = 0; r < 8; ++r, row += 8, samples += 8) {
    if (row[1] == 0 && row[2] == 0 && row[3] == 0 && row[4] == 0 && row[5] == 0 && row[6] == 0 &&
        row[7] == 0) {
      memset(samples, Clamp(row[0] >> 5), 8);
      continue;
    }
    int out[8];
    Idct8(row, out);
    for (int k = 0; k < 8; ++k) samples[k] = Clamp(out[k] >> 5);
  }
}

}  // namespace

int jpgDecodeMCU(JPGECSNode* node, const JPGContext* ctx, uint8_t* out, size_t stride) {
  BitReader br{node->pData, node->ulPos, node->lBitPos};
  const int ncomp = ctx->lComponents;
  int result = JPGMsg_Ok;
  for (int c = 0; c < ncomp && result == JPGMsg_Ok; ++c) {
    const JPGQuantTable* qt = ctx->pQuantTable[ctx->byQuantSelect[c]];
    const JPGHuffTable* dc = ctx->pDCTable[ctx->byDCSelect[c]];
    const JPGHuffTable* ac = ctx->pACTable[ctx->byACSelect[c]];
    const int h = ctx->byHSampling[c], v = ctx->byVSampling[c];
    const int hrep = ctx->byHRepeat[c], vrep = ctx->byVRepeat[c];
    for (int b = 0; b < h * v; ++b) {
      int32_t coef[64] = {};
      if (br.pos >= node->ulSize) {
        JLOG(0x80000001, "./JPGDecoder", "Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadData);
        result = JPGMsg_BadData;
        break;
      }
      int idx = DecodeIndex(br, dc);
      const int s = idx < 0 ? 99 : dc->byValues[idx];
      if (s > 11) {
        JLOG(0x80000001, "./JPGDecoder", "Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_BadData);
        result = JPGMsg_BadData;
        break;
      }
      node->lDCPred[c] = Bound(node->lDCPred[c] + Receive(br, s), kCoefLimit);
      coef[0] = node->lDCPred[c];
      for (int k = 1; k < 64 && br.pos < node->ulSize;) {
        idx = DecodeIndex(br, ac);
        if (idx < 0) {
          JLOG(0x80000001, "./JPGDecoder", "Error!!Damaged Jpeg data. MSGOut: %d\n",
               JPGMsg_BadData);
          result = JPGMsg_BadData;
          break;
        }
        const int rs = ac->byValues[idx];
        if (rs == 0x00) break;
        if (rs == 0xF0) {
          k += 16;
          continue;
        }
        k += rs >> 4;
        const int32_t val = Bound(Receive(br, rs & 15), kCoefLimit);
        if (k > 63) break;
        coef[pZz2Org[k]] = val;
        ++k;
      }
      if (result != JPGMsg_Ok) break;

      uint8_t samples[64];
      InverseDCT(coef, qt->lFactor, samples);
      const int bx = (b % h) * 8 * hrep, by = (b / h) * 8 * vrep;
      uint8_t* base = out + size_t(by) * stride + size_t(bx) * size_t(ncomp) + size_t(c);
      if (hrep == 1 && vrep == 1 && ncomp == 1) {
        for (int y = 0; y < 8; ++y) memcpy(base + size_t(y) * stride, samples + y * 8, 8);
      } else {
        for (int y = 0; y < 8; ++y)
          for (int r = 0; r < vrep; ++r) {
            uint8_t* line = base + size_t(y * vrep + r) * stride;
            for (int x = 0; x < 8; ++x)
              for (int q = 0; q < hrep; ++q) line[size_t(x * hrep + q) * size_t(ncomp)] = samples[y * 8 + x];
          }
      }
    }
  }
  node->ulPos = br.pos;
  node->lBitPos = br.bit;
  return result;
}
