// The brightness and contrast result against Qt's own conversion: pure pixel
// work, no window. Compiled into the main window's edits test and, with
// picturebox.cpp built with ThreadSanitizer, into app_adjust_tsan_test, where
// the large page is made in bands by the helper threads adjustedImage starts.
#include "pageedit.h"
#include "picturebox.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>

namespace {

// The brightness and contrast the rows below adjust by.
const std::pair<int, int> kAdjustments[] = {{0, 0}, {30, 20}, {-40, 60}, {15, -50}, {-5, 100}};

// Runs f while Qt's thread pool can run nothing else: its one thread waits
// until f is done, or at most 120 s (f waiting on the pool then ends, late).
// False when f waited on the pool.
bool withoutQtsPool(const std::function<void()> &f) {
  QThreadPool *pool = QThreadPool::globalInstance();
  pool->waitForDone();
  const int most = pool->maxThreadCount();
  pool->setMaxThreadCount(1);
  QSemaphore running, done;
  std::atomic<bool> waitedOut{false};
  pool->start([&] {
    running.release();
    waitedOut = !done.tryAcquire(1, 120000);
  });
  running.acquire();
  f();
  done.release();
  pool->waitForDone();
  pool->setMaxThreadCount(most);
  return !waitedOut;
}

// adjustedImage(page) at each of kAdjustments is Qt's own conversion of the
// page to ARGB32 through the table, made without waiting on Qt's pool. For a
// premultiplied page a channel may be the table's value of a neighbour of
// Qt's (its unpremultiplying rounded the other way).
void expectQtsConversionThenTable(const QImage &page) {
  const QImage qt = page.convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(qt.isNull());
  const bool premultiplied = page.pixelFormat().premultiplied() == QPixelFormat::Premultiplied;
  std::vector<QImage> adjusted;
  EXPECT_TRUE(withoutQtsPool([&] {
    for (const auto &[b, c] : kAdjustments) adjusted.push_back(adjustedImage(page, b, c));
  })) << "waited on Qt's thread pool";
  for (size_t i = 0; i < adjusted.size(); ++i) {
    const auto [b, c] = kAdjustments[i];
    SCOPED_TRACE("brightness " + std::to_string(b) + ", contrast " + std::to_string(c));
    const BcTable t = brightnessContrastTable(b, c);
    const QImage &a = adjusted[i];
    ASSERT_EQ(a.format(), QImage::Format_ARGB32);
    ASSERT_EQ(a.size(), qt.size());
    const auto fits = [&](int got, int v) {
      return got == t[size_t(v)] || (premultiplied && ((v > 0 && got == t[size_t(v - 1)]) ||
                                                        (v < 255 && got == t[size_t(v + 1)])));
    };
    long wrong = 0;
    std::string first;
    for (int y = 0; y < qt.height(); ++y) {
      const QRgb *got = reinterpret_cast<const QRgb *>(a.constScanLine(y));
      const QRgb *want = reinterpret_cast<const QRgb *>(qt.constScanLine(y));
      for (int x = 0; x < qt.width(); ++x)
        if (qAlpha(got[x]) != qAlpha(want[x]) || !fits(qRed(got[x]), qRed(want[x])) ||
            !fits(qGreen(got[x]), qGreen(want[x])) || !fits(qBlue(got[x]), qBlue(want[x]))) {
          if (wrong++ == 0) first = QString("%1,%2: %3, Qt's %4").arg(x).arg(y).arg(got[x], 8, 16).arg(want[x], 8, 16).toStdString();
        }
    }
    EXPECT_EQ(wrong, 0) << "first " << first;
  }
}

// A 16-bit RGBA TIFF with associated alpha written by libtiff at `path`:
// colours of every step at seven alpha levels.
bool writeAssociatedAlphaTiff(const QString &path, int w, int h) {
  TIFF *tif = TIFFOpen(QFile::encodeName(path).constData(), "w");
  if (!tif) return false;
  const uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w)) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h)) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
  const uint32_t alphas[] = {65535, 65000, 52000, 33000, 9000, 700, 0};
  std::vector<uint16_t> row(size_t(w) * 4);
  for (int y = 0; ok && y < h; ++y) {
    const uint32_t alpha = alphas[y % 7];
    for (int x = 0; x < w; ++x) {
      const uint32_t straight[] = {uint32_t(x * 1021 + y * 77) & 0xffff, uint32_t(y * 1361) & 0xffff,
                                   uint32_t(x * y * 97) & 0xffff};
      for (int k = 0; k < 3; ++k) row[size_t(x) * 4 + size_t(k)] = uint16_t(straight[k] * alpha / 65535);
      row[size_t(x) * 4 + 3] = uint16_t(alpha);
    }
    ok = TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

// A page of every colour step at seven alpha levels.
QImage stepsPage(int w, int h) {
  QImage page(w, h, QImage::Format_ARGB32);
  const int alphas[] = {255, 254, 200, 128, 35, 1, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      page.setPixel(x, y, qRgba((x * 7 + y) & 255, (y * 5 + x * 3) & 255, (x * y) & 255, alphas[(x + y) % 7]));
  return page;
}

// A page adjusted on the calling thread alone, and one made by helpers too,
// in two bands or more in every format (a one-bit band is 64 KiB of it).
const QSize kSmall(37, 7), kLarge(1031, 521);

// Whether the row below checks the large page in format f: in every format,
// but under ThreadSanitizer only in one of each way its rows are made (one
// bit, a byte, 32 bits, Qt's conversion of a band): the others differ only
// inside Qt, which the sanitizer does not see.
bool largeChecked(int f) {
#ifdef SCAN_TSAN
  const int eachWay[] = {QImage::Format_Mono,     QImage::Format_MonoLSB,
                         QImage::Format_Indexed8, QImage::Format_Grayscale8,
                         QImage::Format_RGB32,    QImage::Format_ARGB32,
                         QImage::Format_RGB888,   QImage::Format_ARGB32_Premultiplied,
                         QImage::Format_RGBA64_Premultiplied};
  return std::find(std::begin(eachWay), std::end(eachWay), f) != std::end(eachWay);
#else
  (void)f;
  return true;
#endif
}

// The adjusted picture is Qt's 32-bit conversion of the page (straight
// alpha) through the brightness and contrast table, whatever the page's
// format; made in bands of rows, never on Qt's thread pool, which Qt would
// use for all of a large page. Resolution and text are kept. One page is a
// 16-bit TIFF with associated alpha as Qt reads it.
TEST(AdjustedPicture, IsQtsConversionThenTheTable) {
  for (const QSize size : {kSmall, kLarge}) {
    QImage source = stepsPage(size.width(), size.height());
    source.setDotsPerMeterX(11811);
    source.setDotsPerMeterY(7874);
    source.setText("Description", "page");
    for (int f = QImage::Format_Mono; f < QImage::NImageFormats; ++f) {
      if (size == kLarge && !largeChecked(f)) continue;
      SCOPED_TRACE("format " + std::to_string(f) + ", " + std::to_string(size.width()) + " x " +
                   std::to_string(size.height()));
      const QImage page = source.convertToFormat(QImage::Format(f));
      ASSERT_EQ(page.format(), QImage::Format(f));
      expectQtsConversionThenTable(page);
      const QImage adjusted = adjustedImage(page, 30, 20);
      EXPECT_EQ(adjusted.dotsPerMeterX(), 11811);
      EXPECT_EQ(adjusted.dotsPerMeterY(), 7874);
      EXPECT_EQ(adjusted.text("Description"), "page");
    }
  }
  if (!QImageReader::supportedImageFormats().contains("tiff"))
    GTEST_SKIP() << "Qt here has no TIFF reader: the 16-bit TIFF page is not read";
  QTemporaryDir dir;
  const QString tiff = dir.filePath("associated.tif");
  ASSERT_TRUE(writeAssociatedAlphaTiff(tiff, 64, 48));
  SCOPED_TRACE("16-bit TIFF, associated alpha");
  const QImage page(tiff);
  ASSERT_EQ(page.format(), QImage::Format_RGBA64_Premultiplied);
  expectQtsConversionThenTable(page);
}

// Colour tables count as in Qt's conversion, without a message: an 8-bit
// page without one is a grey ramp, an index past a short one transparent
// black; on a one-bit page a missing entry 0 is black and 1 white.
TEST(AdjustedPicture, ColourTablesCountAsInQtsConversion) {
  static std::atomic<int> messages{0};
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) { ++messages; });
  const auto page = [](QImage::Format format, const QVector<QRgb> &table) {
    QImage p(45, 6, format);
    p.setColorTable(table);
    for (int y = 0; y < p.height(); ++y)
      for (int x = 0; x < p.bytesPerLine(); ++x) p.scanLine(y)[x] = uchar(x * 37 + y * 101);
    return p;
  };
  const struct {
    const char *what;
    QImage page;
  } pages[] = {{"8 bits, no table", page(QImage::Format_Indexed8, {})},
               {"8 bits, three entries", page(QImage::Format_Indexed8, {qRgb(9, 8, 7), qRgba(200, 100, 50, 99), 0u})},
               {"one bit, one entry", page(QImage::Format_Mono, {qRgb(200, 30, 90)})},
               {"one bit, no table", page(QImage::Format_Mono, {})},
               {"one bit LSB first, one entry", page(QImage::Format_MonoLSB, {qRgba(10, 220, 40, 128)})}};
  for (const auto &p : pages) {
    SCOPED_TRACE(p.what);
    expectQtsConversionThenTable(p.page);
  }
  qInstallMessageHandler(previous);
  EXPECT_EQ(messages, 0);
}

}  // namespace
