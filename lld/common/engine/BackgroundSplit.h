// Background lines of a feeder job, the steps both generations share: how a
// duplex mode's background is read, the block deal of one read of both sides
// into a front and a rear half, and each half through its side's chain into
// the stored side. Stores, reuse keys and padding stay with each generation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ImageProcess.h"

// How the background of a duplex mode is read. Each generation keeps a table
// of these by duplex mode; a mode past its table has no settled plan.
enum class BackgroundReadPlan : uint8_t {
    kTwoReads,        // one read per side, front then rear
    kSideBlocks,      // one read of both sides, a side per block
    kUnitOrSideLines, // one read in blocks of the model's unit: lines when its flag is 1, else a side
    kUnitOrBytes,     // one read in blocks of the model's unit: lines when its flag is 1, else bytes
};

// The plan of duplex mode `mode` in `table`; false for an unsettled mode.
template <size_t N>
bool FindBackgroundReadPlan(const BackgroundReadPlan (&table)[N], unsigned mode, BackgroundReadPlan* plan)
{
    if (mode >= N)
        return false;
    *plan = table[mode];
    return true;
}

// Bytes of one block of an interleaved read of `plan`, from the model's unit
// and its flag, the raw line and the raw side in bytes. 0 when the plan reads
// the sides apart or the block would not advance (a unit or a line of 0).
uint64_t BackgroundBlockBytes(BackgroundReadPlan plan, uint8_t unitFlag, uint32_t unit, uint64_t lineBytes,
                              uint64_t sideBytes);

// Deals the 2 x `side` bytes of `read` out in blocks of `block` bytes,
// alternately to `front` and `rear`, front first; each half's last block is
// what remains of that half (the device's last pair holds what is left of
// each side), so each half gets its `side` bytes. False for a block of 0
// (nothing written).
bool DealBackgroundBlocks(const uint8_t* read, size_t side, size_t block, uint8_t* front, uint8_t* rear);

// One half of `size` raw bytes through `chain` (none: unchanged) into a side
// of `length` bytes: the result cut to the side, a shorter result followed by
// zeros. False when the chain fails (the side is left as it was).
bool DeliverBackgroundHalf(CImageProcess* chain, uint8_t* half, uint32_t size, uint8_t* side, uint32_t length);

struct BackgroundHalves {
    uint8_t* front;
    uint8_t* rear;  // null when one side was read
    uint32_t size;  // raw bytes of each half
};

struct BackgroundSides {
    uint8_t* front;
    uint8_t* rear;    // null when the client takes one side
    uint32_t length;  // bytes of each side
};

// The halves into the client's sides: with `rearOnly` (both sides read for a
// rear-only client) the rear half through the front chain into the front
// side; else the front half into the front side and, when both exist, the
// rear half through the rear chain into the rear side. False when a chain
// fails or the rear half is missing.
bool DeliverBackground(const BackgroundHalves& halves, CImageProcess* frontChain, CImageProcess* rearChain,
                       const BackgroundSides& sides, bool rearOnly);
