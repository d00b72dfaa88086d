// What a thread plan row says of each pipe a job makes: its logged name, the
// sizes it is made with and the slots it fills; and the lookup of a plan row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DbgPrint.h"

// Sizes a pipe is made with (minimum, maximum).
enum PipeSizeClass : uint8_t {
    kSizeIO,        // io-min, io-max
    kSizeRearPage,  // rear-page, rear-page
    kSizeRead,      // read-min, read-max
    kSizeReadIO,    // read-min, io-max
};

struct PlanPipe {
    const char* name;  // as logged: "  Allocate <name> pipe (size: ...)"
    PipeSizeClass size;
    uint32_t slots;  // bit of every slot the pipe fills
};

// The slot bits of the given slots of a generation's slot enum.
template <class Slot, class... More>
constexpr uint32_t PlanSlots(Slot first, More... more)
{
    return ((1u << first) | ... | (1u << more));
}

// The sizes of a job's pipes.
struct PlanPipeSizeSet {
    int64_t ioMin, ioMax, rearPage, readMin, readMax;
};

// The two sizes of a pipe of the class.
void PlanPipeSizes(const PlanPipeSizeSet& sizes, PipeSizeClass size, long long* minSize, long long* maxSize);

// The row of `plan` in a table of rows with a `plan` field, or null.
template <class Row, size_t N>
const Row* FindPlanRow(const Row (&rows)[N], unsigned plan)
{
    for (const Row& row : rows)
        if (row.plan == plan)
            return &row;
    return nullptr;
}

// Makes the pipes of a plan row in its order: logs each with its sizes, then
// `make(k, spec, minSize, maxSize)` builds and keeps the k-th.
template <class Row, class Make>
void CreatePlanPipes(const Row& row, const PlanPipeSizeSet& sizes, Make make)
{
    for (unsigned k = 0; k < row.pipeCount; ++k) {
        const PlanPipe& spec = row.pipes[k];
        long long minSize = 0, maxSize = 0;
        PlanPipeSizes(sizes, spec.size, &minSize, &maxSize);
        DbgPrintf(1, "  Allocate %s pipe (size: %lld-%lld) ", spec.name, minSize, maxSize);
        make(k, spec, minSize, maxSize);
    }
}
