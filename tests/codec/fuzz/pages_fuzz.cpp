// libFuzzer target: two pages through the crop export in one process, a clean one of
// the fuzzed page's size and kind, then the fuzzed page. The second output must hold
// no run of the first one's lines. Byte 0: bit 0 JPEG output, bit 1 the page handed
// in as a strip and finished by a second call.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "crop_internal.h"

namespace {

// Runs of up to 32 bytes from every 32nd byte of a line are compared.
uint64_t Hash(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// One page through the short crop export: its lines (JPEG output decoded), or none.
std::vector<uint8_t> CropPage(const uint8_t* jpeg, size_t size, uint8_t mode, int bits, size_t* line) {
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanType = 1;
  ni.InImage.ScanMode = uint8_t((bits == 8 ? 2 : 4) | 0x80);
  ni.InImage.BitsPerPixel = uint8_t(bits);
  ni.InImage.XRes = ni.InImage.YRes = 20;
  ni.OutImage.OutMode = uint16_t(bits == 8 ? 2 : 4);
  if (mode & 1) {
    ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
    ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = 0x3A;
  }
  uint8_t* src = const_cast<uint8_t*>(jpeg);
  uint8_t* out = nullptr;
  uint64_t out_size = 0;
  int64_t status = 0, strip = 0;
  int64_t msg = 0;
  if (mode & 2) msg = JpegCrop(src, nullptr, &ni, &out_size, &status, size, &strip);
  if (msg == 0) msg = JpegCrop((mode & 2) ? nullptr : src, &out, &ni, &out_size, &status, size, &strip);
  const int64_t lines_out = strip;
  JpegCrop(nullptr, nullptr, &ni, nullptr, &status, 0, nullptr);
  std::vector<uint8_t> lines;
  if (msg == 0 && out != nullptr && (mode & 1)) {
    NIDATA dec;
    memset(&dec, 0, sizeof dec);
    dec.OutImage.OutMode = 4;
    uint8_t* pixels = nullptr;
    if (JpegDecoder(out, &pixels, &dec, &out_size, &status) == 0 && pixels != nullptr) {
      *line = dec.InImage.BytesPerLine;
      lines.assign(pixels, pixels + size_t(dec.InImage.BytesPerLine) * dec.InImage.Line);
    }
    FreeMemory(pixels);
  } else if (msg == 0 && out != nullptr) {
    *line = size_t(ni.OutImage.ImageWidth) * (bits / 8);
    lines.assign(out, out + *line * size_t(lines_out));
  }
  FreeMemory(out);
  return lines;
}

}  // namespace

// Freed blocks come back at once and unfilled, as they do outside the sanitizer: a
// line the codec leaves unwritten then shows what the block held before.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0:max_malloc_fill_size=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int started = InitializeLib(nullptr);
  (void)started;
  if (size < 2 || size > (1u << 16)) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  JPGInfo info{};
  int64_t status = 0;
  if (jpgGetJFIFImageInfo(data, size, &info, &status) != 0 || info.width < 1 || info.height < 1 ||
      int64_t(info.width) * info.height > (1 << 16))
    return 0;
  const int bits = info.bitsPerPixel == 8 ? 8 : 24;

  // The clean page: noise, which no decoded line of another page repeats.
  const size_t pitch = size_t(info.width) * (bits / 8);
  std::vector<uint8_t> noise(pitch * size_t(info.height));
  uint32_t x = 2463534242u;
  for (uint8_t& v : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = uint8_t(x >> 24);
  }
  uint8_t* clean = nullptr;
  uint64_t clean_size = 0;
  if (jpgEncoder(noise.data(), &clean, 0, 0x1E, bits, bits == 8 ? 0 : 1, info.width, info.height, int64_t(pitch),
                 info.xResolution, info.yResolution, &clean_size, &status) != 0)
    return 0;
  size_t first_line = 0, second_line = 0;
  const std::vector<uint8_t> first = CropPage(clean, clean_size, mode, bits, &first_line);
  FreeMemory(clean);
  const std::vector<uint8_t> second = CropPage(data, size, mode, bits, &second_line);
  const size_t run = std::min<size_t>({32, first_line, second_line});
  if (first.empty() || second.empty() || run < 12) return 0;

  std::unordered_map<uint64_t, size_t> runs;
  for (size_t y = 0; y + first_line <= first.size(); y += first_line)
    for (size_t at = y; at + run <= y + first_line; at += 32) runs.emplace(Hash(&first[at], run), at);
  for (size_t y = 0; y + second_line <= second.size(); y += second_line)
    for (size_t at = y; at + run <= y + second_line; at += 32) {
      const auto hit = runs.find(Hash(&second[at], run));
      if (hit != runs.end() && memcmp(&first[hit->second], &second[at], run) == 0) {
        fprintf(stderr, "page 2 byte %zu repeats page 1 byte %zu\n", at, hit->second);
        abort();
      }
    }
  return 0;
}
