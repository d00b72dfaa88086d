// Transport faults met by whole jobs: the emulated scanner unplugs, stalls,
// sends nothing or a bad status byte on the READ of a page, or hands its data
// over in short transfers. Each row runs in simplex and the duplex transfer
// modes 0, 1 and 7, once behind DoIo in the process and, where built with
// FAULTS_OVER_USB, once through CUsbIO and the real libusb on umockdev's bus.
#include <memory>

#include "FaultRig.h"

#ifdef FAULTS_OVER_USB
#include "DbgPrint.h"
#include "umockdev_bus.h"
#endif

namespace {

using scansim::Fault;
using scansim::Match;
using scansim::Phase;

enum class Link { InProcess, Usb };

constexpr int kRead = 0xA8;
constexpr unsigned kFaultPage = 2;

// A fault on the image READ it is placed on.
struct TransportRow {
    const char* name;
    Fault (*fault)(Match);
    long status;    // of the faulted page and its stop; 0: every page whole
    bool unplugs;   // the device is plugged in and opened again afterwards
    bool everyCommand;  // the fault hits every command, not only the faulted page's READ
};

const TransportRow kTransportRows[] = {
    {"unplug mid-page", [](Match m) { return Fault::unplug(Phase::Data, m); }, QX_SYSTEM_ERROR, true, false},
    {"short transfers", [](Match m) { return Fault::shortTransfers(1000, m); }, 0, false, true},
    {"zero-length transfer", [](Match m) { return Fault::zeroLength(m); }, QX_SYSTEM_ERROR, false, false},
    {"stall in the command phase", [](Match m) { return Fault::stall(Phase::Command, m); }, QX_SYSTEM_ERROR, false,
     false},
    {"stall in the data phase", [](Match m) { return Fault::stall(Phase::Data, m); }, QX_SYSTEM_ERROR, false, false},
    {"stall in the status phase", [](Match m) { return Fault::stall(Phase::Status, m); }, QX_SYSTEM_ERROR, false,
     false},
    {"status byte 1", [](Match m) { return Fault::status(1, m); }, QX_SYSTEM_ERROR, false, false},
};

class TransportFaults : public Faults, public ::testing::WithParamInterface<Link> {
protected:
    void SetUp() override
    {
        if (GetParam() == Link::InProcess)
            return Faults::SetUp();
#ifdef FAULTS_OVER_USB
        ASSERT_TRUE(scansim::UmockdevBus::inMockEnvironment()) << "run under umockdev-wrapper";
        ASSERT_TRUE(bench::DriverLog::Prepare()) << "run through private-mounts.sh";
        // The bench swaps in its own transport table; the bus wants the real one.
        const IoObjectEntry* usb = IoObjects;
        bench::Fixture::SetUp();
        IoObjects = usb;
        dwResetUSB = 0;
        bus = std::make_unique<scansim::UmockdevBus>();
        slot = bus->add(usbDevice, {LLD_TEST_VENDOR_ID, LLD_TEST_PRODUCT_ID, "SIM1"});
        Open(usbDevice);
#endif
    }
    void TearDown() override
    {
        Faults::TearDown();
#ifdef FAULTS_OVER_USB
        bus.reset();
#endif
    }
    void Replug()
    {
#ifdef FAULTS_OVER_USB
        if (bus)
            return bus->replug(slot);
#endif
        dev->replug();
    }
    // The image READ inside page kFaultPage: one READ a side; in mode 1 two a
    // sheet, both sides' lines interleaved, so the second of the second sheet.
    static unsigned FaultRead(int mode) { return mode == 1 ? 3 : kFaultPage; }

    // One job over `sheets`: the pages before kFaultPage whole, that page and
    // its stop with `status` and the job ended there; with 0 every page whole.
    void Job(int mode, std::vector<scansim::Sheet>& sheets, long status)
    {
        dev->loadSheets(sheets);
        SetParameter(Parameters(mode, 0));
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        const unsigned pages = static_cast<unsigned>(mode == kSimplex ? sheets.size() : 2 * sheets.size());
        for (unsigned page = 0; page < pages; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            calls.clear();
            bytes.clear();
            const long stop = ScanPage(0);
            ASSERT_FALSE(calls.empty());
            if (status == 0 || page < kFaultPage) {
                EXPECT_EQ(stop, 0);
                EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
                EXPECT_TRUE(bytes == Side(sheets, mode, page).samples);
                continue;
            }
            EXPECT_EQ(calls.back().codes, Codes{status});
            EXPECT_EQ(stop, status);
            break;
        }
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }

#ifdef FAULTS_OVER_USB
    scansim::Device usbDevice{scansim::Generation::Two};
    std::unique_ptr<scansim::UmockdevBus> bus;
    size_t slot = 0;
#endif
};

TEST_P(TransportFaults, Rows)
{
    for (const TransportRow& row : kTransportRows) {
        for (int mode : {kSimplex, 0, 1, 7}) {
            const std::string name = std::string(row.name) + ", mode " + std::to_string(mode) +
                                     (GetParam() == Link::Usb ? ", over USB" : ", behind DoIo");
            SCOPED_TRACE(name);
            const rowwatch::Watchdog watchdog = Watch(name);
            Mode(mode);
            const auto base = rowwatch::Take();
            dev->addFault(row.fault(row.everyCommand ? Match(-1, -1, 0, 0) : Match(kRead, 0, FaultRead(mode))));
            std::vector<scansim::Sheet> sheets = Pages(3);
            Job(mode, sheets, row.status);
            dev->clearFaults();
            // A halted pipe stays halted for the next job otherwise.
            dev->usbReset();
            ExpectBaseline(base);
            if (row.unplugs) {
                // Back on the bus, found by a repeated driver start (which
                // enumerates and opens anew) and initialised, it scans again.
                Replug();
                ASSERT_EQ(QXInitializeDriver(1), 0);
                ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
                item = pManager->GetTargetScannerItem(handle);
                ASSERT_NE(item, nullptr);
                const auto restarted = rowwatch::Take();
                std::vector<scansim::Sheet> again = Pages(1);
                Job(mode, again, 0);
                ExpectBaseline(restarted);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BehindDoIo, TransportFaults, ::testing::Values(Link::InProcess));
#ifdef FAULTS_OVER_USB
INSTANTIATE_TEST_SUITE_P(OverUsb, TransportFaults, ::testing::Values(Link::Usb));
#endif

}  // namespace
