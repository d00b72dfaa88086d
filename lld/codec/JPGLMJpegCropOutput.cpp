// Page-side output: a whole side in one piece, or a collected side strip by strip.
#include <algorithm>
#include <cstring>

#include "crop_internal.h"

namespace {

// Delivers a page side in the pixel kind and compression the caller's record asks for.
// jpgLMJpegCrop handles one whole input: it copies a JPEG through, converts raw lines, or decodes,
// converts and encodes in memory, with the banded JPGQXJpegCrop for long pages and for memory
// shortage. jpgLMJpegCropStrip serves a side collected in blocks; it hands a short single-block
// side to jpgLMJpegCrop and otherwise gives out one strip per call, with nNowPosOfImage on the
// shared side as its position. Both rewrite the record to describe the result.
constexpr const char* kUnit = "./JPGLMJpegCrop";
// From this height on a page is processed in bands; at 300 lines per inch that is 12,600 lines.
// The strip function uses the same limit to decide whether a side may go out in one piece.
constexpr double kLongPageInches = 42.0;

int64_t Error(int64_t msg, int64_t status, int64_t* pStatus) {
  JLOG(0x80000001, kUnit, "Error!! Out=%d, Status=%d\n", int(msg), int(status));
  return jpgCropDone(msg, status, pStatus);
}

// Bits per pixel with a channel order code, the same code as nChannelSeq on a side. Two equal
// kinds mean that lines can be copied byte for byte.
struct Kind {
  int bits, seq;
};

// Pixel kind of the input described by the record.
Kind InputKind(const NIDATA& ni, int bits) {
  if (bits == 8) return {8, 0};
  // Bit 0x80 marks JPEG input, whose color lines count as 24 bits in order 1 whatever the low mode
  // bits say: 0x88 gives {24, 1}, while 0x08 gives order 2.
  if (ni.InImage.ScanMode & 0x80) return {24, 1};
  const int mode = ni.InImage.ScanMode & 0x7F;
  return {bits, mode == 8 ? 2 : mode == 16 ? 5 : 1};
}

struct Output {
  Kind kind;
  bool jpeg;
  uint8_t quality;
};

// Output kind from the record; the low bits of OutMode are brought in line.
Output OutputKind(NIDATA& ni, const Kind& in) {
  Output out{in, false, 0};
  const bool gray = in.bits == 8;
  // Gray and color have separate settings in the record, and the input's kind decides which set
  // applies. Gray input stays gray in every case.
  out.jpeg = gray ? ni.OutImage.Gray.Compression == 2 : ni.OutImage.Color.Compression == 2;
  out.quality = gray ? ni.OutImage.Gray.JPEGQuality : ni.OutImage.Color.JPEGQuality;
  int mode = ni.OutImage.OutMode & 0x7F;
  if (gray) {
    mode = 2;
  } else if (out.jpeg) {
    // Color JPEG output is 24 bits in order 1, so a requested mode of 8 or 16 is overridden and
    // reported back as 4.
    out.kind = {24, 1};
    mode = 4;
  } else if (mode == 8) {
    out.kind = {32, 2};
  } else if (mode == 16) {
    out.kind = {32, 5};
  } else if (mode == 4) {
    out.kind = {24, 1};
  } else {
    // An unlisted mode leaves the input's kind in place and is reported as 4.
    mode = 4;
  }
  if (out.jpeg && gray) out.kind = {8, 0};
  // Only the low seven bits are replaced; 0x80 and the bits above it keep the caller's value.
  ni.OutImage.OutMode = uint16_t((ni.OutImage.OutMode & ~0x7F) | mode);
  return out;
}

// Packed line size, rounded up to whole bytes without row padding: 2,480 pixels of 24 bits take
// 7,440 bytes.
size_t LineBytes(int bits, int64_t width) { return (size_t(bits) * size_t(width) + 7) / 8; }

// Copies or converts `height` lines between two buffers that may be the same one.
void ConvertLines(const uint8_t* src, size_t src_bpl, const Kind& in, uint8_t* dst, size_t dst_bpl, const Kind& out,
                  int64_t width, int64_t height) {
  const bool same = in.bits == out.bits && in.seq == out.seq;
  // Bounded by the source step, so a copy does not read past a source line.
  const size_t copy = std::min(LineBytes(in.bits, width), src_bpl);
  const bool backwards = src == dst && dst_bpl > src_bpl;
  for (int64_t i = 0; i < height; ++i) {
    const int64_t y = backwards ? height - 1 - i : i;
    const uint8_t* s = src + size_t(y) * src_bpl;
    uint8_t* d = dst + size_t(y) * dst_bpl;
    // Gray input is copied even if the kinds differ. memmove is needed since source and target
    // lines may overlap when both buffers are one.
    if (same || in.bits == 8)
      memmove(d, s, std::min(copy, dst_bpl));
    else
      jpgCropConvertLine(s, in.bits / 8, in.seq, d, out.bits / 8, out.seq, width);
  }
}

// Description of a collected side in a record.
void DescribeSide(const JPGCrop& side, NIDATA* ni, bool scan_mode) {
  ni->InImage.Pixel = uint32_t(side.nImageWidth);
  ni->InImage.Line = uint32_t(side.nImageHeight);
  ni->InImage.XRes = uint16_t(side.nResolutionX);
  ni->InImage.YRes = uint16_t(side.nResolutionY);
  ni->InImage.BytesPerLine = uint32_t(side.nImageWidthStep);
  ni->InImage.SamplePerPixel = uint8_t(side.nChannels);
  ni->InImage.BitsPerPixel = uint8_t(side.nChannels * side.nDepth);
  ni->InImage.XOffset = ni->InImage.YOffset = 0;
  if (scan_mode) {
    // The reverse of InputKind: order 2 becomes mode 8, order 5 mode 16, other color 4, gray 2.
    // Without scan_mode the record keeps its own ScanMode.
    const int mode = side.nChannels == 1 ? 2 : side.nChannelSeq == 2 ? 8 : side.nChannelSeq == 5 ? 16 : 4;
    ni->InImage.ScanMode = uint8_t(mode | (side.nIsJpeg ? 0x80 : 0));
  }
}

}  // namespace

// Tries the cheapest path first: copying, line conversion, then a full decode and encode. A null
// *pDes is filled with a buffer that passes to the caller; a buffer the caller brings must already
// be large enough, as its size is not known here. On success the status tells of damaged data, of
// the memory-saving path (-1035), or is 0.
int64_t jpgLMJpegCrop(int32_t lIsContScan, int32_t lDoDirectJpegOutput, uint8_t* pSrc,
                      uint64_t ulSrcJFIFSize, const uint8_t* pSrcRequest,
                      uint64_t ulSrcRequestJFIFSize, int64_t lSrcRequestLines, uint8_t** pDes,
                      uint64_t* pulDesJFIFSize, NIDATA* pNi, DeskewCropResult* pResult,
                      int64_t* pStatus) {
  JLOG(0x80000003, kUnit, "In: lIsContScan=%d, lDoDirectJpegOutput=%d\n", lIsContScan, lDoDirectJpegOutput);
  JLOG(0x80000003, kUnit, "In: pSrc=%p, ulSrcJFIFSize=%u\n", (void*)pSrc, unsigned(ulSrcJFIFSize));
  JLOG(0x80000003, kUnit, "In: pSrcRequest=%p, ulSrcRequestJFIFSize=%u, lSrcRequestLines=%d\n",
       (const void*)pSrcRequest, unsigned(ulSrcRequestJFIFSize), int(lSrcRequestLines));
  JLOG(0x80000003, kUnit, "In: pDes=%p, pNi=%p, pulDesJFIFSize=%p\n", (void*)pDes, (void*)pNi,
       (void*)pulDesJFIFSize);
  if (pNi == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Bad value: pNi=%p\n", (void*)pNi);
    return jpgCropDone(-4003, -1013, pStatus);
  }
  const uint8_t id = pNi->LMJPGImageId;
  JLOG(0x80000003, kUnit, "In: byId=%d\n", id);
  // Unlike in the strip function, id 0 is accepted: the page comes through pSrc and needs no slot.
  if (id > kMaxSides) {
    JLOG(0x80000001, kUnit, "Error!!Illegal image Id: byId=%d\n", id);
    return jpgCropDone(-4000, -1015, pStatus);
  }
  if (pSrc == nullptr || pDes == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Illegal input buffer: pSrc=%p, pDes=%p\n", (void*)pSrc, (void*)pDes);
    return jpgCropDone(-4007, -1018, pStatus);
  }
  int64_t status = 0, msg = 0;
  int64_t damaged = 0;  // the decoder's status for damaged data (their lines flat)
  // Set when lack of memory, not page length, led to the banded path; reported as -1035.
  bool saving = false;
  const bool jpeg_in = (pNi->InImage.ScanMode & 0x80) != 0;
  int64_t width = pNi->InImage.Pixel, height = pNi->InImage.Line;
  size_t bpl = pNi->InImage.BytesPerLine;
  int bits = pNi->InImage.BitsPerPixel;
  if (jpeg_in) {
    if (ulSrcJFIFSize == 0 || (lIsContScan && ulSrcRequestJFIFSize == 0)) {
      JLOG(0x80000001, kUnit, "Error!!Bad value: ulSrcJFIFSize=%u\n", unsigned(ulSrcJFIFSize));
      return jpgCropDone(-4003, -1007, pStatus);
    }
    JPGInfo info{};
    msg = jpgGetJFIFImageInfo(pSrc, ulSrcJFIFSize, &info, &status);
    if (msg < 0) return Error(msg, status, pStatus);
    // For JPEG input the stream's own header replaces what the record says about size and depth.
    // The record's resolution survives only where the stream has none.
    bits = info.bitsPerPixel;
    width = info.width;
    height = info.height;
    pNi->InImage.BitsPerPixel = uint8_t(bits);
    pNi->InImage.ScanMode = uint8_t((pNi->InImage.ScanMode & 0x80) | (bits == 8 ? 2 : 4));
    pNi->InImage.XOffset = pNi->InImage.YOffset = 0;
    pNi->InImage.Pixel = uint32_t(width);
    pNi->InImage.Line = uint32_t(height);
    if (info.xResolution > 0) pNi->InImage.XRes = uint16_t(info.xResolution);
    if (info.yResolution > 0) pNi->InImage.YRes = uint16_t(info.yResolution);
    pNi->InImage.SamplePerPixel = uint8_t(bits / 8);
    bpl = LineBytes(bits, width);
    pNi->InImage.BytesPerLine = uint32_t(bpl);
  } else if ((pNi->InImage.ScanMode & 7) == 1 || (bits != 8 && bits != 24 && bits != 32) ||
             !jpgChannelsFitPixel(bits / 8, InputKind(*pNi, bits).seq) || width < 1 || height < 1 ||
             bpl < LineBytes(bits, width)) {
    JLOG(0x80000001, kUnit, "Error!!Unsupport: ScanMode=%d\n", pNi->InImage.ScanMode);
    return jpgCropDone(-4002, -1014, pStatus);
  }
  const int xres = pNi->InImage.XRes, yres = pNi->InImage.YRes;
  const Kind in = InputKind(*pNi, bits);
  // This already rewrites OutMode in the caller's record, including when the pointer check below
  // fails.
  const Output out = OutputKind(*pNi, in);
  if (out.jpeg && pulDesJFIFSize == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Bad pointer: pulDesJFIFSize=%p\n", (void*)pulDesJFIFSize);
    return jpgCropDone(-4003, -1013, pStatus);
  }
  // Without a vertical resolution the height in inches is unknown, and the page is not treated as
  // long.
  const bool long_page = yres > 0 && double(height) / yres >= kLongPageInches;
  const size_t out_bpl = LineBytes(out.kind.bits, width);
  uint8_t* decoded = nullptr;
  uint8_t* target = nullptr;
  bool banded = false;
  if (jpeg_in && out.jpeg && lDoDirectJpegOutput) {
    if (*pDes == nullptr) {
      *pDes = static_cast<uint8_t*>(AllocateMemory(nullptr, ulSrcJFIFSize + kOutputRoom, 0));
      if (*pDes == nullptr) {
        JLOG(0x80000001, kUnit, "Low memory. Size=%u\n", unsigned(ulSrcJFIFSize + kOutputRoom));
        return jpgCropDone(-4001, -1012, pStatus);
      }
      JLOG(0x80000007, kUnit, "AllocateMemory. pDes[0]=%p, Size=%u.\n", (void*)*pDes,
           unsigned(ulSrcJFIFSize + kOutputRoom));
    }
    // The caller may pass the input buffer as the output; then the bytes are already in place.
    if (*pDes != pSrc) memcpy(*pDes, pSrc, ulSrcJFIFSize);
    pNi->OutImage.OutMode |= 0x80;
    *pulDesJFIFSize = ulSrcJFIFSize;
    pNi->OutImage.ImageWidth = uint32_t(width);
    pNi->OutImage.ImageHeight = uint32_t(height);
  } else if (!jpeg_in && !out.jpeg) {
    // Raw to raw comes before the long page test: lines are converted one by one and need no
    // second page in memory, so the length does not matter.
    const size_t size = out_bpl * size_t(height);
    if (*pDes == nullptr) {
      *pDes = static_cast<uint8_t*>(AllocateMemory(nullptr, size, kAllocZero));
      if (*pDes == nullptr) {
        JLOG(0x80000001, kUnit, "Low memory. Size=%u\n", unsigned(size));
        return jpgCropDone(-4001, -1012, pStatus);
      }
    }
    ConvertLines(pSrc, bpl, in, *pDes, out_bpl, out.kind, width, height);
    pNi->OutImage.ImageWidth = uint32_t(width);
    pNi->OutImage.ImageHeight = uint32_t(height);
  } else if (long_page) {
    banded = true;
  } else {
    // Whole page in memory: decode, convert, encode.
    const uint8_t* lines = pSrc;
    size_t lines_bpl = bpl;
    if (jpeg_in) {
      // The decoder works on a copy of the record, with the side id and decode range zeroed, so
      // what it writes there does not reach the caller.
      NIDATA dec = *pNi;
      dec.OutImage.OutMode = uint16_t((dec.OutImage.OutMode & ~0x7F) | (bits == 8 ? 2 : 4));
      dec.LMJPGImageId = 0;
      dec.Jpeg.JPEGDecodePosY = dec.Jpeg.JPEGDecodeLines = 0;
      decoded = static_cast<uint8_t*>(AllocateMemory(nullptr, bpl * size_t(height), 0));
      JLOG(0x80000007, kUnit, "AllocateMemory. pSrcMem=%p, Size=%u.\n", (void*)decoded,
           unsigned(bpl * size_t(height)));
      uint64_t jsize = ulSrcJFIFSize;
      // A failed allocation is given the decoder's own out-of-memory code, so both cases continue
      // in the banded path.
      msg = decoded == nullptr ? -4001 : JpegDecoder(pSrc, &decoded, &dec, &jsize, &status);
      if (msg == -4001) {
        JLOG(0x80000001, kUnit, "Low memory.\n");
        banded = saving = true;
        // Cleared because the banded path runs only while no error is pending.
        msg = 0;
      } else if (msg < 0) {
        FreeMemory(decoded);
        return Error(msg, status, pStatus);
      } else {
        // Kept aside, since the encoder call below reuses status.
        damaged = status;
      }
      lines = decoded;
    }
    if (!banded) {
      const size_t size = out_bpl * size_t(height);
      // Raw output is written straight to the caller's buffer if there is one. For JPEG output
      // this is a scratch page that the encoder reads.
      target = !out.jpeg && *pDes != nullptr ? *pDes : static_cast<uint8_t*>(AllocateMemory(nullptr, size, kAllocZero));
      JLOG(0x80000007, kUnit, "AllocateMemory. pDesPtr[0]=%p, Size=%u.\n", (void*)target, unsigned(size));
      if (target == nullptr) {
        JLOG(0x80000001, kUnit, "Low memory. Size=%u\n", unsigned(size));
        banded = saving = true;
      }
    }
    if (!banded) {
      pNi->OutImage.ImageWidth = uint32_t(width);
      pNi->OutImage.ImageHeight = uint32_t(height);
      ConvertLines(lines, lines_bpl, in, target, out_bpl, out.kind, width, height);
      if (!out.jpeg) {
        *pDes = target;
        // The buffer now belongs to the caller; clearing the pointer keeps the free at the end
        // from releasing it.
        target = nullptr;
      } else {
        // This copy describes the converted lines, not the original input: kind, line size and
        // mode are those of the scratch page.
        NIDATA enc = *pNi;
        enc.LMJPGImageId = 0;
        enc.InImage.XOffset = enc.InImage.YOffset = 0;
        enc.InImage.Pixel = uint32_t(width);
        enc.InImage.Line = uint32_t(height);
        enc.InImage.BitsPerPixel = uint8_t(out.kind.bits);
        enc.InImage.SamplePerPixel = uint8_t(out.kind.bits / 8);
        const int mode = out.kind.bits == 8 ? 2 : 4;
        enc.InImage.ScanMode = uint8_t(mode);
        // The whole low byte is replaced, so an 0x80 left by the caller does not reach the
        // encoder. Its final OutMode is copied back below.
        enc.OutImage.OutMode = uint16_t((enc.OutImage.OutMode & ~0xFF) | mode);
        enc.InImage.BytesPerLine = uint32_t(out_bpl);
        msg = JpegEncoder(target, pDes, &enc, pulDesJFIFSize, &status);
        if (msg < 0) JLOG(0x80000001, kUnit, "Error!! Out=%d, Status=%d\n", int(msg), int(status));
        pNi->OutImage.OutMode = enc.OutImage.OutMode;
      }
    }
  }
  if (banded && msg >= 0) {
    int64_t ow = 0, oh = 0, obpl = 0;
    uint64_t size = 0;
    jpgEncoderRun(0);
    jpgDecoderRun(0);
    // Starts again from pSrc, so nothing depends on how far the in-memory path got. The calls
    // around it are paired: both stops run before the result is looked at, on failure too.
    msg = JPGQXJpegCrop(1, 0, jpeg_in, pSrc, ulSrcJFIFSize, bits, in.seq, width, height, int64_t(bpl), xres, yres,
                        out.jpeg, out.quality, pDes, &size, out.jpeg ? in.seq : out.kind.seq, &ow, &oh, &obpl,
                        &status);
    jpgEncoderStop(0);
    jpgDecoderStop(0);
    if (msg < 0) {
      JLOG(0x80000001, kUnit, "Error!! Out=%d, Status=%d\n", int(msg), int(status));
    } else {
      // The banded path can report its own memory saving. Another nonzero status is taken as
      // damaged data.
      if (status == -1035)
        saving = true;
      else
        damaged = status;
      if (out.jpeg) {
        pNi->OutImage.OutMode |= 0x80;
        *pulDesJFIFSize = size;
      }
      pNi->OutImage.ImageWidth = uint32_t(ow);
      pNi->OutImage.ImageHeight = uint32_t(oh);
      if (pResult != nullptr) pResult->lResult = 0;
    }
  }
  FreeMemory(decoded);
  FreeMemory(target);
  // Damaged data outrank the memory notice, because only one status can be returned. After a
  // failure the failing call's status stands.
  if (msg >= 0) status = damaged != 0 ? damaged : saving ? -1035 : 0;
  pNi->LMJPGImageId = id;
  JLOG(0x80000003, kUnit, "Out: msg=%d, lStatus=%d\n", int(msg), int(status));
  return jpgCropDone(msg, status, pStatus);
}

// Call it repeatedly, after jpgLMFinishInput, while the status is -1036. Each call returns one
// strip, its line count in *plDesStripHeight. A null *pDes gets a new buffer; one left in place
// from the previous call is written over.
int64_t jpgLMJpegCropStrip(int32_t lIsContScan, const uint8_t* pSrcRequest,
                           uint64_t ulSrcRequestJFIFSize, int64_t lSrcRequestLines, uint8_t** pDes,
                           uint64_t* pulDesJFIFSize, int64_t* plDesStripHeight, NIDATA* pNi,
                           DeskewCropResult* pResult, int64_t* pStatus) {
  JLOG(0x80000003, kUnit, "In: pDes=%p, pNi=%p, pulDesJFIFSize=%p, plDesStripHeight=%p\n", (void*)pDes,
       (void*)pNi, (void*)pulDesJFIFSize, (void*)plDesStripHeight);
  if (pNi == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Bad value: pNi=%p\n", (void*)pNi);
    return jpgCropDone(-4003, -1013, pStatus);
  }
  const uint8_t id = pNi->LMJPGImageId;
  if (id > kMaxSides || id < 1) {
    JLOG(0x80000001, kUnit, "Error!!Illegal image Id: byId=%d\n", id);
    return jpgCropDone(-4000, -1015, pStatus);
  }
  JPGCrop& side = *jpgLMSide(id);
  if (pDes == nullptr || plDesStripHeight == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Illegal input buffer: nImageStripNum=%d, pDes=%p\n", side.nImageStripNum,
         (void*)pDes);
    return jpgCropDone(-4007, -1018, pStatus);
  }
  JLOG(0x80000003, kUnit, "byId=%d\n", id);
  int64_t status = 0, msg = 0;
  const bool short_side = side.nResolutionY > 0 && double(side.nImageHeight) / side.nResolutionY < kLongPageInches;
  // A side in one block, short and not yet started, takes the whole page path. Once a strip is
  // out, nNowPosOfImage is above 0 and this way is closed.
  if (side.nImageStripNum == 1 && side.pFirst != nullptr && side.nNowPosOfImage == 0 && short_side) {
    // Work on a copy leaves the caller's record untouched if this path fails and the strip path
    // has to take over.
    NIDATA copy = *pNi;
    DescribeSide(side, &copy, true);
    DeskewCropResult local{};
    msg = jpgLMJpegCrop(lIsContScan, side.nDoDirectJpegOut, side.pFirst->pMemory, side.pFirst->nImageSize,
                        pSrcRequest, ulSrcRequestJFIFSize, lSrcRequestLines, pDes, pulDesJFIFSize, &copy, &local,
                        &status);
    if (msg >= 0) {
      DescribeSide(side, pNi, false);
      // The caller's 0x80 bit stays and only the mode bits are taken over, so the stored form of
      // the block does not show in the record.
      pNi->InImage.ScanMode = uint8_t((pNi->InImage.ScanMode & 0x80) | (copy.InImage.ScanMode & 0x7F));
      pNi->OutImage.OutMode = copy.OutImage.OutMode;
      pNi->OutImage.ImageWidth = copy.OutImage.ImageWidth;
      pNi->OutImage.ImageHeight = copy.OutImage.ImageHeight;
      *plDesStripHeight = copy.OutImage.ImageHeight;
      if (pResult != nullptr) pResult->lResult = local.lResult;
      pNi->LMJPGImageId = id;
      // The side is out; damaged data keep their status.
      side.nNowPosOfImage = side.nImageHeight;
      // The memory notice is turned into 0 here, while a status for damaged data is passed on.
      return jpgCropDone(0, status == -1035 ? 0 : status, pStatus);
    }
    JLOG(0x80000001, kUnit, "Don't support long page cropping on single strip.\n");
    // The failure is not final: message and status are cleared, and the same side is tried again
    // strip by strip.
    msg = 0;
    status = 0;
  }
  DescribeSide(side, pNi, false);
  const Kind in = side.nChannels == 1 ? Kind{8, 0} : Kind{side.nChannels * 8, side.nChannelSeq};
  if (!jpgChannelsFitPixel(in.bits / 8, in.seq)) {
    JLOG(0x80000001, kUnit, "Error!!Jpeg failed: Out=%d, Status=%d\n", -4002, -1006);
    pNi->LMJPGImageId = id;
    return jpgCropDone(-4002, -1006, pStatus);
  }
  // A copy again, of which only the adjusted OutMode returns to the caller.
  NIDATA kind_ni = *pNi;
  kind_ni.InImage.ScanMode = uint8_t(side.nChannels == 1 ? 2 : 4);
  const Output out = OutputKind(kind_ni, in);
  pNi->OutImage.OutMode = kind_ni.OutImage.OutMode;
  if (out.jpeg && pulDesJFIFSize == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Bad value: pulDesJFIFSize=%p\n", (void*)pulDesJFIFSize);
    return jpgCropDone(-4003, -1013, pStatus);
  }
  int64_t strip = 0, width = side.nImageWidth, height = side.nImageHeight;
  // Blocks can go out directly only if stored and wanted form agree: raw lines for raw output, or
  // JPEG for JPEG with nDoDirectJpegOut set. Any other pairing needs JPGQXJpegCropStrip to decode
  // or encode.
  if (side.nIsJpeg != int(out.jpeg) || (side.nIsJpeg && !side.nDoDirectJpegOut)) {
    int64_t w = 0, h = 0, bpl = 0;
    jpgEncoderRun(0);
    jpgDecoderRun(0);
    // For JPEG output 65,520 is passed, a multiple of 16 that still fits a 16-bit frame height.
    msg = JPGQXJpegCropStrip(1, 0, side.nIsJpeg, &side, out.jpeg, out.jpeg ? 65520 : 0, out.quality, pDes,
                             pulDesJFIFSize, out.kind.seq, &strip, &w, &h, &bpl, &status);
    jpgEncoderStop(0);
    jpgDecoderStop(0);
    if (msg < 0) {
      JLOG(0x80000001, kUnit, "Error!! Out=%d, Status=%d\n", int(msg), int(status));
      pNi->LMJPGImageId = id;
      return jpgCropDone(msg, status, pStatus);
    }
    width = w;
    height = h;
  } else {
    // The block holding the next line goes out as it is.
    if (side.nNowPosOfImage == 0) {
      // On the first call the range is set to the full side, since nothing is cut in this path.
      // nRangeHeight then serves as the end mark.
      side.nRangeTop = side.nRangeLeft = 0;
      side.nRangeRight = side.nRangeWidth = side.nImageWidth;
      side.nRangeBottom = side.nRangeHeight = side.nImageHeight;
      side.nRangeWidthStep = side.nImageWidthStep;
    }
    JpgImage* blk = side.pFirst;
    int64_t first = 0;
    // Skips the blocks already sent. With blocks of 1,680, 1,680 and 900 lines and a position of
    // 1,680, the loop stops at the second.
    while (blk != nullptr && first + blk->nImageLines <= side.nNowPosOfImage) {
      first += blk->nImageLines;
      blk = blk->pNextImage;
    }
    // The position must fall on the start of a block. A call after the last strip finds no block
    // and fails here, as does one for a block whose memory was given away.
    if (blk == nullptr || blk->pMemory == nullptr || first != side.nNowPosOfImage) {
      pNi->LMJPGImageId = id;
      return Error(-4003, -1007, pStatus);
    }
    strip = blk->nImageLines;
    if (out.jpeg) {
      bool own = false;
      if (*pDes == nullptr) {
        const uint64_t size = uint64_t(blk->nImageSize) + kOutputRoom + 1024;
        *pDes = static_cast<uint8_t*>(AllocateMemory(nullptr, size, 0));
        // Where that block is refused, the side's own block goes out cut or grown to
        // the same size.
        if (*pDes == nullptr && jpgDefaultAllocator() &&
            (*pDes = static_cast<uint8_t*>(jpgFitMemory(blk->pMemory, size))) != nullptr) {
          // The memory now belongs to the caller through *pDes. Clearing the pointer keeps the
          // side's later release from handing on the same memory.
          blk->pMemory = nullptr;
          own = true;
        }
        if (*pDes == nullptr) {
          JLOG(0x80000001, kUnit, "Low memory!! Size=%u\n", unsigned(size));
          pNi->LMJPGImageId = id;
          return jpgCropDone(-4001, -1012, pStatus);
        }
      }
      // When the block itself was handed over, its bytes are already in *pDes.
      if (!own) memcpy(*pDes, blk->pMemory, blk->nImageSize);
      *pulDesJFIFSize = blk->nImageSize;
    } else {
      const size_t out_bpl = LineBytes(out.kind.bits, width);
      if (*pDes == nullptr) {
        *pDes = static_cast<uint8_t*>(AllocateMemory(nullptr, out_bpl * size_t(strip + 1), kAllocZero));
        if (*pDes == nullptr) {
          JLOG(0x80000001, kUnit, "Low memory!! Size=%u\n", unsigned(out_bpl * size_t(strip + 1)));
          pNi->LMJPGImageId = id;
          return jpgCropDone(-4001, -1012, pStatus);
        }
      }
      // Stored lines keep the step of the side's first strip, padding included, while the output
      // is packed.
      ConvertLines(blk->pMemory, side.nImageWidthStep, in, *pDes, out_bpl, out.kind, width, strip);
    }
    // Advanced only after the strip is delivered, so a call that ran out of memory can be repeated
    // for the same block.
    side.nNowPosOfImage += int32_t(strip);
    if (side.nNowPosOfImage < side.nRangeHeight) {
      // Lines remain, so the caller must come again. For blocks of 1,680, 1,680 and 900 lines the
      // positions are 1,680, 3,360 and 4,260; the first two calls give -1036 and the third 0.
      status = -1036;
    } else {
      side.nNowPosOfImage = side.nRangeHeight;
      status = 0;
    }
  }
  if (out.jpeg) pNi->OutImage.OutMode |= 0x80;
  *plDesStripHeight = strip;
  // When blocks go out directly, these are the dimensions of the whole side; the height of this
  // strip is in *plDesStripHeight alone.
  pNi->OutImage.ImageWidth = uint32_t(width);
  pNi->OutImage.ImageHeight = uint32_t(height);
  if (pResult != nullptr) pResult->lResult = 0;
  pNi->LMJPGImageId = id;
  JLOG(0x80000003, kUnit, "Out: *plDesStripHeight=%d\n", int(strip));
  JLOG(0x80000003, kUnit, "Out: msg=%d, lStatus=%d\n", int(msg), int(status));
  return jpgCropDone(msg, status, pStatus);
}
