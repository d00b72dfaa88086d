// The de-interleave split both generations' threads run: whole pages cut into
// packets anywhere, the short last block of modes 2 and 3, the exchanged
// sides, and payloads that end early.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DeInterleave.h"
#include "Interleaved.h"

namespace {

using Bytes = std::vector<uint8_t>;

using interleaved::Interleave;

Bytes Side(size_t size, uint8_t seed) { return interleaved::Pattern(size, seed); }

struct Sides {
    Bytes front, rear;
};

// Feeds the stream in packets starting at `cuts` (each packet its own exact
// buffer) and collects both outputs.
Sides Feed(CDeInterleave& split, const Bytes& stream, size_t padding, const std::vector<size_t>& cuts)
{
    Sides out;
    std::vector<size_t> starts = {0};
    starts.insert(starts.end(), cuts.begin(), cuts.end());
    for (size_t k = 0; k < starts.size(); ++k) {
        const bool last = k + 1 == starts.size();
        const size_t end = last ? stream.size() : starts[k + 1];
        const Bytes packet(stream.begin() + static_cast<long>(starts[k]), stream.begin() + static_cast<long>(end));
        const uint32_t size = static_cast<uint32_t>(packet.size());
        const uint32_t n = split.Split(packet.data(), size, last ? size - static_cast<uint32_t>(padding) : size, last);
        out.front.insert(out.front.end(), split.Front(), split.Front() + n);
        out.rear.insert(out.rear.end(), split.Rear(), split.Rear() + n);
    }
    return out;
}

}  // namespace

// Whole pages through the split, cut anywhere before the last block: each
// side comes out whole and in order; with the sides exchanged the first block
// of every pair is the rear side.
TEST(DeInterleave, PagesCutIntoPackets)
{
    struct Case {
        const char* name;
        uint32_t mode, block;
        size_t side;
        std::vector<size_t> cuts;
    };
    const Case cases[] = {
        {"mode 1, one packet of whole pairs", 1, 8, 32, {}},
        {"mode 3, 1000 bytes left of unit 4096", 3, 4096, 2 * 4096 + 1000, {8192, 16384}},
        {"mode 2, 1000 bytes left of unit 4096", 2, 4096, 2 * 4096 + 1000, {8192, 16384}},
        {"mode 1, pairs split across packets", 1, 8, 40, {12, 30, 61}},
        {"mode 3, odd packets", 3, 16, 37, {7, 33, 50}},
        {"mode 2, odd packets", 2, 16, 37, {1, 33, 63}},
        {"mode 0, short last block", 0, 8, 13, {5}},
        {"mode 3, whole last block", 3, 16, 64, {40}},
    };
    for (const auto& c : cases)
    for (bool exchange : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (exchange ? ", sides exchanged" : ""));
        const Bytes a = Side(c.side, 1), b = Side(c.side, 100);
        size_t padding = 0;
        const Bytes stream = Interleave(a, b, c.block, c.mode, &padding);
        CDeInterleave split(c.block, c.mode, exchange);
        const Sides out = Feed(split, stream, padding, c.cuts);
        EXPECT_TRUE(out.front == (exchange ? b : a));
        EXPECT_TRUE(out.rear == (exchange ? a : b));
        // The next page starts afresh.
        const Sides next = Feed(split, stream, padding, {});
        EXPECT_TRUE(next.front == out.front);
    }
}

// The last packet of a page with 1000 bytes left per side and a unit of 4096:
// side B starts at 4096 in mode 3, at 1000 in mode 2.
TEST(DeInterleave, ShortLastBlock)
{
    for (uint32_t mode : {2u, 3u}) {
        SCOPED_TRACE(mode);
        const size_t rearAt = mode == 3 ? 4096 : 1000;
        Bytes payload(rearAt + 1000, 0xEE);
        const Bytes a = Side(1000, 1), b = Side(1000, 2);
        std::copy(a.begin(), a.end(), payload.begin());
        std::copy(b.begin(), b.end(), payload.begin() + static_cast<long>(rearAt));
        CDeInterleave split(4096, mode, false);
        ASSERT_EQ(split.Split(payload.data(), static_cast<uint32_t>(payload.size()), 2000, true), 1000u);
        EXPECT_TRUE(Bytes(split.Front(), split.Front() + 1000) == a);
        EXPECT_TRUE(Bytes(split.Rear(), split.Rear() + 1000) == b);
    }
    // Blocks of 8, 32 bytes: front 0-7 and 16-23, rear 8-15 and 24-31.
    const Bytes payload = Side(32, 0);
    CDeInterleave split(8, 1, false);
    ASSERT_EQ(split.Split(payload.data(), 32, 32, false), 16u);
    Bytes front(payload.begin(), payload.begin() + 8), rear(payload.begin() + 8, payload.begin() + 16);
    front.insert(front.end(), payload.begin() + 16, payload.begin() + 24);
    rear.insert(rear.end(), payload.begin() + 24, payload.end());
    EXPECT_TRUE(Bytes(split.Front(), split.Front() + 16) == front);
    EXPECT_TRUE(Bytes(split.Rear(), split.Rear() + 16) == rear);
}

// Payloads shorter than their sizes say: the split stops inside the payload.
TEST(DeInterleave, NeverPastThePayload)
{
    struct Case {
        const char* name;
        uint32_t mode, block, size, effective;
        bool last;
        uint32_t sides;
    };
    const Case cases[] = {
        {"mode 3 last block without its padding", 3, 4096, 2000, 2000, true, 0},
        {"mode 3 padding cut short", 3, 16, 19, 8, true, 0},
        {"mode 3 padding whole", 3, 16, 20, 8, true, 4},
        {"effective size past the payload", 1, 8, 24, 400, false, 8},
        {"effective size past the last payload", 1, 8, 24, 400, true, 12},
        {"odd last payload", 1, 8, 33, 33, true, 16},
        {"less than a pair", 1, 8, 15, 15, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes payload = Side(c.size, 3);  // exact size: ASan sees any read past it
        CDeInterleave split(c.block, c.mode, false);
        EXPECT_EQ(split.Split(payload.data(), c.size, c.effective, c.last), c.sides);
    }
}

// Bytes of an unfinished pair wait for the next data packet, but not past
// any other packet.
TEST(DeInterleave, ResetDropsAnUnfinishedPair)
{
    const Bytes payload = Side(24, 5);
    CDeInterleave split(8, 1, false);
    EXPECT_EQ(split.Split(payload.data(), 12, 12, false), 0u);
    split.Reset();
    ASSERT_EQ(split.Split(payload.data() + 12, 12, 12, true), 6u);
    EXPECT_TRUE(Bytes(split.Front(), split.Front() + 6) == Bytes(payload.begin() + 12, payload.begin() + 18));
}
