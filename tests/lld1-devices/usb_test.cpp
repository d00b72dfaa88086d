// The device list, selection and initialisation over the real libusb against
// two emulated scanners on umockdev's bus.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "DbgPrint.h"
#include "MockedUsb.h"
#include "RefusedOpen.h"
#include "UsbHolder.h"
#include "DriverExports.h"

namespace {

const uint16_t kVid = LLD_TEST_VENDOR_ID, kPid = LLD_TEST_PRODUCT_ID;

std::string DeviceName(const char* serial, uint16_t productId = kPid)
{
    char name[64];
    std::snprintf(name, sizeof name, "usb:0x%04X:0x%04X%s%s", kVid, productId, *serial ? ":" : "", serial);
    return name;
}

// What lld1probe printed for `commands`, and its exit status: the driver on
// its own, loaded by a process of its own as a frontend loads it.
struct ProbeRun {
    int status = -1;
    std::string out;
};

ProbeRun RunProbe(const std::vector<std::string>& commands)
{
    std::vector<std::string> args = {LLD1_PROBE, "--library", LLD1_LIBRARY_FILE};
    args.insert(args.end(), commands.begin(), commands.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ProbeRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        // Sanitized, the probe starts behind umockdev's preload library.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        run.out.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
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

// Through lld1probe, a name opens its own scanner or none: a scanner another
// process holds is busy and no other scanner gets a command, whichever the bus
// lists first (it lists the scanner plugged in last first); one the user may
// not open is a failed connection, never busy; a serial may hold ':';
// scanners of two models that share a serial keep their names apart.
TEST(DevicesOverUsb, ThroughTheProbeANameOpensItsOwnScannerOrNone)
{
    REQUIRE_MOCKED_USB();
    constexpr int kAbsent = -1, kBusy = -2, kConnectFailed = -3;
    const char* const failures[] = {"129 2019", "162 2001", "155 2004"};
    const uint16_t kOtherPid = static_cast<uint16_t>(kPid + 1);
    struct Plugged {
        const char* serial;
        uint16_t productId;
    };
    const struct {
        const char* what;
        std::vector<Plugged> plugged;  // in plug order
        int held;                      // the index another process holds, -1 none
        const char* name;              // serial of the name
        uint16_t productId;            // of the name
        int opened;                    // the index initialised, else an outcome above
        int refused = -1;              // the index the user may not open, -1 none
    } cases[] = {
        {"SIM10 held, plugged in last", {{"SIM1", kPid}, {"SIM10", kPid}}, 1, "SIM10", kPid, kBusy},
        {"SIM10 held, plugged in first", {{"SIM10", kPid}, {"SIM1", kPid}}, 0, "SIM10", kPid, kBusy},
        {"no serial held, plugged in first", {{"", kPid}, {"SIM1", kPid}}, 0, "", kPid, kBusy},
        {"no serial held, plugged in last", {{"SIM1", kPid}, {"", kPid}}, 1, "", kPid, kBusy},
        {"no serial refused, plugged in first", {{"", kPid}, {"SIM1", kPid}}, -1, "", kPid, kConnectFailed, 0},
        {"AB:CD alone", {{"AB:CD", kPid}}, -1, "AB:CD", kPid, 0},
        {"AB:CD beside AB, plugged in last", {{"AB", kPid}, {"AB:CD", kPid}}, -1, "AB:CD", kPid, 1},
        {"AB:CD beside AB, plugged in first", {{"AB:CD", kPid}, {"AB", kPid}}, -1, "AB:CD", kPid, 0},
        {"a serial two models share: this model's name", {{"X1", kOtherPid}, {"X1", kPid}}, -1, "X1", kPid, 1},
        {"a serial two models share: the other's name", {{"X1", kPid}, {"X1", kOtherPid}}, -1, "X1", kOtherPid,
         kAbsent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<scansim::Device> devices;
        auto bus = std::make_unique<scansim::UmockdevBus>();
        std::vector<size_t> slots;
        for (const Plugged& p : c.plugged)
            slots.push_back(
                bus->add(devices.emplace_back(scansim::Generation::One), {kVid, p.productId, p.serial, "Quelmar", "G1"}));
        std::unique_ptr<scansim::RefusedOpen> refused;
        if (c.refused >= 0)
            refused = std::make_unique<scansim::RefusedOpen>(bus->address(slots[c.refused]));
        std::unique_ptr<scansim::UsbHolder> holder;
        if (c.held >= 0) {
            holder = std::make_unique<scansim::UsbHolder>(kVid, c.plugged[c.held].productId, c.plugged[c.held].serial);
            ASSERT_TRUE(holder->holding());
        }
        const std::string name = DeviceName(c.name, c.productId);
        const ProbeRun run = RunProbe({"init-driver", "select", name, "init-scanner", "device-name"});
        const std::string started = "driver=started\nselected=" + name + "\n";
        if (c.opened >= 0) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, started + "scanner=initialised\ndevice.name=" + name + "\n");
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, started + "init-scanner failed: " + failures[-c.opened - 1] + "\n");
        }
        for (size_t i = 0; i < devices.size(); ++i)
            EXPECT_EQ(devices[i].transcript().size(), static_cast<int>(i) == c.opened ? 3u : 0u) << i;
        holder.reset();
    }
}

}  // namespace
