// Driver life cycle over the real libusb against emulated scanners.
#include <gtest/gtest.h>

#include <memory>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "QXDriver.h"
#include "ScannerManager.h"
#include "UsbBench.h"

namespace {

using UsbLifecycle = bench::UsbFixture;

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
