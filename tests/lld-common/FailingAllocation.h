// Replaces the global allocation functions of a test program: allocations
// of the one size gFailSize names fail while it is set, and with gFailNth set
// to n the n-th allocation from then on fails (once; gFailNth is then 0 and
// gFailed true). FreeImage's own allocations are not counted: it does not
// survive a failed one (a bitmap without its metadata map crashes when
// unloaded) unless gFailFreeImage is set: then its next one fails, once.
// With gFailEvery set, every allocation fails until it is cleared.
// Include it in one source file of the program.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
std::atomic<size_t> gFailSize{0};
std::atomic<long> gFailNth{0};
std::atomic<bool> gFailed{false};
std::atomic<bool> gFailFreeImage{false};
std::atomic<bool> gFailEvery{false};
bool CountedCaller(void* caller)
{
    Dl_info info{};
    return !dladdr(caller, &info) || !info.dli_fname || !std::strstr(info.dli_fname, "libfreeimage");
}
void* Allocate(size_t size, void* caller)
{
    if (size && size == gFailSize.load())
        throw std::bad_alloc();
    if (gFailEvery.load()) {
        gFailed = true;
        throw std::bad_alloc();
    }
    if (gFailFreeImage.load() && !CountedCaller(caller) && gFailFreeImage.exchange(false)) {
        gFailed = true;
        throw std::bad_alloc();
    }
    long n = gFailNth.load();
    if (n > 0 && CountedCaller(caller)) {
        while (n > 0 && !gFailNth.compare_exchange_weak(n, n - 1)) {
        }
    } else {
        n = 0;
    }
    if (n == 1) {
        gFailed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
}  // namespace
void* operator new(size_t size) { return Allocate(size, __builtin_return_address(0)); }
void* operator new[](size_t size) { return Allocate(size, __builtin_return_address(0)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size, __builtin_return_address(0));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
