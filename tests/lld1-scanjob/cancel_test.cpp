// DoCancel from a second thread while the caller's thread starts and ends
// pages over the job steps that move only the job flags.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DbgPrint.h"
#include "DriverLog.h"
#include "ScanJob.h"
#include "DriverExports.h"

namespace {

TEST(ScanJobCancel, FromAnotherThreadWhilePagesStartAndEnd)
{
    ASSERT_TRUE(bench::DriverLog::Prepare()) << "run through private-mounts.sh";
    ASSERT_EQ(InitializeDriver(), 1);
    gScanJobSteps = kJobFlagSteps;
    // Only the pointers are tested by the exports used here.
    pIo = reinterpret_cast<IoObject*>(0x1000);
    pScanner = reinterpret_cast<CScanner*>(0x2000);
    blScanParameterAccepted = 1;

    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        while (!stop.load())
            DoCancel();
    });
    for (unsigned i = 0; i < 2000; ++i) {
        ASSERT_EQ(StartScan(), 1);
        ASSERT_EQ(StopScan(), 1);
        ASSERT_EQ(blAPJobWorking, 0);
    }
    stop.store(true);
    canceller.join();
    // After the job end no cancel is pending and no page counts.
    EXPECT_EQ(blCancelFlag, 0);
    EXPECT_EQ(dwScanningPage, 0u);
    DoCancel();
    EXPECT_EQ(blCancelFlag, 0);

    pIo = nullptr;
    pScanner = nullptr;
    blScanParameterAccepted = 0;
    TerminateDriver();
    bench::DriverLog::Remove();
}

}  // namespace
