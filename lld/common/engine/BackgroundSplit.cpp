/*
 * Takes one raw background read of both sides apart and brings each side into its destination
 * buffer. The block size worked out from the plan drives the deal, which fills a front and a rear
 * half in turn; each half then runs through its image chain and is cut or zero-filled to the
 * side's length. No state is kept between calls, and the caller owns the buffers.
 */
#include "BackgroundSplit.h"

#include <algorithm>
#include <cstring>

uint64_t BackgroundBlockBytes(BackgroundReadPlan plan, uint8_t unitFlag, uint32_t unit, uint64_t lineBytes,
                              uint64_t sideBytes)
{
    switch (plan) {
    case BackgroundReadPlan::kTwoReads:
        return 0;
    case BackgroundReadPlan::kSideBlocks:
        return sideBytes;
    case BackgroundReadPlan::kUnitOrSideLines:
        return unitFlag == 1 ? uint64_t(unit) * lineBytes : sideBytes;
    case BackgroundReadPlan::kUnitOrBytes:
        return unitFlag == 1 ? uint64_t(unit) * lineBytes : unit;
    }
    return 0;
}

bool DealBackgroundBlocks(const uint8_t* read, size_t side, size_t block, uint8_t* front, uint8_t* rear)
{
    if (block == 0)
        return false;
    uint8_t* half[2] = {front, rear};
    size_t filled[2] = {0, 0};
    // A full half takes nothing: what follows is the other half's.
    for (size_t at = 0, n = 0; at < 2 * side; ++n) {
        const size_t s = n % 2;
        // With side 10 and block 4 the takes are 4, 4, 4, 4, 2, 2: the last pair shrinks to what
        // each half still lacks, so neither is overrun.
        const size_t take = std::min(block, side - filled[s]);
        std::memcpy(half[s] + filled[s], read + at, take);
        filled[s] += take;
        at += take;
    }
    return true;
}

bool DeliverBackgroundHalf(CImageProcess* chain, uint8_t* half, uint32_t size, uint8_t* side, uint32_t length)
{
    uint8_t* result = half;
    uint32_t resultSize = size;
    if (chain && !chain->Process(half, size, &result, &resultSize))
        return false;
    const uint32_t n = std::min(resultSize, length);
    // Without a chain the result is the half itself, which may overlap the side, hence memmove.
    std::memmove(side, result, n);
    std::memset(side + n, 0, length - n);
    return true;
}

bool DeliverBackground(const BackgroundHalves& halves, CImageProcess* frontChain, CImageProcess* rearChain,
                       const BackgroundSides& sides, bool rearOnly)
{
    if (rearOnly)
        return halves.rear && DeliverBackgroundHalf(frontChain, halves.rear, halves.size, sides.front, sides.length);
    if (!DeliverBackgroundHalf(frontChain, halves.front, halves.size, sides.front, sides.length))
        return false;
    return !sides.rear || !halves.rear ||
           DeliverBackgroundHalf(rearChain, halves.rear, halves.size, sides.rear, sides.length);
}
