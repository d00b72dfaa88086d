// Test helpers: libjpeg-turbo through its API, the cjpeg/djpeg tools and test images.
#ifndef TESTS_CODEC_CODEC_PEER_H
#define TESTS_CODEC_CODEC_PEER_H

#include <cstdint>
#include <string>
#include <vector>

namespace peer {

using Bytes = std::vector<uint8_t>;

struct Image {
  int width = 0, height = 0, channels = 1;  // channels 1 (gray) or 3 (RGB)
  Bytes pixels;
};

// Synthetic test images: deterministic for a seed.
Image DocumentPage(int width, int height, int channels, uint32_t seed = 1);
Image PhotoPage(int width, int height, int channels, uint32_t seed = 2);
// A scanned document page: paper with scanner noise, text, line art, a photo and a
// halftone patch (the patches placed for an A4 page; smaller pages clip them).
Image ScanPage(int width, int height, int channels, uint32_t seed = 3);

struct Decoded {
  Image image;
  int warnings = 0;
  bool ok = false;
  std::string error;
};
enum class Idct { Fast, Accurate, Float };  // libjpeg's JDCT_IFAST, JDCT_ISLOW, JDCT_FLOAT
// libjpeg-turbo decode with its fast integer IDCT (or another) and no fancy upsampling.
Decoded LibDecode(const Bytes& jpeg, Idct idct = Idct::Fast);

struct Coefficients {
  int components = 0;
  std::vector<int> width_blocks, height_blocks;
  std::vector<std::vector<int16_t>> blocks;  // per component, natural order, 64 per block
  std::vector<std::vector<uint16_t>> quant;  // per component, natural order
  int warnings = 0;
};
Coefficients LibCoefficients(const Bytes& jpeg);
// A baseline stream of these coefficients and tables (every component sampled 1x1;
// one or three components).
Bytes LibFromCoefficients(const Coefficients& co, int width, int height);
// The pixels a stream's coefficients stand for: double-precision inverse DCT of the
// dequantised coefficients, rounded and clamped to 8-bit component samples, chroma
// repeated over its sampling, double-precision YCbCr to RGB rounded and clamped.
Image ReferenceDecode(const Coefficients& co, int width, int height);

struct EncodeOptions {
  int quality = 75;
  int h_samp = 1, v_samp = 1;  // luma sampling
  int restart_rows = 0;
  bool optimize = false;
  bool progressive = false;
  bool arithmetic = false;
  bool fast_dct = true;
  bool cmyk = false;
  int dpi = 0;  // JFIF density in dots per inch; 0 leaves libjpeg's 1:1 aspect
};
// libjpeg-turbo encode through the API.
Bytes LibEncode(const Image& img, const EncodeOptions& opt);

// Runs a command line; returns its exit status.
int Run(const std::string& cmd);
std::string TempDir();
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
void WritePnm(const std::string& path, const Image& img);
Image ReadPnm(const std::string& path);

// Takes (and keeps) the memory the allocator holds free, so that the blocks asked for
// after it need address space of their own. For a child process about to end.
void TakeFreeHeap();

}  // namespace peer

#endif
