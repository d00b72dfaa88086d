// Page saving as the page list grows: feeder loads of small pages (SANE's
// test backend) appended through the scan and page-saving threads to a list
// already holding 100, 1,000 and 10,000 pages. Prints the CPU time the
// committing thread (naming, moving into place, the row) spends a page after
// a scan's first, on a scan's first page, and the wall time a page.
//   pagesave_bench [LISTED...]   (default 100 1000 10000)
#include "csaveimage.h"
#include "cscan.h"
#include "globals.h"
#include "pagedb.h"
#include "sane_env.h"
#include "sane_options.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

const scantest::Options kPage = {{"source", "Automatic Document Feeder"},
                                 {"mode", "Gray"},
                                 {"depth", "8"},
                                 {"resolution", "50"},
                                 {"test-picture", "Color pattern"}};
constexpr int kLoads = 3;  // feeder loads of ten pages at each list size

double threadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double wallMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Rows of pages scanned on another day into the same folder.
bool fill(const QString &folder, int n) {
  pagedb::removeDatabase();
  QDir().mkpath(QString::fromStdString(pagedb::baseFolder()));
  pagedb::Connection db;
  if (!db || !pagedb::ensureTable(db.get(), pagedb::kCreateTableSaver) || !pagedb::exec(db.get(), "BEGIN;"))
    return false;
  const std::string dir = folder.toStdString();
  for (int i = 1; i <= n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "IMAGE-20200101-%05d.jpg", i);
    if (!pagedb::appendPage(db.get(), dir.c_str(), (dir + name).c_str(), "jpg", 50, i)) return false;
  }
  return pagedb::exec(db.get(), "COMMIT;");
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 10000};
  QTemporaryDir scratch;
  const QString root = scratch.path();
  QDir().mkpath(root + "/home");
  setenv("HOME", (root + "/home").toLocal8Bit().constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  sanetest::writeConfig((root + "/sane").toStdString(), {"test"});
  sanetest::useConfig((root + "/sane").toStdString());
  QApplication app(argc, argv);
  SANE_Int version;
  if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) return 1;

  // Two saving threads: the page-saving thread itself only commits.
  CSaveImage::threads = 2;
  CScan scan;
  CSaveImage saver;
  QString prefix = QStringLiteral("IMAGE");
  saver.SetFilenameFormat(prefix, true, false, 4, false);
  saver.start();
  scan.start();
  const QString folder = root + "/pages/";
  QDir().mkpath(folder);
  m_file_path = folder;

  std::mutex lock;
  std::vector<double> cpu, wall;  // at each stored page, on the committing thread
  QObject::connect(&saver, &CSaveImage::scanAPage, [&](int, const QString &, bool) {
    std::lock_guard<std::mutex> hold(lock);
    cpu.push_back(threadCpuMs());
    wall.push_back(wallMs());
  });

  std::printf("%8s %22s %22s %16s\n", "listed", "commit CPU ms/page", "first page CPU ms", "wall ms/page");
  bool complete = true;
  for (int n : sizes) {
    if (!fill(folder, n)) return 1;
    double later = 0, first = 0, elapsed = 0;
    int laterPages = 0, pages = 0;
    double lastCpu = -1;
    for (int load = 0; load < kLoads; ++load) {
      if (sane_open("test:0", &device) != SANE_STATUS_GOOD || !scantest::setOptions(device, kPage)) return 1;
      {
        std::lock_guard<std::mutex> hold(lock);
        cpu.clear();
        wall.clear();
      }
      const double start = wallMs();
      scan_busy = true;
      scan.requestScan();
      while (scan_busy) QThread::usleep(200);
      sane_close(device);
      device = nullptr;
      std::lock_guard<std::mutex> hold(lock);
      if (cpu.size() < 2) {
        complete = false;
        continue;
      }
      // The thread's CPU before this load's first page is where the last
      // load's last page left it (it idles in between).
      if (lastCpu >= 0) first += cpu.front() - lastCpu;
      later += cpu.back() - cpu.front();
      laterPages += static_cast<int>(cpu.size()) - 1;
      elapsed += wall.back() - start;
      pages += static_cast<int>(cpu.size());
      lastCpu = cpu.back();
    }
    std::printf("%8d %22.3f %22.3f %16.2f\n", n, laterPages ? later / laterPages : 0.0,
                kLoads > 1 ? first / (kLoads - 1) : 0.0, pages ? elapsed / pages : 0.0);
  }
  scan.finish();
  saver.stop();
  return complete ? 0 : 1;
}
