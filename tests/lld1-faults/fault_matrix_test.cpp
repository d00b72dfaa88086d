// Faults met by whole generation-1 jobs of the registered model against the
// emulated scanner behind DoIo, one row each: what each read, StopScan and
// EndScanJob give, the pages read to their end equal to a fault-free run's,
// and threads, descriptors, pipes and buffers back once the job is over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IOThread.h"
#include "ImageProcess.h"
#include "JobRig.h"
#include "KestruneModels.h"
#include "PullRead.h"
#include "RowWatch.h"
#include "ScannerModels.h"
#include "WaitFor.h"

namespace jobrig {
namespace {

using Bytes = std::vector<uint8_t>;

using pullread::kEffective;
using pullread::PageRead;
// 64 pixels of one channel, 100 lines: duplex mode 3 ends a page with a short block.
constexpr uint32_t kLines = 100;
constexpr uint32_t kSide = 64 * kLines;
constexpr uint32_t kMid = kSide / 2;  // events come here, in the device's bytes of one channel
constexpr unsigned kSheets = 3;
constexpr unsigned kFaulted = 2;  // the faulted sheet
constexpr uint8_t kRead = 0x28, kMediaCheck = 0x08, kReserve = 0x16, kRelease = 0x17;
constexpr int kLampType = 0xA0;
constexpr int kSkewAngleType = 0xAD;
constexpr uint16_t kMultipleEop = 0x800C;  // the read's page ends come as a list
constexpr uint32_t kFileCache = 1 << 20;   // below a pipe's smallest ring of 2 MiB: pipes become files

enum class Data {
    Whole,  // as the fault-free run read it
    SoFar,  // as far as the fault, the rest cut or padded
    None,
};

// What the caller does in a row besides reading.
enum class Act {
    None,
    CancelBeforeFirst,  // DoCancel before the first page: ignored
    CancelMidRead,      // DoCancel from a second thread once the faulted page is started
    CancelBetween,      // DoCancel before the faulted page's StartScan
    EndJobMidPage,      // EndScanJob after half of the faulted page
    EndJobBetween,      // EndScanJob after the page before the faulted one
    EndJobAfterFailure,
    TerminateMidPage,    // TerminateDriver after half of the faulted page
    RasterFailingStart,  // GetBackgroundRaster starts the job, which fails
    SlowReader,          // two cached pages at most; the first read waits for them
    FilePipes,           // a cache of 1 MiB: the pipes are files; the first read waits for a sheet
    NoPaper,             // an empty feeder at the job start
    CancelFromProgress,  // DoCancel from the progress function, the faulted page's middle read held
    ChainFails,          // the stage chain fails on the faulted page's middle block (with a chain only)
    CancelInSkewRead,    // DoCancel from a second thread while the device holds the faulted page's skew angle
};

struct Row {
    const char* name;
    scansim::ScanEvent event = {};  // on the faulted sheet's front (no code: none)
    std::vector<scansim::Fault> faults = {};
    uint16_t extParam = 0;
    uint32_t extParam2 = 0;
    Act act = Act::None;
    // The faulted page: the read's result and pair, its data, StopScan's
    // result and the pair after it (a message when the job goes on).
    uint8_t readRet = 1;
    uint32_t status = 0, statusLong = 0;
    Data data = Data::Whole;
    uint8_t stop = 1;
    uint32_t message = 0, messageLong = 0;
    bool goesOn = true;  // the later sheets are scanned
    long startStatus = -1;  // the feeder check before the faulted sheet fails with this long status
    unsigned modes = 3;     // bit 0 simplex, bit 1 duplex
};

scansim::Fault Sensed(uint16_t ascq, uint8_t key, scansim::Match when)
{
    scansim::Sense s;
    s.key = key;
    s.ascq = ascq;
    return scansim::Fault::checkCondition(s, when);
}

// The media check after sheet `sheet` (the job start's check comes first).
scansim::Match CheckAfter(unsigned sheet) { return scansim::Match(kMediaCheck, -1, 1 + sheet); }

const Row kRows[] = {
    {"no fault"},
    {"jam", {kMid, 0x8001, 3}, {}, 0, 0, Act::None, 0, 103, 2013, Data::SoFar, 0, 0, 0, false},
    {"jam number 7", {kMid, 0x8001, 3, 7}, {}, 0, 0, Act::None, 0, 103, 3307, Data::SoFar, 0, 0, 0, false},
    {"multi-feed", {kMid, 0x8005, 3}, {}, 0, 0, Act::None, 0, 187, 3101, Data::SoFar, 0, 0, 0, false},
    {"end of page with multi-feed", {kMid, 0x8015, 3}, {}, 0, 0, Act::None, 0, 187, 3101, Data::SoFar, 0, 0, 0,
     false},
    // A tolerated event's message comes with the page's data: the read hands
    // it over and StopScan has none left.
    {"multi-feed tolerated", {kMid, 0x8005, 3}, {}, 0x0400, 0, Act::None, 1, 0, 0, Data::Whole, 1, 187, 3101},
    {"end of page with multi-feed tolerated", {kMid, 0x8015, 3}, {}, 0x0400, 0, Act::None, 1, 0, 0, Data::SoFar, 1,
     187, 3101},
    {"skew", {kMid, 0x801C, 3}, {}, 0, 0, Act::None, 0, 253, 2033, Data::SoFar, 0, 0, 0, false},
    {"skew as message", {kMid, 0x801C, 3}, {}, 0, 1u << 27, Act::None, 1, 0, 0, Data::Whole, 1, 253, 2033},
    // The feeder check after the sheet before: a jam or an open cover is
    // reported with that sheet's end, not taken for an empty feeder.
    {"jam at the feeder check", {}, {Sensed(0x8001, 3, CheckAfter(kFaulted - 1))}, 0, 0, Act::None, 1, 0, 0,
     Data::None, 0, 0, 0, false, 2013},
    {"cover open at the feeder check", {}, {Sensed(0x8002, 2, CheckAfter(kFaulted - 1))}, 0, 0, Act::None, 1, 0, 0,
     Data::None, 0, 0, 0, false, 2014},
    {"device cancel key", {kMid, 0, 11}, {}, 0, 0, Act::None, 0, 159, 2010, Data::SoFar, 0, 0, 0, false},
    {"cancel before the first page", {}, {}, 0, 0, Act::CancelBeforeFirst},
    // The IO thread held at the faulted sheet's RESERVE UNIT until the
    // cancel is in. A simplex sheet's one read comes whole, the cancel
    // after it (StopScan reports it); a duplex sheet's first read comes, then
    // the cancel (the read reports it).
    {"cancel mid-read", {}, {}, 0, 0, Act::CancelMidRead, 1, 159, 2010, Data::Whole, 0, 0, 0, false, -1, 1},
    {"cancel between pages", {}, {}, 0, 0, Act::CancelBetween, 1, 159, 2010, Data::Whole, 0, 0, 0, false, -1, 1},
    {"cancel mid-read", {}, {}, 0, 0, Act::CancelMidRead, 0, 159, 2010, Data::SoFar, 1, 0, 0, false, -1, 2},
    {"cancel between pages", {}, {}, 0, 0, Act::CancelBetween, 0, 159, 2010, Data::SoFar, 1, 0, 0, false, -1, 2},
    // EndScanJob with the faulted sheet's RELEASE UNIT held (the page read
    // to its end), or its RESERVE UNIT, until the cancel is in.
    {"EndScanJob mid-page", {}, {}, 0, 0, Act::EndJobMidPage, 1, 0, 0, Data::SoFar, 1, 0, 0, false},
    {"EndScanJob between pages", {}, {}, 0, 0, Act::EndJobBetween, 1, 159, 2010, Data::None, 0, 0, 0, false},
    {"EndScanJob after a failure", {kMid, 0x8001, 3}, {}, 0, 0, Act::EndJobAfterFailure, 0, 103, 2013,
     Data::SoFar, 0, 0, 0, false},
    // Transport faults behind DoIo on the faulted sheet's middle image read
    // (the skip counts sheets here).
    {"unplug mid-page", {}, {scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(kRead, 0, kFaulted))}, 0, 0,
     Act::None, 0, 250, 2023, Data::SoFar, 0, 0, 0, false},
    {"status byte 1", {}, {scansim::Fault::status(1, scansim::Match(kRead, 0, kFaulted))}, 0, 0, Act::None, 0, 250,
     2023, Data::SoFar, 0, 0, 0, false},
    // Misuse: the driver ended with the job mid-page, its RELEASE UNIT held
    // until the cancel is in; the job start of GetBackgroundRaster failing
    // at its feeder check.
    {"TerminateDriver mid-page", {}, {}, 0, 0, Act::TerminateMidPage, 1, 0, 0, Data::SoFar, 1, 0, 0, false},
    {"GetBackgroundRaster with a failing job start", {}, {Sensed(0x8001, 3, scansim::Match(kMediaCheck, -1, 0))}, 0, 0,
     Act::RasterFailingStart, 0, 103, 2013, Data::None, 0, 0, 0, false},
    // A list of page ends that goes past the read or back fails the read.
    {"end list past the read", {kMid, kMultipleEop, 0, 0, {0x7FFFFFF0}}, {}, 0, 0, Act::None, 0, 123, 2999,
     Data::SoFar, 0, 0, 0, false},
    {"end list going back", {kMid, kMultipleEop, 0, 0, {64, 32}}, {}, 0, 0, Act::None, 0, 123, 2999, Data::SoFar, 0,
     0, 0, false},
    {"no paper at the start", {}, {}, 0, 0, Act::NoPaper, 0, 105, 2015, Data::None, 0, 0, 0, false},
    // DoCancel from the progress function of the faulted page's reads, the
    // IO thread held: a simplex sheet's one read is in (held at its RELEASE
    // UNIT) and the page comes whole, the job ending with it; a duplex sheet
    // is held at its middle read, which the cancel ends.
    {"cancel from the progress function", {}, {}, 0, 0, Act::CancelFromProgress, 1, 0, 0, Data::Whole, 1, 0, 0,
     false, -1, 1},
    {"cancel from the progress function", {}, {}, 0, 0, Act::CancelFromProgress, 0, 159, 2010, Data::SoFar, 1, 0, 0,
     false, -1, 2},
    // Workers: the chain's pair reaches the read and the later blocks are
    // dropped; the IO thread's page ended well, so StopScan has no failure
    // of its own and the pair stays.
    {"stage chain failing mid-page", {}, {}, 0, 0, Act::ChainFails, 0, 152, 2006, Data::SoFar, 1, 0, 0, false},
    // The device holds the faulted sheet's skew angle READ (inquiry byte 157
    // bit 3) and then answers nothing, as if the transfer timed out: a
    // DoCancel meanwhile returns at once, the page comes whole and StopScan
    // reports the cancel; the sheet after it is not fed.
    {"cancel while the device holds the skew angle",
     {},
     {scansim::Fault::silent(scansim::Match(kRead, kSkewAngleType, kFaulted))},
     0,
     0,
     Act::CancelInSkewRead,
     1,
     159,
     2010,
     Data::Whole,
     0,
     0,
     0,
     false,
     -1,
     1},
    // Load.
    {"two cached pages with a slow reader", {}, {}, 0, 0, Act::SlowReader},
    {"file pipes with a slow reader", {}, {}, 0, 0, Act::FilePipes},
};

// The fixture whose faulted page a progress function cancels.
class Faults1;
Faults1* gProgressRig = nullptr;

class Faults1 : public JobRig {
protected:
    void SetUp() override
    {
        JobRig::SetUp();
        UseIoThread();
        registered.reset(CHesdrinTamrik::Create());
        pScanner = registered.get();
    }
    void TearDown() override
    {
        abandon_ = true;
        {
            std::lock_guard<std::mutex> lock(gate_);
            held_ = open_ = started_ = true;
            gateChanged_.notify_all();
        }
        if (canceller_.joinable())
            canceller_.join();
        if (blAPJobWorking)
            EndScanJob();
        device.onCommand(nullptr);
        pScanner = model.get();
        JobRig::TearDown();
    }
    void Load(unsigned count = kSheets)
    {
        std::vector<scansim::Sheet> sheets;
        for (unsigned i = 0; i < (row_ && row_->act == Act::NoPaper ? 0 : count); ++i)
            sheets.push_back(scansim::Sheet::noise(kSide * channels_, 1 + 2 * i));
        if (row_ && (row_->event.ascq || row_->event.key)) {
            scansim::ScanEvent event = row_->event;
            event.offset *= channels_;
            sheets[kFaulted].front.events.push_back(event);
        }
        device.loadSheets(std::move(sheets));
        device.clearFaults();
        if (row_)
            for (scansim::Fault f : row_->faults) {
                if (f.when.opcode == kRead && f.when.dataType == 0)
                    f.when.skip = f.when.skip * readsPerSheet_ + readsPerSheet_ / 2;
                device.addFault(f);
            }
        device.clearTranscript();
    }
    // Reads the current page in pieces of `piece` bytes up to its end, a
    // failure, or `limit` bytes; messages are taken and the reads go on.
    PageRead ReadPage(size_t limit = SIZE_MAX, uint32_t piece = 1000, IOStatusProgress progress = nullptr)
    {
        return pullread::ReadPage({piece, false, limit, true, &read_, progress});
    }
    // Holds the device's `nth` (from 0) command `opcode` (of READ data type
    // `dataType`, -1 any) until Open().
    void Gate(uint8_t opcode, unsigned nth, int dataType = -1)
    {
        auto seen = std::make_shared<unsigned>(0);
        device.onCommand([this, opcode, nth, dataType, seen](const std::vector<uint8_t>& block) {
            if (block[0] != opcode || (dataType >= 0 && block[2] != dataType) || (*seen)++ != nth)
                return;
            std::unique_lock<std::mutex> lock(gate_);
            held_ = true;
            gateChanged_.notify_all();
            gateChanged_.wait(lock, [this] { return open_; });
        });
    }
    // The faulted sheet's RESERVE UNIT waits for the caller to start its page
    // (the IO thread scans ahead), then its skew angle READ is held until Open().
    void GateSkewAngle()
    {
        auto reserves = std::make_shared<unsigned>(0), angles = std::make_shared<unsigned>(0);
        device.onCommand([this, reserves, angles](const std::vector<uint8_t>& block) {
            std::unique_lock<std::mutex> lock(gate_);
            if (block[0] == kReserve && (*reserves)++ == kFaulted) {
                gateChanged_.wait(lock, [this] { return started_; });
            } else if (block[0] == kRead && block[2] == kSkewAngleType && (*angles)++ == kFaulted) {
                held_ = true;
                gateChanged_.notify_all();
                gateChanged_.wait(lock, [this] { return open_; });
            }
        });
    }
    // Until the command is held (and the caller has started the faulted page).
    void WaitHeld(bool started)
    {
        std::unique_lock<std::mutex> lock(gate_);
        gateChanged_.wait(lock, [this, started] { return held_ && (started_ || !started); });
    }
    void Started()
    {
        std::lock_guard<std::mutex> lock(gate_);
        started_ = true;
        gateChanged_.notify_all();
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(gate_);
        open_ = true;
        gateChanged_.notify_all();
    }
    // The progress function of the faulted page's reads: the first bytes
    // placed, with the IO thread held at the page's middle read, cancel.
    static uint32_t CancelOnProgress(uint32_t)
    {
        Faults1* rig = gProgressRig;
        if (!rig)
            return 0;
        gProgressRig = nullptr;
        rig->WaitHeld(false);
        DoCancel();
        rig->Open();
        return 0;
    }
    void Ungate()
    {
        device.onCommand(nullptr);
        held_ = open_ = started_ = false;
    }
    static void ResetPairs() { dwStatus = dwStatusLong = dwMessageStatus = dwMessageStatusLong = 0; }
    rowwatch::Watchdog Watch(const std::string& row)
    {
        return rowwatch::Watchdog(row, [this] { return uint64_t(device.commandCount()) + read_.load(); });
    }

    std::unique_ptr<CScanner> registered;
    const Row* row_ = nullptr;
    unsigned readsPerSheet_ = 1;  // image READs, as the fault-free run made them
    unsigned reservationsPerSheet_ = 0;  // the stage chains' output reservations
    unsigned channels_ = 1;
    std::atomic<uint64_t> read_{0};
    std::mutex gate_;
    std::condition_variable gateChanged_;
    bool held_ = false, open_ = false, started_ = false;
    std::thread canceller_;
    std::atomic<bool> abandon_{false};
    bool cancelReturned_ = false;  // guarded by gate_
    std::atomic<long long> cancelMicros_{0};
};

// Simplex, or both sides in duplex mode 3 with an interleave unit of 8 lines
// (bit 0); raw gray, or a YCC request that the model's stage chain makes of
// the device's colour (bit 1).
class FaultRows1 : public Faults1, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        Faults1::SetUp();
        scansim::Gen1InquiryRecord inquiry = GrayFeederInquiry();
        if (GetParam() & 2) {
            channels_ = 3;
            inquiry.set(61, 0x90).set(128, 0x40);
        }
        if (GetParam() & 1) {
            scansim::ScanSetup setup;
            setup.duplexMode = 3;
            setup.interleaveLines = 8;
            device.setScanSetup(setup);
            inquiry.set(142, 0).set(143, 8);
        }
        device.setInquiry(inquiry);
        const Bytes bytes = device.inquiry();
        std::memcpy(InquiryData.bData, bytes.data(), std::min(bytes.size(), sizeof InquiryData.bData));
    }
};

// A fault-free run's pages, then each row.
TEST_P(FaultRows1, OverRows)
{
    const unsigned sides = GetParam() & 1 ? 2 : 1;
    const bool ycc = GetParam() & 2;
    const std::string mode = std::string(sides == 2 ? "duplex mode 3" : "simplex") + (ycc ? " YCC, " : " raw, ");
    tagScanParameter p = Record();
    p.Length = p.LineNum = kLines;
    p.EnableBatchScan = 1;
    if (ycc) {
        p.ScanMode = 6;
        p.BitPerPixel = 12;
    }
    if (sides == 2)
        p.ScanMethod = 4;
    std::vector<Bytes> clean;
    {
        Keep(p);
        Load();
        const unsigned reservations = ImageProcessReservationCalls();
        for (unsigned page = 0; page < kSheets * sides; ++page) {
            ASSERT_EQ(StartScan(), 1);
            // A YCC request runs the stage chain: 4:2:0, 6 bytes a 2 x 2 group.
            ASSERT_EQ(pImageProcessObj != nullptr, ycc);
            const PageRead read = ReadPage();
            ASSERT_EQ(read.bytes.size(), ycc ? kSide * 3 / 2 : kSide);
            if (!ycc) {
                // Raw pages are the device's sides.
                const uint32_t seed = 1 + 2 * (page / sides) + page % sides;
                ASSERT_TRUE(read.bytes == scansim::SheetSide::noise(kSide, seed).samples) << page;
            }
            ASSERT_TRUE(read.end);
            clean.push_back(read.bytes);
            ASSERT_EQ(StopScan(), 1);
        }
        ASSERT_EQ(blAPJobWorking, 0);
        ExpectNothingLeft();
        readsPerSheet_ = static_cast<unsigned>(Commands(kRead, 0).size() / kSheets);
        ASSERT_GE(readsPerSheet_, 1u);
        reservationsPerSheet_ = (ImageProcessReservationCalls() - reservations) / kSheets;
        ASSERT_EQ(reservationsPerSheet_ > 0, ycc);
        ASSERT_FALSE(Commands(kRead, kLampType).empty());
    }
    // A page's bytes, and how many of them come before a fault at kMid
    // for sure (the stage chain makes lines of YCC two device lines at a time).
    const size_t outPage = clean[0].size();
    const size_t before = ycc ? outPage / 4 : outPage / 2;
    for (const Row& row : kRows) {
        if (!(row.modes & (1u << (sides - 1))) || (row.act == Act::ChainFails && !ycc))
            continue;
        SCOPED_TRACE(row.name);
        rowwatch::Watchdog watchdog = Watch(mode + row.name);
        row_ = &row;
        ResetPairs();
        tagScanParameter q = p;
        q.ExtScanParam = row.extParam;
        q.ExtScanParam2 = row.extParam2;
        Keep(q);
        // A sheet after the faulted one: the job goes on past its page end.
        const bool skewRow = row.act == Act::CancelInSkewRead;
        Load(skewRow ? kSheets + 1 : kSheets);
        if (skewRow) {
            InquiryData[157] |= 0x08;
            GateSkewAngle();
            cancelReturned_ = false;
        }
        if (row.act == Act::CancelMidRead || row.act == Act::CancelBetween || row.act == Act::EndJobBetween)
            Gate(kReserve, kFaulted);
        if (row.act == Act::EndJobMidPage || row.act == Act::TerminateMidPage)
            Gate(kRelease, kFaulted);
        if (row.act == Act::CancelFromProgress && sides == 1)
            Gate(kRelease, kFaulted);
        else if (row.act == Act::CancelFromProgress)
            Gate(kRead, kFaulted * readsPerSheet_ + readsPerSheet_ / 2, 0);
        gBatchScanParameter.dwMaximumCachePage = row.act == Act::SlowReader ? 2 : 0;
        gBatchScanParameter.dwMaximumCacheSize = row.act == Act::FilePipes ? kFileCache : 0;
        const rowwatch::Resources base = rowwatch::Take();
        if (row.act == Act::ChainFails)
            ImageProcessFailReservation(kFaulted * reservationsPerSheet_ + reservationsPerSheet_ / 2 + 1);
        if (row.act == Act::CancelBeforeFirst)
            DoCancel();
        if (row.act == Act::CancelMidRead)
            canceller_ = std::thread([this] {
                WaitHeld(true);
                DoCancel();
                Open();
            });
        else if (skewRow)
            canceller_ = std::thread([this] {
                WaitHeld(false);
                // A cancel held by the device's read is let go after a
                // while, to fail the row rather than hang it.
                std::thread bound([this] {
                    {
                        std::unique_lock<std::mutex> lock(gate_);
                        gateChanged_.wait_for(lock, std::chrono::seconds(2), [this] { return cancelReturned_; });
                    }
                    Open();
                });
                const auto t0 = std::chrono::steady_clock::now();
                DoCancel();
                cancelMicros_ = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - t0)
                                    .count();
                {
                    std::lock_guard<std::mutex> lock(gate_);
                    cancelReturned_ = true;
                    gateChanged_.notify_all();
                }
                bound.join();
            });
        else if (row.act == Act::CancelBetween || row.act == Act::EndJobBetween || row.act == Act::EndJobMidPage ||
                 row.act == Act::TerminateMidPage)
            canceller_ = std::thread([this] {
                EXPECT_TRUE(waitfor::Until([this] { return Cancelled() || abandon_; }))
                    << "waited for the job's cancel flag";
                Open();
            });
        // The faulted sheet's front page, and the page whose end brings
        // the feeder check after the sheet before.
        const unsigned faultedPage = kFaulted * sides, checkPage = (kFaulted - 1) * sides;
        if (row.act == Act::RasterFailingStart) {
            Bytes out(8, 0xEE);
            EXPECT_EQ(GetBackgroundRaster(out.data(), 8), 0);
            ExpectStatus(row.status, row.statusLong);
            EXPECT_EQ(out, Bytes(8, 0xEE));
        }
        if (row.act == Act::NoPaper) {
            // Refused at the feeder check, before the lamp is asked.
            EXPECT_EQ(StartScan(), 0);
            ExpectStatus(row.status, row.statusLong);
            EXPECT_EQ(Commands(kMediaCheck).size(), 1u);
            EXPECT_TRUE(Commands(kRead, kLampType).empty());
        }
        const bool noJob = row.act == Act::RasterFailingStart || row.act == Act::NoPaper;
        const unsigned pages = noJob ? 0 : kSheets * sides;
        for (unsigned sheet = 0; sheet < pages; ++sheet) {
            SCOPED_TRACE("page " + std::to_string(sheet));
            const bool faulted = sheet == faultedPage;
            // The IO thread is past its check for a cancel before the sheet.
            const bool holds = row.act == Act::CancelBetween || row.act == Act::EndJobBetween;
            if (faulted && holds)
                WaitHeld(false);
            if (faulted && row.act == Act::CancelBetween)
                DoCancel();
            if (faulted && row.act == Act::EndJobBetween) {
                EXPECT_EQ(EndScanJob(), row.stop);
                ExpectStatus(row.status, row.statusLong);
                break;
            }
            ASSERT_EQ(StartScan(), 1);
            if (faulted)
                Started();
            if (sheet == 0 && row.act == Act::SlowReader) {
                // The first read comes once the IO thread holds two unread
                // pages (past the limit only while the pipe has room) or has
                // fed every sheet.
                ASSERT_TRUE(waitfor::Until(
                    [this] { return pIOPipe->PageCount() >= 2 || Commands(kReserve).size() >= kSheets; }))
                    << "waited for two unread pages or every sheet fed";
            }
            if (sheet == 0 && row.act == Act::FilePipes) {
                // Every pipe of the job is a file; the first read comes once
                // the IO thread has released the first sheet (a file ring
                // is full at its minimum: the next sheet waits for the reader).
                for (CExtPipe* pipe : PipeCreated)
                    EXPECT_TRUE(!pipe || pipe->IsFileMode());
                ASSERT_TRUE(waitfor::Until([this] { return !Commands(kRelease).empty(); }))
                    << "waited for the first sheet's RELEASE UNIT";
            }
            if (faulted && row.act == Act::CancelFromProgress)
                gProgressRig = this;
            PageRead page;
            if (faulted && (row.act == Act::EndJobMidPage || row.act == Act::TerminateMidPage)) {
                page = ReadPage(before);
                WaitHeld(false);
                if (row.act == Act::EndJobMidPage) {
                    EXPECT_EQ(EndScanJob(), row.stop);
                } else {
                    EXPECT_EQ(TerminateDriver(), row.stop);
                    InitializeDbg();
                    pIo = &io;
                    pScanner = registered.get();
                }
                EXPECT_EQ(page.bytes, Bytes(clean[sheet].begin(), clean[sheet].begin() + before));
                break;
            } else {
                page = ReadPage(SIZE_MAX, 1000, row.act == Act::CancelFromProgress ? CancelOnProgress : nullptr);
            }
            if (!faulted) {
                EXPECT_EQ(page.ret, 1);
                EXPECT_TRUE(page.end);
                if (sheet == faultedPage + 1 && row.data == Data::SoFar) {
                    // The device cuts the rear side where the front ended.
                    EXPECT_TRUE(std::equal(page.bytes.begin(), page.bytes.begin() + before, clean[sheet].begin()));
                } else {
                    EXPECT_TRUE(page.bytes == clean[sheet]);
                }
                const uint8_t stop = StopScan();
                if (sheet == checkPage && row.startStatus >= 0) {
                    // The feeder check after this sheet failed: the job ends with it.
                    EXPECT_EQ(stop, 0);
                    EXPECT_EQ(dwStatusLong, static_cast<uint32_t>(row.startStatus));
                    EXPECT_EQ(blAPJobWorking, 0);
                } else {
                    EXPECT_EQ(stop, 1);
                    EXPECT_EQ(blAPJobWorking, sheet + 1 < kSheets * sides);
                }
                if (sheet == checkPage && row.startStatus >= 0)
                    break;
                continue;
            }
            EXPECT_EQ(page.ret, row.readRet);
            // A read that ends well leaves the pair to StopScan.
            EXPECT_EQ(page.status, row.readRet ? 0 : row.status);
            EXPECT_EQ(page.statusLong, row.readRet ? 0 : row.statusLong);
            switch (row.data) {
            case Data::Whole:
                EXPECT_TRUE(page.end);
                EXPECT_TRUE(page.bytes == clean[sheet]);
                break;
            case Data::SoFar: {
                // Up to the fault as scanned, a short page padded after it.
                EXPECT_LE(page.bytes.size(), outPage);
                const size_t scanned = std::min(page.bytes.size(), before);
                EXPECT_TRUE(std::equal(page.bytes.begin(), page.bytes.begin() + scanned, clean[sheet].begin()));
                break;
            }
            case Data::None:
                EXPECT_TRUE(page.bytes.empty()) << page.bytes.size();
                break;
            }
            if (skewRow) {
                std::unique_lock<std::mutex> lock(gate_);
                ASSERT_TRUE(gateChanged_.wait_for(lock, waitfor::kLimit, [this] { return cancelReturned_; }))
                    << "waited for DoCancel to return";
            }
            const uint8_t stop = row.act == Act::EndJobAfterFailure ? EndScanJob() : StopScan();
            EXPECT_EQ(stop, row.stop);
            if (row.message) {
                EXPECT_EQ(dwMessageStatus | page.message, row.message);
                EXPECT_EQ(dwMessageStatusLong | page.messageLong, row.messageLong);
            } else if (row.status) {
                ExpectStatus(row.status, row.statusLong);
            }
            if (!row.goesOn)
                break;
            dwMessageStatus = dwMessageStatusLong = 0;
        }
        if (canceller_.joinable())
            canceller_.join();
        if (skewRow) {
            // DoCancel did not wait for the device.
            EXPECT_LT(cancelMicros_.load(), 100000);
            InquiryData[157] &= ~0x08;
        }
        ImageProcessFailReservation(0);
        gProgressRig = nullptr;
        EXPECT_EQ(blAPJobWorking, 0);
        ExpectNothingLeft();
        rowwatch::ExpectBack(base);
        Ungate();
        // A read after the job's end finds no page.
        ResetPairs();
        EXPECT_EQ(ReadPage(1000).ret, 0);
        ExpectStatus(151, 2005);
        if (!row.goesOn) {
            // No sheet is fed after the failing one.
            const bool fed = row.startStatus < 0;
            EXPECT_EQ(Commands(kReserve).size(), noJob ? 0 : kFaulted + fed);
        }
        if (row.statusLong == 2023) {
            // Back on the bus, the device is set up again and scans.
            device.replug();
            Load();
            device.clearFaults();
            ASSERT_EQ(InternalInitializeScanner(), 1);
            Keep(p);
            ASSERT_EQ(StartScan(), 1);
            EXPECT_TRUE(ReadPage().bytes == clean[0]);
            EXPECT_EQ(StopScan(), 1);
            EndScanJob();
            ExpectNothingLeft();
        }
        ResetPairs();
    }
}

// Continuous scanning: one job start, one read loop carrying five sheets,
// pages told apart by the read's events, each equal to the page read in
// page mode. The registered model drops the bytes after a page's end inside
// a read, so its device starts each sheet with a READ of its own. Two
// readers: one page a call (flags 29 and 30), and pages meeting inside a call.
TEST_P(FaultRows1, ContinuousPages)
{
    constexpr unsigned kPages = 5;
    const unsigned sides = GetParam() & 1 ? 2 : 1;
    tagScanParameter p = Record();
    p.Length = p.LineNum = kLines;
    p.EnableBatchScan = 1;
    if (GetParam() & 2) {
        p.ScanMode = 6;
        p.BitPerPixel = 12;
    }
    if (sides == 2)
        p.ScanMethod = 4;
    scansim::ScanSetup setup;
    if (sides == 2) {
        setup.duplexMode = 3;
        setup.interleaveLines = 8;
    }
    setup.padContinuousPage = true;
    device.setScanSetup(setup);
    // The sheets in page mode, a side a page.
    std::vector<Bytes> expected[2];
    Keep(p);
    Load(kPages);
    for (unsigned page = 0; page < kPages * sides; ++page) {
        ASSERT_EQ(StartScan(), 1);
        const PageRead read = ReadPage();
        ASSERT_TRUE(read.end);
        expected[page % sides].push_back(read.bytes);
        ASSERT_EQ(StopScan(), 1);
    }
    ASSERT_EQ(blAPJobWorking, 0);
    const struct {
        const char* name;
        uint32_t flags;
    } readers[] = {{"a page a call", kEffective | 0x60000000u}, {"pages meet inside a call", kEffective}};
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        rowwatch::Watchdog watchdog = Watch(std::string("continuous, ") + reader.name);
        ResetPairs();
        tagScanParameter q = p;
        q.ExtScanParam = 0x2000;
        Keep(q);
        Load(kPages);
        const rowwatch::Resources base = rowwatch::Take();
        ASSERT_EQ(StartScan(), 1);
        std::vector<Bytes> got[2];
        bool open = false, more = true;
        unsigned useless = 0;
        while (useless < 2) {
            Bytes buffer[2] = {Bytes(1000, 0xEE), Bytes(1000, 0xEE)};
            IOStatus2 s;
            read_ += 1;
            ASSERT_EQ(pullread::ReadOnce(s, buffer[0].data(), 1000, sides == 2 ? buffer[1].data() : nullptr, reader.flags),
                      1)
                << dwStatus << " " << dwStatusLong;
            const uint8_t events = s.bStatus[0];
            ASSERT_LE(s.dwEffectiveOffset + s.dwEffectiveSize, 1000u);
            if (!more) {
                // After the last page every call is useless data.
                EXPECT_EQ(s.dwReturnsize, 0u);
                EXPECT_EQ(events, 0);
                ++useless;
                continue;
            }
            for (unsigned side = 0; side < sides; ++side) {
                const Bytes& b = buffer[side];
                const size_t from = s.dwEffectiveOffset;
                if (events & 0x04) {
                    if (open)  // the page before ended inside this call
                        got[side].back().insert(got[side].back().end(), b.begin(), b.begin() + long(from));
                    got[side].emplace_back();
                }
                got[side].back().insert(got[side].back().end(), b.begin() + long(from),
                                        b.begin() + long(from + s.dwEffectiveSize));
            }
            read_ += s.dwEffectiveSize;
            if (events & 0x04)
                open = true;
            if (events & 0x02) {
                // A further page follows while the feeder reports paper.
                more = (events & 0x01) != 0;
                open = (events & 0x04) != 0 && s.dwEffectiveOffset > 0;
            }
        }
        for (unsigned side = 0; side < sides; ++side) {
            ASSERT_EQ(got[side].size(), kPages) << side;
            for (unsigned page = 0; page < kPages; ++page)
                EXPECT_TRUE(got[side][page] == expected[side][page])
                    << "side " << side << " page " << page << ": " << got[side][page].size() << " bytes";
        }
        EXPECT_EQ(StopScan(), 1);
        ExpectStatus(0, 0);
        EXPECT_EQ(blAPJobWorking, 0);
        ExpectNothingLeft();
        rowwatch::ExpectBack(base);
        EXPECT_EQ(device.sheetsLeft(), 0u);
    }
}

// Device JPEG (feature 66, inquiry byte 129 bit 3) makes a gray request gray
// JPEG, which no job plan takes: the job start refuses it before the device.
TEST_F(Faults1, DeviceJpegGrayRefused)
{
    device.setInquiry(GrayFeederInquiry().deviceJPEG());
    const Bytes bytes = device.inquiry();
    std::memcpy(InquiryData.bData, bytes.data(), std::min(bytes.size(), sizeof InquiryData.bData));
    std::unique_ptr<CScanner> kestrune(CKestrune::Create());
    pScanner = kestrune.get();
    ASSERT_TRUE(pScanner->GetFeature(66));
    Keep(Record());
    Load();
    ResetPairs();
    const rowwatch::Resources base = rowwatch::Take();
    EXPECT_EQ(StartScan(), 0);
    ExpectStatus(151, 2005);
    EXPECT_EQ(blAPJobWorking, 0);
    ExpectNothingLeft();
    rowwatch::ExpectBack(base);
    EXPECT_TRUE(Commands(kReserve).empty());
    EXPECT_EQ(device.sheetsLeft(), kSheets);
    pScanner = registered.get();
    ResetPairs();
}

// The next page's StartScan and a cancel at once, the IO thread held at the
// next sheet's start until the cancel is set: no sheet is fed, the page ends
// cancelled, and the next job scans that sheet.
TEST_F(Faults1, CancelRightAfterTheNextPageStart)
{
    static waitfor::Signal signal;
    static bool held;  // guarded by signal
    signal.Notify([] { held = false; });
    device.setInquiry(GrayFeederInquiry());
    const Bytes inquiry = device.inquiry();
    std::memcpy(InquiryData.bData, inquiry.data(), std::min(inquiry.size(), sizeof InquiryData.bData));
    tagScanParameter p = Record();
    p.Length = p.LineNum = kLines;
    p.EnableBatchScan = 1;
    Keep(p);
    Load();
    ResetPairs();
    const rowwatch::Watchdog watchdog = Watch("cancel right after the next page's start");
    const rowwatch::Resources base = rowwatch::Take();
    pIOThreadSheetStart = [](unsigned page) {
        if (page != 2)
            return;
        signal.Notify([] { held = true; });
        EXPECT_TRUE(waitfor::Until([] { return Cancelled(); })) << "waited for the cancel";
    };
    ASSERT_EQ(StartScan(), 1);
    EXPECT_TRUE(ReadPage().bytes == scansim::SheetSide::noise(kSide, 1).samples);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_TRUE(signal.Until([] { return held; })) << "waited for the next sheet's start";
    ASSERT_EQ(StartScan(), 1);
    DoCancel();
    const PageRead cancelled = ReadPage();
    EXPECT_EQ(cancelled.ret, 0);
    EXPECT_TRUE(cancelled.bytes.empty());
    EXPECT_EQ(cancelled.status, 159u);
    EXPECT_EQ(cancelled.statusLong, 2010u);
    // The read reported the cancel: the stops that end the job succeed.
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(EndScanJob(), 1);
    pIOThreadSheetStart = nullptr;
    EXPECT_EQ(blAPJobWorking, 0);
    ExpectNothingLeft();
    rowwatch::ExpectBack(base);
    EXPECT_EQ(Commands(kReserve).size(), 1u);

    ResetPairs();
    ASSERT_EQ(StartScan(), 1);
    EXPECT_TRUE(ReadPage().bytes == scansim::SheetSide::noise(kSide, 3).samples);
    EXPECT_EQ(StopScan(), 1);
    EndScanJob();
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultRows1, ::testing::Values(0, 1, 2, 3), [](const ::testing::TestParamInfo<int>& info) {
    return std::string(info.param & 1 ? "Duplex3" : "Simplex") + (info.param & 2 ? "Ycc" : "Raw");
});

}  // namespace
}  // namespace jobrig

