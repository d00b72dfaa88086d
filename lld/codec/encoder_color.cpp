// RGB to YCbCr tables, edge filling and cutting an MCU into component blocks.
#include <cstring>
#include <pthread.h>

#include "jpg_internal.h"

namespace {

pthread_once_t color_once = PTHREAD_ONCE_INIT;
int32_t color_tables[9][256];

void BuildColorTables();

}  // namespace

// Tables 0 to 2 hold the red share of Y, Cb and Cr, 3 to 5 the green and 6 to 8 the blue, with
// shift fraction bits.
void jpgCreateRGBToYCbCr(int32_t (*tables)[256], int shift) {
  static const double kCoef[9] = {0.299,  -0.16876, 0.5,   0.587,   -0.33124,
                                  -0.41868, 0.114,  0.5,   -0.08132};
  for (int t = 0; t < 9; ++t) {
    // Adding 0.5 rounds positive factors to nearest but pulls negative ones upwards: at shift 12,
    // 0.299 gives 1225 and -0.16876 (-691.2) gives -690.
    const int32_t a = int32_t(kCoef[t] * double(1 << shift) + 0.5);  // truncated
    // The chroma bias sits in the blue tables alone, so a sum gains 128 once, which jpgSampling_C3
    // takes off again.
    const int32_t offset = (t == 7 || t == 8) ? (128 << shift) : 0;
    for (int v = 0; v < 256; ++v) tables[t][v] = v * a + offset;
  }
}

namespace {
void BuildColorTables() { jpgCreateRGBToYCbCr(color_tables, 12); }
}  // namespace

const int32_t (*jpgEncoderColorTables())[256] {
  // Concurrent first callers wait here until the tables are complete.
  pthread_once(&color_once, BuildColorTables);
  return color_tables;
}

void jpgSetBuffer(const uint8_t* src, uint8_t* dst, int, int bpp, int width, int rows,
                  size_t src_stride, int padded_width, int padded_rows, size_t dst_stride) {
  const size_t row_bytes = size_t(width) * size_t(bpp);
  for (int y = 0; y < rows; ++y) {
    uint8_t* out = dst + size_t(y) * dst_stride;
    memcpy(out, src + size_t(y) * src_stride, row_bytes);
    // Needs a width of at least 1, or this points before the row.
    const uint8_t* last = out + row_bytes - bpp;
    for (int x = width; x < padded_width; ++x)
      memcpy(out + size_t(x) * size_t(bpp), last, size_t(bpp));  // the whole pixel
  }
  for (int y = rows < 1 ? 1 : rows; y < padded_rows; ++y)
    memcpy(dst + size_t(y) * dst_stride, dst + size_t(y - 1) * dst_stride, dst_stride);
}

void jpgSampling_C1(const uint8_t* pixel, JPGBlockArea* area, size_t stride, int mcu_w,
                    int mcu_h) {
  int32_t* coef = area[0].lCoef;
  for (int by = 0; by < mcu_h; by += 8)
    for (int bx = 0; bx < mcu_w; bx += 8) {
      const uint8_t* row = pixel + size_t(by) * stride + size_t(bx);
      for (int y = 0; y < 8; ++y, row += stride)
        for (int x = 0; x < 8; ++x) *coef++ = int32_t(row[x]) - 128;
    }
}

void jpgSampling_C3(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                    const int32_t* positions, size_t stride, int mcu_w, int mcu_h,
                    const int32_t (*tables)[256], int shift, const uint8_t* hrep,
                    const uint8_t* vrep) {
  const int pr = positions[0], pg = positions[1], pb = positions[2];
  for (int c = 0; c < 3; ++c) {
    const int h = hrep[c], v = vrep[c];
    int32_t* coef = area[c].lCoef;
    const int32_t* t_r = tables[c];
    const int32_t* t_g = tables[3 + c];
    const int32_t* t_b = tables[6 + c];
    const int channel = positions[c];
    // Subsampling takes one pixel out of h by v without averaging: a 16 by 16 MCU gives four
    // blocks at h = v = 1, one at h = v = 2.
    for (int by = 0; by < mcu_h; by += 8 * v)
      for (int bx = 0; bx < mcu_w; bx += 8 * h)
        for (int y = 0; y < 8; ++y) {
          const uint8_t* p = pixel + size_t(by + y * v) * stride + size_t(bx) * size_t(bpp);
          const size_t step = size_t(h) * size_t(bpp);
          if (no_transform) {
            for (int x = 0; x < 8; ++x, p += step) *coef++ = int32_t(p[channel]) - 128;
          } else {
            // White at shift 12 gives Y = 255 * (1225 + 2404 + 467) >> 12 = 255, stored as 127.
            for (int x = 0; x < 8; ++x, p += step)
              *coef++ = ((t_r[p[pr]] + t_g[p[pg]] + t_b[p[pb]]) >> shift) - 128;
          }
        }
  }
}
