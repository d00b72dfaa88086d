// The export thread writing N A4 pages at 300 dpi (JPEG) into one PDF, OFD
// and TIFF file, handed over as the main window does, one child process per
// run for its peak RSS; beside img2pdf (PDF, OFD) and, for TIFF, ImageMagick's
// convert of each page to an LZW TIFF joined by tiffcp. At N = 50 and 200 the
// peak RSS must stay flat. Outputs are deleted after each run.
//
// usage: export_bench [WORKDIR]
#include "benchkit.h"
#include "globals.h"
#include "selformatoutput.h"

#include <QCoreApplication>
#include <QListWidgetItem>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string pageName(const fs::path &dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "page-%03d.jpg", i);
  return (dir / name).string();
}

// Child: exports pages 0..count-1 of pageDir as `kind` to `base`; 0 when the
// export ended with every page written.
int exportChild(int argc, char **argv) {
  const QString kind = QString::fromUtf8(argv[2]);
  const int count = std::atoi(argv[3]);
  const fs::path pageDir = argv[4];
  const QString base = QString::fromUtf8(argv[5]);
  QCoreApplication app(argc, argv);
  // The OFD library needs the program's configuration folder.
  setenv("SCANAPP_ROOT", (pageDir / "root").c_str(), 1);
  fs::create_directories(appPath(kConfigFolder).toStdString());
  QList<QListWidgetItem *> items;
  for (int i = 0; i < count; ++i) {
    auto *item = new QListWidgetItem(QString::asprintf("%05d", i + 1));
    item->setData(Qt::ToolTipRole, QString::fromStdString(pageName(pageDir, i)));
    items << item;
  }
  int end = 1;
  SelFormatOutput thread;
  QObject::connect(&thread, &SelFormatOutput::progress_convert_show, &app, [&](bool show, int value) {
    if (show) return;
    end = value;
    app.quit();
  });
  thread.start();
  {
    QMutexLocker lock(&mutex_saveas);
    thread.setNameFilter(kind);
    thread.setFilename(base);
    thread.setStyle(1);
    thread.setWidgetItem(items);
    thread.setJobPending();
    saveas_mutex_wait.wakeAll();
  }
  app.exec();
  qDeleteAll(items);
  return end == 0 ? 0 : 1;
}

benchkit::Result measure(const std::string &label, const std::vector<std::string> &argv, const std::string &out,
                         int count, int reps) {
  std::vector<double> times;
  benchkit::Result r;
  for (int rep = 0; rep < reps; ++rep) {
    double s = 0;
    long kib = 0;
    fs::remove(out);
    if (!benchkit::runOnce(argv, s, kib)) {
      std::fprintf(stderr, "%s failed\n", label.c_str());
      std::exit(1);
    }
    times.push_back(s);
    r.peakKiB = std::max(r.peakKiB, kib);
    fs::remove(out);
  }
  std::sort(times.begin(), times.end());
  r.seconds = times[times.size() / 2];
  std::printf("%-18s %4d pages %8.2f s %8.1f MB peak RSS\n", label.c_str(), count, r.seconds, r.peakKiB / 1024.0);
  std::fflush(stdout);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  int status = 0;
  if (benchkit::launchMain(argc, argv, status)) return status;
  if (argc == 6 && std::string(argv[1]) == "--export") return exportChild(argc, argv);

  const fs::path work = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "export-bench";
  const fs::path pages = work / "pages", scratch = work / "scratch";
  fs::create_directories(pages);
  fs::create_directories(scratch);
  const int counts[] = {50, 200};
  benchkit::makePage(pageName(pages, 0));
  for (int i = 1; i < counts[1]; ++i)
    fs::copy_file(pageName(pages, 0), pageName(pages, i), fs::copy_options::overwrite_existing);
  std::printf("page: 2480 x 3508 pixels, 300 dpi, %.0f KiB JPEG\n\n", fs::file_size(pageName(pages, 0)) / 1024.0);

  struct Kind {
    const char *text, *ext;
    int reps;
  };
  const Kind kinds[] = {{"pdf多页", ".pdf", 3}, {"ofd多页", ".ofd", 3}, {"tiff多页", ".tiff", 1}};
  benchkit::Result ours[3][2], peers[2][2];
  for (int n = 0; n < 2; ++n) {
    const int count = counts[n];
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) list.push_back(pageName(pages, i));
    const std::string ref = (work / "ref.pdf").string(), refTiff = (work / "ref.tiff").string();
    std::vector<std::string> img2pdf{"img2pdf", "-o", ref};
    img2pdf.insert(img2pdf.end(), list.begin(), list.end());
    peers[0][n] = measure("img2pdf", img2pdf, ref, count, 3);
    // Each page to an LZW TIFF (one convert of many pages exceeds ImageMagick's
    // cache policy), then one tiffcp; the page files go as it ends.
    std::string script = "set -e; for f in";
    for (const std::string &p : list) script += " '" + p + "'";
    script += "; do i=$((i+1)); convert \"$f\" -compress lzw \"" + scratch.string() + "/$(printf %03d $i).tiff\"; done; tiffcp " +
              "\"" + scratch.string() + "\"/*.tiff '" + refTiff + "'; rm -f \"" + scratch.string() + "\"/*.tiff";
    peers[1][n] = measure("convert + tiffcp", {"sh", "-c", "i=0; " + script}, refTiff, count, 1);
    for (int k = 0; k < 3; ++k) {
      const std::string base = (work / "out").string();
      ours[k][n] = measure(std::string("export ") + kinds[k].ext, {"/proc/self/exe", "--export", kinds[k].text,
                                                                   std::to_string(count), pages.string(), base},
                           base + kinds[k].ext, count, kinds[k].reps);
    }
  }
  for (int n = 0; n < 2; ++n)
    std::printf("\n%d pages, speed against the peer (its time / ours): PDF %.2fx, OFD %.2fx (img2pdf, target >= 2), "
                "TIFF %.2fx (convert + tiffcp, target >= 1)",
                counts[n], peers[0][n].seconds / ours[0][n].seconds, peers[0][n].seconds / ours[1][n].seconds,
                peers[1][n].seconds / ours[2][n].seconds);
  std::printf("\npeak RSS %d / %d pages: PDF %.2f, OFD %.2f, TIFF %.2f (target: flat, each under 64 MB)\n", counts[1],
              counts[0], static_cast<double>(ours[0][1].peakKiB) / ours[0][0].peakKiB,
              static_cast<double>(ours[1][1].peakKiB) / ours[1][0].peakKiB,
              static_cast<double>(ours[2][1].peakKiB) / ours[2][0].peakKiB);
  fs::remove_all(work);
  return 0;
}
