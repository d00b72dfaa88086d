// The device list, selection and initialisation over the real libusb against
// two emulated scanners on umockdev's bus.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "DbgPrint.h"
#include "MockedUsb.h"
#include "UsbHolder.h"
#include "DriverExports.h"

namespace {

const uint16_t kVid = LLD_TEST_VENDOR_ID, kPid = LLD_TEST_PRODUCT_ID;

std::string DeviceName(const char* serial)
{
    char name[64];
    std::snprintf(name, sizeof name, "usb:0x%04X:0x%04X:%s", kVid, kPid, serial);
    return name;
}

TEST(DevicesOverUsb, ListSelectAndInitialiseTheSecondScanner)
{
    REQUIRE_MOCKED_USB();
    dwResetUSB = 0;
    scansim::Device a{scansim::Generation::One}, b{scansim::Generation::One}, other{scansim::Generation::One};
    auto bus = std::make_unique<scansim::UmockdevBus>();
    const size_t slotA = bus->add(a, {kVid, kPid, "G1-A", "Quelmar", "Scanner A"});
    const size_t slotB = bus->add(b, {kVid, kPid, "G1-B", "Quelmar", "Scanner B"});
    bus->add(other, {kVid, static_cast<uint16_t>(kPid + 1), "G1-C", "Quelmar", "Other"});

    // Without a manager the list opens the devices for their texts only.
    DeviceInformation* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(GetDeviceList(&list, &count, 0), 1);
    ASSERT_EQ(count, 2u);
    // In the bus's order, which need not be the order they were plugged in.
    const int second = std::string(list[0].szSerialNumber) == "G1-B" ? 0 : 1;
    EXPECT_EQ(DeviceName("G1-A"), list[1 - second].szDeviceName);
    EXPECT_EQ(DeviceName("G1-B"), list[second].szDeviceName);
    EXPECT_STREQ(list[second].szVendorName, "Quelmar");
    EXPECT_STREQ(list[second].szModelName, "Scanner B");
    EXPECT_STREQ(list[second].szSerialNumber, "G1-B");
    EXPECT_FALSE(bus->claimed(slotA));
    EXPECT_FALSE(bus->claimed(slotB));
    EXPECT_TRUE(a.transcript().empty());

    ASSERT_EQ(InitializeDriver(), 1);
    ASSERT_EQ(SelectDevice(list[second].szDeviceName), 1);
    EXPECT_EQ(DestroyDeviceList(list), 1);
    ASSERT_EQ(InitializeScanner(), 1);
    EXPECT_TRUE(a.transcript().empty());
    ASSERT_EQ(b.transcript().size(), 3u);
    EXPECT_EQ(b.transcript()[2].block[2], 0x69);

    char name[256];
    ASSERT_EQ(GetOperatingDeviceName(name, sizeof name), 1);
    EXPECT_EQ(DeviceName("G1-B"), name);
    ASSERT_EQ(TerminateDriver(), 1);
    EXPECT_FALSE(bus->claimed(slotA));
    EXPECT_FALSE(bus->claimed(slotB));
    szTargetDeviceName[0] = '\0';
}

// A scanner another process holds is not listed, and its name opens no other
// scanner, whichever of the two the bus lists first; the free one is listed
// and opens under its own name.
TEST(DevicesOverUsb, AHeldScannersNameOpensNoOtherScanner)
{
    REQUIRE_MOCKED_USB();
    dwResetUSB = 0;
    scansim::Device a{scansim::Generation::One}, b{scansim::Generation::One};
    auto bus = std::make_unique<scansim::UmockdevBus>();
    const size_t slotA = bus->add(a, {kVid, kPid, "G1-A", "Quelmar", "Scanner A"});
    const size_t slotB = bus->add(b, {kVid, kPid, "G1-B", "Quelmar", "Scanner B"});
    const struct {
        const char* held;
        size_t heldSlot;
        const char* free;
        scansim::Device* freeDevice;
    } cases[] = {{"G1-A", slotA, "G1-B", &b}, {"G1-B", slotB, "G1-A", &a}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        auto holder = std::make_unique<scansim::UsbHolder>(kVid, kPid, c.held);
        ASSERT_TRUE(holder->holding());
        DeviceInformation* list = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(GetDeviceList(&list, &count, 0), 1);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(DeviceName(c.free), list[0].szDeviceName);
        EXPECT_EQ(DestroyDeviceList(list), 1);

        ASSERT_EQ(InitializeDriver(), 1);
        ASSERT_EQ(SelectDevice(DeviceName(c.held).c_str()), 1);
        EXPECT_EQ(InitializeScanner(), 0);
        EXPECT_TRUE(a.transcript().empty());
        EXPECT_TRUE(b.transcript().empty());
        ASSERT_EQ(TerminateDriver(), 1);

        ASSERT_EQ(InitializeDriver(), 1);
        ASSERT_EQ(SelectDevice(DeviceName(c.free).c_str()), 1);
        EXPECT_EQ(InitializeScanner(), 1);
        EXPECT_EQ(c.freeDevice->transcript().size(), 3u);
        EXPECT_EQ((c.freeDevice == &a ? b : a).transcript().size(), 0u);
        ASSERT_EQ(TerminateDriver(), 1);
        szTargetDeviceName[0] = '\0';
        a.clearTranscript();
        b.clearTranscript();
        holder.reset();
        ASSERT_TRUE(bus->waitUnclaimed(c.heldSlot, std::chrono::seconds(30))) << "the holder never let go";
    }
}

}  // namespace
