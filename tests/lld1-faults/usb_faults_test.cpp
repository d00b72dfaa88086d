// Transport faults of whole generation-1 jobs of the registered model over
// the real libusb, against the emulated scanner on umockdev's bus: the read's
// pair, the job ended with its threads and descriptors back, and the next
// job (after InitializeScanner where the device went away) scanning again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DbgPrint.h"
#include "MockedUsb.h"
#include "PullRead.h"
#include "RowWatch.h"
#include "gen1_inquiry_record.h"
#include "DriverExports.h"

namespace {

constexpr uint32_t kSide = 64 * 100;
constexpr uint8_t kRead = 0x28, kReserve = 0x16;

struct Row {
    const char* name;
    scansim::Fault fault;
    bool fails;  // the page's read fails (else the page comes whole)
    bool gone;   // the transport lost the device: (250, 2023)
    bool reinit;  // the next job follows InitializeScanner
    bool cancel = false;  // DoCancel from a second thread while the faulted READ is in flight
};

const Row kRows[] = {
    {"short transfers", scansim::Fault::shortTransfers(500, scansim::Match(kRead, 0, 0, 0)), false, false, false},
    {"zero-length transfer", scansim::Fault::zeroLength(scansim::Match(kRead, 0, 0)), true, false, false},
    {"stall", scansim::Fault::stall(scansim::Phase::Data, scansim::Match(kRead, 0, 0)), true, true, false},
    {"status byte 1", scansim::Fault::status(1, scansim::Match(kRead, 0, 0)), true, false, false},
    {"unplug mid-page", scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(kRead, 0, 0)), true, true, true},
    // The device answers nothing in the page's data phase: a DoCancel
    // meanwhile returns, and the transfer ends at its time-out with the
    // transport's pair; the device answers again at the next command. (One
    // row: umockdev's bus keeps a core busy while a transfer is pending.)
    {"silent device, DoCancel meanwhile", scansim::Fault::silent(scansim::Match(kRead, 0, 0)), true, true, false,
     true},
};

using pullread::ReadPage;

// The device's commands of `opcode` (READ: of data type 0) so far.
size_t Count(const scansim::Device& device, uint8_t opcode)
{
    size_t n = 0;
    for (const scansim::Record& r : device.transcript())
        n += r.block[0] == opcode && (opcode != kRead || r.block[2] == 0);
    return n;
}

tagScanParameter Gray()
{
    tagScanParameter p = {};
    p.ScanMode = 2;
    p.BitPerPixel = 8;
    p.ScanMethod = 1;
    p.XRes = p.YRes = 300;
    p.Width = p.PixelNum = 64;
    p.Length = p.LineNum = kSide / 64;
    p.EnableBatchScan = 1;
    return p;
}

TEST(UsbFaults1, TransportRows)
{
    REQUIRE_MOCKED_USB();
    scansim::Device device{scansim::Generation::One};
    scansim::Gen1InquiryRecord inquiry;
    inquiry.set(60, 0x40).set(61, 0xFE).scanMethods(0xFC).pixelUnits(4, 4, 4, 4, 4, 4);
    device.setInquiry(inquiry);
    device.keepDataIn(false);
    auto bus = std::make_unique<scansim::UmockdevBus>();
    const size_t slot = bus->add(device, {LLD_TEST_VENDOR_ID, LLD_TEST_PRODUCT_ID, "G1-FAULTS", "Quelmar", "Scanner"});
    ASSERT_EQ(InitializeDriver(), 1);
    ASSERT_EQ(InitializeScanner(), 1);
    const auto load = [&] {
        device.loadSheets({scansim::Sheet::noise(kSide, 1), scansim::Sheet::noise(kSide, 3)});
    };
    const auto scanWhole = [&] {
        tagScanParameter p = Gray();
        ASSERT_EQ(SetScanParameter(&p), 1) << dwStatus << " " << dwStatusLong;
        for (uint32_t seed : {1u, 3u}) {
            ASSERT_EQ(StartScan(), 1);
            const pullread::PageRead page = ReadPage();
            EXPECT_EQ(page.ret, 1);
            EXPECT_TRUE(page.bytes == scansim::SheetSide::noise(kSide, seed).samples);
            EXPECT_EQ(StopScan(), 1);
        }
        EXPECT_EQ(EndScanJob(), 1);
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        rowwatch::Watchdog watchdog(std::string("usb, ") + row.name,
                                    [&] { return uint64_t(device.commandCount()); });
        load();
        device.clearFaults();
        device.addFault(row.fault);
        device.clearTranscript();
        const rowwatch::Resources base = rowwatch::Take();
        tagScanParameter p = Gray();
        ASSERT_EQ(SetScanParameter(&p), 1);
        ASSERT_EQ(StartScan(), 1);
        // The cancel comes while the faulted READ waits for its data, and
        // returns; the page then ends with the transfer.
        std::atomic<bool> cancelled{false};
        std::thread canceller;
        if (row.cancel)
            canceller = std::thread([&] {
                while (Count(device, kRead) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                DoCancel();
                cancelled = true;
            });
        const pullread::PageRead page = ReadPage();
        // DoCancel returned long before the transfer's time-out ended the read.
        EXPECT_EQ(cancelled.load(), row.cancel);
        if (canceller.joinable())
            canceller.join();
        if (row.fails) {
            EXPECT_EQ(page.ret, 0);
            EXPECT_NE(dwStatusLong, 0u);
            if (row.gone) {
                EXPECT_EQ(dwStatus, 250u);
                EXPECT_EQ(dwStatusLong, 2023u);
            }
            EXPECT_LT(page.bytes.size(), kSide);
            EXPECT_EQ(StopScan(), 0);
            // No sheet is fed after the failing one.
            EXPECT_EQ(Count(device, kReserve), 1u);
        } else {
            EXPECT_EQ(page.ret, 1);
            EXPECT_TRUE(page.bytes == scansim::SheetSide::noise(kSide, 1).samples);
            EXPECT_EQ(StopScan(), 1);
        }
        EndScanJob();
        rowwatch::ExpectBack(base);
        device.clearFaults();
        // A halted pipe stays halted for the next job otherwise.
        device.usbReset();
        if (row.reinit) {
            // Back on the bus, found again by the device search.
            bus->replug(slot);
            ASSERT_EQ(InitializeScanner(), 1);
        }
        load();
        scanWhole();
    }
    ASSERT_EQ(TerminateDriver(), 1);
}

}  // namespace
