// Whole scan jobs through the exports: pages to the callback, the page and
// job ends, the stops.
#include "ScanJobFixture.h"

#include <thread>

namespace {

using Codes = std::vector<int64_t>;

// Three sheets, page by page in whole pages and in blocks: each page equals
// the emulated sheet; the third stop ends the job, the next scan finds no paper.
TEST_F(ScanJob, SimplexJob)
{
    for (unsigned block : {0u, kPixels, 7u}) {
        SCOPED_TRACE(block);
        dev->loadSheets(Sheets(3));
        SetParameter(Gray());
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        for (unsigned page = 0; page < 3; ++page) {
            SCOPED_TRACE(page);
            calls.clear();
            bytes.clear();
            EXPECT_EQ(ScanPage(block), 0);
            EXPECT_EQ(bytes, SheetBytes(page));
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
            for (size_t i = 0; i + 1 < calls.size(); ++i)
                EXPECT_TRUE(calls[i].codes.empty());
            EXPECT_EQ(item->dwInJob != 0, page < 2);
            ImageInformation* info = nullptr;
            ASSERT_EQ(QXRequestImageInfo(0, &handle, &info), 0);
            EXPECT_EQ(info->Width, kPixels);
            EXPECT_EQ(info->Height, kLines);
            EXPECT_EQ(info->ImageSize, kPage);
            QXMemFree(nullptr, info);
        }
        ExpectJobEnded();
        long started = 0;
        EXPECT_EQ(ScanPage(block, &started), QX_NO_PAPER);
        EXPECT_EQ(started, QX_NO_PAPER);
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }
}

}  // namespace

namespace {

// A device that takes a while per sheet, so that a cancel meets the job.
void Slow(scansim::Device* dev)
{
    scansim::ScanSetup setup;
    setup.bytesPerSecond = 400000;
    dev->setScanSetup(setup);
}

// The callback's 2 cancels: no further callback, the stop reports the
// cancel and ends the job.
TEST_F(ScanJob, CancelFromCallback)
{
    Slow(dev);
    dev->loadSheets(Sheets(6));
    SetParameter(Gray());
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    results = {2};
    EXPECT_EQ(ScanPage(kPixels), QX_READ_ABORT);
    EXPECT_EQ(calls.size(), 1u);
    ExpectJobEnded();
    EXPECT_GT(dev->sheetsLeft(), 0u);
}

// A stop with cancel from a second thread while pages are delivered.
TEST_F(ScanJob, StopFromSecondThread)
{
    Slow(dev);
    dev->loadSheets(Sheets(6));
    SetParameter(Gray());
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    ASSERT_EQ(QXStartScan(7, &handle, Record, kPixels), 0);
    ASSERT_TRUE(WaitEnded() || !calls.empty());
    long stopped = 0;
    std::thread([&] { stopped = QXStopScan(7, &handle, 1); }).join();
    EXPECT_EQ(stopped, QX_READ_ABORT);
    const size_t delivered = calls.size();
    ExpectJobEnded();
    EXPECT_EQ(QXStopScan(7, &handle, 0), 0);
    EXPECT_EQ(QXStopJob(0, &handle), 0);
    EXPECT_EQ(calls.size(), delivered);
}

}  // namespace
