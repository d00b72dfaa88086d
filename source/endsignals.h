// The signals that end command-line OFD mode from outside: SIGTERM, SIGINT
// and SIGHUP.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <iterator>
#include <memory>

class QSocketNotifier;

// While it lives, the end signals (each unless ignored when it was made) are
// noted by a handler that sets *raised and wakes the event loop through a
// pipe, where onEnd runs. Going, it restores the handlers it replaced, or, once hold() was
// called, leaves its own, which then change nothing, until the process exits.
// One lives at a time.
class EndSignals {
public:
  EndSignals(std::atomic<bool> *raised, std::function<void()> onEnd);
  ~EndSignals();
  EndSignals(const EndSignals &) = delete;
  EndSignals &operator=(const EndSignals &) = delete;

  // The first end signal that came, 0 while none did.
  int caught() const;
  // What the run had to do is done: from here until the process exits, an
  // end signal changes nothing of its outcome.
  void hold() { hold_ = true; }
  // Puts the handler back on each signal taken whose handling something else
  // changed since (a SANE backend's thread may set it to its default), without
  // losing one already noted or pending; nothing while none lives. Any thread.
  static void keep();
  // Ends the process by sig as its default action would (a shell sees
  // 128 + sig); returns 128 + sig should it go on.
  static int endBy(int sig);

private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction previous_[std::size(kSignals)] = {};
  bool installed_[std::size(kSignals)] = {};
  std::unique_ptr<QSocketNotifier> notifier_;
  bool hold_ = false;
};
