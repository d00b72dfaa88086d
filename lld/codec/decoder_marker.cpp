// Marker parser: reads a stream's header into a context and splits its scan data
// into nodes at the restart markers. Every length is checked here once.
#include <cstring>

#include "jpg_internal.h"
#include "tiff_view.h"

namespace {

constexpr const char* kUnit = "./JPGDecoder";

bool IsRst(int m) { return m >= 0xD0 && m <= 0xD7; }

// Position of the next marker at or after pos (the byte after 0xFF), or len.
size_t FindMarker(const uint8_t* s, size_t pos, size_t len, int* marker) {
  while (pos + 1 < len) {
    const auto* ff = static_cast<const uint8_t*>(memchr(s + pos, 0xFF, len - pos - 1));
    if (ff == nullptr) break;
    pos = size_t(ff - s) + 1;
    while (pos < len && s[pos] == 0xFF) ++pos;
    if (pos < len && s[pos] != 0x00) {
      *marker = s[pos];
      return pos;
    }
  }
  *marker = -1;
  return len;
}

JPGECSNode* NewNode(JPGContext* ctx, JPGECSNode** tail, const uint8_t* s, size_t begin,
                    size_t end, int64_t segment) {
  // The node and its unstuffed bytes (never more than the stuffed ones) in one block.
  auto* node = static_cast<JPGECSNode*>(
      AllocateMemoryInternal(nullptr, sizeof(JPGECSNode) + uint64_t(end - begin) + kNodeSlack, 0));
  if (node == nullptr) return nullptr;
  memset(node, 0, sizeof *node);
  node->pData = reinterpret_cast<uint8_t*>(node + 1);
  node->lSegment = segment;
  // Runs up to and with each 0xFF are copied whole; the fill bytes and the stuffed
  // 0x00 behind it are dropped.
  uint8_t* out = node->pData;
  for (size_t i = begin; i < end;) {
    const auto* ff = static_cast<const uint8_t*>(memchr(s + i, 0xFF, end - i));
    const size_t run = ff == nullptr ? end - i : size_t(ff - (s + i)) + 1;
    memcpy(out, s + i, run);
    out += run;
    i += run;
    if (ff == nullptr) break;
    while (i < end && s[i] == 0xFF) ++i;
    if (i < end && s[i] == 0x00) ++i;
  }
  node->ulSize = uint32_t(out - node->pData);
  memset(out, 0, kNodeSlack);  // the bit reader's slack reads zeros
  if (*tail == nullptr)
    ctx->pFirstNode = node;
  else
    (*tail)->pNext = node;
  *tail = node;
  ++ctx->lStripCount;
  return node;
}

// Collects the scan data from pos: one node per non-empty restart segment. A segment
// is numbered by the RST marker in front of it (modulo 8, counted on from the segment
// before), so a lost segment leaves a gap instead of shifting the ones after it. With
// count_only the segments are counted and nothing is stored. Returns the position of
// the marker that ends the data (or len) or -9 on memory failure.
int64_t CollectScan(JPGContext* ctx, const uint8_t* s, size_t pos, size_t len, bool count_only) {
  JPGECSNode* tail = nullptr;
  size_t begin = pos;
  int64_t segment = 0;
  while (true) {
    int marker;
    const size_t at = FindMarker(s, pos, len, &marker);
    size_t seg_end = marker < 0 ? len : at - 1;
    // Trailing 0xFF fill before a marker belongs to no segment.
    while (marker >= 0 && seg_end > begin && s[seg_end - 1] == 0xFF) --seg_end;
    if (seg_end > begin) {
      if (count_only)
        ++ctx->lStripCount;
      else if (NewNode(ctx, &tail, s, begin, seg_end, segment) == nullptr)
        return JPGMsg_NoMemory;
    }
    if (marker < 0 || !IsRst(marker)) {
      if (marker < 0) JLOG(0x80000001, kUnit, "Error!!Damaged Jpeg data\n");
      return marker < 0 ? int64_t(len) : int64_t(at - 1);
    }
    // RSTm stands in front of segment k when (k - 1) mod 8 = m.
    segment += 1 + ((marker - 0xD0) - segment % 8 + 8) % 8;
    pos = at + 1;
    begin = pos;
  }
}

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// EXIF resolution entries of an APP1 segment; reads stay inside the segment.
int ReadExifResolution(JPGContext* ctx, const uint8_t* d, size_t n) {
  if (n < 14) return JPGMsg_Ok;
  TiffView tv;
  if (!tv.Open(d, n)) return JPGMsg_NoMarker;
  const size_t ifd = tv.W32(4);
  if (!tv.Inside(ifd, 2)) return JPGMsg_Ok;
  const size_t count = tv.W16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (!tv.Inside(e, 12)) break;
    const uint32_t tag = tv.W16(e);
    if (tag != 0x011A && tag != 0x011B) continue;
    const size_t off = tv.W32(e + 8);
    if (!tv.Inside(off, 8)) continue;
    const uint32_t num = tv.W32(off), den = tv.W32(off + 4);
    const uint32_t res = den == 0 ? num : num / den;
    (tag == 0x011A ? ctx->lXResolution : ctx->lYResolution) = int32_t(res & 0x7FFFFFFF);
  }
  return JPGMsg_Ok;
}

int Fail(int code, const char* what) {
  if (what != nullptr)
    JLOG(0x80000001, kUnit, "Error!!%s MSGOut: %d\n", what, code);
  return code;
}

}  // namespace

uint32_t jpgGetWord_LittleEndian(const uint8_t* buf, size_t* pos) {
  const uint32_t v = uint32_t(buf[*pos]) << 8 | buf[*pos + 1];
  *pos += 2;
  return v;
}
uint32_t jpgGetDWord_LittleEndian(const uint8_t* buf, size_t* pos) {
  const uint32_t hi = jpgGetWord_LittleEndian(buf, pos);
  return hi << 16 | jpgGetWord_LittleEndian(buf, pos);
}
uint32_t jpgGetWord_BigEndian(const uint8_t* buf, size_t* pos) {
  const uint32_t v = uint32_t(buf[*pos + 1]) << 8 | buf[*pos];
  *pos += 2;
  return v;
}
uint32_t jpgGetDWord_BigEndian(const uint8_t* buf, size_t* pos) {
  const uint32_t lo = jpgGetWord_BigEndian(buf, pos);
  return jpgGetWord_BigEndian(buf, pos) << 16 | lo;
}

int jpgReadJpegTagSize(const uint8_t* stream, size_t* position, uint32_t* seg_len, size_t length) {
  if (seg_len != nullptr) *seg_len = 0;
  if (stream == nullptr || position == nullptr || length == 0) return -1;
  int marker;
  const size_t at = FindMarker(stream, *position, length, &marker);
  if (marker < 0) {
    *position = length;
    return -1;
  }
  *position = at + 1;
  if (marker == 0xD8 || marker == 0xD9) return marker;
  if (seg_len != nullptr) {
    if (length - *position < 2) return -1;
    *seg_len = Be16(stream + *position);
  }
  return marker;
}

int jpgReadJFIFInfo(JPGContext* ctx, const uint8_t* s, uint32_t length, int nDoReadInfoOnly) {
  JLOG(0x80000004, kUnit, "In\n");
  if (ctx == nullptr || s == nullptr || length == 0) return Fail(JPGMsg_BadArg, "");
  const size_t len = length;
  size_t pos = 0;
  bool have_sof = false, have_scan = false;
  while (true) {
    int m;
    const size_t at = FindMarker(s, pos, len, &m);
    if (m < 0) {
      if (have_scan) break;
      return Fail(JPGMsg_NoMarker, "Damaged Jpeg data.");
    }
    pos = at + 1;
    if (m == 0xD9) break;
    if (m == 0xD8 || m == 0x01 || IsRst(m)) continue;
    if (m == 0xC2) {
      JLOG(0x80000001, kUnit, "Error!! Brennic JPEG only supports baseline Jpeg.\n");
      return JPGMsg_Unsupported;
    }
    if ((m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xCC)
      return Fail(JPGMsg_Unsupported, "Not a baseline frame.");
    // Every other marker here starts a segment with a length.
    if (len - pos < 2) return Fail(JPGMsg_NoMarker, "Damaged Jpeg data.");
    const size_t seg_len = Be16(s + pos);
    if (seg_len < 2 || seg_len > len - pos) return Fail(JPGMsg_NoMarker, "Damaged Jpeg data.");
    const uint8_t* d = s + pos + 2;
    const size_t n = seg_len - 2;
    pos += seg_len;
    switch (m) {
      case 0xC0: {
        // One frame: a second header would change the frame the scan was coded in.
        if (have_sof) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
        if (n < 6) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
        if (d[0] != 8) return Fail(JPGMsg_Unsupported, "Precision not supported.");
        ctx->lPrecision = 8;
        ctx->lHeight = int32_t(Be16(d + 1));
        ctx->lWidth = int32_t(Be16(d + 3));
        const int nc = d[5];
        if (nc != 1 && nc != 3) return Fail(JPGMsg_Unsupported, "Components not supported.");
        if (n < size_t(6 + 3 * nc)) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
        ctx->lComponents = nc;
        for (int c = 0; c < nc; ++c) {
          const int hv = d[7 + 3 * c], hs = hv >> 4, vs = hv & 15, q = d[8 + 3 * c];
          if (hs == 0 || vs == 0 || q > 3) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
          if (hs >= 3 || vs >= 3) return Fail(JPGMsg_Unsupported, "Sampling not supported.");
          // A single component is coded non-interleaved: one block per MCU whatever
          // its factors say.
          ctx->byHSampling[c] = uint8_t(nc == 1 ? 1 : hs);
          ctx->byVSampling[c] = uint8_t(nc == 1 ? 1 : vs);
          ctx->byQuantSelect[c] = uint8_t(q);
        }
        ctx->lSOFMarker = 192;
        have_sof = true;
        break;
      }
      case 0xC4: {
        size_t p = 0;
        while (p < n) {
          if (n - p < 17) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
          const int cls = d[p] >> 4, num = d[p] & 15;
          if (num > 3) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
          JPGHuffTable*& t = cls == 0 ? ctx->pDCTable[num] : ctx->pACTable[num];
          if (t == nullptr) {
            t = static_cast<JPGHuffTable*>(jpgAllocateRetry(nullptr, sizeof(JPGHuffTable)));
            if (t == nullptr) {
              JLOG(0x80000001, kUnit, "Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory,
                   int(sizeof(JPGHuffTable)));
              return JPGMsg_NoMemory;
            }
          }
          memset(t, 0, sizeof *t);
          memcpy(t->byBits, d + p + 1, 16);
          int count = 0;
          for (int i = 0; i < 16; ++i) count += t->byBits[i];
          p += 17;
          if (count > 256 || size_t(count) > n - p || !jpgHuffTableValid(t))
            return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
          t->lCount = count;
          memcpy(t->byValues, d + p, size_t(count));
          p += size_t(count);
        }
        break;
      }
      case 0xDB: {
        for (size_t p = 0; p < n; p += 65) {
          // The precision first: a 16-bit table is unsupported, not damaged.
          if (d[p] >= 16) return Fail(JPGMsg_Unsupported, "16-bit tables not supported.");
          if (n - p < 65) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
          const int num = d[p] & 15;
          if (num > 3) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
          JPGQuantTable*& q = ctx->pQuantTable[num];
          if (q == nullptr) {
            q = static_cast<JPGQuantTable*>(jpgAllocateRetry(nullptr, sizeof(JPGQuantTable)));
            if (q == nullptr) {
              JLOG(0x80000001, kUnit, "Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory,
                   int(sizeof(JPGQuantTable)));
              return JPGMsg_NoMemory;
            }
          }
          memset(q, 0, sizeof *q);
          for (int k = 0; k < 64; ++k) q->byQuant[pZz2Org[k]] = d[p + 1 + k];
        }
        break;
      }
      case 0xDD:
        if (n >= 2) ctx->lStripMCUCount = int32_t(Be16(d));
        break;
      case 0xDC:
        // The line count only stands for a frame height of 0.
        if (n >= 2 && ctx->lHeight == 0) ctx->lHeight = int32_t(Be16(d));
        break;
      case 0xE0:
        if (n >= 12) {
          // Densities in dots per cm (units 2) become dots per inch; others count as given.
          const bool per_cm = d[7] == 2;
          const uint32_t x = Be16(d + 8), y = Be16(d + 10);
          ctx->lXResolution = int32_t(per_cm ? (x * 254 + 50) / 100 : x);
          ctx->lYResolution = int32_t(per_cm ? (y * 254 + 50) / 100 : y);
        }
        ctx->lNoColorTransform = 0;
        break;
      case 0xE1:
        if (n >= 6 && memcmp(d, "Exif", 5) == 0 && (d[5] == 0x00 || d[5] == 0xFF)) {
          const int rc = ReadExifResolution(ctx, d, n);
          if (rc < 0) return Fail(rc, "Damaged Jpeg data.");
        } else {
          JLOG(0x80000001, kUnit, "Error!!Damaged Jpeg data. MSGOut: %d\n", JPGMsg_NoMarker);
        }
        break;
      case 0xEE:
        if (n >= 12) ctx->lNoColorTransform = Be16(d + 10) == 0 ? 1 : 0;
        break;
      case 0xDA: {
        if (!have_sof) {
          JLOG(0x80000001, kUnit, "Error!! Brennic JPEG only supports baseline Jpeg.\n");
          return JPGMsg_Unsupported;
        }
        if (n < 1) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
        const int ns = d[0];
        if (ns != ctx->lComponents) return Fail(JPGMsg_Unsupported, "Scan not supported.");
        if (n < size_t(1 + 2 * ns + 3)) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
        for (int c = 0; c < ns; ++c) {
          const int dc = d[2 + 2 * c] >> 4, ac = d[2 + 2 * c] & 15;
          if (dc > 3 || ac > 3) return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
          ctx->byDCSelect[c] = uint8_t(dc);
          ctx->byACSelect[c] = uint8_t(ac);
        }
        const uint8_t* tail = d + 1 + 2 * ns;
        if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0)
          return Fail(JPGMsg_Unsupported, "Scan not supported.");
        jpgFreeECS(ctx->pFirstNode);
        ctx->pFirstNode = ctx->pCurrentNode = nullptr;
        ctx->lStripCount = 0;
        ctx->lNextNode = 0;
        const int64_t next = CollectScan(ctx, s, pos, len, nDoReadInfoOnly != 0);
        if (next < 0) {
          JLOG(0x80000001, kUnit, "Error!!MSGOut: %d, Allocate ECS\n", JPGMsg_NoMemory);
          return JPGMsg_NoMemory;
        }
        pos = size_t(next);
        have_scan = true;
        break;
      }
      default:
        break;  // APPn, COM and others: skipped by length
    }
  }

  if (ctx->lComponents < 1 || ctx->lPrecision < 8 || ctx->lWidth < 1 || ctx->lHeight < 1)
    return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data.");
  int hmax = 1, vmax = 1;
  for (int c = 0; c < ctx->lComponents; ++c) {
    if (ctx->byHSampling[c] > hmax) hmax = ctx->byHSampling[c];
    if (ctx->byVSampling[c] > vmax) vmax = ctx->byVSampling[c];
  }
  ctx->lMCUWidth = 8 * hmax;
  ctx->lMCUHeight = 8 * vmax;
  if (ctx->lStripCount == 0) {
    JLOG(0x80000001, kUnit, "Error!!Damaged Jpeg header data. No ECS data. MSGOut: %d\n",
         JPGMsg_NoMarker);
    return JPGMsg_NoMarker;
  }
  if (nDoReadInfoOnly) return JPGMsg_Ok;
  for (int c = 0; c < ctx->lComponents; ++c) {
    // Subsampled components must divide the MCU evenly (factors 1 and 2 only).
    if ((ctx->lMCUWidth / 8) % ctx->byHSampling[c] != 0 ||
        (ctx->lMCUHeight / 8) % ctx->byVSampling[c] != 0)
      return Fail(JPGMsg_Unsupported, "Sampling not supported.");
    ctx->byHRepeat[c] = uint8_t((ctx->lMCUWidth / 8) / ctx->byHSampling[c]);
    ctx->byVRepeat[c] = uint8_t((ctx->lMCUHeight / 8) / ctx->byVSampling[c]);
    if (ctx->pQuantTable[ctx->byQuantSelect[c]] == nullptr ||
        ctx->byDCSelect[c] > 3 || ctx->pDCTable[ctx->byDCSelect[c]] == nullptr ||
        ctx->byACSelect[c] > 3 || ctx->pACTable[ctx->byACSelect[c]] == nullptr)
      return Fail(JPGMsg_NoMarker, "Damaged Jpeg header data. Missing table.");
  }
  for (int i = 0; i < 4; ++i) {
    if (ctx->pQuantTable[i]) jpgBuildQuantTb(0, ctx->pQuantTable[i], 12);
    if (ctx->pDCTable[i]) jpgBuildHuffTb(ctx->pDCTable[i]);
    if (ctx->pACTable[i]) jpgBuildHuffTb(ctx->pACTable[i]);
  }
  ctx->pZeroPosition = static_cast<uint8_t*>(AllocateMemoryInternal(nullptr, 256, kAllocZero));
  if (ctx->pZeroPosition == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory, 256);
    return JPGMsg_NoMemory;
  }
  jpgBuildZeroPositionTable(0, ctx->pZeroPosition);
  ctx->pCurrentNode = ctx->pFirstNode;
  JLOG(0x80000004, kUnit, "MSGOut: %d\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}
