#include "startup.h"

#include "devicelist.h"
#include "globals.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <sane/sane.h>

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

  Devicelist list(nullptr);
  centreOnDesktop(&list);
  int result = app.exec();
  app.removeTranslator(&qt4);
  app.removeTranslator(&qt5);
  return result;
}
