// The line walk shared by the vector colour stages.
#ifndef LLD_CODEC_COLOR_LINE_H
#define LLD_CODEC_COLOR_LINE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// One output line in steps of N pixels by chunk(py, pcb, pcr, hr, d, step, layout);
// the last pixels go through local copies, as the rows end at the last pixel's samples.
template <int N, typename Chunk, typename Layout>
inline void ColorLine(Chunk chunk, const uint8_t* py, const uint8_t* pcb, const uint8_t* pcr,
                      int hr, int width, uint8_t* d, int step, const Layout& slot_of) {
  int x = 0;
  for (; x + N <= width; x += N)
    chunk(py + x, pcb + x / hr, pcr + x / hr, hr, d + size_t(x) * size_t(step), step, slot_of);
  if (x == width) return;
  const int n = width - x, nc = (n + hr - 1) / hr;
  uint8_t y[N] = {}, cb[N] = {}, cr[N] = {}, out[4 * N];
  memcpy(y, py + x, size_t(n));
  memcpy(cb, pcb + x / hr, size_t(nc));
  memcpy(cr, pcr + x / hr, size_t(nc));
  uint8_t* dx = d + size_t(x) * size_t(step);
  memcpy(out, dx, size_t(n) * size_t(step));
  chunk(y, cb, cr, hr, out, step, slot_of);
  memcpy(dx, out, size_t(n) * size_t(step));
}

#endif
