// Replaces the global allocation functions of a test program: allocations
// of the one size gFailSize names fail while it is set, and with gFailNth set
// to n the n-th allocation from then on fails (once; gFailNth is then 0 and
// gFailed true). Include it in one source file of the program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> gFailSize{0};
std::atomic<long> gFailNth{0};
std::atomic<bool> gFailed{false};
void* Allocate(size_t size)
{
    if (size && size == gFailSize.load())
        throw std::bad_alloc();
    for (long n = gFailNth.load(); n > 0;)
        if (gFailNth.compare_exchange_weak(n, n - 1) && n == 1) {
            gFailed = true;
            throw std::bad_alloc();
        }
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
}  // namespace
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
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
