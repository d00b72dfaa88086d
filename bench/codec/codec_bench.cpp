// Codec speed beside libjpeg-turbo (SIMD on, and off through JSIMD_FORCENONE=1 in a
// child process): one thread, megapixels per second, with size and PSNR; encoding at
// engine qualities 75 to 100 in the driver's 256-line strips; then both decoders'
// errors against a double-precision IDCT at qualities 50 to 100.
#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench_timing.h"
#include "codec_peer.h"
#include "jpg_internal.h"
#include "lumetra.h"

using peer::Bytes;
using peer::Image;

namespace {

constexpr int kReps = 7;
constexpr int kLevel = 10;  // quality byte level: engine quality 72

struct Mode {
  const char* name;
  int channels;
  int index;     // sampling index of the quality byte
  int code;      // the engine's sampling code
  int h, v;      // luma sampling
};
const Mode kModes[] = {
    {"gray", 1, 1, 0x00, 1, 1},    {"rgb 1x1", 3, 1, 0x00, 1, 1}, {"rgb 2x1", 3, 0, 0x20, 2, 1},
    {"rgb 1x2", 3, 2, 0x10, 1, 2}, {"rgb 2x2", 3, 3, 0x30, 2, 2},
};

template <typename F>
double BestSeconds(F&& f) {
  return bench::BestSeconds(kReps, f);
}
using bench::Psnr;

// libjpeg-turbo with our quantisation tables of an engine quality, fast DCT (or the
// accurate one) and standard Huffman tables.
Bytes LibEncode(const Image& img, const Mode& m, int quality = kLevel * 78 / 15 + 20,
                bool fast = true) {
  JPGQuantTable q[2] = {};
  JPGQuantTable* pair[2] = {&q[0], &q[1]};
  jpgInitBaselineDCTQuantTb(pair, quality);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = JDIMENSION(img.width);
  c.image_height = JDIMENSION(img.height);
  c.input_components = img.channels;
  c.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  c.dct_method = fast ? JDCT_IFAST : JDCT_ISLOW;
  for (int t = 0; t < 2; ++t) {
    unsigned int table[64];
    for (int i = 0; i < 64; ++i) table[i] = q[t].byQuant[i];
    jpeg_add_quant_table(&c, t, table, 100, TRUE);
  }
  if (img.channels == 3) {
    c.comp_info[0].h_samp_factor = m.h;
    c.comp_info[0].v_samp_factor = m.v;
  }
  jpeg_start_compress(&c, TRUE);
  const size_t stride = size_t(img.width) * img.channels;
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[16];
    int n = 0;
    for (; n < 16 && c.next_scanline + n < c.image_height; ++n)
      rows[n] = const_cast<uint8_t*>(img.pixels.data() + stride * (c.next_scanline + n));
    jpeg_write_scanlines(&c, rows, JDIMENSION(n));
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  free(mem);
  return out;
}

void LibDecode(const Bytes& jpeg, Bytes& out) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  d.dct_method = JDCT_IFAST;
  d.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&d);
  const size_t stride = size_t(d.output_width) * d.output_components;
  out.resize(stride * d.output_height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW rows[16];
    for (int n = 0; n < 16; ++n)
      rows[n] = out.data() + stride * std::min<size_t>(d.output_scanline + n, d.output_height - 1);
    jpeg_read_scanlines(&d, rows, 16);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

Bytes OurEncode(const Image& img, const Mode& m) {
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanMode = img.channels == 1 ? 2 : 4;
  ni.InImage.BitsPerPixel = uint8_t(img.channels * 8);
  ni.InImage.Pixel = uint32_t(img.width);
  ni.InImage.Line = uint32_t(img.height);
  ni.InImage.BytesPerLine = uint32_t(img.width * img.channels);
  ni.InImage.XRes = ni.InImage.YRes = 300;
  ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = uint8_t(kLevel | m.index << 4);
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int64_t status = 0;
  if (JpegEncoder(const_cast<uint8_t*>(img.pixels.data()), &out, &ni, &size, &status) != 0) abort();
  Bytes jpeg(out, out + size);
  FreeMemory(out);
  return jpeg;
}

// Decodes into the caller's buffer, as the driver's strips do.
void OurDecode(const Bytes& jpeg, Bytes& pixels) {
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.OutImage.OutMode = 4;
  uint8_t* out = pixels.data();
  uint64_t size = jpeg.size();
  int64_t status = 0;
  if (JpegDecoder(const_cast<uint8_t*>(jpeg.data()), &out, &ni, &size, &status) != 0) abort();
}

struct Page {
  const char* name;
  Image image;
};

// Our encoder at an engine quality as the driver feeds it: 256-line strips.
Bytes OurEncodeStrips(const Image& img, const Mode& m, int quality) {
  const int64_t stride = int64_t(img.width) * img.channels;
  int32_t id = 0;
  uint32_t size = 0;
  if (LMJPGJpegEncoder(&id, 0, m.code, quality, img.channels * 8, img.channels == 1 ? 0 : 1,
                       img.width, img.height, 300, 300) != JPGMsg_Ok)
    abort();
  for (int y = 0; y < img.height; y += 256)
    if (LMJPGWriteStrip(&id, img.pixels.data() + size_t(y) * size_t(stride), y,
                        std::min(256, img.height - y), stride, &size) != JPGMsg_Ok)
      abort();
  Bytes jpeg(size);
  if (LMJPGReadJFIF(&id, jpeg.data(), size) != JPGMsg_Ok) abort();
  return jpeg;
}

// The pages of the engine-quality table by name.
const char* const kQualityPages[] = {"scan 1", "scan 2", "document", "photo"};
Image QualityPage(const char* name, int channels) {
  if (strcmp(name, "scan 1") == 0) return peer::ScanPage(2480, 3508, channels, 1);
  if (strcmp(name, "scan 2") == 0) return peer::ScanPage(2480, 3508, channels, 2);
  if (strcmp(name, "photo") == 0) return peer::PhotoPage(2480, 3508, channels);
  return peer::DocumentPage(2480, 3508, channels);
}

// Our encoder alone in a process, for the parent to read: the best of back-to-back
// encodes of one case, in seconds.
void OursAlone(const char* page, int channels, int code, int quality) {
  const Image img = QualityPage(page, channels);
  for (const Mode& m : kModes)
    if (m.channels == channels && m.code == code) {
      printf("%.6f\n", BestSeconds([&] { OurEncodeStrips(img, m, quality); }));
      return;
    }
}

double OursAloneChild(const char* self, const char* page, const Mode& m, int quality) {
  double t = NAN;
  const std::string cmd = std::string(self) + " --ours-alone '" + page + "' " +
                          std::to_string(m.channels) + " " + std::to_string(m.code) + " " +
                          std::to_string(quality);
  if (FILE* child = popen(cmd.c_str(), "r")) {
    if (fscanf(child, "%lf", &t) != 1) t = NAN;
    pclose(child);
  }
  return t;
}

// Encoding at engine qualities 75 to 100, where the finer divisors come in: both
// encoders on each page and mode in interleaved rounds (ours, then libjpeg-turbo with
// SIMD), best thread CPU time of each; then ours alone in a child process, its encodes
// back to back as a scan's pages come. How the allocator serves our stream depends on
// what came before it: libjpeg-turbo's buffers between the rounds can hide what the
// child shows. libjpeg-turbo takes its accurate DCT: its fast one leaves the SIMD
// quantiser for the C one once a table holds a divisor of 1, as these tables do from
// about quality 80.
void Qualities(const char* self) {
  printf("\nEncoding at engine qualities: A4 at 300 dpi, ours in 256-line strips, libjpeg-turbo "
         "(SIMD, accurate DCT) with the same tables;\nbest thread CPU time of %d interleaved "
         "rounds; alone = ours in a process of its own; x lib = libjpeg-turbo's time / our "
         "slower\n\n",
         kReps);
  printf("%-8s %-8s %4s | %8s %8s %8s %6s | %9s %9s\n", "page", "mode", "q", "ms ours", "alone",
         "ms lib", "x lib", "KiB ours", "KiB lib");
  for (int channels : {1, 3})
    for (const char* page : kQualityPages) {
      const Image img = QualityPage(page, channels);
      for (const Mode& m : kModes) {
        if (m.channels != channels) continue;
        for (int quality : {75, 85, 95, 100}) {
          Bytes ours, lib;
          double t_ours = 1e9, t_lib = 1e9;
          for (int r = 0; r < kReps; ++r) {
            const auto ours_once = [&] { ours = OurEncodeStrips(img, m, quality); };
            const auto lib_once = [&] { lib = LibEncode(img, m, quality, false); };
            t_ours = std::min(t_ours, bench::BestSeconds(1, ours_once));
            t_lib = std::min(t_lib, bench::BestSeconds(1, lib_once));
          }
          const double t_alone = OursAloneChild(self, page, m, quality);
          printf("%-8s %-8s %4d | %8.1f %8.1f %8.1f %6.2f | %9.0f %9.0f\n", page, m.name, quality,
                 t_ours * 1e3, t_alone * 1e3, t_lib * 1e3, t_lib / std::max(t_ours, t_alone),
                 ours.size() / 1024.0, lib.size() / 1024.0);
          fflush(stdout);
        }
      }
    }
}

std::vector<Page> Pages(int channels) {
  // A4 at 300 dpi.
  return {{"document", peer::DocumentPage(2480, 3508, channels)},
          {"photo", peer::PhotoPage(2480, 3508, channels)}};
}

// libjpeg-turbo timings of one case: "enc dec" seconds, for the parent to read.
void PeerOnly(const char* page, const char* mode) {
  for (const Mode& m : kModes) {
    if (strcmp(m.name, mode) != 0) continue;
    const Image img = strcmp(page, "photo") == 0 ? peer::PhotoPage(2480, 3508, m.channels)
                                                 : peer::DocumentPage(2480, 3508, m.channels);
    Bytes jpeg, px;
    const double enc = BestSeconds([&] { jpeg = LibEncode(img, m); });
    const Bytes ours = OurEncode(img, m);
    const double dec = BestSeconds([&] { LibDecode(ours, px); });
    printf("%.6f %.6f\n", enc, dec);
  }
}

// Runs the scalar peer for one case in a child with its SIMD switched off, right
// after our own run of the same case, so that both see the same machine load.
std::pair<double, double> ScalarPeer(const char* self, const char* page, const char* mode) {
  std::pair<double, double> t{NAN, NAN};
  const std::string cmd = std::string("JSIMD_FORCENONE=1 ") + self + " --peer-only " + page + " '" + mode + "'";
  if (FILE* child = popen(cmd.c_str(), "r")) {
    if (fscanf(child, "%lf %lf", &t.first, &t.second) != 2) t = {NAN, NAN};
    pclose(child);
  }
  return t;
}

// Largest difference and PSNR of a decode against the reference pixels.
struct Error {
  int max = 0;
  double db = 0;
};
Error Against(const Bytes& want, const Bytes& got) {
  Error e;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i)
    e.max = std::max(e.max, std::abs(int(want[i]) - int(got[i])));
  e.db = Psnr(want, got);
  return e;
}

// Our encoder at an engine quality (the crop drivers' qualities run 25 to 100).
Bytes OurEncodeQuality(const Image& img, int quality) {
  int32_t id = 0;
  uint32_t size = 0;
  const int code = img.channels == 1 ? 0x00 : 0x30;
  if (LMJPGJpegEncoderImage(&id, img.pixels.data(), 0, code, quality, img.channels * 8, img.channels == 1 ? 0 : 1, img.width,
                            img.height, int64_t(img.width) * img.channels, 300, 300, &size) != JPGMsg_Ok)
    abort();
  Bytes jpeg(size);
  if (LMJPGReadJFIF(&id, jpeg.data(), size) != JPGMsg_Ok) abort();
  return jpeg;
}

// Decoders against a double-precision inverse DCT of each stream's own coefficients
// (chroma repeated, as both decoders here do): document pages, gray and colour 2x2,
// streams of libjpeg-turbo's encoder (cjpeg's tables and accurate DCT) and of ours
// at qualities 50 to 100. libjpeg-turbo decodes with its accurate integer IDCT.
void Accuracy() {
  printf("\nDecoders against a double-precision IDCT of the same coefficients: A4 document page "
         "at 300 dpi;\nmax = largest sample difference, dB = PSNR; libjpeg-turbo decodes with "
         "JDCT_ISLOW\n\n");
  printf("%-6s %-7s | %-27s | %-27s\n", "", "", "cjpeg stream", "our stream");
  printf("%-6s %-7s | %5s %7s %5s %7s | %5s %7s %5s %7s\n", "page", "quality", "max", "dB ours", "max",
         "dB lib", "max", "dB ours", "max", "dB lib");
  for (int channels : {1, 3}) {
    const Image page = peer::DocumentPage(2480, 3508, channels);
    for (int quality = 50; quality <= 100; quality += 5) {
      printf("%-6s %7d", channels == 1 ? "gray" : "colour", quality);
      peer::EncodeOptions opt;
      opt.quality = quality;
      opt.fast_dct = false;
      opt.h_samp = opt.v_samp = 2;
      const Bytes streams[2] = {peer::LibEncode(page, opt),
                                OurEncodeQuality(page, quality)};
      for (const Bytes& jpeg : streams) {
        const Image want = peer::ReferenceDecode(peer::LibCoefficients(jpeg), page.width, page.height);
        Bytes ours(want.pixels.size());
        OurDecode(jpeg, ours);
        const peer::Decoded lib = peer::LibDecode(jpeg, peer::Idct::Accurate);
        const Error o = Against(want.pixels, ours), l = Against(want.pixels, lib.image.pixels);
        printf(" | %5d %7.2f %5d %7.2f", o.max, o.db, l.max, l.db);
      }
      printf("\n");
      fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --ours-only runs the codec alone (for a profiler).
  const bool ours_only = argc > 1 && strcmp(argv[1], "--ours-only") == 0;
  if (argc > 3 && strcmp(argv[1], "--peer-only") == 0) {
    PeerOnly(argv[2], argv[3]);
    return 0;
  }
  // --accuracy runs the table of decoding errors alone, --speed the speed table alone,
  // --quality the table of engine qualities alone.
  if (argc > 1 && strcmp(argv[1], "--accuracy") == 0) {
    Accuracy();
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "--quality") == 0) {
    Qualities(argv[0]);
    return 0;
  }
  if (argc > 5 && strcmp(argv[1], "--ours-alone") == 0) {
    OursAlone(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    return 0;
  }
  const bool speed_only = argc > 1 && strcmp(argv[1], "--speed") == 0;
  // Started as the driver starts it.
  InitializeLib(nullptr);

  printf("Codec against libjpeg-turbo %d: one thread, A4 at 300 dpi (2480x3508), level %d "
         "(quality %d), best thread CPU time of %d\n",
         LIBJPEG_TURBO_VERSION_NUMBER, kLevel, kLevel * 78 / 15 + 20, kReps);
  printf("MP/s; ratio = ours / libjpeg-turbo scalar (JSIMD_FORCENONE=1) and / SIMD; both decoders\n"
         "decode our stream; size and PSNR are of each encoder's own stream\n\n");
  printf("%-9s %-8s | %8s %8s %8s %6s %6s | %8s %8s %8s %6s %6s | %9s %9s | %6s %6s\n", "page",
         "mode", "enc ours", "scalar", "simd", "x scal", "x simd", "dec ours", "scalar", "simd",
         "x scal", "x simd", "KiB ours", "KiB lib", "dB our", "dB lib");
  for (int channels : {1, 3}) {
    const std::vector<Page> pages = Pages(channels);
    for (const Page& p : pages)
      for (const Mode& m : kModes) {
        if (m.channels != channels) continue;
        const double mp = double(p.image.width) * p.image.height / 1e6;
        Bytes ours, lib, ours_px(p.image.pixels.size()), lib_px;
        const double our_enc = BestSeconds([&] { ours = OurEncode(p.image, m); });
        const double our_dec = BestSeconds([&] { OurDecode(ours, ours_px); });
        if (ours_only) {
          printf("%-9s %-8s | enc %8.1f | dec %8.1f\n", p.name, m.name, mp / our_enc, mp / our_dec);
          continue;
        }
        const double lib_enc = BestSeconds([&] { lib = LibEncode(p.image, m); });
        // Decoders are timed on the same stream (ours), so both do the same work.
        Bytes scratch;
        const double lib_dec = BestSeconds([&] { LibDecode(ours, scratch); });
        LibDecode(lib, lib_px);
        const auto [sc_enc, sc_dec] = ScalarPeer(argv[0], p.name, m.name);
        printf("%-9s %-8s | %8.1f %8.1f %8.1f %6.2f %6.2f | %8.1f %8.1f %8.1f %6.2f %6.2f | %9.0f "
               "%9.0f | %6.2f %6.2f\n",
               p.name, m.name, mp / our_enc, mp / sc_enc, mp / lib_enc, sc_enc / our_enc,
               lib_enc / our_enc, mp / our_dec, mp / sc_dec, mp / lib_dec, sc_dec / our_dec,
               lib_dec / our_dec, ours.size() / 1024.0, lib.size() / 1024.0,
               Psnr(p.image.pixels, ours_px), Psnr(p.image.pixels, lib_px));
        fflush(stdout);
      }
  }
  if (!ours_only && !speed_only) {
    Qualities(argv[0]);
    Accuracy();
  }
  TerminateLib();
  return 0;
}
