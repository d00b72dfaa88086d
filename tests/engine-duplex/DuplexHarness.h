// Shared by the duplex tests: the worker harness and a file-size limit that
// makes a file-ring pipe unable to grow.
#pragma once

#include "../engine-threads/WorkerHarness.h"
#include "../lld-common/FileSizeLimit.h"

// `n` bytes of `b` from `from` on.
inline harness::Bytes Slice(const harness::Bytes& b, size_t from, size_t n)
{
    return harness::Bytes(b.begin() + from, b.begin() + from + n);
}

