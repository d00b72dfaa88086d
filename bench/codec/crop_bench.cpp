// The crop path the driver's encode thread uses: an A4 colour page at 300 dpi handed
// to the crop export in raw strips of 64 KiB (compact mode, JPEG output), beside
// libjpeg-turbo encoding the same page in one go. Pages per second, one thread.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <jpeglib.h>

#include "bench_timing.h"
#include "codec_peer.h"
#include "lumetra.h"

using peer::Bytes;
using peer::Image;

namespace {

constexpr int kReps = 5;

template <typename F>
double BestSeconds(F&& f) {
  return bench::BestSeconds(kReps, f);
}
using bench::Psnr;

// One page through the crop export, strip by strip, as the encode thread does it.
Bytes CropPage(const Image& page, uint8_t quality) {
  const size_t line = size_t(page.width) * 3;
  const int strip = int(65536 / line);
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanType = 1;
  ni.InImage.ScanMode = 4;
  ni.InImage.BitsPerPixel = 24;
  ni.InImage.Pixel = uint32_t(page.width);
  ni.InImage.BytesPerLine = uint32_t(line);
  ni.InImage.XRes = ni.InImage.YRes = 300;
  ni.OutImage.OutMode = 0x2000 | 4;
  ni.OutImage.Color.Compression = 2;
  ni.OutImage.Color.JPEGQuality = quality;
  Bytes jpeg;
  for (int y = 0; y < page.height; y += strip) {
    const int n = std::min(strip, page.height - y);
    ni.InImage.Line = uint32_t(n);
    const bool last = y + n >= page.height;
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t status = 0, height = 0;
    if (JpegCrop(const_cast<uint8_t*>(page.pixels.data() + y * line), last ? &out : nullptr, &ni, &size, &status,
                 line * n, &height) != 0 ||
        status != 0)
      abort();
    if (last) {
      jpeg.assign(out, out + size);
      FreeMemory(out);
    }
  }
  return jpeg;
}

}  // namespace

int main() {
  InitializeLib(nullptr);
  struct Case {
    const char* name;
    uint8_t quality;
    int h, v;
  };
  const Image pages[] = {peer::DocumentPage(2480, 3508, 3), peer::PhotoPage(2480, 3508, 3)};
  const char* names[] = {"document", "photo"};
  printf("Crop path (64 KiB raw strips, compact, JPEG out) against libjpeg-turbo %d encoding the\n"
         "same page whole (SIMD as the library chooses; JSIMD_FORCENONE=1 for its scalar code).\n"
         "A4 colour at 300 dpi, one thread, best thread CPU time of %d; libjpeg-turbo at the same\n"
         "quality number, fast DCT. Pages per second; ratio = crop path / libjpeg-turbo.\n\n",
         LIBJPEG_TURBO_VERSION_NUMBER, kReps);
  printf("%-9s %-10s | %9s %9s %6s | %8s %8s | %6s %6s\n", "page", "quality", "crop p/s", "lib p/s", "ratio",
         "KiB crop", "KiB lib", "dB crp", "dB lib");
  for (int p = 0; p < 2; ++p)
    for (const Case& c : {Case{"0x3A 2x2", 0x3A, 2, 2}, Case{"0x0A 2x1", 0x0A, 2, 1}, Case{"0x1A 1x1", 0x1A, 1, 1}}) {
      Bytes ours, lib;
      const double t_ours = BestSeconds([&] { ours = CropPage(pages[p], c.quality); });
      peer::EncodeOptions opt;
      opt.quality = (c.quality & 0x0F) * 78 / 15 + 20;
      opt.h_samp = c.h;
      opt.v_samp = c.v;
      const double t_lib = BestSeconds([&] { lib = peer::LibEncode(pages[p], opt); });
      const peer::Decoded d_ours = peer::LibDecode(ours), d_lib = peer::LibDecode(lib);
      printf("%-9s %-10s | %9.2f %9.2f %6.2f | %8.0f %8.0f | %6.2f %6.2f\n", names[p], c.name, 1 / t_ours,
             1 / t_lib, t_lib / t_ours, ours.size() / 1024.0, lib.size() / 1024.0,
             Psnr(pages[p].pixels, d_ours.image.pixels), Psnr(pages[p].pixels, d_lib.image.pixels));
      fflush(stdout);
    }
  TerminateLib();
  return 0;
}
