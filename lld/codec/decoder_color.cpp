// Upsampling of component rows and YCbCr to RGB conversion into the caller's pixels.
#include <pthread.h>

#include <cstring>

#include "jpg_internal.h"
#include "stages.h"

namespace {

// Turns rows of three component planes, or one gray plane, into interleaved pixels in the caller's
// buffer. jpgConvertYCbCrToRGB checks the request, then either stores the samples unconverted or
// calls the colour stage held by jpgStages(). jpgYCbCrToRGB is the portable conversion, which the
// vector versions also fall back on when jpgVectorLayout refuses a layout. Below it, Convert picks
// a loop specialised for the sampling, or a general one. The lookup tables are filled once by
// jpgYCbCrToRGB before a converting loop reads them.
pthread_once_t tables_once = PTHREAD_ONCE_INIT;
// Shares of Cb and Cr in red, green and blue with 12 fraction bits, by sample value.
int32_t cr_r[256], cb_g[256], cr_g[256], cb_b[256];
// Sample clamp by table: index value + 256 for values -256 to 767.
uint8_t range_limit[1024];

void BuildTables() {
  const int32_t k_cb_b = kYccCbB, k_cb_g = kYccCbG, k_cr_r = kYccCrR, k_cr_g = kYccCrG;
  for (int i = 0; i < 1024; ++i) range_limit[i] = uint8_t(i < 256 ? 0 : i > 511 ? 255 : i - 256);
  for (int v = 0; v < 256; ++v) {
    cr_r[v] = (v - 128) * k_cr_r;
    cb_g[v] = (v - 128) * k_cb_g;
    cr_g[v] = (v - 128) * k_cr_g;
    cb_b[v] = (v - 128) * k_cb_b;
  }
}

inline uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

struct Layout {
  int step;        // output bytes per pixel
  int32_t pos[3];  // byte of red, green, blue (or of components 0, 1, 2 untransformed)
};

// Byte stores may alias anything, so positions arrive as plain values.
template <bool Transform>
inline void Pixel(int y, int cb, int cr, uint8_t* d, int p0, int p1, int p2) {
  if (Transform) {
    d[p0] = Clamp(y + (cr_r[cr] >> 12));
    // The two green products are added before the shift, so their sum is rounded down once. The
    // vector versions do the same, and shifting each product alone could give a value one lower.
    d[p1] = Clamp(y + ((cb_g[cb] + cr_g[cr]) >> 12));
    d[p2] = Clamp(y + (cb_b[cb] >> 12));
  } else {
    d[p0] = uint8_t(y);
    d[p1] = uint8_t(cb);
    d[p2] = uint8_t(cr);
  }
}

template <bool Transform>
inline void Put(int y, int tr, int tg, int tb, int cb, int cr, uint8_t* d, int p0, int p1,
                int p2) {
  if (Transform) {
    // lim points at the entry for the value y, so each term indexes from there, and y + term has
    // to stay within -256 to 767. For y = 200 and a term of 100 the index is 256 + 200 + 100 =
    // 556, which holds 255.
    const uint8_t* lim = range_limit + 256 + y;
    d[p0] = lim[tr];
    d[p1] = lim[tg];
    d[p2] = lim[tb];
  } else {
    d[p0] = uint8_t(y);
    d[p1] = uint8_t(cb);
    d[p2] = uint8_t(cr);
  }
}

// NR output lines sharing one chroma line; chroma every HR pixels. The chroma terms
// of one sample serve its HR x NR pixels.
template <bool Transform, int HR, int NR>
void LineGroup(const uint8_t* const* py, uint8_t* const* d, const uint8_t* pcb,
               const uint8_t* pcr, int width, int step, int p0, int p1, int p2) {
  int x = 0, cx = 0;
  // Without the transform the terms are zero and Put ignores them, so that path works even if the
  // tables were never built.
  const auto terms = [&](int cb, int cr, int* tr, int* tg, int* tb) {
    *tr = Transform ? cr_r[cr] >> 12 : 0;
    *tg = Transform ? (cb_g[cb] + cr_g[cr]) >> 12 : 0;
    *tb = Transform ? cb_b[cb] >> 12 : 0;
  };
  for (; x + HR <= width; x += HR, ++cx) {
    const int cb = pcb[cx], cr = pcr[cx];
    int tr, tg, tb;
    terms(cb, cr, &tr, &tg, &tb);
    for (int r = 0; r < NR; ++r)
      for (int q = 0; q < HR; ++q)
        Put<Transform>(py[r][x + q], tr, tg, tb, cb, cr, d[r] + size_t(x + q) * size_t(step), p0,
                       p1, p2);
  }
  // A width that is no multiple of HR leaves pixels that share one more chroma sample. With HR 2
  // and width 5 the loop above covers pixels 0 to 3 and leaves cx at 2, so pixel 4 takes chroma
  // sample 2.
  if (x < width) {
    const int cb = pcb[cx], cr = pcr[cx];
    int tr, tg, tb;
    terms(cb, cr, &tr, &tg, &tb);
    for (int r = 0; r < NR; ++r)
      for (int q = x; q < width; ++q)
        Put<Transform>(py[r][q], tr, tg, tb, cb, cr, d[r] + size_t(q) * size_t(step), p0, p1, p2);
  }
}

// Luma at full rate, both chroma components every HR pixels and VR lines.
template <bool Transform, int HR, int VR>
void Rows(const uint8_t* const* p, const size_t* s, int width, int lines, uint8_t* dst,
          size_t dst_stride, const Layout& o) {
  const int p0 = o.pos[0], p1 = o.pos[1], p2 = o.pos[2], step = o.step;
  for (int y = 0; y < lines; y += VR) {
    const uint8_t* pcb = p[1] + size_t(y / VR) * s[1];
    const uint8_t* pcr = p[2] + size_t(y / VR) * s[2];
    // Entry 1 of py and d is read only by the two-line group below.
    const uint8_t* py[2] = {p[0] + size_t(y) * s[0], p[0] + size_t(y + 1) * s[0]};
    uint8_t* d[2] = {dst + size_t(y) * dst_stride, dst + size_t(y + 1) * dst_stride};
    if (VR == 2 && y + 1 < lines)
      LineGroup<Transform, HR, 2>(py, d, pcb, pcr, width, step, p0, p1, p2);
    else
      LineGroup<Transform, HR, 1>(py, d, pcb, pcr, width, step, p0, p1, p2);
  }
}

// Any other sampling: each component at its own rate.
template <bool Transform>
void RowsAny(const uint8_t* const* p, const size_t* s, const uint8_t* hrep, const uint8_t* vrep,
             int width, int lines, uint8_t* dst, size_t dst_stride, const Layout& o) {
  const int p0 = o.pos[0], p1 = o.pos[1], p2 = o.pos[2], step = o.step;
  // hrep and vrep say how many output pixels and lines one sample covers. They are divisors here,
  // so none may be zero. With hrep 4, pixels 4 to 7 read sample 1.
  const int h0 = hrep[0], h1 = hrep[1], h2 = hrep[2];
  for (int y = 0; y < lines; ++y) {
    const uint8_t* r0 = p[0] + size_t(y / vrep[0]) * s[0];
    const uint8_t* r1 = p[1] + size_t(y / vrep[1]) * s[1];
    const uint8_t* r2 = p[2] + size_t(y / vrep[2]) * s[2];
    uint8_t* d = dst + size_t(y) * dst_stride;
    for (int x = 0; x < width; ++x, d += step)
      Pixel<Transform>(r0[x / h0], r1[x / h1], r2[x / h2], d, p0, p1, p2);
  }
}

template <bool Transform>
void Convert(const uint8_t* const* p, const size_t* s, const uint8_t* hrep, const uint8_t* vrep,
             int width, int lines, uint8_t* dst, size_t dst_stride, const Layout& o) {
  const bool luma_full = hrep[0] == 1 && vrep[0] == 1;
  const bool chroma_same = hrep[1] == hrep[2] && vrep[1] == vrep[2];
  if (luma_full && chroma_same) {
    // The key holds the horizontal repeat in its tens and the vertical one in its units, so 21
    // means chroma every 2 pixels on every line. A repeat of 4 by 1 gives 41 and falls through to
    // the general loop, which follows the same sample mapping but looks up the terms for each
    // pixel.
    const int key = hrep[1] * 10 + vrep[1];
    switch (key) {
      case 11: return Rows<Transform, 1, 1>(p, s, width, lines, dst, dst_stride, o);
      case 21: return Rows<Transform, 2, 1>(p, s, width, lines, dst, dst_stride, o);
      case 12: return Rows<Transform, 1, 2>(p, s, width, lines, dst, dst_stride, o);
      case 22: return Rows<Transform, 2, 2>(p, s, width, lines, dst, dst_stride, o);
      default: break;
    }
  }
  RowsAny<Transform>(p, s, hrep, vrep, width, lines, dst, dst_stride, o);
}

}  // namespace

// Decides whether the vector loops can handle a request and inverts pos for them: slot_of[j]
// becomes the channel stored in byte j of a pixel. For step 4 and pos {2, 1, 0} the result is {2,
// 1, 0, 3}. After a false return slot_of may be unset or partly filled and must not be used.
bool jpgVectorLayout(const uint8_t* hrep, const uint8_t* vrep, int step, const int32_t* pos,
                     int* slot_of) {
  const int hr = hrep[1], vr = vrep[1];
  if (hrep[0] != 1 || vrep[0] != 1 || hrep[2] != hr || vrep[2] != vr || hr < 1 || hr > 2 ||
      vr < 1 || vr > 2 || (step != 3 && step != 4))
    return false;
  // The value 3 marks a byte without a channel. It also lets the check below refuse two channels
  // placed on the same byte.
  for (int j = 0; j < 4; ++j) slot_of[j] = 3;
  for (int c = 0; c < 3; ++c) {
    if (pos[c] < 0 || pos[c] >= step || slot_of[pos[c]] != 3) return false;
    slot_of[pos[c]] = c;
  }
  return true;
}

void jpgYCbCrToRGB(const uint8_t* const* planes, const size_t* strides, const uint8_t* hrep,
                   const uint8_t* vrep, int width, int lines, uint8_t* dst, size_t dst_stride,
                   int step, const int32_t* pos) {
  // Concurrent first callers wait here until the tables are complete, and later calls pass
  // straight through.
  pthread_once(&tables_once, BuildTables);
  // Only three positions are kept, so with 4-byte pixels the remaining byte keeps what the caller
  // had there.
  const Layout o{step, {pos[0], pos[1], pos[2]}};
  Convert<true>(planes, strides, hrep, vrep, width, lines, dst, dst_stride, o);
}

int jpgConvertYCbCrToRGB(int no_transform, const uint8_t* const* planes, const size_t* strides,
                         const uint8_t* hrep, const uint8_t* vrep, int components, int out_bpp,
                         int seq, int width, int lines, uint8_t* dst, size_t dst_stride) {
  if (planes == nullptr || dst == nullptr) {
    JLOG(0x80000001, "./JPGDecoder", "Error (!pSrc || !pDst)!!MSGOut: %d\n", JPGMsg_BadArg);
    return JPGMsg_BadArg;
  }
  // An empty area succeeds without touching dst, but only after the null check, so null pointers
  // are refused even then.
  if (width <= 0 || lines <= 0) return JPGMsg_Ok;
  if (components == 1) {
    if (out_bpp != 1) return JPGMsg_Unsupported;
    // Rows already in place are skipped, and memmove allows source and destination to overlap.
    // Only width bytes of each row are written, so padding up to the stride is left alone.
    for (int y = 0; y < lines; ++y)
      if (planes[0] + size_t(y) * strides[0] != dst + size_t(y) * dst_stride)
        memmove(dst + size_t(y) * dst_stride, planes[0] + size_t(y) * strides[0], size_t(width));
    return JPGMsg_Ok;
  }
  if (components != 3 || (out_bpp != 3 && out_bpp != 4)) return JPGMsg_Unsupported;
  Layout o{out_bpp, {0, 1, 2}};
  // Both accepted values of seq give the same byte order here, since the layout is fixed to
  // components 0, 1 and 2.
  if (no_transform && out_bpp == 3 && (seq == 0 || seq == 1)) {
    // Channels as coded, in component order.
    Convert<false>(planes, strides, hrep, vrep, width, lines, dst, dst_stride, o);
    return JPGMsg_Ok;
  }
  int32_t pos[4];
  // The positions are used only once this check has accepted the pixel size and channel order
  // together.
  if (!jpgChannelsFitPixel(out_bpp, seq, pos)) return JPGMsg_BadArg;
  jpgStages().ycc_rgb(planes, strides, hrep, vrep, width, lines, dst, dst_stride, out_bpp, pos);
  return JPGMsg_Ok;
}
