// With gCountMalloc set, malloc, calloc and realloc called by the libraries
// a writer uses (libxml2, zlib, minizip, libpng, FreeImage's pixel buffers,
// the C library's own) count toward FailingAllocation.h's gFailNth as the
// program's operator new does; the counted n-th gets null (errno ENOMEM).
// Calls from the test program's own code are not counted: its allocations
// are counted once, through operator new. Include it after
// FailingAllocation.h in one source file. Nothing under AddressSanitizer,
// which owns malloc: there only operator new fails. gOnFailedMalloc, when
// set, is called at the failed one. With gFailMinizip set, minizip's
// allocations are failed too, the one it writes into unchecked among them
// (for a child process that expects the crash).
#pragma once

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#if defined(SCAN_ASAN)
namespace {
constexpr bool kMallocCounted = false;
std::atomic<bool> gCountMalloc{false};
std::atomic<bool> gFailMinizip{false};
void (*gOnFailedMalloc)() = nullptr;
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
extern char __executable_start;
extern char etext;
}

namespace {
constexpr bool kMallocCounted = true;
std::atomic<bool> gCountMalloc{false};
std::atomic<bool> gFailMinizip{false};
void (*gOnFailedMalloc)() = nullptr;

bool FailThisMalloc(void* caller)
{
    if (!gCountMalloc.load(std::memory_order_relaxed) || gFailNth.load() <= 0)
        return false;
    if (caller >= static_cast<void*>(&__executable_start) && caller < static_cast<void*>(&etext))
        return false;
    long n = gFailNth.load();
    // minizip writes into one allocation unchecked (the central header
    // of an entry it opens): it is never failed.
    Dl_info info{};
    if (n == 1 && !gFailMinizip && dladdr(caller, &info) && info.dli_fname && std::strstr(info.dli_fname, "libminizip"))
        return false;
    while (n > 0 && !gFailNth.compare_exchange_weak(n, n - 1)) {
    }
    if (n != 1)
        return false;
    gFailed = true;
    if (gOnFailedMalloc)
        gOnFailedMalloc();
    errno = ENOMEM;
    return true;
}
}  // namespace

extern "C" void* malloc(size_t size)
{
    return FailThisMalloc(__builtin_return_address(0)) ? nullptr : __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    return FailThisMalloc(__builtin_return_address(0)) ? nullptr : __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size)
{
    return FailThisMalloc(__builtin_return_address(0)) ? nullptr : __libc_realloc(p, size);
}
#endif

namespace {
// Fails the n-th allocation from here on (none for 0), malloc counted too.
[[maybe_unused]] void failFrom(long n)
{
    gCountMalloc = n > 0;
    gFailNth = n;
}
[[maybe_unused]] void stopFailing()
{
    gFailNth = 0;
    gCountMalloc = false;
}
}  // namespace
