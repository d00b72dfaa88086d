// The program's page load (loadPage) when the page file changes under it and
// when allocations fail: the kind checked is the kind decoded, a page
// rewritten after its check is not decoded at its new size, and nothing is
// leaked or thrown.
#include "FailingAllocation.h"
#include "RewriteOnRead.h"
#include "SwapOnOpen.h"
#include "page.h"
#include "pageimage.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QString>

using namespace testutil;

namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

struct BitmapDeleter {
  void operator()(FIBITMAP *dib) const { FreeImage_Unload(dib); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// A page of the expected kind whose path names a file of another kind once
// the load has opened it: the page opened is decoded, or none is; the other
// file is never taken for it.
TEST(PageLoad, AFileSwappedAfterItsCheckIsNotDecodedForIt) {
  const struct {
    ImageSpec page, other;
    const char *pageName, *otherName;
  } rows[] = {
      {{FIF_BMP, 40, 30, 24, 300}, {FIF_PNG, 30, 20, 24, 300}, "page.bmp", "other.png"},
      {{FIF_PNG, 40, 30, 8, 300}, {FIF_BMP, 30, 20, 24, 300}, "page.png", "other.bmp"},
      {{FIF_TIFF, 40, 30, 24, 300}, {FIF_PNG, 30, 20, 24, 300}, "page.tif", "other.png"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.pageName) + " swapped for " + row.otherName);
    TempDir dir;
    writeImage(dir / row.pageName, row.page);
    writeImage(dir / row.otherName, row.other);
    const Bitmap expected(FreeImage_Load(row.page.format, (dir / row.pageName).c_str(), 0));
    ASSERT_TRUE(expected);
    swaponopen::swapAfterOpen(dir / row.pageName, dir / row.otherName);
    QString reason;
    const Bitmap dib(loadPage(qs(dir / row.pageName), row.page.format, &reason));
    ASSERT_TRUE(swaponopen::swapped());
    if (dib) {
      EXPECT_TRUE(samePixels(dib.get(), expected.get()));
    }
  }
}

// A page rewritten in place between its check and its decode (the decode's
// first read) with a header of far more pixels (a PNG of 10000 x 10000
// colour pixels, a progressive JPEG frame of 6000 x 6000): refused as
// changed, without a bitmap of the new size.
TEST(PageLoad, APageRewrittenAfterItsCheckIsRefusedAsChanged) {
  TempDir dir;
  const std::vector<unsigned char> ihdr{0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10, 8, 2, 0, 0, 0};
  writeImage(dir / "small.jpg", {FIF_JPEG, 40, 30, 24, 300});
  writeForgedFrame(dir / "small.jpg", dir / "forged.jpg", 6000, 6000);
  const struct {
    const char *name;
    ImageSpec spec;
    std::vector<unsigned char> bigger;
  } rows[] = {
      {"page.png", {FIF_PNG, 40, 30, 24, 300},
       pngBytes({{"IHDR", ihdr}, {"IDAT", {0x78, 0x9C, 0x63, 0x60}}, {"IEND", {}}})},
      {"page.jpg", {FIF_JPEG, 40, 30, 24, 300}, readFile(dir / "forged.jpg")},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string page = dir / row.name;
    writeImage(page, row.spec);
    // The reads from offset 0: the kind, the check, the decode.
    rewriteonread::rewriteBeforeRead(page, row.bigger, 3);
    long grownKiB = 0;
    std::string error;
    const int status = inChild(
        [&] {
          docwriter::PageHeader header;
          const Bitmap dib(docwriter::decodePageFile(page, header, error));
          return !dib && rewriteonread::rewritten() && error == page + ": changed while it was read" &&
                         header.refusal == docwriter::Refusal::Changed
                     ? 0
                     : 1;
        },
        &grownKiB);
    EXPECT_EQ(status, 0);
    EXPECT_LT(grownKiB, 64 * 1024);
    // The program's load refuses it, saying so.
    writeImage(page, row.spec);
    rewriteonread::rewriteBeforeRead(page, row.bigger, 3);
    QString reason;
    const Bitmap dib(loadPage(qs(page), FIF_UNKNOWN, &reason));
    EXPECT_TRUE(rewriteonread::rewritten());
    EXPECT_FALSE(dib);
    EXPECT_EQ(reason.toStdString(), "无法读取图像：文件在读取时被改动，请先停止写入它的程序");
  }
}

// A page the load refuses says why in the user's words.
TEST(PageLoad, ARefusedPageSaysWhy) {
  TempDir dir;
  writeText(dir / "empty.jpg", "");
  writeText(dir / "text.jpg", "not a picture\n");
  const struct {
    const char *name;
    FREE_IMAGE_FORMAT expected;
    const char *reason;
  } rows[] = {
      {"empty.jpg", FIF_UNKNOWN, "无法读取图像：文件为空"},
      {"empty.jpg", FIF_JPEG, "无法读取图像：文件为空"},
      {"text.jpg", FIF_UNKNOWN, "无法读取图像：不是可识别的图像文件"},
      {"missing.jpg", FIF_UNKNOWN, "无法读取图像"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.name) + " as " + std::to_string(row.expected));
    QString reason;
    EXPECT_FALSE(Bitmap(loadPage(qs(dir / row.name), row.expected, &reason)));
    EXPECT_EQ(reason.toStdString(), row.reason);
  }
}

// Runs `body(n)`, which makes the n-th allocation of the load fail, for
// n = 1, 2, ... until a run meets no failure; `check` follows each run.
void failEachAllocation(const std::function<void(long)> &body, const std::function<void(long, bool)> &check) {
  for (long n = 1;; ++n) {
    gFailed = false;
    body(n);
    gFailNth = 0;
    const bool failed = gFailed;
    check(n, failed);
    if (!failed || ::testing::Test::HasFatalFailure() || n > 100000) return;
  }
}

// An allocation failing at any step of a page's load: the page is refused
// with a reason, nothing is thrown, and no descriptor stays open (nor, under
// the leak checker, memory taken).
TEST(PageLoad, AllocationFailuresAtEachStep) {
  TempDir dir;
  ASSERT_EQ(run("convert -size 64x48 gradient:red-blue -colorspace CMYK " + quote(dir / "cmyk.jpg")), 0);
  writeImage(dir / "grey.jpg", {FIF_JPEG, 64, 48, 8, 300});
  writeImage(dir / "colour.bmp", {FIF_BMP, 64, 48, 24, 300});
  writeImage(dir / "grey.png", {FIF_PNG, 64, 48, 8, 300});
  writeImage(dir / "one-bit.tif", {FIF_TIFF, 64, 48, 1, 300});
  writeImage(dir / "colour.tga", {FIF_TARGA, 64, 48, 24, 0});
  for (const char *page : {"cmyk.jpg", "grey.jpg", "colour.bmp", "grey.png", "one-bit.tif", "colour.tga"}) {
    SCOPED_TRACE(page);
    const QString path = qs(dir / page);
    const int fds = openFds();
    bool loaded = false;
    failEachAllocation(
        [&](long n) {
          QString reason;
          try {
            gFailNth = n;
            const Bitmap dib(loadPage(path, FIF_UNKNOWN, &reason));
            gFailNth = 0;
            loaded = dib != nullptr;
            if (!dib) {
              EXPECT_FALSE(reason.isEmpty());
            }
          } catch (const std::exception &e) {
            ADD_FAILURE() << "loadPage threw " << e.what();
          }
        },
        [&](long n, bool failed) {
          SCOPED_TRACE("allocation " + std::to_string(n) + (failed ? " failed" : " none failed"));
          EXPECT_EQ(openFds(), fds);
          if (!failed) {
            EXPECT_TRUE(loaded);
          }
        });
  }
}

}  // namespace
