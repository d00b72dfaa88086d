// Thread, lock and byte-order wrappers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ByteOrder.h"
#include "QxThread.h"

// Tests the byte-order helpers and the thread, mutex, condition and critical-section wrappers. The
// swap checks cover values and in-place fields. The thread checks share one Handoff between two
// producers and the main thread: the critical section guards the counter, while the mutex and
// condition guard the value and its ready flag.
TEST(ByteOrder, SwapsValuesAndUnalignedFields)
{
    EXPECT_EQ(DeviceToHostWORD(0x3412), 0x1234);
    EXPECT_EQ(DeviceToHostDWORD(0x44332211u), 0x11223344u);

    // Fields start at bytes + 1 of an 8-aligned array, so each pointer is odd and the in-place
    // swaps run on misaligned data. Results are read with memcpy, which needs no alignment.
    alignas(8) uint8_t bytes[1 + 8] = {0, 0x12, 0x34};
    DeviceToHostWORDPtr(reinterpret_cast<uint16_t*>(bytes + 1));
    uint16_t w;
    std::memcpy(&w, bytes + 1, 2);
    EXPECT_EQ(w, 0x1234) << "bytes 12 34 read big-endian";

    const uint8_t dword[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(bytes + 1, dword, 4);
    DeviceToHostDWORDPtr(reinterpret_cast<uint32_t*>(bytes + 1));
    uint32_t d;
    std::memcpy(&d, bytes + 1, 4);
    EXPECT_EQ(d, 0x11223344u);

    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t out[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    std::memcpy(bytes + 1, in, 8);
    DeviceToHostQWORDPtr(bytes + 1);
    EXPECT_EQ(std::memcmp(bytes + 1, out, 8), 0);
}

namespace {
struct Handoff {
    QxMutex mutex;
    QxCondition cond;
    QxCriticalSection cs;
    int value = 0;
    bool ready = false;
    int counter = 0;
};

void* Producer(void* arg)
{
    auto* h = static_cast<Handoff*>(arg);
    // Two producers add 1000 each, so a total below 2000 means lost increments.
    for (int i = 0; i < 1000; ++i) {
        EnterQxCriticalSection(&h->cs);
        ++h->counter;
        LeaveQxCriticalSection(&h->cs);
    }
    LockQxMutex(&h->mutex);
    // Both fields change under the mutex, so a waiter that sees ready also sees 42.
    h->value = 42;
    h->ready = true;
    SignalQxCondition(&h->cond);
    UnlockQxMutex(&h->mutex);
    return nullptr;
}

void* Exiter(void* arg)
{
    *static_cast<int*>(arg) = 7;
    // There is no return statement after this call, so it must not come back.
    ExitQxThread();
}
}  // namespace

TEST(Threads, CreateWaitSignalAndForget)
{
    Handoff h;
    ASSERT_TRUE(CreateQxMutex(&h.mutex));
    ASSERT_TRUE(CreateQxCondition(&h.cond));
    ASSERT_TRUE(CreateQxCriticalSection(&h.cs));

    QxThread threads[2];
    for (auto& t : threads) {
        InitialInvalidQxThread(&t);
        EXPECT_FALSE(IsValidQxThread(&t));
        // A non-zero start value makes the clearing visible.
        unsigned long id = 0xdead;
        ASSERT_TRUE(CreateQxThread(&t, Producer, &h, &id));
        EXPECT_EQ(id, 0u) << "the id word is cleared";
        EXPECT_TRUE(IsValidQxThread(&t));
    }
    LockQxMutex(&h.mutex);
    // The loop covers a signal sent before the wait began, and spurious wake-ups.
    while (!h.ready)
        WaitQxCondition(&h.cond, &h.mutex);
    EXPECT_EQ(h.value, 42);
    UnlockQxMutex(&h.mutex);
    for (auto& t : threads) {
        EXPECT_TRUE(WaitQxThread(&t));
        EXPECT_TRUE(DestroyQxThread(&t));
        EXPECT_FALSE(IsValidQxThread(&t));
    }
    EXPECT_EQ(h.counter, 2000);

    int marker = 0;
    QxThread t;
    ASSERT_TRUE(CreateQxThread(&t, Exiter, &marker, nullptr));
    EXPECT_TRUE(WaitQxThread(&t));
    EXPECT_EQ(marker, 7);

    EXPECT_EQ(GetCurrentQxThreadId(), static_cast<unsigned long>(pthread_self()));
    EXPECT_EQ(GetCurrentQxProcessId(), static_cast<unsigned long>(getpid()));
    EXPECT_TRUE(DestroyQxCriticalSection(&h.cs));
    EXPECT_TRUE(DestroyQxCondition(&h.cond));
    EXPECT_TRUE(DestroyQxMutex(&h.mutex));
}
