// Page conversion and writing: tone tables, borders, every raster layout,
// read back losslessly through FreeImage.
#include "csaveimage.h"
#include "cscan.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Pins both ends of each curve as well as points between: the last index that gives 0, the first
// that gives 255, and the neighbour that must not yet be 255.
TEST(ToneTables, HoldTheirCheckValues) {
  fillToneTables();
  for (int i = 0; i <= 58; ++i) EXPECT_EQ(arrGamma_color[i], 0) << i;
  const std::pair<int, int> color[] = {{59, 2}, {76, 33}, {127, 126}, {128, 128}, {150, 168}};
  for (auto [i, v] : color) EXPECT_EQ(arrGamma_color[i], v) << i;
  for (int i = 198; i < 256; ++i) EXPECT_EQ(arrGamma_color[i], 255) << i;
  EXPECT_NE(arrGamma_color[197], 255);
  for (int i = 0; i <= 31; ++i) EXPECT_EQ(arrGamma_gray[i], 0) << i;
  const std::pair<int, int> gray[] = {{32, 2}, {100, 107}, {113, 128}, {127, 149}};
  for (auto [i, v] : gray) EXPECT_EQ(arrGamma_gray[i], v) << i;
  for (int i = 195; i < 256; ++i) EXPECT_EQ(arrGamma_gray[i], 255) << i;
  EXPECT_NE(arrGamma_gray[194], 255);
}

// A page raster with distinct, varied bytes and optional padding per row.
struct Raster {
  SANE_Parameters p{};
  std::vector<unsigned char> bytes;
};

Raster raster(SANE_Frame format, int depth, int width, int height, int padding = 0) {
  Raster r;
  r.p.format = format;
  r.p.depth = depth;
  r.p.pixels_per_line = width;
  r.p.lines = height;
  int channels = format == SANE_FRAME_RGB ? 3 : 1;
  // Bits are rounded up to whole bytes before padding is added: 121 lineart pixels take (121 + 7)
  // / 8 = 16 bytes, 121 RGB pixels take 363.
  r.p.bytes_per_line = (width * channels * depth + 7) / 8 + padding;
  r.bytes.resize(static_cast<size_t>(r.p.bytes_per_line) * height);
  // 37 is odd, so the product alone runs through all 256 byte values before repeating, and i / 251
  // shifts the pattern along the buffer. Padding bytes are filled too, so padding mistaken for
  // pixels shows up as wrong values.
  for (size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] = static_cast<unsigned char>(i * 37 + i / 251);
  return r;
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};
// Lets a failed pixel comparison print its colours.
std::ostream &operator<<(std::ostream &os, const Rgb &c) { return os << c.r << ',' << c.g << ',' << c.b; }

// Pixel (x, y), y counted from the top, of a loaded bitmap.
Rgb pixelAt(FIBITMAP *bmp, int x, int y) {
  // FreeImage counts rows from the bottom, so in a bitmap 97 high the top row, y = 0, is its row
  // 96.
  unsigned h = FreeImage_GetHeight(bmp);
  // One-bit pixels are palette indices, and FreeImage_GetPixelColor does not serve palette
  // bitmaps, so the colour is looked up by hand.
  if (FreeImage_GetBPP(bmp) == 1) {
    BYTE index = 0;
    FreeImage_GetPixelIndex(bmp, x, h - 1 - y, &index);
    RGBQUAD c = FreeImage_GetPalette(bmp)[index];
    return {c.rgbRed, c.rgbGreen, c.rgbBlue};
  }
  RGBQUAD c;
  FreeImage_GetPixelColor(bmp, x, h - 1 - y, &c);
  return {c.rgbRed, c.rgbGreen, c.rgbBlue};
}

// Raster sample c of pixel (x, y), as 8 bits (1-bit pixels: 1 is black).
int sampleAt(const Raster &r, int x, int y, int c) {
  const unsigned char *row = r.bytes.data() + static_cast<size_t>(y) * r.p.bytes_per_line;
  // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted right by 7 - 2 = 5.
  if (r.p.depth == 1) return (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
  // Gray has a single sample per pixel, so c is ignored there.
  return r.p.format == SANE_FRAME_RGB ? row[3 * x + c] : row[x];
}

class SavePage : public ::testing::Test {
protected:
  // The tone tables must be filled before a page is converted, and before the expectations below
  // read them.
  void SetUp() override { fillToneTables(); }
  QString file(const char *name) { return dir.path() + '/' + name; }
  QTemporaryDir dir;
};

// Each raster is converted, written, loaded again and compared pixel by pixel with a function that
// computes the expected colour from the raster itself, independently of convertPage.
TEST_F(SavePage, EveryLayoutConvertsAsTheRulesSay) {
  // The odd width makes rows end off the usual boundaries: an RGB row of 363 bytes is stored in
  // 364 in a BMP, and a lineart row leaves 7 bits of its last byte unused.
  const int W = 121, H = 97;
  using Expect = std::function<Rgb(const Raster &, int, int)>;
  // The expectation without tables or border; gray and lineart repeat their one sample in all
  // three channels.
  auto raw = [](const Raster &r, int x, int y) {
    return Rgb{sampleAt(r, x, y, 0), sampleAt(r, x, y, r.p.format == SANE_FRAME_RGB ? 1 : 0),
               sampleAt(r, x, y, r.p.format == SANE_FRAME_RGB ? 2 : 0)};
  };
  // Looks each channel up separately in the given table.
  auto through = [raw](const int32_t *table) {
    return [raw, table](const Raster &r, int x, int y) {
      Rgb c = raw(r, x, y);
      return Rgb{table[c.r], table[c.g], table[c.b]};
    };
  };
  // b border rows and columns at the top and left, b - 1 at the bottom and right.
  auto framed = [](int b, int fill, Expect inner) {
    return [=](const Raster &r, int x, int y) {
      // With b = 39 and H = 97, rows 0 to 38 are border at the top and rows 59 to 96 at the
      // bottom, 39 against 38.
      if (y < b || y > H - b || x < b || x > W - b) return Rgb{fill, fill, fill};
      return inner(r, x, y);
    };
  };
  struct Case {
    const char *what;
    Raster page;
    PageConversion how;
    unsigned bpp;  // of the written file
    Expect expect;
  };
  // Border widths are millimetres turned into dots and cut to whole numbers: 5 mm at 200 dpi is 5
  // * 200 / 25.4 = 39.4, so 39, and 2 mm at 300 dpi is 23.6, so 23.
  const Case cases[] = {
      {"colour, text table, white border 5 mm at 200 dpi", raster(SANE_FRAME_RGB, 8, W, H),
       {true, 0, 200, 5, true, "bmp"}, 24, framed(39, 255, through(arrGamma_color))},
      {"colour, picture table, black border", raster(SANE_FRAME_RGB, 8, W, H),
       {true, 1, 200, 5, false, "bmp"}, 24, framed(39, 0, through(arrGamma_gray))},
      {"colour, unknown paper type", raster(SANE_FRAME_RGB, 8, W, H), {true, 2, 200, 0, true, "bmp"}, 24,
       [](const Raster &, int, int) { return Rgb{0, 0, 0}; }},
      {"colour without gray removal: no table, no border", raster(SANE_FRAME_RGB, 8, W, H, 5),
       {false, 0, 200, 5, true, "bmp"}, 24, raw},
      {"gray: text table even for pictures, no border", raster(SANE_FRAME_GRAY, 8, W, H, 3),
       {true, 1, 200, 5, true, "bmp"}, 24, through(arrGamma_color)},
      {"gray without gray removal", raster(SANE_FRAME_GRAY, 8, W, H), {false, 0, 200, 5, true, "bmp"}, 24, raw},
      {"lineart, black border 2 mm at 300 dpi", raster(SANE_FRAME_GRAY, 1, W, H, 2),
       {true, 0, 300, 2, false, "bmp"}, 24, framed(23, 0, raw)},
      {"lineart kept at one bit", raster(SANE_FRAME_GRAY, 1, W, H, 1), {false, 0, 300, 2, true, "bmp"}, 1, raw},
      {"lineart as tiff", raster(SANE_FRAME_GRAY, 1, W, H), {false, 0, 300, 0, true, "tif"}, 1, raw},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FIBITMAP *converted = convertPage(c.page.p, c.page.bytes.data(), c.page.bytes.size(), c.how);
    ASSERT_TRUE(converted);
    QString name = file(c.how.extension == "tif" ? "page.tif" : "page.bmp");
    ASSERT_TRUE(writeBitmap(converted, name));
    FreeImage_Unload(converted);
    QByteArray path = QFile::encodeName(name);
    // The type is taken from the file's content, not its name.
    FIBITMAP *loaded = FreeImage_Load(FreeImage_GetFileType(path.constData()), path.constData());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(FreeImage_GetWidth(loaded), unsigned(W));
    EXPECT_EQ(FreeImage_GetHeight(loaded), unsigned(H));
    EXPECT_EQ(FreeImage_GetBPP(loaded), c.bpp);
    // Only the first three wrong pixels are reported; a broken conversion would otherwise print
    // thousands of lines.
    int wrong = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (!(pixelAt(loaded, x, y) == c.expect(c.page, x, y)) && wrong++ < 3)
          ADD_FAILURE() << "pixel " << x << ',' << y << ": " << pixelAt(loaded, x, y) << " expected "
                        << c.expect(c.page, x, y);
    FreeImage_Unload(loaded);
  }
}

// Encoding straight from the raster must give the same bytes as converting to a bitmap and
// encoding that, so the expected result comes from convertPage and encodeBitmap.
TEST_F(SavePage, PagesEncodeAsFreeImageSavesTheirBitmap) {
  const int W = 121, H = 97;
  const struct {
    const char *what;
    Raster page;
    PageConversion how;
  } cases[] = {
      {"colour, text table, white border", raster(SANE_FRAME_RGB, 8, W, H, 5), {true, 0, 200, 5, true, "jpg", 300}},
      {"colour, picture table, black border", raster(SANE_FRAME_RGB, 8, W, H), {true, 1, 200, 5, false, "jpg", 200}},
      {"colour, unknown paper type", raster(SANE_FRAME_RGB, 8, W, H), {true, 2, 200, 0, true, "jpg", 0}},
      {"colour without gray removal", raster(SANE_FRAME_RGB, 8, W, H), {false, 0, 200, 5, true, "jpg", 600}},
      {"gray", raster(SANE_FRAME_GRAY, 8, W, H, 3), {true, 1, 200, 5, true, "jpg", 300}},
      {"lineart with a border", raster(SANE_FRAME_GRAY, 1, W, H, 2), {true, 0, 300, 2, false, "jpg", 300}},
      {"lineart without gray removal", raster(SANE_FRAME_GRAY, 1, W, H), {false, 0, 300, 2, true, "jpg", 75}},
      {"one row, many rows of output", raster(SANE_FRAME_RGB, 8, 2000, 1), {true, 0, 300, 0, true, "jpg", 300}},
      {"colour as bmp, converted in place", raster(SANE_FRAME_RGB, 8, W, H, 5), {true, 0, 200, 5, true, "bmp", 300}},
      {"colour as bmp, rows unpadded", raster(SANE_FRAME_RGB, 8, W, H), {true, 0, 200, 5, true, "bmp", 300}},
      {"lineart as tiff", raster(SANE_FRAME_GRAY, 1, W, H), {false, 0, 300, 0, true, "tif", 300}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FIBITMAP *converted = convertPage(c.page.p, c.page.bytes.data(), c.page.bytes.size(), c.how);
    ASSERT_TRUE(converted);
    EncodedImage expected, encoded;
    ASSERT_TRUE(encodeBitmap(converted, c.how.extension, &expected));
    FreeImage_Unload(converted);
    // encodePage gets its own copy, since it takes writable pixels and may convert them in place;
    // the case's raster stays as it was.
    std::vector<unsigned char> pixels = c.page.bytes;
    ASSERT_TRUE(encodePage(c.page.p, pixels.data(), pixels.size(), c.how, &encoded));
    // Sizes must agree first, or memcmp could read past the shorter result.
    ASSERT_EQ(encoded.size, expected.size);
    EXPECT_EQ(std::memcmp(encoded.bytes, expected.bytes, expected.size), 0);
  }
  // One byte less than the rows need must be refused rather than read past the end.
  Raster short_ = raster(SANE_FRAME_RGB, 8, W, H);
  EncodedImage none;
  EXPECT_FALSE(encodePage(short_.p, short_.bytes.data(), short_.bytes.size() - 1, {}, &none));
}

TEST(MapBytes, EveryLengthAndStartMapsThroughTheTableOnBothPaths) {
  unsigned char table[256];
  // 167 is odd, so the table holds every byte value once: 13, 180, 91 and so on. A byte mapped
  // through the wrong entry therefore always differs.
  for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i * 167 + 13);
  std::vector<unsigned char> src(400);
  // 73 is odd as well, so any 256 bytes in a row hold all values, and the length of 300 reaches
  // every table entry.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 73 + 5);
  // Both paths must agree with the table. The lengths lie on and beside 64 and 128, where code
  // working in blocks passes to its leftover bytes, and the starts vary the source's alignment.
  for (bool plain : {false, true})
    for (size_t start : {0, 1, 7})
      for (size_t n : {0, 1, 2, 3, 63, 64, 65, 127, 128, 129, 300}) {
        SCOPED_TRACE(std::string(plain ? "plain" : "vector") + " start " + std::to_string(start) + " length " +
                     std::to_string(n));
        // One guard byte on each side of the output shows a write outside it; with length 0 the
        // two guards are the whole buffer.
        std::vector<unsigned char> dst(n + 2, 0xA5);
        mapBytes(table, src.data() + start, dst.data() + 1, n, plain);
        EXPECT_EQ(dst.front(), 0xA5);
        EXPECT_EQ(dst.back(), 0xA5);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(dst[1 + i], table[src[start + i]]) << "byte " << i;
      }
}

// JPEG has no one-bit form, so the same kind of page that stays at 1 bit as bmp or tiff must come
// out at 24.
TEST_F(SavePage, LineartAsJpegIsWrittenInColour) {
  Raster page = raster(SANE_FRAME_GRAY, 1, 33, 20);
  FIBITMAP *converted = convertPage(page.p, page.bytes.data(), page.bytes.size(), {false, 0, 300, 0, true, "jpg"});
  ASSERT_TRUE(converted);
  EXPECT_EQ(FreeImage_GetBPP(converted), 24u);
  FreeImage_Unload(converted);
}

TEST_F(SavePage, RastersThatDoNotFitTheirBufferAreRefused) {
  struct Case {
    const char *what;
    std::function<void(Raster &)> spoil;
  };
  // Each change breaks one thing only. Rows shortened by one byte, for instance, leave the buffer
  // larger than needed, so a check of the total size alone would not catch them.
  const Case cases[] = {
      {"buffer one byte short", [](Raster &r) { r.bytes.pop_back(); }},
      {"rows shorter than their pixels", [](Raster &r) { r.p.bytes_per_line -= 1; }},
      {"16-bit samples", [](Raster &r) { r.p.depth = 16; }},
      {"a single colour plane", [](Raster &r) { r.p.format = SANE_FRAME_RED; }},
      {"no lines", [](Raster &r) { r.p.lines = 0; }},
      {"unknown height", [](Raster &r) { r.p.lines = -1; }},
  };
  for (SANE_Frame format : {SANE_FRAME_GRAY, SANE_FRAME_RGB}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // A fresh raster for each case, so that one case's damage does not carry into the next.
      Raster page = raster(format, 8, 40, 10);
      c.spoil(page);
      EXPECT_EQ(convertPage(page.p, page.bytes.data(), page.bytes.size(), {}), nullptr);
    }
  }
}

TEST_F(SavePage, AFailedWriteLeavesNoFile) {
  Raster page = raster(SANE_FRAME_RGB, 8, 16, 16);
  FIBITMAP *converted = convertPage(page.p, page.bytes.data(), page.bytes.size(), {});
  ASSERT_TRUE(converted);
  // The first write fails for its missing folder, the second for an extension that names no image
  // format.
  EXPECT_FALSE(writeBitmap(converted, file("missing/page.jpg")));
  EXPECT_FALSE(writeBitmap(converted, file("page.unknown-type")));
  FreeImage_Unload(converted);
  // Hidden entries are listed too, so a leftover temporary file with a dotted name would also fail
  // the test.
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

// What ImageMagick reads from the file's header, in dots per inch.
double identifyDpi(const QString &file) {
  QProcess identify;
  identify.start(QStringLiteral("identify"),
                 {QStringLiteral("-units"), QStringLiteral("PixelsPerInch"), QStringLiteral("-format"),
                  QStringLiteral("%x"), file});
  // A program that cannot start, overruns 30 seconds or fails gives -1, which no expected
  // resolution is near.
  if (!identify.waitForFinished(30000) || identify.exitCode() != 0) return -1;
  return identify.readAllStandardOutput().trimmed().toDouble();
}

// The resolution is read back both through FreeImage and through ImageMagick, so a value that only
// FreeImage understands would not pass.
TEST_F(SavePage, FilesCarryTheScanResolution) {
  const struct {
    const char *extension;
    Raster page;
  } formats[] = {{"jpg", raster(SANE_FRAME_RGB, 8, 24, 16)},
                 {"bmp", raster(SANE_FRAME_GRAY, 8, 24, 16)},
                 {"tif", raster(SANE_FRAME_RGB, 8, 24, 16)},
                 {"tif", raster(SANE_FRAME_GRAY, 1, 24, 16)}};
  for (const auto &f : formats) {
    for (int dpi : {200, 300}) {
      SCOPED_TRACE(std::string(f.extension) + " depth " + std::to_string(f.page.p.depth) + " at " +
                   std::to_string(dpi));
      PageConversion how;
      how.rmgray = false;
      how.extension = f.extension;
      how.dpi = dpi;
      FIBITMAP *converted = convertPage(f.page.p, f.page.bytes.data(), f.page.bytes.size(), how);
      ASSERT_TRUE(converted);
      const QString name = file("page.") + f.extension;
      ASSERT_TRUE(writeBitmap(converted, name));
      FreeImage_Unload(converted);
      const QByteArray path = QFile::encodeName(name);
      FIBITMAP *loaded = FreeImage_Load(FreeImage_GetFileType(path.constData()), path.constData());
      ASSERT_TRUE(loaded);
      // The bitmap holds whole dots per metre, so 200 dpi becomes 7874, which is 199.9996 dpi
      // again; hence the rounding here and the small tolerance for identify below.
      EXPECT_EQ(std::lround(FreeImage_GetDotsPerMeterX(loaded) * 0.0254), dpi);
      EXPECT_EQ(std::lround(FreeImage_GetDotsPerMeterY(loaded) * 0.0254), dpi);
      FreeImage_Unload(loaded);
      EXPECT_NEAR(identifyDpi(name), dpi, 0.01);
    }
  }
}

TEST(OutputType, FollowsTheComboIndexAndTheCommandLineMode) {
  char name[] = "scanapp", first[] = "x", path[] = "/tmp/out.ofd";
  // Ends with a null pointer as a real argv does; the count passed below decides whether the two
  // arguments after the program name are seen.
  char *ofdMode[] = {name, first, path, nullptr};
  const struct {
    bool commandLine;
    int index;
    const char *type;
  } cases[] = {{false, 0, "jpg"}, {false, 1, "bmp"}, {false, 2, "pdf"}, {false, 3, "ofd"},
               {false, 4, "双层ofd"}, {false, 5, "jpg"}, {false, -1, "jpg"}, {true, 0, "ofd"},
               {true, 2, "ofd"}, {true, 3, "ofd"}, {true, 4, "双层ofd"}, {true, 5, "双层ofd"},
               {true, -1, "双层ofd"}};
  for (const auto &c : cases) {
    // A count of 3 puts the program in command-line mode, a count of 1 takes it out again. The
    // mode changes the answer for the same index: 0 is jpg without it and ofd with it.
    parseCommandLine(c.commandLine ? 3 : 1, ofdMode);
    EXPECT_EQ(fileTypeForIndex(c.index), QByteArray(c.type)) << c.commandLine << ' ' << c.index;
  }
  // The parsed mode outlives this test, so it is put back for whatever runs next in the process.
  parseCommandLine(1, ofdMode);
}

// Slashes become underscores, so the result is a single file name and its dots no longer climb out
// of the folder. Other characters, "%d" and Chinese text among them, must pass unchanged.
TEST(PageNames, PartsStayInTheirFolder) {
  EXPECT_EQ(safeNamePart(QStringLiteral("../../etc/x")), QStringLiteral(".._.._etc_x"));
  EXPECT_EQ(safeNamePart(QStringLiteral("扫描%d")), QStringLiteral("扫描%d"));
}

}  // namespace
