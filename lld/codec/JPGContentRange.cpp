// Content-range detection: per-column and per-line counts of content pixels, and
// the first and last position whose neighbourhood holds enough of them.
#include <cstdlib>

#include "crop_internal.h"

namespace {

constexpr const char* kUnit = "./JPGInfoSettings";

// Green counts double, so 10, 20 and 30 give (10 + 40 + 30) / 4 = 20, and the result stays within
// 0 to 255.
inline int Brightness(const uint8_t* px, int bpp, const int32_t* pos) {
  if (bpp == 1) return px[0];
  return (px[pos[0]] + 2 * px[pos[1]] + px[pos[2]]) / 4;
}

struct Zone {
  int mean = 0, spread = 0;
};

// The spread is the rounded variance, not its square root. An empty range yields zeros, which
// would pass for a flat dark zone, so the caller checks the width first.
Zone Measure(const int32_t* reference, int from, int to) {
  Zone z;
  const int k = to - from;
  if (k <= 0) return z;
  int64_t sum = 0;
  for (int x = from; x < to; ++x) sum += reference[x];
  z.mean = int((sum + k / 2) / k);
  int64_t sq = 0;
  for (int x = from; x < to; ++x) sq += int64_t(reference[x] - z.mean) * (reference[x] - z.mean);
  z.spread = int((sq + k / 2) / k);
  return z;
}

}  // namespace

int jpgPositionHistogram(const uint8_t* band, int bits, int bpp, int order, int width, int height,
                         int64_t bpl, int xres, int yres, int start, int lines, int distance,
                         int32_t* columns, int32_t* rows, int32_t* reference) {
  JLOG(0x80000004, kUnit, "In\n");
  // Without a line at this distance below start there is nothing to compare. This success comes
  // before the argument checks and leaves the counts untouched.
  if (start >= height - distance) return JPGMsg_Ok;
  if (band == nullptr || bits != 8 || (bpp != 1 && bpp != 3 && bpp != 4) || width <= 0 || height <= 0 ||
      xres <= 0 || yres <= 0 || lines <= 0 || distance <= 0 || start < 0 || distance >= lines ||
      bpl < int64_t(width) * bpp || columns == nullptr || rows == nullptr)
    return JPGMsg_BadArg;
  int32_t pos[4] = {0, 1, 2, 3};
  if (bpp > 1 && !jpgChannelsFitPixel(bpp, order, pos)) return JPGMsg_BadArg;
  const int top = int(yres * 0.05 + 0.5);
  const bool top_test = top > 0 && reference != nullptr;
  const int n = lines < height - start ? lines : height - start;
  // The reference line is built from the band at start 0 and reused by later bands, so that band
  // must come first. The caller keeps the array between calls and zeroes it beforehand, because
  // brightness is added to it.
  if (start == 0 && top_test) {
    const int ref_lines = top < n ? top : n;
    for (int r = 0; r < ref_lines; ++r)
      for (int x = 0; x < width; ++x) reference[x] += Brightness(band + r * bpl + int64_t(x) * bpp, bpp, pos);
    for (int x = 0; x < width; ++x) reference[x] = (reference[x] + ref_lines / 2) / ref_lines;
    const int m1 = int(xres * 0.8 + 0.5), m2 = int(xres * 0.6 + 0.5);
    // This bound keeps both zones non-empty. With xres 300, m1 is 240 and m2 is 180, so the width
    // must exceed 1320.
    if (4 * int64_t(m1) + 2 * int64_t(m2) < width) {  // resolutions come from the stream
      const Zone left = Measure(reference, m1, width / 2 - m2);
      const Zone right = Measure(reference, width / 2 + m2, width - m1);
      bool mark = true;
      int level = 0;
      if (right.spread < 140) {
        level = right.mean;
        // Two flat zones with means 200 and 210 give level 205; when the means differ by more than
        // 23 the left one wins.
        if (left.spread < 140) level = std::abs(left.mean - right.mean) <= 23 ? (left.mean + right.mean) / 2 : left.mean;
      } else if (left.spread < 140) {
        level = left.mean;
      } else {
        mark = false;
      }
      // Columns far from the level get -1, which no average can equal, and the pixel test below
      // then skips the reference for them.
      if (mark)
        for (int x = 0; x < width; ++x)
          if (std::abs(reference[x] - level) > 23) reference[x] = -1;
    }
  }
  for (int r = 0; r < n; ++r) {
    const uint8_t* line = band + r * bpl;
    // The last lines of the band have no partner within it and can count through the reference
    // alone.
    const bool below = r < n - distance;
    if (!below && !top_test) continue;
    int32_t count = 0;
    for (int x = 0; x < width; ++x) {
      const int v = Brightness(line + int64_t(x) * bpp, bpp, pos);
      bool content = top_test && reference[x] != -1 && std::abs(v - reference[x]) >= 40;
      if (!content && below)
        content = std::abs(v - Brightness(line + distance * bpl + int64_t(x) * bpp, bpp, pos)) >= 20;
      if (content) {
        ++columns[x];
        ++count;
      }
    }
    rows[start + r] += count;
  }
  return JPGMsg_Ok;
}

int jpgGetPosition(const int32_t* count, int length, int half_window, int threshold, int min_span,
                   int* first, int* end) {
  JLOG(0x80000004, kUnit, "In\n");
  if (count == nullptr || length < 1 || half_window < 0 || threshold < 0 || min_span < 1 || first == nullptr ||
      end == nullptr) {
    if (first != nullptr) *first = 0;
    if (end != nullptr) *end = length;
    return JPGMsg_BadArg;
  }
  int lo = -1, hi = -1;
  for (int p = 0; p < length; ++p) {
    int64_t sum = count[p];
    // The caller must provide half_window readable entries before count[0] and after count[length
    // - 1].
    for (int j = 1; j <= half_window; ++j) sum += int64_t(count[p - j]) + count[p + j];
    // Counts 0, 0, 5, 6, 0 between zero margins, with half_window 1 and threshold 10, qualify at
    // positions 2 and 3, giving first 2 and an exclusive end of 4.
    if (sum >= threshold) {
      if (lo < 0) lo = p;
      hi = p + 1;
    }
  }
  // A missing or too short range becomes the full length, the same answer bad arguments get above.
  if (lo < 0 || hi - lo < min_span) {
    lo = 0;
    hi = length;
  }
  *first = lo;
  *end = hi;
  JLOG(0x80000004, kUnit, "nPos1=%d, nPos2=%d\n", lo, hi);
  return JPGMsg_Ok;
}
