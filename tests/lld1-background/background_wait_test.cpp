// GetBackgroundRaster waiting for the job's background step on another
// thread, woken by the step's end or by the failure path, then the job ended
// by EndScanJob or TerminateDriver.
#include <sched.h>

#include <thread>

#include "BackgroundBench.h"

namespace {

using bench::Bytes;
using bench::Repeat;

// A job whose set-up runs on its own thread once a caller waits: the job
// set-up against the emulated scanner, or only the failure path's hand-over.
struct WaitingJob {
    // When true, the worker only calls CompleteBackground, so the waiter wakes although no raster
    // was stored. Set it before Start, because the worker reads it on its own thread.
    static inline bool failurePath = false;
    static inline unsigned starts = 0, ends = 0;
    static inline tagScanParameter derived{};
    static inline std::thread worker;
    // Static storage, because the worker still passes them to IOThreadJobSetUp after Start has
    // returned.
    static inline uint8_t window[79], tables[128];

    static bool CallerWaits()
    {
        LockQxMutex(&mutexBackgroundVars);
        const bool waits = blAPWaitingBackground != 0;
        UnlockQxMutex(&mutexBackgroundVars);
        return waits;
    }
    static bool Start()
    {
        ++starts;
        gNewScanParameter = derived;
        // Reset before the worker exists. A reset after the thread started could wipe out the
        // completion the caller is waiting for.
        ResetBackgroundEvent();
        blAPJobWorking = 1;
        worker = std::thread([] {
            while (!CallerWaits())
                sched_yield();
            if (failurePath)
                CompleteBackground();
            else
                IOThreadJobSetUp(derived, window, tables);
        });
        return true;
    }
    static bool End()
    {
        ++ends;
        // Joins before the working flag is cleared, so the job never looks finished while its
        // set-up still runs. The joinable test lets End run without a worker.
        if (worker.joinable())
            worker.join();
        blAPJobWorking = 0;
        return true;
    }
};

class Wait : public bench::BackgroundBench {
protected:
    void SetUp() override
    {
        BackgroundBench::SetUp();
        // Only the start and end of the job are replaced; the page steps stay the driver's own.
        gScanJobSteps = {WaitingJob::Start, kJobFlagSteps.StartPage, kJobFlagSteps.EndPage, WaitingJob::End};
        WaitingJob::starts = WaitingJob::ends = 0;
        WaitingJob::failurePath = false;
        blScanParameterAccepted = 1;
        Plan({20});
        const tagScanParameter duplex = Gray(4);
        Job(duplex, duplex);
        WaitingJob::derived = duplex;
    }
    void TearDown() override
    {
        // A test that stops early can leave the thread joinable, and assigning to or destroying a
        // joinable std::thread ends the process.
        if (WaitingJob::worker.joinable())
            WaitingJob::worker.join();
        blScanParameterAccepted = 0;
        BackgroundBench::TearDown();
    }
    static Bytes Both()
    {
        // 64 front bytes followed by 64 rear bytes, which together fill the 128-byte buffer of the
        // tests.
        Bytes b = Repeat(FrontPlate(), 64);
        const Bytes r = Repeat(RearPlate(), 64);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    }
};

TEST_F(Wait, StartsAJobAndWaitsForItsBackground)
{
    Bytes out(128, 0xEE);
    EXPECT_EQ(GetBackgroundRaster(out.data(), 128), 1);
    EXPECT_EQ(out, Both());
    EXPECT_EQ(WaitingJob::starts, 1u);
    EXPECT_GE(log.Count("wait Background"), 1u);
    EXPECT_EQ(blAPWaitingBackground, 0);
    EXPECT_EQ(EndScanJob(), 1);
    EXPECT_EQ(WaitingJob::ends, 1u);
    EXPECT_EQ(blAPJobWorking, 0);
}

TEST_F(Wait, FindsTheJobRunning)
{
    // Starts the job by hand, so starts is already 1 and has to stay 1 through the call below.
    ASSERT_TRUE(gScanJobSteps.StartJob());
    Bytes out(128, 0xEE);
    EXPECT_EQ(GetBackgroundRaster(out.data(), 128), 1);
    EXPECT_EQ(out, Both());
    EXPECT_EQ(WaitingJob::starts, 1u) << "no second job";
    EXPECT_EQ(EndScanJob(), 1);
}

TEST_F(Wait, WokenByTheFailurePathThenTerminateDriver)
{
    WaitingJob::failurePath = true;
    Bytes out(128, 0xEE);
    // The call still returns 1 without a background; only the untouched 0xEE fill shows that
    // nothing was copied.
    EXPECT_EQ(GetBackgroundRaster(out.data(), 128), 1);
    EXPECT_EQ(out, Bytes(128, 0xEE)) << "no background stored";
    EXPECT_EQ(TerminateDriver(), 1);
    EXPECT_EQ(WaitingJob::ends, 1u);
    EXPECT_EQ(blAPJobWorking, 0);
    InitializeDbg();
}

}  // namespace
