// DoCancel from another thread while whole jobs start, run their pages and
// end over the scripted IO thread: simplex batch jobs and duplex sheets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "JobRig.h"

namespace jobrig {
namespace {

class JobCancel1 : public JobRig {
protected:
    // Jobs until `jobs` have ended, each page started and stopped in turn,
    // while another thread cancels.
    void RunJobs(unsigned jobs)
    {
        std::atomic<bool> stop{false};
        std::thread canceller([&] {
            unsigned n = 0;
            while (!stop.load()) {
                if (++n % 64 == 0)
                    DoCancel();
                // Not a wait: the spin is the stress, a cancel landing
                // anywhere in the jobs' starts, pages and ends.
                std::this_thread::yield();
            }
        });
        for (unsigned job = 0; job < jobs; ++job) {
            Script({Fill(2000, record.ScanMethod == 4)});
            unsigned pages = 0;
            do {
                ASSERT_EQ(StartScan(), 1);
                StopScan();
                ASSERT_LT(++pages, 100u);
            } while (blAPJobWorking);
            ExpectNothingLeft();
        }
        stop.store(true);
        canceller.join();
    }
};

TEST_F(JobCancel1, SimplexBatchJobs)
{
    record.EnableBatchScan = 1;
    record.byPagesThisJob = 4;
    Keep(record);
    RunJobs(60);
}

TEST_F(JobCancel1, DuplexSheets)
{
    record.ScanMethod = 4;
    record.EnableBatchScan = 1;
    record.byPagesThisJob = 6;
    Keep(record);
    RunJobs(60);
}

}  // namespace
}  // namespace jobrig
