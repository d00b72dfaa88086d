// The crop path the driver's encode thread uses: an A4 page at 300 dpi (colour, and a
// gray document page at the higher levels) handed to the crop export in raw strips of
// 64 KiB (compact mode, JPEG output), beside libjpeg-turbo encoding the same page in
// one go. Thread CPU and page faults a side, several sides in one process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

using bench::Psnr;

long ThreadFaults() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

struct Sides {
  double best_seconds = 1e9;
  long faults = 0;  // the most of a side after the first two
};

// kReps sides one after another in this process: the best thread CPU time, and the
// page faults of the sides that find the allocator as earlier sides left it.
template <typename F>
Sides RunSides(F&& side) {
  Sides out;
  for (int i = 0; i < kReps; ++i) {
    const long f0 = ThreadFaults();
    const double t0 = bench::ThreadSeconds();
    side();
    out.best_seconds = std::min(out.best_seconds, bench::ThreadSeconds() - t0);
    if (i >= 2) out.faults = std::max(out.faults, ThreadFaults() - f0);
  }
  return out;
}

// One page through the crop export, strip by strip, as the encode thread does it; the
// stream copied into `jpeg`, whose block serves side after side (a fresh one for every
// side would put the benchmark's own page faults among the crop path's).
void CropPage(const Image& page, uint8_t quality, Bytes& jpeg) {
  const size_t line = size_t(page.width) * page.channels;
  const int strip = int(65536 / line);
  const bool gray = page.channels == 1;
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanType = 1;
  ni.InImage.ScanMode = gray ? 2 : 4;
  ni.InImage.BitsPerPixel = uint8_t(8 * page.channels);
  ni.InImage.Pixel = uint32_t(page.width);
  ni.InImage.BytesPerLine = uint32_t(line);
  ni.InImage.XRes = ni.InImage.YRes = 300;
  ni.OutImage.OutMode = 0x2000 | (gray ? 2 : 4);
  ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = quality;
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
}

}  // namespace

int main() {
  InitializeLib(nullptr);
  struct Case {
    const char* name;
    uint8_t quality;
    int h, v;
  };
  const Image pages[] = {peer::DocumentPage(2480, 3508, 3), peer::PhotoPage(2480, 3508, 3),
                         peer::DocumentPage(2480, 3508, 1)};
  const char* names[] = {"document", "photo", "doc gray"};
  printf("Crop path (64 KiB raw strips, compact, JPEG out) against libjpeg-turbo %d encoding the\n"
         "same page whole (SIMD as the library chooses; JSIMD_FORCENONE=1 for its scalar code).\n"
         "A4 at 300 dpi, one thread, %d sides a row in one process (each gray row in a fresh\n"
         "one): best thread CPU time (ms a side), and the page faults of a side (the most of\n"
         "sides 3-%d); libjpeg-turbo at the same quality number, fast DCT. Ratio =\n"
         "libjpeg-turbo's time / the crop path's.\n\n",
         LIBJPEG_TURBO_VERSION_NUMBER, kReps, kReps);
  printf("%-9s %-14s | %8s %6s %8s %6s %6s | %8s %8s | %6s %6s\n", "page", "quality", "crop ms", "faults",
         "lib ms", "faults", "ratio", "KiB crop", "KiB lib", "dB crp", "dB lib");
  const Case cases[] = {{"0x3A 2x2 q72", 0x3A, 2, 2}, {"0x0A 2x1 q72", 0x0A, 2, 1}, {"0x1A 1x1 q72", 0x1A, 1, 1},
                        {"0x0E 2x1 q92", 0x0E, 2, 1}, {"0x1E 1x1 q92", 0x1E, 1, 1}, {"0x3E 2x2 q92", 0x3E, 2, 2},
                        {"0x1C 1x1 q82", 0x1C, 1, 1}};
  const auto row = [&](int p, const Case& c) {
    const Image& page = pages[p];
    Bytes ours, lib;
    const Sides crop = RunSides([&] { CropPage(page, c.quality, ours); });
    peer::EncodeOptions opt;
    opt.quality = (c.quality & 0x0F) * 78 / 15 + 20;
    opt.h_samp = page.channels == 1 ? 1 : c.h;
    opt.v_samp = page.channels == 1 ? 1 : c.v;
    const Sides whole = RunSides([&] { lib = peer::LibEncode(page, opt); });
    const peer::Decoded d_ours = peer::LibDecode(ours), d_lib = peer::LibDecode(lib);
    printf("%-9s %-14s | %8.1f %6ld %8.1f %6ld %6.2f | %8.0f %8.0f | %6.2f %6.2f\n", names[p], c.name,
           crop.best_seconds * 1e3, crop.faults, whole.best_seconds * 1e3, whole.faults,
           whole.best_seconds / crop.best_seconds, ours.size() / 1024.0, lib.size() / 1024.0,
           Psnr(page.pixels, d_ours.image.pixels), Psnr(page.pixels, d_lib.image.pixels));
    fflush(stdout);
  };
  // The gray page at the quality bytes of engine quality 92 (their sampling has no
  // effect on gray), each row in a child of its own that has coded nothing before, as
  // in a job of gray pages: what earlier rows leave in the allocator changes the faults.
  for (const int k : {3, 4, 5}) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      row(2, cases[k]);
      _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) printf("doc gray  %s: the child failed\n", cases[k].name);
  }
  for (int p = 0; p < 2; ++p)
    for (const Case& c : cases) row(p, c);
  TerminateLib();
  return 0;
}
