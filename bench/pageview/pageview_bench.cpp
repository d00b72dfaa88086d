// Showing a page and building its thumbnail, A4 and A3 at 300 dpi, as JPEG,
// PNG and TIFF (LZW), three ways: Qt's decode of the file's bytes alone (the
// view before the page library checked what it shows), the library's check
// then the decode on every read (the check added), and the program's
// readThumbnail and readPageImage, which keep the library's verdict per file
// version and bytes: the thumbnail of a new version is checked, the view
// shown after it and a page shown again are not. Then a page the program
// wrote itself: the page saver's verdict on its bytes (every check but the
// walk of its coded data) and the thumbnail that takes it. Prints the best
// thread CPU time of five runs of each, in ms.
#include "bench_timing.h"
#include "pageimage.h"
#include "pagethumbnails.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kRuns = 5;
constexpr int kThumbnailHeight = 100;

// A page at 300 dpi with text-like strokes.
QImage page(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setPen(QPen(Qt::black, 3));
  for (int y = 300; y < height - 200; y += 60)
    for (int x = 250; x < width - 250; x += 37) p.drawLine(x, y, x + 20 + (x * y) % 13, y + 30);
  return image;
}

QByteArray bytesOf(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QImage thumbnailOf(QByteArray bytes) {
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer);
  const QSize full = reader.size();
  reader.setScaledSize(QSize(int(qint64(kThumbnailHeight) * full.width() / full.height()), kThumbnailHeight));
  return reader.read();
}

// A new version of the file, as a rewrite makes: its times move.
void touch(const QString &path) { utimensat(AT_FDCWD, QFile::encodeName(path).constData(), nullptr, 0); }

double ms(double seconds) { return seconds * 1e3; }

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QTemporaryDir dir;
  const struct {
    const char *name;
    int width, height;
  } sizes[] = {{"A4", 2480, 3508}, {"A3", 3508, 4961}};
  const struct {
    const char *name, *suffix;
    int compression;  // TIFF: 1 is LZW
  } formats[] = {{"JPEG", "jpg", -1}, {"PNG", "png", -1}, {"TIFF", "tif", 1}};
  std::printf("%-4s %-4s %8s | %-15s | %-15s | %-31s | %-17s\n", "page", "kind", "file MB", "decode alone",
              "check+decode", "verdict kept per version", "written here");
  std::printf("%-4s %-4s %8s | %7s %7s | %7s %7s | %9s %10s %10s | %7s %9s\n", "", "", "", "thumb", "view", "thumb",
              "view", "new thumb", "view next", "view again", "verdict", "its thumb");
  bool ok = true;
  for (const auto &size : sizes) {
    const QImage image = page(size.width, size.height);
    for (const auto &format : formats) {
      const QString path = dir.path() + "/" + size.name + "." + format.suffix;
      QImageWriter writer(path);
      if (format.compression >= 0) writer.setCompression(format.compression);
      if (std::strcmp(format.suffix, "jpg") == 0) writer.setQuality(85);
      ok = writer.write(image) && ok;
      // Before the check: the bytes decoded as they are.
      const double beforeThumb = bench::BestSeconds(kRuns, [&] { ok = !thumbnailOf(bytesOf(path)).isNull() && ok; });
      const double beforeView = bench::BestSeconds(kRuns, [&] { ok = !QImage::fromData(bytesOf(path)).isNull() && ok; });
      // The check on every read.
      const double checkThumb = bench::BestSeconds(kRuns, [&] {
        const QByteArray bytes = bytesOf(path);
        ok = pageBytesAccepted(bytes) && !thumbnailOf(bytes).isNull() && ok;
      });
      const double checkView = bench::BestSeconds(kRuns, [&] {
        const QByteArray bytes = bytesOf(path);
        ok = pageBytesAccepted(bytes) && !QImage::fromData(bytes).isNull() && ok;
      });
      // The program: a new version's thumbnail, then the view of that version.
      double newThumb = 1e9, viewNext = 1e9;
      for (int i = 0; i < kRuns; ++i) {
        touch(path);
        newThumb = std::min(newThumb, bench::BestSeconds(1, [&] { ok = !readThumbnail(path, kThumbnailHeight).isNull() && ok; }));
        viewNext = std::min(viewNext, bench::BestSeconds(1, [&] { ok = !readPageImage(path).isNull() && ok; }));
      }
      const double viewAgain = bench::BestSeconds(kRuns, [&] { ok = !readPageImage(path).isNull() && ok; });
      // The page saver's verdict on the bytes it wrote, then their thumbnail.
      const QByteArray written = bytesOf(path);
      double verdictTime = 1e9, ownThumb = 1e9;
      for (int i = 0; i < kRuns; ++i) {
        touch(path);
        OwnPageVerdict verdict;
        verdictTime = std::min(verdictTime, bench::BestSeconds(1, [&] {
          verdict = judgeOwnPage(reinterpret_cast<const unsigned char *>(written.constData()), std::size_t(written.size()));
        }));
        ok = verdict.page.refusal == docwriter::Refusal::None && ok;
        keepVerdict(path, verdict);
        ownThumb = std::min(ownThumb, bench::BestSeconds(1, [&] { ok = !readThumbnail(path, kThumbnailHeight).isNull() && ok; }));
      }
      std::printf("%-4s %-4s %8.2f | %7.1f %7.1f | %7.1f %7.1f | %9.1f %10.1f %10.1f | %7.1f %9.1f\n", size.name,
                  format.name, double(QFile(path).size()) / 1e6, ms(beforeThumb), ms(beforeView), ms(checkThumb),
                  ms(checkView), ms(newThumb), ms(viewNext), ms(viewAgain), ms(verdictTime), ms(ownThumb));
    }
  }
  if (!ok) std::fprintf(stderr, "a page was not read\n");
  return ok ? 0 : 1;
}
