// The main window's page list with A4 pages at 300 dpi: thumbnails (decoded
// at thumbnail size on pool threads, beside a full decode then scale on one
// thread), drag reorders through the list's own mouse and drop path at 1000
// and 2000 pages, and deletes. Prints ms per thumbnail, reorder and delete.
// With --growing: the main window's thread CPU a page added (small pages,
// their thumbnails built and the list laid out) at 100, 1,000 and 10,000
// pages in the list. With --removing [REPS]: 清空列表 and deleting every
// page of 1,000, 3,000 and 10,000-page folders (each page with its OCR
// file), beside the files removed alone; medians of REPS (5) runs, wall ms.
#include "pagedb.h"
#include "pagethumbnails.h"
#include "qmylistwidget.h"
#include "scaner.h"

#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// One A4 page at 300 dpi with text-like strokes, as a scanner's JPEG.
QString writeA4Page(const QString &path) {
  QImage page(2480, 3508, QImage::Format_RGB32);
  page.fill(Qt::white);
  QPainter p(&page);
  p.setPen(QPen(Qt::black, 3));
  for (int y = 300; y < 3300; y += 60)
    for (int x = 250; x < 2230; x += 37) p.drawLine(x, y, x + 20 + (x * y) % 13, y + 30);
  p.end();
  page.save(path, "JPEG", 85);
  return path;
}

void send(QWidget *w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons held) {
  QMouseEvent e(type, pos, button, held, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// Drags the page at row `from` onto row 0, as a user would; ms taken.
double dragToTop(QMyListWidget *list, int from) {
  QListWidgetItem *item = list->item(from);
  list->clearSelection();
  list->scrollToItem(item);
  const QPoint press = list->visualItemRect(item).center();
  const QPoint drop = list->visualItemRect(list->item(0)).center();
  QMyListWidget::dragRunner = [&](QDrag *) {
    QMimeData mime;
    QDragEnterEvent enter(drop, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &enter);
    QDropEvent e(drop, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &e);
    return e.isAccepted() ? e.dropAction() : Qt::IgnoreAction;
  };
  QElapsedTimer t;
  t.start();
  send(list->viewport(), QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
  send(list->viewport(), QEvent::MouseMove, press + QPoint(0, 60), Qt::NoButton, Qt::LeftButton);
  send(list->viewport(), QEvent::MouseButtonRelease, press + QPoint(0, 60), Qt::LeftButton, Qt::NoButton);
  return t.nsecsElapsed() / 1e6;
}

double threadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The window's thread CPU a page added as a scan adds it (the page stored,
// its item, its thumbnail, the layout) as the list grows; small pages, so
// that the list's own cost shows.
int growing(QApplication &app, const QString &folder) {
  QImage small(120, 170, QImage::Format_RGB32);
  small.fill(Qt::white);
  const QString source = folder + "small.jpg";
  if (!small.save(source, "JPEG", 85)) return 1;
  const int sizes[] = {100, 1000, 10000};
  const int added = 20;
  // The files first: their folder's growth is not the window's.
  QStringList files;
  for (int i = 1; i <= sizes[2] + 3 * added; ++i) {
    files << folder + QStringLiteral("IMAGE-%1.jpg").arg(i, 5, 10, QChar('0'));
    if (link(qPrintable(source), qPrintable(files.back())) != 0) return 1;
  }
  scaner window;
  window.show();
  window.m_scanMode = SCAN_APPEND_END;
  // Until every thumbnail is in and the list laid out; waiting costs no CPU.
  const auto settle = [&] {
    app.processEvents(QEventLoop::AllEvents);
    while (window.m_thumbnails->pending() > 0) app.processEvents(QEventLoop::WaitForMoreEvents);
    app.processEvents(QEventLoop::AllEvents);
  };
  std::printf("%8s %24s\n", "listed", "window CPU ms a page");
  int count = 0;
  for (int listed : sizes) {
    for (; count < listed; ++count) {
      window.add_listweight(count + 1, files[count], count == 0);
      if (count % 100 == 99) settle();
    }
    settle();
    const double before = threadCpuMs();
    for (int i = 0; i < added; ++i, ++count) {
      window.add_listweight(count + 1, files[count], false);
      settle();
    }
    std::printf("%8d %24.2f\n", listed, (threadCpuMs() - before) / added);
  }
  return 0;
}

// A folder of `pages` small page files, each with its OCR file; their rows
// in the page table. The file names.
QStringList fillFolder(const QString &folder, const QByteArray &page, int pages) {
  QDir(folder).removeRecursively();
  QDir().mkpath(folder);
  QStringList files;
  pagedb::Connection db;
  pagedb::ensureTable(db.get());
  pagedb::exec(db.get(), "BEGIN;");
  for (int i = 1; i <= pages; ++i) {
    files << folder + QStringLiteral("IMAGE-%1.jpg").arg(i, 5, 10, QChar('0'));
    for (const QString &name : {files.back(), files.back() + ".temp"}) {
      QFile out(name);
      if (!out.open(QIODevice::WriteOnly) || out.write(page) != page.size()) return {};
    }
    pagedb::appendPage(db.get(), qPrintable(folder), qPrintable(files.back()), "jpg", 300, i);
  }
  pagedb::exec(db.get(), "COMMIT;");
  return files;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 清空列表 and deleting every page, beside the files removed alone.
int removing(QApplication &app, const QString &folder, int reps) {
  QImage small(120, 170, QImage::Format_RGB32);
  small.fill(Qt::white);
  QByteArray page;
  {
    QBuffer buffer(&page);
    buffer.open(QIODevice::WriteOnly);
    if (!small.save(&buffer, "JPEG", 85)) return 1;
  }
  scaner window;
  window.show();
  window.m_scanMode = SCAN_APPEND_END;
  auto *list = window.findChild<QMyListWidget *>(QStringLiteral("listWidget"));
  // The pages listed as a scan lists them, their thumbnails in.
  const auto listed = [&](const QStringList &files) {
    for (int i = 0; i < files.size(); ++i) {
      window.add_listweight(i + 1, files[i], i == 0);
      if (i % 100 == 99) app.processEvents(QEventLoop::AllEvents);
    }
    while (window.m_thumbnails->pending() > 0) app.processEvents(QEventLoop::WaitForMoreEvents);
    app.processEvents(QEventLoop::AllEvents);
  };
  std::printf("%8s %16s %16s %16s   (wall ms, median of %d)\n", "pages", "files alone", "清空列表", "delete all",
              reps);
  for (int pages : {1000, 3000, 10000}) {
    std::vector<double> alone, cleared, deleted;
    for (int r = 0; r < reps; ++r) {
      QStringList files = fillFolder(folder, page, pages);
      if (files.isEmpty()) return 1;
      QElapsedTimer t;
      t.start();
      for (const QString &file : files) {
        QFile::remove(file);
        QFile::remove(file + ".temp");
      }
      alone.push_back(t.nsecsElapsed() / 1e6);

      files = fillFolder(folder, page, pages);
      listed(files);
      t.start();
      window.tvn_ClearList();
      cleared.push_back(t.nsecsElapsed() / 1e6);

      files = fillFolder(folder, page, pages);
      listed(files);
      list->selectAll();
      t.start();
      window.tvn_DeleteImage();
      deleted.push_back(t.nsecsElapsed() / 1e6);
      pagedb::removeDatabase();
    }
    std::printf("%8d %16.1f %16.1f %16.1f\n", pages, median(alone), median(cleared), median(deleted));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("SCANAPP_ROOT", (home.path() + "/root").toUtf8());
  QApplication app(argc, argv);
  const QString folder = home.path() + "/quelmar-scan/";
  QDir().mkpath(folder);
  if (argc > 1 && std::strcmp(argv[1], "--growing") == 0) return growing(app, folder);
  if (argc > 1 && std::strcmp(argv[1], "--removing") == 0)
    return removing(app, folder, argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  const QString source = writeA4Page(folder + "page.jpg");

  // 1000 page files (hard links of the one page) and their rows.
  const int pages = 1000;
  QStringList files;
  {
    pagedb::Connection db;
    pagedb::ensureTable(db.get());
    pagedb::exec(db.get(), "BEGIN;");
    for (int i = 1; i <= 2 * pages; ++i) {
      QString file = folder + QStringLiteral("IMAGE-%1.jpg").arg(i, 4, 10, QChar('0'));
      if (i <= pages && link(qPrintable(source), qPrintable(file)) != 0) return 1;
      pagedb::appendPage(db.get(), qPrintable(folder), qPrintable(file), "jpg", 300, i);
      files << file;
    }
    pagedb::exec(db.get(), "COMMIT;");
  }

  // Baseline: full decode, then scale, on one thread.
  const int sample = 20;
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < sample; ++i) {
    QImage full(files[i]);
    QImage thumb = full.scaled(70, 100, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (thumb.isNull()) return 1;
  }
  const double fullMs = t.nsecsElapsed() / 1e6 / sample;
  t.start();
  for (int i = 0; i < sample; ++i)
    if (readThumbnail(files[i]).isNull()) return 1;
  const double scaledMs = t.nsecsElapsed() / 1e6 / sample;

  // The main window receives the pages as from the page-saving thread.
  scaner window;
  window.show();
  window.m_scanMode = SCAN_APPEND_END;
  auto *list = window.findChild<QMyListWidget *>(QStringLiteral("listWidget"));
  t.start();
  for (int i = 1; i <= pages; ++i) window.add_listweight(i, files[i - 1], i == 1);
  QElapsedTimer gui;
  qint64 longestTurn = 0;
  while (window.m_thumbnails->pending() > 0) {
    gui.start();
    app.processEvents(QEventLoop::AllEvents, 5);
    longestTurn = std::max(longestTurn, gui.nsecsElapsed());
    if (window.m_thumbnails->pending() > 0) usleep(1000);
  }
  const double listMs = t.nsecsElapsed() / 1e6 / pages;

  std::printf("pagelist bench: A4 300 dpi JPEG pages (2480x3508), %d pool threads\n",
              QThreadPool::globalInstance()->maxThreadCount());
  std::printf("thumbnail, decoded at thumbnail size    %8.2f ms (one thread)\n", scaledMs);
  std::printf("thumbnail, full decode then scale       %8.2f ms (one thread)  ratio %.1fx\n", fullMs,
              fullMs / scaledMs);
  std::printf("%d pages added with thumbnails        %8.2f ms per page (wall), longest GUI turn %.1f ms\n",
              pages, listMs, longestTurn / 1e6);

  // Showing a page in the view (a full decode; every reorder and delete ends with one).
  t.start();
  for (int r = 0; r < 5; ++r) window.setListWidgetCurrentIndex(list->item(r));
  std::printf("show a page in the view                  %8.2f ms\n", t.nsecsElapsed() / 1e6 / 5);

  for (int n : {pages, 2 * pages}) {
    for (int i = list->count() + 1; i <= n; ++i) window.add_listweight(i, files[i - 1], false);
    const int reps = 10;
    double total = 0;
    for (int r = 0; r < reps; ++r) total += dragToTop(list, n / 2 + r);
    std::printf("reorder by drag, %4d pages              %8.2f ms per reorder (the dropped page shown)\n", n,
                total / reps);
    t.start();
    for (int r = 0; r < reps; ++r) list->successToChangeOrder();
    std::printf("  of which table rewrite and renumbering %8.2f ms\n", t.nsecsElapsed() / 1e6 / reps);
  }
  // Delete two pages of 2000 (the first page is then shown again).
  double total = 0;
  const int reps = 5;
  for (int r = 0; r < reps; ++r) {
    list->clearSelection();
    list->item(10)->setSelected(true);
    list->item(1500)->setSelected(true);
    t.start();
    window.tvn_DeleteImage();
    total += t.nsecsElapsed() / 1e6;
  }
  std::printf("delete 2 pages of %4d                  %8.2f ms per delete\n", list->count(), total / reps);
  return 0;
}
