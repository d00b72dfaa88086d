// The program's start-up against a stand-in backend and the emulated scanner
// of the driver generation it is built against, with ten two-sided sheets:
// picks the scanner, scans both sides of every sheet and writes the main
// window with its twenty pages as OUTPUT_DIR/mainwindow-duplex.png
// (generation 1: mainwindow-duplex-lld1.png). Runs under umockdev-wrapper
// (scripts/screenshot runs it under Xvfb).
#include "SystemGeneration.h"
#include "globals.h"
#include "saneoption.h"
#include "sane_env.h"
#include "scaner.h"
#include "scanner_sim.h"
#include "schedule.h"
#include "startup.h"
#include "umockdev_bus.h"

#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

QWidget *visibleWindow(const char *className) {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->inherits(className)) return w;
  return nullptr;
}

// Colour at 100 dpi, 1.28 x 3 inches, both sides.
const Settings kSettings{"Color", 100, "ADF Duplex", 3.0};
const QByteArray kOptions[][2] = {{"mode", kSettings.mode},
                                  {"source", kSettings.source},
                                  {"resolution", QByteArray::number(kSettings.dpi)},
                                  {"br-x", "32.512"},
                                  {"br-y", QByteArray::number(kSettings.inches * 25.4, 'f', 3)}};
const char *const kShot = LLD_GEN == 1 ? "/mainwindow-duplex-lld1.png" : "/mainwindow-duplex.png";

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || !scansim::UmockdevBus::inMockEnvironment()) {
    std::fprintf(stderr, "usage: umockdev-wrapper %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  QDir().mkpath(out);
  QTemporaryDir scratch;
  const QString base = scratch.path();
  for (const char *dir : {"/home", "/root", "/runtime"}) QDir().mkpath(base + dir);
  QFile::setPermissions(base + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  setenv("HOME", (base + "/home").toLocal8Bit().constData(), 1);
  setenv("SCANAPP_ROOT", (base + "/root").toLocal8Bit().constData(), 1);
  setenv("XDG_RUNTIME_DIR", (base + "/runtime").toLocal8Bit().constData(), 1);
  QDir().mkpath(base + "/root" + QString::fromUtf8(kConfigFolder));
  sanetest::writeConfig((base + "/sane").toStdString(), {kSystem.backend});
  sanetest::useConfig((base + "/sane").toStdString());

  // The scanner with ten sheets of two pictures each, sized as the model
  // scans the window above.
  RegisteredModel model(kSettings);
  const Geometry side = model.device();
  scansim::Device device(kSystem.generation);
  PrepareScanner(device);
  device.setScanSetup(DuplexSetup(model));
  std::vector<scansim::Sheet> sheets;
  for (uint32_t i = 0; i < 10; ++i)
    sheets.push_back({scansim::SheetSide::picture(side.PixelNum, side.LineNum, 3, 25 * i),
                      scansim::SheetSide::picture(side.PixelNum, side.LineNum, 3, 25 * i + 128)});
  device.loadSheets(sheets);
  scansim::UmockdevBus bus;
  bus.add(device, {kSystem.vendorId, kSystem.productId, "SIM1", kSystem.vendor, kSystem.model});

  int appArgc = 1;
  QApplication app(appArgc, argv);
  int failures = 0, stage = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (stage == 0) {
      QWidget *list = visibleWindow("Devicelist");
      if (!list || list->findChild<QListWidget *>(QStringLiteral("devicelist"))->count() < 1) return;
      stage = 1;
      list->findChild<QPushButton *>(QStringLiteral("select"))->click();
    } else if (stage == 1) {
      auto *main = static_cast<scaner *>(visibleWindow("scaner"));
      if (!main) return;
      stage = 2;
      for (const auto &o : kOptions) saneoption::setByName(::device, o[0].constData(), o[1].constData());
      QMetaObject::invokeMethod(main, "on_scan_action_triggered", Qt::QueuedConnection);
    } else if (stage == 2) {
      auto *main = static_cast<scaner *>(visibleWindow("scaner"));
      QWidget *done = main->m_schedule->findChild<QWidget *>(QStringLiteral("scanend"));
      if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
        std::fprintf(stderr, "message: %s\n", qPrintable(box->text()));
        failures += 1;
        box->accept();
        return;
      }
      if (scan_busy || !done || !done->isVisible()) return;
      main->m_schedule->findChild<QPushButton *>(QStringLiteral("pushButton"))->click();
      stage = 3;
    } else if (stage == 3) {
      auto *main = static_cast<scaner *>(visibleWindow("scaner"));
      auto *pages = main->findChild<QListWidget *>(QStringLiteral("listWidget"));
      if (pages->count() < 20 || pages->item(19)->icon().isNull()) return;
      stage = 4;
      QTimer::singleShot(200, [&, main] {
        QApplication::processEvents();
        const QString file = out + QString::fromLatin1(kShot);
        const bool ok = main->grab().save(file, "PNG");
        std::printf("%s %s\n", ok ? "wrote" : "cannot write", qPrintable(file));
        failures += !ok;
        stage = 5;
        main->close();
      });
    } else if (stage == 5) {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box) return;
      for (QAbstractButton *b : box->buttons())
        if (b->text() == QStringLiteral("清空") || b->text() == QStringLiteral("是")) b->click();
      stage = 6;
    }
  });
  poll.start(20);
  QTimer::singleShot(90000, [&] {
    std::fprintf(stderr, "timed out at stage %d\n", stage);
    failures += 1;
    QApplication::exit(1);
  });
  const int rc = runScanApp(app, 1, argv);
  sane_exit();  // the driver lets go of the bus first
  return rc == 0 && failures == 0 && stage == 6 ? 0 : 1;
}
