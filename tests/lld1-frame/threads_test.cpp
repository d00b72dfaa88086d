// The driver's three synchronisation objects while another thread cancels
// and signals and the driver starts and ends over and over.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DbgPrint.h"
#include "DriverLog.h"
#include "DriverExports.h"

namespace {

TEST(DriverObjects, UsableFromAnotherThreadAcrossStartsAndEnds)
{
    ASSERT_TRUE(bench::DriverLog::Prepare()) << "run through private-mounts.sh";
    std::atomic<bool> stop{false};
    bool done = false;  // guarded by mutexBackgroundVars

    // A cancel as the cancel call makes it, and a background hand-over signal.
    std::thread canceller([&] {
        while (!stop.load()) {
            EnterQxCriticalSection(&csScanningStatus);
            if (dwScanningPage)
                blCancelFlag = 1;
            LeaveQxCriticalSection(&csScanningStatus);
            LockQxMutex(&mutexBackgroundVars);
            SignalQxCondition(&condBackgroundComplete);
            UnlockQxMutex(&mutexBackgroundVars);
        }
    });
    std::thread waiter([&] {
        LockQxMutex(&mutexBackgroundVars);
        while (!done)
            WaitQxCondition(&condBackgroundComplete, &mutexBackgroundVars);
        UnlockQxMutex(&mutexBackgroundVars);
    });

    for (unsigned i = 0; i < 100; ++i) {
        ASSERT_EQ(InitializeDriver(), 1);
        EnterQxCriticalSection(&csScanningStatus);
        blCancelFlag = 0;
        LeaveQxCriticalSection(&csScanningStatus);
        ASSERT_EQ(TerminateDriver(), 1);
    }
    LockQxMutex(&mutexBackgroundVars);
    done = true;
    SignalQxCondition(&condBackgroundComplete);
    UnlockQxMutex(&mutexBackgroundVars);
    waiter.join();
    stop.store(true);
    canceller.join();

    // Still usable after the last end.
    EXPECT_EQ(EnterQxCriticalSection(&csScanningStatus), 0);
    EXPECT_EQ(LeaveQxCriticalSection(&csScanningStatus), 0);
    bench::DriverLog::Remove();
}

}  // namespace
