#include "endsignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace endsignals {

// Set by the handler.
std::atomic<int> g_caught{0};
std::atomic<std::atomic<bool> *> g_raised{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "set in a signal handler");
// The pipe's ends: the handler writes, the event loop reads.
std::atomic<int> g_wakeWrite{-1};
int g_wakeRead = -1;

extern "C" void noteEndSignal(int sig) {
  const int saved = errno;
  int none = 0;
  g_caught.compare_exchange_strong(none, sig);
  if (std::atomic<bool> *raised = g_raised) *raised = true;
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = write(g_wakeWrite, &byte, 1);
  errno = saved;
}

// The handling the end signals are taken with.
struct sigaction taken() {
  struct sigaction take = {};
  take.sa_handler = noteEndSignal;
  sigemptyset(&take.sa_mask);
  take.sa_flags = SA_RESTART;
  return take;
}

// The living EndSignals; held while its handlers are installed, restored or
// put back.
std::mutex g_liveLock;
EndSignals *g_live = nullptr;

}  // namespace endsignals

EndSignals::EndSignals(std::atomic<bool> *raised, std::function<void()> onEnd) {
  using namespace endsignals;
  g_caught = 0;
  g_raised = raised;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_wakeRead = ends[0];
  g_wakeWrite = ends[1];
  notifier_ = std::make_unique<QSocketNotifier>(g_wakeRead, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [onEnd = std::move(onEnd)] {
    char bytes[16];
    while (read(g_wakeRead, bytes, sizeof bytes) > 0) {
    }
    if (g_caught) onEnd();
  });
  const struct sigaction take = taken();
  std::lock_guard<std::mutex> lock(g_liveLock);
  g_live = this;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction &old = previous_[i];
    if (sigaction(kSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    installed_[i] = sigaction(kSignals[i], &take, nullptr) == 0;
  }
}

EndSignals::~EndSignals() {
  using namespace endsignals;
  // Held, the handler stays: with the pipe closed it only notes the signal,
  // and unlike SIG_IGN it does not pass to a program this one starts.
  {
    std::lock_guard<std::mutex> lock(g_liveLock);
    g_live = nullptr;
    for (size_t i = 0; i < std::size(kSignals); ++i)
      if (installed_[i] && !hold_) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  notifier_.reset();
  // A handler still running on another thread then writes to no pipe.
  for (const int fd : {g_wakeWrite.exchange(-1), std::exchange(g_wakeRead, -1)})
    if (fd >= 0) close(fd);
}

void EndSignals::keep() {
  using namespace endsignals;
  // One query per signal. Installing clears neither a pending signal nor the
  // one noted.
  std::lock_guard<std::mutex> lock(g_liveLock);
  if (!g_live) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction now;
    if (!g_live->installed_[i] || sigaction(kSignals[i], nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == noteEndSignal) continue;
    const struct sigaction take = taken();
    sigaction(kSignals[i], &take, nullptr);
  }
}

int EndSignals::caught() const { return endsignals::g_caught; }

int EndSignals::endBy(int sig) {
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  return 128 + sig;
}
