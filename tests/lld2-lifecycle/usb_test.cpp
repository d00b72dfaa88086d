// Driver life cycle over the real libusb against emulated scanners.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "QXDriver.h"
#include "ScannerManager.h"
#include "UsbBench.h"
#include "UsbHolder.h"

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

// Two scanners of the registered ids: the fixture's SIM1 and another.
class UsbNames : public bench::UsbFixture {
protected:
    static std::string Name(const char* serial, uint16_t productId = kPid)
    {
        char name[64];
        std::snprintf(name, sizeof name, "usb:0x%04X:0x%04X%s%s", kVid, productId, *serial ? ":" : "", serial);
        return name;
    }
    // The id strings of the device list, in its order.
    static std::vector<std::string> Listed()
    {
        DEVLIST* list = nullptr;
        unsigned count = 0;
        std::vector<std::string> names;
        if (QXGetDeviceList(0, &list, &count) != 0)
            return names;
        for (DEVLISTENTRY* e = list->pEntry; e; e = e->pNext)
            names.push_back(e->DeviceName);
        QXMemFree(nullptr, list);
        return names;
    }
    // Opens the name with `serial`: only `opened` gets commands (none: the
    // name is not found).
    void ExpectOpens(const char* serial, scansim::Device* opened, uint16_t productId = kPid)
    {
        const unsigned before[] = {device.commandCount(), other.commandCount()};
        uint32_t handle = 0;
        EXPECT_EQ(QXInitializeDevice(0, Name(serial, productId).c_str(), &handle), opened ? 0 : QX_NO_SCANNER)
            << serial;
        EXPECT_EQ(device.commandCount() != before[0], opened == &device) << serial;
        EXPECT_EQ(other.commandCount() != before[1], opened == &other) << serial;
    }
    scansim::Device other{scansim::Generation::Two};
};

// A scanner another process holds is not listed and its name opens nothing;
// the free one is listed under its own name and opens with it, whichever of
// the two the bus lists first.
TEST_F(UsbNames, AHeldScannerIsNotListedAndItsNameOpensNoOtherScanner)
{
    const size_t otherSlot = bus->add(other, {kVid, kPid, "SIM2", "Simulated", "Scanner"});
    const struct {
        const char* held;
        size_t heldSlot;
        const char* free;
        scansim::Device* freeDevice;
    } cases[] = {{"SIM1", slot, "SIM2", &other}, {"SIM2", otherSlot, "SIM1", &device}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        auto holder = std::make_unique<scansim::UsbHolder>(kVid, kPid, c.held);
        ASSERT_TRUE(holder->holding());
        ASSERT_EQ(QXInitializeDriver(1), 0);
        EXPECT_EQ(Listed(), std::vector<std::string>{Name(c.free)});
        ExpectOpens(c.held, nullptr);
        ExpectOpens(c.free, c.freeDevice);
        QXTerminateDriver();
        holder.reset();
        ASSERT_TRUE(bus->waitUnclaimed(c.heldSlot, std::chrono::seconds(30))) << "the holder never let go";
    }
}

// A name without a serial opens the scanner without one, listed before and
// after SIM1 (the bus lists the scanner plugged in last first); SIM1's name
// opens SIM1.
TEST_F(UsbNames, TheNameWithoutASerialOpensTheScannerWithoutOne)
{
    for (bool serialLessFirst : {true, false}) {
        SCOPED_TRACE(serialLessFirst ? "listed first" : "listed second");
        bus.reset();
        bus = std::make_unique<scansim::UmockdevBus>();
        const scansim::UsbIdentity serialLess{kVid, kPid, "", "Simulated", "Scanner"},
            sim1{kVid, kPid, "SIM1", "Simulated", "Scanner"};
        bus->add(serialLessFirst ? device : other, serialLessFirst ? sim1 : serialLess);
        bus->add(serialLessFirst ? other : device, serialLessFirst ? serialLess : sim1);
        ASSERT_EQ(QXInitializeDriver(1), 0);
        const std::vector<std::string> first = {Name(""), Name("SIM1")}, second = {Name("SIM1"), Name("")};
        EXPECT_EQ(Listed(), serialLessFirst ? first : second);
        ExpectOpens("", &other);
        ExpectOpens("SIM1", &device);
        ExpectOpens("SIM2", nullptr);
        QXTerminateDriver();
    }
}

// A scanner of another model with SIM1's serial keeps its own name: SIM1's
// name opens SIM1, the other's opens nothing (the build registers one model).
TEST_F(UsbNames, AnotherModelWithTheSameSerialKeepsItsOwnName)
{
    const uint16_t otherPid = static_cast<uint16_t>(kPid + 1);
    bus->add(other, {kVid, otherPid, "SIM1", "Simulated", "Scanner"});
    ASSERT_EQ(QXInitializeDriver(1), 0);
    EXPECT_EQ(Listed(), std::vector<std::string>{Name("SIM1")});
    ExpectOpens("SIM1", &device);
    ExpectOpens("SIM1", nullptr, otherPid);
}

}  // namespace
