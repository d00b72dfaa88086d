// Waiting in the tests for what another thread does, never by spinning: on a
// condition variable the other side signals (Signal), or, for state only the
// driver changes and announces to no one, by looking again after short sleeps
// (Until). Both give up after a limit; the caller fails the row, saying what
// it waited for. No test framework.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace waitfor {

// Far beyond any wait of a live row, under ThreadSanitizer on a busy machine too.
constexpr std::chrono::seconds kLimit(30);

// True once `done()` holds, false when it still does not after `limit`.
// Sleeps 50 us at first, doubling up to 2 ms: a few hundred looks a second.
template <class Done>
bool Until(Done done, std::chrono::milliseconds limit = kLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::microseconds pause(50);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    return true;
}

// State the threads change under the signal's lock, each change waking its waiters.
class Signal {
public:
    // Runs `change` under the lock, then wakes the waiters.
    template <class Change>
    void Notify(Change change)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        changed_.notify_all();
    }
    // True once `done()` (called under the lock) holds, false after `limit`.
    template <class Done>
    bool Until(Done done, std::chrono::milliseconds limit = kLimit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, done);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace waitfor
