// The exported interface: argument checks, result codes, strip decoding, EXIF, log.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "codec_peer.h"
#include "jpg_internal.h"
#include "lumetra.h"

using peer::Bytes;
using peer::Image;

namespace {

// Builds a record the encoder accepts as it stands: 8-bit gray with a pitch equal to the width, so
// lines carry no padding. Tests then break one field at a time. The record is zeroed first, so
// fields not set here read as 0.
NIDATA GrayRecord(int width, int height) {
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanMode = 2;
  ni.InImage.BitsPerPixel = 8;
  ni.InImage.Pixel = uint32_t(width);
  ni.InImage.Line = uint32_t(height);
  ni.InImage.BytesPerLine = uint32_t(width);
  ni.InImage.XRes = ni.InImage.YRes = 300;
  // Gray and Color output settings are both filled, so ColourRecord has to change the input side
  // alone. Value 2 is the one the encoder takes here; the argument test shows 0 for gray and 1 for
  // colour refused with Status -1006.
  ni.OutImage.Gray.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = 0x0A;
  ni.OutImage.Color.Compression = 2;
  ni.OutImage.Color.JPEGQuality = 0x0A;
  return ni;
}

// Same record with three bytes per pixel, so the pitch is width * 3, again unpadded: a width of 40
// gives 120.
NIDATA ColourRecord(int width, int height) {
  NIDATA ni = GrayRecord(width, height);
  ni.InImage.ScanMode = 4;
  ni.InImage.BitsPerPixel = 24;
  ni.InImage.BytesPerLine = uint32_t(width * 3);
  return ni;
}

// Encodes a peer image through the export and returns a copy of the stream. The encoder allocates
// the output, so it is copied before FreeMemory releases it. The checks are EXPECT rather than
// ASSERT because an ASSERT macro can't be used in a function that returns a value.
Bytes EncodeWithExport(const Image& img, uint8_t quality = 0x0A) {
  NIDATA ni = img.channels == 1 ? GrayRecord(img.width, img.height) : ColourRecord(img.width, img.height);
  ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = quality;
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int64_t status = 1;
  EXPECT_EQ(JpegEncoder(const_cast<uint8_t*>(img.pixels.data()), &out, &ni, &size, &status), 0);
  EXPECT_EQ(status, 0);
  Bytes jpeg(out, out + size);
  FreeMemory(out);
  return jpeg;
}

// Returns the offset just behind the first segment with this marker, or s.size() if there is none.
// The big-endian length counts its own two bytes but not the marker, hence i + 2 + length: a scan
// header at 600 with length 8 gives 610, the first byte of entropy-coded data. The loop bound i +
// 3 keeps the length bytes inside the stream.
size_t FindMarker(const Bytes& s, int marker) {
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == marker) return i + 2 + (size_t(s[i + 2]) << 8 | s[i + 3]);
  return s.size();
}

// Pairs both results of a call so that one EXPECT_EQ checks them together. The braces in
// expressions such as Codes{msg, status} contain a comma, so the macros need extra parentheses
// around them.
struct Codes {
  int64_t msg, status;
  bool operator==(const Codes& o) const { return msg == o.msg && status == o.status; }
};
// Lets googletest print a mismatch as Msg/Status, for example -4003/-1007.
std::ostream& operator<<(std::ostream& os, const Codes& c) { return os << c.msg << "/" << c.status; }

// Whole-image decode through the export; the pixels (none on failure) go to `pixels`.
Codes DecodeWhole(const Bytes& jpeg, uint16_t out_mode, Bytes* pixels, NIDATA* record) {
  // Clearing the record also clears LMJPGImageId, so a slot number left by an earlier call can't
  // turn this decode into a continuation.
  memset(record, 0, sizeof *record);
  record->OutImage.OutMode = out_mode;
  uint8_t* out = nullptr;
  uint64_t size = jpeg.size();
  // No test expects a status of 1, so a call that returns without writing its status shows up in
  // the comparison.
  int64_t status = 1;
  const int64_t msg = JpegDecoder(const_cast<uint8_t*>(jpeg.data()), &out, record, &size, &status);
  pixels->clear();
  // The buffer's length is not returned separately; it follows from the pitch and line count the
  // decoder puts in the record. The cast to size_t makes the product 64 bits wide on a 64-bit
  // platform.
  if (out != nullptr) pixels->assign(out, out + size_t(record->InImage.BytesPerLine) * record->InImage.Line);
  // Also reached after a refusal, when out is still null, so the tests rely on FreeMemory
  // accepting a null pointer.
  FreeMemory(out);
  return {msg, status};
}

}  // namespace

// Each case starts from a valid 100 x 50 gray record and applies one edit or null argument, so the
// expected pair belongs to that single fault. A null source together with a null destination is a
// separate request, a reset, whose result depends on the size passed in: 0 gives -4000/-1015 and 5
// gives 0/0.
TEST(Exports, EncoderArgumentChecks) {
  const Image gray = peer::DocumentPage(100, 50, 1);
  uint8_t* src = const_cast<uint8_t*>(gray.pixels.data());
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(NIDATA&);
    bool null_ni, null_size, null_src, null_des;
    uint64_t size_before;
    Codes want;
  };
  // The 24-bit cases narrow the image to 33 pixels because the record's pitch stays at 100 bytes:
  // 33 * 3 = 99 still fits, so the pitch check can't hide the error under test.
  const Case cases[] = {
      {"null_record", [](NIDATA&) {}, true, false, false, false, 0, {-4003, -1013}},
      {"null_size", [](NIDATA&) {}, false, true, false, false, 0, {-4003, -1013}},
      {"null_src", [](NIDATA&) {}, false, false, true, false, 0, {-4007, -1018}},
      {"null_des", [](NIDATA&) {}, false, false, false, true, 0, {-4007, -1018}},
      {"reset_size_0", [](NIDATA&) {}, false, false, true, true, 0, {-4000, -1015}},
      {"reset_size_5", [](NIDATA&) {}, false, false, true, true, 5, {0, 0}},
      {"one_bit", [](NIDATA& n) { n.InImage.ScanMode = 1; }, false, false, false, false, 0, {-4003, -1006}},
      {"16_bits", [](NIDATA& n) { n.InImage.BitsPerPixel = 16; }, false, false, false, false, 0, {-4002, -1014}},
      {"gray_raw", [](NIDATA& n) { n.OutImage.Gray.Compression = 0; }, false, false, false, false, 0, {-4003, -1006}},
      {"colour_raw", [](NIDATA& n) { n.InImage.BitsPerPixel = 24; n.InImage.Pixel = 33; n.OutImage.Color.Compression = 1; },
       false, false, false, false, 0, {-4003, -1006}},
      {"24_bits_order_5", [](NIDATA& n) { n.InImage.BitsPerPixel = 24; n.InImage.Pixel = 33; n.InImage.ScanMode = 16; },
       false, false, false, false, 0, {-4002, -1006}},
      {"sampling_4", [](NIDATA& n) { n.OutImage.Gray.JPEGQuality = 0x4A; }, false, false, false, false, 0, {-4003, -1007}},
      {"width_0", [](NIDATA& n) { n.InImage.Pixel = 0; }, false, false, false, false, 0, {-4003, -1007}},
      {"height_0", [](NIDATA& n) { n.InImage.Line = 0; }, false, false, false, false, 0, {-4003, -1007}},
      {"too_wide", [](NIDATA& n) { n.InImage.Pixel = 70000; n.InImage.Line = 1; }, false, false, false, false, 0, {-4002, -1007}},
      {"ok", [](NIDATA&) {}, false, false, false, false, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    NIDATA ni = GrayRecord(100, 50);
    c.edit(ni);
    uint8_t* out = nullptr;
    uint64_t size = c.size_before;
    int64_t status = 1;
    const int64_t msg = JpegEncoder(c.null_src ? nullptr : src, c.null_des ? nullptr : &out,
                                    c.null_ni ? nullptr : &ni, c.null_size ? nullptr : &size, &status);
    EXPECT_EQ((Codes{msg, status}), c.want) << c.name;
    // The successful reset has Msg 0 but produces no image, so cases with a null source are kept
    // out of the output checks.
    if (msg == 0 && !c.null_src) {
      ASSERT_NE(out, nullptr);
      EXPECT_GT(size, 0u);
      // The caller gets a block with at least 4,000,000 bytes of room behind the stream, and this
      // pins that slack down as part of the interface.
      EXPECT_GE(malloc_usable_size(out), size + 4000000);
      // The unary plus yields a temporary integer, so the macro doesn't bind a reference to the
      // record's own member, and byte-sized fields print as numbers.
      EXPECT_EQ(+ni.OutImage.OutMode & 0xFF, 0x82);
      EXPECT_EQ(+ni.OutImage.ImageWidth, 100u);
    } else if (!c.null_src) {
      // A refused call must leave the caller's pointer as it was, since the caller would otherwise
      // free or read a buffer that holds no image.
      EXPECT_EQ(out, nullptr) << c.name;
    }
    FreeMemory(out);
  }
  // The driver itself: a line pitch one byte short of 100 pixels of 24 bits.
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int64_t status = 0;
  // Fifty full lines of 300 bytes are supplied, so the 299 passed as pitch is the one thing wrong
  // with the call.
  Bytes rgb(300 * 50);
  EXPECT_EQ(jpgEncoder(rgb.data(), &out, 0, 0x0A, 24, 1, 100, 50, 299, 300, 300, &size, &status), -4003);
  EXPECT_EQ(status, -1007);
  EXPECT_EQ(out, nullptr);
}

// The high digit of the byte selects the sampling and the low digit the quality. Digits 0, 1, 2
// and 3 give sampling codes 0x20, 0x00, 0x10 and 0x30; the listed qualities fit 20 + 5.2 * low
// digit, so 0x0A gives 72 and 0x25 gives 46.
TEST(Exports, QualityByteGivesSamplingAndEngineQuality) {
  // Each valid byte encodes exactly as the engine does with its sampling and quality.
  struct Case { int byte, sampling, quality; };
  const Image img = peer::PhotoPage(40, 24, 3);
  for (const Case& c : {Case{0x0A, 0x20, 72}, Case{0x00, 0x20, 20}, Case{0x1F, 0x00, 98}, Case{0x25, 0x10, 46},
                        Case{0x3A, 0x30, 72}, Case{0x4A, 255, 72}, Case{0x7F, 255, 98}}) {
    EXPECT_EQ(jpgSamplingCode(c.byte), c.sampling) << c.byte;
    EXPECT_EQ(jpgEngineQuality(c.byte), c.quality) << c.byte;
    // 255 marks a high digit without a sampling code, here 4 and 7. The quality is still derived
    // from the low digit, but there is nothing to encode with.
    if (c.sampling == 255) continue;
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t status = 1;
    ASSERT_EQ(jpgEncoder(img.pixels.data(), &out, 0, c.byte, 24, 1, 40, 24, 120, 300, 300, &size, &status), 0);
    const Bytes driver(out, out + size);
    FreeMemory(out);
    int32_t id = 0;
    uint32_t engine_size = 0;
    // The engine works in two steps: the encode call returns an id and the stream size, then
    // LMJPGReadJFIF copies the stream into a buffer of that size. Both calls need the same id. The
    // driver's output must match this byte for byte.
    ASSERT_EQ(LMJPGJpegEncoderImage(&id, img.pixels.data(), 0, c.sampling, c.quality, 24, 1, 40, 24, 120, 300,
                                    300, &engine_size),
              JPGMsg_Ok);
    Bytes engine(engine_size);
    ASSERT_EQ(LMJPGReadJFIF(&id, engine.data(), engine_size), JPGMsg_Ok);
    EXPECT_EQ(driver, engine) << c.byte;
  }
}

// Runs one 64 x 48 gray stream, and variants of it, through the decoder with a fresh record each
// time. It needs cjpeg on the path for the progressive stream, which the baseline encoder can't
// supply.
TEST(Exports, DecoderArgumentChecks) {
  const Bytes jpeg = EncodeWithExport(peer::DocumentPage(64, 48, 1));
  const std::string dir = peer::TempDir();
  peer::WritePnm(dir + "/p.pnm", peer::PhotoPage(32, 32, 3));
  ASSERT_EQ(peer::Run("cjpeg -progressive -outfile " + dir + "/p.jpg " + dir + "/p.pnm"), 0);
  const Bytes progressive = peer::ReadFile(dir + "/p.jpg");
  peer::Run("rm -rf " + dir);
  const Bytes garbage(100, 0x42);
  // Markers behind the scan: a second frame header (another width), and a line count
  // although the frame has a height.
  const auto behind_scan = [&](Bytes segment) {
    Bytes s = jpeg;
    // The last two bytes are the end-of-image marker, so inserting before them puts the segment
    // behind the scan data yet still inside the image.
    s.insert(s.end() - 2, segment.begin(), segment.end());
    return s;
  };
  const size_t sof = FindMarker(jpeg, 0xC0);  // the end of the frame header
  // A frame header with one component takes 13 bytes: marker 2, length 2, precision 1, height 2,
  // width 2, component count 1 and 3 for the component. Stepping back 13 from its end therefore
  // lands on the marker, which the next check confirms.
  Bytes frame(jpeg.begin() + long(sof - 13), jpeg.begin() + long(sof));
  ASSERT_EQ(frame[1], 0xC0);
  // Bytes 7 and 8 hold the width, high byte first. Changing 0x0040 to 0x0060 turns 64 into 96, so
  // the second frame contradicts the first.
  frame[8] = 96;  // width 96
  const Bytes second_frame = behind_scan(frame);
  // A define-number-of-lines segment: length 4, then a count of 65535 that disagrees with the
  // frame's 48. The expected 48 lines in the result show that the frame header wins.
  const Bytes line_count = behind_scan({0xFF, 0xDC, 0x00, 0x04, 0xFF, 0xFF});
  struct Case {
    const char* name;
    const Bytes* stream;
    uint16_t pos_y, lines;
    bool null_ni, null_size, null_src, null_des;
    // Acts as a flag rather than a size: 1 makes the call pass a size of 0, and 0 passes the
    // stream's real size.
    uint64_t size_override;
    Codes want;
  };
  // Strip requests are checked in stages. Heights 24 and 56 are refused with -1007, while the
  // heights accepted in this file are multiples of 16. Position 16 with 16 lines passes that check
  // but has no slot to continue from, which gives -4005/-1015 instead.
  const Case cases[] = {
      {"null_record", &jpeg, 0, 0, true, false, false, false, 0, {-4003, -1013}},
      {"null_size", &jpeg, 0, 0, false, true, false, false, 0, {-4003, -1013}},
      {"reset", &jpeg, 0, 0, false, false, true, true, 0, {0, 0}},
      {"lines_24", &jpeg, 0, 24, false, false, false, false, 0, {-4003, -1007}},
      // Refused by the export although the strip would cover the whole image.
      {"lines_56", &jpeg, 0, 56, false, false, false, false, 0, {-4003, -1007}},
      {"pos_without_lines", &jpeg, 16, 0, false, false, false, false, 0, {-4003, -1007}},
      {"null_src", &jpeg, 0, 0, false, false, true, false, 0, {-4007, -1018}},
      {"size_0", &jpeg, 0, 0, false, false, false, false, 1, {-4007, -1018}},
      {"damaged", &garbage, 0, 0, false, false, false, false, 0, {-4005, -1007}},
      {"progressive", &progressive, 0, 0, false, false, false, false, 0, {-4002, -1007}},
      {"second_frame", &second_frame, 0, 0, false, false, false, false, 0, {-4005, -1007}},
      {"line_count_ignored", &line_count, 0, 0, false, false, false, false, 0, {0, 0}},
      {"line_count_ignored_header", &line_count, 0, 0, false, false, false, true, 0, {0, 0}},
      {"continue_without_slot", &jpeg, 16, 16, false, false, false, false, 0, {-4005, -1015}},
      {"whole", &jpeg, 0, 0, false, false, false, false, 0, {0, 0}},
      {"header_only", &jpeg, 0, 0, false, false, false, true, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    NIDATA ni;
    memset(&ni, 0, sizeof ni);
    ni.InImage.ScanMode = 0x80;
    ni.Jpeg.JPEGDecodePosY = c.pos_y;
    ni.Jpeg.JPEGDecodeLines = c.lines;
    uint8_t* out = nullptr;
    uint64_t size = c.size_override == 1 ? 0 : c.stream->size();
    int64_t status = 1;
    const int64_t msg = JpegDecoder(c.null_src ? nullptr : const_cast<uint8_t*>(c.stream->data()),
                                    c.null_des ? nullptr : &out, c.null_ni ? nullptr : &ni,
                                    c.null_size ? nullptr : &size, &status);
    EXPECT_EQ((Codes{msg, status}), c.want) << c.name;
    // Holds for every case, success or refusal: a whole decode finishes in one call and a failed
    // one must not leave a decoder context behind.
    EXPECT_EQ(+ni.LMJPGImageId, 0) << c.name;
    if (msg == 0 && !c.null_src) {
      EXPECT_EQ(+ni.InImage.Pixel, 64u);
      EXPECT_EQ(+ni.InImage.Line, 48u);
      EXPECT_EQ(+ni.InImage.BytesPerLine, 64u);
      EXPECT_EQ(+ni.InImage.BitsPerPixel, 8);
      EXPECT_EQ(+ni.InImage.SamplePerPixel, 1);
      EXPECT_EQ(+ni.InImage.ScanMode, 0x82);
      EXPECT_EQ(+ni.InImage.XRes, 300);
      // With a null destination the call still fills in the record but delivers no pixels, so a
      // caller can read the dimensions first.
      EXPECT_EQ(out != nullptr, !c.null_des) << c.name;
    } else {
      EXPECT_EQ(out, nullptr) << c.name;
    }
    FreeMemory(out);
  }
}

// The stream keeps its small scan; the frame header alone is changed. The size exceeds 2^32 by
// 65,534 bytes, so a 32-bit product would wrap to a tiny buffer instead of being refused.
TEST(Exports, ImageLargerThanTheAllocatorLimitIsRefused) {
  // A small colour stream whose frame declares 65535 x 21846 pixels: 4,295,032,830
  // bytes of output, just above what one allocation can hold.
  Bytes jpeg = peer::LibEncode(peer::PhotoPage(16, 16, 3), peer::EncodeOptions{});
  size_t sof = 0;
  while (sof + 1 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) ++sof;
  // Guards the writes below, which reach up to sof + 8, and fails the test if no baseline frame
  // header was found.
  ASSERT_LT(sof + 9, jpeg.size());
  // Counted from the marker, the height sits at offsets 5 and 6 and the width at 7 and 8, high
  // byte first: 0x5556 is 21846.
  jpeg[sof + 5] = 0x55, jpeg[sof + 6] = 0x56;  // height 21846
  jpeg[sof + 7] = 0xFF, jpeg[sof + 8] = 0xFF;  // width 65535
  NIDATA ni;
  // Starts with one byte so that the check for an empty result proves the helper cleared it.
  Bytes pixels(1);
  EXPECT_EQ(DecodeWhole(jpeg, 4, &pixels, &ni), (Codes{-4001, -1012}));
  EXPECT_TRUE(pixels.empty());
  EXPECT_EQ(+ni.LMJPGImageId, 0);
}

// Decodes the image once whole and once in strips of 128 lines, then compares the colour bytes at
// matching positions. Strips of one image must go through the same record in rising order, because
// LMJPGImageId in it carries the decoder's slot from call to call.
TEST(Exports, StripDecodeEqualsWholeDecode) {
  const Image img = peer::PhotoPage(331, 1000, 3);
  const Bytes jpeg = EncodeWithExport(img, 0x3C);  // 2x2 sampling, level 12
  struct Out { int mode, bits; };
  for (const Out& o : {Out{4, 24}, Out{8, 32}, Out{16, 32}}) {
    NIDATA whole;
    memset(&whole, 0, sizeof whole);
    whole.OutImage.OutMode = uint16_t(o.mode);
    uint8_t* all = nullptr;
    uint64_t size = jpeg.size();
    int64_t status = 1;
    ASSERT_EQ(JpegDecoder(const_cast<uint8_t*>(jpeg.data()), &all, &whole, &size, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(+whole.InImage.BitsPerPixel, o.bits);
    // The mask drops the top bit, leaving the pixel order. Mode 4 gives 24-bit pixels, modes 8 and
    // 16 give 32-bit pixels.
    EXPECT_EQ(+whole.InImage.ScanMode & 0x7F, o.bits == 24 ? 4 : o.mode);
    EXPECT_EQ(+whole.InImage.SamplePerPixel, o.bits / 8);
    const size_t stride = whole.InImage.BytesPerLine;
    // Lines are packed without rounding: 331 pixels of 24 bits take 993 bytes, not 996. The strip
    // comparison below uses this stride for both buffers.
    ASSERT_EQ(stride, size_t(331) * (o.bits / 8));

    NIDATA ni;
    memset(&ni, 0, sizeof ni);
    ni.OutImage.OutMode = uint16_t(o.mode);
    ni.Jpeg.JPEGDecodeLines = 128;
    std::vector<int> heights;
    int compared = 0;
    for (int y = 0; y < 1000;) {
      ni.Jpeg.JPEGDecodePosY = uint16_t(y);
      uint8_t* strip = nullptr;
      ASSERT_EQ(JpegDecoder(const_cast<uint8_t*>(jpeg.data()), &strip, &ni, &size, &status), 0);
      const int lines = std::min(128, 1000 - y);
      heights.push_back(lines);
      for (int l = 0; l < lines; ++l)
        for (size_t x = 0; x < 331; ++x)
          for (int c = 0; c < 3; ++c) {  // the fourth byte of a 32-bit pixel carries nothing
            int32_t pos[4];
            // Returns where each colour byte lies within a pixel for the given order, so the loop
            // can skip the filler byte wherever it sits.
            jpgGetRGBChannelSequence(o.bits / 8, o.mode == 8 ? 2 : o.mode == 16 ? 5 : 1, pos);
            const size_t at = size_t(l) * stride + x * (o.bits / 8) + size_t(pos[c]);
            ++compared;
            ASSERT_EQ(strip[at], all[size_t(y + l) * stride + x * (o.bits / 8) + size_t(pos[c])]);
          }
      FreeMemory(strip);
      y += lines;
      // y has already moved on, so this expects a live slot after every strip but the last, which
      // must release it.
      EXPECT_EQ(+ni.LMJPGImageId != 0, y < 1000);
    }
    // Seven strips of 128 cover 896 lines, leaving 104 for the eighth.
    EXPECT_EQ(heights.back(), 104);
    EXPECT_EQ(heights.size(), 8u);
    EXPECT_GT(compared, 0);
    FreeMemory(all);
  }
}

// The gray image has eight MCU rows of 8 lines, hence eight restart segments. A decoder that
// resynchronises at the markers loses one segment and keeps the other seven.
TEST(Exports, DamagedRestartSegmentLeavesTheRestDecoded) {
  // One MCU row per restart segment; a segment in the middle is overwritten.
  const std::string dir = peer::TempDir();
  peer::WritePnm(dir + "/g.pnm", peer::PhotoPage(64, 64, 1));
  ASSERT_EQ(peer::Run("cjpeg -grayscale -restart 1 -outfile " + dir + "/g.jpg " + dir + "/g.pnm"), 0);
  Bytes jpeg = peer::ReadFile(dir + "/g.jpg");
  peer::Run("rm -rf " + dir);
  const Image intact = peer::LibDecode(jpeg).image;
  size_t rst[8] = {}, n = 0;
  // Entropy-coded data put a zero behind each 0xFF data byte, so a 0xFF followed by 0xD0 to 0xD7
  // in the scan is a real restart marker.
  for (size_t i = 0; i + 1 < jpeg.size() && n < 8; ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) rst[n++] = i;
  ASSERT_GE(n, 4u);
  // rst[2] ends the third segment, so the bytes from there to rst[3] are the fourth. The fill
  // value is not 0xFF, so it can't form a marker, and both surrounding markers stay intact.
  for (size_t i = rst[2] + 2; i < rst[3]; ++i) jpeg[i] = 0xFE;  // segment 3: lines 24 to 31

  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  uint8_t* out = nullptr;
  uint64_t size = jpeg.size();
  int64_t status = 0;
  EXPECT_EQ(JpegDecoder(jpeg.data(), &out, &ni, &size, &status), 0);
  // Msg 0 alone doesn't mean an undamaged image; a caller has to look at the status as well.
  EXPECT_EQ(status, -1007);  // damaged data, image delivered
  ASSERT_NE(out, nullptr);
  // Every other segment decodes as the peer decodes the intact stream (rows 24-31 aside).
  for (int y = 0; y < 64; ++y) {
    if (y >= 24 && y < 32) continue;
    ASSERT_EQ(memcmp(out + y * 64, intact.pixels.data() + y * 64, 64), 0) << "line " << y;
  }
  FreeMemory(out);
  EXPECT_EQ(+ni.LMJPGImageId, 0);
}

TEST(Exports, StripsGoOnAfterDamagedData) {
  // A 64-line image decoded in strips of 16 lines: with a restart segment per MCU row
  // and lines 24 to 31 overwritten, and without restarts, cut off after line 24 or so.
  for (int restart : {1, 0}) {
    peer::EncodeOptions opt;
    opt.restart_rows = restart;
    Bytes jpeg = peer::LibEncode(peer::PhotoPage(64, 64, 1), opt);
    // The range covers the entropy-coded data, from behind the scan header up to the end-of-image
    // marker.
    size_t from = FindMarker(jpeg, 0xDA), to = jpeg.size() - 2;
    if (restart) {
      size_t rst[8] = {}, n = 0;
      for (size_t i = 0; i + 1 < jpeg.size() && n < 8; ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) rst[n++] = i;
      ASSERT_GE(n, 4u);
      from = rst[2] + 2, to = rst[3];
      for (size_t i = from; i < to; ++i) jpeg[i] = 0xFE;
    } else {
      // Keeps three eighths of the scan data, which is about 24 of the 64 lines if the data are
      // spread evenly. That puts the break in the second strip.
      jpeg.resize(from + (to - from) * 3 / 8);
    }
    NIDATA ni;
    memset(&ni, 0, sizeof ni);
    ni.Jpeg.JPEGDecodeLines = 16;
    std::vector<int64_t> statuses;
    for (int y = 0; y < 64; y += 16) {
      ni.Jpeg.JPEGDecodePosY = uint16_t(y);
      uint8_t* strip = nullptr;
      uint64_t size = jpeg.size();
      int64_t status = 1;
      EXPECT_EQ(JpegDecoder(jpeg.data(), &strip, &ni, &size, &status), 0) << restart << " " << y;
      EXPECT_NE(strip, nullptr);
      FreeMemory(strip);
      statuses.push_back(status);
      // Damage must not release the slot early, or the next strip would have nothing to continue
      // from.
      EXPECT_EQ(+ni.LMJPGImageId != 0, y + 16 < 64) << restart << " " << y;
    }
    EXPECT_EQ(statuses[0], 0) << restart;
    EXPECT_EQ(statuses[1], -1007) << restart;
    // The segments after the damage decode; without restarts the data are gone.
    EXPECT_EQ(statuses[2], restart ? 0 : -1007);
  }
}

// Decodes through the export into one caller buffer filled with `fill` first, whole
// (strip 0) or in strips each written at its place; the codes of every call.
std::vector<Codes> DecodeInto(const Bytes& jpeg, int strip, uint8_t fill, size_t stride, int height,
                              Bytes* pixels) {
  // The fill makes unwritten bytes visible: decoding twice with different fills gives different
  // buffers wherever the decoder left a byte alone.
  pixels->assign(stride * size_t(height), fill);
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.OutImage.OutMode = 4;
  ni.Jpeg.JPEGDecodeLines = uint16_t(strip);
  std::vector<Codes> codes;
  // With strip 0 the step is the whole height, so the loop makes a single call with position 0 and
  // no line count.
  for (int y = 0; y < height; y += strip != 0 ? strip : height) {
    ni.Jpeg.JPEGDecodePosY = uint16_t(y);
    // A pointer that is not null asks the decoder to write into the caller's memory. The check
    // after the call confirms it was not replaced, and nothing is freed here because the vector
    // owns the memory.
    uint8_t* out = pixels->data() + size_t(y) * stride;
    uint64_t size = jpeg.size();
    int64_t status = 1;
    const int64_t msg = JpegDecoder(const_cast<uint8_t*>(jpeg.data()), &out, &ni, &size, &status);
    EXPECT_EQ(out, pixels->data() + size_t(y) * stride);
    codes.push_back({msg, status});
  }
  EXPECT_EQ(+ni.LMJPGImageId, 0);
  return codes;
}

TEST(Exports, DamagedDataLeaveNoLineUnwritten) {
  // Cut and corrupted streams decoded into a caller buffer filled with a pattern:
  // every line is written (two patterns give one output), each MCU row after the
  // damage is flat unless a later restart segment holds it, and each call that
  // delivers damaged lines says so with Msg 0 / Status -1007.
  struct Kind { const char* name; int channels, h, v; };
  const Kind kinds[] = {{"gray", 1, 1, 1}, {"rgb11", 3, 1, 1}, {"rgb22", 3, 2, 2}};
  // Neither side is a multiple of 8 or 16, so the partial MCUs at the right and bottom edges are
  // covered too.
  const int width = 203, height = 300;
  for (const Kind& k : kinds)
    for (int restart : {0, 1})
      for (bool cut : {true, false}) {
        peer::EncodeOptions opt;
        opt.h_samp = k.h;
        opt.v_samp = k.v;
        opt.restart_rows = restart;
        const Bytes intact = peer::LibEncode(peer::PhotoPage(width, height, k.channels), opt);
        const size_t scan = FindMarker(intact, 0xDA);
        Bytes jpeg = intact;
        size_t at = scan + (intact.size() - scan) * 3 / 8;
        if (cut) {
          jpeg.resize(at);
        } else {
          // Sixteen one bits and more are no code: the data fail right there.
          for (size_t i = at; i < at + 16 && restart; ++i)
            if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) at = i + 2;
          // The zero after each 0xFF is byte stuffing, so the eight pairs decode to 64 one bits in
          // a row and don't look like a marker.
          for (size_t i = at; i < at + 16; i += 2) jpeg[i] = 0xFF, jpeg[i + 1] = 0x00;
        }
        const std::string name = std::string(k.name) + (restart ? " restart" : "") + (cut ? " cut" : " corrupt");
        const size_t stride = size_t(width) * k.channels;
        const int mh = 8 * k.v;
        Bytes ref;
        ASSERT_EQ(DecodeInto(intact, 0, 0, stride, height, &ref), std::vector<Codes>{(Codes{0, 0})}) << name;
        const auto line_equal = [&](const Bytes& px, int y) {
          return memcmp(px.data() + size_t(y) * stride, ref.data() + size_t(y) * stride, stride) == 0;
        };
        const auto line_flat = [&](const Bytes& px, int y) {
          return std::all_of(px.begin() + long(size_t(y) * stride), px.begin() + long(size_t(y + 1) * stride),
                             [](uint8_t v) { return v == 128; });
        };
        for (int strip : {0, 16, 128}) {
          const std::string run = name + " strip " + std::to_string(strip);
          Bytes a, b;
          const std::vector<Codes> codes = DecodeInto(jpeg, strip, 0xAA, stride, height, &a);
          EXPECT_EQ(DecodeInto(jpeg, strip, 0x55, stride, height, &b), codes) << run;
          ASSERT_TRUE(a == b) << run << ": lines left unwritten";
          int first_bad = height;
          for (int y = 0; y < height; ++y)
            if (!line_equal(a, y)) {
              first_bad = y;
              break;
            }
          ASSERT_LT(first_bad, height) << run;
          // Rows after the damaged one: flat without restarts or after a cut, as the
          // intact stream with a restart segment lost to corruption.
          const int after = (first_bad / mh + 1) * mh;
          ASSERT_LT(after, height) << run;
          for (int y = 0; y < height; ++y) {
            const bool want = y < first_bad || (y >= after && restart && !cut) ? line_equal(a, y)
                              : y >= after                                   ? line_flat(a, y)
                                                                              : true;
            ASSERT_TRUE(want) << run << " line " << y;
          }
          for (size_t c = 0; c < codes.size(); ++c) {
            const int from = int(c) * (strip != 0 ? strip : height);
            const int to = std::min(height, from + (strip != 0 ? strip : height));
            bool damaged = false;
            for (int y = from; y < to; ++y) damaged = damaged || !line_equal(a, y);
            EXPECT_EQ(codes[c], (Codes{0, damaged ? -1007 : 0})) << run << " call " << c;
          }
        }
      }
}

TEST(Exports, ToolExitStatusAndOutput) {
  // 0 decoded, 2 decoded with damaged data (Msg/Status printed), 1 refused.
  const std::string dir = peer::TempDir();
  const Image img = peer::PhotoPage(97, 100, 3);
  const Bytes good = peer::LibEncode(img, peer::EncodeOptions{});
  const size_t scan = FindMarker(good, 0xDA);
  const Bytes cut(good.begin(), good.begin() + long(scan + (good.size() - scan) / 2));
  struct Case { const char* name; Bytes data; const char* strip; int exit; const char* text; };
  const Case cases[] = {
      {"good", good, "", 0, ""},
      {"good_whole", good, "0", 0, ""},
      {"cut", cut, "", 2, "Msg=0 Status=-1007"},
      {"cut_whole", cut, "0", 2, "Msg=0 Status=-1007"},
      {"garbage", Bytes(300, 0x42), "", 1, "Msg=-4005 Status=-1007"},
  };
  NIDATA ni;
  Bytes ref;
  ASSERT_EQ(DecodeWhole(good, 4, &ref, &ni), (Codes{0, 0}));
  ASSERT_EQ(ref.size(), 97u * 100 * 3);
  const std::string tool = JPEGCODEC_TOOL;
  for (const Case& c : cases) {
    peer::WriteFile(dir + "/in.jpg", c.data);
    remove((dir + "/out.pnm").c_str());
    EXPECT_EQ(peer::Run(tool + " decode " + dir + "/in.jpg " + dir + "/out.pnm " + c.strip + " 2>" + dir +
                        "/err.txt"),
              c.exit)
        << c.name;
    const Bytes err = peer::ReadFile(dir + "/err.txt");
    EXPECT_NE(std::string(err.begin(), err.end()).find(c.text), std::string::npos) << c.name;
    if (c.exit == 1) {
      EXPECT_NE(access((dir + "/out.pnm").c_str(), F_OK), 0) << c.name;
      continue;
    }
    const Image out = peer::ReadPnm(dir + "/out.pnm");
    ASSERT_EQ(out.width, 97) << c.name;
    ASSERT_EQ(out.height, 100) << c.name;
    EXPECT_EQ(out.pixels == ref, c.exit == 0) << c.name;
  }
  peer::Run("rm -rf " + dir);
}

TEST(Exports, ToolOutOfMemoryReportsAndLeavesNoFile) {
  // A frame declaring 65535 x 21846 colour pixels (4.3 GB of output), decoded
  // whole or in strips of 20000 lines, under a 1 GiB limit (under AddressSanitizer,
  // which reserves far more address space than that, its allocation limit).
#if defined(__SANITIZE_ADDRESS__)
  const bool asan = true;
#elif defined(__has_feature)
  const bool asan = __has_feature(address_sanitizer);
#else
  const bool asan = false;
#endif
  const std::string dir = peer::TempDir();
  Bytes jpeg = peer::LibEncode(peer::PhotoPage(16, 16, 3), peer::EncodeOptions{});
  size_t sof = 0;
  while (sof + 1 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) ++sof;
  ASSERT_LT(sof + 9, jpeg.size());
  jpeg[sof + 5] = 0x55, jpeg[sof + 6] = 0x56;
  jpeg[sof + 7] = 0xFF, jpeg[sof + 8] = 0xFF;
  peer::WriteFile(dir + "/in.jpg", jpeg);
  const std::string limit = asan ? "ASAN_OPTIONS=$ASAN_OPTIONS:allocator_may_return_null=1:max_allocation_size_mb=1024 "
                                 : "ulimit -v 1048576 && ";
  for (const char* strip : {"0", "20000"}) {
    EXPECT_EQ(peer::Run(limit + JPEGCODEC_TOOL + " decode " + dir + "/in.jpg " + dir + "/out.pnm " + strip + " 2>" +
                        dir + "/err.txt"),
              1)
        << strip;
    const Bytes err = peer::ReadFile(dir + "/err.txt");
    EXPECT_NE(std::string(err.begin(), err.end()).find("decode: not enough memory"), std::string::npos) << strip;
    EXPECT_NE(access((dir + "/out.pnm").c_str(), F_OK), 0) << strip;
  }
  peer::Run("rm -rf " + dir);
}

TEST(Exports, ExifTextsThroughExiftool) {
  const Image img = peer::DocumentPage(48, 32, 1);
  NIDATA ni = GrayRecord(48, 32);
  EXIFImageInfo info;
  memset(&info, 0, sizeof info);
  strcpy(info.szText1, "QX scanner driver 2.0");
  strcpy(info.szText2, "ab");
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int64_t status = 1;
  ASSERT_EQ(JpegEncoderEXIF(const_cast<uint8_t*>(img.pixels.data()), &out, &ni, &info, &size, &status), 0);
  EXPECT_EQ(status, 0);
  const Bytes jpeg(out, out + size);
  FreeMemory(out);

  EXIFImageInfo back;
  memset(&back, 'q', sizeof back);
  NIDATA dec;
  memset(&dec, 0, sizeof dec);
  uint64_t in_size = jpeg.size();
  ASSERT_EQ(JpegDecoderEXIF(const_cast<uint8_t*>(jpeg.data()), nullptr, &dec, &back, &in_size, &status), 0);
  EXPECT_STREQ(back.szText1, "QX scanner driver 2.0");
  EXPECT_STREQ(back.szText2, "ab");

  const std::string dir = peer::TempDir();
  peer::WriteFile(dir + "/e.jpg", jpeg);
  ASSERT_EQ(peer::Run("exiftool -s -s -s -Software -Artist " + dir + "/e.jpg > " + dir + "/t.txt"), 0);
  const Bytes tags = peer::ReadFile(dir + "/t.txt");
  EXPECT_EQ(std::string(tags.begin(), tags.end()), "QX scanner driver 2.0\nab\n");
  peer::Run("rm -rf " + dir);
}

TEST(Exports, VersionText) {
  struct Case { int64_t len; bool null; int64_t ret; std::string text; };
  for (const Case& c : {Case{4, false, 4, std::string("1.2.", 4)},
                        Case{20, false, 8, std::string("1.2.17.0") + std::string(12, '\0')},
                        Case{0, false, 0, ""}, Case{5, true, 0, ""}}) {
    char buf[20];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(GetLumetraVersion(c.len, c.null ? nullptr : buf), c.ret);
    if (c.ret > 0) {
      EXPECT_EQ(std::string(buf, size_t(c.len)), c.text);
    } else {
      EXPECT_EQ(buf[0], 'x');
    }
  }
  int32_t caps = 0;
  EXPECT_EQ(InitializeLibEx(nullptr, &caps), 0);
  EXPECT_EQ(caps, 0x60000);
  EXPECT_EQ(TerminateLib(), 0);
}

TEST(Exports, StartStopCountsAndLog) {
  const std::string base = peer::TempDir(), dir = base + "/log";
  EXPECT_EQ(SetDebugMode(3, dir.c_str()), 0);
  struct stat st;
  EXPECT_EQ(stat(dir.c_str(), &st), 0);  // created

  // Two starts, one stop: a decoder's slot survives; the last stop frees it.
  const Bytes jpeg = EncodeWithExport(peer::DocumentPage(32, 64, 1));
  EXPECT_EQ(InitializeLib(nullptr), 0);
  EXPECT_EQ(InitializeLib(nullptr), 0);
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.Jpeg.JPEGDecodeLines = 16;
  uint8_t* strip = nullptr;
  uint64_t size = jpeg.size();
  int64_t status;
  ASSERT_EQ(JpegDecoder(const_cast<uint8_t*>(jpeg.data()), &strip, &ni, &size, &status), 0);
  FreeMemory(strip);
  const int slot = ni.LMJPGImageId;
  ASSERT_GT(slot, 0);
  EXPECT_EQ(TerminateLib(), 0);
  EXPECT_NE(jpgSlotContext(slot), nullptr);
  EXPECT_EQ(TerminateLib(), 0);
  EXPECT_EQ(jpgSlotContext(slot), nullptr);
  EXPECT_EQ(TerminateLib(), 0);  // a further stop does no harm

  std::ifstream f(dir + "/LMJPGDebugLog.Log");
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("Start time:\t"), std::string::npos);
  EXPECT_NE(text.str().find("[./Interface:"), std::string::npos);
  EXPECT_NE(text.str().find("Out: Msg=0, Status=0"), std::string::npos);
  EXPECT_EQ(text.str().find("./JPGInfoSettings"), std::string::npos);  // level 4 filtered out
  EXPECT_EQ(SetDebugMode(0, dir.c_str()), 0);
  peer::Run("rm -rf " + base);
}

TEST(Exports, ResultMapping) {
  struct Case { int code; Codes want; };
  for (const Case& c : {Case{5, {0, 0}}, Case{1, {0, 0}}, Case{-2, {-4003, -1007}}, Case{-3, {-4004, -1015}},
                        Case{-4, {-4002, -1007}}, Case{-6, {-4005, -1015}}, Case{-8, {-4000, -1007}},
                        Case{-9, {-4001, -1012}}, Case{-10, {-4003, -1013}}, Case{-301, {0, -1007}},
                        Case{-302, {-4005, -1007}}}) {
    int64_t status = 99;
    const int64_t msg = jpgGetLMMessage(c.code, &status);
    EXPECT_EQ((Codes{msg, status}), c.want) << c.code;
  }
  EXPECT_EQ(jpgGetLMMessage(1, nullptr), -4003);
}

TEST(Exports, CropExportsCheckTheirArguments) {
  NIDATA ni = GrayRecord(16, 16);
  ni.LMJPGImageId = 3;
  uint64_t size = 7;
  int64_t height = 7, status = 1;
  EXPECT_EQ(JpegCrop(nullptr, nullptr, nullptr, &size, &status, 0, &height), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(JpegCropCont(nullptr, nullptr, &ni, &size, &status, 0, nullptr, 0, 0, &height), 0);
  EXPECT_EQ(+ni.LMJPGImageId, 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(height, 0);
}
