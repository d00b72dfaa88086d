// The device list, selection and initialisation over the real libusb against
// two emulated scanners on umockdev's bus.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DbgPrint.h"
#include "MockedUsb.h"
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

}  // namespace
