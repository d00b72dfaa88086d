// The vector stages against the portable ones: identical results on every block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <random>
#include <vector>

#include "codec_peer.h"
#include "jpg_internal.h"
#include "stages.h"

namespace {

using Block = std::vector<int32_t>;

// Level-shifted 8x8 blocks: every block of varied pages (gray and each colour
// channel), and blocks at the sample extremes.
std::vector<Block> Blocks() {
  std::vector<Block> blocks;
  for (const peer::Image& img :
       {peer::DocumentPage(64, 48, 1), peer::PhotoPage(64, 48, 1), peer::DocumentPage(40, 32, 3),
        peer::PhotoPage(40, 32, 3)})
    for (int c = 0; c < img.channels; ++c)
      for (int by = 0; by + 8 <= img.height; by += 8)
        for (int bx = 0; bx + 8 <= img.width; bx += 8) {
          Block b(64);
          for (int i = 0; i < 64; ++i)
            b[i] = img.pixels[(size_t(by + i / 8) * img.width + bx + i % 8) * img.channels + c] - 128;
          blocks.push_back(b);
        }
  blocks.push_back(Block(64, -128));
  blocks.push_back(Block(64, 127));
  Block checker(64), stripes(64);
  for (int i = 0; i < 64; ++i) {
    checker[i] = ((i / 8 + i % 8) & 1) ? 127 : -128;
    stripes[i] = (i & 1) ? -128 : 127;
  }
  blocks.push_back(checker);
  blocks.push_back(stripes);
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    Block b(64);
    for (int32_t& v : b) v = int32_t(rng() % 256) - 128;
    blocks.push_back(b);
  }
  return blocks;
}

// Reciprocal tables of the encoder's quality range, and of the smallest and largest
// divisors.
std::vector<std::vector<uint64_t>> Recips() {
  std::vector<std::vector<uint64_t>> out;
  for (int quality : {0, 1, 20, 50, 72, 90, 98, 100}) {
    JPGQuantTable q[2] = {};
    JPGQuantTable* pair[2] = {&q[0], &q[1]};
    jpgInitBaselineDCTQuantTb(pair, quality);
    for (JPGQuantTable& t : q) {
      jpgBuildQuantTb(0, &t, 11);
      std::vector<uint64_t> r(64);
      jpgQuantRecip(&t, r.data());
      out.push_back(r);
    }
  }
  for (int32_t d : {1, 2, 3, 4095}) {
    JPGQuantTable t = {};
    for (int32_t& f : t.lFactor) f = d;
    std::vector<uint64_t> r(64);
    jpgQuantRecip(&t, r.data());
    out.push_back(r);
  }
  return out;
}

std::vector<JPGSimd> Levels() {
  std::vector<JPGSimd> levels;
  for (JPGSimd l : {JPGSimd::SSE2, JPGSimd::AVX2})
    if (jpgStagesFor(l) != nullptr) levels.push_back(l);
  return levels;
}

TEST(CodecSimd, ActiveTableFollowsEnvironment) {
  const char* env = getenv("LUMETRA_SIMD");
  if (env != nullptr && strcmp(env, "none") == 0)
    EXPECT_EQ(jpgStages().level, JPGSimd::Portable);
  else
    EXPECT_NE(jpgStages().level, JPGSimd::Portable);
  EXPECT_EQ(jpgStagesFor(JPGSimd::Portable)->fdct_quant, &jpgForwardDCTQuant);
}

TEST(CodecSimd, ForwardDCTQuantMatchesPortable) {
  const std::vector<Block> blocks = Blocks();
  const std::vector<std::vector<uint64_t>> recips = Recips();
  const auto portable = jpgStagesFor(JPGSimd::Portable)->fdct_quant;
  for (JPGSimd level : Levels()) {
    const auto vec = jpgStagesFor(level)->fdct_quant;
    for (size_t r = 0; r < recips.size(); ++r)
      for (size_t n = 0; n < blocks.size(); ++n) {
        Block a = blocks[n], b = blocks[n];
        int32_t want[64], got[64];
        portable(a.data(), recips[r].data(), want);
        vec(b.data(), recips[r].data(), got);
        ASSERT_EQ(memcmp(want, got, sizeof want), 0)
            << "level " << int(level) << " table " << r << " block " << n;
        ASSERT_EQ(a, b);
      }
  }
}

// Every MCU of colour pages, 3 and 4 bytes a pixel in each channel order, every
// sampling, with and without the colour transform.
TEST(CodecSimd, ColourSamplingMatchesPortable) {
  const auto portable = jpgStagesFor(JPGSimd::Portable)->sampling_c3;
  const int32_t (*tables)[256] = jpgEncoderColorTables();
  struct Sampling {
    uint8_t hrep[3], vrep[3];
  };
  const Sampling samplings[] = {
      {{1, 1, 1}, {1, 1, 1}}, {{1, 2, 2}, {1, 1, 1}}, {{1, 2, 2}, {1, 2, 2}}, {{1, 1, 1}, {1, 2, 2}}};
  for (JPGSimd level : Levels()) {
    const auto vec = jpgStagesFor(level)->sampling_c3;
    for (const peer::Image& img : {peer::PhotoPage(48, 32, 3), peer::DocumentPage(48, 32, 3)})
      for (int bpp : {3, 4})
        for (int seq : {0, 1})
          for (const Sampling& sm : samplings)
            for (int no_transform : {0, 1}) {
              int32_t pos[4];
              ASSERT_GE(jpgGetRGBChannelSequence(bpp, seq, pos), 0);
              const size_t stride = size_t(img.width) * bpp;
              std::vector<uint8_t> px(stride * img.height, 0xA5);
              for (size_t i = 0; i < size_t(img.width) * img.height; ++i)
                for (int c = 0; c < 3; ++c) px[i * bpp + pos[c]] = img.pixels[i * 3 + c];
              const int mw = 8 * sm.hrep[1], mh = 8 * sm.vrep[1];
              for (int my = 0; my + mh <= img.height; my += mh)
                for (int mx = 0; mx + mw <= img.width; mx += mw) {
                  JPGBlockArea want[3] = {}, got[3] = {};
                  const uint8_t* at = px.data() + size_t(my) * stride + size_t(mx) * bpp;
                  portable(no_transform, at, want, bpp, pos, stride, mw, mh, tables, 12, sm.hrep,
                           sm.vrep);
                  vec(no_transform, at, got, bpp, pos, stride, mw, mh, tables, 12, sm.hrep,
                      sm.vrep);
                  for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(memcmp(want[c].lCoef, got[c].lCoef, sizeof want[c].lCoef), 0)
                        << "level " << int(level) << " bpp " << bpp << " seq " << seq
                        << " component " << c << " at " << mx << "," << my;
                }
            }
  }
}

// FNV-1a over the encoded bytes of a corpus: gray, 3 and 4 bytes a pixel, every
// sampling, widths 1 to 17 and 2551, whole images and 16-line strips, with and
// without the colour transform.
uint64_t CorpusDigest() {
  uint64_t digest = 1469598103934665603ull;
  std::vector<int> widths;
  for (int w = 1; w <= 17; ++w) widths.push_back(w);
  widths.push_back(2551);
  for (int w : widths)
    for (int bpp : {1, 3, 4})
      for (int sampling : {0x00, 0x10, 0x20, 0x30}) {
        if (bpp == 1 && sampling != 0) continue;
        const int height = w == 2551 ? 40 : 21 + w;
        const peer::Image img = (w & 1) ? peer::PhotoPage(w, height, bpp == 1 ? 1 : 3, uint32_t(w))
                                        : peer::DocumentPage(w, height, bpp == 1 ? 1 : 3, uint32_t(w));
        const size_t stride = size_t(w) * bpp;
        std::vector<uint8_t> px(stride * height, 0);
        for (size_t i = 0; i < size_t(w) * height; ++i)
          for (int c = 0; c < img.channels; ++c) px[i * bpp + c] = img.pixels[i * img.channels + c];
        for (int strip : {0, 16})
          for (int seq : {0, 1}) {
          if (seq == 0 && bpp != 3) continue;  // seq 0: channels as coded, no transform
          int32_t id = 0;
          uint32_t size = 0;
          EXPECT_EQ(LMJPGJpegEncoder(&id, 0, sampling, 72, bpp * 8, seq, w, height, 300, 300),
                    JPGMsg_Ok);
          for (int y = 0; y < height; y += strip == 0 ? height : strip)
            EXPECT_EQ(LMJPGWriteStrip(&id, px.data() + size_t(y) * stride, y,
                                      strip == 0 ? height : std::min(strip, height - y),
                                      int64_t(stride), &size),
                      JPGMsg_Ok);
          std::vector<uint8_t> out(size);
          EXPECT_EQ(LMJPGReadJFIF(&id, out.data(), size), JPGMsg_Ok);
          for (uint8_t byte : out) digest = (digest ^ byte) * 1099511628211ull;
          }
      }
  return digest;
}

TEST(CodecSimd, PrintCorpusDigest) { printf("digest %016llx\n", (unsigned long long)CorpusDigest()); }

// The whole encoder on the active table and, in a child, on the portable one.
TEST(CodecSimd, EncoderBytesMatchPortable) {
  if (jpgStages().level == JPGSimd::Portable) GTEST_SKIP() << "portable path active";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string cmd = std::string("LUMETRA_SIMD=none '") + self +
                          "' --gtest_filter=CodecSimd.PrintCorpusDigest";
  FILE* child = popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  unsigned long long portable = 0;
  char line[256];
  bool found = false;
  while (fgets(line, sizeof line, child) != nullptr)
    if (sscanf(line, "digest %llx", &portable) == 1) found = true;
  EXPECT_EQ(pclose(child), 0);
  ASSERT_TRUE(found);
  EXPECT_EQ((unsigned long long)CorpusDigest(), portable);
}

}  // namespace
