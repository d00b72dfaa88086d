// What a thread plan row says of each pipe a job makes: its logged name, the
// sizes it is made with and the slots it fills; and the lookup of a plan row.
#pragma once

#include <cstddef>
#include <cstdint>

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
