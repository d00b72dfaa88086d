// One emulated scanner of the registered ids on umockdev's bus, reached by the
// driver through the real libusb; needs umockdev-wrapper (MockedUsb.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "DbgPrint.h"
#include "QXDriver.h"
#include "MockedUsb.h"

namespace bench {

class UsbFixture : public ::testing::Test {
protected:
    static constexpr uint16_t kVid = LLD_TEST_VENDOR_ID, kPid = LLD_TEST_PRODUCT_ID;

    void SetUp() override
    {
        REQUIRE_MOCKED_USB();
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

}  // namespace bench
