// Cancels met by whole jobs through the exports against a slow emulated
// scanner, one row each, in simplex and the duplex transfer modes 0, 1 and 7:
// the result of the stop that ends the job, the pages before the cancel whole
// and the cancelled page's bytes a start of the sheet's, the release that
// withdraws the sheet, and nothing of the job left behind. In page mode, a
// stop right after the next page's start, simplex and in mode 4.
#include "FaultRig.h"
#include "IOThread.h"
#include "QxThread.h"
#include "Scanner.h"
#include "WaitFor.h"
#include "WorkerPackets.h"

namespace {

using Stop = long (*)(uint32_t*);

long StopScanCancel(uint32_t* h) { return QXStopScan(7, h, 1); }
long StopJob(uint32_t* h) { return QXStopJob(7, h); }

enum class At {
    BeforeFirstPage,  // after QXStartJob, before any scan call
    JobStart,         // on a second thread while QXStartScan starts the job
    ReadLoop,         // on a second thread while the page is read
    PageModeWait,     // the I/O thread waits for the next scan call in page mode
    Callback,         // the stop called from inside the callback
    CallbackResult,   // the callback returns 2
    BetweenSheets,    // after the first sheet's pages ended
    Drain,            // on a second thread while the caller's own stop waits for the sheet's release
};

struct Cancel {
    const char* name;
    At at;
    Stop stop;
    bool feature61;  // cut the page at once and release with link 1
    long result;     // the stop that ends the job: -2010 when it cuts a page short
};

const Cancel kCancels[] = {
    {"QXStopScan(1) before the first page", At::BeforeFirstPage, StopScanCancel, true, 0},
    {"QXStopJob before the first page", At::BeforeFirstPage, StopJob, true, 0},
    {"QXStopScan(1) during the job start", At::JobStart, StopScanCancel, true, QX_READ_ABORT},
    {"QXStopJob during the job start", At::JobStart, StopJob, true, QX_READ_ABORT},
    {"QXStopScan(1) on a second thread mid-page", At::ReadLoop, StopScanCancel, true, QX_READ_ABORT},
    {"QXStopJob on a second thread mid-page", At::ReadLoop, StopJob, true, QX_READ_ABORT},
    {"QXStopScan(1) mid-page without feature 61", At::ReadLoop, StopScanCancel, false, QX_READ_ABORT},
    {"QXStopJob mid-page without feature 61", At::ReadLoop, StopJob, false, QX_READ_ABORT},
    {"QXStopScan(1) while the I/O thread waits in page mode", At::PageModeWait, StopScanCancel, true, 0},
    {"QXStopJob while the I/O thread waits in page mode", At::PageModeWait, StopJob, true, 0},
    {"QXStopScan(1) from the callback", At::Callback, StopScanCancel, true, QX_READ_ABORT},
    {"QXStopJob from the callback", At::Callback, StopJob, true, QX_READ_ABORT},
    {"callback result 2", At::CallbackResult, nullptr, true, QX_READ_ABORT},
    {"QXStopScan(1) between sheets", At::BetweenSheets, StopScanCancel, true, 0},
    {"QXStopJob between sheets", At::BetweenSheets, StopJob, true, 0},
    {"QXStopScan(1) during the page end's drain", At::Drain, StopScanCancel, true, QX_READ_ABORT},
    {"QXStopJob during the page end's drain", At::Drain, StopJob, true, QX_READ_ABORT},
};

constexpr Device_Features kFeatureCutOnCancel = 61;
constexpr uint32_t kDrainLines = 3000;

class Cancels : public Faults {
protected:
    void TearDown() override
    {
        Feature(kFeatureCutOnCancel, true);
        Faults::TearDown();
    }
    void Feature(Device_Features f, bool on)
    {
        if (!item || !item->pScanner || !item->pScanner->pFeatureBits)
            return;
        uint8_t& bits = item->pScanner->pFeatureBits[f / 8];
        bits = static_cast<uint8_t>(on ? bits | 1 << (f % 8) : bits & ~(1 << (f % 8)));
    }
    // One page in one callback: its end, its bytes, the stop's result.
    long WholePage(std::vector<scansim::Sheet>& sheets, int mode, unsigned page)
    {
        SCOPED_TRACE("page " + std::to_string(page));
        calls.clear();
        bytes.clear();
        const long stop = ScanPage(0);
        EXPECT_FALSE(calls.empty());
        if (!calls.empty()) {
            EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
        }
        EXPECT_TRUE(bytes == Side(sheets, mode, page).samples);
        return stop;
    }
    bool PageModeWaiting()
    {
        LockQxMutex(&item->PageModeMutex);
        const bool waiting = item->blPageModeWaiting != 0;
        UnlockQxMutex(&item->PageModeMutex);
        return waiting;
    }
    bool CancelSet()
    {
        QxSectionGuard guard(&item->CancelSection);
        return item->blCancel != 0;
    }
    static bool IsSheetRelease(const scansim::Record& r)
    {
        return r.block.size() > 11 && r.block[0] == 0xE7 && r.block[11] < 2;
    }
    // A model that does not cut pages on a cancel never withdraws a sheet
    // (link 1); one that does withdraws a sheet whose last image READ did
    // not reach the page's end (status 2), and may withdraw a whole one that
    // a cancel met before its release.
    void ExpectLastSheetRelease(bool cutOnCancel) const
    {
        int link = -1, lastRead = -1, readBeforeRelease = -1;
        for (const scansim::Record& r : dev->transcript()) {
            if (r.block.size() > 4 && r.block[0] == 0xA8 && r.block[3] == 0 && r.block[4] == 0)
                lastRead = r.status;
            if (IsSheetRelease(r)) {
                link = r.block[11];
                readBeforeRelease = lastRead;
            }
        }
        if (!cutOnCancel) {
            EXPECT_NE(link, 1);
        } else if (link >= 0 && readBeforeRelease != 2) {
            EXPECT_EQ(link, 1);
        }
    }
    void StartScan()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = false;
        }
        ASSERT_EQ(QXStartScan(7, &handle, Record, kPixels), 0);
    }

    static std::atomic<bool> delivered;
    static std::atomic<long> inCallback;
    static Stop callbackStop;
};
std::atomic<bool> Cancels::delivered;
std::atomic<long> Cancels::inCallback;
Stop Cancels::callbackStop;

// Each transfer mode a test, so that shards spread them.
class CancelsInMode : public Cancels, public ::testing::WithParamInterface<int> {};

TEST_P(CancelsInMode, Table)
{
    const int mode = GetParam();
    for (const Cancel& cancel : kCancels) {
        const std::string name = std::string(cancel.name) + ", mode " + std::to_string(mode);
        SCOPED_TRACE(name);
        const rowwatch::Watchdog watchdog = Watch(name);
        scansim::ScanSetup setup;
        setup.duplexMode = static_cast<uint8_t>(mode == kSimplex ? 0 : mode);
        setup.interleaveLines = 8;
        setup.bytesPerSecond = 400000;
        if (cancel.at == At::JobStart)
            setup.latency = std::chrono::milliseconds(2);
        SCANPARAMETER_UNION p = Parameters(mode, 0);
        // Sheets enough for the cancel to come while the device still feeds.
        std::vector<scansim::Sheet> sheets = Pages(cancel.at == At::BeforeFirstPage ? 3 : 8);
        if (cancel.at == At::Drain) {
            // Pages of several transfers, commands slow enough for the
            // cancel to meet the page end waiting for the sheet's release.
            setup.bytesPerSecond = 2000000;
            setup.latency = std::chrono::milliseconds(30);
            p.Length = p.LineNum = kDrainLines;
            for (unsigned i = 0; i < sheets.size(); ++i)
                sheets[i] = {scansim::SheetSide::noise(kPixels * kDrainLines, 100 + i),
                             scansim::SheetSide::noise(kPixels * kDrainLines, 200 + i)};
        }
        dev->setScanSetup(setup);
        dev->loadSheets(sheets);
        if (cancel.at == At::PageModeWait)
            p.CtrlMode |= kCtrlPage;
        SetParameter(p);
        Feature(kFeatureCutOnCancel, cancel.feature61);
        const unsigned sides = mode == kSimplex ? 1 : 2;
        const auto base = rowwatch::Take();
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        dev->clearTranscript();
        delivered = false;
        inCallback = 0;
        callbackStop = cancel.stop;
        long stopped = -1;
        bool partPage = true;  // the cancelled page is the job's first
        switch (cancel.at) {
        case At::BeforeFirstPage:
            EXPECT_EQ(cancel.stop(&handle), 0);
            EXPECT_FALSE(item->blCancel);
            for (unsigned page = 0; page < 3 * sides; ++page)
                stopped = WholePage(sheets, mode, page);
            partPage = false;
            break;
        case At::JobStart: {
            std::thread second([&] {
                while (dev->transcript().empty())
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                stopped = cancel.stop(&handle);
            });
            bytes.clear();
            StartScan();
            second.join();
            break;
        }
        case At::ReadLoop:
        case At::Drain: {
            // The page is cut: its first delivery lasts until the stop
            // ends the read-out.
            onCall = [](ScanJob* t) {
                if (delivered.exchange(true))
                    return;
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!t->item->blAPStop && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            bytes.clear();
            StartScan();
            while (!delivered)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (cancel.at == At::ReadLoop) {
                std::thread([&] { stopped = cancel.stop(&handle); }).join();
            } else {
                // The caller's stop cuts the page; the cancel comes once the
                // sheet's release has begun, before its media check ends:
                // the device holds the release until the job is cancelled.
                std::atomic<bool> releasing{false};
                dev->onCommand([&](const std::vector<uint8_t>& block) {
                    if (block.size() <= 11 || block[0] != 0xE7 || block[11] >= 2 || releasing.exchange(true))
                        return;
                    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                    while (!CancelSet() && std::chrono::steady_clock::now() < limit)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                });
                long second = -1;
                std::thread late([&] {
                    while (!releasing)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    second = cancel.stop(&handle);
                });
                stopped = QXStopScan(7, &handle, 0);
                late.join();
                dev->onCommand(nullptr);
                EXPECT_EQ(second, 0);
            }
            onCall = nullptr;
            break;
        }
        case At::Callback:
        case At::CallbackResult:
            if (cancel.at == At::CallbackResult) {
                results = {0, 2};
            } else {
                onCall = [](ScanJob* t) {
                    if (inCallback != 0 || t->calls.size() < 2)
                        return;
                    inCallback = callbackStop(&t->handle);
                    std::lock_guard<std::mutex> lock(t->mutex);
                    t->ended = true;
                    t->changed.notify_all();
                };
            }
            calls.clear();
            bytes.clear();
            StartScan();
            EXPECT_TRUE(WaitEnded());
            stopped = QXStopScan(7, &handle, 0);
            if (cancel.at == At::Callback) {
                EXPECT_EQ(inCallback, QX_DRIVER_BUSY);
            } else {
                EXPECT_EQ(calls.size(), 2u);
            }
            EXPECT_EQ(bytes.size(), 2 * kPixels);
            onCall = nullptr;
            results.clear();
            break;
        case At::BetweenSheets:
        case At::PageModeWait:
            for (unsigned page = 0; page < sides; ++page)
                EXPECT_EQ(WholePage(sheets, mode, page), 0);
            if (cancel.at == At::PageModeWait)
                while (!PageModeWaiting())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stopped = cancel.stop(&handle);
            partPage = false;
            break;
        }
        EXPECT_EQ(stopped, cancel.result);
        if (partPage) {
            const std::vector<uint8_t>& page = Side(sheets, mode, 0).samples;
            ASSERT_LE(bytes.size(), page.size());
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), page.begin()));
        }
        // A sheet the cancel cut at the device is withdrawn (in the drain
        // rows the caller's own stop cut it, before the cancel).
        ExpectLastSheetRelease(cancel.feature61 && cancel.at != At::Drain);
        ExpectJobEnded();
        EXPECT_EQ(QXStopScan(7, &handle, 0), 0);
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        ExpectBaseline(base);
        if (HasFatalFailure())
            return;
    }
}

// Page mode: the next sheet's scan call releases the I/O thread, which is held
// until the cancel of a stop that comes at once is set. It then ends the job
// without feeding that sheet: the stop returns, the page ends cancelled, and
// the next job scans the sheet that was not fed.
class NextPageStop : public Cancels, public ::testing::WithParamInterface<int> {
protected:
    void TearDown() override
    {
        pIOThreadPageModeWoken = nullptr;
        Cancels::TearDown();
    }
    static waitfor::Signal signal;
    static int phase;  // guarded by signal: 1 the I/O thread is held, 2 the cancel is set
};
waitfor::Signal NextPageStop::signal;
int NextPageStop::phase;

TEST_P(NextPageStop, StopRightAfterTheStart)
{
    const int mode = GetParam();
    const unsigned sides = mode == kSimplex ? 1 : 2;
    const rowwatch::Watchdog watchdog = Watch("stop right after the next page's start, mode " + std::to_string(mode));
    Mode(mode);
    std::vector<scansim::Sheet> sheets = Pages(3);
    dev->loadSheets(sheets);
    SCANPARAMETER_UNION p = Parameters(mode, 0);
    p.CtrlMode |= kCtrlPage;
    SetParameter(p);
    const auto base = rowwatch::Take();
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    for (unsigned page = 0; page < sides; ++page)
        ASSERT_EQ(WholePage(sheets, mode, page), 0);

    signal.Notify([] { phase = 0; });
    pIOThreadPageModeWoken = [](CScannerManagerScannerItem*) {
        signal.Notify([] { phase = 1; });
        EXPECT_TRUE(signal.Until([] { return phase == 2; })) << "waited for the cancel";
    };
    calls.clear();
    bytes.clear();
    StartScan();
    std::atomic<bool> stopped{false};
    long stop = -1;
    std::thread stopper([&] {
        stop = QXStopScan(7, &handle, 1);
        stopped = true;
    });
    EXPECT_TRUE(waitfor::Until([this] { return CancelSet(); })) << "waited for the cancel";
    EXPECT_TRUE(signal.Until([] { return phase == 1; })) << "waited for the I/O thread's wake";
    signal.Notify([] { phase = 2; });
    const bool returned = waitfor::Until([&] { return stopped.load(); }, std::chrono::seconds(10));
    EXPECT_TRUE(returned) << "waited for the stop to return";
    if (!returned) {
        // Let the read-out and the page end go: a status and the job's end.
        ImagePacketHeader h = {};
        h.lStatusLong = QX_READ_ABORT;
        workerpacket::Write(item->pFrontReadPipe, h);
        h = {};
        h.type = kPacketReleaseUnit;
        h.blJobFinished = 1;
        workerpacket::Write(item->pFrontReadPipe, h);
    }
    stopper.join();
    pIOThreadPageModeWoken = nullptr;
    // The page ends aborted, with no bytes: the read-out hands the callback
    // the abort in one call, or, when the stop ended the read-out before the
    // status reached it, the stop's result alone tells it and no call comes.
    EXPECT_EQ(stop, QX_READ_ABORT);
    EXPECT_TRUE(bytes.empty());
    std::vector<Codes> got;
    for (const Call& c : calls)
        got.push_back(c.codes);
    EXPECT_TRUE(got.empty() || got == std::vector<Codes>{Codes{QX_READ_ABORT}}) << ::testing::PrintToString(got);
    ExpectJobEnded();
    ExpectBaseline(base);

    // The next job starts at the sheet the stopped one did not feed.
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    for (unsigned page = sides; page < 2 * sides; ++page)
        EXPECT_EQ(WholePage(sheets, mode, page), 0);
    EXPECT_EQ(QXStopJob(0, &handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, NextPageStop, ::testing::Values(kSimplex, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == kSimplex ? std::string("S") : std::to_string(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Modes, CancelsInMode, ::testing::Values(kSimplex, 0, 1, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == kSimplex ? std::string("S") : std::to_string(info.param);
                         });

}  // namespace
