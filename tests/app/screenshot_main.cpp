// Runs the program's start-up against SANE's test backend, set up as
// scripts/run sets it up, in a scratch HOME and writes PNGs of the scanner
// list, the main window, the settings dialog (one per tab), the generic option
// dialog, the main window with a page and a selection, the about box, the
// deskew window at 12 degrees, the progress dialog of the PDF composed after
// scanning one page and the main window after that scan into the folder given
// as the argument.
// scripts/screenshot runs it under Xvfb.
#include "about.h"
#include "cscan.h"
#include "exportsetting.h"
#include "globals.h"
#include "imagemagick.h"
#include "paramersetting.h"
#include "progressdialog.h"
#include "picturebox.h"
#include "sane_env.h"
#include "scaner.h"
#include "schedule.h"
#include "setparam.h"
#include "startup.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

QWidget *visibleWindow(const char *className) {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->inherits(className)) return w;
  return nullptr;
}

bool save(QWidget *window, const QString &file) {
  QApplication::processEvents();
  bool ok = window->grab().save(file, "PNG");
  std::printf("%s %s\n", ok ? "wrote" : "cannot write", qPrintable(file));
  return ok;
}

// A page with a heading and lines of "text", shown fitted with a wipe-white
// selection drawn by mouse; then the about box and the export settings.
int savePageViewAndAbout(scaner *main, const QString &out) {
  QImage page(1240, 1754, QImage::Format_RGB32);
  page.fill(Qt::white);
  {
    QPainter p(&page);
    QFont font = p.font();
    font.setPixelSize(60);
    p.setFont(font);
    p.drawText(QRect(100, 100, 1040, 120), Qt::AlignCenter, QStringLiteral("扫描页面示例"));
    for (int y = 320; y < 1600; y += 60) p.fillRect(QRect(120, y, y % 300 ? 1000 : 620, 24), QColor(60, 60, 60));
  }
  PictureBox *view = main->m_pictureBox;
  view->setImage(page);
  QApplication::processEvents();
  view->repaint();
  view->setRipewhiteEnable(1, false);
  auto at = [view](QPoint image) {
    return view->offset() + QPoint(int(image.x() * view->scale()), int(image.y() * view->scale()));
  };
  auto send = [view](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPoint pos) {
    QMouseEvent e(type, pos, view->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(view, &e);
  };
  send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, at({300, 560}));
  send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, at({900, 1000}));
  send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, at({900, 1000}));
  int failures = !save(main, out + QStringLiteral("/mainwindow-page.png"));
  view->setRipewhiteEnable(0, false);
  view->clearpaint();

  main->m_about->show();
  failures += !save(main->m_about, out + QStringLiteral("/about.png"));
  main->m_about->hide();

  // The deskew window with the same page turned by 12 degrees.
  const QString pageFile = QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/deskew-page.jpg");
  page.save(pageFile);
  main->m_imagemagick->setImage(pageFile.toLocal8Bit().constData());
  main->m_imagemagick->setrotate(12);
  main->m_imagemagick->show();
  main->m_imagemagick->repaint();
  failures += !save(main->m_imagemagick, out + QStringLiteral("/deskew.png"));
  main->m_imagemagick->hide();

  main->m_exportSetting->show();
  failures += !save(main->m_exportSetting, out + QStringLiteral("/exportsetting.png"));
  main->m_exportSetting->hide();
  return failures;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  QDir().mkpath(out);

  QTemporaryDir scratch;
  QString home = scratch.path() + QStringLiteral("/home");
  QString root = scratch.path() + QStringLiteral("/root");
  QString sane = scratch.path() + QStringLiteral("/sane");
  QString runtime = scratch.path() + QStringLiteral("/runtime");
  QDir().mkpath(home);
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
  setenv("HOME", home.toLocal8Bit().constData(), 1);
  setenv("SCANAPP_ROOT", root.toLocal8Bit().constData(), 1);
  QDir().mkpath(root + QString::fromUtf8(kConfigFolder));
  sanetest::writeConfig(sane.toStdString(), {"test"});
  QFile::copy(QStringLiteral(RUN_TEST_CONF), sane + QStringLiteral("/test.conf"));
  sanetest::useConfig(sane.toStdString());

  int appArgc = 1;
  QApplication app(appArgc, argv);
  int failures = 0;
  int stage = 0;
  bool composed = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (stage == 0) {
      QWidget *list = visibleWindow("Devicelist");
      if (!list || list->findChild<QListWidget *>(QStringLiteral("devicelist"))->count() < 1) return;
      failures += !save(list, out + QStringLiteral("/devicelist.png"));
      stage = 1;
      list->findChild<QPushButton *>(QStringLiteral("select"))->click();
    } else if (stage == 1) {
      QWidget *window = visibleWindow("scaner");
      if (!window) return;
      stage = 2;
      // One more round of events lays out and paints the window first.
      QTimer::singleShot(200, [&, window] {
        failures += !save(window, out + QStringLiteral("/mainwindow.png"));
        auto *main = static_cast<scaner *>(window);
        SetParam *settings = main->getsetparam();
        settings->show();
        auto *tabs = settings->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        for (int i = 0; i < tabs->count(); ++i) {
          tabs->setCurrentIndex(i);
          failures += !save(settings, out + QStringLiteral("/settings-%1.png").arg(i + 1));
        }
        settings->close();
        ParamerSetting *options = main->m_paramerSetting;
        options->update_ui("test:0");
        options->getsetting(scaner_map.value(QStringLiteral("test:0")));
        options->show();
        options->slotParamerSetting();
        failures += !save(options, out + QStringLiteral("/paramersetting.png"));
        options->quitParamerSetting();
        failures += savePageViewAndAbout(main, out);
        // The scan ends in a PDF: the progress dialog is taken while it shows
        // the composed page.
        QComboBox *types = settings->getfiletype();
        types->setCurrentIndex(types->findText(QStringLiteral("pdf")));
        QObject::connect(main->m_scan, &CScan::progress_convert_remaintime, main, [&, main] {
          composed = true;
          const QString file = out + QStringLiteral("/progressdialog.png");
          const bool ok = main->m_progressDialog->isVisible() && main->m_progressDialog->grab().save(file, "PNG");
          std::printf("%s %s\n", ok ? "wrote" : "cannot write", qPrintable(file));
          failures += !ok;
        });
        page_to_scan = 1;
        stage = 3;
        QMetaObject::invokeMethod(main, "on_scan_action_triggered", Qt::QueuedConnection);
      });
    } else if (stage == 3) {
      // The scan's finished view: "确定", then the page's thumbnail.
      auto *main = static_cast<scaner *>(visibleWindow("scaner"));
      QWidget *done = main->m_schedule->findChild<QWidget *>(QStringLiteral("scanend"));
      if (scan_busy || !done || !done->isVisible() || !composed || main->m_progressDialog->isVisible()) return;
      main->m_schedule->findChild<QPushButton *>(QStringLiteral("pushButton"))->click();
      stage = 4;
    } else if (stage == 4) {
      auto *main = static_cast<scaner *>(visibleWindow("scaner"));
      auto *pages = main->findChild<QListWidget *>(QStringLiteral("listWidget"));
      if (pages->count() < 1 || pages->item(0)->icon().isNull()) return;
      stage = 5;
      QTimer::singleShot(200, [&, main] {
        failures += !save(main, out + QStringLiteral("/scanned.png"));
        stage = 6;
        main->close();
      });
    } else if (stage == 6) {
      // The close question: clear the scratch pages and quit.
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box) return;
      for (QAbstractButton *b : box->buttons())
        if (b->text() == QStringLiteral("清空") || b->text() == QStringLiteral("是")) b->click();
      stage = 7;
    }
  });
  poll.start(20);
  // Never hang a script: give up after a minute.
  QTimer::singleShot(60000, [&] {
    std::fprintf(stderr, "timed out at stage %d\n", stage);
    failures += 1;
    QApplication::exit(1);
  });
  int rc = runScanApp(app, 1, argv);
  return rc == 0 && failures == 0 && stage == 7 ? 0 : 1;
}
