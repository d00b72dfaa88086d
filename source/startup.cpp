#include "startup.h"

#include "devicelist.h"
#include "globals.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QTranslator>
#include <QWidget>

#include <sane/sane.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <memory>
#include <utility>

namespace {

// runScanApp's event loop runs.
bool g_running = false;

// No window of the program is left for the user to close.
bool noWindowLeft() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->testAttribute(Qt::WA_QuitOnClose)) return false;
  return true;
}

void endLoopIfNoWindowLeft() {
  if (g_running && noWindowLeft()) QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
}

// The pipe's ends: the handler writes, the event loop reads.
std::atomic<int> g_wakeWrite{-1};
int g_wakeRead = -1;

extern "C" void noteEndSignal(int sig) {
  const int saved = errno;
  int none = 0;
  end_signal.compare_exchange_strong(none, sig);
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = write(g_wakeWrite, &byte, 1);
  errno = saved;
}

// Command-line OFD mode ends by SIGTERM, SIGINT and SIGHUP through the event
// loop: the handler notes the signal (the scan and the composition stop at
// their next page) and wakes the loop, which frees a read the backend blocks
// in and ends. A signal ignored at start stays ignored. The handlers stay
// until the object goes, after the clean-up.
class EndSignals {
public:
  EndSignals() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_wakeRead = ends[0];
    g_wakeWrite = ends[1];
    notifier_ = std::make_unique<QSocketNotifier>(g_wakeRead, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
      char bytes[16];
      while (read(g_wakeRead, bytes, sizeof bytes) > 0) {
      }
      if (!end_signal) return;
      if (scan_busy && device) sane_cancel(device);
      // Also ends every dialog's loop, and one that starts later returns at once.
      QCoreApplication::exit(0);
    });
    struct sigaction take = {};
    take.sa_handler = noteEndSignal;
    sigemptyset(&take.sa_mask);
    take.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction &old = old_[i];
      if (sigaction(kSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      installed_[i] = sigaction(kSignals[i], &take, nullptr) == 0;
    }
  }
  ~EndSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i)
      if (installed_[i]) sigaction(kSignals[i], &old_[i], nullptr);
    notifier_.reset();
    // A handler still running on another thread then writes to no pipe.
    for (const int fd : {g_wakeWrite.exchange(-1), std::exchange(g_wakeRead, -1)})
      if (fd >= 0) close(fd);
  }
  EndSignals(const EndSignals &) = delete;
  EndSignals &operator=(const EndSignals &) = delete;

private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction old_[std::size(kSignals)] = {};
  bool installed_[std::size(kSignals)] = {};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

void endRunIfNoWindowLeft() {
  if (cmdlineOfdMode()) endLoopIfNoWindowLeft();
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

  parseCommandLine(argc, argv);
  end_signal = 0;
  std::unique_ptr<EndSignals> endSignals;
  if (cmdlineOfdMode()) endSignals = std::make_unique<EndSignals>();

  // The program ends when no window of it is visible any more. Qt's own rule
  // counts only windows without parent, so it would end the program under the
  // searching dialog (a child of the hidden list) or, in command-line OFD
  // mode, under the settings dialog (a child of the hidden main window) as
  // soon as a message box or the searching dialog closes.
  const bool quitOnLastWindow = app.quitOnLastWindowClosed();
  app.setQuitOnLastWindowClosed(false);
  QMetaObject::Connection lastWindow =
      QObject::connect(&app, &QGuiApplication::lastWindowClosed, [] { endLoopIfNoWindowLeft(); });

  ofdpath_written = false;
  auto list = std::make_unique<Devicelist>(nullptr);
  centreOnDesktop(list.get());
  g_running = true;
  int result = app.exec();
  g_running = false;
  QObject::disconnect(lastWindow);
  app.setQuitOnLastWindowClosed(quitOnLastWindow);
  // The main window goes with the list, once a composition under way has
  // ended (after a signal, at its next page, without its file).
  list.reset();
  // The calling program of command-line OFD mode trusts the status: success
  // only when this run wrote the document at the path.
  if (cmdlineOfdMode() && result == 0 && !ofdpath_written) result = 1;
  app.removeTranslator(&qt4);
  app.removeTranslator(&qt5);
  endSignals.reset();
  // Cleaned up: the run ends by its signal, as the signal's default would.
  if (const int sig = end_signal) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return 128 + sig;
  }
  return result;
}
