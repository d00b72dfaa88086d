// Whole scan jobs through the exports: pages to the callback, the page and
// job ends, the stops.
#include "ScanJobFixture.h"

#include "DbgPrint.h"

#include <fstream>
#include <iterator>
#include <string>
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
    // The page had come whole: a good end.
    EXPECT_EQ(stopped, 0);
    const size_t delivered = calls.size();
    ExpectJobEnded();
    EXPECT_EQ(QXStopScan(7, &handle, 0), 0);
    EXPECT_EQ(QXStopJob(0, &handle), 0);
    EXPECT_EQ(calls.size(), delivered);
}

}  // namespace

namespace {

// Callback results: 0 reads on, 1 and any other non-zero value end the
// delivery (the stop then ends the page, the next page comes whole), 2
// cancels (above).
TEST_F(ScanJob, CallbackResults)
{
    for (long result : {0L, 1L, 7L}) {
        SCOPED_TRACE(result);
        dev->loadSheets(Sheets(2));
        SetParameter(Gray());
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        calls.clear();
        bytes.clear();
        results = {0, result};
        EXPECT_EQ(ScanPage(kPixels), 0);
        EXPECT_EQ(calls.size(), result ? 2u : size_t{kLines});
        results.clear();
        calls.clear();
        bytes.clear();
        EXPECT_EQ(ScanPage(kPixels), 0);
        EXPECT_EQ(bytes, SheetBytes(1));
        ExpectJobEnded();
    }
}

// Job exports from inside the callback take no lock and join nothing: they
// return -2000, a stop ends the delivery, a cancel cancels; the caller's own
// stop then ends the page.
TEST_F(ScanJob, ExportsFromTheCallback)
{
    struct Row {
        const char* name;
        long (*call)(uint32_t* handle);
        long stop;  // the caller's stop after it
        size_t calls;
    };
    const Row rows[] = {
        {"QXStartScan", [](uint32_t* h) { return QXStartScan(7, h, Record, 0); }, 0, kLines},
        {"QXStopScan", [](uint32_t* h) { return QXStopScan(7, h, 0); }, 0, 1},
        {"QXStopScan cancel", [](uint32_t* h) { return QXStopScan(7, h, 1); }, QX_READ_ABORT, 1},
        {"QXStopJob", [](uint32_t* h) { return QXStopJob(7, h); }, QX_READ_ABORT, 1},
    };
    static const Row* row = nullptr;
    static long inside = 0;
    Slow(dev);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        row = &r;
        inside = 0;
        dev->loadSheets(Sheets(8));
        SetParameter(Gray());
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        calls.clear();
        onCall = [](ScanJob* t) {
            if (t->calls.size() != 1)
                return;
            inside = row->call(&t->handle);
            if (row->calls == 1) {
                std::lock_guard<std::mutex> lock(t->mutex);
                t->ended = true;
                t->changed.notify_all();
            }
        };
        const long stopped = ScanPage(kPixels);
        onCall = nullptr;
        EXPECT_EQ(inside, QX_DRIVER_BUSY);
        EXPECT_EQ(calls.size(), r.calls);
        EXPECT_EQ(stopped, r.stop);
        if (r.stop) {
            ExpectJobEnded();
        }
        // The page is over (whole, or ended by the stop): stopping the job cuts none.
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        ExpectJobEnded();
    }
}

// A second scan call before the stop would put a second reader on the
// pipes: refused, the delivery goes on.
TEST_F(ScanJob, SecondStartBeforeTheStop)
{
    Slow(dev);
    dev->loadSheets(Sheets(6));
    SetParameter(Gray());
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    ASSERT_EQ(QXStartScan(7, &handle, Record, 0), 0);
    EXPECT_EQ(QXStartScan(7, &handle, Record, 0), QX_DRIVER_BUSY);
    EXPECT_TRUE(WaitEnded());
    EXPECT_EQ(item->dwPagesStarted, 1u);
    EXPECT_EQ(QXStopScan(7, &handle, 0), 0);
    EXPECT_EQ(bytes, SheetBytes(0));
    EXPECT_EQ(QXStopJob(0, &handle), 0);
    ExpectJobEnded();
}

// QXStopJob at any point of a job ends it completely; with an imprinter whose
// motor the job left running (ExtParam0 bit 14), it sends the stop block,
// switches the head off and stops the motor.
TEST_F(ScanJob, StopJobAtAnyPoint)
{
    dev->addImprinter();
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    SCANPARAMETER_UNION p = Gray();
    p.ExtParam0 = 1u << 14;
    enum Point { kBeforeJob, kAfterStartJob, kInDelivery, kBetweenPages, kAfterJob };
    for (Point at : {kBeforeJob, kAfterStartJob, kInDelivery, kBetweenPages, kAfterJob}) {
        SCOPED_TRACE(at);
        Slow(dev);
        dev->loadSheets(Sheets(at == kAfterJob ? 1 : 3));
        SetParameter(p);
        if (at != kBeforeJob) {
            ASSERT_EQ(QXStartJob(0, &handle), 0);
        }
        bool scanned = false;
        if (at == kInDelivery) {
            ASSERT_EQ(QXStartScan(7, &handle, Record, kPixels), 0);
            scanned = true;
        } else if (at == kBetweenPages || at == kAfterJob) {
            EXPECT_EQ(ScanPage(0), 0);
            scanned = true;
        }
        dev->clearTranscript();
        const long stopped = QXStopJob(0, &handle);
        // Only a page in delivery is cut short.
        EXPECT_EQ(stopped, at == kInDelivery ? QX_READ_ABORT : 0);
        ExpectJobEnded();
        const scansim::ImprinterState imprinter = dev->imprinterState();
        EXPECT_FALSE(imprinter.motorRunning);
        EXPECT_FALSE(imprinter.headEnabled);
        if (scanned) {
            const auto sent = dev->lastSent(0xB2);
            EXPECT_EQ(sent, (std::vector<uint8_t>{0, 0, 1, 0, 9, 0, 0, 0, 0}));
        }
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }
}

}  // namespace

namespace {

// Page mode (the I/O thread waits for each scan call) and two-sided sheets
// (front and rear in separate calls): every side equals the emulated one,
// the job ends with the last sheet; a stop between pages ends a waiting job.
TEST_F(ScanJob, PageModeAndTwoSided)
{
    struct Row {
        const char* name;
        bool pageMode, duplex;
    };
    for (const Row& r : {Row{"page mode", true, false}, Row{"two-sided", false, true},
                         Row{"two-sided page mode", true, true}}) {
        SCOPED_TRACE(r.name);
        std::vector<scansim::Sheet> sheets;
        for (unsigned i = 0; i < 3; ++i)
            sheets.push_back(scansim::Sheet::noise(kPage, 200 + 2 * i));
        dev->loadSheets(sheets);
        SCANPARAMETER_UNION p = Gray();
        if (r.pageMode)
            p.CtrlMode |= kCtrlPage;
        if (r.duplex)
            p.ScanMethod = kMethodFeederDuplex;
        SetParameter(p);
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        log.Mark();
        const unsigned sides = r.duplex ? 6 : 3;
        for (unsigned s = 0; s < sides; ++s) {
            SCOPED_TRACE(s);
            bytes.clear();
            EXPECT_EQ(ScanPage(0), 0);
            const scansim::Sheet& sheet = sheets[r.duplex ? s / 2 : s];
            EXPECT_EQ(bytes, r.duplex && s % 2 ? sheet.rear.samples : sheet.front.samples);
            EXPECT_EQ(item->dwInJob != 0, s + 1 < sides);
        }
        ExpectJobEnded();
        // One release per further sheet, none for a rear side.
        EXPECT_EQ(log.Count(" Page mode set event to let IOThread continue scan."), r.pageMode ? 2u : 0u);

        // Stopped after the first page (or sheet) while the rest waits.
        dev->loadSheets(sheets);
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        for (unsigned s = 0; s < (r.duplex ? 2u : 1u); ++s)
            EXPECT_EQ(ScanPage(0), 0);
        EXPECT_TRUE(item->dwInJob);
        const long stopped = QXStopJob(0, &handle);
        EXPECT_TRUE(stopped == 0 || stopped == QX_READ_ABORT) << stopped;
        ExpectJobEnded();
    }
}

}  // namespace

namespace {

// Continuous scanning: the job's threads run across the scan calls; each
// call delivers the next page; the call after the last page finds the job's
// end (no paper, in the callback's list) instead of waiting for a page that
// never comes.
TEST_F(ScanJob, Continuous)
{
    dev->loadSheets(Sheets(3));
    SCANPARAMETER_UNION p = Gray();
    p.CtrlMode |= kCtrlContinuous;
    SetParameter(p);
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    for (unsigned page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        bytes.clear();
        EXPECT_EQ(ScanPage(0), 0);
        EXPECT_EQ(bytes, SheetBytes(page));
    }
    calls.clear();
    EXPECT_EQ(ScanPage(0), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].codes, Codes{QX_NO_PAPER});
    ExpectJobEnded();
}

}  // namespace

namespace {

// A later scan call may ask for larger blocks than the job start sized the
// read-out buffer for: the buffer grows, the page comes in those blocks.
TEST_F(ScanJob, LargerBlockLater)
{
    dev->loadSheets(Sheets(2));
    SetParameter(Gray());
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    EXPECT_EQ(ScanPage(7), 0);
    EXPECT_EQ(bytes, SheetBytes(0));
    calls.clear();
    bytes.clear();
    EXPECT_EQ(ScanPage(kPage), 0);
    EXPECT_EQ(bytes, SheetBytes(1));
    EXPECT_EQ(calls.size(), 1u);
    ExpectJobEnded();
}

}  // namespace

namespace {

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Above debug level 2 each page's delivered bytes land in its own dump,
// named by the device and the page; a stale file of that name is replaced.
TEST_F(ScanJob, RawDumpsOfThePages)
{
    gdwDebugLevel = 3;
    const std::string prefix = std::string("/tmp/DrvLog/") + item->DeviceInformation.szDeviceName + "-APRawFront";
    std::ofstream(prefix + "001.raw") << "stale bytes of an earlier job";
    dev->loadSheets(Sheets(2));
    SetParameter(Gray());
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    for (unsigned page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        bytes.clear();
        EXPECT_EQ(ScanPage(7), 0);
        EXPECT_EQ(bytes, SheetBytes(page));
        const std::vector<uint8_t> expected = SheetBytes(page);
        EXPECT_TRUE(FileText(prefix + (page ? "002.raw" : "001.raw")) ==
                    std::string(expected.begin(), expected.end()));
    }
    ExpectJobEnded();
    EXPECT_EQ(QXStopJob(0, &handle), 0);
    gdwDebugLevel = 1;
}

}  // namespace
