#include "DeInterleave.h"

#include <algorithm>
#include <cstring>

CDeInterleave::CDeInterleave(uint32_t block, uint32_t mode, bool exchangeSides)
    : block_(std::max<uint32_t>(block, 1)), mode_(mode), exchange_(exchangeSides)
{
}

// Takes `half` bytes of each side from the `n` bytes at `in`, block by block:
// side A, a gap, side B. Never reads past the n bytes; returns the bytes of
// each side taken.
uint32_t CDeInterleave::Walk(const uint8_t* in, uint32_t n, uint32_t half, bool last)
{
    uint8_t* a = exchange_ ? rear_.data() : front_.data();
    uint8_t* b = exchange_ ? front_.data() : rear_.data();
    uint64_t at = 0;
    uint32_t done = 0;
    while (done < half) {
        const uint32_t c = std::min(block_, half - done);
        const uint32_t gap = last && mode_ == 3 && c < block_ ? block_ - c : 0;
        if (n - at < 2ULL * c + gap)
            break;
        std::memcpy(a + done, in + at, c);
        at += c + gap;
        std::memcpy(b + done, in + at, c);
        at += c;
        done += c;
    }
    return done;
}

uint32_t CDeInterleave::Split(const uint8_t* data, uint32_t size, uint32_t effective, bool last)
{
    effective = std::min(effective, size);
    const uint32_t keep = last ? size : effective;
    const uint64_t whole = held_.size() + effective;
    const uint32_t half =
        static_cast<uint32_t>(last ? whole / 2 : whole / (2ULL * block_) * block_);
    front_.resize(half);
    rear_.resize(half);
    uint32_t n;
    if (held_.empty()) {
        n = Walk(data, keep, half, last);
        if (!last)
            held_.assign(data + 2ULL * n, data + keep);
    } else {
        held_.insert(held_.end(), data, data + keep);
        n = Walk(held_.data(), static_cast<uint32_t>(held_.size()), half, last);
        held_.erase(held_.begin(), held_.begin() + static_cast<long>(last ? held_.size() : 2ULL * n));
    }
    return n;
}
