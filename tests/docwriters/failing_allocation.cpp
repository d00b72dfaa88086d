// Preloaded into a program (LD_PRELOAD): its FAIL_ALLOCATION-th allocation
// through operator new, counted from its start, fails once; at its end it
// says on standard error whether one did.
#include "FailingAllocation.h"

#include <unistd.h>

namespace {

struct Sweep {
    Sweep()
    {
        if (const char* nth = std::getenv("FAIL_ALLOCATION"))
            gFailNth = std::atol(nth);
    }
    ~Sweep()
    {
        static const char message[] = "failing_allocation: one allocation failed\n";
        if (gFailed) {
            [[maybe_unused]] const ssize_t written = ::write(2, message, sizeof message - 1);
        }
    }
} sweep;

} // namespace
