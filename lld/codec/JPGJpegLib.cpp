// Image-slot engine: numbered slots holding an encoder or decoder context.
#include <algorithm>

#include <cstring>
#include <mutex>

#include "jpg_internal.h"
#include "stages.h"

namespace {

constexpr const char* kUnit = "./JPGJpegLib";

JPGContext* jpegId[kMaxSlots + 1];
int32_t pnJpegId[kMaxSlots + 1];
// Finding a free slot and taking it is one step for concurrent callers.
std::mutex slot_lock;

JPGContext* Context(int32_t id) {
  if (id < 1 || id > kMaxSlots) return nullptr;
  return jpegId[id];
}

void ReleaseSlot(int i) {
  JPGContext* ctx = jpegId[i];
  jpegId[i] = nullptr;
  if (ctx != nullptr) {
    jpgResetJpeg(ctx);
    FreeMemoryInternal(ctx);
  }
  std::lock_guard<std::mutex> lock(slot_lock);
  pnJpegId[i] = 0;
}

JPGContext* NewContext() {
  auto* ctx = static_cast<JPGContext*>(
      AllocateMemoryInternal(nullptr, sizeof(JPGContext), kAllocZero));
  if (ctx != nullptr) jpgResetJpeg(ctx);
  return ctx;
}

int Error(int32_t* id, int rc) {
  JLOG(0x80000001, kUnit, "Error!!ID=%d, MSGOut: %d\n", id ? *id : 0, rc);
  return rc;
}

template <typename T>
T* NewTable() {
  return static_cast<T*>(AllocateMemoryInternal(nullptr, sizeof(T), kAllocZero));
}

void FillInfo(const JPGContext* ctx, JPGInfo* info) {
  if (info == nullptr) return;
  info->bitsPerPixel = ctx->lComponents * ctx->lPrecision;
  info->width = ctx->lWidth;
  info->height = ctx->lHeight;
  info->xResolution = ctx->lXResolution;
  info->yResolution = ctx->lYResolution;
  const int mw = ctx->lMCUWidth, mh = ctx->lMCUHeight;
  info->lMCUCount = (mw > 0 && mh > 0) ? ((ctx->lWidth + mw - 1) / mw) * ((ctx->lHeight + mh - 1) / mh) : 0;
  info->lStripCount = ctx->lStripCount;
  info->lStripMCUCount = ctx->lStripMCUCount;
  info->lMCUWidth = std::max(mw, 0);
  info->lMCUHeight = std::max(mh, 0);
}

// Grows the encoder node so that `need` more bytes fit behind `used`: by doubling, so
// that long streams cost linear time, or where that block cannot be had to just the
// bytes asked for. False, the block as it was, when neither can be had.
bool EnsureRoom(JPGECSNode* node, size_t used, size_t need) {
  const uint64_t want = uint64_t(used) + need;
  if (node->ulSize >= want) return true;
  const uint64_t doubled = uint64_t(node->ulSize) + std::max<uint64_t>({uint64_t(node->ulSize), need, kGrowSize});
  for (const uint64_t size : {doubled, want}) {
    if (size > UINT32_MAX / 2) continue;
    if (uint8_t* grown = jpgGrowECSData(node->pData, &node->ulSize, size)) {
      node->pData = grown;
      return node->ulSize >= want;
    }
  }
  return false;
}

// Room the stream takes at its first coded row: a byte a coded sample, which the
// streams of document pages stay below at any quality, and the tail behind them. One
// block of that size grows without copying, and the allocator serves it the same way
// whatever the stream's length (a block that grows by doubling ends at a size that
// depends on where the length falls, and with it whether the allocator keeps or maps
// its pages afresh on every image). Longer streams still grow by doubling. Where the
// block cannot be had the stream starts from kEncInitSize, and failing that from the
// row's own room (EnsureRoom): an image fails only when its bytes find no room.
size_t StreamReserve(const JPGContext* ctx, size_t tail) {
  const uint64_t mcus = uint64_t((ctx->lWidth + ctx->lMCUWidth - 1) / ctx->lMCUWidth) *
                        uint64_t((ctx->lHeight + ctx->lMCUHeight - 1) / ctx->lMCUHeight);
  uint64_t blocks = 0;
  for (int c = 0; c < ctx->lComponents; ++c) blocks += uint64_t(ctx->lBlocks[c].lBlockCount);
  const uint64_t coded = std::min<uint64_t>(mcus * blocks * 64 + kMaxHeaderBytes, kEncReserveMax);
  return size_t(std::max<uint64_t>(coded, kEncInitSize)) + tail;
}

}  // namespace

const JPGContext* jpgSlotContext(int32_t id) { return Context(id); }

int LMJPGResetJpeg(int32_t* id) {
  if (id == nullptr) {
    JLOG(0x80000003, kUnit, "Message: null image Id pointer.\n");
    return JPGMsg_Ok;
  }
  // Slots are 1 to kMaxSlots: an id of 0 names none (and touches no entry another
  // thread may be releasing).
  for (int i = 1; i <= kMaxSlots; ++i) {
    if (*id == -1 || *id == i) {
      ReleaseSlot(i);
      if (*id != -1) break;
    }
  }
  *id = 0;
  return JPGMsg_Ok;
}

int jpgAssignImageId(int32_t* id) {
  if (id == nullptr) return JPGMsg_BadArg;
  LMJPGResetJpeg(id);
  for (int pass = 0; pass < 1000; ++pass) {
    for (int i = 1; i <= kMaxSlots; ++i) {
      {
        std::lock_guard<std::mutex> lock(slot_lock);
        if (pnJpegId[i] != 0) continue;
        pnJpegId[i] = 1;
      }
      if (jpegId[i] != nullptr) {
        jpgResetJpeg(jpegId[i]);
        FreeMemoryInternal(jpegId[i]);
        jpegId[i] = nullptr;
      }
      *id = i;
      return JPGMsg_Ok;
    }
  }
  JLOG(0x80000001, kUnit, "Error!!Busy...MSGOut: %d\n", JPGMsg_Busy);
  return JPGMsg_Busy;
}

namespace {

// Makes `node` the first of a stream whose segments it then holds; the coded data
// follow as they come.
int StartStream(JPGContext* ctx, JPGECSNode* node) {
  ctx->pFirstNode = ctx->pCurrentNode = node;
  ctx->lStripMCUCount = 0;
  size_t header = 0;
  const int rc = jpgWriteJFIFHeader(ctx, node->pData, &header);
  node->ulPos = uint32_t(header);
  return rc;
}

// An encoder context in slot *id, or with id null in *own alone (the caller's to free
// with jpgFreeEncoder).
int NewEncoder(int32_t* id, JPGContext** own, int32_t lCompactMode, int32_t lJpgSampling,
               int32_t lQuality, int32_t bitsPerPixel, int32_t channelSeq, int32_t width,
               int32_t height, int32_t xResolution, int32_t yResolution) {
  JLOG(0x80000003, kUnit, "In\n");
  int rc = JPGMsg_Ok;
  if ((lJpgSampling & ~0x30) != 0 || lQuality < 0 || lQuality > 100)
    rc = JPGMsg_BadArg;
  else if ((bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32) ||
           !jpgChannelsFitPixel(bitsPerPixel / 8, channelSeq) || width > 65535 || height > 65535)
    rc = JPGMsg_Unsupported;
  else if (width < 1 || height < 0)
    rc = JPGMsg_BadArg;
  if (rc < 0) {
    if (id != nullptr) LMJPGResetJpeg(id);
    return Error(id, rc);
  }
  if (id != nullptr && (rc = jpgAssignImageId(id)) < 0) return rc;
  JPGContext* ctx = NewContext();
  if (ctx == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id ? *id : 0, JPGMsg_NoMemory,
         int(sizeof(JPGContext)));
    if (id != nullptr) LMJPGResetJpeg(id);
    return JPGMsg_NoMemory;
  }
  const auto release = [&] {
    if (id != nullptr) {
      LMJPGResetJpeg(id);
    } else {
      jpgFreeEncoder(ctx);
      *own = nullptr;
    }
  };
  if (id != nullptr)
    jpegId[*id] = ctx;
  else
    *own = ctx;
  ctx->lCompactMode = lCompactMode != 0;
  ctx->lBytesPerPixel = bitsPerPixel / 8;
  ctx->lChannelSeq = channelSeq;
  ctx->lPrecision = 8;
  ctx->lWidth = width;
  ctx->lHeight = height == 0 ? 65535 : height;
  ctx->lXResolution = xResolution;
  ctx->lYResolution = yResolution;
  ctx->lSOFMarker = 192;
  const bool colour = bitsPerPixel != 8;
  ctx->lComponents = colour ? 3 : 1;
  ctx->lNoColorTransform = (bitsPerPixel == 24 && channelSeq == 0) ? 1 : 0;
  for (int c = 0; c < ctx->lComponents; ++c) {
    const bool luma = c == 0;
    ctx->byHSampling[c] = uint8_t(colour && luma && (lJpgSampling & 0x20) ? 2 : 1);
    ctx->byVSampling[c] = uint8_t(colour && luma && (lJpgSampling & 0x10) ? 2 : 1);
    const uint8_t table = luma ? 0 : 1;
    ctx->byQuantSelect[c] = ctx->byDCSelect[c] = ctx->byACSelect[c] = table;
  }
  const int ntables = colour ? 2 : 1;
  for (int t = 0; t < ntables; ++t) {
    ctx->pQuantTable[t] = NewTable<JPGQuantTable>();
    ctx->pDCTable[t] = NewTable<JPGHuffTable>();
    ctx->pACTable[t] = NewTable<JPGHuffTable>();
    if (!ctx->pQuantTable[t] || !ctx->pDCTable[t] || !ctx->pACTable[t]) {
      JLOG(0x80000001, kUnit, "Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", *id,
           JPGMsg_NoMemory, int(sizeof(JPGHuffTable)));
      release();
      return JPGMsg_NoMemory;
    }
  }
  int hmax = 1, vmax = 1;
  for (int c = 0; c < ctx->lComponents; ++c) {
    hmax = std::max<int>(hmax, ctx->byHSampling[c]);
    vmax = std::max<int>(vmax, ctx->byVSampling[c]);
  }
  ctx->lMCUWidth = 8 * hmax;
  ctx->lMCUHeight = 8 * vmax;
  for (int c = 0; c < ctx->lComponents; ++c) {
    ctx->byHRepeat[c] = uint8_t(hmax / ctx->byHSampling[c]);
    ctx->byVRepeat[c] = uint8_t(vmax / ctx->byVSampling[c]);
  }
  jpgInitBaselineDCTQuantTb(ctx->pQuantTable, lQuality);
  jpgInitBaselineDCTHuffmanTb(ctx->pDCTable, ctx->pACTable);
  for (int t = 0; t < ntables; ++t) {
    jpgBuildQuantTb(0, ctx->pQuantTable[t], 11);
    jpgQuantDivisors(ctx->pQuantTable[t], &ctx->divisors[t]);
    jpgBuildHuffTb(ctx->pDCTable[t]);
    jpgBuildHuffTb(ctx->pACTable[t]);
    jpgBuildHuffCodes(ctx->pDCTable[t]);
    jpgBuildHuffCodes(ctx->pACTable[t]);
  }
  for (int c = 0; c < ctx->lComponents; ++c)
    ctx->lBlocks[c].lBlockCount = ctx->byHSampling[c] * ctx->byVSampling[c];
  // The node's data is the stream itself: its segments now, the coded data as it comes.
  JPGECSNode* node = jpgAllocateFirstECS(&ctx->lStripCount, uint32_t(kMaxHeaderBytes), kGrowSize);
  if (node == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!ID=%d, MSGOut: %d, Allocate ECS\n", id ? *id : 0, JPGMsg_NoMemory);
    release();
    return JPGMsg_NoMemory;
  }
  // The stream's block is the thread's working block: that of an earlier image where
  // it kept one (its pages in place), and kept again for the next when the encoder goes.
  size_t kept = 0;
  if (auto* block = static_cast<uint8_t*>(jpgTakeWorkBlock(kWorkStream, &kept))) {
    if (kept >= kMaxHeaderBytes + kNodeSlack) {
      FreeMemoryInternal(node->pData);
      node->pData = block;
      node->ulSize = uint32_t(kept - kNodeSlack);
    } else {
      FreeMemoryInternal(block);
    }
  }
  ctx->lKeepStream = 1;
  const int written = StartStream(ctx, node);
  if (written < 0) {
    release();
    return Error(id, written);
  }
  JLOG(0x80000003, kUnit, "Out: pnJPGImageId[0]=%d\n", id ? *id : 0);
  return JPGMsg_Ok;
}

}  // namespace

int LMJPGJpegEncoder(int32_t* id, int32_t lCompactMode, int32_t lJpgSampling, int32_t lQuality,
                     int32_t bitsPerPixel, int32_t channelSeq, int32_t width, int32_t height,
                     int32_t xResolution, int32_t yResolution) {
  if (id == nullptr) return Error(id, JPGMsg_BadArg);
  return NewEncoder(id, nullptr, lCompactMode, lJpgSampling, lQuality, bitsPerPixel, channelSeq, width,
                    height, xResolution, yResolution);
}

JPGContext* jpgNewEncoder(int32_t lJpgSampling, int32_t lQuality, int32_t bitsPerPixel,
                          int32_t channelSeq, int32_t width, int32_t height, int32_t xResolution,
                          int32_t yResolution, int* rc) {
  JPGContext* ctx = nullptr;
  *rc = NewEncoder(nullptr, &ctx, 0, lJpgSampling, lQuality, bitsPerPixel, channelSeq, width, height,
                   xResolution, yResolution);
  return *rc < 0 ? nullptr : ctx;
}

int jpgRestartEncoder(JPGContext* ctx, int32_t height) {
  if (ctx == nullptr || ctx->pFirstNode != nullptr || ctx->pJFIF == nullptr) return Error(nullptr, JPGMsg_NoImage);
  if (height < 1 || height > 65535) return Error(nullptr, JPGMsg_BadArg);
  auto* node = static_cast<JPGECSNode*>(AllocateMemoryInternal(nullptr, sizeof(JPGECSNode), kAllocZero));
  if (node == nullptr) return Error(nullptr, JPGMsg_NoMemory);
  node->pData = ctx->pJFIF;
  node->ulSize = ctx->ulJFIFBlock;
  ctx->pJFIF = nullptr;
  ctx->ulJFIFSize = 0;
  ctx->lStripCount = 1;
  ctx->lHeight = height;
  const int rc = StartStream(ctx, node);
  return rc < 0 ? Error(nullptr, rc) : JPGMsg_Ok;
}

void jpgFreeEncoder(JPGContext* ctx) {
  if (ctx == nullptr) return;
  jpgResetJpeg(ctx);
  FreeMemoryInternal(ctx);
}

namespace {

// Ends the stream of an encoder whose lines are all coded: the partial byte (already
// behind the data) and EOI; the node's block becomes the finished stream.
void FinishStream(JPGContext* ctx, uint32_t* pulJFIFSize) {
  JPGECSNode* node = ctx->pFirstNode;
  size_t pos = node->ulPos + (node->lBitPos > 0 ? 1 : 0);
  jpgPutWord_LittleEndian(0xFFD9, node->pData, &pos);
  FreeMemoryInternal(ctx->pJFIF);
  ctx->pJFIF = node->pData;
  ctx->ulJFIFSize = uint32_t(pos);
  ctx->ulJFIFBlock = node->ulSize;
  node->pData = nullptr;
  *pulJFIFSize = ctx->ulJFIFSize;
  jpgFreeECS(ctx->pFirstNode);
  ctx->pFirstNode = ctx->pCurrentNode = nullptr;
  ctx->lStripCount = 0;
  JLOG(0x80000003, kUnit, "Out: *pulJFIFSize=%ld\n", long(*pulJFIFSize));
}

// LMJPGWriteStrip with strips of any multiple of `unit` lines (0: the MCU height).
// Of the encoder in slot *id (released on failure), or with id null of ctx alone.
int WriteStrip(int32_t* id, JPGContext* ctx, const uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
               int64_t lBytesPerLine, uint32_t* pulJFIFSize, int unit) {
  JLOG(0x80000003, kUnit, "In: lPosY=%d\n", lPosY);
  const auto fail = [&](int rc) {
    Error(id, rc);
    if (id != nullptr) LMJPGResetJpeg(id);
    if (pulJFIFSize != nullptr) *pulJFIFSize = 0;
    return rc;
  };
  if (ctx == nullptr) return fail(JPGMsg_NoImage);
  const int width = ctx->lWidth, height = ctx->lHeight;
  if (width < 1 || width > 65535 || height < 1 || height > 65535) return fail(JPGMsg_Unsupported);
  if (pBuffer == nullptr || lPosY < 0 || lPosY >= height || lLinesNum < 0 ||
      lLinesNum > height || (lLinesNum % (unit > 0 ? unit : ctx->lMCUHeight) != 0 && lPosY + lLinesNum < height) ||
      lPosY % ctx->lMCUHeight != 0 || pulJFIFSize == nullptr)
    return fail(JPGMsg_BadArg);
  const int bpp = ctx->lBytesPerPixel;
  int32_t positions[4];
  if (!jpgChannelsFitPixel(bpp, ctx->lChannelSeq, positions)) return fail(JPGMsg_BadArg);
  JPGECSNode* node = ctx->pFirstNode;
  if (node == nullptr) return fail(JPGMsg_NoImage);
  if (lBytesPerLine < int64_t(width) * bpp) return fail(JPGMsg_BadArg);
  if (lPosY == 0) *pulJFIFSize = 0;

  const int32_t (*tables)[256] = bpp > 1 ? jpgEncoderColorTables() : nullptr;
  const auto sampling_c3 = jpgStages().sampling_c3;
  const int mw = ctx->lMCUWidth, mh = ctx->lMCUHeight;
  const int mcus = (width + mw - 1) / mw;
  const size_t padded_w = size_t(mcus) * size_t(mw);
  const size_t tmp_stride = padded_w * size_t(bpp);
  const size_t tmp_size = tmp_stride * size_t(mh);
  int blocks = 0;
  for (int c = 0; c < ctx->lComponents; ++c) blocks += ctx->lBlocks[c].lBlockCount;
  // Plain coded bytes of an MCU row, and in the stream room for them stuffed and,
  // behind the last row, for the pending bits and EOI.
  const size_t row_code = size_t(mcus) * size_t(blocks) * kMaxBlockBytes + 16;
  const size_t tail = 16 + 2;
  // A slot's image takes the reserve. An encoder outside the slots codes a page side's
  // chunks one after another in one block (jpgRestartEncoder) that grows by doubling
  // during the first and then holds the next: a block of a whole chunk's reserve,
  // taken for every side, comes from pages the allocator maps afresh for every side.
  const size_t reserve = id != nullptr && !ctx->lNoReserve ? StreamReserve(ctx, tail) : 0;
  // Kept for the encoder's life: strips may come an MCU row at a time.
  if (ctx->ulRowScratchSize < tmp_size + row_code) {
    FreeMemoryInternal(ctx->pRowScratch);
    ctx->ulRowScratchSize = 0;
    ctx->pRowScratch = static_cast<uint8_t*>(AllocateMemoryInternal(nullptr, uint64_t(tmp_size + row_code), 0));
    if (ctx->pRowScratch == nullptr) {
      JLOG(0x80000001, kUnit, "Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id ? *id : 0, JPGMsg_NoMemory,
           int(tmp_size + row_code));
      return fail(JPGMsg_NoMemory);
    }
    ctx->ulRowScratchSize = uint32_t(tmp_size + row_code);
  }
  uint8_t* const tmp = ctx->pRowScratch;
  uint8_t* const row_bytes = tmp + tmp_size;

  const int end = std::min<int64_t>(int64_t(lPosY) + lLinesNum, height);
  JPGBitWriter bw;
  jpgBitWriterLoad(&bw, node);
  size_t pos = node->ulPos;
  int rc = JPGMsg_Ok;
  for (int row = lPosY; row < end; row += mh) {
    const uint8_t* src = pBuffer + size_t(row - lPosY) * size_t(lBytesPerLine);
    const int rows_avail = std::min(mh, height - row);
    const uint8_t* base = src;
    size_t stride = size_t(lBytesPerLine);
    if (size_t(width) != padded_w || rows_avail < mh) {
      jpgSetBuffer(src, tmp, 8, bpp, width, rows_avail, size_t(lBytesPerLine), int(padded_w), mh,
                   tmp_stride);
      base = tmp;
      stride = tmp_stride;
    }
    bw.out = row_bytes;
    for (int m = 0; m < mcus;) {
      const uint8_t* px = base + size_t(m) * size_t(mw) * size_t(bpp);
      // MCUs of one block a component two at a time: the transform takes blocks in pairs.
      const int n = blocks == ctx->lComponents && m + 1 < mcus ? 2 : 1;
      if (bpp == 1)
        jpgSampling_C1(px, ctx->lBlocks, stride, n * mw, mh);
      else
        sampling_c3(ctx->lNoColorTransform, px, ctx->lBlocks, bpp, positions, stride, n * mw, mh,
                       tables, 12, ctx->byHRepeat, ctx->byVRepeat);
      jpgEncodeMCU(&bw, ctx, ctx->lBlocks, node->lDCPred, n);
      m += n;
    }
    // Stuffed into the stream while the row's bytes are still in cache.
    const size_t n = size_t(bw.out - row_bytes);
    const size_t room = 2 * n + tail;
    if (!(row == 0 && reserve > 0 && EnsureRoom(node, pos, std::max(room, reserve - pos))) &&
        !EnsureRoom(node, pos, std::max(room, pos < kEncInitSize ? kEncInitSize - pos : 0))) {
      rc = JPGMsg_NoMemory;
      break;
    }
    pos += jpgStuffBytes(row_bytes, n, node->pData + pos);
  }
  bw.out = node->pData + pos;
  if (rc < 0) return fail(rc);
  jpgBitWriterStore(&bw, node);
  if (end >= height) FinishStream(ctx, pulJFIFSize);
  return JPGMsg_Ok;
}

}  // namespace

int LMJPGWriteStrip(int32_t* id, const uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                    int64_t lBytesPerLine, uint32_t* pulJFIFSize) {
  if (id == nullptr) return Error(id, JPGMsg_BadArg);
  return WriteStrip(id, Context(*id), pBuffer, lPosY, lLinesNum, lBytesPerLine, pulJFIFSize, 16);
}

int jpgWriteRows(JPGContext* ctx, const uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                 int64_t lBytesPerLine, uint32_t* pulJFIFSize) {
  return WriteStrip(nullptr, ctx, pBuffer, lPosY, lLinesNum, lBytesPerLine, pulJFIFSize, 0);
}

int jpgEndEncoder(JPGContext* ctx, int32_t lLines, uint32_t* pulJFIFSize) {
  JPGECSNode* node = ctx != nullptr ? ctx->pFirstNode : nullptr;
  if (node == nullptr || node->pData == nullptr) return Error(nullptr, JPGMsg_NoImage);
  if (lLines < 1 || lLines > ctx->lHeight || pulJFIFSize == nullptr) return Error(nullptr, JPGMsg_BadArg);
  // The frame height sits in the segments written first; they keep their length.
  ctx->lHeight = lLines;
  size_t header = 0;
  const int rc = jpgWriteJFIFHeader(ctx, node->pData, &header);
  if (rc < 0) return Error(nullptr, rc);
  if (lLines % ctx->lMCUHeight == 0) FinishStream(ctx, pulJFIFSize);
  return JPGMsg_Ok;
}

int LMJPGWriteImage(int32_t* id, const uint8_t* pBuffer, int64_t lBytesPerLine,
                    uint32_t* pulJFIFSize) {
  if (id == nullptr) return Error(id, JPGMsg_BadArg);
  JPGContext* ctx = Context(*id);
  if (ctx == nullptr) {
    LMJPGResetJpeg(id);
    return Error(id, JPGMsg_NoImage);
  }
  return LMJPGWriteStrip(id, pBuffer, 0, ctx->lHeight, lBytesPerLine, pulJFIFSize);
}

int LMJPGJpegEncoderImage(int32_t* id, const uint8_t* pBuffer, int32_t lCompactMode,
                          int32_t lJpgSampling, int32_t lQuality, int32_t bitsPerPixel,
                          int32_t channelSeq, int32_t width, int32_t height, int64_t lBytesPerLine,
                          int32_t xResolution, int32_t yResolution, uint32_t* pulJFIFSize) {
  if (pulJFIFSize != nullptr) *pulJFIFSize = 0;
  int rc = JPGMsg_Ok;
  if (id == nullptr || pBuffer == nullptr || (lJpgSampling & ~0x30) != 0 || lQuality > 100)
    rc = JPGMsg_BadArg;
  else if ((bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32) || channelSeq > 5 ||
           width > 65535 || height > 65535)
    rc = JPGMsg_Unsupported;
  else if (width < 1 || height < 1 || pulJFIFSize == nullptr)
    rc = JPGMsg_BadArg;
  if (rc < 0) {
    LMJPGResetJpeg(id);
    return Error(id, rc);
  }
  rc = LMJPGJpegEncoder(id, lCompactMode, lJpgSampling, lQuality, bitsPerPixel, channelSeq, width,
                        height, xResolution, yResolution);
  if (rc < 0) return rc;
  return LMJPGWriteImage(id, pBuffer, lBytesPerLine, pulJFIFSize);
}

int LMJPGReadJFIF(int32_t* id, uint8_t* pJFIF, uint32_t ulJFIFSize) {
  if (id == nullptr) return Error(id, JPGMsg_BadArg);
  JPGContext* ctx = Context(*id);
  int rc = JPGMsg_Ok;
  if (pJFIF == nullptr || (ctx != nullptr && ctx->pJFIF != nullptr && ulJFIFSize < ctx->ulJFIFSize))
    rc = JPGMsg_BadArg;
  else if (ctx == nullptr || ctx->pJFIF == nullptr)
    rc = JPGMsg_NoImage;
  else
    memcpy(pJFIF, ctx->pJFIF, ctx->ulJFIFSize);
  if (rc < 0) Error(id, rc);
  LMJPGResetJpeg(id);
  return rc;
}

void jpgNoStreamReserve(int32_t id) {
  if (JPGContext* ctx = Context(id)) ctx->lNoReserve = 1;
}

uint8_t* jpgTakeJFIF(int32_t id) {
  JPGContext* ctx = Context(id);
  if (ctx == nullptr || ctx->pJFIF == nullptr || !jpgDefaultAllocator()) return nullptr;
  // Grown where it holds less: a block grown in place needs only the added bytes.
  auto* out = static_cast<uint8_t*>(jpgFitMemory(ctx->pJFIF, uint64_t(ctx->ulJFIFSize) + kOutputRoom));
  if (out == nullptr) return nullptr;
  ctx->pJFIF = nullptr;
  return out;
}

int LMJPGWriteJFIF(int32_t* id, const uint8_t* pJFIF, uint32_t ulJFIFSize, int nDoReadInfoOnly,
                   JPGInfo* info) {
  JLOG(0x80000003, kUnit, "In\n");
  if (id == nullptr && !nDoReadInfoOnly) return Error(id, JPGMsg_BadArg);
  if (pJFIF == nullptr || ulJFIFSize == 0) return Error(id, JPGMsg_BadArg);
  JPGContext* ctx = NewContext();
  if (ctx == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id ? *id : 0,
         JPGMsg_NoMemory, int(sizeof(JPGContext)));
    if (!nDoReadInfoOnly) LMJPGResetJpeg(id);
    return JPGMsg_NoMemory;
  }
  int rc = jpgReadJFIFInfo(ctx, pJFIF, ulJFIFSize, nDoReadInfoOnly);
  if (rc > 0) FillInfo(ctx, info);
  if (rc > 0 && !nDoReadInfoOnly) {
    rc = jpgAssignImageId(id);
    if (rc > 0) {
      ctx->pCurrentNode = ctx->pFirstNode;
      jpegId[*id] = ctx;
      return JPGMsg_Ok;
    }
  }
  jpgResetJpeg(ctx);
  FreeMemoryInternal(ctx);
  if (rc < 0) {
    Error(id, rc);
    if (!nDoReadInfoOnly) LMJPGResetJpeg(id);
  }
  return rc;
}

int LMJPGGetJFIFInfo(int32_t* id, JPGInfo* info) {
  if (id == nullptr) return Error(id, JPGMsg_BadArg);
  if (*id < 1) return Error(id, JPGMsg_NoImage);
  if (info == nullptr) return Error(id, JPGMsg_BadArg);
  const JPGContext* ctx = Context(*id);
  if (ctx == nullptr) return Error(id, JPGMsg_BadArg);
  FillInfo(ctx, info);
  return JPGMsg_Ok;
}

namespace {

// The node holding the next MCU (index `mcu` in raster order), or null when the
// stream has none for it.
JPGECSNode* NodeFor(JPGContext* ctx, int64_t mcu) {
  const int interval = ctx->lStripMCUCount;
  if (interval > 0) {
    // Restart segments: node k holds MCUs k * interval on; a lost segment has no node.
    const int64_t k = mcu / interval;
    // MCUs come in order: the walk goes on from the last node at or before k.
    JPGECSNode* node = ctx->pCurrentNode != nullptr ? ctx->pCurrentNode : ctx->pFirstNode;
    while (node != nullptr && node->pNext != nullptr && node->pNext->lSegment <= k) node = node->pNext;
    ctx->pCurrentNode = node;
    if (node == nullptr || node->lSegment != k || node->lMCUCount >= interval) return nullptr;
    ++node->lMCUCount;
    return node;
  }
  // One segment: move on to the next node once this one is used up.
  JPGECSNode* node = ctx->pCurrentNode;
  while (node != nullptr && node->ulPos >= node->ulSize && node->pNext != nullptr) {
    node = node->pNext;
    ctx->pCurrentNode = node;
    ++ctx->lNextNode;
  }
  return node;
}

// Flat lines: every sample 128 (in colour too: YCbCr 128 is RGB 128); a fourth byte
// of a 4-byte pixel is left as it was.
void FlatLines(uint8_t* line, size_t stride, int lines, int width, int bpp, int seq) {
  int32_t pos[4] = {0, 1, 2, 3};
  if (bpp == 4) jpgChannelsFitPixel(bpp, seq, pos);
  for (int y = 0; y < lines; ++y, line += stride) {
    if (bpp != 4) {
      memset(line, 128, size_t(width) * size_t(bpp));
      continue;
    }
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) line[size_t(x) * 4 + size_t(pos[c])] = 128;
  }
}

}  // namespace

int LMJPGJpegDecoderStrip(int32_t* id, uint8_t* pBuffer, int32_t lImgBitsPerPixel,
                          int32_t lImgChannelSeq, int32_t lPosY, int32_t lLinesNum,
                          int64_t lBytesPerLine) {
  JLOG(0x80000003, kUnit, "In: lPosY=%d\n", lPosY);
  if (id == nullptr) return Error(id, JPGMsg_BadArg);
  const auto fail = [&](int rc) {
    Error(id, rc);
    LMJPGResetJpeg(id);
    return rc;
  };
  if ((lImgBitsPerPixel != 8 && lImgBitsPerPixel != 24 && lImgBitsPerPixel != 32) ||
      !jpgChannelsFitPixel(lImgBitsPerPixel / 8, lImgChannelSeq))
    return fail(JPGMsg_BadArg);
  JPGContext* ctx = Context(*id);
  if (ctx == nullptr || ctx->pFirstNode == nullptr || ctx->lStripCount == 0)
    return fail(JPGMsg_NoImage);
  const int out_bpp = lImgBitsPerPixel / 8;
  ctx->lBytesPerPixel = out_bpp;
  ctx->lChannelSeq = (out_bpp == 1 || lImgChannelSeq >= 1) ? lImgChannelSeq : 1;
  const int width = ctx->lWidth, height = ctx->lHeight, nc = ctx->lComponents;
  if (pBuffer == nullptr || lBytesPerLine < int64_t(width) * out_bpp || lPosY < 0 ||
      lPosY >= height || lLinesNum < 0 || lLinesNum > height ||
      (lLinesNum % 16 != 0 && int64_t(lPosY) + lLinesNum < height) ||
      lPosY % ctx->lMCUHeight != 0)
    return fail(JPGMsg_BadArg);
  // Samples are written before conversion: the output pixel must hold them.
  if ((nc == 1) != (out_bpp == 1)) return fail(JPGMsg_Unsupported);

  const int end = int(std::min<int64_t>(int64_t(lPosY) + lLinesNum, height));
  const int mw = ctx->lMCUWidth, mh = ctx->lMCUHeight;
  const int mcus = (width + mw - 1) / mw;
  const size_t stride = size_t(lBytesPerLine);
  // Component rows of one MCU row: gray edge MCUs and every colour MCU row are
  // decoded here first; whole gray MCUs go straight to the caller's lines.
  size_t plane_stride[4] = {}, rows_size = 0;
  for (int c = 0; c < nc; ++c) {
    plane_stride[c] = size_t(mcus) * 8 * ctx->byHSampling[c];
    rows_size += plane_stride[c] * 8 * ctx->byVSampling[c];
  }
  auto* rows = static_cast<uint8_t*>(AllocateMemoryInternal(nullptr, uint64_t(rows_size), kAllocZero));
  if (rows == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", *id, JPGMsg_NoMemory,
         int(rows_size));
    return fail(JPGMsg_NoMemory);
  }
  uint8_t* plane[4] = {rows, nullptr, nullptr, nullptr};
  for (int c = 1; c < nc; ++c)
    plane[c] = plane[c - 1] + plane_stride[c - 1] * 8 * ctx->byVSampling[c - 1];

  int rc = JPGMsg_Ok;
  int16_t coef[64] = {};
  const int interval = ctx->lStripMCUCount;
  int failed = 0;
  for (int row = lPosY; row < end && rc > 0; row += mh) {
    const int vis_h = std::min(mh, height - row);
    uint8_t* line = pBuffer + size_t(row - lPosY) * stride;
    if (ctx->lDamaged) {
      // Nothing after damaged data without restarts can be placed: the rest is flat.
      FlatLines(line, stride, end - row, width, out_bpp, ctx->lChannelSeq);
      failed = JPGMsg_BadData;
      break;
    }
    const int64_t first_index = int64_t(row / mh) * mcus;
    // Whole gray MCUs go straight to the caller's lines, the rest through the rows.
    const int full = (nc == 1 && vis_h == mh) ? width / mw : 0;
    for (int m = 0; m < mcus && rc > 0;) {
      const bool direct = m < full;
      uint8_t* at[4];
      size_t at_stride[4], advance[4];
      for (int c = 0; c < nc; ++c) {
        at[c] = direct ? line + size_t(m) * size_t(mw) : plane[c] + size_t(m) * 8 * ctx->byHSampling[c];
        at_stride[c] = direct ? stride : plane_stride[c];
        advance[c] = direct ? size_t(mw) : size_t(8) * ctx->byHSampling[c];
      }
      JPGECSNode* node = ctx->lDamaged ? nullptr : NodeFor(ctx, first_index + m);
      int count = 1;
      if (node == nullptr) {
        // A lost restart segment, or anything after damaged data without restarts:
        // flat MCUs (without restarts the rest of the row at once).
        failed = JPGMsg_BadData;
        if (interval == 0) {
          ctx->lDamaged = 1;
          count = nc == 1 ? (direct ? full - m : 1) : mcus - m;
        }
        jpgFlatMCU(ctx, at, at_stride, advance, count);
      } else {
        // MCUs decoded in one call: all that share the node and the target.
        count = nc == 1 ? (direct ? full - m : 1) : mcus - m;
        if (interval > 0) {
          count = int(std::min<int64_t>(count, int64_t(interval) - node->lMCUCount + 1));
          node->lMCUCount += count - 1;
        } else if (ctx->lStripCount > 1) {
          count = 1;  // the data may move on to the next node at any MCU
        }
        rc = jpgDecodeMCU(node, ctx, at, at_stride, advance, count, coef);
        // A node used up before the MCU: the MCU again from the next node.
        while (rc < 0 && interval == 0 && node->ulPos >= node->ulSize && node->pNext != nullptr) {
          node = NodeFor(ctx, first_index + m);
          rc = jpgDecodeMCU(node, ctx, at, at_stride, advance, count, coef);
        }
        if (rc < 0) {
          // The failed MCU and the rest of the call are flat. Restart segments are
          // independent: the next one decodes; without restarts nothing more does.
          failed = rc;
          rc = JPGMsg_Ok;
          if (interval > 0)
            node->lMCUCount = interval;
          else
            ctx->lDamaged = 1;
        }
      }
      if (nc == 1 && !direct) {
        const int vis_w = std::min(mw, width - m * mw);
        for (int y = 0; y < vis_h; ++y)
          memcpy(line + size_t(y) * stride + size_t(m) * size_t(mw), at[0] + size_t(y) * at_stride[0],
                 size_t(vis_w));
      }
      m += count;
    }
    // Colour: upsample and convert the MCU row while it is in cache.
    if (rc > 0 && nc == 3)
      rc = jpgConvertYCbCrToRGB(ctx->lNoColorTransform, plane, plane_stride, ctx->byHRepeat, ctx->byVRepeat, nc,
                                out_bpp, ctx->lChannelSeq, width, vis_h, line, stride);
  }
  FreeMemoryInternal(rows);
  if (rc > 0 && failed < 0) rc = failed;
  // Damaged data (their lines flat) end no image: it stays for the strips after them.
  if (rc == JPGMsg_BadData && end < height) return Error(id, rc);
  if (rc <= 0) return fail(rc);
  if (end >= height) LMJPGResetJpeg(id);
  return rc;
}

int LMJPGJpegDecoder(int32_t* id, uint8_t* pBuffer, int32_t lImgBitsPerPixel,
                     int32_t lImgChannelSeq, int64_t lBytesPerLine) {
  if (id == nullptr) return Error(id, JPGMsg_BadArg);
  const JPGContext* ctx = Context(*id);
  if (ctx == nullptr) {
    LMJPGResetJpeg(id);
    return Error(id, JPGMsg_NoImage);
  }
  return LMJPGJpegDecoderStrip(id, pBuffer, lImgBitsPerPixel, lImgChannelSeq, 0, ctx->lHeight,
                               lBytesPerLine);
}
