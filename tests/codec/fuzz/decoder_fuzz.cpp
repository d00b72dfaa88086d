// libFuzzer target: header parse, strip decode and EXIF read of arbitrary bytes.
#include <cstdint>
#include <vector>

#include "jpg_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const uint32_t n = uint32_t(size);
  EXIFImageInfo exif;
  LMJPGReadEXIFImageInfo(&exif, data, n);

  JPGInfo info{};
  if (LMJPGWriteJFIF(nullptr, data, n, 1, &info) < 0) return 0;
  if (int64_t(info.width) * info.height > (1 << 22)) return 0;
  int32_t id = 0;
  if (LMJPGWriteJFIF(&id, data, n, 0, &info) < 0) return 0;
  const int bits = info.bitsPerPixel == 8 ? 8 : 32;
  const size_t stride = size_t(info.width) * (bits / 8);
  std::vector<uint8_t> strip(stride * 16);
  for (int y = 0; y < info.height && id != 0; y += 16)
    if (LMJPGJpegDecoderStrip(&id, strip.data(), bits, 4, y, 16, int64_t(stride)) < 0) break;
  LMJPGResetJpeg(&id);
  return 0;
}
