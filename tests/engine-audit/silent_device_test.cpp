// A device that stops answering in the middle of a page, through CUsbIO and
// the real libusb on umockdev's bus: the job ends by itself once the image
// transfer has waited its time-out, with the transport's status; a stop
// meanwhile cancels the transfer in flight and returns at once.
#include <memory>
#include <thread>

#include "DbgPrint.h"
#include "FaultRig.h"
#include "Scanner.h"
#include "umockdev_bus.h"

namespace {

using scansim::Fault;
using scansim::Match;
using Clock = std::chrono::steady_clock;

constexpr int kRead = 0xA8;
constexpr uint32_t kLongLines = 3000;  // a page of several transfers
constexpr unsigned kSilentRead = 1;  // image READs answered before the silence
constexpr Device_Features kFeatureCutOnCancel = 61;
// The shortest time-out of a transfer.
constexpr auto kTimeout = std::chrono::seconds(10);

class SilentDevice : public Faults {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scansim::UmockdevBus::inMockEnvironment()) << "run under umockdev-wrapper";
        ASSERT_TRUE(bench::DriverLog::Prepare()) << "run through private-mounts.sh";
        // The bench swaps in its own transport table; the bus wants the real one.
        const IoObjectEntry* usb = IoObjects;
        bench::Fixture::SetUp();
        IoObjects = usb;
        dwResetUSB = 0;
        bus = std::make_unique<scansim::UmockdevBus>();
        bus->add(usbDevice, {LLD_TEST_VENDOR_ID, LLD_TEST_PRODUCT_ID, "SIM1"});
        Open(usbDevice);
        waitLimit = std::chrono::seconds(60);
        uint8_t& bits = item->pScanner->pFeatureBits[kFeatureCutOnCancel / 8];
        bits = static_cast<uint8_t>(bits | 1 << (kFeatureCutOnCancel % 8));
    }
    void TearDown() override
    {
        Faults::TearDown();
        bus.reset();
    }
    static std::vector<scansim::Sheet> LongSheets(unsigned n)
    {
        std::vector<scansim::Sheet> sheets;
        for (unsigned i = 0; i < n; ++i)
            sheets.push_back({scansim::SheetSide::noise(kPixels * kLongLines, 100 + i), {}});
        return sheets;
    }
    // Image READs the device has seen.
    unsigned ImageReads() const
    {
        unsigned n = 0;
        for (const scansim::Record& r : dev->transcript())
            n += r.block[0] == kRead && r.block[3] == 0 && r.block[4] == 0;
        return n;
    }
    void StartJob()
    {
        SCANPARAMETER_UNION p = Gray();
        p.Length = p.LineNum = kLongLines;
        SetParameter(p);
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        calls.clear();
        bytes.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = false;
        }
    }
    // After the silence the device answers the next command: a new job
    // scans the next sheet whole.
    void ExpectRecovered(unsigned sheet)
    {
        dev->clearFaults();
        StartJob();
        const long stop = ScanPage(0);
        EXPECT_EQ(stop, 0);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
        EXPECT_TRUE(bytes == scansim::SheetSide::noise(kPixels * kLongLines, 100 + sheet).samples);
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }

    scansim::Device usbDevice{scansim::Generation::Two};
    std::unique_ptr<scansim::UmockdevBus> bus;
};

TEST_F(SilentDevice, EndsTheJobAfterTheTimeout)
{
    const rowwatch::Watchdog watchdog = Watch("silent device, no stop");
    dev->loadSheets(LongSheets(2));
    const auto base = rowwatch::Take();
    dev->addFault(Fault::silent(Match(kRead, 0, kSilentRead)));
    StartJob();
    const auto start = Clock::now();
    ASSERT_EQ(QXStartScan(7, &handle, Record, 0), 0);
    ASSERT_TRUE(WaitEnded());
    const auto waited = Clock::now() - start;

    EXPECT_GE(waited, kTimeout);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().codes, Codes{QX_SYSTEM_ERROR});
    EXPECT_EQ(QXStopScan(7, &handle, 0), QX_SYSTEM_ERROR);
    ExpectJobEnded();
    EXPECT_EQ(QXStopJob(0, &handle), 0);
    ExpectBaseline(base);
    ExpectRecovered(1);
}

TEST_F(SilentDevice, StopCancelsTheTransferInFlight)
{
    using Stop = long (*)(uint32_t*);
    const Stop stops[] = {[](uint32_t* h) { return QXStopJob(7, h); },
                          [](uint32_t* h) { return QXStopScan(7, h, 1); }};
    for (Stop stop : stops) {
        const rowwatch::Watchdog watchdog = Watch("silent device, stopped");
        dev->loadSheets(LongSheets(2));
        const auto base = rowwatch::Take();
        dev->clearFaults();
        dev->clearTranscript();
        dev->addFault(Fault::silent(Match(kRead, 0, kSilentRead)));
        StartJob();
        ASSERT_EQ(QXStartScan(7, &handle, Record, 0), 0);
        // The silent READ is in flight.
        const auto limit = Clock::now() + kTimeout;
        while (ImageReads() <= kSilentRead && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GT(ImageReads(), kSilentRead);
        const auto start = Clock::now();
        // The page was cut short.
        EXPECT_EQ(stop(&handle), QX_READ_ABORT);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::printf("stop returned after %lld ms\n", static_cast<long long>(took.count()));
        // Far below the transfer's time-out: the stop did not wait for it.
        EXPECT_LT(took, kTimeout / 2);
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        ExpectBaseline(base);
        // The first sheet went out withdrawn; the next job takes the second.
        ExpectRecovered(1);
        if (HasFatalFailure())
            return;
        dev->loadSheets({});
    }
}

}  // namespace
