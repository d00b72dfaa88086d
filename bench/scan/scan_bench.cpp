// The same feeder scan (SANE's test backend, 300 dpi colour, JPEG pages)
// through the program's scan and page-saving threads and through
// `scanimage --batch --format=jpeg` at each page count, the program's peak
// RSS, then the program's per-page split.
//   scan_bench [--threads=N] [--rss] [--thumbnails] [PAGES...]   (default
//   30 100; whole feeder loads of ten pages; N saving threads instead of the
//   cores' rule; --rss: what the resident memory was made of at its peak;
//   --thumbnails: a thumbnail of each stored page built on a pool sized as
//   the main window's, as it does, the scan ending when the last is built)
//   scan_bench --listed [LISTED...]   (default 100 1000 10000: page saving
//   with that many pages in the list)
#include "csaveimage.h"
#include "cscan.h"
#include "globals.h"
#include "pagedb.h"
#include "pagethumbnails.h"
#include "sane_env.h"
#include "sane_options.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const scantest::Options kPage = {{"source", "Automatic Document Feeder"},
                                 {"mode", "Color"},
                                 {"depth", "8"},
                                 {"resolution", "300"},
                                 {"test-picture", "Color pattern"},
                                 {"br-x", "148"},
                                 {"br-y", "200"}};
constexpr int kPagesPerBatch = 10;

bool openFeeder() {
  if (sane_open("test:0", &device) != SANE_STATUS_GOOD) return false;
  return scantest::setOptions(device, kPage);
}

void closeFeeder() {
  sane_close(device);
  device = nullptr;
}

// Seconds for scanimage's batches; negative when one failed or hung (the
// test backend's reader can leave scanimage waiting for ever).
double scanimageSeconds(const QString &folder, int batches) {
  QElapsedTimer timer;
  timer.start();
  for (int b = 0; b < batches; ++b) {
    std::string command = "timeout -k 5 60 scanimage -d test --format=jpeg" + scantest::scanimageArgs(kPage) +
                          " '--batch=" + folder.toStdString() + "/b" + std::to_string(b) +
                          "-p%d.jpg' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "scanimage failed or hung\n");
      return -1;
    }
  }
  return timer.nsecsElapsed() / 1e9;
}

// Seconds of each feeder load of the last programSeconds run.
std::vector<double> loadSeconds;

// When each step of a feeder load ended, in ms from the load's start: the
// scanner opened and set, the scan started (folder and page table ready),
// each page read, each page stored, the scan idle again.
struct Timeline {
  double opened = 0, started = 0, idle = 0;
  std::vector<double> read, stored;
};
std::mutex timelineLock;
std::vector<Timeline> timelines;  // of the last programSeconds run

void printTimeline(const char *what, const Timeline &t) {
  const auto last = [](const std::vector<double> &v) { return v.empty() ? 0.0 : v.back(); };
  const auto first = [](const std::vector<double> &v) { return v.empty() ? 0.0 : v.front(); };
  std::printf("     %s (ms): open %.0f, start %.0f, first page read %.0f, stored %.0f, last read %.0f, "
              "stored %.0f, idle %.0f\n",
              what, t.opened, t.started - t.opened, first(t.read) - t.started, first(t.stored) - first(t.read),
              last(t.read) - first(t.stored), last(t.stored) - last(t.read), t.idle - last(t.stored));
}

// With --thumbnails: the pool that builds them and its threads' CPU time.
bool withThumbnails = false;
std::atomic<long long> thumbnailCpuNs{0};
std::atomic<int> thumbnailsBuilt{0};

double threadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double programSeconds(const QString &folder, int batches) {
  // Sized as the main window's thumbnail pool (a default one) is on a
  // machine of the cores this process may run on.
  QThreadPool thumbnails;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) thumbnails.setMaxThreadCount(CPU_COUNT(&cpus));
  CScan scan;
  CSaveImage saver;
  QString prefix = QStringLiteral("IMAGE");
  saver.SetFilenameFormat(prefix, true, false, 4, false);
  saver.setresolution(300);
  saver.start();
  scan.start();
  m_file_path = folder + '/';
  QElapsedTimer timer, load;
  timer.start();
  loadSeconds.clear();
  timelines.clear();
  // Marked on the threads that emit, as they emit.
  const auto mark = [&](std::vector<double> Timeline::*steps) {
    std::lock_guard<std::mutex> lock(timelineLock);
    (timelines.back().*steps).push_back(load.nsecsElapsed() / 1e6);
  };
  QObject::connect(&scan, &CScan::test_progress, [&](bool on) {
    std::lock_guard<std::mutex> lock(timelineLock);
    if (on) timelines.back().started = load.nsecsElapsed() / 1e6;
  });
  QObject::connect(&scan, &CScan::sign_scanNum, [&](int) { mark(&Timeline::read); });
  QObject::connect(&saver, &CSaveImage::scanAPage, [&](int, const QString &path, bool) {
    mark(&Timeline::stored);
    if (withThumbnails)
      thumbnails.start([path] {
        const double before = threadCpuMs();
        const bool built = !readThumbnail(path).isNull();
        thumbnailCpuNs += static_cast<long long>((threadCpuMs() - before) * 1e6);
        if (built) ++thumbnailsBuilt;
      });
  });
  for (int b = 0; b < batches; ++b) {
    {
      std::lock_guard<std::mutex> lock(timelineLock);
      timelines.emplace_back();
    }
    load.start();
    if (!openFeeder()) return -1;
    timelines.back().opened = load.nsecsElapsed() / 1e6;
    scan_busy = true;
    scan.requestScan();
    while (scan_busy) QThread::usleep(200);
    std::lock_guard<std::mutex> lock(timelineLock);
    timelines.back().idle = load.nsecsElapsed() / 1e6;
    closeFeeder();
    loadSeconds.push_back(load.nsecsElapsed() / 1e9);
  }
  thumbnails.waitForDone();
  return timer.nsecsElapsed() / 1e9;
}

// One batch page by page on this thread, each stage done as the threads do
// it; the size of one page buffer.
size_t split(const QString &folder) {
  enum { Read, Encode, Write, Database, Thumbnail, Stages };
  const char *const names[] = {"read", "convert+encode+verdict", "write", "database", "thumbnail"};
  double total[Stages] = {};
  int pages = 0;
  size_t pageBytes = 0;
  if (!openFeeder()) return 0;
  PageConversion how;
  how.resolution = 300;
  QElapsedTimer t;
  for (;;) {
    t.start();
    if (sane_start(device) != SANE_STATUS_GOOD) break;
    ScannedPage page;
    if (readPage(device, &page) != SANE_STATUS_GOOD) break;
    total[Read] += t.nsecsElapsed();
    pageBytes = page.size;
    t.start();
    EncodedImage encoded;
    encodePage(page.params, page.data, page.size, how, &encoded);
    pagebuffers::give(page.data, page.size);
    const OwnPageVerdict verdict = judgeOwnPage(encoded.bytes, encoded.size);
    total[Encode] += t.nsecsElapsed();
    t.start();
    QString name = QStringLiteral("%1/split-%2.jpg").arg(folder).arg(pages + 1, 4, 10, QChar('0'));
    writeAside(encoded, folder + '/', "jpg").renameTo(name);
    keepVerdict(name, verdict);
    total[Write] += t.nsecsElapsed();
    t.start();
    {
      pagedb::Connection db;
      pagedb::ensureTable(db.get(), pagedb::kCreateTableSaver);
      std::optional<PageRow> last = pagedb::lastRow(db.get());
      QByteArray f = name.toUtf8(), dir = folder.toUtf8();
      pagedb::appendPage(db.get(), dir.constData(), f.constData(), "jpg", 300, last ? last->mark + 1 : 1);
    }
    total[Database] += t.nsecsElapsed();
    t.start();
    readThumbnail(name);
    total[Thumbnail] += t.nsecsElapsed();
    ++pages;
  }
  sane_cancel(device);
  closeFeeder();
  pagebuffers::release();
  std::printf("per page (ms, mean of %d):", pages);
  for (int s = 0; s < Stages; ++s) std::printf(" %s %.2f", names[s], pages ? total[s] / pages / 1e6 : 0.0);
  std::printf("\n");
  return pageBytes;
}

// The resident memory at its highest while it runs, sampled every
// millisecond: mapped files, anonymous memory and what malloc holds of it.
class PeakSampler {
public:
  PeakSampler() : m_thread([this] { sample(); }) {}
  ~PeakSampler() { stop(); }
  void stop() {
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
  }
  void print() const {
    const double mb = 1048576.0;
    std::printf("  at the peak %.1f MB: files %.1f, anonymous %.1f (malloc: blocks mapped on their own %.1f "
                "as mapped, arenas %.1f in use, %.1f free)\n",
                m_rss / mb, (m_rss - m_anonymous) / mb, m_anonymous / mb, m_peak.hblkhd / mb, m_peak.uordblks / mb,
                m_peak.fordblks / mb);
  }

private:
  static size_t field(const char *text, const char *name) {
    const char *at = std::strstr(text, name);
    return at ? std::strtoull(at + std::strlen(name), nullptr, 10) * 1024 : 0;
  }
  void sample() {
    char text[4096];
    while (m_running) {
      // malloc's figures from just before or just after the reading,
      // whichever holds more: blocks may be freed in between.
      const struct mallinfo2 before = mallinfo2();
      FILE *f = std::fopen("/proc/self/smaps_rollup", "r");
      const size_t n = f ? std::fread(text, 1, sizeof text - 1, f) : 0;
      if (f) std::fclose(f);
      text[n] = 0;
      const size_t rss = field(text, "\nRss:");
      if (rss > m_rss) {
        const struct mallinfo2 after = mallinfo2();
        m_rss = rss;
        m_anonymous = field(text, "\nAnonymous:");
        m_peak = before.hblkhd + before.arena > after.hblkhd + after.arena ? before : after;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::atomic<bool> m_running{true};
  size_t m_rss = 0, m_anonymous = 0;
  struct mallinfo2 m_peak {};
  std::thread m_thread;
};

const scantest::Options kSmallPage = {{"source", "Automatic Document Feeder"},
                                 {"mode", "Gray"},
                                 {"depth", "8"},
                                 {"resolution", "50"},
                                 {"test-picture", "Color pattern"}};
constexpr int kListedLoads = 3;  // feeder loads of ten pages at each list size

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

// Page saving as the page list grows (--listed): feeder loads of small pages
// appended to a list already holding each of sizes pages. Prints the CPU time
// the committing thread (naming, moving into place, the row) spends a page
// after a scan's first, on a scan's first page, and the wall time a page.
bool listedRun(const QString &root, const std::vector<int> &sizes) {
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
    if (!fill(folder, n)) return false;
    double later = 0, first = 0, elapsed = 0;
    int laterPages = 0, pages = 0;
    double lastCpu = -1;
    for (int load = 0; load < kListedLoads; ++load) {
      if (sane_open("test:0", &device) != SANE_STATUS_GOOD || !scantest::setOptions(device, kSmallPage)) return false;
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
                kListedLoads > 1 ? first / (kListedLoads - 1) : 0.0, pages ? elapsed / pages : 0.0);
  }
  scan.finish();
  saver.stop();
  return complete;
}

}  // namespace

int main(int argc, char **argv) {
  // Page counts to run, each a whole number of feeder loads.
  std::vector<int> counts;
  bool rss = false, listed = false;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listed") == 0)
      listed = true;
    else if (listed)
      sizes.push_back(std::atoi(argv[i]));
    else if (std::strncmp(argv[i], "--threads=", 10) == 0)
      CSaveImage::threads = std::atoi(argv[i] + 10);
    else if (std::strcmp(argv[i], "--rss") == 0)
      rss = true;
    else if (std::strcmp(argv[i], "--thumbnails") == 0)
      withThumbnails = true;
    else
      counts.push_back(std::max(1, std::atoi(argv[i]) / kPagesPerBatch) * kPagesPerBatch);
  }
  if (counts.empty()) counts = {30, 100};
  QTemporaryDir scratch;
  const QString root = scratch.path();
  QDir().mkpath(root + "/home");
  QDir().mkpath(root + "/split");
  setenv("HOME", (root + "/home").toLocal8Bit().constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  sanetest::writeConfig((root + "/sane").toStdString(), {"test"});
  sanetest::useConfig((root + "/sane").toStdString());
  QApplication app(argc, argv);
  SANE_Int version;
  if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) return 1;
  fillToneTables();
  if (listed) return listedRun(root, sizes.empty() ? std::vector<int>{100, 1000, 10000} : sizes) ? 0 : 1;

  cpu_set_t cpus;
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("300 dpi colour 148 x 200 mm pages, JPEG; %d cores", CPU_COUNT(&cpus));
  if (withThumbnails) std::printf("; a thumbnail of each page on %d pool threads", CPU_COUNT(&cpus));
  std::printf("\n");
  bool complete = true;
  std::unique_ptr<PeakSampler> sampler(rss ? new PeakSampler : nullptr);
  for (int pages : counts) {
    const QString peerFolder = root + QStringLiteral("/scanimage-%1").arg(pages);
    const QString ourFolder = root + QStringLiteral("/program-%1").arg(pages);
    QDir().mkpath(peerFolder);
    QDir().mkpath(ourFolder);
    pagedb::removeDatabase();
    double peer = scanimageSeconds(peerFolder, pages / kPagesPerBatch);
    if (peer < 0) {
      std::printf("%3d pages: scanimage failed or hung, no ratio\n", pages);
      complete = false;
      continue;
    }
    thumbnailCpuNs = 0;
    thumbnailsBuilt = 0;
    double ours = programSeconds(ourFolder, pages / kPagesPerBatch);
    int written = QDir(ourFolder).entryList({"*.jpg"}, QDir::Files).size();
    complete = complete && written == pages && (!withThumbnails || thumbnailsBuilt == pages);
    std::printf("%3d pages: scanimage --batch %.2f pages/s, scanapp %.2f pages/s (%d files), ratio %.2f\n", pages,
                pages / peer, pages / ours, written, peer / ours);
    if (withThumbnails)
      std::printf("     thumbnails: %d built, pool CPU %.1f ms a page\n", thumbnailsBuilt.load(),
                  thumbnailCpuNs / 1e6 / std::max(pages, 1));
    std::printf("     feeder loads (s):");
    for (double s : loadSeconds) std::printf(" %.2f", s);
    std::printf("\n");
    printTimeline("first load", timelines.front());
    if (timelines.size() > 1) printTimeline("second load", timelines[1]);
  }
  if (sampler) sampler->stop();
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const size_t pageBytes = split(root + "/split");
  std::printf("scanapp peak RSS %.1f MB with %d saving threads; one page buffer %.1f MB; target %.1f MB\n",
              usage.ru_maxrss / 1024.0, savingThreads(), pageBytes / 1048576.0,
              64 + savingThreads() * (pageBytes / 1048576.0));
  if (sampler) sampler->print();
  return complete ? 0 : 1;
}
