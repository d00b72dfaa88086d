// libFuzzer target: page-side strips collected by the crop export and handed out.
// Byte 0 chooses the run: bits 0-1 how often the strip repeats, bit 2 JPEG output,
// bit 3 compact mode, bit 4 raw input (bytes 1-2 give width and strip height),
// bit 5 the first call finishes the side, bit 6 the whole-side driver instead.
#include <cstdint>
#include <cstring>

#include "crop_internal.h"

namespace {

void Run(const uint8_t* data, size_t size, uint8_t mode) {
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  const bool raw = mode & 16;
  int width = 0, lines = 0, bits = 8;
  if (raw) {
    if (size < 3) return;
    width = 1 + data[0] % 64;
    lines = 1 + data[1] % 40;
    bits = data[0] & 0x80 ? 24 : 8;
    data += 2;
    size -= 2;
    if (size < size_t(width) * lines * (bits / 8)) return;
  } else {
    JPGInfo info{};
    int64_t status = 0;
    if (jpgGetJFIFImageInfo(data, size, &info, &status) == 0 &&
        int64_t(info.width) * info.height > (1 << 18))
      return;
    bits = info.bitsPerPixel == 8 ? 8 : 24;
  }
  ni.InImage.ScanType = 1;
  ni.InImage.ScanMode = uint8_t((bits == 8 ? 2 : 4) | (raw ? 0 : 0x80));
  ni.InImage.BitsPerPixel = uint8_t(bits);
  ni.InImage.Pixel = uint32_t(width);
  ni.InImage.Line = uint32_t(lines);
  ni.InImage.BytesPerLine = uint32_t(width * bits / 8);
  ni.InImage.XRes = ni.InImage.YRes = 20;  // long sides after a few strips
  ni.OutImage.OutMode = uint16_t(bits == 8 ? 2 : 8);
  if (mode & 8) ni.OutImage.OutMode |= 0x2000;
  if (mode & 4) {
    ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
    ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = 0x3A;
  }
  if (mode & 64) {
    uint8_t* out = nullptr;
    uint64_t out_size = 0;
    int64_t w, h, bpl, status;
    if (JPGQXJpegCrop(1, mode & 1, !raw, const_cast<uint8_t*>(data), size, bits, 1, width, lines, width * bits / 8,
                      20, 20, mode & 4, 0x3A, &out, &out_size, 1, &w, &h, &bpl, &status) == 0)
      FreeMemory(out);
    return;
  }
  const int repeat = 1 + (mode & 3);
  int64_t status = 0, strip = 0;
  uint64_t out_size = 0;
  for (int k = 0; k < repeat; ++k) {
    uint8_t* out = nullptr;
    const bool finish = (mode & 32) || k + 1 == repeat;
    const int64_t msg = JpegCrop(const_cast<uint8_t*>(data), finish ? &out : nullptr, &ni, &out_size, &status,
                                 size, &strip);
    FreeMemory(out);
    if (msg != 0 || finish) break;
  }
  for (int k = 0; k < 64 && status == -1036; ++k) {
    uint8_t* out = nullptr;
    JpegCrop(nullptr, &out, &ni, &out_size, &status, 0, &strip);
    FreeMemory(out);
  }
  JpegCrop(nullptr, nullptr, &ni, &out_size, &status, 0, &strip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int started = InitializeLib(nullptr);
  (void)started;
  if (size < 2 || size > (1u << 16)) return 0;
  Run(data + 1, size - 1, data[0]);
  return 0;
}
