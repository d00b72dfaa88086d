// The crop exports: strips of a page side collected and handed out, checked with libjpeg-turbo.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "codec_peer.h"
#include "crop_internal.h"
#include "guarded_alloc.h"
#include "lumetra.h"
#include "testutil.h"

using peer::Bytes;
using peer::Image;

namespace {

struct Codes {
  int64_t msg, status;
  bool operator==(const Codes& o) const { return msg == o.msg && status == o.status; }
};
std::ostream& operator<<(std::ostream& os, const Codes& c) { return os << c.msg << "/" << c.status; }

NIDATA Record(int channels, int width, int lines, int res = 300) {
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanType = 1;
  ni.InImage.ScanMode = channels == 1 ? 2 : 4;
  ni.InImage.BitsPerPixel = uint8_t(channels * 8);
  ni.InImage.Pixel = uint32_t(width);
  ni.InImage.Line = uint32_t(lines);
  ni.InImage.BytesPerLine = uint32_t(width * channels);
  ni.InImage.XRes = ni.InImage.YRes = uint16_t(res);
  ni.OutImage.OutMode = uint16_t(channels == 1 ? 2 : 4);
  return ni;
}

void JpegOut(NIDATA& ni, uint8_t quality, bool compact) {
  ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = quality;
  if (compact) ni.OutImage.OutMode |= 0x2000;
}

// One call of the short crop export.
struct Call {
  Codes codes;
  Bytes out;  // JPEG stream, or raw lines
  int64_t strip = 0;
};

Call Crop(NIDATA& ni, const uint8_t* src, uint64_t src_size, bool finish, size_t raw_bpl = 0) {
  Call c;
  uint8_t* out = nullptr;
  uint64_t size = 99;
  int64_t status = 99;
  c.codes.msg = JpegCrop(const_cast<uint8_t*>(src), finish ? &out : nullptr, &ni, &size, &status, src_size,
                         &c.strip);
  c.codes.status = status;
  if (out != nullptr) {
    const size_t n = size != 0 ? size : size_t(c.strip) * raw_bpl;
    c.out.assign(out, out + n);
    FreeMemory(out);
  }
  return c;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// Lowest PSNR over the 16-line bands of two images of one size.
double WorstBand(const Image& a, const Image& b) {
  const size_t line = size_t(a.width) * a.channels;
  double worst = 99;
  for (int y = 0; y < a.height; y += 16) {
    const int n = std::min(16, a.height - y);
    worst = std::min(worst, Psnr(a.pixels.data() + y * line, b.pixels.data() + y * line, line * n));
  }
  return worst;
}

Image Lines(const Image& img, int from, int count) {
  const size_t line = size_t(img.width) * img.channels;
  Image part{img.width, count, img.channels, {}};
  part.pixels.assign(img.pixels.begin() + from * line, img.pixels.begin() + (from + count) * line);
  return part;
}

// Offsets of every marker 0xFF 0xXX (XX not 0 and not 0xFF) after the header.
std::vector<int> Markers(const Bytes& s, size_t from) {
  std::vector<int> out;
  for (size_t i = from; i + 1 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] != 0 && s[i + 1] != 0xFF) out.push_back(s[i + 1]);
  return out;
}

size_t FindMarker(const Bytes& s, uint8_t marker) {
  for (size_t i = 2; i + 1 < s.size(); i += 2 + (size_t(s[i + 2]) << 8 | s[i + 3])) {
    if (s[i] != 0xFF) return 0;
    if (s[i + 1] == marker) return i;
    if (s[i + 1] == 0xDA) return 0;
  }
  return 0;
}

// A raw page through the short crop export in strips of `strip` lines, each call
// succeeding; the finishing call's result in *last.
void CropInStrips(NIDATA& ni, const Image& page, int strip, Call* last) {
  const size_t line = size_t(page.width) * page.channels;
  for (int y = 0; y < page.height; y += strip) {
    const int n = std::min(strip, page.height - y);
    ni.InImage.Line = uint32_t(n);
    const bool finish = y + n >= page.height;
    Call call = Crop(ni, page.pixels.data() + y * line, line * n, finish);
    ASSERT_EQ(call.codes, (Codes{0, 0})) << "line " << y;
    if (finish) *last = std::move(call);
  }
}

class CropTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeLib(nullptr); }
  void TearDown() override { TerminateLib(); }
};

// The driver's encode thread: raw strips of 64 KiB in compact mode with JPEG output
// become one JPEG of the page, joined at whole MCU rows.
TEST_F(CropTest, EncodeThreadFlowGivesOnePageJpeg) {
  struct Case {
    int width;
    uint8_t quality;
  };
  for (const Case c : {Case{2550, 0x3A}, Case{2480, 0x1A}, Case{1700, 0x0A}, Case{2550, 0x0A},
                       Case{2480, 0x3A}, Case{1700, 0x1A}, Case{2550, 0x1A}, Case{2480, 0x0A},
                       Case{1700, 0x3A}}) {
    SCOPED_TRACE(::testing::Message() << c.width << " q=0x" << std::hex << int(c.quality));
    const int chunk = 8 * (65535 / ((c.width + 7) / 8)) / 16 * 16;
    const int height = 2 * chunk + 100;
    const Image page = peer::DocumentPage(c.width, height, 3, uint32_t(c.width));
    const size_t line = size_t(c.width) * 3;
    const int strip = int(65536 / line);
    NIDATA ni = Record(3, c.width, strip);
    JpegOut(ni, c.quality, true);
    Call last;
    ASSERT_NO_FATAL_FAILURE(CropInStrips(ni, page, strip, &last));
    EXPECT_EQ(last.strip, height);
    EXPECT_EQ(uint32_t(ni.OutImage.ImageHeight), uint32_t(height));
    EXPECT_EQ(+ni.LMJPGImageId, 0);
    const peer::Decoded d = peer::LibDecode(last.out);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.warnings, 0);
    ASSERT_EQ(d.image.width, c.width);
    ASSERT_EQ(d.image.height, height);
    EXPECT_GT(WorstBand(page, d.image), 24.0);
  }
}

// A side in an address space that cannot hold a block of a whole chunk's worth of
// coded samples (12.6 MB for colour 1x1 chunks of 1,680 lines) but holds what the
// side's bytes need: the chunked encode gives the side as without the limit.
TEST_F(CropTest, SideCodesWithinTheRoomItsBytesNeed) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
  const Image page = peer::DocumentPage(2480, 3360, 3, 9);
  const size_t line = size_t(page.width) * 3;
  const int strip = int(65536 / line);
  NIDATA ni = Record(3, page.width, strip);
  JpegOut(ni, 0x1A, true);
  Call whole;
  ASSERT_NO_FATAL_FAILURE(CropInStrips(ni, page, strip, &whole));
  ASSERT_FALSE(whole.out.empty());
  jpgReleaseWorkBlocks();  // the child makes its blocks within the limit
  const int status = testutil::inLimitedChild(14 << 20, [&] {
    peer::TakeFreeHeap();
    uint8_t* out = nullptr;
    uint64_t size = 0;
    for (int y = 0; y < page.height; y += strip) {
      const int n = std::min(strip, page.height - y);
      ni.InImage.Line = uint32_t(n);
      int64_t code = 0, lines = 0;
      if (JpegCrop(const_cast<uint8_t*>(page.pixels.data() + y * line), y + n >= page.height ? &out : nullptr, &ni,
                   &size, &code, line * n, &lines) != 0 ||
          code != 0)
        return 1;
    }
    const bool same = size == whole.out.size() && memcmp(out, whole.out.data(), size) == 0;
    FreeMemory(out);
    return same ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: refused, 2: other bytes";
}

// A side whose first chunk's stream block may not double but can grow to its bytes
// (a colour photo of 300 dpi A4 width at 0x1E, a chunk and a few lines long): the side
// as without the cap, and nothing written past a block.
TEST_F(CropTest, ChunkGrowsToItsBytesWhereTheDoubledBlockIsRefused) {
  const int width = 2480, chunk = 8 * (65535 / ((width + 7) / 8)) / 16 * 16;
  const Image page = peer::PhotoPage(width, chunk + 20, 3, 9);
  const size_t line = size_t(page.width) * 3;
  const int strip = int(65536 / line);
  int32_t id = 0;
  uint32_t chunk_bytes = 0;
  ASSERT_EQ(LMJPGJpegEncoderImage(&id, page.pixels.data(), 0, jpgSamplingCode(0x1E), jpgEngineQuality(0x1E), 24, 1,
                                  page.width, chunk, int64_t(line), 300, 300, &chunk_bytes),
            1);
  LMJPGResetJpeg(&id);
  const size_t cap = guarded::LadderCap(chunk_bytes);
  ASSERT_NE(cap, 0u) << chunk_bytes;
  NIDATA ni = Record(3, page.width, strip);
  JpegOut(ni, 0x1E, true);
  Call whole;
  ASSERT_NO_FATAL_FAILURE(CropInStrips(ni, page, strip, &whole));
  guarded::Scope seam(cap);
  Call last;
  for (int y = 0; y < page.height; y += strip) {
    const int n = std::min(strip, page.height - y);
    ni.InImage.Line = uint32_t(n);
    const bool finish = y + n >= page.height;
    Call call = Crop(ni, page.pixels.data() + y * line, line * n, finish);
    if (!(call.codes == Codes{0, 0})) {
      ADD_FAILURE() << call.codes << " at line " << y;
      break;
    }
    if (y + n >= chunk) seam.Uncap();
    if (finish) last = std::move(call);
  }
  seam.Uncap();
  EXPECT_EQ(seam.Damaged(), 0);
  EXPECT_GT(seam.Refused(), 0);
  EXPECT_TRUE(last.out == whole.out) << last.out.size() << " bytes, " << whole.out.size() << " without the cap";
}

// JPEG strips joined in a strip block that may not double but can grow by the next
// strip's bytes (1,024 lines, then 64): the side as without the cap, and nothing
// written past a block.
TEST_F(CropTest, StripBlockGrowsToItsBytesWhereTheDoubledBlockIsRefused) {
  const Image page = peer::PhotoPage(2480, 1088, 1, 9);
  peer::EncodeOptions opt;
  opt.dpi = 300;
  opt.quality = 92;
  const Bytes strips[] = {peer::LibEncode(Lines(page, 0, 1024), opt), peer::LibEncode(Lines(page, 1024, 64), opt)};
  // The strips, then the output; `lift` runs before the output call.
  const auto side = [&](const std::function<void()>& lift) {
    NIDATA ni = Record(1, page.width, 1024);
    ni.InImage.ScanMode |= 0x80;
    JpegOut(ni, 0x0E, true);
    for (const Bytes& strip : strips) {
      const Call call = Crop(ni, strip.data(), strip.size(), false);
      if (!(call.codes == Codes{0, 0})) {
        ADD_FAILURE() << call.codes << " for a strip of " << strip.size() << " bytes";
        return Bytes{};
      }
    }
    lift();
    const Call out = Crop(ni, nullptr, 0, true);
    EXPECT_EQ(out.codes, (Codes{0, 0}));
    return out.out;
  };
  const Bytes whole = side([] {});
  ASSERT_FALSE(whole.empty());
  // The block holds the first strip's stream (a DRI more, its EOI kept); doubled it
  // would pass the cap, grown by the second strip's bytes it stays below.
  const size_t exact = strips[0].size() + 6 + strips[1].size() + 64 + 1024;
  ASSERT_GT(2 * strips[0].size(), exact + (64 << 10));
  guarded::Scope seam(exact + (16 << 10));
  const Bytes capped = side([&] { seam.Uncap(); });
  EXPECT_EQ(seam.Damaged(), 0);
  EXPECT_GT(seam.Refused(), 0);
  EXPECT_TRUE(capped == whole) << capped.size() << " bytes, " << whole.size() << " without the cap";
}

// Side after side on one thread the chunks' stream block and the side's strip block
// are those of the side before: from the second side on the only large block made is
// the one the side is handed out in, of its bytes and the room.
TEST_F(CropTest, WorkingBlocksComeBackSideAfterSide) {
  for (const int channels : {1, 3}) {
    const Image page = peer::DocumentPage(2480, 3508, channels, 8);
    NIDATA ni = Record(channels, page.width, 256);
    JpegOut(ni, 0x0E, true);
    guarded::Scope seam(0);
    for (int side = 0; side < 3; ++side) {
      Call last;
      ASSERT_NO_FATAL_FAILURE(CropInStrips(ni, page, 256, &last));
      const std::vector<size_t> large = seam.TakeLarge();
      if (side > 0) {
        EXPECT_EQ(large, std::vector<size_t>{last.out.size() + kOutputRoom}) << channels << " channels, side " << side;
      }
    }
  }
}

// Raw strips of any height (partial MCU rows held across calls) give the chunks the
// engine makes of the same lines alone: the page decodes to those chunks' pixels.
TEST_F(CropTest, RawStripsOfAnyHeightGiveWholeChunks) {
  const int width = 2551;
  const int chunk = 8 * (65535 / ((width + 7) / 8)) / 16 * 16;
  const int height = 2 * chunk + 21;
  const Image page = peer::PhotoPage(width, height, 3, 7);
  const size_t line = size_t(width) * 3;
  for (const uint8_t quality : {0x1A, 0x0A, 0x3A}) {
    Bytes expect;
    for (int y = 0; y < height; y += chunk) {
      const int n = std::min(chunk, height - y);
      int32_t id = 0;
      uint32_t size = 0;
      ASSERT_EQ(LMJPGJpegEncoderImage(&id, page.pixels.data() + y * line, 0, jpgSamplingCode(quality),
                                      jpgEngineQuality(quality), 24, 1, width, n, int64_t(line), 300, 300, &size),
                1);
      Bytes alone(size);
      ASSERT_EQ(LMJPGReadJFIF(&id, alone.data(), size), 1);
      const peer::Decoded d = peer::LibDecode(alone);
      ASSERT_TRUE(d.ok) << d.error;
      expect.insert(expect.end(), d.image.pixels.begin(), d.image.pixels.end());
    }
    for (const int strip : {7, 16}) {
      SCOPED_TRACE(::testing::Message() << "q=0x" << std::hex << int(quality) << std::dec << " strip " << strip);
      NIDATA ni = Record(3, width, strip);
      JpegOut(ni, quality, true);
      Call last;
      ASSERT_NO_FATAL_FAILURE(CropInStrips(ni, page, strip, &last));
      const peer::Decoded d = peer::LibDecode(last.out);
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.warnings, 0);
      ASSERT_EQ(d.image.height, height);
      EXPECT_TRUE(d.image.pixels == expect);
    }
  }
}

// JPEG strips of equal height become one stream: one header with a DRI of one strip's
// MCUs, RST0.. between the strips and the SOF height of the whole side.
TEST_F(CropTest, JpegStripsJoinAsRestartIntervals) {
  struct Case {
    int channels, h, v, width;
  };
  for (const Case c : {Case{3, 2, 2, 203}, Case{3, 2, 1, 640}, Case{1, 1, 1, 99}}) {
    SCOPED_TRACE(::testing::Message() << c.channels << " " << c.h << "x" << c.v);
    const Image page = peer::DocumentPage(c.width, 424, c.channels, 5);
    peer::EncodeOptions opt;
    opt.dpi = 300;
    opt.h_samp = c.h;
    opt.v_samp = c.v;
    NIDATA ni = Record(c.channels, c.width, 128);
    ni.InImage.ScanMode |= 0x80;
    JpegOut(ni, 0x0A, true);
    const int heights[] = {128, 128, 128, 40};
    Image expect{c.width, 0, c.channels, {}};
    Call last;
    int y = 0;
    for (int k = 0; k < 4; ++k) {
      const Bytes strip = peer::LibEncode(Lines(page, y, heights[k]), opt);
      const peer::Decoded alone = peer::LibDecode(strip);
      expect.pixels.insert(expect.pixels.end(), alone.image.pixels.begin(), alone.image.pixels.end());
      last = Crop(ni, strip.data(), strip.size(), k == 3);
      ASSERT_EQ(last.codes, (Codes{0, 0}));
      y += heights[k];
    }
    expect.height = 424;
    const Bytes& s = last.out;
    const size_t sof = FindMarker(s, 0xC0), dri = FindMarker(s, 0xDD), sos = FindMarker(s, 0xDA);
    ASSERT_TRUE(sof != 0 && dri != 0 && sos != 0);
    EXPECT_EQ(s[sof + 5] << 8 | s[sof + 6], 424);
    const int mcus = ((c.width + 8 * c.h - 1) / (8 * c.h)) * (128 / (8 * c.v));
    EXPECT_EQ(s[dri + 4] << 8 | s[dri + 5], mcus);
    EXPECT_EQ(Markers(s, sos + 2 + (s[sos + 2] << 8 | s[sos + 3])), (std::vector<int>{0xD0, 0xD1, 0xD2, 0xD9}));
    const peer::Decoded d = peer::LibDecode(s);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.warnings, 0);
    EXPECT_EQ(d.image.pixels, expect.pixels);
  }
}

// A side of three blocks comes out one block per call: -1036, -1036, then 0; as
// JPEG blocks directly, or decoded to raw lines by the strip driver.
TEST_F(CropTest, SideHandedOutInBlocks) {
  const Image page = peer::DocumentPage(160, 512, 3, 9);
  const int heights[] = {64, 64, 128, 256};  // 64+64 | 128 | 256
  for (const bool jpeg_out : {true, false}) {
    SCOPED_TRACE(jpeg_out ? "jpeg" : "raw");
    NIDATA ni = Record(3, 160, 64);
    ni.InImage.ScanMode |= 0x80;
    if (jpeg_out) JpegOut(ni, 0x0A, true);
    int y = 0;
    Call call;
    for (int k = 0; k < 4; ++k) {
      peer::EncodeOptions opt;
      opt.dpi = 300;
      const Bytes strip = peer::LibEncode(Lines(page, y, heights[k]), opt);
      call = Crop(ni, strip.data(), strip.size(), k == 3, size_t(160) * 3);
      y += heights[k];
      if (k < 3) {
        ASSERT_EQ(call.codes, (Codes{0, 0}));
      }
    }
    std::vector<Call> calls{call};
    for (int k = 0; k < 2; ++k) calls.push_back(Crop(ni, nullptr, 0, true, size_t(160) * 3));
    const int64_t want_status[] = {-1036, -1036, 0};
    const int want_lines[] = {128, 128, 256};
    int from = 0;
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(calls[k].codes, (Codes{0, want_status[k]}));
      ASSERT_EQ(calls[k].strip, want_lines[k]);
      Image got{160, want_lines[k], 3, {}};
      if (jpeg_out) {
        const peer::Decoded d = peer::LibDecode(calls[k].out);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.warnings, 0);
        got = d.image;
      } else {
        got.pixels.assign(calls[k].out.begin(), calls[k].out.begin() + size_t(160) * 3 * want_lines[k]);
      }
      ASSERT_EQ(got.height, want_lines[k]);
      EXPECT_GT(WorstBand(Lines(page, from, want_lines[k]), got), 28.0);
      from += want_lines[k];
    }
    EXPECT_EQ(uint32_t(ni.OutImage.ImageHeight), 512u);
    EXPECT_EQ(+ni.LMJPGImageId, 0);
  }
}

// Strips coded with other tables do not join the block: they start the next one.
TEST_F(CropTest, StripsWithOtherTablesStartANewBlock) {
  const Image page = peer::DocumentPage(96, 256, 3, 6);
  NIDATA ni = Record(3, 96, 128);
  ni.InImage.ScanMode |= 0x80;
  JpegOut(ni, 0x0A, true);
  Call calls[2];
  for (int k = 0; k < 2; ++k) {
    peer::EncodeOptions opt;
    opt.dpi = 300;
    opt.quality = k == 0 ? 80 : 40;
    const Bytes strip = peer::LibEncode(Lines(page, 128 * k, 128), opt);
    calls[k] = Crop(ni, strip.data(), strip.size(), k == 1);
  }
  EXPECT_EQ(calls[1].codes, (Codes{0, -1036}));
  const Call second = Crop(ni, nullptr, 0, true);
  EXPECT_EQ(second.codes, (Codes{0, 0}));
  int from = 0;
  const Call* outputs[] = {&calls[1], &second};
  for (const Call* c : outputs) {
    EXPECT_EQ(c->strip, 128);
    const peer::Decoded d = peer::LibDecode(c->out);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.warnings, 0);
    EXPECT_GT(WorstBand(Lines(page, from, 128), d.image), 24.0);
    from += 128;
  }
}

// Entry 0 of the slot marks stands for no side: a side opened from a record without
// one leaves it as it was.
TEST_F(CropTest, SideOpenedFromAZeroedRecordLeavesEntryZeroAlone) {
  const Image page = peer::DocumentPage(64, 16, 1, 3);
  NIDATA ni = Record(1, 64, 16);
  ASSERT_EQ(+ni.LMJPGImageId, 0);
  *jpgLMSlotMark(0) = 1;
  const Codes got = Crop(ni, page.pixels.data(), page.pixels.size(), false).codes;
  const int32_t mark = *jpgLMSlotMark(0);
  *jpgLMSlotMark(0) = 0;
  EXPECT_EQ(got, (Codes{0, 0}));
  EXPECT_EQ(+ni.LMJPGImageId, 1);
  EXPECT_EQ(mark, 1);
}

TEST_F(CropTest, NinthSideIsRefused) {
  const Image page = peer::DocumentPage(64, 16, 1, 3);
  std::vector<NIDATA> records(9, Record(1, 64, 16));
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(Crop(records[k], page.pixels.data(), page.pixels.size(), false).codes, (Codes{0, 0}));
    EXPECT_EQ(+records[k].LMJPGImageId, k + 1);
  }
  EXPECT_EQ(Crop(records[8], page.pixels.data(), page.pixels.size(), false).codes, (Codes{-4000, -1015}));
  EXPECT_EQ(+records[8].LMJPGImageId, 0);
  // Closing one side frees its slot for the ninth.
  EXPECT_EQ(Crop(records[3], nullptr, 0, false).codes, (Codes{0, 0}));
  EXPECT_EQ(Crop(records[8], page.pixels.data(), page.pixels.size(), false).codes, (Codes{0, 0}));
  EXPECT_EQ(+records[8].LMJPGImageId, 4);
}

// A call that fails gives its slot back before it returns: a side another thread opens
// on that slot meanwhile still codes whole (its last strip with the output).
TEST_F(CropTest, FailedCallLeavesTheSlotItGaveBackAlone) {
  const Image page = peer::DocumentPage(64, 32, 1, 5);
  const size_t half = page.pixels.size() / 2;
  const auto side = [&](NIDATA& ni) {
    EXPECT_EQ(Crop(ni, page.pixels.data(), half, false).codes, (Codes{0, 0}));
    return Crop(ni, page.pixels.data() + half, half, true);
  };
  NIDATA ref = Record(1, 64, 16);
  JpegOut(ref, 0x0E, false);
  const Call want = side(ref);
  ASSERT_EQ(want.codes, (Codes{0, 0}));

  static std::mutex lock;
  static std::condition_variable changed;
  static int stage;  // 1: the failing call holds in the seam, 2: it may go on
  stage = 0;
  const auto await = [](int s) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return stage >= s; });
  };
  const auto advance = [](int s) {
    std::lock_guard<std::mutex> hold(lock);
    stage = s;
    changed.notify_all();
  };
  jpgCropFailedSeam = [] {
    {
      std::lock_guard<std::mutex> hold(lock);
      stage = 1;
      changed.notify_all();
    }
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::seconds(10), [] { return stage >= 2; });
  };
  guarded::Scope alloc(0);
  NIDATA failing = Record(1, 64, 16), other = Record(1, 64, 16);
  JpegOut(failing, 0x0E, false);
  JpegOut(other, 0x0E, false);
  Codes failed{};
  std::thread t([&] {
    const guarded::RefusedOnThisThread refused;
    failed = Crop(failing, page.pixels.data(), half, false).codes;
  });
  const bool held = await(1);
  Call first;
  if (held) first = Crop(other, page.pixels.data(), half, false);
  advance(2);
  t.join();
  jpgCropFailedSeam = nullptr;
  ASSERT_TRUE(held) << "the failing call never reached the seam";
  EXPECT_EQ(failed.msg, -4001);
  EXPECT_EQ(first.codes, (Codes{0, 0}));
  const Call last = Crop(other, page.pixels.data() + half, half, true);
  EXPECT_EQ(last.codes, (Codes{0, 0}));
  EXPECT_EQ(last.out.size(), want.out.size());
  EXPECT_TRUE(last.out == want.out);
}

TEST_F(CropTest, BadStripsAreRefusedAndCloseTheSide) {
  const Image page = peer::DocumentPage(64, 32, 1, 2);
  peer::EncodeOptions opt;
  opt.dpi = 300;
  const Bytes good = peer::LibEncode(page, opt);
  Bytes comment(2 + 0x0836, 'x');  // pushes SOS past 2,048 bytes
  comment[0] = 0xFF;
  comment[1] = 0xFE;
  comment[2] = 0x08;
  comment[3] = 0x36;
  Bytes late_sos = good;
  late_sos.insert(late_sos.begin() + 2, comment.begin(), comment.end());
  struct Case {
    const char* name;
    bool jpeg;
    int bits, width;
    Bytes data;
    Codes want;
  };
  const Bytes raw(64 * 32 * 4, 128);
  for (const Case& c : {Case{"short stream", true, 8, 64, Bytes(good.begin(), good.begin() + 200), {-4003, -1007}},
                        Case{"late SOS", true, 8, 64, late_sos, {-4002, -1007}},
                        Case{"garbage", true, 8, 64, Bytes(400, 0x55), {-4005, -1007}},
                        Case{"16 bits", false, 16, 64, raw, {-4002, -1014}},
                        Case{"no width", false, 8, 0, raw, {-4003, -1007}}}) {
    SCOPED_TRACE(c.name);
    NIDATA ni = Record(1, c.width, 32);
    ni.InImage.BitsPerPixel = uint8_t(c.bits);
    if (c.jpeg) ni.InImage.ScanMode |= 0x80;
    // A side opened by a good strip is closed by the bad one.
    EXPECT_EQ(Crop(ni, c.jpeg ? good.data() : raw.data(), c.jpeg ? good.size() : 64 * 32, false).codes.msg,
              c.width == 64 && c.bits == 8 ? 0 : c.want.msg);
    EXPECT_EQ(Crop(ni, c.data.data(), c.data.size(), false).codes, c.want);
    EXPECT_EQ(+ni.LMJPGImageId, 0);
  }
}

// A refused strip leaves its slot's call counter at 0: a page later handed over in one
// call on that slot is still the whole side in one piece (compact mode: an exact copy).
TEST_F(CropTest, RefusedStripLeavesNoCallCountBehind) {
  const Image page = peer::DocumentPage(64, 32, 1, 4);
  NIDATA ni = Record(1, 64, 32);
  ni.OutImage.OutMode |= 0x2000;
  ni.InImage.BitsPerPixel = 16;
  EXPECT_EQ(Crop(ni, page.pixels.data(), page.pixels.size(), false).codes, (Codes{-4002, -1014}));
  EXPECT_EQ(+ni.LMJPGImageId, 0);
  EXPECT_EQ(Crop(ni, nullptr, 0, false).codes, (Codes{0, 0}));
  ni.InImage.BitsPerPixel = 8;
  const Call call = Crop(ni, page.pixels.data(), page.pixels.size(), true, 64);
  EXPECT_EQ(call.codes, (Codes{0, 0}));
  EXPECT_EQ(call.strip, 32);
  EXPECT_TRUE(call.out == page.pixels) << "differs from the page";
  EXPECT_EQ(+ni.LMJPGImageId, 0);
}

// One call with the whole side converts it in memory to the wanted pixel kind;
// the crop option bytes are cleared only for the call.
TEST_F(CropTest, WholeSideConvertsPixelKinds) {
  struct Case {
    const char* name;
    int scan_mode, bits, out_mode;
    Bytes in, want;
    int want_mode;
  };
  for (const Case& c :
       {Case{"32 bits order 5 to 24", 16, 32, 4, {9, 1, 2, 3, 9, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 4},
        Case{"24 to 32 order 2", 4, 24, 8, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 0, 4, 5, 6, 0}, 8},
        Case{"24 to 32 order 5", 4, 24, 16, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 0, 4, 5, 6}, 16},
        Case{"32 order 2 kept", 8, 32, 0, {1, 2, 3, 7, 4, 5, 6, 8}, {1, 2, 3, 7, 4, 5, 6, 8}, 4},
        Case{"gray", 2, 8, 8, {10, 20}, {10, 20}, 2}}) {
    SCOPED_TRACE(c.name);
    NIDATA ni = Record(1, 2, 1);
    ni.InImage.ScanMode = uint8_t(c.scan_mode);
    ni.InImage.BitsPerPixel = uint8_t(c.bits);
    ni.InImage.BytesPerLine = uint32_t(c.in.size());
    ni.OutImage.OutMode = uint16_t(c.out_mode);
    ni.OutImage.CropOption = 1;
    ni.OutImage.EdgeOption = 2;
    ni.OutImage.CleanupOption = 3;
    const Call call = Crop(ni, c.in.data(), c.in.size(), true, c.want.size());
    EXPECT_EQ(call.codes, (Codes{0, 0}));
    EXPECT_EQ(call.strip, 1);
    EXPECT_EQ(call.out, c.want);
    EXPECT_EQ(ni.OutImage.OutMode & 0x7F, c.want_mode);
    EXPECT_EQ(+ni.OutImage.CropOption, 1);
    EXPECT_EQ(+ni.OutImage.EdgeOption, 2);
    EXPECT_EQ(+ni.OutImage.CleanupOption, 3);
    EXPECT_EQ(+ni.LMJPGImageId, 0);
  }
}

TEST(CropQuality, QualityByteGivesSamplingReserveAndQuality) {
  struct Case {
    bool jpeg;
    int byte, sampling, reserve, quality;
  };
  for (const Case& c : {Case{true, 0x0F, 0x20, 8, 100}, Case{true, 0x30, 0x30, 16, 25}, Case{true, 0x1A, 0x00, 8, 75},
                        Case{true, 0x4A, 255, 8, 75}, Case{false, 0x0F, 255, 1, 1}}) {
    const JPGCropQuality q = jpgCropQuality(c.jpeg, c.byte);
    EXPECT_EQ(q.sampling, c.sampling) << c.byte;
    EXPECT_EQ(q.reserve, c.reserve) << c.byte;
    EXPECT_EQ(q.quality, c.quality) << c.byte;
  }
}

// Lines at which the engine was asked to decode and to encode, from the codec log.
std::vector<std::vector<int>> LoggedStrips(const std::string& log) {
  std::vector<std::vector<int>> out(2);
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" In: lPosY=");
    if (at == std::string::npos) continue;
    const int which = line.find("LMJPGJpegDecoderStrip") != std::string::npos ? 0 : 1;
    out[which].push_back(std::stoi(line.substr(at + 11)));
  }
  return out;
}

// A page side of 42 inches or more goes through the band driver: decoded and encoded
// in bands of 128 lines; a shorter one is converted whole in memory.
TEST_F(CropTest, LongPageGoesThroughTheBandDriver) {
  const std::string base = peer::TempDir(), dir = base + "/croplog";
  struct Case {
    int lines;
    bool banded;
  };
  for (const Case c : {Case{2100, true}, Case{2090, false}}) {
    SCOPED_TRACE(c.lines);
    const Image page = peer::DocumentPage(200, c.lines, 3, 11);
    peer::EncodeOptions opt;
    opt.dpi = 50;
    const Bytes jpeg = peer::LibEncode(page, opt);
    peer::Run("rm -rf " + dir);
    ASSERT_EQ(SetDebugMode(3, dir.c_str()), 0);
    NIDATA ni = Record(3, 200, c.lines, 50);
    ni.InImage.ScanMode |= 0x80;
    JpegOut(ni, 0x0A, false);
    const Call call = Crop(ni, jpeg.data(), jpeg.size(), true);
    SetDebugMode(0, dir.c_str());
    EXPECT_EQ(call.codes, (Codes{0, 0}));
    EXPECT_EQ(call.strip, c.lines);
    const peer::Decoded d = peer::LibDecode(call.out);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.warnings, 0);
    ASSERT_EQ(d.image.height, c.lines);
    EXPECT_GT(WorstBand(page, d.image), 24.0);

    std::ifstream f(dir + "/LMJPGDebugLog.Log");
    std::stringstream text;
    text << f.rdbuf();
    const auto strips = LoggedStrips(text.str());
    std::vector<int> bands;
    for (int y = 0; y < c.lines; y += 128) bands.push_back(y);
    if (c.banded) {
      EXPECT_EQ(strips[0], bands);
      EXPECT_EQ(strips[1], bands);
    } else {
      EXPECT_EQ(strips[0], std::vector<int>{0});
      EXPECT_EQ(strips[1], std::vector<int>{0});
    }
  }
  peer::Run("rm -rf " + base);
}

// A raw side stored as lines becomes JPEG once it reaches 32 inches; the remainder
// waits for the finishing call. The output is the whole side.
TEST_F(CropTest, RawSideReachingThirtyTwoInchesIsReEncoded) {
  const int width = 300, height = 1700, res = 50;  // 34 inches in strips of 100 lines
  const Image page = peer::DocumentPage(width, height, 1, 4);
  NIDATA ni = Record(1, width, 100, res);
  Call call;
  for (int y = 0; y < height; y += 100) {
    call = Crop(ni, page.pixels.data() + size_t(y) * width, size_t(width) * 100, y + 100 >= height, width);
    ASSERT_EQ(call.codes.msg, 0) << y;
    if (y == 1500) {
      const JPGCrop* side = jpgLMSide(ni.LMJPGImageId);
      ASSERT_NE(side, nullptr);
      EXPECT_EQ(side->pFirst, nullptr);  // the stored lines went to the chunk's encoder
      EXPECT_EQ(side->nRawChunkLines + side->nRawLines, 1600);
    }
  }
  EXPECT_EQ(call.codes, (Codes{0, 0}));
  ASSERT_EQ(call.strip, height);
  Image got{width, height, 1, call.out};
  EXPECT_GT(WorstBand(page, got), 24.0);  // quality of the held JPEG
}

// A raw side is stored as lines while it stays below 32 inches.
TEST_F(CropTest, ThirtyTwoInchThreshold) {
  struct Case { int lines; bool stored_raw; };
  for (const Case& c : {Case{1599, true}, Case{1600, false}}) {  // at 50 dpi: 31.98 and 32 inches
    NIDATA ni = Record(1, 16, c.lines, 50);
    const Bytes lines(size_t(16) * c.lines, 200);
    ASSERT_EQ(Crop(ni, lines.data(), lines.size(), false).codes, (Codes{0, 0})) << c.lines;
    const JPGCrop* side = jpgLMSide(ni.LMJPGImageId);
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side->pFirst != nullptr && side->pRawBuffer == nullptr, c.stored_raw) << c.lines;
    EXPECT_EQ(Crop(ni, nullptr, 0, false).codes, (Codes{0, 0}));  // reset the side
  }
}

// JFIF density units 0 (libjpeg's default 1:1) count as given: the strip is taken.
TEST_F(CropTest, JpegStripWithoutDensityUnits) {
  const Image page = peer::DocumentPage(64, 32, 1, 3);
  const Bytes jpeg = peer::LibEncode(page, peer::EncodeOptions{});
  ASSERT_EQ(jpeg[13], 0);  // units
  NIDATA ni = Record(1, 64, 32);
  ni.InImage.ScanMode |= 0x80;
  JpegOut(ni, 0x0A, false);
  const Call call = Crop(ni, jpeg.data(), jpeg.size(), true);
  EXPECT_EQ(call.codes, (Codes{0, 0}));
  EXPECT_EQ(call.strip, 32);
  const peer::Decoded d = peer::LibDecode(call.out);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.image.width, 64);
}

TEST(ContentRange, GetPosition) {
  struct Case {
    std::vector<int32_t> count;
    int half, threshold, span;
    int first, end, rc;
  };
  const std::vector<int32_t> some{0, 0, 5, 0, 0, 0, 7, 0, 0, 0};
  for (const Case& c : {Case{some, 0, 5, 1, 2, 7, 1}, Case{some, 1, 5, 1, 1, 8, 1}, Case{some, 0, 6, 1, 6, 7, 1},
                        Case{some, 0, 5, 6, 0, 10, 1}, Case{some, 0, 8, 1, 0, 10, 1},
                        Case{some, -1, 5, 1, 0, 10, -2}, Case{some, 0, 5, 0, 0, 10, -2}}) {
    std::vector<int32_t> padded(16, 0);
    padded.insert(padded.end(), c.count.begin(), c.count.end());
    padded.resize(padded.size() + 16, 0);
    int first = -1, end = -1;
    EXPECT_EQ(jpgGetPosition(padded.data() + 16, int(c.count.size()), c.half, c.threshold, c.span, &first, &end),
              c.rc);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(end, c.end);
  }
}

// Order 5 puts the colour bytes at 1 to 3, past a 3-byte pixel: refused, nothing read.
TEST_F(CropTest, ThreeBytePixelsRefuseOrderFive) {
  const Bytes raw(2 * 3 * 16, 7);
  NIDATA ni = Record(3, 2, 16);
  ni.InImage.ScanMode = 16;
  EXPECT_EQ(Crop(ni, raw.data(), raw.size(), true, 8).codes, (Codes{-4002, -1014}));
  EXPECT_EQ(+ni.LMJPGImageId, 0);
  // The same lines collected first, then handed out.
  EXPECT_EQ(Crop(ni, raw.data(), raw.size(), false).codes.msg, 0);
  EXPECT_EQ(Crop(ni, nullptr, 0, true, 8).codes, (Codes{-4002, -1006}));
  for (int out_order : {1, 5}) {
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t w = 0, h = 0, bpl = 0, status = 1;
    EXPECT_EQ(JPGQXJpegCrop(1, 0, 0, const_cast<uint8_t*>(raw.data()), 0, 24, 5, 2, 16, 6, 300, 300, 0, 0, &out, &size,
                            out_order, &w, &h, &bpl, &status),
              -4002);
    EXPECT_EQ(status, -1006);
    FreeMemory(out);
  }
}

// The band driver with the crop request cuts a side to its content.
TEST(ContentRange, DriverCutsToContent) {
  struct Case {
    const char* name;
    int left, top, right, bottom;  // dark box, or none when right is 0
    int64_t want_w, want_h;
  };
  const int width = 900, height = 1000;  // 300 dpi
  for (const Case& c : {Case{"blank", 0, 0, 0, 0, width, height}, Case{"box", 100, 200, 700, 800, 0, 0},
                        Case{"thin line", 450, 100, 451, 900, width, height}}) {
    SCOPED_TRACE(c.name);
    Bytes gray(size_t(width) * height, 235);
    for (int y = c.top; y < c.bottom; ++y)
      for (int x = c.left; x < c.right; ++x) gray[size_t(y) * width + x] = uint8_t((x / 7 + y / 5) % 2 ? 20 : 200);
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t w = 0, h = 0, bpl = 0, status = 1;
    ASSERT_EQ(JPGQXJpegCrop(1, 1, 0, gray.data(), 0, 8, 0, width, height, width, 300, 300, 0, 0, &out, &size, 0, &w,
                            &h, &bpl, &status),
              0);
    EXPECT_EQ(status, 0);
    FreeMemory(out);
    if (c.want_w != 0) {
      EXPECT_EQ(w, c.want_w);
    } else {
      EXPECT_NEAR(double(w), c.right - c.left, 8);
    }
    if (c.want_h != 0) {
      EXPECT_EQ(h, c.want_h);
    } else {
      EXPECT_NEAR(double(h), c.bottom - c.top, 8);
    }
    EXPECT_EQ(bpl, w);
  }
}

// The strip driver with the crop request: the range is found once over every block of
// the side, then the side goes out in strips of the requested height within it.
TEST_F(CropTest, StripDriverHandsOutTheContentRange) {
  const int width = 900, height = 1000;  // 300 dpi
  Bytes gray(size_t(width) * height, 235);
  for (int y = 200; y < 800; ++y)
    for (int x = 100; x < 700; ++x) gray[size_t(y) * width + x] = uint8_t((x / 7 + y / 5) % 2 ? 20 : 200);
  uint8_t id = 0;
  int64_t status = 1;
  ASSERT_EQ(jpgLMAssignedImageId(&id, &status), 0);
  for (int y = 0; y < height; y += 250)
    ASSERT_EQ(jpgLMSetInput(&id, 0, 0, 0, 0, 0, 0, gray.data() + size_t(y) * width, 0, 8, 0, width, 250, width, 300,
                            300, &status),
              0);
  JPGCrop* side = jpgLMSide(id);
  ASSERT_NE(side, nullptr);
  ASSERT_EQ(side->nImageHeight, height);
  std::vector<int64_t> strips, statuses;
  int64_t w = 0, h = 0;
  for (int k = 0; k < 20; ++k) {
    uint8_t* out = nullptr;
    int64_t strip = 0, bpl = 0;
    ASSERT_EQ(JPGQXJpegCropStrip(1, 1, 0, side, 0, 256, 0, &out, nullptr, 0, &strip, &w, &h, &bpl, &status), 0);
    FreeMemory(out);
    strips.push_back(strip);
    statuses.push_back(status);
    if (status == 0) break;
  }
  EXPECT_NEAR(double(side->nRangeTop), 200, 8);
  EXPECT_NEAR(double(side->nRangeLeft), 100, 8);
  EXPECT_NEAR(double(w), 600, 8);
  EXPECT_NEAR(double(h), 600, 8);
  // The raw strips form one block: the side goes out in strips of the requested height.
  EXPECT_EQ(side->nImageStripNum, 1);
  EXPECT_EQ(strips, (std::vector<int64_t>{256, 256, h - 512}));
  EXPECT_EQ(statuses, (std::vector<int64_t>{-1036, -1036, 0}));
  EXPECT_EQ(side->nNowPosOfImage, height);
  jpgLMReset(&id, false);
}

TEST(ContentRange, HistogramCountsAgainstTheTopLines) {
  // A band within the line distance of the side's end counts nothing.
  std::vector<int32_t> columns(64, 0), rows(64, 0), reference(64, 0);
  Bytes band(16 * 32, 0);
  EXPECT_EQ(jpgPositionHistogram(band.data(), 8, 1, 0, 32, 32, 32, 300, 300, 30, 16, 3, columns.data(), rows.data(),
                                 reference.data()),
            1);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), 0), 64);
  EXPECT_EQ(jpgPositionHistogram(band.data(), 8, 1, 0, 32, 32, 32, 300, 300, 0, 3, 3, columns.data(), rows.data(),
                                 reference.data()),
            -2);
  EXPECT_EQ(jpgPositionHistogram(band.data(), 8, 3, 5, 8, 16, 24, 300, 300, 0, 16, 3, columns.data(), rows.data(),
                                 reference.data()),
            -2);
  // Strongly varying top lines mark no column: each is compared with its own average.
  const int width = 1200;
  Bytes page(size_t(width) * 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < width; ++x) page[size_t(y) * width + x] = uint8_t(y < 15 ? (x * 97) % 256 : 255);
  std::vector<int32_t> c2(width + 32, 0), r2(64, 0), ref2(width + 32, 0);
  EXPECT_EQ(jpgPositionHistogram(page.data(), 8, 1, 0, width, 32, width, 100, 300, 0, 32, 3, c2.data() + 16,
                                 r2.data() + 16, ref2.data() + 16),
            1);
  EXPECT_EQ(std::count(ref2.begin() + 16, ref2.begin() + 16 + width, -1), 0);
}

}  // namespace

// A clean page cropped twice, then a page cut short, in one process: the cut page
// says Msg 0 / Status -1007, closes its side and comes out as the decoder gives it
// (flat after the damage), with no line of the page before. In one call (whole in
// memory; a long page in bands) and as a strip finished by a later call.
TEST_F(CropTest, CutPageAfterACleanPageHoldsNoEarlierLine) {
  const int width = 240, height = 900;
  peer::EncodeOptions opt;
  opt.h_samp = 2;
  struct Case {
    const char* name;
    int dpi;  // 20: a long page (45 inches)
    bool strip_first, jpeg_out;
  };
  const Case cases[] = {
      {"in_memory_raw", 300, false, false}, {"in_memory_jpeg", 300, false, true},
      {"bands_raw", 20, false, false},      {"bands_jpeg", 20, false, true},
      {"strip_raw", 20, true, false},       {"strip_jpeg", 20, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opt.dpi = c.dpi;
    const Bytes clean = peer::LibEncode(peer::PhotoPage(width, height, 3, 3), opt);
    Bytes cut = peer::LibEncode(peer::DocumentPage(width, height, 3, 4), opt);
    const size_t sos = FindMarker(cut, 0xDA);
    ASSERT_NE(sos, 0u);
    cut.resize(sos + (cut.size() - sos) * 3 / 8);
    // The cut page as the decoder gives it: lines decoded up to the damage, then flat.
    NIDATA dec = Record(3, width, height);
    uint8_t* want = nullptr;
    uint64_t cut_size = cut.size();
    int64_t status = 0;
    ASSERT_EQ(JpegDecoder(cut.data(), &want, &dec, &cut_size, &status), 0);
    ASSERT_EQ(status, -1007);
    const Image expect{width, height, 3, Bytes(want, want + size_t(width) * 3 * height)};
    FreeMemory(want);
    const size_t line = size_t(width) * 3;
    ASSERT_TRUE(std::all_of(expect.pixels.end() - long(line) * 16, expect.pixels.end(),
                            [](uint8_t v) { return v == 128; }));

    Call call;
    for (const Bytes* page : {&clean, &clean, static_cast<const Bytes*>(&cut)}) {
      NIDATA ni = Record(3, width, height, c.dpi);
      ni.InImage.ScanMode |= 0x80;
      if (c.jpeg_out) JpegOut(ni, 0x0A, false);
      if (c.strip_first) {
        ASSERT_EQ(Crop(ni, page->data(), page->size(), false).codes, (Codes{0, 0}));
      }
      call = c.strip_first ? Crop(ni, nullptr, 0, true, line) : Crop(ni, page->data(), page->size(), true, line);
      EXPECT_EQ(call.codes, (Codes{0, page == &cut ? -1007 : 0}));
      EXPECT_EQ(call.strip, height);
      EXPECT_EQ(+ni.LMJPGImageId, 0);
    }
    if (c.jpeg_out) {
      const peer::Decoded d = peer::LibDecode(call.out);
      ASSERT_TRUE(d.ok) << d.error;
      ASSERT_EQ(d.image.height, height);
      EXPECT_GT(WorstBand(expect, d.image), 28.0);
    } else {
      ASSERT_EQ(call.out.size(), expect.pixels.size());
      for (int y = 0; y < height; ++y)
        ASSERT_EQ(memcmp(call.out.data() + size_t(y) * line, expect.pixels.data() + size_t(y) * line, line), 0)
            << "line " << y;
    }
  }
}
