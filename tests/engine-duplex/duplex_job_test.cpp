// Whole two-sided jobs through the exports against the emulated scanner:
// every duplex transfer mode, each side in its own scan call.
#include "ScanJobFixture.h"

namespace {

using Codes = std::vector<int64_t>;

SCANPARAMETER_UNION Duplex(uint16_t jobPages = 0)
{
    SCANPARAMETER_UNION p = ScanJob::Gray();
    p.ScanMethod = kMethodFeederDuplex;
    p.JobPages = jobPages;
    return p;
}

std::vector<scansim::Sheet> TwoSided(unsigned n)
{
    std::vector<scansim::Sheet> sheets;
    for (unsigned i = 0; i < n; ++i)
        sheets.push_back({scansim::SheetSide::noise(ScanJob::kPage, 100 + i),
                          scansim::SheetSide::noise(ScanJob::kPage, 200 + i)});
    return sheets;
}

// Interleaved modes in blocks of 8 lines.
void Mode(scansim::Device* dev, uint8_t mode, double bytesPerSecond = 0)
{
    scansim::ScanSetup setup;
    setup.bytesPerSecond = bytesPerSecond;
    setup.duplexMode = mode;
    setup.interleaveLines = 8;
    dev->setScanSetup(setup);
}

// Three sheets in the duplex transfer modes: front and rear pages whole and
// in order, one per scan call (a pass in modes 4 and 5); the last ends the job.
TEST_F(ScanJob, DuplexModesThreeSheets)
{
    for (uint8_t mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Mode(dev, mode);
        const std::vector<scansim::Sheet> sheets = TwoSided(3);
        dev->loadSheets(sheets);
        SetParameter(Duplex());
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        for (unsigned page = 0; page < 6; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            calls.clear();
            bytes.clear();
            // Whole pages, and blocks of 7 lines (a block ends off the page's end).
            ASSERT_EQ(ScanPage(page % 3 ? kPixels * 7 : 0), 0);
            const scansim::SheetSide& side = page % 2 ? sheets[page / 2].rear : sheets[page / 2].front;
            EXPECT_EQ(bytes.size(), side.samples.size());
            EXPECT_TRUE(bytes == side.samples);
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
        }
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }
}

// JobPages 3: three pages; the device feeds two sheets.
TEST_F(ScanJob, DuplexJobPagesThree)
{
    for (uint8_t mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Mode(dev, mode);
        dev->loadSheets(TwoSided(3));
        SetParameter(Duplex(3));
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        // The job ends with its third page, the rear of sheet 2 (two-sided
        // modes) or its front pass (modes 4 and 5) unread.
        for (unsigned page = 0; page < 3; ++page)
            ASSERT_EQ(ScanPage(0), 0) << page;
        ExpectJobEnded();
        EXPECT_EQ(dev->sheetsLeft(), 1u);
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }
}

// A cancel from the callback in every mode ends the job without a hang (a
// slow device, so that the cancel meets the sheet).
TEST_F(ScanJob, DuplexCancel)
{
    for (uint8_t mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Mode(dev, mode, 400000);
        dev->loadSheets(TwoSided(3));
        SetParameter(Duplex());
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        calls.clear();
        results = {2};
        EXPECT_EQ(ScanPage(kPixels), QX_READ_ABORT);
        EXPECT_EQ(calls.size(), 1u);
        ExpectJobEnded();
        results.clear();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }
}

}  // namespace
