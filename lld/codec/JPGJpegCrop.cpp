// Page conversion drivers: a whole side, or one strip of a collected side, converted
// band by band (raw or JPEG in, raw or JPEG out, any channel order).
#include <algorithm>
#include <cstring>
#include <vector>

#include "crop_internal.h"

namespace {

constexpr const char* kUnit = "./JPGJpeg";
constexpr int kBand = 128;
// The largest multiple of 16 below 65535, the height limit of a JPEG frame: 16 * 4095 = 65520. The
// strip driver caps its strip height with it.
constexpr int64_t kMaxStrip = 65520;

int64_t Fail(int64_t msg, int64_t status, int64_t* pStatus) {
  JLOG(0x80000001, kUnit, "Error!!Brennic Jpeg failed: Out=%d, Status=%d\n", int(msg), int(status));
  return jpgCropDone(msg, status, pStatus);
}

// Output pixel size of a channel order.
int OrderBytes(int src_bpp, int order) {
  // A one-byte source stays one byte whatever order is asked for, so grey is not expanded to
  // colour. An order outside 1 to 5, such as 0, keeps the source pixel size.
  if (src_bpp == 1) return 1;
  if (order == 1 || order == 3) return 3;
  if (order == 2 || order == 4 || order == 5) return 4;
  return src_bpp;
}

// Where converted lines go: an encoder slot or raw lines.
struct Sink {
  bool jpeg = false;
  // The encoder slot is held by value and passed by address with each strip. A driver must copy it
  // back after Walk so that its cleanup resets the current value.
  int32_t enc = 0;
  // Updated by LMJPGWriteStrip, so the final length of the stream is known only after the last
  // strip has been written.
  uint32_t size = 0;
  uint8_t* out = nullptr;
  size_t out_bpl = 0;
  int out_bpp = 1, out_order = 0;
  int src_bpp = 1, src_order = 0;
  int64_t width = 0;
};

// out_y counts from the first line of the output, not of the source. The JPEG branch passes the
// lines on without conversion, so the encoder must have been created with the source's pixel size
// and channel order. The raw branch converts line by line and relies on sink.out having room for
// out_y + lines lines of out_bpl bytes.
int64_t Emit(Sink& sink, const uint8_t* src, size_t stride, int out_y, int lines, int64_t* pStatus) {
  if (sink.jpeg)
    return jpgGetLMMessage(LMJPGWriteStrip(&sink.enc, src, out_y, lines, int64_t(stride), &sink.size),
                           pStatus);
  for (int y = 0; y < lines; ++y)
    jpgCropConvertLine(src + size_t(y) * stride, sink.src_bpp, sink.src_order,
                       sink.out + size_t(out_y + y) * sink.out_bpl, sink.out_bpp, sink.out_order,
                       sink.width);
  return jpgCropDone(0, 0, pStatus);
}

// Source lines of a side or block: raw in place, or a stream decoded band by band.
struct Source {
  // Walk and DetectRange test jfif to choose the kind of source, so raw is read only when jfif is
  // null.
  const uint8_t* raw = nullptr;
  // For a JPEG source this is the line pitch used when decoding into the band buffer, not a
  // property of the stream.
  size_t stride = 0;
  const uint8_t* jfif = nullptr;
  size_t jfif_size = 0;
  int64_t height = 0;
  int bpp = 1, order = 0;
  int64_t width = 0;
};

// Hands source lines [from, to) to the sink as output lines 0 on, in chunks of up to
// 128 lines, each from byte bpp * left of its line. A JPEG source is decoded in
// bands into `band` (room for 2 * 128 lines of the source stride); damaged data
// (their lines flat) end the walk with the decoder's status, Msg 0.
int64_t Walk(const Source& src, int64_t from, int64_t to, int64_t left, uint8_t* band, Sink& sink,
             int64_t* pStatus) {
  // The left crop is applied by offsetting the start of each line; the right crop follows from
  // sink.width, or from the width the encoder was created with. For 3-byte pixels, left = 10 skips
  // 30 bytes.
  const size_t x0 = size_t(left) * size_t(src.bpp);
  if (src.jfif == nullptr) {
    for (int64_t c = from; c < to; c += kBand) {
      const int n = int(std::min<int64_t>(kBand, to - c));
      const int64_t msg = Emit(sink, src.raw + size_t(c) * src.stride + x0, src.stride, int(c - from), n, pStatus);
      if (msg < 0) return msg;
    }
    return jpgCropDone(0, 0, pStatus);
  }
  int32_t dec = 0;
  JPGInfo info{};
  int64_t msg = jpgGetLMMessage(LMJPGWriteJFIF(&dec, src.jfif, uint32_t(src.jfif_size), 0, &info), pStatus);
  // The width must match exactly because the stride and the crop were derived from src. A stream
  // taller than expected is accepted, since only lines below `to` are handed on.
  if (msg >= 0 && (info.width != src.width || info.height < src.height)) msg = jpgCropDone(-4005, -1015, pStatus);
  int64_t held = 0;  // lines kept at the start of the band buffer
  int64_t damaged = 0;
  for (int64_t y = 0; msg >= 0 && y < to; y += kBand) {
    const int n = int(std::min<int64_t>(kBand, info.height - y));
    msg = jpgGetLMMessage(LMJPGJpegDecoderStrip(&dec, band + size_t(held) * src.stride, src.bpp * 8, src.order,
                                                int32_t(y), n, int64_t(src.stride)),
                          pStatus);
    if (msg < 0) break;
    // Kept in a local because Emit and the next decoder call write *pStatus again. Damage does not
    // stop the walk, and a later non-zero status replaces an earlier one.
    if (*pStatus != 0) damaged = *pStatus;
    const int64_t start = y - held, count = held + n;  // source lines in the buffer
    const bool last = y + n >= to;
    int64_t at = std::max<int64_t>(from - start, 0);
    const int64_t end = std::min<int64_t>(count, to - start);
    // Short chunks wait for the next band unless this is the last one, so chunks start at
    // multiples of 128 output lines. That is also a multiple of the 8 or 16 lines of a JPEG block
    // row.
    while (at < end && (end - at >= kBand || last)) {
      const int lines = int(std::min<int64_t>(kBand, end - at));
      msg = Emit(sink, band + size_t(at) * src.stride + x0, src.stride, int(start + at - from), lines, pStatus);
      if (msg < 0) break;
      at += lines;
    }
    // After a band that is not the last, fewer than 128 lines are left over. Together with the
    // next 128 they fit the 256 lines the buffer must have. The regions can overlap, hence
    // memmove.
    held = std::max<int64_t>(end - at, 0);
    if (held > 0) memmove(band, band + size_t(at) * src.stride, size_t(held) * src.stride);
  }
  LMJPGResetJpeg(&dec);
  return msg >= 0 && damaged != 0 ? jpgCropDone(0, damaged, pStatus) : msg;
}

// The side supplies width, pixel size, order and stride, while each block supplies its own height
// and data. The result only points into the block, which must outlive it.
Source BlockSource(const JPGCrop& side, const JpgImage* blk, bool jpeg) {
  Source s;
  s.height = blk->nImageLines;
  s.width = side.nImageWidth;
  s.bpp = side.nChannels;
  s.order = side.nChannelSeq;
  s.stride = side.nImageWidthStep;
  if (jpeg) {
    s.jfif = blk->pMemory;
    s.jfif_size = blk->nImageSize;
  } else {
    s.raw = blk->pMemory;
  }
  return s;
}

// Half open: top and left are inside, right and bottom are one past the end, so width is right -
// left and height is bottom - top.
struct Range {
  int64_t top, left, right, bottom;
};

// Content range of a side made of sources stacked top to bottom.
int64_t DetectRange(const Source* parts, int count, int64_t width, int64_t height, int bpp, int order,
                    int xres, int yres, uint8_t* band, Range* range, int64_t* pStatus) {
  // The vertical resolution alone selects both values, also for the horizontal search. At 300 the
  // distance is 3 and the factor 2.4, which gives a threshold of int(300 * 2.4 + 0.5) = 720.
  const int distance = yres <= 150 ? 1 : yres <= 400 ? 3 : 5;
  const double factor = yres <= 150 ? 0.8 : yres <= 400 ? 2.4 : 4.0;
  // One allocation holds three arrays: width columns, height rows and width reference entries,
  // with 16 spare entries at each end and 32 between neighbours. For width 100 and height 50 these
  // are entries 16 to 115, 148 to 197 and 230 to 329 out of 346. The offsets below must change
  // together with this sum.
  const size_t entries = size_t(height) + 2 * size_t(width) + 96;
  auto* arrays = static_cast<int32_t*>(AllocateMemoryInternal(nullptr, uint64_t(entries * 4), kAllocZero));
  if (entries * 4 > UINT32_MAX || arrays == nullptr) return jpgCropDone(-4001, -1012, pStatus);
  int32_t* columns = arrays + 16;
  int32_t* rows = arrays + width + 48;
  int32_t* reference = arrays + width + height + 80;
  int64_t msg = 0;
  // Side line at which the current part begins. Adding it to y puts the rows of stacked blocks
  // into one shared numbering.
  int64_t first = 0;
  for (int p = 0; p < count && msg >= 0; ++p) {
    const Source& s = parts[p];
    int32_t dec = 0;
    if (s.jfif != nullptr) {
      JPGInfo info{};
      msg = jpgGetLMMessage(LMJPGWriteJFIF(&dec, s.jfif, uint32_t(s.jfif_size), 0, &info), pStatus);
    }
    for (int64_t y = 0; msg >= 0 && y < s.height; y += kBand) {
      const int n = int(std::min<int64_t>(kBand, s.height - y));
      const uint8_t* lines = band;
      if (s.jfif != nullptr)
        msg = jpgGetLMMessage(
            LMJPGJpegDecoderStrip(&dec, band, bpp * 8, order, int32_t(y), n, int64_t(s.stride)), pStatus);
      else
        lines = s.raw + size_t(y) * s.stride;
      if (msg < 0) break;
      // With a distance of 3, a part of 131 lines ends in a band of 3 lines, which adds nothing to
      // the histograms.
      if (n <= distance) continue;  // too few lines to compare
      const int rc = jpgPositionHistogram(lines, 8, bpp, order, int(width), int(height), int64_t(s.stride), xres,
                                          yres, int(first + y), n, distance,
                                          columns, rows, reference);
      if (rc < 0) {
        JLOG(0x80000001, kUnit, "Error!!Failed: Msg=%d\n", rc);
        msg = jpgCropDone(-4005, -1015, pStatus);
      }
    }
    LMJPGResetJpeg(&dec);
    first += s.height;
  }
  if (msg >= 0) {
    // The edges start as the whole side, so an edge that the search leaves alone stays at the page
    // border.
    int l = 0, r = int(width), t = 0, b = int(height);
    // Resolutions come from the stream: thresholds beyond any count stay within int.
    const auto threshold = [&](int res) { return int(std::min(res * factor + 0.5, double(INT32_MAX))); };
    const int rc1 = jpgGetPosition(columns, int(width), distance, threshold(xres), xres, &l, &r);
    const int rc2 = jpgGetPosition(rows, int(height), distance, threshold(yres), yres, &t, &b);
    if (rc1 < 0 || rc2 < 0) {
      JLOG(0x80000001, kUnit, "Error!!Failed: nMsg=%d\n", rc1 < 0 ? rc1 : rc2);
      msg = jpgCropDone(-4005, -1015, pStatus);
    } else {
      *range = Range{t, l, r, b};
      JLOG(0x80000003, kUnit, "Get the output image range, T=%d, L=%d, R=%d, B=%d\n", t, l, r, b);
    }
  }
  FreeMemoryInternal(arrays);
  return msg;
}

// Zeroed: no byte of an earlier call's data can reach the output.
uint8_t* AllocateBand(size_t size, int64_t* pStatus) {
  // Larger sizes are refused before the allocator is called. On failure only the status is set
  // here; the callers supply the -4001 result themselves.
  auto* band = size <= UINT32_MAX
                   ? static_cast<uint8_t*>(AllocateMemoryInternal(nullptr, uint64_t(size), kAllocZero))
                   : nullptr;
  if (band == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Memory allocated failed, size=%u\n", unsigned(size));
    jpgCropDone(-4001, -1012, pStatus);
  }
  return band;
}

}  // namespace

void jpgCropConvertLine(const uint8_t* src, int src_bpp, int src_order, uint8_t* dst, int dst_bpp,
                        int dst_order, int64_t width) {
  // Equal layouts need no reordering, and memmove allows src and dst to be the same line. A
  // one-byte destination is copied as bytes too, which is right only for a one-byte source;
  // OrderBytes yields 1 in no other case.
  if (dst_bpp == 1 || (src_bpp == dst_bpp && src_order == dst_order)) {
    memmove(dst, src, size_t(width) * size_t(dst_bpp));
    return;
  }
  int32_t sp[4], dp[4];
  // If an order does not fit its pixel size the line is left unwritten and no error is returned,
  // so the drivers check the source order before they get here.
  if (!jpgChannelsFitPixel(src_bpp, src_order, sp) || !jpgChannelsFitPixel(dst_bpp, dst_order, dp)) return;
  // Front to back when pixels shrink, back to front when they grow: safe in place.
  if (dst_bpp <= src_bpp) {
    // The three channels are read before the first is written, so a swap within the same pixel
    // works in place.
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* s = src + size_t(x) * src_bpp;
      uint8_t* d = dst + size_t(x) * dst_bpp;
      const uint8_t r = s[sp[0]], g = s[sp[1]], b = s[sp[2]];
      d[dp[0]] = r;
      d[dp[1]] = g;
      d[dp[2]] = b;
    }
  } else {
    // Growing from 3 to 4 bytes in place, pixel 1 is read from bytes 3 to 5 and written to 4 to 7.
    // Going forward, pixel 0 would write into bytes 0 to 3 and could destroy the start of pixel 1.
    // The fourth byte of a pixel is not written, so it keeps what the buffer held.
    for (int64_t x = width - 1; x >= 0; --x) {
      const uint8_t* s = src + size_t(x) * src_bpp;
      uint8_t* d = dst + size_t(x) * dst_bpp;
      const uint8_t r = s[sp[0]], g = s[sp[1]], b = s[sp[2]];
      d[dp[0]] = r;
      d[dp[1]] = g;
      d[dp[2]] = b;
    }
  }
}

// The low four bits give a quality from 25 to 100 in steps of 5, and bits 4 to 6 select the
// reserve lines. 0x3F gives quality 15 * 5 + 25 = 100 and a reserve of 16. A sampling of 255 marks
// an unusable mode, which the drivers reject only when JPEG output is wanted.
JPGCropQuality jpgCropQuality(int32_t lDoOutputJpeg, int32_t quality_byte) {
  if (!lDoOutputJpeg) return {255, 1, 1};
  static const int kReserve[8] = {8, 8, 8, 16, 8, 8, 8, 8};
  return {jpgSamplingCode(quality_byte), kReserve[(quality_byte >> 4) & 7], (quality_byte & 0x0F) * 5 + 25};
}

// Converts a complete side in one call: settle the input, read its geometry, find the crop, then
// let Walk feed the encoder or the raw buffer. If *pDes is null the output is allocated here and
// handed to the caller. If *pDes equals pSrc the input is saved first. A return of 0 can still
// carry a non-zero status for damaged source data.
int64_t JPGQXJpegCrop(int32_t lNumThreads, int32_t lDoCrop, int32_t lDoInputJpeg, uint8_t* pSrc,
                      uint64_t ulJpegSizeSrc, int32_t lBitsPerPixel, int32_t lChannelSeq,
                      int64_t lSrcWidth, int64_t lSrcHeight, int64_t lSrcBytesPerLine,
                      int32_t lXResolution, int32_t lYResolution, int32_t lDoOutputJpeg,
                      int32_t lQuality, uint8_t** pDes, uint64_t* pulJpegSizeDes,
                      int32_t lDesRGBChannelSeq, int64_t* plDesWidth, int64_t* plDesHeight,
                      int64_t* plDesBytesPerLine, int64_t* pStatus) {
  jpgEncoderRun(0);
  jpgDecoderRun(0);
  const JPGCropQuality q = jpgCropQuality(lDoOutputJpeg, lQuality);
  if (pStatus == nullptr) return -4003;
  if (lNumThreads < 1) return Fail(-4003, -1007, pStatus);
  if (pSrc == nullptr || pDes == nullptr || pulJpegSizeDes == nullptr || plDesWidth == nullptr ||
      plDesHeight == nullptr || plDesBytesPerLine == nullptr)
    return Fail(-4003, -1013, pStatus);
  *pulJpegSizeDes = 0;
  *plDesWidth = *plDesHeight = *plDesBytesPerLine = 0;

  int64_t msg = jpgCropDone(0, 0, pStatus);
  uint8_t* copy = nullptr;      // input copy when the output would overwrite it
  uint8_t* band = nullptr;
  uint8_t* allocated = nullptr;  // output allocated here
  int32_t enc = 0;
  Sink sink;
  Source src;
  int64_t out_w = 0, out_h = 0, out_bpl = 0;
  int64_t damaged = 0;  // the status of damaged source data
  uint64_t jfif_size = ulJpegSizeSrc;
  bool jpeg_in = lDoInputJpeg != 0;
  const uint8_t* input = pSrc;
  // Runs once; a break leaves for the shared cleanup below, so failures after this point must
  // break rather than return.
  do {
    if (jpeg_in) {
      // The decoder interface takes a 32-bit length, so a longer stream would be cut by the cast.
      if (ulJpegSizeSrc == 0 || ulJpegSizeSrc > UINT32_MAX) {
        msg = Fail(-4003, -1007, pStatus);
        break;
      }
      if (*pDes == pSrc) {
        if ((copy = static_cast<uint8_t*>(AllocateMemory(nullptr, ulJpegSizeSrc, 0))) == nullptr) {
          msg = Fail(-4001, -1012, pStatus);
          break;
        }
        memcpy(copy, pSrc, ulJpegSizeSrc);
        input = copy;
      }
    } else {
      if (lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) {
        JLOG(0x80000001, kUnit, "Error!!Brennic Jpeg unsupported: Out=%d, Status=%d\n", -4002, -1008);
        msg = jpgCropDone(-4002, -1008, pStatus);
        break;
      }
      if (lSrcWidth < 1 || lSrcHeight < 1 || lSrcWidth > 65535 || lSrcHeight > 65535 ||
          lSrcBytesPerLine < lBitsPerPixel * lSrcWidth / 8) {
        msg = Fail(-4003, -1007, pStatus);
        break;
      }
      if (*pDes == pSrc) {
        const size_t line = (size_t(lBitsPerPixel) * size_t(lSrcWidth) + 7) / 8;
        // A page counts as long from 32 times its vertical resolution: at 300, 9600 lines are long
        // and 9599 are not. The test for a resolution below 1 comes first and also avoids a
        // division by zero.
        const bool long_page = lYResolution < 1 || double(lSrcHeight) / lYResolution >= 32.0;
        if (!long_page) copy = static_cast<uint8_t*>(AllocateMemory(nullptr, size_t(lSrcHeight) * line, 0));
        if (copy != nullptr) {
          for (int64_t y = 0; y < lSrcHeight; ++y)
            memcpy(copy + size_t(y) * line, pSrc + size_t(y) * size_t(lSrcBytesPerLine), line);
          input = copy;
          // The copy is packed without line padding, so the stride must shrink with it.
          lSrcBytesPerLine = int64_t(line);
        } else {
          // Reached for a long page or after a failed copy. The input is held as a compressed
          // stream instead, and from here on it follows the JPEG path with jfif_size as its
          // length.
          if (!long_page) JLOG(0x80000001, kUnit, "Warning!!Memory allocated failed, convert to Jpeg.\n");
          JLOG(0x80000003, kUnit, "Convert RAW image into Jpeg format.\n");
          const int order = lBitsPerPixel == 8 ? 0 : lChannelSeq;
          msg = jpgEncoder(pSrc, &copy, 1, 0x2C, lBitsPerPixel, order, lSrcWidth, lSrcHeight, lSrcBytesPerLine,
                           lXResolution, lYResolution, &jfif_size, pStatus);
          if (msg < 0) break;
          input = copy;
          jpeg_in = true;
        }
      }
    }
    if (lDoOutputJpeg && q.sampling == 255) {
      msg = Fail(-4002, -1006, pStatus);
      break;
    }
    int b = lBitsPerPixel / 8;
    int src_order = lChannelSeq;
    int out_order = b == 1 ? 0 : lDesRGBChannelSeq;
    src.stride = size_t(lSrcBytesPerLine);
    if (jpeg_in) {
      JPGInfo info{};
      msg = jpgGetJFIFImageInfo(input, jfif_size, &info, pStatus);
      if (msg < 0) break;
      if ((info.bitsPerPixel != 8 && info.bitsPerPixel != 24 && info.bitsPerPixel != 32) || info.width < 1 ||
          info.width > 65535 || info.height < 1 || info.height > 65535) {
        JLOG(0x80000001, kUnit, "Error!!Not supported mode: nBitsPerPixel=%d\n", info.bitsPerPixel);
        msg = jpgCropDone(-4002, -1014, pStatus);
        break;
      }
      // The stream's header replaces the caller's pixel size and dimensions; its resolutions do so
      // only when positive. Colour streams, 32-bit ones included, are decoded to 3 bytes in order
      // 1, and the stride is recomputed without padding.
      lBitsPerPixel = info.bitsPerPixel == 8 ? 8 : 24;
      lSrcWidth = info.width;
      lSrcHeight = info.height;
      if (info.xResolution > 0) lXResolution = info.xResolution;
      if (info.yResolution > 0) lYResolution = info.yResolution;
      b = lBitsPerPixel / 8;
      src_order = b == 1 ? 0 : 1;
      // out_order was chosen from the caller's pixel size, so it is set again for a stream that
      // turns out to be grey.
      if (b == 1) out_order = 0;
      src.stride = size_t(b) * size_t(lSrcWidth);
      src.jfif = input;
      src.jfif_size = jfif_size;
    } else {
      src.raw = input;
    }
    src.height = lSrcHeight;
    src.width = lSrcWidth;
    src.bpp = b;
    src.order = src_order;
    if (src_order < 0 || src_order > 5 || out_order < 0 || out_order > 5) {
      msg = Fail(-4002, -1006, pStatus);
      break;
    }
    if (!jpgChannelsFitPixel(b, src_order)) {
      JLOG(0x80000001, kUnit, "Error!!Jpeg failed: Out=%d, Status=%d\n", -4002, -1006);
      msg = jpgCropDone(-4002, -1006, pStatus);
      break;
    }
    // Walk needs 256 lines of the source stride, and the reserve comes on top: with a reserve of 8
    // this is 272 lines. It must follow the header step, which may have changed the stride.
    band = AllocateBand(src.stride * (2 * kBand + 2 * q.reserve), pStatus);
    if (band == nullptr) {
      msg = -4001;
      break;
    }
    Range range{0, 0, lSrcWidth, lSrcHeight};
    // For JPEG input, detection decodes the whole stream once and Walk then decodes it again with
    // a decoder of its own.
    if (lDoCrop) {
      msg = DetectRange(&src, 1, lSrcWidth, lSrcHeight, b, src_order, lXResolution, lYResolution, band, &range,
                        pStatus);
      if (msg < 0) break;
    }
    out_w = range.right - range.left;
    out_h = range.bottom - range.top;
    // JPEG output takes the source lines as they are.
    const int out_bpp = lDoOutputJpeg ? b : OrderBytes(b, out_order);
    // Emit does not convert for the encoder, so the requested output order has no effect on JPEG
    // output.
    if (lDoOutputJpeg) out_order = src_order;
    out_bpl = out_w * out_bpp;
    sink.jpeg = lDoOutputJpeg != 0;
    sink.src_bpp = b;
    sink.src_order = src_order;
    sink.out_bpp = out_bpp;
    sink.out_order = out_order;
    sink.width = out_w;
    sink.out_bpl = size_t(out_bpl);
    if (sink.jpeg) {
      msg = jpgGetLMMessage(LMJPGJpegEncoder(&enc, 0, q.sampling, q.quality, out_bpp * 8, out_order, int32_t(out_w),
                                             int32_t(out_h), lXResolution, lYResolution),
                            pStatus);
      if (msg < 0) break;
      sink.enc = enc;
    } else {
      // Raw size is known before conversion, so the buffer is allocated up front. A buffer
      // supplied by the caller must hold out_h * out_bpl bytes.
      if (*pDes == nullptr) {
        allocated = static_cast<uint8_t*>(AllocateMemory(nullptr, size_t(out_h) * size_t(out_bpl), kAllocZero));
        if (allocated == nullptr) {
          msg = Fail(-4001, -1012, pStatus);
          break;
        }
        *pDes = allocated;
      }
      sink.out = *pDes;
    }
    msg = Walk(src, range.top, range.bottom, range.left, band, sink, pStatus);
    enc = sink.enc;
    if (msg < 0) break;
    // Saved before LMJPGReadJFIF, whose own result goes into *pStatus; it is put back after the
    // loop.
    damaged = *pStatus;
    if (sink.jpeg) {
      if (*pDes == nullptr) {
        allocated = static_cast<uint8_t*>(AllocateMemory(nullptr, uint64_t(sink.size) + kOutputRoom, 0));
        if (allocated == nullptr) {
          msg = Fail(-4001, -1012, pStatus);
          break;
        }
        *pDes = allocated;
      }
      msg = jpgGetLMMessage(LMJPGReadJFIF(&enc, *pDes, sink.size), pStatus);
    }
  } while (false);
  if (msg >= 0 && damaged != 0) msg = jpgCropDone(0, damaged, pStatus);

  FreeMemory(copy);
  FreeMemoryInternal(band);
  LMJPGResetJpeg(&enc);
  // Only a buffer allocated in this call is released, and *pDes returns to null. The size outputs
  // still hold the zeros set at the start.
  if (msg < 0) {
    if (allocated != nullptr) {
      FreeMemory(allocated);
      *pDes = nullptr;
    }
  } else {
    *plDesWidth = out_w;
    *plDesHeight = out_h;
    *pulJpegSizeDes = sink.jpeg ? sink.size : 0;
    *plDesBytesPerLine = sink.jpeg ? 0 : out_bpl;
  }
  jpgEncoderStop(0);
  jpgDecoderStop(0);
  return msg;
}

// Hands out a side strip by strip, with nNowPosOfImage as the cursor kept between calls. 0 starts
// a side, and nImageHeight means it is finished. The crop range is stored in the side on the first
// call and reused later. Each JPEG strip gets its own encoder and is a stream of its own. Status
// -1036 announces more strips, but a damage status takes its place, so the cursor is the reliable
// sign.
int64_t JPGQXJpegCropStrip(int32_t lNumThreads, int32_t lDoCrop, int32_t lDoInputJpeg,
                           JPGCrop* pJPGCrop, int32_t lDoOutputJpeg, int64_t lStripHeight,
                           int32_t lQuality, uint8_t** pDes, uint64_t* pulJpegSizeDes,
                           int32_t lDesRGBChannelSeq, int64_t* plDesStripHeight,
                           int64_t* plDesWidth, int64_t* plDesHeight, int64_t* plDesBytesPerLine,
                           int64_t* pStatus) {
  // For JPEG, a height of 0 or out of range becomes 65520. For raw, 0 is kept and means no limit
  // beyond the end of the block and of the range.
  if (lDoOutputJpeg)
    lStripHeight = lStripHeight >= 1 && lStripHeight <= kMaxStrip ? lStripHeight : kMaxStrip;
  else
    lStripHeight = std::clamp<int64_t>(lStripHeight, 0, kMaxStrip);
  if (pJPGCrop == nullptr) return Fail(-4003, -1013, pStatus);
  JPGCrop& side = *pJPGCrop;
  const JPGCropQuality q = jpgCropQuality(lDoOutputJpeg, lQuality);
  const int b = side.nChannels, src_order = side.nChannelSeq;
  const int out_order = b == 1 ? 0 : lDesRGBChannelSeq;
  const int out_bpp = b == 1 ? 1 : (out_order == 2 || out_order == 4 || out_order == 5) ? 4 : b;
  // A new side begins with the full page as its range, which also discards the range of an earlier
  // run. Detection below may narrow it.
  if (side.nNowPosOfImage == 0) {
    side.nRangeTop = side.nRangeLeft = 0;
    side.nRangeRight = side.nRangeWidth = side.nImageWidth;
    side.nRangeBottom = side.nRangeHeight = side.nImageHeight;
    side.nRangeWidthStep = side.nImageWidthStep;
  } else if (side.nNowPosOfImage >= side.nRangeBottom) {
    side.nNowPosOfImage = side.nImageHeight;
    return jpgCropDone(0, 0, pStatus);
  }
  if (pStatus == nullptr) return -4003;
  if (lNumThreads < 1) return Fail(-4003, -1007, pStatus);
  if (side.pFirst == nullptr || side.pFirst->pMemory == nullptr || pDes == nullptr ||
      plDesStripHeight == nullptr || plDesWidth == nullptr || plDesHeight == nullptr)
    return Fail(-4003, -1013, pStatus);
  if (!lDoInputJpeg) {
    const int bits = side.nDepth * side.nChannels;
    if (bits != 8 && bits != 24 && bits != 32) {
      JLOG(0x80000001, kUnit, "Error!!Brennic Jpeg unsupported: Out=%d, Status=%d\n", -4002, -1008);
      return jpgCropDone(-4002, -1008, pStatus);
    }
    if (side.nImageWidth < 1 || side.nImageHeight < 1 ||
        side.nImageWidthStep < size_t(bits) * size_t(side.nImageWidth) / 8)
      return Fail(-4003, -1007, pStatus);
  }
  if (lDoOutputJpeg && pulJpegSizeDes == nullptr) return Fail(-4003, -1013, pStatus);
  if (lDoOutputJpeg && q.sampling == 255) return Fail(-4003, -1007, pStatus);
  if (!lDoOutputJpeg && plDesBytesPerLine == nullptr) return Fail(-4003, -1013, pStatus);
  if (!jpgChannelsFitPixel(b, src_order) || out_order < 0 || out_order > 5) {
    JLOG(0x80000001, kUnit, "Error!!Jpeg failed: Out=%d, Status=%d\n", -4002, -1006);
    return jpgCropDone(-4002, -1006, pStatus);
  }
  uint8_t* band = AllocateBand(side.nImageWidthStep * (2 * kBand + 2 * q.reserve + 32), pStatus);
  if (band == nullptr) return -4001;

  // Restored on failure, so a repeated call starts at the same strip. If that is position 0, the
  // range is detected again.
  const int32_t start_pos = side.nNowPosOfImage;
  int64_t msg = jpgCropDone(0, 0, pStatus);
  uint8_t* allocated = nullptr;
  int32_t enc = 0;
  int64_t strip = 0;
  uint32_t jfif_size = 0;
  do {
    if (lDoCrop && side.nNowPosOfImage == 0) {
      // The range is in side coordinates, so the blocks are all examined together even though this
      // call outputs lines from just one.
      std::vector<Source> parts;
      for (const JpgImage* blk = side.pFirst; blk != nullptr; blk = blk->pNextImage)
        parts.push_back(BlockSource(side, blk, lDoInputJpeg != 0));
      Range range{};
      {
        msg = DetectRange(parts.data(), int(parts.size()), side.nImageWidth, side.nImageHeight, b, src_order, side.nResolutionX,
                          side.nResolutionY, band, &range, pStatus);
        if (msg < 0) break;
        side.nRangeTop = int32_t(range.top);
        side.nRangeLeft = int32_t(range.left);
        side.nRangeRight = int32_t(range.right);
        side.nRangeBottom = int32_t(range.bottom);
        side.nRangeWidth = side.nRangeRight - side.nRangeLeft;
        side.nRangeHeight = side.nRangeBottom - side.nRangeTop;
        side.nRangeWidthStep = size_t(b) * size_t(side.nRangeWidth);
      }
    }
    JLOG(0x80000003, kUnit, "Get the output image range, T=%d, L=%d, R=%d, B=%d\n", side.nRangeTop,
         side.nRangeLeft, side.nRangeRight, side.nRangeBottom);
    // The block holding the first line still to hand out.
    const int64_t pos = std::max(side.nNowPosOfImage, side.nRangeTop);
    JpgImage* blk = side.nImageStripNum >= 1 ? side.pFirst : nullptr;
    int64_t blk_first = 0;
    // Ends with blk_first as the side line where the block starts. With blocks of 1000 lines and
    // pos = 1500, blk_first is 1000 and start is 500, so the strip has at most 500 lines. A strip
    // does not cross into the next block and may be shorter than requested.
    while (blk != nullptr && blk_first + blk->nImageLines <= pos) {
      blk_first += blk->nImageLines;
      blk = blk->pNextImage;
    }
    if (blk == nullptr || blk->pMemory == nullptr) {
      msg = Fail(-4003, -1007, pStatus);
      break;
    }
    const int64_t start = pos - blk_first;
    strip = blk->nImageLines - start;
    if (lStripHeight != 0) strip = std::min(strip, lStripHeight);
    strip = std::min<int64_t>(strip, side.nRangeBottom - pos);
    // Only an empty range leads here, since the block has at least one line from start on. The
    // side is marked finished and the result is success.
    if (strip < 1) {
      side.nNowPosOfImage = side.nImageHeight;
      break;
    }
    const size_t out_bpl = size_t(side.nRangeWidth) * size_t(lDoOutputJpeg ? b : out_bpp);
    Sink sink;
    sink.jpeg = lDoOutputJpeg != 0;
    sink.src_bpp = b;
    sink.src_order = src_order;
    sink.out_bpp = lDoOutputJpeg ? b : out_bpp;
    sink.out_order = lDoOutputJpeg ? src_order : out_order;
    sink.width = side.nRangeWidth;
    sink.out_bpl = out_bpl;
    if (sink.jpeg) {
      msg = jpgGetLMMessage(LMJPGJpegEncoder(&enc, 0, q.sampling, q.quality, b * 8, src_order, side.nRangeWidth,
                                             int32_t(strip), side.nResolutionX, side.nResolutionY),
                            pStatus);
      if (msg < 0) {
        JLOG(0x80000001, kUnit, "Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", enc, int(msg),
             int(*pStatus));
        break;
      }
      sink.enc = enc;
    } else if (*pDes == nullptr) {
      // Up to 32 MiB; a larger strip ends earlier, 512 lines at a time.
      const int64_t first_strip = strip;
      int64_t end = start + strip;
      while (true) {
        const size_t size = size_t(strip + 16) * out_bpl;
        if (size <= 0x2000000 &&
            (allocated = static_cast<uint8_t*>(AllocateMemory(nullptr, size, kAllocZero))) != nullptr)
          break;
        // The end moves up 512 lines and down to a multiple of 16. With start 0, 10000 lines and
        // 7500 bytes per line, the first size is 10016 * 7500 = 75120000 bytes. After eleven steps
        // 4368 lines remain and 4384 * 7500 = 32880000 fits. The lines cut off come with the next
        // call, because the cursor advances by the final strip.
        const int64_t next = (end - 512) / 16 * 16;
        // Shrinking stops before the strip falls to 2048 lines or fewer. The current size is then
        // tried a last time, even above 32 MiB.
        if (next <= start + 2048) {
          allocated = static_cast<uint8_t*>(AllocateMemory(nullptr, size, kAllocZero));
          break;
        }
        end = next;
        strip = end - start;
      }
      if (allocated == nullptr) {
        msg = Fail(-4001, -1012, pStatus);
        break;
      }
      if (strip != first_strip)
        JLOG(0x80000001, kUnit,
             "Warning!! Change output image size. Because of memory allocated failed!! nDesStripHeight Org=%d, "
             "Final=%d\n",
             int(first_strip), int(strip));
      *pDes = allocated;
    }
    sink.out = *pDes;
    const Source src = BlockSource(side, blk, lDoInputJpeg != 0);
    JLOG(0x80000003, kUnit, "Save output image with RAW. Send output image...\n");
    // Positions are lines within the block. A JPEG block is decoded from its first line on each
    // call, so many small strips of one tall block repeat that work.
    msg = Walk(src, start, start + strip, side.nRangeLeft, band, sink, pStatus);
    enc = sink.enc;
    if (msg < 0) break;
    const int64_t damaged = *pStatus;
    if (sink.jpeg) {
      jfif_size = sink.size;
      if (*pDes == nullptr) {
        allocated = static_cast<uint8_t*>(AllocateMemory(nullptr, uint64_t(jfif_size) + kOutputRoom, 0));
        if (allocated == nullptr) {
          msg = Fail(-4001, -1012, pStatus);
          break;
        }
        *pDes = allocated;
      }
      msg = jpgGetLMMessage(LMJPGReadJFIF(&enc, *pDes, jfif_size), pStatus);
      if (msg < 0) break;
    }
    // Damaged data are reported before the strips to come.
    side.nNowPosOfImage = int32_t(strip + pos);
    // The cursor already points past this strip. Below the range bottom more strips follow;
    // otherwise it jumps to nImageHeight, skipping the cropped lines at the foot of the page.
    if (side.nNowPosOfImage < side.nRangeBottom) {
      msg = jpgCropDone(0, damaged != 0 ? damaged : -1036, pStatus);
    } else {
      side.nNowPosOfImage = side.nImageHeight;
      msg = jpgCropDone(0, damaged, pStatus);
    }
    JLOG(0x80000003, kUnit, "Send output image finished...nNowPosOfImage=%d\n", side.nNowPosOfImage);
  } while (false);

  FreeMemoryInternal(band);
  LMJPGResetJpeg(&enc);
  // Undoes the call: the cursor goes back and a buffer allocated here is released. A buffer that
  // came from the caller stays in place.
  if (msg < 0) {
    side.nNowPosOfImage = start_pos;
    if (allocated != nullptr) {
      FreeMemory(allocated);
      *pDes = nullptr;
    }
    strip = 0;
  }
  *plDesStripHeight = msg < 0 ? 0 : strip;
  *plDesWidth = msg < 0 ? 0 : side.nRangeWidth;
  *plDesHeight = msg < 0 ? 0 : side.nRangeHeight;
  // JPEG output reports a stream size and 0 bytes per line; raw output does the reverse. The
  // height reported above is that of the whole range, while the strip height tells how many lines
  // this call produced.
  if (lDoOutputJpeg) {
    *pulJpegSizeDes = msg < 0 ? 0 : jfif_size;
    if (plDesBytesPerLine != nullptr) *plDesBytesPerLine = 0;
  } else {
    if (pulJpegSizeDes != nullptr) *pulJpegSizeDes = 0;
    *plDesBytesPerLine = msg < 0 ? 0 : int64_t(side.nRangeWidth) * out_bpp;
  }
  return msg;
}
