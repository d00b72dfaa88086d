// The codec engine against libjpeg-turbo, cjpeg/djpeg and exiftool.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "codec_peer.h"
#include "guarded_alloc.h"
#include "jpg_internal.h"
#include "lumetra.h"
#include "testutil.h"

using peer::Bytes;
using peer::Image;

namespace {

// ---- engine helpers ----

Bytes Encode(const Image& img, int sampling, int quality, int bpp, int seq, int strip = 0,
             int xres = 300, int yres = 300) {
  int32_t id = 0;
  EXPECT_EQ(LMJPGJpegEncoder(&id, 0, sampling, quality, bpp * 8, seq, img.width, img.height, xres,
                             yres),
            JPGMsg_Ok);
  // Source lines in the caller's layout: expand RGB to the requested bytes per pixel.
  const size_t stride = size_t(img.width) * bpp + 3;
  Bytes src(stride * img.height, 0x5A);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      for (int c = 0; c < img.channels; ++c) {
        int32_t pos[4];
        jpgGetRGBChannelSequence(bpp == 1 ? 1 : bpp, seq, pos);
        const int at = bpp == 1 ? 0 : pos[c];
        src[y * stride + size_t(x) * bpp + at] = img.pixels[(size_t(y) * img.width + x) * img.channels + c];
      }
  uint32_t size = 0;
  if (strip == 0) {
    EXPECT_EQ(LMJPGWriteImage(&id, src.data(), int64_t(stride), &size), JPGMsg_Ok);
  } else {
    for (int y = 0; y < img.height; y += strip)
      EXPECT_EQ(LMJPGWriteStrip(&id, src.data() + y * stride, y, std::min(strip, img.height - y),
                                int64_t(stride), &size),
                JPGMsg_Ok);
  }
  Bytes out(size);
  EXPECT_EQ(LMJPGReadJFIF(&id, out.data(), size), JPGMsg_Ok);
  EXPECT_EQ(id, 0);
  return out;
}

struct EngineDecode {
  int rc = 0;
  JPGInfo info{};
  Bytes pixels;
};

EngineDecode Decode(const Bytes& jpeg, int out_bits, int seq = 1, int strip = 0) {
  EngineDecode d;
  int32_t id = 0;
  d.rc = LMJPGWriteJFIF(&id, jpeg.data(), uint32_t(jpeg.size()), 0, &d.info);
  if (d.rc < 0) return d;
  const size_t stride = size_t(d.info.width) * (out_bits / 8);
  d.pixels.assign(stride * d.info.height, 0);
  if (strip == 0) {
    d.rc = LMJPGJpegDecoder(&id, d.pixels.data(), out_bits, seq, int64_t(stride));
  } else {
    // Damaged data spoil one strip; the strips after it still come (first failure kept).
    int rc = d.rc;
    for (int y = 0; y < d.info.height && (rc > 0 || rc == JPGMsg_BadData); y += strip) {
      rc = LMJPGJpegDecoderStrip(&id, d.pixels.data() + y * stride, out_bits, seq, y,
                                 std::min(strip, d.info.height - y), int64_t(stride));
      if (d.rc > 0) d.rc = rc;
    }
  }
  EXPECT_EQ(id, 0);
  return d;
}

std::vector<int> Markers(const Bytes& s) {
  std::vector<int> out;
  size_t pos = 0;
  while (pos + 1 < s.size()) {
    if (s[pos] != 0xFF) { ++pos; continue; }
    const int m = s[pos + 1];
    out.push_back(m);
    if (m == 0xD8 || m == 0xD9) { pos += 2; continue; }
    const size_t len = size_t(s[pos + 2]) << 8 | s[pos + 3];
    pos += 2 + len;
    if (m == 0xDA) {  // skip entropy data
      while (pos + 1 < s.size() && !(s[pos] == 0xFF && s[pos + 1] != 0 && (s[pos + 1] < 0xD0 || s[pos + 1] > 0xD7))) ++pos;
    }
  }
  return out;
}

size_t FindSegment(const Bytes& s, int marker) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == marker) return i;
  return std::string::npos;
}

// ---- independent reference of the encoder's transform ----

void RefFdct1D(const int in[8], int out[8]) {
  auto m = [](int v, int c) { return (v * c) >> 8; };
  const int t0 = in[0] + in[7], t7 = in[0] - in[7], t1 = in[1] + in[6], t6 = in[1] - in[6];
  const int t2 = in[2] + in[5], t5 = in[2] - in[5], t3 = in[3] + in[4], t4 = in[3] - in[4];
  const int u0 = t0 + t3, u3 = t0 - t3, u1 = t1 + t2, u2 = t1 - t2;
  out[0] = u0 + u1;
  out[4] = u0 - u1;
  const int z1 = m(u2 + u3, 181);
  out[2] = u3 + z1;
  out[6] = u3 - z1;
  const int p = t4 + t5, q = t5 + t6, w = t6 + t7;
  const int z5 = m(p - w, 98), z2 = z5 + m(p, 139), z4 = z5 + m(w, 334), z3 = m(q, 181);
  const int z11 = t7 + z3, z13 = t7 - z3;
  out[5] = z13 + z2;
  out[3] = z13 - z2;
  out[1] = z11 + z4;
  out[7] = z11 - z4;
}

// Quantised coefficients of one 8x8 block of samples (already level-shifted).
std::vector<int> RefBlock(const int samples[64], const uint16_t quant[64]) {
  int rows[64], out[64];
  for (int r = 0; r < 8; ++r) RefFdct1D(samples + r * 8, rows + r * 8);
  for (int c = 0; c < 8; ++c) {
    int col[8], res[8];
    for (int k = 0; k < 8; ++k) col[k] = rows[k * 8 + c];
    RefFdct1D(col, res);
    for (int k = 0; k < 8; ++k) out[k * 8 + c] = res[k];
  }
  std::vector<int> q(64);
  for (int i = 0; i < 64; ++i) {
    const int r = i / 8, c = i % 8;
    auto a = [](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * M_PI / 16); };
    const int aan = int(std::lround(16384 * a(r) * a(c)));
    const int scaled = quant[i] * aan, divisor = (scaled + 1024) >> 11;
    if (std::abs(divisor * 2048 - scaled) * 50 <= scaled) {
      q[i] = out[i] / divisor;  // C++ division truncates toward zero
      continue;
    }
    // A divisor more than 2 % off its exact value scaled / 2048 is that value, in 16
    // bits: |v| * mul >> (15 + c) with c = ceil(log2 d) and mul = 2^(15 + c) / d
    // rounded up; below 1 as |v| plus |v| over scaled / (2048 - scaled).
    const bool below_one = scaled < 2048;
    const int64_t num = below_one ? 2048 - scaled : 2048;
    int c2 = 0;
    while ((num << c2) < scaled) ++c2;
    const int64_t mul = ((num << (15 + c2)) + scaled - 1) / scaled;
    const int64_t mag = std::abs(out[i]);
    const int64_t quot = ((mag * mul) >> (15 + c2)) + (below_one ? mag : 0);
    q[i] = int(out[i] < 0 ? -quot : quot);
  }
  return q;
}

// 64-bit FNV-1a of some bytes.
uint64_t Fnv(const Bytes& b) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t v : b) h = (h ^ v) * 1099511628211ull;
  return h;
}

// Largest difference of two images' samples (-1 when their sizes differ).
int MaxDiff(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// Component sample at image pixel (x, y), edge pixels repeated.
int RefSample(const Image& img, int comp, int x, int y, bool no_transform) {
  x = std::min(x, img.width - 1);
  y = std::min(y, img.height - 1);
  const uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * img.channels];
  if (img.channels == 1 || no_transform) return p[comp] - 128;
  static const double k[3][3] = {{0.299, 0.587, 0.114}, {-0.16876, -0.33124, 0.5}, {0.5, -0.41868, -0.08132}};
  int sum = comp == 0 ? 0 : 128 << 12;
  for (int ch = 0; ch < 3; ++ch) sum += p[ch] * int(k[comp][ch] * 4096 + 0.5);
  return (sum >> 12) - 128;
}

// ---- cjpeg / djpeg ----

struct ToolFiles {
  std::string dir = peer::TempDir();
  ~ToolFiles() { peer::Run("rm -rf " + dir); }
};

Bytes Cjpeg(ToolFiles& t, const Image& img, const std::string& args) {
  peer::WritePnm(t.dir + "/in.pnm", img);
  EXPECT_EQ(peer::Run("cjpeg " + args + " -outfile " + t.dir + "/out.jpg " + t.dir + "/in.pnm"), 0);
  return peer::ReadFile(t.dir + "/out.jpg");
}

Image Djpeg(ToolFiles& t, const Bytes& jpeg) {
  peer::WriteFile(t.dir + "/dec.jpg", jpeg);
  EXPECT_EQ(peer::Run("djpeg -dct fast -nosmooth -pnm -outfile " + t.dir + "/dec.pnm " + t.dir + "/dec.jpg"), 0);
  return peer::ReadPnm(t.dir + "/dec.pnm");
}

class Accounting : public ::testing::Test {
 protected:
  void SetUp() override { DebugVarInitilize(kAccountingBit, ""); }
  void TearDown() override {
    EXPECT_EQ(MemoryUsage_Current(), 0u) << "memory left behind";
    DebugVarInitilize(0, "");
    MemoryUsage_Reset();
  }
};

// A whole-image gray record of `page` at `quality`.
NIDATA GrayWhole(const Image& page, uint8_t quality) {
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanMode = 2;
  ni.InImage.BitsPerPixel = 8;
  ni.InImage.Pixel = uint32_t(page.width);
  ni.InImage.Line = uint32_t(page.height);
  ni.InImage.BytesPerLine = uint32_t(page.width);
  ni.InImage.XRes = ni.InImage.YRes = 300;
  ni.OutImage.Gray.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = quality;
  return ni;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(Allocator, ZeroFillGrowAndAccounting) {
  DebugVarInitilize(kAccountingBit, "");
  MemoryUsage_Reset();
  auto* a = static_cast<uint8_t*>(AllocateMemory(nullptr, 100, kAllocZero));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::count(a, a + 100, 0), 100);
  EXPECT_EQ(MemoryUsage_Current(), 124u);
  auto* later = AllocateMemory(nullptr, 10, 0);
  memset(a, 7, 100);
  EXPECT_EQ(AllocateMemory(a, 50, kAllocZero), a);
  EXPECT_EQ(std::count(a, a + 50, 0), 50);
  EXPECT_EQ(a[50], 7);
  a = static_cast<uint8_t*>(AllocateMemory(a, 200, 0));
  EXPECT_EQ(MemoryUsage_Current(), 224u + 34u);
  FreeMemory(later);  // the node after the grown one is still in the list
  EXPECT_EQ(MemoryUsage_Current(), 224u);
  FreeMemory(a);
  EXPECT_EQ(MemoryUsage_Current(), 0u);
  EXPECT_EQ(MemoryUsage_Max(), 258u);
  EXPECT_EQ(FreeMemory(nullptr), 0);
  DebugVarInitilize(0, "");
  MemoryUsage_Reset();
}

TEST(Allocator, SizesAboveTheLimitAreRefusedNotCut) {
  // 2^32 + 65534 would have been cut to 65,534 bytes.
  const uint64_t sizes[] = {(uint64_t(1) << 32) + 65534, uint64_t(1) << 32, UINT64_MAX};
  for (uint64_t size : sizes) {
    EXPECT_EQ(AllocateMemory(nullptr, size, 0), nullptr) << size;
    EXPECT_EQ(AllocateMemoryInternal(nullptr, size, kAllocZero), nullptr) << size;
    EXPECT_EQ(jpgAllocateRetry(nullptr, size), nullptr) << size;
  }
  void* small = AllocateMemory(nullptr, 16, 0);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(AllocateMemory(small, (uint64_t(1) << 32) + 8, 0), nullptr);
  FreeMemory(small);  // a refused growth leaves the buffer as it was
}

// A guarded scope that ends with a block of its own alive still leaves the codec: the
// blocks made after it are the C run-time's, and its block is freed there.
TEST(Allocator, GuardedScopeLeavesTheCodecAtItsEnd) {
  void* alive = nullptr;
  {
    guarded::Scope seam(0);
    alive = AllocateMemoryInternal(nullptr, 100, 0);
    ASSERT_NE(alive, nullptr);
  }
  void* after = AllocateMemoryInternal(nullptr, 100, 0);
  ASSERT_NE(after, nullptr);
  EXPECT_LT(malloc_usable_size(after), 100 + guarded::kCanary) << "made with a canary behind it";
  FreeMemoryInternal(after);
  FreeMemoryInternal(alive);
  guarded::Scope later(0);
  EXPECT_EQ(later.Damaged(), 0);
}

// Coded data keep their buffer while its free room exceeds the growth asked: a room
// of exactly the growth grows the buffer by it (the bytes written kept), one byte more
// keeps it.
TEST(Allocator, CodedDataGrowWhereTheRoomIsTheGrowthOrLess) {
  uint32_t size = 0;
  uint8_t* data = jpgAllocateECSData(nullptr, 0, &size, 1000, 100);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 1000u);
  memset(data, 0x5A, 1000);
  EXPECT_EQ(jpgAllocateECSData(data, 899, &size, 1000, 100), data);
  EXPECT_EQ(size, 1000u);
  uint8_t* grown = jpgAllocateECSData(data, 900, &size, 1000, 100);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(size, 1100u);
  EXPECT_EQ(std::count(grown, grown + 901, 0x5A), 901);
  FreeMemoryInternal(grown);
}

TEST(Allocator, ChannelPositions) {
  struct Case { int channels, order, rc; int32_t want[4]; };
  const Case cases[] = {
      {3, 5, 1, {1, 2, 3, 0}}, {4, 4, 1, {2, 1, 0, 3}}, {3, 0, 1, {0, 1, 2, 0}},
      {1, 4, 1, {0, -1, -1, -1}}, {4, 6, -2, {-1, -1, -1, -1}}, {2, 1, -2, {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    int32_t pos[4] = {-1, -1, -1, -1};
    EXPECT_EQ(jpgGetRGBChannelSequence(c.channels, c.order, pos), c.rc);
    EXPECT_EQ(std::vector<int32_t>(pos, pos + 4), std::vector<int32_t>(c.want, c.want + 4))
        << c.channels << "/" << c.order;
  }
}

TEST(Tables, QualityRows) {
  struct Case { int quality; uint8_t row[8]; };
  const Case cases[] = {
      {49, {5, 4, 4, 6, 9, 14, 18, 23}},
      {50, {14, 9, 9, 15, 21, 33, 43, 54}},
      {75, {5, 3, 3, 5, 7, 11, 14, 17}},
      {0, {255, 255, 255, 255, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    JPGQuantTable luma{}, chroma{};
    JPGQuantTable* pair[2] = {&luma, &chroma};
    ASSERT_EQ(jpgInitBaselineDCTQuantTb(pair, c.quality), JPGMsg_Ok);
    EXPECT_EQ(Bytes(luma.byQuant, luma.byQuant + 8), Bytes(c.row, c.row + 8)) << c.quality;
  }
  JPGQuantTable one{};
  one.byQuant[0] = 16;
  jpgBuildQuantTb(0, &one, 11);
  EXPECT_EQ(one.lFactor[0], 128);
  jpgBuildQuantTb(0, &one, 12);
  EXPECT_EQ(one.lFactor[0], 64);
}

TEST(Tables, HuffmanCodesAndLookups) {
  JPGHuffTable dc[2] = {}, ac[2] = {};
  JPGHuffTable* dcp[2] = {&dc[0], &dc[1]};
  JPGHuffTable* acp[2] = {&ac[0], &ac[1]};
  ASSERT_EQ(jpgInitBaselineDCTHuffmanTb(dcp, acp), JPGMsg_Ok);
  jpgBuildHuffTb(&dc[0]);
  const uint16_t codes[] = {0b00, 0b010, 0b011, 0b100, 0b101, 0b110, 0b1110, 0b11110, 0b111110};
  const uint8_t lengths[] = {2, 3, 3, 3, 3, 3, 4, 5, 6};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(dc[0].wCodes[i], codes[i]);
    EXPECT_EQ(dc[0].byLengths[i], lengths[i]);
  }
  EXPECT_EQ(dc[0].wCodes[11], 0b111111110);
  EXPECT_EQ(dc[0].byLookup8[0x3F], 0);
  EXPECT_EQ(dc[0].byLookup8[0x40], 1);
  EXPECT_EQ(dc[0].byLookup8[0x5F], 1);
  EXPECT_EQ(dc[0].byLookup8[0xFF], 255);
  EXPECT_EQ(dc[0].lShortCount, 11);

  uint8_t ones[256] = {};
  jpgBuildZeroPositionTable(0, ones);
  EXPECT_EQ(ones[0x00], 0);
  EXPECT_EQ(ones[0x80], 1);
  EXPECT_EQ(ones[0xC0], 2);
  EXPECT_EQ(ones[0xFE], 7);
  EXPECT_EQ(ones[0xFF], 255);

  // The standard tables are the ones libjpeg-turbo writes by default.
  Image tiny{8, 8, 3, Bytes(192, 100)};
  const Bytes lib = peer::LibEncode(tiny, {});
  const Bytes ours = Encode(tiny, 0, 75, 3, 1);
  size_t a = FindSegment(lib, 0xC4), b = FindSegment(ours, 0xC4);
  // libjpeg-turbo writes all four tables in one order (DC0 AC0 DC1 AC1); compare each.
  auto table_bytes = [](const Bytes& s, int cls_num) {
    for (size_t i = 0; i + 4 < s.size(); ++i)
      if (s[i] == 0xFF && s[i + 1] == 0xC4 && s[i + 4] == cls_num) {
        const size_t len = size_t(s[i + 2]) << 8 | s[i + 3];
        return Bytes(s.begin() + long(i + 4), s.begin() + long(i + 2 + len));
      }
    return Bytes();
  };
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  for (int t : {0x00, 0x01, 0x10, 0x11}) {
    EXPECT_FALSE(table_bytes(ours, t).empty());
    EXPECT_EQ(table_bytes(ours, t), table_bytes(lib, t)) << std::hex << t;
  }
}

TEST(Encoder, HeaderBytesAndMarkerOrder) {
  const Image gray = peer::DocumentPage(17, 9, 1);
  const Bytes g = Encode(gray, 0x20, 72, 1, 0, 0, 300, 200);
  EXPECT_EQ(Markers(g), (std::vector<int>{0xD8, 0xE0, 0xFE, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA, 0xD9}));
  const Bytes app0 = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01,
                      0x00, 0x01, 0x01, 0x2C, 0x00, 0xC8, 0x00, 0x00, 0xFF, 0xFE, 0x00, 59};
  EXPECT_EQ(Bytes(g.begin(), g.begin() + 24), app0);
  const size_t sof = FindSegment(g, 0xC0);
  EXPECT_EQ(Bytes(g.begin() + long(sof), g.begin() + long(sof) + 13),
            (Bytes{0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x09, 0x00, 0x11, 0x01, 0x01, 0x11, 0x00}));
  const size_t sos = FindSegment(g, 0xDA);
  EXPECT_EQ(Bytes(g.begin() + long(sos), g.begin() + long(sos) + 10),
            (Bytes{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}));
  EXPECT_EQ(Bytes(g.end() - 2, g.end()), (Bytes{0xFF, 0xD9}));
  const size_t dqt = FindSegment(g, 0xDB);
  EXPECT_EQ(Bytes(g.begin() + long(dqt), g.begin() + long(dqt) + 5), (Bytes{0xFF, 0xDB, 0x00, 0x43, 0x00}));

  const Image colour = peer::PhotoPage(33, 17, 3);
  const Bytes c = Encode(colour, 0x30, 72, 3, 1);
  EXPECT_EQ(Markers(c), (std::vector<int>{0xD8, 0xE0, 0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4,
                                          0xC4, 0xDA, 0xD9}));
  const size_t csof = FindSegment(c, 0xC0);
  EXPECT_EQ(Bytes(c.begin() + long(csof), c.begin() + long(csof) + 19),
            (Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x11, 0x00, 0x21, 0x03, 0x01, 0x22, 0x00,
                   0x02, 0x11, 0x01, 0x03, 0x11, 0x01}));
  const size_t csos = FindSegment(c, 0xDA);
  EXPECT_EQ(Bytes(c.begin() + long(csos), c.begin() + long(csos) + 14),
            (Bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}));
  // DHT order: DC 0, DC 1, AC 0, AC 1.
  std::vector<int> dht;
  for (size_t i = 0; i + 4 < c.size(); ++i)
    if (c[i] == 0xFF && c[i + 1] == 0xC4) dht.push_back(c[i + 4]);
  EXPECT_EQ(dht, (std::vector<int>{0x00, 0x01, 0x10, 0x11}));

  // Three bytes per pixel in channel order 0: channels kept, Adobe segment, no APP0.
  const Bytes adobe = Encode(colour, 0x00, 72, 3, 0);
  EXPECT_EQ(Bytes(adobe.begin() + 2, adobe.begin() + 18),
            (Bytes{0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(FindSegment(adobe, 0xE0), std::string::npos);
}

struct CoefCase {
  const char* name;
  int channels, sampling, bpp, seq, quality, width, height;
};

class EncoderCoefficients : public ::testing::TestWithParam<CoefCase> {};

TEST_P(EncoderCoefficients, EqualReferenceTransform) {
  const CoefCase& k = GetParam();
  const Image img = k.channels == 1 ? peer::DocumentPage(k.width, k.height, 1)
                                    : peer::PhotoPage(k.width, k.height, 3);
  const Bytes jpeg = Encode(img, k.sampling, k.quality, k.bpp, k.seq);
  const peer::Decoded dec = peer::LibDecode(jpeg);
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(dec.warnings, 0);
  const peer::Coefficients co = peer::LibCoefficients(jpeg);
  EXPECT_EQ(co.warnings, 0);
  ASSERT_EQ(co.components, k.channels);
  const bool no_transform = k.bpp == 3 && k.seq == 0;
  const int hmax = (k.sampling & 0x20) ? 2 : 1, vmax = (k.sampling & 0x10) ? 2 : 1;
  for (int c = 0; c < co.components; ++c) {
    const int hrep = c == 0 ? 1 : hmax, vrep = c == 0 ? 1 : vmax;
    int mismatches = 0;
    for (int by = 0; by < co.height_blocks[c]; ++by)
      for (int bx = 0; bx < co.width_blocks[c]; ++bx) {
        int samples[64];
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            samples[y * 8 + x] = RefSample(img, c, (bx * 8 + x) * hrep, (by * 8 + y) * vrep, no_transform);
        const std::vector<int> want = RefBlock(samples, co.quant[c].data());
        const int16_t* got = &co.blocks[c][(size_t(by) * co.width_blocks[c] + bx) * 64];
        for (int i = 0; i < 64; ++i) {
          mismatches += got[i] != want[i];
          if (got[i] != want[i] && mismatches < 4)
            ADD_FAILURE() << "block " << bx << "," << by << " index " << i << ": " << got[i] << " vs " << want[i];
        }
      }
    EXPECT_EQ(mismatches, 0) << k.name << " component " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderCoefficients,
    ::testing::Values(CoefCase{"gray", 1, 0x00, 1, 0, 75, 67, 41},
                      CoefCase{"gray_q100", 1, 0x00, 1, 0, 100, 200, 120},
                      CoefCase{"rgb_2x1", 3, 0x20, 3, 1, 72, 61, 37},
                      CoefCase{"rgb_1x2", 3, 0x10, 3, 1, 50, 61, 37},
                      CoefCase{"rgb_2x2", 3, 0x30, 3, 1, 49, 61, 37},
                      CoefCase{"rgbx_1x1", 3, 0x00, 4, 2, 90, 40, 24},
                      CoefCase{"xrgb_2x2", 3, 0x30, 4, 5, 20, 40, 24},
                      CoefCase{"bgr_2x1", 3, 0x20, 3, 3, 75, 23, 9},
                      CoefCase{"no_transform", 3, 0x00, 3, 0, 75, 40, 24}),
    [](const ::testing::TestParamInfo<CoefCase>& i) { return std::string(i.param.name); });

TEST(Encoder, StripsEqualWholeImage) {
  struct Case { int channels, sampling, bpp, width, height; };
  for (const Case& c : {Case{1, 0x00, 1, 50, 77}, Case{3, 0x30, 3, 45, 53}, Case{3, 0x20, 4, 31, 16}}) {
    const Image img = c.channels == 1 ? peer::DocumentPage(c.width, c.height, 1)
                                      : peer::PhotoPage(c.width, c.height, 3);
    EXPECT_EQ(Encode(img, c.sampling, 72, c.bpp, 1, 16), Encode(img, c.sampling, 72, c.bpp, 1, 0));
  }
}

TEST(Encoder, RefusesBadStripsAndArguments) {
  const Image img = peer::DocumentPage(40, 64, 1);
  int32_t id = 0;
  uint32_t size = 0;
  ASSERT_EQ(LMJPGJpegEncoder(&id, 0, 0, 75, 8, 0, 40, 64, 300, 300), JPGMsg_Ok);
  EXPECT_EQ(LMJPGWriteStrip(&id, img.pixels.data(), 0, 16, 40, &size), JPGMsg_Ok);
  EXPECT_EQ(LMJPGWriteStrip(&id, img.pixels.data(), 16, 20, 40, &size), JPGMsg_BadArg);
  EXPECT_EQ(id, 0);  // a failure frees the slot

  struct Case { int sampling, quality, bits, seq, width, height, rc; };
  for (const Case& c : {Case{0x08, 75, 8, 0, 10, 10, -2}, Case{0, 101, 8, 0, 10, 10, -2},
                        Case{0, 75, 16, 0, 10, 10, -4}, Case{0, 75, 24, 6, 10, 10, -4},
                        Case{0, 75, 8, 0, 65536, 10, -4}, Case{0, 75, 8, 0, 0, 10, -2},
                        Case{0, 75, 24, 5, 10, 10, -4}}) {
    EXPECT_EQ(LMJPGJpegEncoder(&id, 0, c.sampling, c.quality, c.bits, c.seq, c.width, c.height, 0, 0), c.rc);
    EXPECT_EQ(id, 0);
  }
  ASSERT_EQ(LMJPGJpegEncoder(&id, 0, 0x30, 75, 24, 1, 10, 0, 0, 0), JPGMsg_Ok);
  EXPECT_EQ(jpgSlotContext(id)->lHeight, 65535);
  EXPECT_EQ(jpgSlotContext(id)->lMCUWidth, 16);
  LMJPGResetJpeg(&id);
}

struct DecodeCase {
  const char* name;
  int channels, width, height;
  const char* args;
};

class DecoderOnCjpeg : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecoderOnCjpeg, MatchesDjpeg) {
  const DecodeCase& k = GetParam();
  ToolFiles t;
  const Image img = k.channels == 1 ? peer::DocumentPage(k.width, k.height, 1)
                                    : peer::PhotoPage(k.width, k.height, 3);
  const Bytes jpeg = Cjpeg(t, img, k.args);
  const Image ref = Djpeg(t, jpeg);
  const EngineDecode d = Decode(jpeg, k.channels * 8);
  ASSERT_EQ(d.rc, JPGMsg_Ok);
  ASSERT_EQ(d.pixels.size(), ref.pixels.size());
  int max_diff = 0;
  for (size_t i = 0; i < ref.pixels.size(); ++i)
    max_diff = std::max(max_diff, std::abs(int(d.pixels[i]) - int(ref.pixels[i])));
  // Gray goes through the same integer transform: identical (quality 90's refined
  // multipliers meet only flat blocks in these pages). Colour conversion uses 12
  // fraction bits against the peer's 16.
  EXPECT_LE(max_diff, k.channels == 1 ? 0 : 2) << k.name;
  // Strips of 16 lines give the same pixels.
  if (k.height > 16) {
    const EngineDecode s = Decode(jpeg, k.channels * 8, 1, 16);
    ASSERT_EQ(s.rc, JPGMsg_Ok);
    EXPECT_EQ(s.pixels, d.pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderOnCjpeg,
    ::testing::Values(
        DecodeCase{"gray_1x1", 1, 1, 1, "-grayscale -dct fast"},
        DecodeCase{"gray_17x9", 1, 17, 9, "-grayscale -quality 90"},
        DecodeCase{"gray_page", 1, 2551, 3301, "-grayscale -quality 80"},
        DecodeCase{"gray_restart", 1, 301, 203, "-grayscale -restart 1"},
        DecodeCase{"gray_optimized", 1, 301, 203, "-grayscale -optimize -restart 7B"},
        // One component is one block per MCU whatever its sampling factors say.
        DecodeCase{"gray_sampled_22", 1, 301, 203, "-grayscale -sample 2x2"},
        DecodeCase{"gray_sampled_12", 1, 301, 203, "-grayscale -sample 1x2 -restart 3B"},
        DecodeCase{"rgb_1x1_px", 3, 1, 1, "-sample 1x1"},
        DecodeCase{"rgb_11", 3, 17, 9, "-sample 1x1"},
        DecodeCase{"rgb_21", 3, 17, 9, "-sample 2x1"},
        DecodeCase{"rgb_12", 3, 301, 203, "-sample 1x2"},
        DecodeCase{"rgb_22", 3, 301, 203, "-sample 2x2 -restart 2"},
        DecodeCase{"rgb_22_optimized", 3, 301, 203, "-sample 2x2 -optimize -restart 5B"},
        DecodeCase{"rgb_page", 3, 2551, 3301, "-sample 2x2 -quality 85"}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

TEST(Decoder, RefusesWhatItDoesNotSupport) {
  ToolFiles t;
  const Image img = peer::PhotoPage(40, 24, 3);
  peer::EncodeOptions cmyk;
  cmyk.cmyk = true;
  Bytes twelve = peer::LibEncode(img, {});
  twelve[FindSegment(twelve, 0xC0) + 4] = 12;
  struct Case { const char* name; Bytes jpeg; };
  const Case cases[] = {
      {"progressive", Cjpeg(t, img, "-progressive")},
      {"arithmetic", Cjpeg(t, img, "-arithmetic")},
      {"twelve_bit", twelve},
      {"four_components", peer::LibEncode(img, cmyk)},
      {"three_by_one", Cjpeg(t, img, "-sample 3x1")},
      // Quality 1 gives factors above 255: 16-bit tables in an extended frame.
      {"sixteen_bit_tables", Cjpeg(t, img, "-quality 1")},
  };
  for (const Case& c : cases) {
    int32_t id = 0;
    JPGInfo info{};
    EXPECT_EQ(LMJPGWriteJFIF(&id, c.jpeg.data(), uint32_t(c.jpeg.size()), 0, &info),
              JPGMsg_Unsupported) << c.name;
    EXPECT_EQ(id, 0);
  }
  // Order 5 puts the colour bytes at 1 to 3: no room in a 3-byte pixel.
  const Bytes rgb = peer::LibEncode(img, {});
  for (int strip : {0, 16}) EXPECT_EQ(Decode(rgb, 24, 5, strip).rc, JPGMsg_BadArg) << strip;
  EXPECT_EQ(Decode(rgb, 32, 5).rc, JPGMsg_Ok);
}

TEST(Decoder, ResolutionFromDensityUnits) {
  struct Case { uint8_t units; uint16_t density; int want; };
  const Image img = peer::DocumentPage(16, 16, 1);
  for (const Case& c : {Case{1, 200, 200}, Case{2, 118, 300}, Case{0, 1, 1}, Case{0, 300, 300}}) {
    Bytes jpeg = Encode(img, 0, 75, 1, 0);
    jpeg[13] = c.units;
    jpeg[14] = uint8_t(c.density >> 8);
    jpeg[15] = uint8_t(c.density);
    jpeg[16] = uint8_t(c.density >> 8);
    jpeg[17] = uint8_t(c.density);
    JPGInfo info{};
    ASSERT_EQ(LMJPGWriteJFIF(nullptr, jpeg.data(), uint32_t(jpeg.size()), 1, &info), JPGMsg_Ok);
    EXPECT_EQ(info.xResolution, c.want);
    EXPECT_EQ(info.yResolution, c.want);
  }
}

TEST(Decoder, OutOfRangeValuesClamp) {
  // A flat block whose DC, dequantised by a patched DC quantiser of 255, lies far
  // outside the sample range: white must stay white and black black.
  struct Case { uint8_t level, want; };
  for (const Case& c : {Case{255, 255}, Case{0, 0}}) {
    Image img;
    img.width = img.height = 8;
    img.pixels.assign(64, c.level);
    Bytes jpeg = Encode(img, 0, 75, 1, 0);
    jpeg[FindSegment(jpeg, 0xDB) + 5] = 255;
    const EngineDecode d = Decode(jpeg, 8);
    ASSERT_EQ(d.rc, JPGMsg_Ok);
    EXPECT_EQ(std::count(d.pixels.begin(), d.pixels.end(), c.want), 64) << int(c.level);
  }
}

// Quantisers of 1: the dequantising multipliers of the high frequencies, 0.30 at
// (7,7) with 2 fraction bits, are far off and go finer; the pixels then lie within 2
// of a double-precision inverse DCT of the same coefficients.
TEST(Decoder, SmallQuantisersKeepEveryCoefficient) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> coefs;  // natural index, value
  };
  const Case cases[] = {
      {"(7,7) alone", {{63, 60}}},
      {"(7,7) small", {{63, -9}}},
      {"last row and column", {{62, -40}, {55, 35}, {61, 28}, {47, -30}, {63, 20}}},
      {"dense", {{0, 80}, {1, -30}, {9, 22}, {18, -15}, {27, 12}, {36, -20}, {45, 25}, {54, -33}, {63, 41},
                 {7, 17}, {56, -19}, {31, 24}}},
  };
  for (const Case& c : cases) {
    peer::Coefficients co;
    co.components = 1;
    co.width_blocks = {2};
    co.height_blocks = {1};
    co.quant = {std::vector<uint16_t>(64, 1)};
    co.blocks = {std::vector<int16_t>(128, 0)};
    for (const auto& [k, v] : c.coefs) {
      co.blocks[0][size_t(k)] = int16_t(v);
      co.blocks[0][64 + size_t(k)] = int16_t(-v);  // the same block with the signs turned
    }
    const Bytes jpeg = peer::LibFromCoefficients(co, 16, 8);
    const Image want = peer::ReferenceDecode(co, 16, 8);
    const EngineDecode d = Decode(jpeg, 8);
    ASSERT_EQ(d.rc, JPGMsg_Ok) << c.name;
    EXPECT_LE(MaxDiff(d.pixels, want.pixels), 2) << c.name;
  }
}

// Streams whose multipliers are all accurate (cjpeg's quality 75 among them) decode
// to the same bytes as before the far-off ones were refined; fixtures beside the test.
TEST(Decoder, AccurateTablesDecodeAsBefore) {
  struct Case {
    const char* file;
    int bits;
    uint64_t hash;
  };
  for (const Case& c : {Case{"q75-gray.jpg", 8, 0xa30660cc949d14dfull}, Case{"q75-colour.jpg", 24, 0x559afbdfc2ab743dull}}) {
    const Bytes jpeg = peer::ReadFile(std::string(CODEC_TEST_DATA) + "/" + c.file);
    ASSERT_FALSE(jpeg.empty()) << c.file;
    const EngineDecode d = Decode(jpeg, c.bits);
    ASSERT_EQ(d.rc, JPGMsg_Ok) << c.file;
    EXPECT_EQ(Fnv(d.pixels), c.hash) << c.file << std::hex << " hash 0x" << Fnv(d.pixels);
  }
}

// The encoder's divisors at ordinary qualities are accurate: the streams stay as
// they were, byte for byte.
TEST(Encoder, OrdinaryQualitiesGiveTheSameStreams) {
  struct Case {
    int channels, quality;
    uint64_t hash;
  };
  for (const Case& c : {Case{1, 50, 0xe2064465a6ebaca2ull}, Case{1, 75, 0xa9010cc959af4efaull},
                        Case{3, 50, 0xbbc276eaac5dfde4ull}, Case{3, 75, 0x9cde5863316d2453ull}}) {
    const Image img = peer::DocumentPage(200, 120, c.channels, 5);
    const Bytes jpeg = Encode(img, c.channels == 1 ? 0 : 0x30, c.quality, c.channels, c.channels == 1 ? 0 : 1);
    EXPECT_EQ(Fnv(jpeg), c.hash) << c.channels << " channels, quality " << c.quality << std::hex
                                 << " hash 0x" << Fnv(jpeg);
  }
}

// An image whose stream's reserve (a byte a coded sample: 48 MiB here) the address
// space cannot hold, but the stream's bytes: coded as without the limit.
TEST(Encoder, ImageCodesWithinTheRoomItsBytesNeed) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
  const Image img = peer::DocumentPage(4096, 4096, 3, 8);
  const Bytes whole = Encode(img, 0, 75, 3, 1);
  Bytes out(whole.size());
  jpgReleaseWorkBlocks();  // the child makes its blocks within the limit
  const int status = testutil::inLimitedChild(24 << 20, [&] {
    peer::TakeFreeHeap();
    int32_t id = 0;
    uint32_t size = 0;
    if (LMJPGJpegEncoderImage(&id, img.pixels.data(), 0, 0, 75, 24, 1, img.width, img.height, img.width * 3, 300,
                              300, &size) != JPGMsg_Ok)
      return 1;
    if (size != whole.size() || LMJPGReadJFIF(&id, out.data(), size) != JPGMsg_Ok) return 2;
    return out == whole ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: refused, 2: other bytes";
}

// One A4 page (colour at 0x1E, gray at 0x0E) through the whole-image export, or with
// `crop` through the crop export in 256-line strips: 0 when its output equals `want`
// (or `want` is empty and the output is copied there), 1 when refused, 2 when other.
int EncodeA4(const Image& page, bool crop, Bytes* want) {
  const bool gray = page.channels == 1;
  const size_t line = size_t(page.width) * size_t(page.channels);
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanType = 1;
  ni.InImage.ScanMode = gray ? 2 : 4;
  ni.InImage.BitsPerPixel = uint8_t(8 * page.channels);
  ni.InImage.Pixel = uint32_t(page.width);
  ni.InImage.Line = uint32_t(page.height);
  ni.InImage.BytesPerLine = uint32_t(line);
  ni.InImage.XRes = ni.InImage.YRes = 300;
  ni.OutImage.OutMode = (crop ? 0x2000 : 0) | (gray ? 2 : 4);
  ni.OutImage.Color.Compression = ni.OutImage.Gray.Compression = 2;
  ni.OutImage.Color.JPEGQuality = 0x1E;
  ni.OutImage.Gray.JPEGQuality = 0x0E;
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int64_t status = -1, lines = 0;
  for (int y = 0; y < page.height; y += crop ? 256 : page.height) {
    const int n = crop ? std::min(256, page.height - y) : page.height;
    ni.InImage.Line = uint32_t(n);
    uint8_t* src = const_cast<uint8_t*>(page.pixels.data() + y * line);
    const int64_t msg = crop ? JpegCrop(src, y + n >= page.height ? &out : nullptr, &ni, &size, &status, line * n, &lines)
                             : JpegEncoder(src, &out, &ni, &size, &status);
    if (msg != 0 || status != 0) return 1;
  }
  if (out == nullptr) return 1;
  int rc = 0;
  if (want->empty())
    want->assign(out, out + size);
  else
    rc = size == want->size() && memcmp(out, want->data(), size) == 0 ? 0 : 2;
  FreeMemory(out);
  return rc;
}

// A page whose address space holds its stream's block but not the handed-out copy
// beside the coding's other blocks: the stream's own block is handed out, the page as
// without the limit.
// The gray page's stream block holds less than its bytes and the room: it is grown to
// them, in place where the allocator can.
TEST(Encoder, PageCodesWhereItsStreamBlockFits) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
  const Image colour = peer::DocumentPage(2480, 3508, 3, 4), gray = peer::DocumentPage(2480, 3508, 1, 4);
  struct Case {
    const Image& page;
    bool crop;
  };
  for (const Case& c : {Case{colour, false}, Case{colour, true}, Case{gray, false}}) {
    const Image& page = c.page;
    const bool crop = c.crop;
    SCOPED_TRACE(std::string(crop ? "crop strips, " : "whole image, ") + (page.channels == 1 ? "gray" : "colour"));
    Bytes whole;
    ASSERT_EQ(EncodeA4(page, crop, &whole), 0);
    size_t block = 0;
    void* kept = jpgTakeWorkBlock(crop ? kWorkStrip : kWorkStream, &block);
    ASSERT_NE(kept, nullptr);
    FreeMemoryInternal(kept);
    if (page.channels == 1) {
      EXPECT_LT(block, whole.size() + kOutputRoom) << "a block that must grow";
    }
    jpgReleaseWorkBlocks();  // the child makes its blocks within the limit
    // The crop path's block holds the whole side: the stream's bytes beside it leave
    // room for the side's other blocks, not for the copy (the bytes and the room).
    const uint64_t room = block + whole.size() + (crop ? 0 : kOutputRoom);
    const int status = testutil::inLimitedChild(room, [&] {
      peer::TakeFreeHeap();
      // The gray block mapped by itself (as the program's allocator setting has every
      // large block), whatever earlier rows left in the allocator.
      if (page.channels == 1) mallopt(M_MMAP_THRESHOLD, 1 << 20);
      return EncodeA4(page, crop, &whole);
    });
    EXPECT_EQ(status, 0) << "1: refused, 2: other bytes";
  }
}

// Waits for a thread to reach a stage, with a time-out.
class Stages {
 public:
  bool Await(int stage) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return stage_ >= stage; });
  }
  void Reach(int stage) {
    std::lock_guard<std::mutex> hold(lock_);
    stage_ = stage;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int stage_ = 0;
};

// TerminateLib gives back every thread's kept blocks, those of a thread still alive
// too; that thread's end afterwards frees nothing twice.
TEST(Encoder, TerminateLibGivesBackEveryThreadsKeptBlocks) {
  const Image img = peer::DocumentPage(1200, 1600, 3, 6);
  guarded::Scope seam(0);
  Stages stages;
  std::thread alive([&] {
    Encode(img, 0, 75, 3, 1);
    stages.Reach(1);
    stages.Await(2);
  });
  const bool coded = stages.Await(1);
  Encode(img, 0, 75, 3, 1);
  EXPECT_EQ(seam.LargeAlive(), 2) << "a stream block kept by each thread";
  TerminateLib();
  EXPECT_EQ(seam.LargeAlive(), 0);
  stages.Reach(2);
  alive.join();
  EXPECT_TRUE(coded);
  EXPECT_EQ(seam.Damaged(), 0);
}

// A stream block the whole-image export handed out and its own thread gave back while
// the library is started takes that thread's next stream and goes out with it (its
// stream block of before freed, nothing made), counted as freed meanwhile; given back on
// another thread or once the library is stopped it is freed, and TerminateLib gives a
// kept one back.
TEST(Encoder, StreamGivenBackStaysOnlyWithItsThreadWhileStarted) {
  const Image page = peer::DocumentPage(1200, 1600, 1, 6);
  const auto encode = [&] {
    NIDATA ni = GrayWhole(page, 0x1A);
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t status = 1;
    EXPECT_EQ(JpegEncoder(const_cast<uint8_t*>(page.pixels.data()), &out, &ni, &size, &status), 0);
    return out;
  };
  guarded::Scope seam(0);
  InitializeLib(nullptr);
  DebugVarInitilize(kAccountingBit, "");
  uint8_t* first = encode();
  EXPECT_EQ(seam.LargeAlive(), 2) << "the stream block kept and the one handed out";
  const uint32_t used = MemoryUsage_Current();
  FreeMemory(first);
  EXPECT_EQ(seam.LargeAlive(), 2) << "kept by its thread";
  EXPECT_LE(MemoryUsage_Current() + kOutputRoom, used) << "counted as freed";
  seam.TakeLarge();
  uint8_t* second = encode();
  EXPECT_TRUE(seam.TakeLarge().empty()) << "no block made or grown";
  EXPECT_EQ(seam.LargeAlive(), 1) << "the stream went out in the block given back";
  std::thread([&] { FreeMemory(second); }).join();
  EXPECT_EQ(seam.LargeAlive(), 0) << "freed on another thread";
  uint8_t* third = encode();
  FreeMemory(third);
  TerminateLib();
  EXPECT_EQ(seam.LargeAlive(), 0) << "TerminateLib gives back every kept block";
  uint8_t* stopped = encode();
  const int coded = seam.LargeAlive();
  FreeMemory(stopped);
  EXPECT_EQ(seam.LargeAlive(), coded - 1) << "freed once the library is stopped";
  jpgReleaseWorkBlocks();
  EXPECT_EQ(seam.Damaged(), 0);
  DebugVarInitilize(0, "");
  MemoryUsage_Reset();
}

// A gray page coded through the whole-image export on this thread: its stream (null
// when refused) and, in *bytes, a copy.
uint8_t* EncodeWhole(const Image& page, Bytes* bytes) {
  NIDATA ni = GrayWhole(page, 0x1A);
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int64_t status = 1;
  if (JpegEncoder(const_cast<uint8_t*>(page.pixels.data()), &out, &ni, &size, &status) != 0 || status != 0) {
    FreeMemory(out);
    return nullptr;
  }
  bytes->assign(out, out + size);
  return out;
}

// The block a thread gave back goes with every release of the kept blocks besides
// TerminateLib's: at the thread's end, when the allocation functions are set and at a
// refused allocation (kept beside the stream block, nothing handed out).
TEST(Encoder, StreamGivenBackGoesWithEveryRelease) {
  const Image page = peer::DocumentPage(1200, 1600, 1, 6);
  const auto giveBack = [&](guarded::Scope& seam) {
    Bytes bytes;
    FreeMemory(EncodeWhole(page, &bytes));
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(seam.LargeAlive(), 2) << "the stream block and the block given back kept";
  };
  const struct {
    const char* what;
    std::function<void(guarded::Scope&)> giveBackAndRelease;
  } cases[] = {
      {"the thread ends", [&](guarded::Scope& seam) { std::thread([&] { giveBack(seam); }).join(); }},
      {"SetAllocFunctions",
       [&](guarded::Scope& seam) {
         giveBack(seam);
         EXPECT_EQ(SetAllocFunctions(nullptr, nullptr, nullptr, nullptr), 0);
       }},
      {"a refused allocation",
       [&](guarded::Scope& seam) {
         giveBack(seam);
         seam.Cap(guarded::kLarge);
         EXPECT_EQ(AllocateMemoryInternal(nullptr, 2 * guarded::kLarge, 0), nullptr);
         EXPECT_EQ(seam.Refused(), 2) << "asked once more";
         seam.Uncap();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    guarded::Scope seam(0);
    InitializeLib(nullptr);
    c.giveBackAndRelease(seam);
    EXPECT_EQ(seam.LargeAlive(), 0);
    TerminateLib();
    EXPECT_EQ(seam.Damaged(), 0);
  }
}

// FreeMemory of a block the library keeps changes nothing: a stream given back again
// on its thread or on another, or the thread's kept stream block. The usage figure
// stays, and the next stream goes out in the block given back as after one FreeMemory.
TEST(Encoder, BlocksTheLibraryKeepsAreGivenBackOnce) {
  const Image page = peer::DocumentPage(1200, 1600, 1, 6);
  guarded::Scope seam(0);
  InitializeLib(nullptr);
  DebugVarInitilize(kAccountingBit, "");
  Bytes want;
  uint8_t* first = EncodeWhole(page, &want);
  ASSERT_NE(first, nullptr);
  size_t held = 0;
  void* stream = jpgTakeWorkBlock(kWorkStream, &held);
  ASSERT_NE(stream, nullptr);
  jpgKeepWorkBlock(kWorkStream, stream);
  FreeMemory(first);
  const int kept = seam.LargeAlive();
  const uint32_t used = MemoryUsage_Current();
  EXPECT_EQ(kept, 2) << "the stream block and the block given back";
  FreeMemory(first);
  EXPECT_EQ(seam.LargeAlive(), kept) << "given back twice on its thread";
  std::thread([&] { FreeMemory(first); }).join();
  EXPECT_EQ(seam.LargeAlive(), kept) << "given back again on another thread";
  FreeMemory(stream);
  EXPECT_EQ(seam.LargeAlive(), kept) << "the kept stream block";
  EXPECT_EQ(MemoryUsage_Current(), used);
  Bytes got;
  uint8_t* second = EncodeWhole(page, &got);
  // The address sanitizer's realloc moves every block, one fitted to its size too.
  if (!testutil::kAddressSanitizer) {
    EXPECT_EQ(second, first) << "in the block given back";
  }
  EXPECT_TRUE(got == want);
  FreeMemory(second);
  TerminateLib();
  EXPECT_EQ(seam.LargeAlive(), 0);
  EXPECT_EQ(seam.Damaged(), 0);
  DebugVarInitilize(0, "");
  MemoryUsage_Reset();
}

// The codec as a shared library unloads after a thread that stays alive has coded
// with it (its kept blocks don't hold it), and that thread then ends cleanly.
TEST(Encoder, LibraryUnloadsAfterALiveThreadCoded) {
  void* lib = dlopen(CODEC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Encoder = int64_t (*)(uint8_t*, uint8_t**, NIDATA*, uint64_t*, int64_t*);
  using Free = int (*)(void*);
  const auto encode = reinterpret_cast<Encoder>(dlsym(lib, "JpegEncoder"));
  const auto release = reinterpret_cast<Free>(dlsym(lib, "FreeMemory"));
  ASSERT_TRUE(encode != nullptr && release != nullptr);
  const Image img = peer::DocumentPage(640, 480, 1, 7);
  Stages stages;
  int64_t msg = -1;
  std::thread alive([&] {
    NIDATA ni = GrayWhole(img, 0x0E);
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t status = 0;
    msg = encode(const_cast<uint8_t*>(img.pixels.data()), &out, &ni, &size, &status);
    release(out);
    stages.Reach(1);
    stages.Await(2);
  });
  const bool coded = stages.Await(1);
  EXPECT_EQ(dlclose(lib), 0);
  std::ifstream maps("/proc/self/maps");
  const std::string name = std::string(CODEC_SHARED_LIBRARY).substr(std::string(CODEC_SHARED_LIBRARY).rfind('/'));
  int mapped = 0;
  for (std::string line; std::getline(maps, line);) mapped += line.find(name) != std::string::npos;
  stages.Reach(2);
  alive.join();
  EXPECT_TRUE(coded);
  EXPECT_EQ(msg, 0);
  EXPECT_EQ(mapped, 0) << name << " still mapped";
}

// Where a doubled stream block is refused but one that holds the stream's bytes is not
// (every larger block refused from some size on), the stream grows to what its rows
// need: coded as without the cap, and nothing written past a block (a colour photo
// at quality 92).
TEST(Encoder, StreamGrowsToItsBytesWhereTheDoubledBlockIsRefused) {
  const Image img = peer::PhotoPage(2480, 1200, 3, 8);
  const int64_t line = int64_t(img.width) * 3;
  for (const int sampling : {0x20, 0x00}) {
    SCOPED_TRACE(::testing::Message() << "sampling 0x" << std::hex << sampling);
    int32_t id = 0;
    uint32_t size = 0;
    ASSERT_EQ(LMJPGJpegEncoderImage(&id, img.pixels.data(), 0, sampling, 92, 24, 1, img.width, img.height, line,
                                    300, 300, &size),
              JPGMsg_Ok);
    Bytes whole(size);
    ASSERT_EQ(LMJPGReadJFIF(&id, whole.data(), size), JPGMsg_Ok);
    const size_t cap = guarded::LadderCap(whole.size());
    ASSERT_NE(cap, 0u) << whole.size();
    guarded::Scope seam(cap);
    const int rc = LMJPGJpegEncoderImage(&id, img.pixels.data(), 0, sampling, 92, 24, 1, img.width, img.height,
                                         line, 300, 300, &size);
    seam.Uncap();
    EXPECT_EQ(seam.Damaged(), 0);
    ASSERT_EQ(rc, JPGMsg_Ok);
    EXPECT_GT(seam.Refused(), 2) << "beside the reserve, a doubled block";
    Bytes capped(size);
    ASSERT_EQ(LMJPGReadJFIF(&id, capped.data(), size), JPGMsg_Ok);
    EXPECT_TRUE(capped == whole) << size << " bytes, " << whole.size() << " without the cap";
  }
}

// The stream the direct encoder hands out holds its bytes and the room behind them for
// an EXIF segment, and no more of its block.
TEST(Encoder, HandedOutStreamHoldsItsBytesAndTheRoom) {
  for (const int channels : {3, 1}) {
    const Image img = peer::DocumentPage(2480, 3508, channels, 8);
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t status = 1;
    ASSERT_EQ(jpgEncoder(img.pixels.data(), &out, 0, 0x1E, 8 * channels, channels == 1 ? 0 : 1, img.width,
                         img.height, int64_t(img.width) * channels, 300, 300, &size, &status),
              0)
        << channels;
    EXPECT_EQ(status, 0);
    const size_t held = malloc_usable_size(out);
    EXPECT_GE(held, size + kOutputRoom) << channels;
    EXPECT_LE(held, size + kOutputRoom + 4096) << channels << " channels: " << size << " bytes";
    FreeMemory(out);
  }
}

// Page after page on one thread the encoder's stream block is the one of the page
// before: from the second page on the only large block made is the one the stream is
// handed out in, of its bytes and the room.
TEST(Encoder, StreamBlockComesBackPageAfterPage) {
  for (const int channels : {1, 3}) {
    const Image img = peer::DocumentPage(2480, 3508, channels, 8);
    guarded::Scope seam(0);
    for (int page = 0; page < 3; ++page) {
      uint8_t* out = nullptr;
      uint64_t size = 0;
      int64_t status = 1;
      ASSERT_EQ(jpgEncoder(img.pixels.data(), &out, 0, 0x0E, 8 * channels, channels == 1 ? 0 : 1, img.width,
                           img.height, int64_t(img.width) * channels, 300, 300, &size, &status),
                0);
      FreeMemory(out);
      const std::vector<size_t> large = seam.TakeLarge();
      if (page > 0) {
        EXPECT_EQ(large, std::vector<size_t>{size_t(size + kOutputRoom)}) << channels << " channels, page " << page;
      }
    }
  }
}

// A gray A4 page through the whole-image export three times, each stream copied out
// and handed back, a buffer of the caller's grown by doubling from 4 KiB to 4 MiB and
// freed before each; in a child under the program's allocator setting (large blocks
// mapped by themselves, whatever earlier rows left in the allocator). The fresh page
// faults of the third page's JpegEncoder and FreeMemory (the caller's copy left out:
// its block is the caller's), and the stream's 4 KiB pages; -1 faults when it failed.
std::pair<long, long> ThirdPageFaults(const Image& page) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, 0};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    const auto faults = [] {
      rusage ru;
      getrusage(RUSAGE_THREAD, &ru);
      return long(ru.ru_minflt + ru.ru_majflt);
    };
    InitializeLib(nullptr);
    long got[2] = {-1, 0};
    for (int i = 0; i < 3; ++i) {
      size_t size = 4096;
      auto* buf = static_cast<uint8_t*>(calloc(size, 1));
      while (buf != nullptr && size < (size_t(4) << 20)) {
        auto* bigger = static_cast<uint8_t*>(calloc(size * 2, 1));
        if (bigger != nullptr) memcpy(bigger, buf, size);
        free(buf);
        buf = bigger;
        size *= 2;
      }
      free(buf);
      NIDATA ni = GrayWhole(page, 0x1A);
      uint8_t* out = nullptr;
      uint64_t bytes = 0;
      int64_t status = 1;
      const long f0 = faults();
      const int64_t msg = JpegEncoder(const_cast<uint8_t*>(page.pixels.data()), &out, &ni, &bytes, &status);
      const long f1 = faults();
      const Bytes stream(out, out + (msg == 0 ? bytes : 0));
      const long f2 = faults();
      FreeMemory(out);
      if (msg != 0 || status != 0) break;
      got[0] = f1 - f0 + faults() - f2;
      got[1] = long((bytes + 4095) / 4096);
    }
    TerminateLib();
    _exit(write(fds[1], got, sizeof got) == ssize_t(sizeof got) ? 0 : 1);
  }
  close(fds[1]);
  long got[2] = {-1, 0};
  if (pid < 0 || read(fds[0], got, sizeof got) != ssize_t(sizeof got)) got[0] = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return {got[0], got[1]};
}

// The stream block a caller gave back is the next page's: whatever the caller
// allocates between pages, the encode finds its pages in place (the stream alone is
// some 700 pages).
TEST(Encoder, PageAfterTheCallersBufferTakesNoFreshPagesForItsStream) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's allocator holds freed blocks back";
  const auto [faults, pages] = ThirdPageFaults(peer::DocumentPage(2480, 3508, 1, 8));
  ASSERT_GE(faults, 0);
  EXPECT_LT(faults, pages / 4) << pages << " pages of stream";
}

// Threads that encode keep a stream block each while they live, and another thread
// may give every kept block back meanwhile: the streams stay the same, and the blocks
// go with their threads.
TEST(Encoder, KeptBlocksGoWithTheirThreads) {
  const Image img = peer::DocumentPage(1240, 1754, 1, 3);
  const auto encode = [&] {
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t status = 1;
    Bytes bytes;
    if (jpgEncoder(img.pixels.data(), &out, 0, 0x0E, 8, 0, img.width, img.height, img.width, 300, 300, &size,
                   &status) == 0)
      bytes.assign(out, out + size);
    FreeMemory(out);
    return bytes;
  };
  const Bytes ref = encode();
  ASSERT_FALSE(ref.empty());
  guarded::Scope seam(0);
  bool same[4] = {true, true, true, true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int page = 0; page < 6; ++page) {
        same[t] = same[t] && encode() == ref;
        if (t == 0) jpgReleaseWorkBlocks();
      }
    });
  for (std::thread& t : threads) t.join();
  for (const bool s : same) EXPECT_TRUE(s);
  EXPECT_EQ(seam.LargeAlive(), 0);
  EXPECT_EQ(seam.Damaged(), 0);
}

// An allocation the allocator refuses gives every kept block back and is asked once
// more (an A4 colour page's stream block of 26 MB kept).
TEST(Encoder, RefusedAllocationGivesTheKeptBlocksBack) {
  const Image img = peer::DocumentPage(2480, 3508, 3, 8);
  guarded::Scope seam(40 << 20);
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int64_t status = 1;
  ASSERT_EQ(jpgEncoder(img.pixels.data(), &out, 0, 0x1E, 24, 1, img.width, img.height, int64_t(img.width) * 3, 300,
                       300, &size, &status),
            0);
  FreeMemory(out);
  EXPECT_EQ(seam.LargeAlive(), 1) << "the stream block kept";
  EXPECT_EQ(seam.Refused(), 0);
  EXPECT_EQ(AllocateMemoryInternal(nullptr, 48 << 20, 0), nullptr);
  EXPECT_EQ(seam.Refused(), 2) << "asked once more";
  EXPECT_EQ(seam.LargeAlive(), 0);
}

// A 1-pixel checkerboard at the top quality: the (7,7) divisor, 0.61 exactly, must
// not be taken as 1. libjpeg-turbo's accurate decoders give the input back within 4.
TEST(Encoder, CheckerboardAtTheTopQualityComesBack) {
  for (int channels : {1, 3}) {
    Image img{64, 32, channels, {}};
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        for (int ch = 0; ch < channels; ++ch)
          img.pixels.push_back((x + y) % 2 ? 255 : ch == 1 ? 20 : 0);
    const Bytes jpeg = Encode(img, 0, 100, channels, channels == 1 ? 0 : 1);
    for (peer::Idct idct : {peer::Idct::Float, peer::Idct::Accurate}) {
      const peer::Decoded dec = peer::LibDecode(jpeg, idct);
      ASSERT_TRUE(dec.ok) << dec.error;
      EXPECT_LE(MaxDiff(dec.image.pixels, img.pixels), 4) << channels << " channels, method " << int(idct);
    }
  }
}

TEST_F(Accounting, RestartSegmentsCostTheirBytesOnly) {
  // A restart marker after every MCU: 16,384 segments of a few bytes each.
  ToolFiles t;
  const Bytes jpeg = Cjpeg(t, peer::PhotoPage(1024, 1024, 1), "-grayscale -quality 50 -restart 1B");
  MemoryUsage_Reset();
  JPGInfo info{};
  ASSERT_EQ(LMJPGWriteJFIF(nullptr, jpeg.data(), uint32_t(jpeg.size()), 1, &info), JPGMsg_Ok);
  EXPECT_EQ(info.lStripCount, 16384);
  EXPECT_LT(MemoryUsage_Max(), 65536u) << "a header-only read builds no nodes";
  MemoryUsage_Reset();
  const EngineDecode d = Decode(jpeg, 8, 0, 16);
  ASSERT_EQ(d.rc, JPGMsg_Ok);
  // Each node: its bytes, a small head and the accounting's own record.
  EXPECT_LT(MemoryUsage_Max(), jpeg.size() + 16384u * 128u) << "file " << jpeg.size();
}

TEST(Decoder, LostRestartSegmentIsPlacedByItsMarker) {
  // One MCU row per segment; segment 3 (lines 24-31) and its marker are cut out.
  ToolFiles t;
  const Bytes intact = Cjpeg(t, peer::PhotoPage(64, 64, 1), "-grayscale -restart 1");
  const Image ref = Djpeg(t, intact);
  std::vector<size_t> rst;
  for (size_t i = 0; i + 1 < intact.size(); ++i)
    if (intact[i] == 0xFF && intact[i + 1] >= 0xD0 && intact[i + 1] <= 0xD7) rst.push_back(i);
  ASSERT_EQ(rst.size(), 7u);
  Bytes jpeg(intact.begin(), intact.begin() + long(rst[2]));
  jpeg.insert(jpeg.end(), intact.begin() + long(rst[3]), intact.end());
  for (int strip : {0, 16}) {
    const EngineDecode d = Decode(jpeg, 8, 0, strip);
    EXPECT_EQ(d.rc, JPGMsg_BadData) << strip;
    for (int y = 0; y < 64; ++y) {
      const uint8_t* line = d.pixels.data() + y * 64;
      if (y >= 24 && y < 32)
        EXPECT_EQ(std::count(line, line + 64, 128), 64) << "lost line " << y;
      else
        ASSERT_EQ(memcmp(line, ref.pixels.data() + y * 64, 64), 0) << "line " << y << " strip " << strip;
    }
  }
}

TEST(Decoder, CutDataKeepsEveryMCUBeforeTheCut) {
  // One dense MCU row cut at each byte of its last 700: the MCUs whose bits all lie
  // before the cut decode as in the whole stream, whether they were read far from the
  // end of the data or close to it, and the last of them too when the next one fails.
  // libjpeg-turbo shows where they end: it reads zeros past the end, and on these
  // pages its first MCU that differs from the whole stream is the one the cut falls in.
  struct Case { const char* name; int channels, h, v; };
  for (const Case& c : {Case{"gray", 1, 1, 1}, Case{"rgb 2x2", 3, 2, 2}}) {
    const int mw = 8 * c.h, mh = 8 * c.v, width = 2048;
    peer::EncodeOptions opt;
    opt.quality = 95;
    opt.h_samp = c.h;
    opt.v_samp = c.v;
    // A band of text lines from the middle of a page.
    const Image page = peer::DocumentPage(width, 1024, c.channels);
    Image band{width, mh, c.channels, {}};
    const size_t stride = size_t(width) * c.channels, mcu_bytes = size_t(mw) * c.channels;
    band.pixels.assign(page.pixels.begin() + long(stride * 400), page.pixels.begin() + long(stride * (400 + mh)));
    const Bytes whole = peer::LibEncode(band, opt);
    ASSERT_GT(whole.size(), 4000u);
    const EngineDecode ref = Decode(whole, 8 * c.channels);
    const peer::Decoded lib_ref = peer::LibDecode(whole);
    ASSERT_EQ(ref.rc, JPGMsg_Ok);
    ASSERT_TRUE(lib_ref.ok);
    const auto mcu_equal = [&](const Bytes& a, const Bytes& b, int m) {
      for (int y = 0; y < mh; ++y)
        if (memcmp(a.data() + y * stride + m * mcu_bytes, b.data() + y * stride + m * mcu_bytes,
                   mcu_bytes) != 0)
          return false;
      return true;
    };
    int checked = 0;
    for (size_t cut = whole.size() - 2; cut + 700 > whole.size(); --cut) {
      const Bytes part(whole.begin(), whole.begin() + long(cut));
      const peer::Decoded lib = peer::LibDecode(part);
      ASSERT_TRUE(lib.ok) << c.name << " cut " << cut;
      int first_lost = 0;
      while (first_lost < width / mw && mcu_equal(lib.image.pixels, lib_ref.image.pixels, first_lost))
        ++first_lost;
      const EngineDecode d = Decode(part, 8 * c.channels);
      EXPECT_TRUE(d.rc == JPGMsg_Ok || d.rc == JPGMsg_BadData) << d.rc;
      ASSERT_EQ(d.pixels.size(), ref.pixels.size());
      for (int m = 0; m < first_lost; ++m)
        ASSERT_TRUE(mcu_equal(d.pixels, ref.pixels, m)) << c.name << " cut " << cut << " MCU " << m;
      checked += first_lost > 8;
    }
    EXPECT_GT(checked, 600) << c.name;  // the cuts lie inside the last few MCUs
  }
}

TEST_F(Accounting, CraftedHeadersFailCleanly) {
  const Image img = peer::DocumentPage(32, 32, 1);
  const Bytes good = Encode(img, 0, 75, 1, 0);
  const size_t sof = FindSegment(good, 0xC0), dht = FindSegment(good, 0xC4),
               sos = FindSegment(good, 0xDA), dqt = FindSegment(good, 0xDB);
  struct Case { const char* name; size_t at; uint8_t value; };
  const Case cases[] = {
      {"sampling_zero", sof + 11, 0x00},
      {"quant_table_4", sof + 12, 4},
      {"dqt_table_5", dqt + 4, 5},
      {"dht_table_4", dht + 4, 0x04},
      {"oversubscribed", dht + 6, 0xFF},
      {"absent_ac_table", sos + 6, 0x02},
      {"huge_width", sof + 7, 0xFF},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    const EngineDecode d = Decode(bad, 8);
    EXPECT_LT(d.rc, 0) << c.name;
  }
  // A DC table whose symbols promise more than 11 bits.
  Bytes dc_big = good;
  for (int i = 0; i < 12; ++i) dc_big[dht + 5 + 16 + i] = uint8_t(12 + i % 4);
  EXPECT_LT(Decode(dc_big, 8).rc, 0);
}

TEST_F(Accounting, MutilatedStreamsFailCleanly) {
  ToolFiles t;
  std::vector<Bytes> seeds;
  seeds.push_back(Cjpeg(t, peer::DocumentPage(67, 45, 1), "-grayscale -restart 1"));
  seeds.push_back(Cjpeg(t, peer::PhotoPage(53, 35, 3), "-sample 2x2 -optimize"));
  seeds.push_back(Encode(peer::PhotoPage(41, 29, 3), 0x20, 72, 3, 1));
  for (const Bytes& seed : seeds) {
    const int out_bits = Markers(seed).size() && peer::LibDecode(seed).image.channels == 1 ? 8 : 24;
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 1 < seed.size(); ++i)
      if (seed[i] == 0xFF && seed[i + 1] != 0) cuts.push_back(i), cuts.push_back(i + 1);
    for (size_t i = 0; i < seed.size(); i += 37) cuts.push_back(i);
    for (size_t cut : cuts) {
      Bytes part(seed.begin(), seed.begin() + long(cut));
      if (part.empty()) part.push_back(0);
      Decode(part, out_bits, 1, 16);
      EXPECT_EQ(MemoryUsage_Current(), 0u) << "cut at " << cut;
    }
    const size_t header_end = FindSegment(seed, 0xDA) + 14;
    for (size_t i = 0; i < header_end; ++i)
      for (uint8_t x : {0xFF, 0x01, 0x80}) {
        Bytes bad = seed;
        bad[i] ^= x;
        Decode(bad, out_bits);
        EXPECT_EQ(MemoryUsage_Current(), 0u) << "flip at " << i;
      }
  }
}

TEST(Exif, InsertReadAndExiftool) {
  ToolFiles t;
  const Bytes jpeg = Encode(peer::DocumentPage(24, 16, 1), 0, 75, 1, 0);
  struct Case { const char* text1; const char* text2; };
  for (const Case& c : {Case{"abc", ""}, Case{"Quelmar scan 1.0", "Operator A"}, Case{"", "xy"}}) {
    EXIFImageInfo info{};
    snprintf(info.szText1, 256, "%s", c.text1);
    snprintf(info.szText2, 256, "%s", c.text2);
    Bytes out(jpeg.size() + 1024);
    uint32_t size = 0;
    ASSERT_EQ(LMJPGWriteEXIFImageInfo(&info, jpeg.data(), uint32_t(jpeg.size()), out.data(), &size), JPGMsg_Ok);
    out.resize(size);
    // In place gives the same bytes.
    Bytes same(jpeg.size() + 1024);
    std::copy(jpeg.begin(), jpeg.end(), same.begin());
    uint32_t same_size = 0;
    ASSERT_EQ(LMJPGWriteEXIFImageInfo(&info, same.data(), uint32_t(jpeg.size()), same.data(), &same_size), JPGMsg_Ok);
    same.resize(same_size);
    EXPECT_EQ(same, out);

    EXIFImageInfo back;
    memset(&back, 'z', sizeof back);
    ASSERT_EQ(LMJPGReadEXIFImageInfo(&back, out.data(), size), JPGMsg_Ok);
    if (*c.text1) {
      EXPECT_STREQ(back.szText1, c.text1);
    }
    if (*c.text2) {
      EXPECT_STREQ(back.szText2, c.text2);
    }
    peer::WriteFile(t.dir + "/exif.jpg", out);
    peer::Run("exiftool -s -s -s -Software -Artist " + t.dir + "/exif.jpg > " + t.dir + "/tags.txt");
    const Bytes tags = peer::ReadFile(t.dir + "/tags.txt");
    std::string want;
    if (*c.text1) want += std::string(c.text1) + "\n";
    if (*c.text2) want += std::string(c.text2) + "\n";
    EXPECT_EQ(std::string(tags.begin(), tags.end()), want);
    EXPECT_TRUE(peer::LibDecode(out).ok);
  }
  // An entry whose value runs past the segment is refused; no APP1 leaves the texts alone.
  {
    EXIFImageInfo info{};
    snprintf(info.szText1, 256, "long enough text");
    Bytes out(jpeg.size() + 1024);
    uint32_t size = 0;
    ASSERT_EQ(LMJPGWriteEXIFImageInfo(&info, jpeg.data(), uint32_t(jpeg.size()), out.data(), &size), JPGMsg_Ok);
    const size_t entry = FindSegment(out, 0xE1) + 4 + 6 + 8 + 2;  // first directory entry
    out[entry + 7] = 0xF0;                                          // count far past the end
    EXIFImageInfo back{};
    EXPECT_EQ(LMJPGReadEXIFImageInfo(&back, out.data(), size), JPGMsg_NoMarker);
    memset(&back, 'k', sizeof back);
    EXPECT_EQ(LMJPGReadEXIFImageInfo(&back, jpeg.data(), uint32_t(jpeg.size())), JPGMsg_Ok);
    EXPECT_EQ(back.szText1[0], 'k');
  }
  // Empty texts: a segment of 22 bytes with no entries.
  EXIFImageInfo empty{};
  Bytes out(jpeg.size() + 1024);
  uint32_t size = 0;
  ASSERT_EQ(LMJPGWriteEXIFImageInfo(&empty, jpeg.data(), uint32_t(jpeg.size()), out.data(), &size), JPGMsg_Ok);
  EXPECT_EQ(size, jpeg.size() + 24);
  const size_t app1 = FindSegment(out, 0xE1);
  EXPECT_EQ(app1, 20u);  // right after SOI and APP0
  EXPECT_EQ(out[app1 + 3], 22);
}

TEST(Exif, ReplacesOnlyTheExifSegment) {
  // A stream carrying an EXIF and an XMP APP1: the insert replaces the EXIF one only.
  const Bytes jpeg = Encode(peer::DocumentPage(24, 16, 1), 0, 75, 1, 0);
  EXIFImageInfo first{};
  snprintf(first.szText1, 256, "first text");
  Bytes with(jpeg.size() + 1024);
  uint32_t size = 0;
  ASSERT_EQ(LMJPGWriteEXIFImageInfo(&first, jpeg.data(), uint32_t(jpeg.size()), with.data(), &size), JPGMsg_Ok);
  with.resize(size);
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  Bytes seg = {0xFF, 0xE1, 0, uint8_t(xmp.size() + 3)};
  seg.insert(seg.end(), xmp.begin(), xmp.end());
  seg.push_back(0);
  with.insert(with.begin() + long(FindSegment(with, 0xFE)), seg.begin(), seg.end());

  EXIFImageInfo second{};
  snprintf(second.szText2, 256, "second");
  Bytes out(with.size() + 1024);
  ASSERT_EQ(LMJPGWriteEXIFImageInfo(&second, with.data(), uint32_t(with.size()), out.data(), &size), JPGMsg_Ok);
  out.resize(size);
  int exif = 0, xmps = 0;
  for (size_t i = 0; i + 10 < out.size(); ++i)
    if (out[i] == 0xFF && out[i + 1] == 0xE1) {
      exif += memcmp(&out[i + 4], "Exif", 4) == 0;
      xmps += memcmp(&out[i + 4], "http", 4) == 0;
    }
  EXPECT_EQ(exif, 1);
  EXPECT_EQ(xmps, 1);
  EXIFImageInfo back{};
  ASSERT_EQ(LMJPGReadEXIFImageInfo(&back, out.data(), size), JPGMsg_Ok);
  EXPECT_STREQ(back.szText1, "");
  EXPECT_STREQ(back.szText2, "second");
}

TEST(Slots, AssignmentAndRelease) {
  std::vector<int32_t> ids(64, 0);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(jpgAssignImageId(&ids[i]), JPGMsg_Ok);
  int32_t extra = 0;
  EXPECT_EQ(jpgAssignImageId(&extra), JPGMsg_Busy);
  int32_t freed = ids[9];
  LMJPGResetJpeg(&ids[9]);
  EXPECT_EQ(ids[9], 0);
  EXPECT_EQ(jpgAssignImageId(&extra), JPGMsg_Ok);
  EXPECT_EQ(extra, freed);
  int32_t all = -1;
  EXPECT_EQ(LMJPGResetJpeg(&all), JPGMsg_Ok);
  EXPECT_EQ(all, 0);
  int32_t again = 0;
  EXPECT_EQ(jpgAssignImageId(&again), JPGMsg_Ok);
  EXPECT_EQ(again, 1);
  LMJPGResetJpeg(&again);
}

TEST_F(Accounting, TwoThreadsEncodeAndDecode) {
  const Image colour = peer::PhotoPage(97, 61, 3);
  const Bytes ref = Encode(colour, 0x20, 72, 3, 1);
  const EngineDecode ref_dec = Decode(ref, 24);
  auto work = [&](bool* same) {
    for (int i = 0; i < 20; ++i) {
      const Bytes b = Encode(colour, 0x20, 72, 3, 1);
      const EngineDecode d = Decode(b, 24);
      *same = *same && b == ref && d.pixels == ref_dec.pixels;
    }
  };
  bool a = true, b = true;
  std::thread t1(work, &a), t2(work, &b);
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}
