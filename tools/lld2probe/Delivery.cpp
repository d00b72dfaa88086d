/*
 * Gathers what the driver's data callback delivers during one scan or read call and lets a waiting
 * thread learn when it is over. Begin resets the per-call state and may start a second thread; the
 * static Callback forwards each block to Deliver on the current instance; Wait sleeps until the
 * end is seen; End joins the thread and hands back the totals. One mutex guards the flags and
 * totals, and one condition variable announces their changes. Begin leaves the side's bytes alone,
 * so a side can span calls until its user clears them.
 */
#include "Delivery.h"

#include <algorithm>

namespace probe {
namespace {

Delivery* g_current = nullptr;

constexpr int64_t kEndOfPage = -2022, kEndOfFeed = -2038, kEndOfStack = -2045;
// Codes that come as a packet's message: the delivery goes on after them.
constexpr int64_t kMessages[] = {-3101, -2033, -2036, -2039};

bool IsMessage(int64_t code)
{
    return std::find(std::begin(kMessages), std::end(kMessages), code) != std::end(kMessages);
}

}  // namespace

Delivery::Delivery()
{
    g_current = this;
}

Delivery::~Delivery()
{
    End();
    g_current = nullptr;
}

long Delivery::Callback(uint32_t, uint32_t*, uint8_t* buffer, uint32_t size, long lines, long pixels,
                        STATUSLIST* list)
{
    return g_current ? g_current->Deliver(buffer, size, lines, pixels, list) : 1;
}

long Delivery::Deliver(uint8_t* buffer, uint32_t size, long lines, long pixels, const STATUSLIST* list)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!active_ || ended_) {
        ++stray_;
        return 1;
    }
    CallTotals& t = totals_;
    const unsigned block = ++t.callbacks;
    bool ends = false;
    // Only a null buffer with this exact size is an error delivery; any other null or empty block
    // adds no bytes but still counts as a callback.
    if (!buffer && size == 0xFFFFFFFFu) {
        ++t.errors;
        ends = true;
    } else if (buffer && size) {
        side_.insert(side_.end(), buffer, buffer + size);
        t.bytes += size;
    }
    if (lines > 0)
        t.lines += lines;
    if (pixels >= 0)
        t.pixels = pixels;
    if (!list || list->wVersion != 200 || list->wSize != sizeof(STATUSLIST)) {
        ++t.badLists;
    } else {
        for (int64_t code : list->llCodes) {
            if (!code)
                continue;
            t.codes.push_back(code);
            t.eop |= code == kEndOfPage;
            t.eof |= code == kEndOfFeed;
            t.eos |= code == kEndOfStack;
            // A code outside kMessages ends the delivery: -2022 does, the skew message -2033 does
            // not.
            ends |= !IsMessage(code);
        }
    }
    long result = 0;
    if (block == cancelAt_) {
        result = 2;
        ends = true;
    }
    // Blocks count from 1, so a cancelAt_ or actionAt_ of 0 never matches.
    const bool handOver = block == actionAt_ && action_ && !actionDue_;
    if (handOver)
        actionDue_ = true;  // the second thread takes over the end of the call
    if (ends)
        ended_ = true;
    changed_.notify_all();
    // The delivery waits until the second thread runs the action, and then
    // for the action to return, so that it lands inside the page however the
    // threads are scheduled; a short while only, for an action that itself
    // waits for this callback to return.
    if (handOver) {
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return actionStarted_ || quit_; });
        changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return actionDone_; });
    }
    return result;
}

void Delivery::RunAction()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return actionDue_ || quit_; });
    if (quit_ && !actionDue_)
        return;
    // The action runs on a copy and without the lock; under the lock, Deliver could not return
    // while the action waits for it.
    std::function<long()> action = action_;
    actionStarted_ = true;
    changed_.notify_all();
    lock.unlock();
    const long result = action();
    lock.lock();
    actionResult_ = result;
    actionDone_ = true;
    changed_.notify_all();
}

void Delivery::Begin(unsigned cancelAt, unsigned actionAt, std::function<long()> action)
{
    End();
    std::lock_guard<std::mutex> lock(mutex_);
    totals_ = CallTotals();
    active_ = true;
    ended_ = false;
    cancelAt_ = cancelAt;
    actionAt_ = actionAt;
    action_ = std::move(action);
    actionDue_ = actionStarted_ = actionDone_ = quit_ = false;
    actionResult_ = 0;
    if (actionAt_ && action_)
        second_ = std::thread(&Delivery::RunAction, this);
}

bool Delivery::Wait(std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Once the action is due, its return decides and not ended_, so the caller can fetch its
    // result.
    return changed_.wait_for(lock, limit, [this] { return actionDue_ ? actionDone_ : ended_; });
}

bool Delivery::ActionRan(long* result) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (actionDone_)
        *result = actionResult_;
    return actionDone_;
}

CallTotals Delivery::End()
{
    {
        // quit_ wakes a second thread whose block never came; without it the join would not
        // return.
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        changed_.notify_all();
    }
    if (second_.joinable())
        second_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
    return totals_;
}

}  // namespace probe
