// The vector stages against the portable ones: identical results on every block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

// Divisor tables of the encoder's quality range, and of the smallest and largest
// divisors.
std::vector<JPGDivisors> Divisors() {
  std::vector<JPGDivisors> out;
  for (int quality : {0, 1, 20, 50, 72, 90, 98, 100}) {
    JPGQuantTable q[2] = {};
    JPGQuantTable* pair[2] = {&q[0], &q[1]};
    jpgInitBaselineDCTQuantTb(pair, quality);
    for (JPGQuantTable& t : q) {
      jpgBuildQuantTb(0, &t, 11);
      JPGDivisors d;
      jpgQuantDivisors(&t, &d);
      out.push_back(d);
    }
  }
  for (int32_t d : {1, 2, 3, 4095}) {
    JPGQuantTable t = {};
    for (int32_t& f : t.lFactor) f = d;
    JPGDivisors div;
    jpgQuantDivisors(&t, &div);
    out.push_back(div);
  }
  // Flat quantisers whose high-frequency divisors are far off (1 gives one below 1).
  for (uint8_t q : {1, 2, 3, 7}) {
    JPGQuantTable t = {};
    memset(t.byQuant, q, sizeof t.byQuant);
    jpgBuildQuantTb(0, &t, 11);
    JPGDivisors div;
    jpgQuantDivisors(&t, &div);
    out.push_back(div);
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

// Runs a forward DCT stage over blocks, block n with divisors[tables[n % size]].
std::vector<JPGCodedBlock> Transform(decltype(JPGStages::fdct_quant) stage,
                                     const std::vector<Block>& blocks,
                                     const std::vector<JPGDivisors>& divisors,
                                     const std::vector<size_t>& tables) {
  std::vector<const int32_t*> in;
  std::vector<const JPGDivisors*> div;
  for (size_t n = 0; n < blocks.size(); ++n) {
    in.push_back(blocks[n].data());
    div.push_back(&divisors[tables[n % tables.size()]]);
  }
  std::vector<JPGCodedBlock> out(blocks.size());
  stage(in.data(), div.data(), int(blocks.size()), out.data());
  return out;
}

void ExpectSameCoded(const std::vector<JPGCodedBlock>& want, const std::vector<JPGCodedBlock>& got,
                     const std::string& what) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t n = 0; n < want.size(); ++n) {
    ASSERT_EQ(want[n].nz, got[n].nz) << what << " block " << n;
    ASSERT_EQ(memcmp(want[n].coef, got[n].coef, sizeof want[n].coef), 0) << what << " block " << n;
  }
}

TEST(CodecSimd, ForwardDCTQuantMatchesPortable) {
  const std::vector<Block> blocks = Blocks();
  const std::vector<JPGDivisors> divisors = Divisors();
  const auto portable = jpgStagesFor(JPGSimd::Portable)->fdct_quant;
  // The portable stage's AC coefficients are clamped and agree with its bitmap.
  for (const JPGCodedBlock& got : Transform(portable, blocks, divisors, {0})) {
    uint64_t nz = 0;
    for (int k = 1; k < 64; ++k) {
      nz |= uint64_t(got.coef[k] != 0) << k;
      ASSERT_LE(abs(got.coef[k]), 1023);
    }
    ASSERT_EQ(got.nz, nz);
  }
  // Each table alone, and neighbouring blocks with different tables; an odd count and
  // an even one.
  std::vector<std::vector<size_t>> plans;
  for (size_t r = 0; r < divisors.size(); ++r) plans.push_back({r});
  plans.push_back({0, 1});
  plans.push_back({16, 3, 19, 17});
  for (JPGSimd level : Levels()) {
    const auto vec = jpgStagesFor(level)->fdct_quant;
    for (const std::vector<size_t>& plan : plans)
      for (size_t count : {blocks.size(), blocks.size() - 1, size_t(1)}) {
        const std::vector<Block> some(blocks.begin(), blocks.begin() + long(count));
        ExpectSameCoded(Transform(portable, some, divisors, plan), Transform(vec, some, divisors, plan),
                        "level " + std::to_string(int(level)) + " table " + std::to_string(plan[0]) +
                            " count " + std::to_string(count));
      }
  }
}

// Coded blocks for the Huffman coder: empty, full at the extremes, zero runs of 15, 16,
// 31, 32 and 62 (position 63 alone), and random sparsity; each with a DC difference.
struct HuffCase {
  std::vector<JPGCodedBlock> blocks;
  std::vector<int32_t> diffs;
};
HuffCase HuffBlocks() {
  HuffCase hc;
  const auto add = [&](const std::vector<std::pair<int, int>>& coefs, int32_t diff) {
    JPGCodedBlock b{};
    for (const auto& [k, v] : coefs) {
      b.coef[k] = int16_t(v);
      if (k > 0 && v != 0) b.nz |= uint64_t(1) << k;
    }
    hc.blocks.push_back(b);
    hc.diffs.push_back(diff);
  };
  add({}, 0);
  std::vector<std::pair<int, int>> full, full_neg;
  for (int k = 1; k < 64; ++k) {
    full.push_back({k, (k & 1) ? 1023 : -1023});
    full_neg.push_back({k, (k & 1) ? -1 : 1});
  }
  add(full, 2047);
  add(full_neg, -2047);
  add({{63, -1}}, 1);
  add({{1, 5}, {63, 1023}}, -1);
  add({{16, 2}}, 0);
  add({{17, -2}, {34, 3}}, 0);
  add({{32, 512}, {33, -512}, {63, -1023}}, 1024);
  add({{62, 7}}, -1024);
  std::mt19937 rng(11);
  for (int n = 0; n < 3000; ++n) {
    std::vector<std::pair<int, int>> coefs;
    const unsigned density = rng() % 64, top = rng() % 11;
    for (int k = 1; k < 64; ++k)
      if (rng() % 64 < density) {
        const int mag = int(rng() % (1u << top)) + 1;
        coefs.push_back({k, std::min(mag, 1023) * ((rng() & 1) ? 1 : -1)});
      }
    const int ds = int(rng() % 12);
    add(coefs, ds == 0 ? 0 : int32_t(rng() % (1u << ds)) * ((rng() & 1) ? 1 : -1));
  }
  return hc;
}

// Bit by bit, the order of the coded stream: DC size and bits, AC run/size and bits
// with 16-zero runs, end of block unless position 63 is coded.
struct RefWriter {
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int n = 0;
  void Put(uint32_t bits, int len) {
    for (int i = len - 1; i >= 0; --i) {
      acc = acc << 1 | ((bits >> i) & 1);
      if (++n == 8) {
        bytes.push_back(uint8_t(acc));
        acc = 0;
        n = 0;
      }
    }
  }
  void Symbol(const JPGHuffTable* t, int sym, int32_t v) {
    const int i = t->byIndexOfValue[sym];
    Put(t->wCodes[i], t->byLengths[i]);
    const int s = sym & 15;
    Put(uint32_t(v < 0 ? v - 1 : v) & ((1u << s) - 1), s);
  }
};
int BitSize(int32_t v) {
  int s = 0;
  while ((abs(v) >> s) != 0) ++s;
  return s;
}

// The coder of each level against a bit-by-bit writer, with every number of bits
// pending on entry, blocks alternating between the luma and chroma tables.
TEST(CodecSimd, HuffmanCodingMatchesReference) {
  JPGHuffTable tables[4] = {};
  JPGHuffTable* dc_pair[2] = {&tables[0], &tables[1]};
  JPGHuffTable* ac_pair[2] = {&tables[2], &tables[3]};
  ASSERT_GE(jpgInitBaselineDCTHuffmanTb(dc_pair, ac_pair), 0);
  for (JPGHuffTable& t : tables) {
    ASSERT_GE(jpgBuildHuffTb(&t), 0);
    jpgBuildHuffCodes(&t);
  }
  const HuffCase hc = HuffBlocks();
  const int count = int(hc.blocks.size());
  std::vector<const JPGHuffTable*> dc, ac;
  for (int i = 0; i < count; ++i) {
    dc.push_back(dc_pair[(i / 3) & 1]);
    ac.push_back(ac_pair[(i / 3) & 1]);
  }
  for (int pending = 0; pending < 8; ++pending) {
    const uint32_t lead = 0x5A >> (8 - pending);
    RefWriter ref;
    ref.Put(lead, pending);
    for (int i = 0; i < count; ++i) {
      const JPGCodedBlock& b = hc.blocks[size_t(i)];
      const int32_t diff = hc.diffs[size_t(i)];
      ref.Symbol(dc[size_t(i)], BitSize(diff), diff);
      int run = 0;
      for (int k = 1; k < 64; ++k) {
        if (b.coef[k] == 0) {
          ++run;
          continue;
        }
        for (; run >= 16; run -= 16) ref.Symbol(ac[size_t(i)], 0xF0, 0);
        ref.Symbol(ac[size_t(i)], run << 4 | BitSize(b.coef[k]), b.coef[k]);
        run = 0;
      }
      if (run > 0) ref.Symbol(ac[size_t(i)], 0x00, 0);
    }
    std::vector<JPGSimd> levels = Levels();
    levels.push_back(JPGSimd::Portable);
    for (JPGSimd level : levels) {
      std::vector<uint8_t> out(size_t(count) * kMaxBlockBytes + 8, 0xEE);
      JPGBitWriter bw{out.data(), lead, pending};
      // One call over all blocks, and one call a block.
      for (int step : {count, 1}) {
        bw = JPGBitWriter{out.data(), lead, pending};
        for (int i = 0; i < count; i += step)
          jpgStagesFor(level)->huff_code(&bw, &hc.blocks[size_t(i)], &hc.diffs[size_t(i)],
                                         &dc[size_t(i)], &ac[size_t(i)], std::min(step, count - i));
        const std::string what = "level " + std::to_string(int(level)) + " pending " +
                                 std::to_string(pending) + " step " + std::to_string(step);
        ASSERT_EQ(size_t(bw.out - out.data()), ref.bytes.size()) << what;
        ASSERT_EQ(memcmp(out.data(), ref.bytes.data(), ref.bytes.size()), 0) << what;
        ASSERT_EQ(bw.nbits, ref.n) << what;
        ASSERT_EQ(uint32_t(bw.acc & ((1u << bw.nbits) - 1)), ref.acc) << what;
      }
    }
  }
}

// Every divisor of 1 to 4095 on DC coefficients (the sum of the block's samples)
// around its multiples, from -8192 to 8128.
TEST(CodecSimd, QuantisationExactForEveryDivisor) {
  const auto portable = jpgStagesFor(JPGSimd::Portable)->fdct_quant;
  std::vector<JPGDivisors> divisors(1);
  for (int32_t d = 1; d <= 4095; ++d) {
    JPGQuantTable t = {};
    for (int32_t& f : t.lFactor) f = d;
    jpgQuantDivisors(&t, &divisors[0]);
    std::vector<Block> blocks;
    for (int k = -8192 / d - 1; k <= 8128 / d + 1; k += 1 + 8192 / d / 8)
      for (int e : {-1, 0, 1}) {
        const int sum = k * d + e;
        if (sum < -8192 || sum > 8128) continue;
        const int base = sum >= 0 ? sum / 64 : -((-sum + 63) / 64), rest = sum - 64 * base;
        Block b(64, base);
        for (int i = 0; i < rest; ++i) ++b[i];
        blocks.push_back(b);
      }
    const std::vector<JPGCodedBlock> want = Transform(portable, blocks, divisors, {0});
    for (size_t n = 0; n < blocks.size(); ++n) {
      int sum = 0;
      for (int v : blocks[n]) sum += v;
      ASSERT_EQ(want[n].coef[0], sum / d) << "divisor " << d << " sum " << sum;
    }
    for (JPGSimd level : Levels())
      ExpectSameCoded(want, Transform(jpgStagesFor(level)->fdct_quant, blocks, divisors, {0}),
                      "level " + std::to_string(int(level)) + " divisor " + std::to_string(d));
  }
}

// Coefficient blocks (natural order) against dequantisation tables of the quality
// range and of the extreme divisors 1 and 255: blocks from real pages, sparse and
// dense random ones, and every coefficient at +-2047 (beyond the vector range, so
// the fallback runs too).
TEST(CodecSimd, InverseDCTMatchesPortable) {
  std::vector<std::vector<int16_t>> coefs;
  const std::vector<JPGDivisors> divisors = Divisors();
  for (const Block& b : Blocks()) {
    const int32_t* in = b.data();
    const JPGDivisors* div = &divisors[8];
    JPGCodedBlock blk;
    jpgForwardDCTQuant(&in, &div, 1, &blk);
    std::vector<int16_t> c(64);
    for (int k = 0; k < 64; ++k) c[pZz2Org[k]] = blk.coef[k];
    coefs.push_back(c);
  }
  std::mt19937 rng(11);
  for (int n = 0; n < 400; ++n) {
    std::vector<int16_t> c(64, 0);
    const int count = n % 2 ? 64 : 1 + n % 9;
    const int range = n % 3 == 0 ? 4095 : n % 3 == 1 ? 255 : 31;
    for (int i = 0; i < count; ++i) c[rng() % 64] = int16_t(int(rng() % range) - range / 2);
    coefs.push_back(c);
  }
  // Coefficients only in the first four rows, columns or both (the transform's shorter
  // passes), up to the extremes.
  struct Region { int rows, cols; };
  for (const Region& r : {Region{4, 8}, Region{8, 4}, Region{4, 4}})
    for (int n = 0; n < 120; ++n) {
      std::vector<int16_t> c(64, 0);
      const int range = n % 3 == 0 ? 4095 : n % 3 == 1 ? 255 : 31;
      for (int i = 0; i < 1 + n % 16; ++i)
        c[int(rng() % unsigned(r.rows)) * 8 + int(rng() % unsigned(r.cols))] =
            int16_t(int(rng() % unsigned(range)) - range / 2);
      if (n % 5 == 0) c[(r.rows - 1) * 8 + r.cols - 1] = int16_t(n % 2 ? 2047 : -2047);
      coefs.push_back(c);
    }
  // Signs that drive one output of each pass to its largest size.
  for (int k = 0; k < 64; ++k) {
    std::vector<int16_t> c(64);
    for (int i = 0; i < 64; ++i) {
      const double pi = std::acos(-1.0);
      const double s = std::cos((2 * (k / 8) + 1) * (i / 8) * pi / 16) *
                       std::cos((2 * (k % 8) + 1) * (i % 8) * pi / 16);
      c[i] = int16_t(s > 0 ? 2047 : -2047);
    }
    coefs.push_back(c);
  }
  for (int16_t v : {2047, -2047}) {
    coefs.push_back(std::vector<int16_t>(64, v));
    std::vector<int16_t> alt(64);
    for (int k = 0; k < 64; ++k) alt[k] = int16_t(k & 1 ? v : -v);
    coefs.push_back(alt);
  }
  std::vector<JPGQuantTable> tables;
  for (int quality : {0, 20, 72, 100}) {
    JPGQuantTable q[2] = {};
    JPGQuantTable* pair[2] = {&q[0], &q[1]};
    jpgInitBaselineDCTQuantTb(pair, quality);
    tables.push_back(q[0]);
    tables.push_back(q[1]);
  }
  for (uint8_t d : {1, 2, 3, 255}) {
    JPGQuantTable t = {};
    memset(t.byQuant, d, sizeof t.byQuant);
    tables.push_back(t);
  }
  for (JPGQuantTable& t : tables) jpgBuildQuantTb(0, &t, 12);
  EXPECT_EQ(tables[0].lFine, 0);  // quality 0
  EXPECT_EQ(tables[6].lFine, 1);  // quality 100
  // Flat factors: the largest coefficients then give pass inputs of about 2^11, 2^14
  // (the most the transform takes without range checks) and 2^17.
  for (int32_t f : {1, 8, 64}) {
    JPGQuantTable t = {};
    for (int32_t& v : t.lFactor) v = f;
    tables.push_back(t);
  }
  for (JPGSimd level : Levels()) {
    const auto vec = jpgStagesFor(level)->idct, fine = jpgStagesFor(level)->idct_fine;
    for (size_t t = 0; t < tables.size(); ++t)
      for (size_t n = 0; n < coefs.size(); ++n) {
        unsigned columns = 0;
        for (int k = 0; k < 64; ++k)
          if (coefs[n][k] != 0 || k == 0) columns |= 1u << (k & 7);
        uint8_t want[8 * 11], got[8 * 11];  // stride 11: the bytes between stay untouched
        memset(want, 0xA5, sizeof want);
        memset(got, 0xA5, sizeof got);
        jpgInverseDCT(coefs[n].data(), tables[t].lFactor, columns, want, 11);
        vec(coefs[n].data(), tables[t].lFactor, columns, got, 11);
        ASSERT_EQ(memcmp(want, got, sizeof want), 0)
            << "level " << int(level) << " table " << t << " block " << n;
        if (!tables[t].lFine) continue;
        // The finer multipliers of tables with far-off ones.
        jpgInverseDCTFine(coefs[n].data(), tables[t].lFineFactor, columns, want, 11);
        fine(coefs[n].data(), tables[t].lFineFactor, columns, got, 11);
        ASSERT_EQ(memcmp(want, got, sizeof want), 0)
            << "fine, level " << int(level) << " table " << t << " block " << n;
      }
  }
}

// Component rows to pixels: every sampling the decoder meets (and one the vector code
// hands back), widths across the 16-pixel steps, 3 and 4 bytes in each channel order;
// bytes no channel goes to keep their value.
TEST(CodecSimd, ColourConversionMatchesPortable) {
  struct Sampling {
    uint8_t hrep[3], vrep[3];
  };
  const Sampling samplings[] = {{{1, 1, 1}, {1, 1, 1}}, {{1, 2, 2}, {1, 1, 1}},
                                {{1, 1, 1}, {1, 2, 2}}, {{1, 2, 2}, {1, 2, 2}},
                                {{1, 2, 1}, {1, 1, 2}}};
  std::mt19937 rng(5);
  const int lines = 5;
  const size_t plane_stride = 2560;
  std::vector<uint8_t> planes_data(3 * plane_stride * lines);
  for (uint8_t& b : planes_data) b = uint8_t(rng());
  for (int i = 0; i < 64; ++i) planes_data[rng() % planes_data.size()] = i & 1 ? 255 : 0;
  const uint8_t* planes[3] = {planes_data.data(), planes_data.data() + plane_stride * lines,
                              planes_data.data() + 2 * plane_stride * lines};
  const size_t strides[3] = {plane_stride, plane_stride, plane_stride};
  std::vector<int> widths;
  for (int w = 1; w <= 40; ++w) widths.push_back(w);
  widths.push_back(2551);
  for (JPGSimd level : Levels()) {
    const auto vec = jpgStagesFor(level)->ycc_rgb;
    for (const Sampling& sm : samplings)
      for (int step : {3, 4})
        for (int seq = 0; seq <= 5; ++seq) {
          int32_t pos[4];
          ASSERT_GE(jpgGetRGBChannelSequence(step, seq, pos), 0);
          if (step == 3 && pos[2] > 2) continue;  // a fourth byte only 4-byte pixels have
          for (int w : widths) {
            const size_t dst_stride = size_t(w) * step + 5;
            std::vector<uint8_t> want(dst_stride * lines, 0x5A), got = want;
            jpgYCbCrToRGB(planes, strides, sm.hrep, sm.vrep, w, lines, want.data(), dst_stride,
                          step, pos);
            vec(planes, strides, sm.hrep, sm.vrep, w, lines, got.data(), dst_stride, step, pos);
            ASSERT_EQ(want, got) << "level " << int(level) << " sampling " << int(sm.hrep[1])
                                 << "x" << int(sm.vrep[1]) << " step " << step << " seq " << seq
                                 << " width " << w;
          }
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

uint64_t Fnv(uint64_t digest, const std::vector<uint8_t>& bytes) {
  // A pointer loop: test code is not optimised and this runs over every pixel.
  for (const uint8_t *p = bytes.data(), *end = p + bytes.size(); p != end; ++p)
    digest = (digest ^ *p) * 1099511628211ull;
  return digest;
}

// Our decoder's pixels of a stream: gray as 8 bits, colour in every channel order of 3
// and 4 bytes a pixel (the fourth byte prefilled), whole and in 16-line strips.
uint64_t DecodeDigest(uint64_t digest, const std::vector<uint8_t>& jpeg, bool colour) {
  struct Out {
    int bits, seq;
  };
  const std::vector<Out> outs = colour ? std::vector<Out>{{24, 0}, {24, 1}, {24, 3}, {32, 2},
                                                          {32, 4}, {32, 5}}
                                       : std::vector<Out>{{8, 1}};
  for (const Out& o : outs)
    for (int strip : {0, 16}) {
      int32_t id = 0;
      JPGInfo info{};
      EXPECT_EQ(LMJPGWriteJFIF(&id, jpeg.data(), uint32_t(jpeg.size()), 0, &info), JPGMsg_Ok);
      const size_t stride = size_t(info.width) * size_t(o.bits / 8) + 3;
      std::vector<uint8_t> px(stride * size_t(info.height), 0x3C);
      for (int y = 0; y < info.height; y += strip == 0 ? info.height : strip)
        EXPECT_EQ(LMJPGJpegDecoderStrip(&id, px.data() + size_t(y) * stride, o.bits, o.seq, y,
                                        strip == 0 ? info.height : std::min(strip, info.height - y),
                                        int64_t(stride)),
                  JPGMsg_Ok)
            << info.width << "x" << info.height << " bits " << o.bits << " seq " << o.seq;
      digest = Fnv(digest, px);
    }
  return digest;
}

// FNV-1a over a corpus of encoded bytes and decoded pixels. Our streams: gray, 3 and 4
// bytes a pixel, every sampling, widths 1 to 17 and 2551, whole images and 16-line
// strips, with and without the colour transform, each decoded again. libjpeg-turbo's
// streams: gray and every sampling with restart intervals, decoded.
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
          digest = Fnv(digest, out);
          if (strip == 0) digest = DecodeDigest(digest, out, bpp != 1);
          }
      }
  for (int w : {1, 7, 16, 17, 2551})
    for (int channels : {1, 3})
      for (int samp : {0x11, 0x21, 0x12, 0x22})
        for (int restart : {1, 2}) {
          if (channels == 1 && samp != 0x11) continue;
          peer::EncodeOptions opt;
          opt.quality = 40 + 15 * restart;
          opt.h_samp = samp >> 4;
          opt.v_samp = samp & 15;
          opt.restart_rows = restart;
          const peer::Image img = peer::PhotoPage(w, w == 2551 ? 48 : 37, channels, uint32_t(samp));
          digest = DecodeDigest(digest, peer::LibEncode(img, opt), channels == 3);
        }
  return digest;
}

TEST(CodecSimd, PrintCorpusDigest) { printf("digest %016llx\n", (unsigned long long)CorpusDigest()); }

// Our streams at engine qualities 95 and 100, where the divisors lie near 1 and many
// are replaced by finer ones: gray and every colour sampling, noisy pages whose sizes
// leave partial MCUs, coded in 16-line strips.
uint64_t HighQualityDigest() {
  uint64_t digest = 1469598103934665603ull;
  for (int quality : {95, 100})
    for (int channels : {1, 3})
      for (int sampling : {0x00, 0x10, 0x20, 0x30}) {
        if (channels == 1 && sampling != 0) continue;
        for (const peer::Image& img : {peer::DocumentPage(203, 77, channels, 5),
                                       peer::PhotoPage(203, 77, channels, 6)}) {
          const size_t stride = size_t(img.width) * channels;
          int32_t id = 0;
          uint32_t size = 0;
          EXPECT_EQ(LMJPGJpegEncoder(&id, 0, sampling, quality, channels * 8, channels == 1 ? 0 : 1,
                                     img.width, img.height, 300, 300),
                    JPGMsg_Ok);
          for (int y = 0; y < img.height; y += 16)
            EXPECT_EQ(LMJPGWriteStrip(&id, img.pixels.data() + size_t(y) * stride, y,
                                      std::min(16, img.height - y), int64_t(stride), &size),
                      JPGMsg_Ok);
          std::vector<uint8_t> out(size);
          EXPECT_EQ(LMJPGReadJFIF(&id, out.data(), size), JPGMsg_Ok);
          digest = Fnv(digest, out);
        }
      }
  return digest;
}

TEST(CodecSimd, PrintHighQualityDigest) {
  printf("digest %016llx level %d\n", (unsigned long long)HighQualityDigest(),
         int(jpgStages().level));
}

// The digest a test of this program prints in a child with `env` in front, and the
// child's stage level.
struct ChildDigest {
  unsigned long long digest = 0;
  int level = -1;
};
ChildDigest RunChild(const std::string& env, const char* test) {
  ChildDigest out;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  EXPECT_GT(n, 0);
  if (n <= 0) return out;
  self[n] = 0;
  const std::string cmd = env + " '" + self + "' --gtest_filter=CodecSimd." + test;
  FILE* child = popen(cmd.c_str(), "r");
  EXPECT_NE(child, nullptr);
  if (child == nullptr) return out;
  char line[256];
  bool found = false;
  while (fgets(line, sizeof line, child) != nullptr)
    if (sscanf(line, "digest %llx level %d", &out.digest, &out.level) >= 1) found = true;
  EXPECT_EQ(pclose(child), 0) << cmd;
  EXPECT_TRUE(found) << cmd;
  return out;
}

// The whole codec on the active table and, in a child, on the portable one.
TEST(CodecSimd, CorpusMatchesPortable) {
  if (jpgStages().level == JPGSimd::Portable) GTEST_SKIP() << "portable path active";
  const ChildDigest portable = RunChild("LUMETRA_SIMD=none", "PrintCorpusDigest");
  EXPECT_EQ((unsigned long long)CorpusDigest(), portable.digest);
}

// The portable, SSE2 and AVX2 encoders give the same high-quality streams, each
// chosen through the environment in a child.
TEST(CodecSimd, HighQualityStreamsMatchPortable) {
  const ChildDigest portable = RunChild("LUMETRA_SIMD=none", "PrintHighQualityDigest");
  ASSERT_EQ(portable.level, int(JPGSimd::Portable));
  const struct {
    JPGSimd level;
    const char* env;  // AVX2 is the choice without the variable
  } rows[] = {{JPGSimd::SSE2, "LUMETRA_SIMD=sse2"}, {JPGSimd::AVX2, "env -u LUMETRA_SIMD"}};
  for (const auto& row : rows) {
    if (jpgStagesFor(row.level) == nullptr) {
      printf("level %d: not on this CPU, skipped\n", int(row.level));
      continue;
    }
    const ChildDigest got = RunChild(row.env, "PrintHighQualityDigest");
    EXPECT_EQ(got.level, int(row.level)) << row.env;
    EXPECT_EQ(got.digest, portable.digest) << row.env;
  }
  if (jpgStagesFor(JPGSimd::AVX2) == nullptr) GTEST_SKIP() << "no AVX2: SSE2 compared alone";
}

}  // namespace
