// Runs the program's start-up against SANE's test backend in a scratch HOME
// and writes PNGs of the scanner list, the main window, the settings dialog
// (one per tab) and the generic option dialog into the folder given as the
// argument. scripts/screenshot runs it under Xvfb.
#include "globals.h"
#include "paramersetting.h"
#include "sane_env.h"
#include "scaner.h"
#include "setparam.h"
#include "startup.h"

#include <QApplication>
#include <QDir>
#include <QListWidget>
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
  QDir().mkpath(home);
  setenv("HOME", home.toLocal8Bit().constData(), 1);
  setenv("SCANAPP_ROOT", root.toLocal8Bit().constData(), 1);
  QDir().mkpath(root + QString::fromUtf8(kConfigFolder));
  sanetest::writeConfig(sane.toStdString(), {"test"});
  sanetest::useConfig(sane.toStdString());

  int appArgc = 1;
  QApplication app(appArgc, argv);
  int failures = 0;
  int stage = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (stage == 0) {
      QWidget *list = visibleWindow("Devicelist");
      if (!list || list->findChild<QListWidget *>(QStringLiteral("devicelist"))->count() < 2) return;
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
        stage = 3;
        window->close();
      });
    } else if (stage == 3) {
      // The close confirmation: answer "是".
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box) return;
      for (QAbstractButton *b : box->buttons())
        if (b->text() == QStringLiteral("是")) b->click();
      stage = 4;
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
  return rc == 0 && failures == 0 && stage == 4 ? 0 : 1;
}
