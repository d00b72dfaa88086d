// The brightness and contrast result of a page (what the preview shows and
// the save writes), grey, palette, one-bit and colour (RGB32, RGB888) pages
// of A4 and A3 at 300 dpi: adjustedImage against its peer, Qt's conversion
// of the whole page to ARGB32 (on Qt's thread pool) then the table over it,
// run alternately. Prints the median wall and process CPU time of seven
// runs of each, in ms, and whether the two pictures are equal.
#include "pageedit.h"
#include "picturebox.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr int kRuns = 7;

// Qt's conversion, then the table.
QImage qtsConversion(const QImage &image, int brightness, int contrast) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  if (out.isNull() || !out.bits()) return QImage();
  const BcTable t = brightnessContrastTable(brightness, contrast);
  for (int y = 0; y < out.height(); ++y) {
    QRgb *line = reinterpret_cast<QRgb *>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      const QRgb p = line[x];
      line[x] = qRgba(t[size_t(qRed(p))], t[size_t(qGreen(p))], t[size_t(qBlue(p))], qAlpha(p));
    }
  }
  return out;
}

// A page at 300 dpi: coloured bands under text-like strokes.
QImage page(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
    for (int x = 0; x < width; ++x) line[x] = qRgb(255 - (y / 40) % 64, 250 - (x / 50) % 48, 235 + (x + y) % 20);
  }
  QPainter p(&image);
  p.setPen(QPen(Qt::black, 3));
  for (int y = 300; y < height - 200; y += 60)
    for (int x = 250; x < width - 250; x += 37) p.drawLine(x, y, x + 20 + (x * y) % 13, y + 30);
  return image;
}

double processSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Times {
  std::vector<double> wall, cpu;
  void add(double w, double c) {
    wall.push_back(w);
    cpu.push_back(c);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] * 1e3;
}

template <typename F> void timed(Times &times, F &&f) {
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = processSeconds();
  f();
  times.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count(), processSeconds() - c0);
}

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const struct {
    const char *name;
    int width, height;
  } sizes[] = {{"A4", 2480, 3508}, {"A3", 3508, 4961}};
  const struct {
    const char *name;
    QImage::Format format;
  } kinds[] = {{"grey", QImage::Format_Grayscale8},
               {"palette", QImage::Format_Indexed8},
               {"one-bit", QImage::Format_Mono},
               {"RGB32", QImage::Format_RGB32},
               {"RGB888", QImage::Format_RGB888}};
  std::printf("%-4s %-8s | %-19s | %-19s | %s\n", "page", "kind", "Qt's conversion", "adjustedImage", "equal");
  std::printf("%-4s %-8s | %9s %9s | %9s %9s |\n", "", "", "wall", "cpu", "wall", "cpu");
  bool ok = true;
  for (const auto &size : sizes) {
    const QImage colour = page(size.width, size.height);
    for (const auto &kind : kinds) {
      const QImage image = colour.convertToFormat(kind.format);
      Times peer, ours;
      QImage a, b;
      for (int i = 0; i < kRuns; ++i) {
        timed(peer, [&] { a = qtsConversion(image, 30, 20); });
        a = QImage();
        timed(ours, [&] { b = adjustedImage(image, 30, 20); });
        b = QImage();
      }
      const bool equal = qtsConversion(image, 30, 20) == adjustedImage(image, 30, 20);
      ok = ok && equal;
      std::printf("%-4s %-8s | %9.1f %9.1f | %9.1f %9.1f | %s\n", size.name, kind.name, median(peer.wall),
                  median(peer.cpu), median(ours.wall), median(ours.cpu), equal ? "yes" : "NO");
    }
  }
  return ok ? 0 : 1;
}
