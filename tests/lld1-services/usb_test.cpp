// Button reports over the real libusb against an emulated scanner on
// umockdev's bus: a report, no report, and an unplugged scanner.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "DbgPrint.h"
#include "MockedUsb.h"
#include "DriverExports.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One driver session runs through three polls in order: a queued report, no report, and a scanner
// gone from the bus. The last two must stay distinguishable by the return value, 1 against 0.
TEST(ServicesOverUsb, ButtonReportsAndAnUnpluggedScanner)
{
    REQUIRE_MOCKED_USB();
    dwResetUSB = 0;
    scansim::Device device{scansim::Generation::One};
    // Declared after the device, so it is destroyed first: the emulated scanner has to outlive the
    // bus it is plugged into.
    auto bus = std::make_unique<scansim::UmockdevBus>();
    const size_t slot = bus->add(device, {LLD_TEST_VENDOR_ID, LLD_TEST_PRODUCT_ID, "G1-S", "Quelmar", "Scanner"});
    ASSERT_EQ(InitializeDriver(), 1);
    ASSERT_EQ(InitializeScanner(), 1);

    uint8_t record[16];
    std::memset(record, 0xEE, sizeof record);
    device.queueButtons({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(ReadPushButton(record), 1);
    EXPECT_EQ(Bytes(record, record + 16), (Bytes{1, 2, 3, 4, 5, 6, 7, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0}));

    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(ReadPushButton(record), 1) << "no report within the poll";
    EXPECT_EQ(Bytes(record, record + 7), Bytes(7, 0));

    bus->unplug(slot);
    EXPECT_EQ(ReadPushButton(record), 0) << "an unplugged scanner is no empty report";
    EXPECT_EQ(dwStatus, 250u);
    EXPECT_EQ(dwStatusLong, 2023u);
    // Ends the driver while the bus still exists, and must succeed even with the scanner
    // unplugged.
    ASSERT_EQ(TerminateDriver(), 1);
}

}  // namespace
