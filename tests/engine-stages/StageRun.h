// Running image stages as one-stage chains in tests: random lines, a run of
// one block, a run in cuts and the allocation-failure sweep.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "ChainAllocations.h"
#include "ImageProcess.h"

namespace stage_run {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kWidths[] = {1, 7, 8, 2551};
inline constexpr uint32_t kLines = 5;

inline Bytes Random(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Runs `in` through a one-stage chain; the chain's status when it fails.
inline int32_t RunStage(uint32_t id, void* record, const Bytes& in, Bytes* out)
{
    CImageProcess chain;
    CImageProcess_InitializeParameter step = {id, record};
    if (!chain.Initialize(1, &step))
        return chain.lStatus;
    Bytes copy = in;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!chain.Process(copy.data(), static_cast<uint32_t>(copy.size()), &data, &size))
        return chain.lStatus;
    out->assign(data, data + size);
    return 0;
}

// Runs the stage once to count its allocations, then fails each in turn:
// every failure is reported as -2006 and leaves nothing allocated.
inline void ExpectEveryAllocationFailureReported(uint32_t id, void* record, const Bytes& in)
{
    Bytes out;
    const long live = ImageProcessLiveBlocks();
    const unsigned before = ImageProcessAllocationCalls();
    ASSERT_EQ(RunStage(id, record, in, &out), 0) << id;
    const unsigned calls = ImageProcessAllocationCalls() - before;
    for (unsigned n = 1; n <= calls; ++n) {
        SCOPED_TRACE(testing::Message() << id << " allocation " << n);
        ImageProcessFailAllocation(n);
        EXPECT_EQ(RunStage(id, record, in, &out), -2006);
        ImageProcessFailAllocation(0);
        EXPECT_EQ(ImageProcessLiveBlocks(), live);
    }
}

// Status of a one-stage chain given a block of `size` bytes behind a single
// byte: a stage must reserve its output before it reads anything.
inline int32_t StatusOfHugeBlock(uint32_t id, void* record, uint32_t size)
{
    CImageProcess chain;
    CImageProcess_InitializeParameter step = {id, record};
    if (!chain.Initialize(1, &step))
        return chain.lStatus;
    uint8_t byte = 0;
    uint8_t* out = nullptr;
    uint32_t outSize = 0;
    chain.Process(&byte, size, &out, &outSize);
    return chain.lStatus;
}

// Feeds `in` in blocks of the given line counts (the rest in one block).
inline Bytes RunInCuts(CImageProcess& chain, const Bytes& in, uint32_t line, const std::vector<uint32_t>& cuts)
{
    Bytes all, copy = in;
    size_t at = 0;
    for (size_t i = 0; at < copy.size(); ++i) {
        const size_t n = i < cuts.size() ? std::min<size_t>(cuts[i] * size_t(line), copy.size() - at) : copy.size() - at;
        uint8_t* data = nullptr;
        uint32_t size = 0;
        EXPECT_TRUE(chain.Process(copy.data() + at, static_cast<uint32_t>(n), &data, &size));
        all.insert(all.end(), data, data + size);
        at += n;
    }
    return all;
}

}  // namespace stage_run
