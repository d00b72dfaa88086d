// Page-side strip collection: JPEG strips merged into restart intervals, raw strips
// kept as lines or re-encoded to JPEG chunks.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "crop_internal.h"

namespace {

// Gathers the strips of a page side into a chain of memory blocks, one side per numbered slot. A
// caller claims a slot with jpgLMAssignedImageId, feeds strips in page order to jpgLMSetInput and
// ends with jpgLMFinishInput, without which lines still in the encoder do not reach the chain.
// JPEG strips go straight to AddJpegStrip; raw ones are stored as lines or pass through
// AccumulateRaw, CodeRows and CloseChunk, which returns a finished chunk to AddJpegStrip. Threads
// share the slots, but side_lock guards just the claim marks, so one thread at a time may work on
// a side.
constexpr const char* kUnit = "./JPGLMJpegCrop";
// Bytes allocated beyond nMemorySize and not counted in it. Size checks subtract it from
// UINT32_MAX so that the sum still fits 32 bits.
constexpr size_t kSlack = 1024;
// Joining stops when a block would reach this count, so a joined block has at most 65,520 lines:
// 4,095 rows of 16, which still fits the 16-bit height field of the frame header.
constexpr int32_t kMaxBlockLines = 65521;

// Nonzero marks a claimed slot. The index is the id handed to callers; entry 0 is never claimed,
// so an id of 0 can mean "no side".
int32_t pnLMJpegId[kMaxSides + 1];
// Indexed like the marks. All-zero bytes are the valid empty state, which is why sides are cleared
// with memset.
JPGCrop jpgCrop[kMaxSides + 1];
std::mutex side_lock;

// A side's blocks go; the largest stays with the thread for its next side.
void FreeBlocks(JpgImage* block) {
  while (block != nullptr) {
    // Read before the node is freed, since the link lives inside it.
    JpgImage* next = block->pNextImage;
    jpgKeepWorkBlock(kWorkStrip, block->pMemory);
    FreeMemoryInternal(block);
    block = next;
  }
}

void ResetSide(int slot) {
  JPGCrop& side = jpgCrop[slot];
  FreeBlocks(side.pFirst);
  FreeMemoryInternal(side.pRawBuffer);
  jpgFreeEncoder(side.pRawEncoder);
  memset(&side, 0, sizeof side);
  // The mark is cleared last. Were it cleared before the memset, another thread could claim the
  // slot and have its new side wiped.
  std::lock_guard<std::mutex> lock(side_lock);
  pnLMJpegId[slot] = 0;
}

// Returns the block that takes the next strip, or null for an empty side. Blocks stand in line
// order, so appending anywhere else would shuffle the page.
JpgImage* LastBlock(const JPGCrop& side) {
  JpgImage* last = side.pFirst;
  while (last != nullptr && last->pNextImage != nullptr) last = last->pNextImage;
  return last;
}

// Marker layout of a JPEG strip's header.
struct StripLayout {
  size_t sof_height = 0;  // offset of the SOF0 height field
  size_t dri_value = 0;   // offset of the DRI interval, 0 when there is none
  size_t sos_start = 0;   // offset of the SOS marker
  size_t header_end = 0;  // first byte of coded data
  size_t data_end = 0;    // end of coded data
};

// Walks the segments in the first 2,048 bytes up to and including SOS.
bool ParseLayout(const uint8_t* s, size_t size, StripLayout* out) {
  // Only the starts of the segments must lie in this window. The scan header may end beyond it,
  // hence header_end is tested against size.
  const size_t limit = std::min<size_t>(size, 2048);
  size_t pos = 2;
  if (size < 4 || s[0] != 0xFF || s[1] != 0xD8) return false;
  while (pos + 4 <= limit) {
    if (s[pos] != 0xFF) return false;
    const uint8_t marker = s[pos + 1];
    // A marker may be preceded by fill bytes of 0xFF; stepping by one makes the second 0xFF the
    // start of the next candidate.
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    // The length counts its own two bytes but not the marker: a segment at 100 with length 4 has
    // its value at 104 and the next marker at 106.
    const size_t len = size_t(s[pos + 2]) << 8 | s[pos + 3];
    if (len < 2) return false;
    // After marker and length comes one precision byte, then the height. Other frame types leave
    // sof_height at 0 and are refused at SOS.
    if (marker == 0xC0) out->sof_height = pos + 5;
    if (marker == 0xDD) out->dri_value = pos + 4;
    if (marker == 0xDA) {
      out->sos_start = pos;
      out->header_end = pos + 2 + len;
      // The height field must lie wholly before SOS: AddJpegStrip may insert six bytes there, and
      // offsets in front of that point stay valid.
      if (out->header_end > size || out->sof_height == 0 || out->sof_height + 2 > out->sos_start)
        return false;
      if (out->dri_value != 0 && out->dri_value + 2 > out->sos_start) return false;
      break;
    }
    pos += 2 + len;
  }
  if (out->header_end == 0) return false;
  out->data_end = size;
  // Looks backwards through the last 64 bytes for an end or restart marker, so padding behind it
  // is dropped. With 1,000 bytes and FF D9 at 996, i stops at 997 and data_end becomes 996. Coded
  // data stuff a 00 after each FF, so such a pair is a real marker. Without one, the data run to
  // the end.
  const size_t from = std::max(out->header_end, size >= 64 ? size - 64 : 0);
  for (size_t i = size - 1; i > from; --i) {
    if (s[i - 1] == 0xFF && ((s[i] >= 0xD0 && s[i] <= 0xD7) || s[i] == 0xD9)) {
      out->data_end = i - 1;
      break;
    }
  }
  return true;
}

// Strips join only under the same header: tables, frame and scan, height and interval aside.
uint64_t HeaderHash(const uint8_t* s, const StripLayout& lay) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < lay.header_end; ++i) {
    // Skipped bytes are hashed as 0 instead of left out, so later bytes keep their place in the
    // sequence. The DRI segment itself still counts: a strip with one does not match a strip
    // without.
    const bool skipped = (i >= lay.sof_height && i < lay.sof_height + 2) ||
                         (lay.dri_value != 0 && i >= lay.dri_value && i < lay.dri_value + 2);
    h = (h ^ (skipped ? 0 : s[i])) * 1099511628211ull;
  }
  return h;
}

// JPEG stores two-byte fields high byte first: 2,480 becomes 09 B0. Bits above the low 16 are
// lost, so callers keep v at or below 65,535.
void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// What the raw path needs to open and close a chunk. jpgLMSetInput fills it from its arguments,
// jpgLMFinishInput from the fields AccumulateRaw saved on the side.
struct RawFormat {
  int32_t bits, channel_type, width, xres, yres;
  int32_t is_jpeg_out, compact;
  uint8_t quality;
};

// Declared early because finished chunks of raw lines are fed back into the same path as JPEG
// strips from the caller.
int64_t AddJpegStrip(int slot, int32_t lDoDirectJpegOut, int32_t lIsCompactMode, const uint8_t* pSrc,
                     size_t size, int64_t* pStatus);

// A chunk is open while its encoder's stream is; a finished encoder waits for the next.
bool ChunkOpen(const JPGCrop& side) {
  return side.pRawEncoder != nullptr && side.pRawEncoder->pFirstNode != nullptr;
}

// Adds the finished stream of the side's open chunk encoder to the side and closes the
// chunk; the encoder and its stream's block stay for the side's next chunk.
int64_t CloseChunk(int slot, int32_t is_jpeg_out, int32_t compact, uint32_t produced, int64_t* pStatus) {
  JPGCrop& side = jpgCrop[slot];
  const JPGContext* ctx = side.pRawEncoder;
  int64_t msg = jpgCropDone(0, 0, pStatus);
  if (ctx == nullptr || ctx->pJFIF == nullptr || produced == 0) {
    msg = jpgCropDone(-4000, -1007, pStatus);
    JLOG(0x80000001, kUnit, "Error!!Jpeg encoder failed: Out=%d, Status=%d\n", int(msg), -1007);
  } else {
    // The stream is copied into a block here, so the encoder may reuse its memory for the next
    // chunk.
    msg = AddJpegStrip(slot, is_jpeg_out != 0, compact, ctx->pJFIF, produced, pStatus);
  }
  if (msg < 0) {
    jpgFreeEncoder(side.pRawEncoder);
    // Cleared along with the free, otherwise the reset that follows a failure would free the
    // encoder a second time.
    side.pRawEncoder = nullptr;
  }
  side.nRawChunkLines = 0;
  return msg;
}

// Codes `lines` whole MCU rows of the open chunk; a full chunk is added to the side.
int64_t CodeRows(int slot, const RawFormat& fmt, const uint8_t* src, int lines, size_t stride,
                 int64_t* pStatus) {
  JPGCrop& side = jpgCrop[slot];
  uint32_t produced = 0;
  const int rc = jpgWriteRows(side.pRawEncoder, src, side.nRawChunkLines, lines, int64_t(stride), &produced);
  if (rc < 0) {
    JLOG(0x80000001, kUnit, "Error!!Jpeg encoder failed: Out=%d\n", rc);
    return jpgGetLMMessage(rc, pStatus);
  }
  side.nRawChunkLines += lines;
  // Lines arrive in whole MCU rows, cut to what the chunk has left, and the capacity is a multiple
  // of 16, so a full chunk ends exactly on nRawCapacity.
  if (side.nRawChunkLines < side.nRawCapacity) return jpgCropDone(0, 0, pStatus);
  return CloseChunk(slot, fmt.is_jpeg_out, fmt.compact, produced, pStatus);
}

// Ends the open chunk at the lines it has (the held ones last) and adds it to the side.
int64_t FlushRaw(int slot, const RawFormat& fmt, int32_t compact, int64_t* pStatus) {
  JPGCrop& side = jpgCrop[slot];
  if (!ChunkOpen(side)) return jpgCropDone(0, 0, pStatus);
  uint32_t produced = 0;
  // The encoder learns the final height before the held lines are written, because a partial MCU
  // row can only be the last one. With 480 lines coded and 5 held, the chunk is ended at 485.
  int rc = jpgEndEncoder(side.pRawEncoder, side.nRawChunkLines + side.nRawLines, &produced);
  if (rc > 0 && side.nRawLines > 0)
    rc = jpgWriteRows(side.pRawEncoder, side.pRawBuffer, side.nRawChunkLines, side.nRawLines,
                      int64_t(side.nRawLineBytes), &produced);
  // The held lines are spent whether or not the encoder took them; on failure the callers drop the
  // whole side.
  side.nRawLines = 0;
  if (rc < 0) {
    JLOG(0x80000001, kUnit, "Error!!Jpeg encoder failed: Out=%d\n", rc);
    jpgFreeEncoder(side.pRawEncoder);
    side.pRawEncoder = nullptr;
    return jpgGetLMMessage(rc, pStatus);
  }
  return CloseChunk(slot, fmt.is_jpeg_out, compact, produced, pStatus);
}

// Hands raw lines to the encoder of the open chunk (one is opened when none is): whole
// MCU rows straight from the caller's lines, the lines of a partial row held back.
int64_t AccumulateRaw(int slot, const RawFormat& fmt, const uint8_t* src, int64_t lines, size_t stride,
                      int64_t* pStatus) {
  JPGCrop& side = jpgCrop[slot];
  // The buffer is made once per side, and its presence tells jpgLMSetInput that the side is being
  // re-encoded. Capacity for a width of 2,480: 310 blocks across, 65535 / 310 = 211 block rows,
  // 1,688 lines, rounded down to 1,680. That keeps the chunk's MCU count within a 16-bit restart
  // interval, so AddJpegStrip can join chunks.
  if (side.pRawBuffer == nullptr) {
    // Whole MCU rows for every sampling, at most 65,535 8x8 blocks and 65,535 lines
    // (the frame's limit) per chunk.
    const int32_t capacity = std::min(8 * (65535 / ((fmt.width + 7) / 8)), 65535) / 16 * 16;
    const size_t line_bytes = (size_t(fmt.bits) * size_t(fmt.width) + 7) / 8;
    // Room for one MCU row of up to 16 lines, packed without padding whatever the caller's line
    // step is.
    const size_t size = line_bytes * 16;
    if (capacity < 16 || size > UINT32_MAX ||
        (side.pRawBuffer = static_cast<uint8_t*>(AllocateMemoryInternal(nullptr, uint64_t(size), 0))) ==
            nullptr) {
      JLOG(0x80000001, kUnit, "Low memory. Size = %d.\n", int(size));
      return jpgCropDone(-4001, -1012, pStatus);
    }
    side.nRawCapacity = capacity;
    side.nRawLines = 0;
    side.nRawLineBytes = line_bytes;
    side.nRawBits = fmt.bits;
    // Width, bits and resolution are saved from the first raw strip, since jpgLMFinishInput
    // receives no description of the lines it has to flush.
    side.nRawChannelType = fmt.channel_type;
    side.nRawWidth = fmt.width;
    side.nRawXRes = fmt.xres;
    side.nRawYRes = fmt.yres;
  }
  int64_t y = 0;
  while (y < lines) {
    if (!ChunkOpen(side)) {
      // A chunk takes the encoding of the strip that opens it; its height is cut to
      // the lines it gets when the side ends first. Chunks of one encoding restart the
      // side's encoder: tables, scratch and the stream's room are made once a side.
      const int quality_byte = fmt.is_jpeg_out ? fmt.quality : 30;
      // Order code for the encoder: 0 for gray, 2 and 5 for the channel types of the same number,
      // 1 for the rest.
      const int order = fmt.bits == 8 ? 0 : fmt.channel_type == 2 ? 2 : fmt.channel_type == 5 ? 5 : 1;
      const int sampling = jpgSamplingCode(quality_byte);
      if (sampling == 255) return jpgCropDone(-4003, -1007, pStatus);
      // Quality and order in one number, for example quality 75 with order 1 gives 75 * 256 + 1 =
      // 19,201. Bits and width are fixed for the side, so they need no place in it.
      const int32_t form = quality_byte << 8 | order;
      int rc = 0;
      if (side.pRawEncoder != nullptr && side.nRawForm == form) {
        rc = jpgRestartEncoder(side.pRawEncoder, side.nRawCapacity);
      } else {
        jpgFreeEncoder(side.pRawEncoder);
        side.pRawEncoder = jpgNewEncoder(sampling, jpgEngineQuality(quality_byte), fmt.bits, order, fmt.width,
                                         side.nRawCapacity, fmt.xres, fmt.yres, &rc);
        // A null encoder without an error code is treated as lack of memory, so the code below
        // never goes on with a null pointer.
        if (side.pRawEncoder == nullptr && rc >= 0) rc = JPGMsg_NoMemory;
      }
      if (rc < 0) {
        JLOG(0x80000001, kUnit, "Error!!Jpeg encoder failed: Out=%d\n", rc);
        return jpgGetLMMessage(rc, pStatus);
      }
      side.nRawForm = form;
      side.nRawMCUHeight = side.pRawEncoder->lMCUHeight;
      side.nRawChunkLines = 0;
    }
    const int mh = side.nRawMCUHeight;
    const int64_t left = lines - y;
    int64_t msg = 0;
    // Held lines must be completed first to keep the page order. With MCU rows of 16, 5 lines held
    // and 40 arriving: 11 fill the held row, 16 go straight from the caller's memory, and the last
    // 13 are held for the next call.
    if (side.nRawLines > 0 || left < mh) {
      const int take = int(std::min<int64_t>(mh - side.nRawLines, left));
      for (int k = 0; k < take; ++k)
        memcpy(side.pRawBuffer + size_t(side.nRawLines + k) * side.nRawLineBytes, src + size_t(y + k) * stride,
               side.nRawLineBytes);
      side.nRawLines += take;
      y += take;
      if (side.nRawLines == mh) {
        // Only the count is cleared; the bytes stay in the buffer for CodeRows to read.
        side.nRawLines = 0;
        msg = CodeRows(slot, fmt, side.pRawBuffer, mh, side.nRawLineBytes, pStatus);
      }
    } else {
      // Cut to the room left in the chunk. At 1,600 of 1,680 lines with 200 to go, 80 are coded,
      // the chunk closes, and the next round opens another for the remaining 120.
      const int rows = int(std::min<int64_t>(left / mh * mh, side.nRawCapacity - side.nRawChunkLines));
      msg = CodeRows(slot, fmt, src + size_t(y) * stride, rows, stride, pStatus);
      y += rows;
    }
    if (msg < 0) return msg;
  }
  return jpgCropDone(0, 0, pStatus);
}

// Appends one JPEG strip to the side: a new block, or one more restart interval.
int64_t AddJpegStrip(int slot, int32_t lDoDirectJpegOut, int32_t lIsCompactMode, const uint8_t* pSrc,
                     size_t size, int64_t* pStatus) {
  JPGCrop& side = jpgCrop[slot];
  if (size < 256) {
    JLOG(0x80000001, kUnit, "Error!!Illegal input buffer: pSrc=%p, ulSrcJFIFSize=%u\n",
         (const void*)pSrc, unsigned(size));
    return jpgCropDone(-4003, -1007, pStatus);
  }
  JPGInfo info{};
  int64_t msg = jpgGetJFIFImageInfo(pSrc, size, &info, pStatus);
  if (msg < 0) {
    JLOG(0x80000001, kUnit, "Error!! Out=%d, Status=%d\n", int(msg), int(*pStatus));
    return msg;
  }
  if (info.bitsPerPixel != 8 && info.bitsPerPixel != 24 && info.bitsPerPixel != 32) {
    JLOG(0x80000001, kUnit, "Error!!Bad value: BitsPerPixel=%d\n", info.bitsPerPixel);
    return jpgCropDone(-4002, -1014, pStatus);
  }
  if (info.width < 1 || info.height < 1 || info.xResolution < 1 || info.yResolution < 1) {
    JLOG(0x80000001, kUnit, "Error!!Illegal input parameters.\n");
    return jpgCropDone(-4003, -1007, pStatus);
  }
  JLOG(0x80000003, kUnit, "Detect tag of JFIF\n");
  StripLayout lay;
  if (!ParseLayout(pSrc, size, &lay)) {
    JLOG(0x80000001, kUnit, "Error!!Unsupport Jpeg image format.\n");
    return jpgCropDone(-4002, -1007, pStatus);
  }
  // Every strip of a side has the side's width and depth.
  if (side.pFirst != nullptr &&
      (info.width != side.nImageWidth || info.bitsPerPixel / 8 != side.nChannels || !side.nIsJpeg)) {
    JLOG(0x80000001, kUnit, "Error!!Illegal input parameters.\n");
    return jpgCropDone(-4003, -1007, pStatus);
  }
  const int32_t h = info.height;
  const int64_t mcus = info.lMCUCount;
  // A joined strip becomes one restart interval, and DRI holds its MCU count in 16 bits. A strip
  // outside 1 to 65,535 MCUs, or reporting more than one strip of its own, gets a block to itself.
  const bool mergeable = mcus >= 1 && mcus <= 65535 && info.lStripCount <= 1;

  JLOG(0x80000003, kUnit, "Check if need to create a new image...\n");
  JpgImage* last = LastBlock(side);
  const uint64_t hash = HeaderHash(pSrc, lay);
  // The hash compares headers as they arrived, not the block's stored header, which may have
  // gained a DRI segment.
  bool fresh = last == nullptr || !mergeable || last->nClosed || last->nHeaderHash != hash;
  // Strips in an open block share one height, so the division yields it. After three strips of 128
  // lines (384 / 3), a strip of 64 may still join as the last interval, while one of 256 exceeds
  // the interval and starts a new block.
  if (!fresh && (last->nImageLines / std::max(last->nStripNum, 1) < h ||
                 last->nImageLines + h >= kMaxBlockLines)) {
    last->nClosed = 1;
    fresh = true;
  }
  // The first strip fixes the side's format. This also runs when stored raw lines are re-encoded,
  // because jpgLMSetInput empties the chain first.
  if (side.pFirst == nullptr) {
    side.nIsJpeg = 1;
    side.nDoDirectJpegOut = lDoDirectJpegOut != 0 || lIsCompactMode != 0;
    side.nDepth = 8;
    side.nChannels = info.bitsPerPixel / 8;
    side.nChannelSeq = info.bitsPerPixel == 8 ? 0 : 1;
    side.nImageWidth = info.width;
    side.nImageHeight = 0;
    side.nImageWidthStep = size_t(info.width) * size_t(side.nChannels);
    side.nResolutionX = info.xResolution;
    side.nResolutionY = info.yResolution;
  }
  // The 64 spare bytes cover what is added to a strip: six for a DRI segment and two for the
  // closing EOI.
  const size_t need = size + 64;
  JpgImage* block = last;
  if (fresh) {
    block = jpgLMCreateImage(slot, need, nullptr);
  } else if (!jpgLMDoJpegResize(block, need)) {
    block = nullptr;
  }
  if (block == nullptr) {
    JLOG(0x80000001, kUnit, "Low memory. Size = %d.\n", int(need));
    return jpgCropDone(-4001, -1012, pStatus);
  }
  const bool first_of_block = block->nStripNum == 0;
  // A strip of another height makes its interval the last one, as a further strip would be placed
  // by the wrong MCU count.
  if (!first_of_block && last->nImageLines / last->nStripNum != h) block->nClosed = 1;
  if (!mergeable) block->nClosed = 1;
  // A strip of partial MCU rows can only end a block: the next interval would start mid-row.
  if (h % info.lMCUHeight != 0) block->nClosed = 1;

  // Taken only now, since the resize above may have moved the memory.
  uint8_t* mem = block->pMemory;
  if (first_of_block) {
    size_t at = 0;
    // Without a DRI segment, one is inserted just before SOS. A strip of 155 by 8 MCUs has 1,240
    // of them, written as 04 D8.
    if (lay.dri_value == 0 && mergeable) {
      memcpy(mem, pSrc, lay.sos_start);
      at = lay.sos_start;
      const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, uint8_t(mcus >> 8), uint8_t(mcus)};
      memcpy(mem + at, dri, sizeof dri);
      at += sizeof dri;
      memcpy(mem + at, pSrc + lay.sos_start, lay.header_end - lay.sos_start);
      at += lay.header_end - lay.sos_start;
    } else {
      memcpy(mem, pSrc, lay.header_end);
      at = lay.header_end;
      // One interval per strip: any other interval would misplace the strips that follow.
      if (lay.dri_value != 0 && mergeable)
        PutBE16(mem + lay.dri_value, uint32_t(mcus));
    }
    block->nImageSize = at;
    block->nSOFHeightPos = lay.sof_height;
    block->nStripLines = h;
    block->nMCUHeight = info.lMCUHeight;
    block->nHeaderHash = hash;
  } else {
    // The block's EOI becomes the restart marker that starts this interval.
    mem[block->nImageSize - 1] = uint8_t(0xD0 + (block->nStripNum - 1) % 8);
  }
  const size_t data = lay.data_end - lay.header_end;
  memcpy(mem + block->nImageSize, pSrc + lay.header_end, data);
  block->nImageSize += data;
  // EOI is written after each strip, so the block is a complete JPEG stream at any time and the
  // next strip finds a marker to overwrite.
  mem[block->nImageSize++] = 0xFF;
  mem[block->nImageSize++] = 0xD9;
  block->nImageLines += h;
  // The frame height grows with the block; the height copied from the first strip would hide the
  // later ones.
  PutBE16(mem + block->nSOFHeightPos, uint32_t(block->nImageLines));
  ++block->nStripNum;
  // Counts blocks, not the strips joined in them. jpgLMJpegCropStrip takes a count of 1 to mean
  // that one block holds the whole side.
  if (fresh) ++side.nImageStripNum;
  side.nImageHeight += h;
  return jpgCropDone(0, 0, pStatus);
}

}  // namespace

// Gives direct access to the shared side without a lock; null for ids outside 1 to kMaxSides.
JPGCrop* jpgLMSide(int slot) { return slot >= 1 && slot <= kMaxSides ? &jpgCrop[slot] : nullptr; }

int32_t* jpgLMSlotMark(int slot) { return slot >= 0 && slot <= kMaxSides ? &pnLMJpegId[slot] : nullptr; }

// Frees one side and zeroes the caller's id. With `all`, each slot is emptied whoever claimed it,
// so no other thread may be working on a side then.
void jpgLMReset(uint8_t* pbyId, bool all) {
  if (all) {
    for (int i = 0; i <= kMaxSides; ++i) ResetSide(i);
  } else {
    // Entry 0 holds no side: a record without one resets nothing.
    if (pbyId == nullptr || *pbyId == 0 || *pbyId > kMaxSides) return;
    JLOG(0x80000007, kUnit, "In: pbyJPGImageId, Address=%p, Value=%d\n", (void*)pbyId, *pbyId);
    ResetSide(*pbyId);
  }
  if (pbyId != nullptr) *pbyId = 0;
}

int64_t jpgLMAssignedImageId(uint8_t* pbyId, int64_t* pStatus) {
  if (pbyId == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Illegal pointer=%p\n", (void*)pbyId);
    return jpgCropDone(-4007, -1013, pStatus);
  }
  // A side the record still owns is released first. The byte must therefore hold 0 or the caller's
  // own id on entry, because whichever slot it names is freed.
  jpgLMReset(pbyId, false);
  *pbyId = 0;
  for (int pass = 0; pass < 1000; ++pass) {
    for (int i = 1; i <= kMaxSides; ++i) {
      {
        // Test and claim happen under one lock, so two threads cannot take the same slot. The lock
        // is released between slots, which lets other threads give theirs back while this one
        // keeps looking.
        std::lock_guard<std::mutex> lock(side_lock);
        if (pnLMJpegId[i] != 0) continue;
        pnLMJpegId[i] = 1;
      }
      JPGCrop& side = jpgCrop[i];
      FreeBlocks(side.pFirst);
      FreeMemoryInternal(side.pRawBuffer);
      memset(&side, 0, sizeof side);
      *pbyId = uint8_t(i);
      return jpgCropDone(0, 0, pStatus);
    }
  }
  JLOG(0x80000001, kUnit, "Error!!Busy...\n");
  // After 1,000 passes without a free slot the caller gets the busy status, and its id stays 0.
  return jpgCropDone(-4000, -1015, pStatus);
}

// Adds an empty block in front of pImage, or at the end when pImage is null or not in the chain.
// Returns null, with the chain unchanged, when the size is 0 or too large or memory is short.
JpgImage* jpgLMCreateImage(int slot, size_t nImageSize, JpgImage* pImage) {
  if (slot < 0 || slot > kMaxSides || nImageSize == 0 || nImageSize > UINT32_MAX - kSlack) return nullptr;
  auto* block = static_cast<JpgImage*>(AllocateMemoryInternal(nullptr, sizeof(JpgImage), kAllocZero));
  if (block == nullptr) {
    JLOG(0x80000001, kUnit, "Jpeg low memory. Size = %d.\n", int(sizeof(JpgImage)));
    return nullptr;
  }
  // The thread's strip block of an earlier side where it kept one (its pages in place).
  size_t kept = 0;
  if (void* memory = jpgTakeWorkBlock(kWorkStrip, &kept)) {
    block->pMemory = static_cast<uint8_t*>(AllocateMemoryInternal(memory, uint64_t(nImageSize + kSlack), 0));
    // When the kept block cannot be resized it is released, and a new allocation is tried below.
    if (block->pMemory == nullptr) FreeMemoryInternal(memory);
  }
  if (block->pMemory == nullptr)
    block->pMemory = static_cast<uint8_t*>(AllocateMemoryInternal(nullptr, uint64_t(nImageSize + kSlack), 0));
  if (block->pMemory == nullptr) {
    JLOG(0x80000001, kUnit, "Low memory. Size = %d.\n", int(nImageSize));
    FreeMemoryInternal(block);
    return nullptr;
  }
  block->nMemorySize = nImageSize;
  JPGCrop& side = jpgCrop[slot];
  if (side.pFirst == nullptr || pImage == side.pFirst) {
    block->pNextImage = side.pFirst;
    side.pFirst = block;
  } else {
    JpgImage* before = side.pFirst;
    while (before->pNextImage != nullptr && before->pNextImage != pImage) before = before->pNextImage;
    block->pNextImage = before->pNextImage;
    before->pNextImage = block;
  }
  return block;
}

// Makes room for nAddSize bytes behind the used ones and returns 1, or returns 0 and leaves the
// block as it was. The memory may move, so pointers into it must be fetched again afterwards.
int jpgLMDoJpegResize(JpgImage* pImage, size_t nAddSize) {
  if (pImage == nullptr) {
    JLOG(0x80000001, kUnit, "Wrong parameters or input.\n");
    return 0;
  }
  if (pImage->nImageSize > pImage->nMemorySize) {
    JLOG(0x80000001, kUnit, "Wrong size. nImageSize=%d, nMemorySize=%d\n", int(pImage->nImageSize),
         int(pImage->nMemorySize));
    return 0;
  }
  // A request of 0 passes this test on purpose of its first condition: the block is then refitted
  // to just its used bytes.
  if (nAddSize != 0 && pImage->nMemorySize - pImage->nImageSize >= nAddSize) return 1;
  if (nAddSize > UINT32_MAX - kSlack - pImage->nImageSize) return 0;
  // Blocks grow geometrically so that many small strips cost linear time; where that
  // block cannot be had, by just the bytes asked for.
  size_t room = nAddSize;
  // With 1,000,000 bytes used and 50,000 wanted, room becomes 1,000,000 and the block doubles.
  if (nAddSize != 0) room = std::max(nAddSize, std::min<size_t>(pImage->nImageSize, UINT32_MAX / 2));
  if (room > UINT32_MAX - kSlack - pImage->nImageSize) room = nAddSize;
  for (const size_t add : {room, nAddSize}) {
    const size_t size = pImage->nImageSize + add;
    // Grown in place where the allocator can (large blocks move without a copy).
    if (auto* grown = static_cast<uint8_t*>(AllocateMemoryInternal(pImage->pMemory, uint64_t(size + kSlack), 0))) {
      pImage->pMemory = grown;
      pImage->nMemorySize = size;
      return 1;
    }
    // When both sizes are equal, a second try would only repeat the failed one.
    if (add == nAddSize) break;
  }
  JLOG(0x80000001, kUnit, "Memory allocated failed, use the original buffer.\n");
  return 0;
}

// Takes one strip and routes it by kind. A bad id or null source returns early and leaves the side
// alone; a later failure drops the whole side and zeroes *pbyId, so the caller must claim a new
// one.
int64_t jpgLMSetInput(uint8_t* pbyId, int32_t lIsRearSide, int32_t lIsJpeg, int32_t lDoDirectJpegOut,
                      int32_t lIsCompactMode, int32_t lIsJpegOut, uint8_t byJpegQuality,
                      const uint8_t* pSrc, uint64_t ulSrcJFIFSize, int32_t lBitsPerPixel,
                      int32_t lChannelType, int64_t lWidth, int64_t lHeight, int64_t lWidthStep,
                      int32_t lResolutionX, int32_t lResolutionY, int64_t* pStatus) {
  JLOG(0x80000003, kUnit, "In: pbyId=%p, lIsRearSide=%d, lIsJpeg=%d\n", (void*)pbyId, lIsRearSide,
       lIsJpeg);
  JLOG(0x80000003, kUnit, "In: lDoDirectJpegOut=%d, lIsCompactMode=%d\n", lDoDirectJpegOut,
       lIsCompactMode);
  JLOG(0x80000003, kUnit, "In: lIsJpegOut=%d, byJpegQuality=%d\n", lIsJpegOut, byJpegQuality);
  JLOG(0x80000003, kUnit, "In: pSrc=%p, ulSrcJFIFSize=%u\n", (const void*)pSrc, unsigned(ulSrcJFIFSize));
  JLOG(0x80000003, kUnit, "In: lBitsPerPixel=%d, lWidth=%d, lHeight=%d, lWidthStep=%d\n", lBitsPerPixel,
       int(lWidth), int(lHeight), int(lWidthStep));
  JLOG(0x80000003, kUnit, "In: lResolutionX=%d, lResolutionY=%d\n", lResolutionX, lResolutionY);
  int64_t status = 0, msg = 0;
  if (pbyId == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Illegal image Id address: pbyId=%p\n", (void*)pbyId);
    return jpgCropDone(-4000, -1015, pStatus);
  }
  const int slot = *pbyId;
  if (slot > kMaxSides || slot < 1) {
    JLOG(0x80000001, kUnit, "Error!!Illegal image Id: byId=%d\n", slot);
    return jpgCropDone(-4000, -1015, pStatus);
  }
  if (pSrc == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Illegal input buffer: pSrc=%p, ulSrcJFIFSize=%u\n",
         (const void*)pSrc, unsigned(ulSrcJFIFSize));
    return jpgCropDone(-4007, -1018, pStatus);
  }
  JPGCrop& side = jpgCrop[slot];
  if (lIsJpeg) {
    // Lines may still be waiting in the open chunk, and a JPEG strip added now would land ahead of
    // them. Raw lines after JPEG strips are accepted, since they are simply re-encoded.
    msg = side.pRawBuffer != nullptr || (side.pFirst != nullptr && !side.nIsJpeg)
              ? jpgCropDone(-4003, -1007, &status)  // JPEG strips do not join a side of raw lines
              : AddJpegStrip(slot, lDoDirectJpegOut, lIsCompactMode, pSrc, size_t(ulSrcJFIFSize), &status);
  } else if (lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) {
    JLOG(0x80000001, kUnit, "Error!!Bad value: BitsPerPixel=0x%d\n", lBitsPerPixel);
    msg = jpgCropDone(-4002, -1014, &status);
  } else if (lWidth < 1 || lWidth > 65535 || lHeight < 1 || lResolutionX < 1 || lResolutionY < 1 ||
             lWidthStep < lWidth * lBitsPerPixel / 8 ||
             (side.pFirst != nullptr && (lWidth != side.nImageWidth || lBitsPerPixel / 8 != side.nChannels)) ||
             (side.pRawBuffer != nullptr && (lWidth != side.nRawWidth || lBitsPerPixel != side.nRawBits))) {
    JLOG(0x80000001, kUnit, "Error!!Illegal input parameters.\n");
    msg = jpgCropDone(-4003, -1007, &status);
  } else {
    const RawFormat fmt{lBitsPerPixel, lChannelType, int32_t(lWidth), lResolutionX, lResolutionY,
                        lIsJpegOut, lIsCompactMode, byJpegQuality};
    // Once a side holds JPEG blocks or an open raw buffer, later raw strips take the encoder path
    // too; a chain never mixes both forms.
    const bool reencoding = side.pRawBuffer != nullptr || (side.pFirst != nullptr && side.nIsJpeg);
    // Height including this strip. At 300 lines per inch the limit of 32 inches is 9,600 lines:
    // 9,500 stored plus 128 new ones switch the side to JPEG chunks.
    const double inches = double(int64_t(side.nImageHeight) + lHeight) / lResolutionY;
    if (!reencoding && !lIsCompactMode && inches < 32.0) {
      // Stored as raw lines.
      JpgImage* last = LastBlock(side);
      if (side.pFirst == nullptr) {
        side.nIsJpeg = 0;
        side.nDoDirectJpegOut = lDoDirectJpegOut != 0;
        side.nDepth = 8;
        side.nChannels = lBitsPerPixel / 8;
        side.nChannelSeq = lBitsPerPixel == 8 ? 0 : lChannelType;
        side.nImageWidth = int32_t(lWidth);
        // The first strip's step, padding included, becomes the step of all stored lines, whatever
        // steps later strips have.
        side.nImageWidthStep = size_t(lWidthStep);
        side.nResolutionX = lResolutionX;
        side.nResolutionY = lResolutionY;
      }
      const bool full = last != nullptr && last->nImageLines + lHeight >= kMaxBlockLines;
      if (full) last->nClosed = 1;
      const bool fresh = last == nullptr || last->nClosed;
      const size_t need = side.nImageWidthStep * size_t(lHeight);
      JpgImage* block = last;
      // Dividing back reveals an overflow of the product; the strip is then refused like one
      // without memory.
      if (need / size_t(lHeight) != side.nImageWidthStep)
        block = nullptr;
      else if (fresh)
        block = jpgLMCreateImage(slot, need, nullptr);
      else if (!jpgLMDoJpegResize(block, need))
        block = nullptr;
      if (block == nullptr) {
        JLOG(0x80000001, kUnit, "Low memory. Size = %d.\n", int(need));
        msg = jpgCropDone(-4001, -1012, &status);
      } else {
        const size_t copy = std::min<size_t>(size_t(lWidthStep), side.nImageWidthStep);
        for (int64_t y = 0; y < lHeight; ++y)
          memcpy(block->pMemory + block->nImageSize + size_t(y) * side.nImageWidthStep,
                 pSrc + size_t(y) * size_t(lWidthStep), copy);
        block->nImageSize += need;
        block->nImageLines += int32_t(lHeight);
        if (fresh) ++side.nImageStripNum;
        side.nImageHeight += int32_t(lHeight);
      }
    } else {
      // Re-encoding: raw lines already stored go through the encoder first.
      if (side.pFirst != nullptr && !side.nIsJpeg) {
        JpgImage* old = side.pFirst;
        // Saved because AddJpegStrip replaces nImageWidthStep with the packed line size as soon as
        // the first chunk is added.
        const size_t old_step = side.nImageWidthStep;
        // The chain is detached so that the chunks build a new one; height and block count restart
        // because AddJpegStrip counts the same lines again.
        side.pFirst = nullptr;
        side.nImageHeight = 0;
        side.nImageStripNum = 0;
        for (JpgImage* b = old; b != nullptr && msg >= 0; b = b->pNextImage) {
          if (b->pMemory == nullptr) {
            JLOG(0x80000001, kUnit, "Illegal input parameters.\n");
            msg = jpgCropDone(-4005, -1009, &status);
          } else {
            msg = AccumulateRaw(slot, fmt, b->pMemory, b->nImageLines, old_step, &status);
          }
        }
        // Runs after a failure as well: these blocks no longer hang on the side, so a reset would
        // not reach them.
        FreeBlocks(old);
      }
      if (msg >= 0) msg = AccumulateRaw(slot, fmt, pSrc, lHeight, size_t(lWidthStep), &status);
    }
  }
  if (msg < 0) {
    JLOG(0x80000001, kUnit, "Reset JpegCrop: IsRearSide=%d, msg=%d, lStatus=%d\n", lIsRearSide, int(msg),
         int(status));
    jpgLMReset(pbyId, false);
  }
  JLOG(0x80000003, kUnit, "Out: msg=%d, lStatus=%d\n", int(msg), int(status));
  return jpgCropDone(msg, status, pStatus);
}

// Must follow the last strip: the open chunk and its held lines join the chain here. For a side
// without raw coding it changes nothing of the collected blocks, and a second call finds nothing
// left to flush.
int64_t jpgLMFinishInput(uint8_t* pbyId, int32_t lIsRearSide, int32_t lIsJpegOut, uint8_t byJpegQuality,
                         int64_t* pStatus) {
  if (pbyId == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Illegal image Id: pbyId=%p\n", (void*)pbyId);
    return jpgCropDone(-4000, -1015, pStatus);
  }
  const int slot = *pbyId;
  if (slot < 1 || slot > kMaxSides) {
    JLOG(0x80000001, kUnit, "Error!!Illegal image Id: byId=%d\n", slot);
    return jpgCropDone(-4000, -1015, pStatus);
  }
  JPGCrop& side = jpgCrop[slot];
  int64_t status = 0, msg = 0;
  if (side.pRawBuffer != nullptr && side.pRawEncoder != nullptr) {
    // Compact is passed as 1, so a side whose first block comes from this flush is marked for
    // direct JPEG output whatever lIsJpegOut says. The chunk keeps the quality it was opened with.
    const RawFormat fmt{side.nRawBits, side.nRawChannelType, side.nRawWidth, side.nRawXRes, side.nRawYRes,
                        lIsJpegOut, 1, byJpegQuality};
    msg = FlushRaw(slot, fmt, 1, &status);
    if (msg < 0) JLOG(0x80000001, kUnit, "Error!!Input failed: Out=%d, Status=%d\n", int(msg), int(status));
  }
  FreeMemoryInternal(side.pRawBuffer);
  // Both pointers are cleared after their free, because the reset below would otherwise free them
  // again.
  side.pRawBuffer = nullptr;
  jpgFreeEncoder(side.pRawEncoder);
  side.pRawEncoder = nullptr;
  side.nRawLines = side.nRawCapacity = side.nRawChunkLines = 0;
  if (msg < 0) {
    JLOG(0x80000001, kUnit, "Reset JpegCrop: IsRearSide=%d, msg=%d, lStatus=%d\n", lIsRearSide, int(msg),
         int(status));
    jpgLMReset(pbyId, false);
  }
  return jpgCropDone(msg, status, pStatus);
}
