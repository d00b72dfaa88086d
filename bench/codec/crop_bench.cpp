// The crop path the driver's encode thread uses: an A4 page at 300 dpi (colour, and a
// gray document page at the higher levels) handed to the crop export in raw strips of
// 64 KiB (compact mode, JPEG output), beside libjpeg-turbo encoding the same page in
// one go. Thread CPU and page faults a side, several sides in one process.
// --pages [--mallopt] [--main]: eight pages a row in a fresh process, on a worker
// thread (--main: the main one), through the whole-image encoder that hands out its
// stream and through the crop export in 256-line strips; --mallopt with the
// program's allocator setting.
// --between [--mallopt]: the whole-image encoder on the gray document page, its stream
// copied out and freed, with nothing, a libjpeg-turbo encode or a caller's buffer grown
// by doubling between encodes.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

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
void CropPage(const Image& page, uint8_t quality, Bytes& jpeg, int strip_lines = 0) {
  const size_t line = size_t(page.width) * page.channels;
  const int strip = strip_lines > 0 ? strip_lines : int(65536 / line);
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

// One page through the whole-image encoder, its stream handed out and freed; the
// stream's length.
size_t EncodePage(const Image& page, uint8_t quality) {
  const bool gray = page.channels == 1;
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanMode = gray ? 2 : 4;
  ni.InImage.BitsPerPixel = uint8_t(8 * page.channels);
  ni.InImage.Pixel = uint32_t(page.width);
  ni.InImage.Line = uint32_t(page.height);
  ni.InImage.BytesPerLine = uint32_t(page.width * page.channels);
  ni.InImage.XRes = ni.InImage.YRes = 300;
  ni.OutImage.OutMode = gray ? 2 : 4;
  ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = quality;
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int64_t status = 0;
  if (JpegEncoder(const_cast<uint8_t*>(page.pixels.data()), &out, &ni, &size, &status) != 0 || status != 0)
    abort();
  FreeMemory(out);
  return size_t(size);
}

constexpr int kPages = 8;

// Eight pages one after another on a worker thread of this process: thread CPU (ms)
// and fresh page faults of each, the stream's length of the last.
void PageRow(const char* path, const char* kind, const Image& page, uint8_t quality, bool on_main) {
  std::vector<double> ms(kPages);
  std::vector<long> faults(kPages);
  size_t bytes = 0;
  const auto run = [&] {
    Bytes jpeg;
    for (int i = 0; i < kPages; ++i) {
      const long f0 = ThreadFaults();
      const double t0 = bench::ThreadSeconds();
      if (path[0] == 'e') {
        bytes = EncodePage(page, quality);
      } else {
        CropPage(page, quality, jpeg, 256);
        bytes = jpeg.size();
      }
      ms[i] = (bench::ThreadSeconds() - t0) * 1e3;
      faults[i] = ThreadFaults() - f0;
    }
  };
  if (on_main)
    run();
  else
    std::thread(run).join();
  std::vector<double> late_ms(ms.begin() + 2, ms.end());
  std::vector<long> late_faults(faults.begin() + 2, faults.end());
  std::sort(late_ms.begin(), late_ms.end());
  std::sort(late_faults.begin(), late_faults.end());
  const size_t mid = late_ms.size() / 2;
  printf("%-8s %-6s 0x%02X | %8.1f %8.1f | %7ld %7ld %7ld | %8.0f %7zu\n", path, kind, quality,
         (late_ms[mid - 1] + late_ms[mid]) / 2, ms[0], (late_faults[mid - 1] + late_faults[mid]) / 2, late_faults.back(),
         faults[0], bytes / 1024.0, (bytes + 4095) / 4096);
}

// Runs `row` in a fresh process with the library started (with the program's
// allocator setting where asked); false when the child failed.
bool InChild(bool program_setting, const std::function<void()>& row) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (program_setting) {
      mallopt(M_MMAP_THRESHOLD, 1 << 20);
      mallopt(M_TRIM_THRESHOLD, 1 << 20);
    }
    InitializeLib(nullptr);
    row();
    TerminateLib();
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  return pid >= 0 && waitpid(pid, &status, 0) == pid && status == 0;
}

int Pages(bool program_setting, bool on_main) {
  printf("Eight A4 300 dpi document pages a row, each row in a fresh process, on %s:\n"
         "'encoder' is JpegEncoder handing out its stream (freed after each page), 'crop' the crop\n"
         "export in 256-line raw strips (compact, JPEG out, its stream freed after each side).\n"
         "Allocator: %s. Pages 3-8: median thread CPU (ms) and fresh page faults (median, most);\n"
         "page 1 beside them; the stream's KiB and its 4 KiB pages.\n\n",
         on_main ? "its main thread" : "a worker thread", program_setting ? "mallopt M_MMAP_THRESHOLD and M_TRIM_THRESHOLD 1 MiB, as the program sets"
                         : "glibc's default");
  printf("%-8s %-6s %4s | %8s %8s | %7s %7s %7s | %8s %7s\n", "path", "page", "q", "ms 3-8", "ms 1", "flt med",
         "flt max", "flt 1", "KiB", "4K pgs");
  const Image pages[] = {peer::DocumentPage(2480, 3508, 1), peer::DocumentPage(2480, 3508, 3)};
  const char* kinds[] = {"gray", "colour"};
  for (const char* path : {"encoder", "crop"})
    for (int p = 0; p < 2; ++p)
      for (const uint8_t q : {uint8_t(0x1A), uint8_t(0x0E), uint8_t(0x1E)})
        if (!InChild(program_setting, [&] { PageRow(path, kinds[p], pages[p], q, on_main); }))
          printf("%s %s: the child failed\n", path, kinds[p]);
  return 0;
}

// A caller's buffer grown by doubling from 4 KiB to 4 MiB (each step a new block, the
// bytes copied, the old block freed), then freed.
void GrowBuffer() {
  size_t size = 4096;
  auto* buf = static_cast<uint8_t*>(malloc(size));
  if (buf == nullptr) abort();
  memset(buf, 1, size);
  while (size < (size_t(4) << 20)) {
    auto* bigger = static_cast<uint8_t*>(malloc(size * 2));
    if (bigger == nullptr) abort();
    memcpy(bigger, buf, size);
    memset(bigger + size, 1, size);
    free(buf);
    buf = bigger;
    size *= 2;
  }
  free(buf);
}

constexpr int kLoopEncodes = 10;

// Whole-image encodes of the gray page at 0x1A, each stream handed back after the
// caller copied it into a vector, `between` run between them. Of the encode (JpegEncoder
// and FreeMemory) and of the caller's copy: thread CPU (ms) and fresh page faults.
// Medians of the third encode on.
void BetweenRow(const char* name, const Image& page, const std::function<void()>& between) {
  std::vector<double> ms, copy_ms;
  std::vector<long> faults, copy_faults;
  for (int i = 0; i < kLoopEncodes; ++i) {
    if (i > 0) between();
    NIDATA ni;
    memset(&ni, 0, sizeof ni);
    ni.InImage.ScanMode = 2;
    ni.InImage.BitsPerPixel = 8;
    ni.InImage.Pixel = uint32_t(page.width);
    ni.InImage.Line = uint32_t(page.height);
    ni.InImage.BytesPerLine = uint32_t(page.width);
    ni.InImage.XRes = ni.InImage.YRes = 300;
    ni.OutImage.Gray.Compression = 2;
    ni.OutImage.Gray.JPEGQuality = 0x1A;
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t status = 0;
    const long f0 = ThreadFaults();
    const double t0 = bench::ThreadSeconds();
    if (JpegEncoder(const_cast<uint8_t*>(page.pixels.data()), &out, &ni, &size, &status) != 0 || status != 0)
      abort();
    const double t1 = bench::ThreadSeconds();
    const long f1 = ThreadFaults();
    const Bytes jpeg(out, out + size);
    const long f2 = ThreadFaults();
    const double t2 = bench::ThreadSeconds();
    FreeMemory(out);
    if (i >= 2) {
      ms.push_back((t1 - t0 + bench::ThreadSeconds() - t2) * 1e3);
      faults.push_back(f1 - f0 + ThreadFaults() - f2);
      copy_faults.push_back(f2 - f1);
      copy_ms.push_back((t2 - t1) * 1e3);
    }
  }
  std::sort(ms.begin(), ms.end());
  std::sort(faults.begin(), faults.end());
  std::sort(copy_faults.begin(), copy_faults.end());
  std::sort(copy_ms.begin(), copy_ms.end());
  const size_t mid = ms.size() / 2;
  printf("%-10s | %8.2f %8ld %8ld | %8.2f %8ld\n", name, (ms[mid - 1] + ms[mid]) / 2, (faults[mid - 1] + faults[mid]) / 2,
         faults.back(), (copy_ms[mid - 1] + copy_ms[mid]) / 2, (copy_faults[mid - 1] + copy_faults[mid]) / 2);
}

int Between(bool program_setting) {
  printf("JpegEncoder on the gray A4 300 dpi document page (0x1A), its stream copied into a\n"
         "vector and freed, %d encodes in a fresh process (main thread) with the work named\n"
         "between them; encodes 3-%d: the encode's (JpegEncoder and FreeMemory) median thread\n"
         "CPU (ms) and fresh page faults (median, most); the copy's median thread CPU and fresh\n"
         "page faults (the caller's own block: they come as much without the codec).\n"
         "Allocator: %s.\n\n",
         kLoopEncodes, kLoopEncodes,
         program_setting ? "mallopt M_MMAP_THRESHOLD and M_TRIM_THRESHOLD 1 MiB, as the program sets" : "glibc's default");
  printf("%-10s | %8s %8s %8s | %8s %8s\n", "between", "ms", "flt med", "flt max", "copy ms", "copy flt");
  const Image page = peer::DocumentPage(2480, 3508, 1);
  peer::EncodeOptions opt;
  opt.quality = 10 * 78 / 15 + 20;
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"nothing", [] {}},
      {"turbo", [&] { peer::LibEncode(page, opt); }},
      {"grow 4MiB", GrowBuffer},
  };
  for (const auto& [name, between] : rows)
    if (!InChild(program_setting, [&, name = name, between = between] { BetweenRow(name, page, between); }))
      printf("%s: the child failed\n", name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--between") == 0)
    return Between(argc > 2 && strcmp(argv[2], "--mallopt") == 0);
  if (argc > 1 && strcmp(argv[1], "--pages") == 0) {
    bool program_setting = false, on_main = false;
    for (int i = 2; i < argc; ++i) {
      program_setting = program_setting || strcmp(argv[i], "--mallopt") == 0;
      on_main = on_main || strcmp(argv[i], "--main") == 0;
    }
    return Pages(program_setting, on_main);
  }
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
