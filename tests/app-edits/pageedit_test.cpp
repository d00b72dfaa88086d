// The page edits' pixel work without a window: the brightness/contrast table,
// clipping, wipe white, clear side, turns and deskew, cache names and the
// cache removal.
#include "pageedit.h"

#include "nameprobe.h"

#include "AsNobody.h"
#include "FailingWrite.h"
#include "FchownModes.h"

#include "globals.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The preview's arithmetic, one channel at a time.
int previewValue(int v, int b, int c) {
  v = clamp255(v + b);
  int out;
  if (c >= 1 && c <= 99) {
    float f = float(1.0 / (1.0 - c / 100.0) - 1.0);
    out = int(std::trunc(std::fmaf(float(v - 127), f, float(v))));
  } else if (c == 100) {
    out = int(std::trunc(std::fmaf(float(v - 127), 99.0f, float(v))));
  } else {
    out = int(std::trunc(v + ((v - 127) * c) / 100.0));
  }
  return clamp255(out);
}

TEST(PageEdit, BrightnessContrastTableMatchesArithmetic) {
  for (int b = -100; b <= 100; ++b)
    for (int c = -100; c <= 100; ++c) {
      BcTable t = brightnessContrastTable(b, c);
      for (int v = 0; v < 256; ++v)
        ASSERT_EQ(t[size_t(v)], previewValue(v, b, c)) << "b " << b << " c " << c << " v " << v;
    }
}

TEST(PageEdit, BrightnessContrastWorkedValues) {
  struct Case {
    int b, c, v, out;
  } cases[] = {
      {0, 50, 64, 1},   {0, 50, 128, 129}, {0, 50, 200, 255},  {0, 25, 200, 224},  {0, -50, 0, 63},
      {0, -50, 200, 163}, {0, -50, 255, 191}, {0, -100, 0, 127}, {0, -100, 255, 127}, {0, 0, 77, 77},
      {30, 0, 240, 255}, {-30, 0, 20, 0},  {0, 100, 128, 227}, {0, 100, 126, 27}, {0, 100, 130, 255},
  };
  for (const Case &k : cases)
    EXPECT_EQ(brightnessContrastTable(k.b, k.c)[size_t(k.v)], k.out) << k.b << "/" << k.c << "/" << k.v;
}

TEST(PageEdit, CorrectSlide) {
  struct Case {
    int x, y, w, h;
    bool overlap;
    int ox, oy, ow, oh;
  } cases[] = {
      {0, 0, 10, 6, true, 0, 0, 10, 6},    {2, 1, 3, 2, true, 2, 1, 3, 2},   {-3, -2, 5, 4, true, 0, 0, 2, 2},
      {8, 4, 10, 10, true, 8, 4, 2, 2},    {10, 0, 1, 1, false, 10, 0, 1, 1}, {0, 6, 1, 1, false, 0, 6, 1, 1},
      {-5, 0, 5, 1, false, -5, 0, 5, 1},   {0, -5, 1, 5, false, 0, -5, 1, 5}, {-4, 0, 5, 1, true, 0, 0, 1, 1},
  };
  for (const Case &k : cases) {
    int x = k.x, y = k.y, w = k.w, h = k.h;
    EXPECT_EQ(correct_slide(10, 6, &x, &y, &w, &h), k.overlap) << k.x << "," << k.y;
    EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({k.ox, k.oy, k.ow, k.oh})) << k.x << "," << k.y;
  }
}

// A W x H page of the given depth, every pixel black; 1-bit pages get the
// black-and-white palette (index 1 white). 300 dpi.
FIBITMAP *blackPage(int W, int H, int bpp) {
  FIBITMAP *dib = FreeImage_Allocate(W, H, bpp);
  if (bpp == 1) {
    RGBQUAD *pal = FreeImage_GetPalette(dib);
    pal[0] = RGBQUAD{0, 0, 0, 0};
    pal[1] = RGBQUAD{255, 255, 255, 0};
  }
  for (int r = 0; r < H; ++r) memset(FreeImage_GetScanLine(dib, r), 0, FreeImage_GetLine(dib));
  FreeImage_SetDotsPerMeterX(dib, 11811);
  FreeImage_SetDotsPerMeterY(dib, 11811);
  return dib;
}

bool isWhite(FIBITMAP *dib, int x, int y) {
  BYTE *line = FreeImage_GetScanLine(dib, int(FreeImage_GetHeight(dib)) - 1 - y);
  if (FreeImage_GetBPP(dib) == 1) return (line[x / 8] >> (7 - x % 8)) & 1;
  int bpp = int(FreeImage_GetLine(dib) / FreeImage_GetWidth(dib));
  for (int i = 0; i < bpp; ++i)
    if (line[x * bpp + i] != 255) return false;
  return true;
}

// The page as rows of '.' (white) and '#' (anything else), top row first.
std::vector<std::string> pixels(FIBITMAP *dib) {
  std::vector<std::string> out;
  for (int y = 0; y < int(FreeImage_GetHeight(dib)); ++y) {
    std::string s;
    for (int x = 0; x < int(FreeImage_GetWidth(dib)); ++x) s += isWhite(dib, x, y) ? '.' : '#';
    out.push_back(s);
  }
  return out;
}

struct RectCase {
  int x, y, w, h;
  std::vector<std::string> wiped;  // after wipe white of the rectangle
};

// 10 x 4 pages; clear side leaves exactly the wiped pixels black.
const RectCase rectCases[] = {
    {0, 0, 10, 4, {"..........", "..........", "..........", ".........."}},
    {2, 1, 3, 2, {"##########", "##...#####", "##...#####", "##########"}},
    {-2, 2, 4, 9, {"##########", "##########", "..########", "..########"}},
    {8, -1, 5, 2, {"########..", "##########", "##########", "##########"}},
    {10, 0, 3, 3, {"##########", "##########", "##########", "##########"}},
};

std::vector<std::string> inverted(std::vector<std::string> rows) {
  for (std::string &r : rows)
    for (char &ch : r) ch = ch == '.' ? '#' : '.';
  return rows;
}

TEST(PageEdit, WipeWhiteAndClearSideOnEveryDepth) {
  for (int bpp : {1, 8, 24}) {
    for (const RectCase &k : rectCases) {
      SCOPED_TRACE(testing::Message() << bpp << " bit, rect " << k.x << "," << k.y << " " << k.w << "x" << k.h);
      FIBITMAP *page = blackPage(10, 4, bpp);
      bool overlap = k.x < 10;
      EXPECT_EQ(wipeWhite(page, k.x, k.y, k.w, k.h, 255, 255, 255), overlap);
      EXPECT_EQ(pixels(page), k.wiped);
      FreeImage_Unload(page);

      page = blackPage(10, 4, bpp);
      FIBITMAP *cleared = clearSide(page, k.x, k.y, k.w, k.h);
      ASSERT_NE(cleared, nullptr);
      EXPECT_EQ(FreeImage_GetBPP(cleared), unsigned(bpp));
      // A rectangle missing the page leaves it as it was.
      EXPECT_EQ(pixels(cleared), overlap ? inverted(k.wiped) : k.wiped);
      EXPECT_EQ(FreeImage_GetDotsPerMeterX(cleared), 11811u);
      EXPECT_EQ(pixels(page), std::vector<std::string>(4, "##########"));  // the source is untouched
      FreeImage_Unload(cleared);
      FreeImage_Unload(page);
    }
  }
}

// Pixel (x, y) of a page of palette indexes or 16-bit grey, y from the top.
unsigned valueAt(FIBITMAP *dib, int x, int y) {
  const BYTE *line = FreeImage_GetScanLine(dib, int(FreeImage_GetHeight(dib)) - 1 - y);
  const unsigned bits = FreeImage_GetBPP(dib);
  if (bits == 16) return reinterpret_cast<const WORD *>(line)[x];
  const unsigned perByte = 8 / bits;
  return (line[x / perByte] >> (8 - bits - x % perByte * bits)) & ((1u << bits) - 1);
}

// Pages with a palette whiten with their entry nearest to white and keep
// their palette; a 16-bit grey page keeps its pixel type.
TEST(PageEdit, WipeAndClearSideKeepPalettesAndDepth) {
  struct Case {
    const char *what;
    int bits;
    std::vector<RGBQUAD> palette;  // from index 0; empty: 16-bit grey
    unsigned white, ink;
  } cases[] = {
      {"1-bit, index 0 white", 1, {{255, 255, 255, 0}, {0, 0, 0, 0}}, 0, 1},
      {"1-bit grey", 1, {{0, 0, 0, 0}, {255, 255, 255, 0}}, 1, 0},
      {"4-bit palette", 4, {{0, 0, 90, 0}, {200, 0, 0, 0}, {250, 250, 240, 0}, {0, 120, 0, 0}}, 2, 3},
      {"8-bit palette, 255 black", 8, {{10, 10, 10, 0}, {255, 255, 255, 0}, {0, 0, 255, 0}}, 1, 2},
      {"8-bit grey", 8, {}, 255, 0},
      {"16-bit grey", 16, {}, 0xFFFF, 0},
  };
  const std::vector<std::string> wiped = {"##########", "##...#####", "##...#####", "##########"};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    auto page = [&] {
      FIBITMAP *dib = k.bits == 16 ? FreeImage_AllocateT(FIT_UINT16, 10, 4, 16) : FreeImage_Allocate(10, 4, k.bits);
      if (k.bits <= 8 && !k.palette.empty()) {
        RGBQUAD *palette = FreeImage_GetPalette(dib);
        for (unsigned i = 0; i < FreeImage_GetColorsUsed(dib); ++i) palette[i] = RGBQUAD{0, 0, 0, 0};
        std::copy(k.palette.begin(), k.palette.end(), palette);
      }
      const unsigned pixelsPerByte = k.bits < 8 ? 8 / unsigned(k.bits) : 1;
      for (int y = 0; y < 4; ++y) {
        BYTE *line = FreeImage_GetScanLine(dib, y);
        memset(line, 0, FreeImage_GetLine(dib));
        for (int x = 0; x < 10; ++x)
          if (k.bits == 16)
            reinterpret_cast<WORD *>(line)[x] = WORD(k.ink);
          else
            line[x / pixelsPerByte] |= BYTE(k.ink << (8 - k.bits - x % pixelsPerByte * k.bits));
      }
      FreeImage_SetDotsPerMeterX(dib, 11811);
      return dib;
    };
    auto shape = [&](FIBITMAP *dib) {
      std::vector<std::string> rows;
      for (int y = 0; y < 4; ++y) {
        std::string s;
        for (int x = 0; x < 10; ++x) {
          const unsigned v = valueAt(dib, x, y);
          s += v == k.white ? '.' : v == k.ink ? '#' : '?';
        }
        rows.push_back(s);
      }
      return rows;
    };
    auto palette = [](FIBITMAP *dib) {
      std::vector<unsigned> entries;
      for (unsigned i = 0; FreeImage_GetPalette(dib) && i < FreeImage_GetColorsUsed(dib); ++i) {
        const RGBQUAD &q = FreeImage_GetPalette(dib)[i];
        entries.push_back(unsigned(q.rgbRed) << 16 | unsigned(q.rgbGreen) << 8 | q.rgbBlue);
      }
      return entries;
    };
    FIBITMAP *source = page();
    const std::vector<unsigned> before = palette(source);
    FIBITMAP *wipedPage = page();
    ASSERT_TRUE(wipeWhite(wipedPage, 2, 1, 3, 2, 255, 255, 255));
    EXPECT_EQ(shape(wipedPage), wiped);
    EXPECT_EQ(palette(wipedPage), before);
    FIBITMAP *cleared = clearSide(source, 2, 1, 3, 2);
    ASSERT_NE(cleared, nullptr);
    EXPECT_EQ(FreeImage_GetImageType(cleared), FreeImage_GetImageType(source));
    EXPECT_EQ(FreeImage_GetBPP(cleared), unsigned(k.bits));
    EXPECT_EQ(shape(cleared), inverted(wiped));
    EXPECT_EQ(palette(cleared), before);
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(cleared), 11811u);
    EXPECT_EQ(shape(source), std::vector<std::string>(4, "##########"));
    for (FIBITMAP *dib : {source, wipedPage, cleared}) FreeImage_Unload(dib);
  }
}

TEST(PageEdit, ClearSideKeepsTheRectangleBytes) {
  FIBITMAP *page = blackPage(7, 5, 24);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      BYTE *p = FreeImage_GetScanLine(page, 4 - y) + 3 * x;
      p[0] = BYTE(x), p[1] = BYTE(y), p[2] = BYTE(10 * x + y);
    }
  FIBITMAP *out = clearSide(page, 1, 2, 4, 2);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      BYTE *p = FreeImage_GetScanLine(out, 4 - y) + 3 * x;
      bool inside = x >= 1 && x < 5 && y >= 2 && y < 4;
      std::vector<int> want = inside ? std::vector<int>{x, y, 10 * x + y} : std::vector<int>{255, 255, 255};
      EXPECT_EQ(std::vector<int>({p[0], p[1], p[2]}), want) << x << "," << y;
    }
  FreeImage_Unload(out);
  FreeImage_Unload(page);
}

TEST(PageEdit, WipeWithColourOnColourPage) {
  FIBITMAP *page = blackPage(3, 2, 24);
  ASSERT_TRUE(wipeWhite(page, 1, 0, 1, 1, 10, 20, 30));
  BYTE *p = FreeImage_GetScanLine(page, 1) + 3;
  EXPECT_EQ(std::vector<int>({p[FI_RGBA_RED], p[FI_RGBA_GREEN], p[FI_RGBA_BLUE]}), std::vector<int>({10, 20, 30}));
  FreeImage_Unload(page);
}

TEST(PageEdit, QuarterTurnsKeepDepthAndResolution) {
  FIBITMAP *page = blackPage(10, 4, 1);
  wipeWhite(page, 0, 0, 1, 1, 255, 255, 255);  // top-left pixel white
  struct Case {
    int angle;
    int w, h, wx, wy;  // size and where the white pixel goes
  } cases[] = {{90, 4, 10, 0, 9}, {270, 4, 10, 3, 0}, {180, 10, 4, 9, 3}, {0, 10, 4, 0, 0}};
  for (const Case &k : cases) {
    FIBITMAP *out = rotatePage(page, k.angle);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(FreeImage_GetBPP(out), 1u);
    EXPECT_EQ(int(FreeImage_GetWidth(out)), k.w) << k.angle;
    EXPECT_EQ(int(FreeImage_GetHeight(out)), k.h) << k.angle;
    EXPECT_TRUE(isWhite(out, k.wx, k.wy)) << k.angle;
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(out), 11811u);
    FreeImage_Unload(out);
  }
  FreeImage_Unload(page);
}

// Mean row of the black pixels of column x.
double barRow(FIBITMAP *dib, int x) {
  double sum = 0;
  int n = 0;
  for (int y = 0; y < int(FreeImage_GetHeight(dib)); ++y)
    if (!isWhite(dib, x, y)) sum += y, ++n;
  return n ? sum / n : -1;
}

TEST(PageEdit, DeskewOneBitPage) {
  const int W = 201, H = 120;
  for (int angle : {5, -5, 30}) {
    SCOPED_TRACE(angle);
    FIBITMAP *page = blackPage(W, H, 1);
    FIBITMAP *out = rotatePage(page, angle);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(FreeImage_GetBPP(out), 1u);
    int w = int(FreeImage_GetWidth(out)), h = int(FreeImage_GetHeight(out));
    EXPECT_TRUE(w == W || w == W + 1) << w;
    EXPECT_TRUE(h == H || h == H + 1) << h;
    for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) EXPECT_TRUE(isWhite(out, x, y));
    EXPECT_FALSE(isWhite(out, w / 2, h / 2));
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(out), 11811u);
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(out), 11811u);
    FreeImage_Unload(out);
    FreeImage_Unload(page);
  }
  // A horizontal bar turned clockwise by +5: its right end goes down.
  FIBITMAP *page = blackPage(W, H, 1);
  wipeWhite(page, 0, 0, W, H, 255, 255, 255);
  wipeWhite(page, 20, 56, 161, 8, 0, 0, 0);
  FIBITMAP *out = rotatePage(page, 5);
  double left = barRow(out, 40), right = barRow(out, 160);
  ASSERT_GE(left, 0);
  ASSERT_GE(right, 0);
  EXPECT_NEAR(right - left, 120 * std::tan(5 * M_PI / 180), 2.0);
  FreeImage_Unload(out);
  FreeImage_Unload(page);
}

TEST(PageEdit, DeskewColourPageKeepsDepth) {
  FIBITMAP *page = blackPage(50, 30, 24);
  FIBITMAP *out = rotatePage(page, 12);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(FreeImage_GetBPP(out), 24u);
  EXPECT_TRUE(isWhite(out, 0, 0));
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(out), 11811u);
  FreeImage_Unload(out);
  FreeImage_Unload(page);
}

class HomeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    char const *old = std::getenv("HOME");
    hadHome = old != nullptr;
    if (old) oldHome = old;
  }
  void TearDown() override {
    if (hadHome)
      setenv("HOME", oldHome.c_str(), 1);
    else
      unsetenv("HOME");
  }
  QTemporaryDir tmp;
  bool hadHome = false;
  std::string oldHome;
};

TEST_F(HomeTest, CacheNamesTakeHomeLiterally) {
  QString home = tmp.path() + "/%s%n";
  ASSERT_TRUE(QDir().mkpath(home));
  setenv("HOME", home.toLocal8Bit().constData(), 1);
  QString cache = home + "/Quelmar_cache";
  EXPECT_EQ(cacheFolder(), cache);
  EXPECT_EQ(cacheFileName(FIF_JPEG), cache + "/cache_0.jpg");
  EXPECT_TRUE(QDir(cache).exists());
  QFile(cache + "/cache_0.jpg").open(QIODevice::WriteOnly);
  EXPECT_EQ(cacheFileName(FIF_JPEG), cache + "/cache_1.jpg");
  EXPECT_EQ(cacheFileName(FIF_TIFF), cache + "/cache_0.tif");
  EXPECT_EQ(cacheFileName(FIF_BMP), cache + "/cache_0.bmp");
  EXPECT_EQ(cacheFileName(FIF_PNG), QString());
  struct stat st;
  ASSERT_EQ(stat(cache.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u);

  QString saved = cacheformat;
  cacheformat = "pg_###";
  EXPECT_EQ(cacheFileName(FIF_JPEG), cache + "/pg_000.jpg");
  cacheformat = saved;

  setenv("HOME", "", 1);
  EXPECT_EQ(cacheFileName(FIF_JPEG), QString());
  unsetenv("HOME");
  EXPECT_EQ(cacheFileName(FIF_JPEG), QString());
}

// A home whose name is not UTF-8 has no cache: no folder is made, in it or
// at the name a QString would make of it.
TEST_F(HomeTest, HomeNotInUtf8HasNoCache) {
  auto entries = [](const QByteArray &folder) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.constData())) {
      while (const dirent *e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const QByteArray base = QFile::encodeName(tmp.path());
  for (const char *name : {"/h\xe9", "/\xc9\xa8\xc3\xe8"}) {  // Latin-1, GBK
    SCOPED_TRACE(name);
    const QByteArray home = base + name;
    ASSERT_EQ(mkdir(home.constData(), 0755), 0);
    setenv("HOME", home.constData(), 1);
    const std::vector<std::string> before = entries(base);
    EXPECT_EQ(cacheFolder(), QString());
    EXPECT_EQ(cacheFileName(FIF_JPEG), QString());
    EXPECT_EQ(entries(base), before);
    EXPECT_TRUE(entries(home).empty());
    rmdir(home.constData());  // beyond the temporary folder's own clean-up
  }
}

TEST_F(HomeTest, RemoveDirNeverFollowsLinks) {
  QString outside = tmp.path() + "/outside";
  QString cache = tmp.path() + "/cache";
  ASSERT_TRUE(QDir().mkpath(outside + "/sub"));
  ASSERT_TRUE(QDir().mkpath(cache + "/deeper"));
  QFile(outside + "/canary").open(QIODevice::WriteOnly);
  QFile(outside + "/sub/canary").open(QIODevice::WriteOnly);
  QFile(cache + "/cache_0.jpg").open(QIODevice::WriteOnly);
  QFile(cache + "/deeper/x").open(QIODevice::WriteOnly);
  ASSERT_EQ(symlink(outside.toLocal8Bit().constData(), (cache + "/link").toLocal8Bit().constData()), 0);
  EXPECT_EQ(remove_dir(cache.toLocal8Bit().constData()), 0);
  EXPECT_FALSE(QFileInfo::exists(cache));
  EXPECT_TRUE(QFileInfo::exists(outside + "/canary"));
  EXPECT_TRUE(QFileInfo::exists(outside + "/sub/canary"));

  // The cache folder itself a link: the link goes, the target stays.
  ASSERT_EQ(symlink(outside.toLocal8Bit().constData(), cache.toLocal8Bit().constData()), 0);
  EXPECT_EQ(remove_dir(cache.toLocal8Bit().constData()), 0);
  EXPECT_FALSE(QFileInfo(cache).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(outside + "/canary"));

  EXPECT_EQ(remove_dir((tmp.path() + "/missing").toLocal8Bit().constData()), 0);
}

}  // namespace

// Encoded bytes are what FreeImage writes to a file, where a gap a writer
// seeks over reads as zeros, even with freed heap memory left non-zero.
TEST(PageEdit, EncodedBytesEqualTheFileFreeImageWrites) {
  QTemporaryDir dir(QDir::tempPath() + "/encode-XXXXXX");
  ASSERT_TRUE(dir.isValid());
  mallopt(M_PERTURB, 0x5A);
  const struct {
    const char *what;
    int bpp;
    FREE_IMAGE_FORMAT fif;
  } cases[] = {{"1-bit tiff", 1, FIF_TIFF}, {"24-bit tiff", 24, FIF_TIFF}, {"24-bit bmp", 24, FIF_BMP},
               {"8-bit png", 8, FIF_PNG}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FIBITMAP *dib = FreeImage_Allocate(121, 97, c.bpp);
    ASSERT_TRUE(dib);
    if (c.bpp == 1) {
      RGBQUAD *pal = FreeImage_GetPalette(dib);
      pal[1].rgbRed = pal[1].rgbGreen = pal[1].rgbBlue = 255;
    }
    for (int y = 0; y < 97; ++y) {
      BYTE *row = FreeImage_GetScanLine(dib, y);
      for (unsigned x = 0; x < FreeImage_GetLine(dib); ++x) row[x] = static_cast<BYTE>(x * 37 + y * 11);
    }
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(encodeToBytes(dib, c.fif, &bytes));
    const std::string path = (dir.path() + "/page").toStdString();
    ASSERT_TRUE(FreeImage_Save(c.fif, dib, path.c_str(), 0));
    FreeImage_Unload(dib);
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    ASSERT_EQ(bytes.size(), size_t(written.size()));
    EXPECT_EQ(0, std::memcmp(bytes.data(), written.constData(), bytes.size()));
  }
  mallopt(M_PERTURB, 0);
}

// A write that fails (here past the file-size limit, as on a full disk) fails
// the save, and the file keeps its old bytes, however small the new ones; the
// failure says why.
TEST(PageEdit, FailedSaveLeavesTheFileWhole) {
  QTemporaryDir dir(QDir::tempPath() + "/save-XXXXXX");
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.path() + "/page.bmp";
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
  }
  FIBITMAP *dib = FreeImage_Allocate(8, 8, 24);
  ASSERT_TRUE(dib);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const rlimit small{64, saved.rlim_max};
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  SaveCause why = SaveCause::None;
  const bool written = saveBitmap(dib, FIF_BMP, path, &why);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(written);
  EXPECT_EQ(why, SaveCause::WriteError);
  EXPECT_FALSE(saveBitmap(dib, FIF_BMP, dir.path() + "/gone/page.bmp", &why));
  EXPECT_EQ(why, SaveCause::FolderGone);
  FreeImage_Unload(dib);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("old"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"page.bmp"});
}

namespace {

std::string readAll(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("(unreadable)");
}

void writeAll(const QString &path, const std::string &bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
}

}  // namespace

// The edit save's copy, and the batch rotation's save, replace the page file
// through a sibling renamed over it (a read-only page too, as the rename on
// one drive does, for an ordinary user; on a drive that keeps no modes it is
// saved owner-only, and a group the user may not give it takes none of the
// page's group rights; a link: the file it leads to, the link kept); a source
// cut, grown or unreadable while copied, or a page path that leads to no
// regular file, leaves everything as it was and nothing beside it.
TEST(PageEdit, CopyOverReplacesThePageOrSaysWhy) {
  QTemporaryDir dir(QDir::tempPath() + "/copy-XXXXXX");
  ASSERT_TRUE(dir.isValid());
  const QString src = dir.path() + "/cache_0.jpg", dest = dir.path() + "/page.jpg", real = dir.path() + "/real.jpg";
  const std::string bytes(5 << 19, 'n');  // two and a half blocks
  Bitmap turned(FreeImage_Allocate(16, 8, 24));
  ASSERT_TRUE(turned);
  std::vector<unsigned char> encoded;
  ASSERT_TRUE(encodeToBytes(turned.get(), FIF_JPEG, &encoded));
  enum Save { Copy, Turn };  // copyOver, or the batch rotation's saveBitmap
  enum Change { None, Cut, Grown, AFolder };
  enum Page { File, Link, DanglingLink, FolderAtPage, LinkToFolder };
  const struct {
    Save save;
    Change change;
    Page page;
    bool asNobody;
    int fchmodErrno;  // fchmod of the sibling fails with it
    SaveCause cause;
    const char *words;  // what the save's message says of a path that is no file
    bool foreignGroup = false;  // the page's group is not one of the user's, and the group may read it
  } rows[] = {
      {Copy, None, File, false, 0, SaveCause::None, nullptr},
      {Copy, None, File, true, 0, SaveCause::None, nullptr},
      {Copy, None, File, true, 0, SaveCause::None, nullptr, true},
      {Turn, None, File, true, 0, SaveCause::None, nullptr, true},
      {Copy, Cut, File, false, 0, SaveCause::Changed, nullptr},
      {Copy, Grown, File, false, 0, SaveCause::Changed, nullptr},
      {Copy, AFolder, File, false, 0, SaveCause::ReadError, nullptr},
      {Copy, None, File, false, EPERM, SaveCause::None, nullptr},
      {Copy, None, File, false, ENOSYS, SaveCause::None, nullptr},
      {Turn, None, File, false, EPERM, SaveCause::None, nullptr},
      {Turn, None, File, false, ENOSYS, SaveCause::None, nullptr},
      {Copy, None, Link, false, 0, SaveCause::None, nullptr},
      {Turn, None, Link, false, 0, SaveCause::None, nullptr},
      {Copy, None, DanglingLink, false, 0, SaveCause::NotAFile, "“page.jpg”是符号链接，不是文件"},
      {Turn, None, DanglingLink, false, 0, SaveCause::NotAFile, "“page.jpg”是符号链接，不是文件"},
      {Copy, None, FolderAtPage, false, 0, SaveCause::NotAFile, "“page.jpg”是文件夹，不是文件"},
      {Turn, None, FolderAtPage, false, 0, SaveCause::NotAFile, "“page.jpg”是文件夹，不是文件"},
      {Copy, None, LinkToFolder, false, 0, SaveCause::NotAFile, "“real.jpg”是文件夹，不是文件"},
      {Turn, None, LinkToFolder, false, 0, SaveCause::NotAFile, "“real.jpg”是文件夹，不是文件"},
  };
  bool skipped = false;
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.save == Copy ? "copy" : "turn") + ", change " + std::to_string(row.change) +
                 ", page " + std::to_string(row.page) + ", fchmod errno " + std::to_string(row.fchmodErrno) +
                 (row.asNobody ? ", as uid 65534" : "") + (row.foreignGroup ? ", another group's page" : ""));
    if (row.asNobody && ::geteuid() != 0) {  // the process is an ordinary user already
      skipped = true;
      continue;
    }
    for (const QString &path : {src, dest, real}) {
      QDir(path).removeRecursively();
      QFile::remove(path);
    }
    if (row.change == AFolder)
      ASSERT_TRUE(QDir().mkpath(src));
    else
      writeAll(src, bytes);
    // The file the save replaces: the page, or what a link there leads to.
    const QString replaced = row.page == File || row.page == FolderAtPage ? dest : real;
    if (row.page == FolderAtPage || row.page == LinkToFolder)
      ASSERT_TRUE(QDir().mkpath(replaced));
    else if (row.page != DanglingLink)
      writeAll(replaced, "old page");
    if (row.page == Link || row.page == DanglingLink || row.page == LinkToFolder) {
      ASSERT_EQ(::symlink("real.jpg", QFile::encodeName(dest).constData()), 0);
    }
    const bool aFile = row.page == File || row.page == Link;
    // The user's own page, read-only, in a folder of theirs.
    if (aFile) {
      ASSERT_EQ(::chmod(QFile::encodeName(replaced).constData(), row.foreignGroup ? 0640 : 0444), 0);
    }
    if (row.asNobody) {
      for (const QString &path : {dir.path(), src, dest})
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, row.foreignGroup && path == dest ? 12345 : 65534),
                  0);
    }
    const QStringList before =
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    failingwrite::failFchmod(row.fchmodErrno);
    std::unique_ptr<AsNobody> nobody(row.asNobody ? new AsNobody : nullptr);
    ASSERT_TRUE(!nobody || nobody->on());
    int blocks = 0;
    SaveCause cause = SaveCause::None;
    if (row.save == Copy) {
      cause = copyOver(src, dest, [&] {
        if (++blocks != 1) return;
        if (row.change == Cut) {
          ASSERT_EQ(::truncate(QFile::encodeName(src).constData(), 1 << 20), 0);
        }
        if (row.change == Grown) writeAll(src, bytes + "more");
      });
    } else {
      EXPECT_EQ(saveBitmap(turned.get(), FIF_JPEG, dest, &cause), row.cause == SaveCause::None);
    }
    nobody.reset();
    EXPECT_EQ(failingwrite::fchmodFailures() > 0, row.fchmodErrno != 0);
    failingwrite::failFchmod(0);
    EXPECT_EQ(cause, row.cause);
    const std::string edit = row.save == Copy ? bytes : std::string(encoded.begin(), encoded.end());
    if (aFile) {
      EXPECT_EQ(readAll(replaced), row.cause == SaveCause::None ? edit : "old page");
      struct stat st {};
      ASSERT_EQ(::stat(QFile::encodeName(replaced).constData(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, row.fchmodErrno || row.foreignGroup ? 0600u : 0444u);
    }
    if (row.words) {
      EXPECT_EQ(fileSaveFailedText(cause, dest), QStringLiteral("文件保存失败：") + QString::fromUtf8(row.words));
    }
    struct stat at {};
    ASSERT_EQ(::lstat(QFile::encodeName(dest).constData(), &at), 0);
    EXPECT_EQ(S_ISLNK(at.st_mode), row.page != File && row.page != FolderAtPage);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              before);
  }
  if (skipped) GTEST_SKIP() << "the rows as uid 65534 need root";
}

// Only the making of a new name goes to the probe, and only for the errors a
// drive gives for a name it refuses; a failure of a file that is there is
// said by its call's errno, once after its lead-in.
TEST(SaveCauses, OnlyANewNameIsProbedAndEachCauseIsSaidOnce) {
  QTemporaryDir dir(QDir::tempPath() + "/cause-XXXXXX");
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.path() + "/doc.pdf";
  const QByteArray native = QFile::encodeName(path);
  // The folder takes a plain name of that length: a refused name where a
  // drive refuses names so, the errno's cause otherwise.
  const struct {
    int err;
    SaveCause cause;
  } causes[] = {{ENOENT, SaveCause::NameRefused},      {EPERM, SaveCause::NameRefused},
                {EACCES, SaveCause::NameRefused},      {EINVAL, SaveCause::NameRefused},
                {EIO, SaveCause::WriteError},          {ENOSPC, SaveCause::NoSpace},
                {EROFS, SaveCause::NoPermission},      {ENAMETOOLONG, SaveCause::NameTooLong},
                {ENOMEM, SaveCause::NoMemory}};
  for (const auto &c : causes) EXPECT_EQ(causeOfNewName(native, c.err), c.cause) << "errno " << c.err;
  const struct {
    QString text, words;
  } texts[] = {
      {writeFailedText(path, EPERM), QStringLiteral("无法写入文件：没有写入权限")},
      {writeFailedText(path, EACCES), QStringLiteral("无法写入文件：没有写入权限")},
      {writeFailedText(path, EINVAL), QStringLiteral("无法写入文件：文件写入出错")},
      {writeFailedText(path, EIO), QStringLiteral("无法写入文件：文件写入出错")},
      {writeFailedText(path, EPERM, true), QStringLiteral("无法创建文件：磁盘不接受文件名“doc.pdf”")},
      {createFailedText(path, EIO), QStringLiteral("无法创建文件：文件写入出错")},
      {createFailedText(path, EPERM, false), QStringLiteral("无法创建文件：没有写入权限")},
      {createFailedText(dir.path() + "/gone/doc.pdf", ENOENT), QStringLiteral("无法创建文件：文件夹不存在")},
      {createFailedText(dir.path(), EEXIST), QStringLiteral("无法创建文件：“%1”是文件夹，不是文件")
                                                  .arg(QDir(dir.path()).dirName())},
      {fileSaveFailedText(SaveCause::NoPermission), QStringLiteral("文件保存失败，请检查文件夹的读写权限！")},
  };
  for (const auto &t : texts) EXPECT_EQ(t.text, t.words);
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// A probe a killed run left (an empty file of this user with a probe's name,
// its lock free) goes with the next probe of its folder; nothing else does:
// not a live run's probe, which holds its lock (two open files conflict in
// one process too), nor another user's.
TEST(SaveCauses, TheNextProbeRemovesOnlyAKilledRunsProbes) {
  QTemporaryDir dir(QDir::tempPath() + "/probe-XXXXXX");
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.path();
  const QStringList left{"IMG-q0000004242.qprobe", "q7.qprobe"};
  const QStringList kept{"IMG-20240101-0001.jpg", "q.qprobe", "x7.qprobe", "q7.qprobe.jpg", "IMG-q12.qprobe1"};
  // A live run's probe, and another user's.
  const bool root = ::geteuid() == 0;
  const QStringList theirs = root ? QStringList{"q11.qprobe", "q12.qprobe"} : QStringList{"q11.qprobe"};
  for (const QString &name : left + kept + theirs) writeAll(folder + '/' + name, "");
  const docwriter::Descriptor live(::open(QFile::encodeName(folder + "/q11.qprobe").constData(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
  if (root) {
    ASSERT_EQ(::chown(QFile::encodeName(folder + "/q12.qprobe").constData(), 65534, 65534), 0);
  }
  writeAll(folder + "/q8.qprobe", "data");
  ASSERT_TRUE(QDir().mkpath(folder + "/q9.qprobe"));
  ASSERT_EQ(::symlink("q7.qprobe.jpg", QFile::encodeName(folder + "/q10.qprobe").constData()), 0);
  const NameProbe probe = probeName(QFile::encodeName(folder), NameShape{"IMG-", 22, ".jpg"});
  EXPECT_EQ(probe.cause, SaveCause::None);
  QStringList expected = kept + theirs + QStringList{"q8.qprobe", "q9.qprobe", "q10.qprobe"};
  expected.sort();
  QStringList now = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  now.sort();
  EXPECT_EQ(now, expected);
  for (const QString &name : left + kept) EXPECT_EQ(isProbeName(QFile::encodeName(name)), left.contains(name)) << name.toStdString();
  if (!root) GTEST_SKIP() << "another user's probe needs root to be made";
}

namespace {

// Runs once, the next time a file whose name ends so is locked, before the
// lock is taken: another run acting in the gap between a create and its lock.
std::function<void(const std::string &path)> gBeforeLock;
std::string gLockedTail;
// While set, every lock fails with it: a drive that takes no locks.
int gLockErrno = 0;

}  // namespace

extern "C" int flock(int fd, int operation) {
  using FlockFn = int (*)(int, int);
  static const auto real = reinterpret_cast<FlockFn>(dlsym(RTLD_NEXT, "flock"));
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = gBeforeLock ? ::readlink(link, path, sizeof path - 1) : -1;
  if (n > 0) {
    const std::string at(path, static_cast<size_t>(n));
    if (at.size() >= gLockedTail.size() && at.compare(at.size() - gLockedTail.size(), gLockedTail.size(), gLockedTail) == 0) {
      const auto act = std::move(gBeforeLock);
      gBeforeLock = nullptr;
      act(at);
    }
  }
  if (gLockErrno != 0) {
    errno = gLockErrno;
    return -1;
  }
  return real(fd, operation);
}

// A probe or a writer's sibling another run's sweep took between its create
// and its lock is not counted as made: the next name is tried, and a file
// then at the lost one's name is left alone. On a drive that takes no locks
// (where no sweep can take one either) both are made.
TEST(SaveCauses, AFileSweptBeforeItsLockIsNotTakenForMade) {
  QTemporaryDir dir(QDir::tempPath() + "/late-XXXXXX");
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.path();
  const QByteArray native = QFile::encodeName(folder);
  const std::string target = native.toStdString() + "/doc.pdf";
  const struct {
    const char *name, *tail;
    std::function<void()> sweep;
    std::function<void()> make;
  } rows[] = {
      {"probe", ".qprobe", [&] { probeName(native, NameShape{"IMG-", 22, ".jpg"}); },
       [&] { EXPECT_EQ(probeName(native, NameShape{"IMG-", 22, ".jpg"}).cause, SaveCause::None); }},
      {"sibling", ".part", [&] { docwriter::removeStaleTemps(target); },
       [&] {
         docwriter::SiblingFile file(target);
         EXPECT_TRUE(file.ok() && file.write("new") && file.commit()) << file.error();
       }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string lost;
    gLockedTail = row.tail;
    gBeforeLock = [&](const std::string &path) {
      row.sweep();
      lost = path;
      writeAll(QFile::decodeName(QByteArray::fromStdString(path)), "another run's");
    };
    row.make();
    gBeforeLock = nullptr;
    ASSERT_FALSE(lost.empty());
    if (row.tail == std::string(".part")) {
      EXPECT_EQ(readAll(QFile::decodeName(QByteArray::fromStdString(target))), "new");
    } else {
      EXPECT_EQ(readAll(QFile::decodeName(QByteArray::fromStdString(lost))), "another run's");
    }
    QFile::remove(QFile::decodeName(QByteArray::fromStdString(lost)));
    QFile::remove(QFile::decodeName(QByteArray::fromStdString(target)));
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
    for (int err : {ENOLCK, EOPNOTSUPP}) {
      SCOPED_TRACE("no locks, errno " + std::to_string(err));
      gLockErrno = err;
      row.make();
      gLockErrno = 0;
      if (row.tail == std::string(".part")) {
        EXPECT_EQ(readAll(QFile::decodeName(QByteArray::fromStdString(target))), "new");
      }
      QFile::remove(QFile::decodeName(QByteArray::fromStdString(target)));
      EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
    }
  }
}

// lendReplacedMode over a file made open to others: at its fchown the file
// lets no one do more than the replaced file lets them (the group it is given
// meets no wider bits), and it ends with the replaced file's group and mode.
// Where no fchmod takes, only a file as closed already is given the group,
// and one left more open is said to be.
TEST(ReplacedMode, TheGroupIsGivenOnlyToAClosedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file a group its user is not in needs root";
  QTemporaryDir dir(QDir::tempPath() + "/lend-XXXXXX");
  ASSERT_TRUE(dir.isValid());
  const group *staffGroup = ::getgrnam("staff");
  const gid_t staff = staffGroup ? staffGroup->gr_gid : 50;
  const mode_t mask = ::umask(0);
  const struct {
    mode_t made;      // the new file's mode at its create
    gid_t group;      // the replaced file's
    mode_t mode;      // the replaced file's
    int fchmodErrno;  // every fchmod fails with it
    bool closed;      // what lendReplacedMode says
    gid_t endGroup;
    mode_t endMode;
  } rows[] = {
      {0666, staff, 0600, 0, true, staff, 0600}, {0666, staff, 0640, 0, true, staff, 0640},
      {0666, 0, 0644, 0, true, 0, 0644},         {0664, staff, 0600, 0, true, staff, 0600},
      {0664, staff, 0640, 0, true, staff, 0640}, {0664, 0, 0644, 0, true, 0, 0644},
      {0666, staff, 0640, EPERM, false, 0, 0666}, {0600, staff, 0640, ENOSYS, true, staff, 0600},
  };
  int n = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(QString::asprintf("made %o, replaced %u:%o, fchmod errno %d", row.made, row.group, row.mode,
                                   row.fchmodErrno)
                     .toStdString());
    const QByteArray replaced = QFile::encodeName(dir.path() + "/page.jpg"),
                     made = QFile::encodeName(dir.path() + QString::asprintf("/made%d", n++));
    writeAll(QFile::decodeName(replaced), "page");
    ASSERT_EQ(::chown(replaced.constData(), 0, row.group), 0);
    ASSERT_EQ(::chmod(replaced.constData(), row.mode), 0);
    struct stat page {};
    ASSERT_EQ(::stat(replaced.constData(), &page), 0);
    const docwriter::Descriptor fd(::open(made.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, row.made));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::fchown(fd.get(), 0, 0), 0);
    failingwrite::failFchmod(row.fchmodErrno, "");
    fchownmodes::arm();
    const bool closed = docwriter::lendReplacedMode(fd.get(), page);
    const std::vector<fchownmodes::Call> calls = fchownmodes::disarm();
    failingwrite::failFchmod(0);
    EXPECT_EQ(closed, row.closed);
    for (const fchownmodes::Call &call : calls) {
      EXPECT_EQ(call.path, made.toStdString());
      EXPECT_EQ(call.before.st_mode & 077 & ~row.mode, 0u) << "mode " << std::oct << (call.before.st_mode & 07777);
    }
    EXPECT_EQ(calls.size(), row.endGroup == row.group ? 1u : 0u);
    struct stat end {};
    ASSERT_EQ(::fstat(fd.get(), &end), 0);
    EXPECT_EQ(end.st_gid, row.endGroup);
    EXPECT_EQ(end.st_mode & 07777, row.endMode);
  }
  ::umask(mask);
}
