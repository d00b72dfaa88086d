// ReadScanEx2 as a caller drives it: one call into buffers of the caller's,
// or the current page read in pieces to its end, a failure or a byte limit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DriverExports.h"

namespace pullread {

// dwFlags: dwEffectiveSize gives the bytes a call wrote (kEffective); status_func is
// called (kProgress).
constexpr uint32_t kEffective = 0x10000000u;
constexpr uint32_t kProgress = 0x80000000u;
// bStatus[0]: the page is over.
constexpr uint8_t kPageEnd = 0x02;

// One call into `front` and, when given, `rear`, `size` bytes each; `s` keeps its record.
inline uint8_t ReadOnce(IOStatus2& s, uint8_t* front, uint32_t size, uint8_t* rear = nullptr,
                        uint32_t flags = kEffective, IOStatusProgress progress = nullptr)
{
    std::memset(&s, 0, sizeof s);
    s.dwSize = sizeof s;
    s.dwFlags = flags;
    s.status_func = progress;
    s.pBuffer = front;
    s.pBufferRear = rear;
    s.dwBufferSize = size;
    return ReadScanEx2(&s);
}

// How a page is read.
struct Reading {
    uint32_t piece = 1000;    // bytes a call
    bool rear = false;        // both sides of the transfer, each into a buffer of its own
    size_t limit = SIZE_MAX;  // stop once this many bytes are read
    bool messages = false;    // a call failing for a message is taken, and the reads go on
    std::atomic<uint64_t>* counter = nullptr;   // counts the calls and their bytes
    IOStatusProgress progress = nullptr;        // called by the driver while a call places bytes
};

// A page as the caller read it.
struct PageRead {
    uint8_t ret = 1;  // of the last call
    std::vector<uint8_t> bytes, rear;       // the page (its front side when read with `rear`), its rear side
    uint32_t status = 0, statusLong = 0;    // the pair of a failing call
    uint32_t message = 0, messageLong = 0;  // a message met on the way
    bool end = false;                       // the page's end was reported
};

inline PageRead ReadPage(const Reading& how = {})
{
    PageRead page;
    for (int guard = 0; guard < 1000000 && page.bytes.size() < how.limit; ++guard) {
        const uint32_t size = static_cast<uint32_t>(std::min<size_t>(how.piece, how.limit - page.bytes.size()));
        std::vector<uint8_t> f(size, 0xEE), r(how.rear ? size : 0, 0xEE);
        IOStatus2 s;
        page.ret = ReadOnce(s, f.data(), size, how.rear ? r.data() : nullptr,
                            kEffective | (how.progress ? kProgress : 0), how.progress);
        page.bytes.insert(page.bytes.end(), f.begin(), f.begin() + s.dwEffectiveSize);
        if (how.rear)
            page.rear.insert(page.rear.end(), r.begin(), r.begin() + s.dwEffectiveSize);
        if (how.counter)
            *how.counter += s.dwEffectiveSize + 1;
        if (!page.ret && how.messages && dwMessageStatus) {
            page.message = dwMessageStatus;
            page.messageLong = dwMessageStatusLong;
            dwMessageStatus = dwMessageStatusLong = 0;
            page.ret = 1;
        }
        if (!page.ret) {
            page.status = dwStatus;
            page.statusLong = dwStatusLong;
            return page;
        }
        if (s.bStatus[0] & kPageEnd) {
            page.end = true;
            return page;
        }
    }
    if (page.bytes.size() < how.limit)
        ADD_FAILURE() << "page without end";
    return page;
}

}  // namespace pullread
