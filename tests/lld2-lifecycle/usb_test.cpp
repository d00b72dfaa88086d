// Driver life cycle over the real libusb against emulated scanners.
#include <gtest/gtest.h>

#include <memory>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "QXDriver.h"
#include "ScannerManager.h"
#include "umockdev_bus.h"

namespace {

const uint16_t kVid = LLD_TEST_VENDOR_ID, kPid = LLD_TEST_PRODUCT_ID;

class UsbLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!scansim::UmockdevBus::inMockEnvironment())
            GTEST_SKIP() << "not running under umockdev-wrapper";
        dwResetUSB = 0;
        bus = std::make_unique<scansim::UmockdevBus>();
        slot = bus->add(device, {kVid, kPid, "SIM1", "Simulated", "Scanner"});
    }
    void TearDown() override
    {
        QXTerminateDriver();
        bus.reset();
    }
    scansim::Device device{scansim::Generation::Two};
    std::unique_ptr<scansim::UmockdevBus> bus;
    size_t slot = 0;
};

TEST_F(UsbLifecycle, ListWithoutDriverLeavesNothingClaimed)
{
    DEVLIST* list = nullptr;
    unsigned count = 0;
    ASSERT_EQ(QXGetDeviceList(0, &list, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(bus->claimed(slot));
    ASSERT_EQ(QXInitializeDriver(1), 0);
    EXPECT_TRUE(bus->claimed(slot));
    QXTerminateDriver();
    EXPECT_FALSE(bus->claimed(slot));
}

TEST_F(UsbLifecycle, UnplugFailsInitializationAndRepeatedStartFindsTheReplug)
{
    ASSERT_EQ(QXInitializeDriver(1), 0);
    device.addFault(scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(0xA8, 0x69)));
    uint32_t handle = 0;
    EXPECT_EQ(QXInitializeDevice(0, nullptr, &handle), QX_SYSTEM_ERROR);
    EXPECT_EQ(pManager->GetTargetScannerItem(1)->blInitialized, 0);
    bus->replug(slot);
    ASSERT_EQ(QXInitializeDriver(1), 0);
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    EXPECT_EQ(handle, 1u);
    EXPECT_EQ(QXDeviceStatus(0, &handle), 0);
}

}  // namespace
