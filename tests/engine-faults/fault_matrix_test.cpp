// Faults met by whole jobs through the exports against the emulated scanner,
// one row each, in simplex and the duplex transfer modes 0, 1 and 7: the
// statuses of each delivery and stop, the pages before the fault whole, and
// threads and descriptors back where they were once the job is over.
#include "FaultRig.h"

namespace {

// A fault on one page of a job of three sheets.
struct Row {
    const char* name;
    uint16_t ascq;        // event mid-page (0: none)
    uint16_t end;         // the page's end condition (0: a plain page end)
    uint32_t extParam0;
    Codes codes;          // the last delivery of the faulted page
    long stop;            // QXStopScan after it
    bool jobGoesOn;       // the following pages are scanned
    std::vector<int> modes;
};

const Row kRows[] = {
    {"jam mid-page", 0x8001, 0, 0, {QX_PAPER_JAM}, QX_PAPER_JAM, false, {kSimplex, 0, 1, 7}},
    {"double feed as message", 0x8005, 0, 0, {QX_MULTI_FEED, QX_END_OF_PAGE}, 0, true, {kSimplex}},
    {"skew as message", 0x801C, 0, 1 << 6, {QX_SKEW, QX_END_OF_PAGE}, 0, true, {kSimplex}},
    {"skew as status", 0x801C, 0, 0, {QX_SKEW}, QX_SKEW, false, {kSimplex, 0, 1, 7}},
    {"blank page", 0, 0x8021, 0, {QX_BLANK_PAGE, QX_END_OF_PAGE}, 0, true, {kSimplex, 7}},
};

TEST_F(Faults, PageFaults)
{
    constexpr unsigned kFaultPage = 2;
    for (const Row& row : kRows) {
        for (int mode : row.modes) {
            const std::string name = std::string(row.name) + ", mode " + std::to_string(mode);
            SCOPED_TRACE(name);
            Watchdog watchdog(name);
            Mode(mode);
            std::vector<scansim::Sheet> sheets = Pages(3);
            scansim::SheetSide& faulted = Side(sheets, mode, kFaultPage);
            if (row.ascq)
                faulted.events.push_back({kPage / 2, row.ascq, 0});
            if (row.end)
                faulted.end = row.end;
            dev->loadSheets(sheets);
            SetParameter(Parameters(mode, row.extParam0));
            const size_t threads = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");
            ASSERT_EQ(QXStartJob(0, &handle), 0);
            const unsigned pages = mode == kSimplex ? 3 : 6;
            for (unsigned page = 0; page < pages; ++page) {
                SCOPED_TRACE("page " + std::to_string(page));
                calls.clear();
                bytes.clear();
                const long stop = ScanPage(0);
                ASSERT_FALSE(calls.empty());
                if (page != kFaultPage) {
                    EXPECT_EQ(stop, 0);
                    EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
                    EXPECT_TRUE(bytes == Side(sheets, mode, page).samples);
                    continue;
                }
                EXPECT_EQ(calls.back().codes, row.codes);
                EXPECT_EQ(stop, row.stop);
                if (!row.jobGoesOn)
                    break;
            }
            ExpectJobEnded();
            EXPECT_EQ(QXStopJob(0, &handle), 0);
            ExpectBaseline(threads, fds);
        }
    }
}

// No paper at the start: the scan call refuses with nothing started.
TEST_F(Faults, NoPaperAtStart)
{
    for (int mode : {kSimplex, 0, 1, 7}) {
        SCOPED_TRACE(mode);
        Watchdog watchdog("no paper, mode " + std::to_string(mode));
        Mode(mode);
        SetParameter(Parameters(mode, 0));
        const size_t threads = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        calls.clear();
        EXPECT_EQ(QXStartScan(7, &handle, Record, 0), QX_NO_PAPER);
        EXPECT_TRUE(calls.empty());
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        ExpectBaseline(threads, fds);
    }
}

// Cancels mid-page, on a device slow enough for them to meet the page: the
// stop reports the cancel, the job ends, nothing is left behind.
TEST_F(Faults, Cancels)
{
    struct Cancel {
        const char* name;
        long (*stop)(uint32_t*);
    };
    const Cancel cancels[] = {
        {"QXStopScan(1) on a second thread", [](uint32_t* h) { return QXStopScan(7, h, 1); }},
        {"QXStopJob on a second thread", [](uint32_t* h) { return QXStopJob(7, h); }},
    };
    static std::atomic<bool> delivered;
    for (const Cancel& cancel : cancels) {
        for (int mode : {kSimplex, 0, 1, 7}) {
            const std::string name = std::string(cancel.name) + ", mode " + std::to_string(mode);
            SCOPED_TRACE(name);
            Watchdog watchdog(name);
            scansim::ScanSetup setup;
            setup.duplexMode = static_cast<uint8_t>(mode == kSimplex ? 0 : mode);
            setup.interleaveLines = 8;
            setup.bytesPerSecond = 400000;
            dev->setScanSetup(setup);
            dev->loadSheets(Pages(3));
            SetParameter(Parameters(mode, 0));
            const size_t threads = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");
            ASSERT_EQ(QXStartJob(0, &handle), 0);
            delivered = false;
            onCall = [](ScanJob*) { delivered = true; };
            ASSERT_EQ(QXStartScan(7, &handle, Record, kPixels), 0);
            while (!delivered)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            long stopped = 0;
            std::thread([&] { stopped = cancel.stop(&handle); }).join();
            onCall = nullptr;
            EXPECT_EQ(stopped, QX_READ_ABORT);
            ExpectJobEnded();
            QXStopScan(7, &handle, 0);
            EXPECT_EQ(QXStopJob(0, &handle), 0);
            ExpectBaseline(threads, fds);
        }
    }
}

}  // namespace
