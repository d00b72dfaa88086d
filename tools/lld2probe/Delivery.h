// lld2probe's side of a driver delivery: the data callback that collects one
// scan call's blocks, status lists and end flags, and an action on a second
// caller thread at a chosen block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "QXDriver.h"

namespace probe {

// What the callbacks of one scan call delivered.
struct CallTotals {
    unsigned callbacks = 0;
    uint64_t bytes = 0;
    long lines = 0;    // sum of the known line counts
    long pixels = -1;  // the last known pixel count
    std::vector<int64_t> codes;  // every list's codes, in order
    unsigned badLists = 0;       // lists without version 200 and size 88
    unsigned errors = 0;         // deliveries of a null buffer with size 0xFFFFFFFF
    bool eop = false, eof = false, eos = false;
    // The side goes on in the next call: an end of feed without end of page or stack.
    bool continues() const { return eof && !eop && !eos; }
};

// Collects the deliveries of one scan call at a time. The driver's callback
// carries no pointer of ours, so one instance is current while it lives.
class Delivery {
public:
    Delivery();
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    static long Callback(uint32_t context, uint32_t* handle, uint8_t* buffer, uint32_t size, long lines,
                         long pixels, STATUSLIST* list);

    // Starts a call: the callback returns 2 at block `cancelAt`; at block
    // `actionAt` `action` runs on a second thread (0: never).
    void Begin(unsigned cancelAt, unsigned actionAt, std::function<long()> action);
    // Waits until the delivery has ended (an end flag, a status, an error, a
    // non-zero callback result) or the second thread's action has returned;
    // false on a timeout.
    bool Wait(std::chrono::seconds limit);
    // True when the action ran; its result in `*result`.
    bool ActionRan(long* result) const;
    // Ends the call (joining the second thread) and returns its totals.
    // Callbacks after this count as stray.
    CallTotals End();

    // The bytes of the side being delivered, kept across an end of feed.
    std::vector<uint8_t>& Side() { return side_; }
    unsigned Stray() const { return stray_; }

private:
    long Deliver(uint8_t* buffer, uint32_t size, long lines, long pixels, const STATUSLIST* list);
    void RunAction();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool active_ = false;
    bool ended_ = false;
    unsigned cancelAt_ = 0, actionAt_ = 0;
    std::function<long()> action_;
    bool actionDue_ = false, actionStarted_ = false, actionDone_ = false, quit_ = false;
    long actionResult_ = 0;
    std::thread second_;
    CallTotals totals_;
    std::vector<uint8_t> side_;
    unsigned stray_ = 0;
};

}  // namespace probe
