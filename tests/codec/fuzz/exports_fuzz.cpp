// libFuzzer target through the exported calls: whole-image decode, strip decode,
// header values and EXIF texts of arbitrary bytes. Image sizes are not capped; the
// allocator hooks hold every buffer the library hands out to a budget instead, so a
// declared size that does not fit is refused as the library's memory error.
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jpg_internal.h"

namespace {

constexpr size_t kBudget = size_t(8) << 20;
size_t live = 0;

void* BudgetAlloc(size_t size) {
  if (size > kBudget - live) return nullptr;
  void* p = malloc(size);
  if (p != nullptr) live += malloc_usable_size(p);
  return p;
}
void BudgetFree(void* p) {
  live -= malloc_usable_size(p);
  free(p);
}
void* BudgetRealloc(void* p, size_t size) {
  const size_t old = malloc_usable_size(p);
  if (size > old && size - old > kBudget - live) return nullptr;
  void* q = realloc(p, size);
  if (q != nullptr) live = live - old + malloc_usable_size(q);
  return q;
}
size_t BudgetSize(void* p) { return malloc_usable_size(p); }

NIDATA Record(uint16_t out_mode, uint16_t lines) {
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.OutImage.OutMode = out_mode;
  ni.Jpeg.JPEGDecodeLines = lines;
  return ni;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hooked = SetAllocFunctions(BudgetAlloc, BudgetFree, BudgetRealloc, BudgetSize);
  (void)hooked;
  uint8_t* src = const_cast<uint8_t*>(data);
  static const uint16_t kModes[4] = {0, 4, 8, 16};
  int64_t status = 0;

  // Header values and EXIF texts.
  NIDATA ni = Record(0, 0);
  EXIFImageInfo exif;
  uint64_t n = size;
  if (JpegDecoderEXIF(src, nullptr, &ni, &exif, &n, &status) != 0) return 0;

  // The whole image in one call.
  ni = Record(kModes[size % 4], 0);
  uint8_t* out = nullptr;
  n = size;
  JpegDecoder(src, &out, &ni, &n, &status);
  FreeMemory(out);

  // Strips, going on after damaged data as a strip caller does, until the strips
  // handed out reach the budget too.
  ni = Record(kModes[(size / 4) % 4], uint16_t(16 * (1 + size % 4)));
  uint64_t handed = 0;
  for (uint32_t y = 0; y < 65536 && handed < kBudget; y += ni.Jpeg.JPEGDecodeLines) {
    ni.Jpeg.JPEGDecodePosY = uint16_t(y);
    out = nullptr;
    n = size;
    const int64_t msg = JpegDecoder(src, &out, &ni, &n, &status);
    if (out != nullptr) handed += malloc_usable_size(out);
    FreeMemory(out);
    if (msg != 0 || ni.LMJPGImageId == 0) break;
  }
  JpegDecoder(nullptr, nullptr, &ni, &n, &status);  // frees a slot left open
  if (live != 0) abort();  // a buffer handed out and never freed
  return 0;
}
