// Two threads on one device handle: the device exports serialise on the
// item's service lock; QXStopJob never waits for it.
#include <gtest/gtest.h>

#include <thread>

#include "SimBench.h"

namespace {

class Threads : public bench::Fixture {};

TEST_F(Threads, TwoThreadsOnOneHandle)
{
    Plug().addImprinter();
    ASSERT_EQ(QXInitializeDriver(1), 0);
    uint32_t handle = 0;
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    auto work = [&](bool reinitialize) {
        for (int i = 0; i < 40; ++i) {
            uint32_t h = handle;
            void* ability = nullptr;
            EXPECT_EQ(QXDeviceStatus(0, &h), 0);
            EXPECT_EQ(QXGetDeviceAbility(0, &h, &ability), 0);
            EXPECT_EQ(QXStopJob(0, &h), 0);
            if (reinitialize)
                EXPECT_EQ(QXInitializeDevice(0, nullptr, &h), 0);
            else
                EXPECT_EQ(QXTerminateDevice(0, &h), 0);
            QXMemFree(nullptr, ability);
        }
    };
    std::thread a(work, true), b(work, false);
    a.join();
    b.join();
}

}  // namespace
