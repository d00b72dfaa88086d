// YCbCr to RGB conversion of decoded lines into the caller's pixel layout.
#include <cstring>
#include <pthread.h>

#include "jpg_internal.h"

namespace {

pthread_once_t tables_once = PTHREAD_ONCE_INIT;
// Shares of Cb and Cr in red, green and blue with 12 fraction bits, by sample value.
int32_t cr_r[256], cb_g[256], cr_g[256], cb_b[256];

void BuildTables() {
  const int s = 12;
  const auto fix = [s](double c) { return int32_t(c * double(1 << s) + 0.5); };  // truncated
  const int32_t k_cb_b = fix(1.772), k_cb_g = fix(-0.34414), k_cr_r = fix(1.402),
                k_cr_g = fix(-0.71414);
  for (int v = 0; v < 256; ++v) {
    cr_r[v] = (v - 128) * k_cr_r;
    cb_g[v] = (v - 128) * k_cb_g;
    cr_g[v] = (v - 128) * k_cr_g;
    cb_b[v] = (v - 128) * k_cb_b;
  }
}

inline uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

inline void ConvertPixel(const uint8_t* s, uint8_t* d, int pr, int pg, int pb) {
  const int y = s[0], cb = s[1], cr = s[2];
  const int r = y + (cr_r[cr] >> 12);
  const int g = y + ((cb_g[cb] + cr_g[cr]) >> 12);
  const int b = y + (cb_b[cb] >> 12);
  d[pr] = Clamp(r);
  d[pg] = Clamp(g);
  d[pb] = Clamp(b);
}

}  // namespace

int jpgConvertYCbCrToRGB(int no_transform, const uint8_t* src, uint8_t* dst, int precision,
                         int components, int out_bpp, int seq, int width, int src_lines,
                         size_t src_stride, int dst_width, int dst_lines, size_t dst_stride,
                         int shift) {
  (void)shift;
  if (src == nullptr || dst == nullptr) {
    JLOG(0x80000001, "./JPGDecoder", "Error (!pSrc || !pDst)!!MSGOut: %d\n", JPGMsg_BadArg);
    return JPGMsg_BadArg;
  }
  const bool plain = components == 1 || (components == 3 && no_transform && out_bpp == 3 &&
                                         (seq == 0 || seq == 1));
  if (components == 1 && out_bpp != 1) return JPGMsg_Unsupported;
  if (plain) {
    if (src != dst) {
      const int lines = src_lines < dst_lines ? src_lines : dst_lines;
      const size_t n = src_stride < dst_stride ? src_stride : dst_stride;
      for (int y = 0; y < lines; ++y) memmove(dst + size_t(y) * dst_stride, src + size_t(y) * src_stride, n);
    }
    return JPGMsg_Ok;
  }
  if (components != 3 || (out_bpp != 3 && out_bpp != 4) || precision != 8)
    return JPGMsg_Unsupported;
  const int width_px = width < dst_width ? width : dst_width;
  const int lines = src_lines < dst_lines ? src_lines : dst_lines;
  if (width_px <= 0 || lines <= 0) return JPGMsg_Ok;
  int32_t pos[4];
  const int rc = jpgGetRGBChannelSequence(out_bpp, seq, pos);
  if (rc < 0) return rc;
  pthread_once(&tables_once, BuildTables);
  const size_t out_step = size_t(out_bpp);
  if (out_step > 3 || dst_stride > src_stride) {
    // Output pixels are wider: run backward so that no unread sample is overwritten.
    for (int y = lines - 1; y >= 0; --y) {
      const uint8_t* s = src + size_t(y) * src_stride;
      uint8_t* d = dst + size_t(y) * dst_stride;
      for (int x = width_px - 1; x >= 0; --x) {
        uint8_t px[3] = {s[size_t(x) * 3], s[size_t(x) * 3 + 1], s[size_t(x) * 3 + 2]};
        ConvertPixel(px, d + size_t(x) * out_step, pos[0], pos[1], pos[2]);
      }
    }
  } else {
    for (int y = 0; y < lines; ++y) {
      const uint8_t* s = src + size_t(y) * src_stride;
      uint8_t* d = dst + size_t(y) * dst_stride;
      for (int x = 0; x < width_px; ++x) {
        uint8_t px[3] = {s[size_t(x) * 3], s[size_t(x) * 3 + 1], s[size_t(x) * 3 + 2]};
        ConvertPixel(px, d + size_t(x) * out_step, pos[0], pos[1], pos[2]);
      }
    }
  }
  return JPGMsg_Ok;
}
