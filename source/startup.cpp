#include "startup.h"

#include "devicelist.h"
#include "globals.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QWidget>

#include <sane/sane.h>

#include <memory>

int runScanApp(QApplication &app, int argc, char **argv) {
  // Qt 5's own Chinese catalogue, where present; the Qt 4 one, installed
  // last, is searched first (a missing file is harmless).
  QTranslator qt5;
  if (qt5.load(QStringLiteral("qt_zh_CN"), QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
    app.installTranslator(&qt5);
  QTranslator qt4;
  qt4.load(appPath("/usr/share/qt4/translations/qt_zh_CN.qm"));
  app.installTranslator(&qt4);

  SANE_Int version = 0;
  sane_init(&version, nullptr);

  parseCommandLine(argc, argv);

  // The program ends when no window of it is visible any more. Qt's own rule
  // counts only windows without parent, so it would end the program under the
  // searching dialog (a child of the hidden list) or, in command-line OFD
  // mode, under the settings dialog (a child of the hidden main window) as
  // soon as a message box or the searching dialog closes.
  const bool quitOnLastWindow = app.quitOnLastWindowClosed();
  app.setQuitOnLastWindowClosed(false);
  QMetaObject::Connection lastWindow = QObject::connect(&app, &QGuiApplication::lastWindowClosed, [] {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->testAttribute(Qt::WA_QuitOnClose)) return;
    QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
  });

  ofdpath_written = false;
  auto list = std::make_unique<Devicelist>(nullptr);
  centreOnDesktop(list.get());
  int result = app.exec();
  QObject::disconnect(lastWindow);
  app.setQuitOnLastWindowClosed(quitOnLastWindow);
  // The main window goes with the list, once a composition under way has ended.
  list.reset();
  // The calling program of command-line OFD mode trusts the status: success
  // only when this run wrote the document at the path.
  if (cmdlineOfdMode() && result == 0 && !ofdpath_written) result = 1;
  app.removeTranslator(&qt4);
  app.removeTranslator(&qt5);
  return result;
}
