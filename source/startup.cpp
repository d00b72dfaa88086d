#include "startup.h"

#include "cscan.h"
#include "devicelist.h"
#include "endsignals.h"
#include "globals.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QSettings>
#include <QTranslator>
#include <QWidget>

#include <sane/sane.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

// runScanApp's event loop runs.
bool g_running = false;
// The main window has closed in this run.
bool g_mainWindowClosed = false;
// runScanApp's loop has ended with this result; the end signals it took.
bool g_ending = false;
int g_loopResult = 0;
EndSignals *g_endSignals = nullptr;

// How the run ends once its windows are gone: the status, or the signal to
// end by (0 none). In command-line OFD mode the calling program trusts the
// status: success only when this run wrote the document at the path with
// every page. A document of this run in place decides the status (0 whole, 1
// with pages left out), whatever signal came or comes until the process
// exits; else, cleaned up, the run ends by its signal.
int runEnd(int result, EndSignals *endSignals, int *sig) {
  const bool replaced = ofdpath_replaced;
  if (cmdlineOfdMode() && result == 0 && !ofdpath_written) result = 1;
  *sig = endSignals ? endSignals->caught() : 0;
  if (endSignals && replaced) endSignals->hold();
  if (replaced) *sig = 0;
  return result;
}

// No window of the program is left for the user to close.
bool noWindowLeft() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->testAttribute(Qt::WA_QuitOnClose)) return false;
  return true;
}

void endLoopIfNoWindowLeft() {
  if (g_running && noWindowLeft()) QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
}

// Once the main window has closed, each window that goes, closed or only
// hidden (Qt sends nothing then), has the loop look again once it is back in
// an event loop: a message box shown right after a hide still counts.
class WindowsGone : public QObject {
protected:
  bool eventFilter(QObject *o, QEvent *e) override {
    if (g_mainWindowClosed && e->type() == QEvent::Hide && o->isWidgetType() &&
        static_cast<QWidget *>(o)->isWindow())
      QMetaObject::invokeMethod(qApp, [] { endLoopIfNoWindowLeft(); }, Qt::QueuedConnection);
    return false;
  }
};

}  // namespace

void endRunIfNoWindowLeft() {
  if (cmdlineOfdMode()) endLoopIfNoWindowLeft();
}

void mainWindowClosed() { g_mainWindowClosed = true; }

void (*beforeEndLeavingThreads)() = nullptr;

void endRunLeavingThreads() {
  if (!g_ending) return;
  if (beforeEndLeavingThreads) beforeEndLeavingThreads();
  // What a normal end writes: the settings the windows hold, and stdio.
  for (QWidget *w : QApplication::topLevelWidgets())
    for (QSettings *settings : w->findChildren<QSettings *>()) settings->sync();
  std::fflush(nullptr);
  int sig = 0;
  const int status = runEnd(g_loopResult, g_endSignals, &sig);
  if (sig) EndSignals::endBy(sig);
  _exit(status);
}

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

  keepQtSettingsInHome();
  // A document name the program can't hold is refused before any device opens.
  if (const QString refused = parseCommandLine(argc, argv); !refused.isEmpty()) {
    QMessageBox::critical(nullptr, QObject::tr("提示"), refused);
    return 1;
  }
  CScan::abandonJobs(false);
  // Command-line OFD mode ends by an end signal through the event loop: the
  // scan job is abandoned (the handler's flag stops the scan thread at its
  // next SANE call's return, and it cancels the device; nothing composed) and
  // the loop ends, also every dialog's, and one that starts later returns at
  // once.
  std::unique_ptr<EndSignals> endSignals;
  if (cmdlineOfdMode())
    endSignals = std::make_unique<EndSignals>(&CScan::abandonedFlag(), [] {
      CScan::abandonJobs(true);
      QCoreApplication::exit(0);
    });

  // The program ends when no window of it is visible any more. Qt's own rule
  // counts only windows without parent, so it would end the program under the
  // searching dialog (a child of the hidden list) or, in command-line OFD
  // mode, under the settings dialog (a child of the hidden main window) as
  // soon as a message box or the searching dialog closes.
  const bool quitOnLastWindow = app.quitOnLastWindowClosed();
  app.setQuitOnLastWindowClosed(false);
  QMetaObject::Connection lastWindow =
      QObject::connect(&app, &QGuiApplication::lastWindowClosed, [] { endLoopIfNoWindowLeft(); });
  g_mainWindowClosed = false;
  WindowsGone windowsGone;
  app.installEventFilter(&windowsGone);

  ofdpath_written = false;
  ofdpath_replaced = false;
  auto list = std::make_unique<Devicelist>(nullptr);
  centreOnDesktop(list.get());
  g_running = true;
  const int result = app.exec();
  g_running = false;
  app.removeEventFilter(&windowsGone);
  QObject::disconnect(lastWindow);
  app.setQuitOnLastWindowClosed(quitOnLastWindow);
  // The main window goes with the list, once a composition under way has
  // ended (after a signal, at its next page, without its file); a thread it
  // leaves running ends the process there.
  g_ending = true;
  g_loopResult = result;
  g_endSignals = endSignals.get();
  list.reset();
  g_ending = false;
  g_endSignals = nullptr;
  app.removeTranslator(&qt4);
  app.removeTranslator(&qt5);
  int sig = 0;
  const int status = runEnd(result, endSignals.get(), &sig);
  endSignals.reset();
  if (sig) return EndSignals::endBy(sig);
  return status;
}
