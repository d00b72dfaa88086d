// Stops after whole pages, in batch and page mode, and a scan call without a
// callback: the stop's result, the sheets the feeder gave up to the job, and
// the sheets the next job still finds.
#include <thread>

#include "FaultRig.h"

namespace {

using Stop = long (*)(uint32_t*);

constexpr unsigned kSheets = 8;
// Pages a batch job's Front I/O pipe holds ahead of the caller's scan calls.
constexpr unsigned kAhead = 4;

enum class Ending {
    StopScanCancel,  // the last page's own stop is QXStopScan(1)
    StopJob,         // the last page's stop is QXStopScan(0), then QXStopJob
};

struct Row {
    const char* name;
    Ending ending;
    bool pageMode;
    unsigned pages;  // delivered whole before the stop
};

const Row kRows[] = {
    {"QXStopJob after 1 page, batch", Ending::StopJob, false, 1},
    {"QXStopJob after 2 pages, batch", Ending::StopJob, false, 2},
    {"QXStopScan(1) at the end of page 1, batch", Ending::StopScanCancel, false, 1},
    {"QXStopScan(1) at the end of page 2, batch", Ending::StopScanCancel, false, 2},
    {"QXStopJob after 2 pages, page mode", Ending::StopJob, true, 2},
    {"QXStopScan(1) at the end of page 1, page mode", Ending::StopScanCancel, true, 1},
};

class StopFeed : public Faults {
protected:
    // Sheets the job fed: RESERVE UNIT with link 0 (the job start's is link 2).
    unsigned SheetsFed() const
    {
        unsigned n = 0;
        for (const scansim::Record& r : dev->transcript())
            n += r.block.size() > 11 && r.block[0] == 0xE6 && r.block[11] == 0;
        return n;
    }
    // Waits until `done` holds, at most the scan-call limit.
    template <class F>
    bool WaitFor(F done) const
    {
        const auto limit = std::chrono::steady_clock::now() + waitLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool PageModeWaiting()
    {
        LockQxMutex(&item->PageModeMutex);
        const bool waiting = item->blPageModeWaiting != 0;
        UnlockQxMutex(&item->PageModeMutex);
        return waiting;
    }
    // One whole page of sheet `sheet`; the stop's result (QXStopScan with `ctrl`).
    long Page(unsigned sheet, unsigned long ctrl)
    {
        SCOPED_TRACE("sheet " + std::to_string(sheet));
        calls.clear();
        bytes.clear();
        const long stop = ScanPage(0, nullptr, ctrl);
        EXPECT_FALSE(calls.empty());
        if (!calls.empty()) {
            EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
        }
        EXPECT_TRUE(bytes == SheetBytes(sheet));
        return stop;
    }
};

TEST_F(StopFeed, WholePagesThenStop)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const rowwatch::Watchdog watchdog = Watch(row.name);
        dev->loadSheets(Sheets(kSheets));
        SCANPARAMETER_UNION p = Gray();
        if (row.pageMode)
            p.CtrlMode |= kCtrlPage;
        SetParameter(p);
        const auto base = rowwatch::Take();
        dev->clearTranscript();
        log.Mark();
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        for (unsigned page = 0; page + 1 < row.pages; ++page)
            ASSERT_EQ(Page(page, 0), 0);
        // Before the last page ends, the feeder has given what the job may
        // hold: the pages ahead in batch mode, none in page mode.
        const unsigned fed = row.pages + (row.pageMode ? 0 : kAhead);
        calls.clear();
        bytes.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = false;
        }
        ASSERT_EQ(QXStartScan(7, &handle, Record, 0), 0);
        ASSERT_TRUE(WaitEnded());
        ASSERT_TRUE(WaitFor([&] { return SheetsFed() >= fed; })) << SheetsFed() << " sheets fed";
        if (row.pageMode) {
            ASSERT_TRUE(WaitFor([&] { return PageModeWaiting(); }));
        }
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
        EXPECT_TRUE(bytes == SheetBytes(row.pages - 1));
        // A stop after whole pages is a good end.
        if (row.ending == Ending::StopScanCancel) {
            EXPECT_EQ(QXStopScan(7, &handle, 1), 0);
        } else {
            EXPECT_EQ(QXStopScan(7, &handle, 0), 0);
            EXPECT_EQ(QXStopJob(7, &handle), 0);
        }
        ExpectJobEnded();
        EXPECT_EQ(SheetsFed(), fed);
        log.ExpectLines({"IOTHREAD: " + std::to_string(fed) + " sheet(s) fed, " + std::to_string(fed - row.pages) +
                         " fed but not delivered"});
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        ExpectBaseline(base);

        // The next job scans every sheet the stop left in the feeder.
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        unsigned sheet = fed;
        while (sheet < kSheets) {
            EXPECT_EQ(Page(sheet, 0), 0);
            ++sheet;
            if (!item->dwInJob)
                break;
        }
        EXPECT_EQ(sheet, kSheets);
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        if (HasFatalFailure())
            return;
    }
}

// A scan call nobody receives is refused before the device hears of it.
TEST_F(StopFeed, NullCallbackFeedsNothing)
{
    dev->loadSheets(Sheets(2));
    SetParameter(Gray());
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    dev->clearTranscript();
    EXPECT_EQ(QXStartScan(7, &handle, nullptr, 0), QX_PARAMETER_ERROR);
    EXPECT_TRUE(dev->transcript().empty());
    EXPECT_FALSE(item->dwInJob);
    EXPECT_EQ(item->dwPagesStarted, 0u);
    // The job then scans from the first sheet.
    for (unsigned sheet = 0; sheet < 2; ++sheet)
        EXPECT_EQ(Page(sheet, 0), 0);
    ExpectJobEnded();
    EXPECT_EQ(QXStopJob(0, &handle), 0);
}

}  // namespace
