// The lld1 backend over liblld1.so and real libusb against the emulated
// generation-1 scanner on umockdev's bus: devices, open and close, options,
// through libsane's dll backend in this process and through scanimage and
// python3-sane; and the backend's status and record tables.
#include <sane/sane.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ClientRun.h"
#include "lld1_driver.h"
#include "sane_env.h"
#include "scanner_sim.h"
#include "MockedUsb.h"
#include "UsbHolder.h"

namespace {

constexpr uint16_t kVid = LLD_TEST_VENDOR_ID, kPid = LLD_TEST_PRODUCT_ID;
const char kVendor[] = "Quelmar", kModel[] = "G1 Scanner";

std::string DeviceId()  // the driver's name of the emulated scanner
{
    char name[64];
    std::snprintf(name, sizeof name, "usb:0x%04X:0x%04X:SIM1", kVid, kPid);
    return name;
}
std::string DeviceName() { return "lld1:" + DeviceId(); }  // SANE's

// A scratch folder under TMPDIR with the SANE configuration naming only the
// lld1 backend, and its call log; removed at the end.
std::string g_scratch;

class Environment : public testing::Environment {
public:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lld1-system-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        g_scratch = pattern;
        sanetest::writeConfig(g_scratch + "/sane", {"lld1"});
        sanetest::useConfig(g_scratch + "/sane");
        setenv("SANELLD1_LOG", (g_scratch + "/calls.log").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(g_scratch); }
};
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new Environment);

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

std::vector<std::string> CallLog() { return Lines(ReadFile(g_scratch + "/calls.log")); }

bool Logged(const std::string& line)
{
    const std::vector<std::string> calls = CallLog();
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

// A scanner for one row, plugged into the suite's bus: it outlives the bus.
scansim::Device& NewScanner()
{
    static std::deque<scansim::Device> made;
    return made.emplace_back(scansim::Generation::One);
}

class Lld1System : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        REQUIRE_MOCKED_USB();
        dev = new scansim::Device(scansim::Generation::One);
        bus = new scansim::UmockdevBus;
        slot = bus->add(*dev, {kVid, kPid, "SIM1", kVendor, kModel});
        SANE_Int version;
        ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    }
    static void TearDownTestSuite()
    {
        if (bus)
            sane_exit();
        delete bus;
        delete dev;
        bus = nullptr;
        dev = nullptr;
    }
    void SetUp() override
    {
        if (!bus)
            GTEST_SKIP();
        std::filesystem::remove(g_scratch + "/calls.log");
    }

    static ClientRun Client(const std::vector<std::string>& args) { return runClientIn(g_scratch, args); }
    static std::string ClientOut() { return ReadFile(g_scratch + "/client.out"); }

    static scansim::Device* dev;
    static scansim::UmockdevBus* bus;
    static size_t slot;
};
scansim::Device* Lld1System::dev = nullptr;
scansim::UmockdevBus* Lld1System::bus = nullptr;
size_t Lld1System::slot = 0;

TEST_F(Lld1System, ListsTheScannerWithItsVendorAndModel)
{
    const SANE_Device** list = nullptr;
    ASSERT_EQ(sane_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    ASSERT_TRUE(list[0]);
    EXPECT_EQ(DeviceName(), list[0]->name);
    EXPECT_STREQ(list[0]->vendor, kVendor);
    EXPECT_STREQ(list[0]->model, kModel);
    EXPECT_FALSE(list[1]);
    EXPECT_FALSE(bus->claimed(slot));

    const ClientRun run = Client({"scanimage", "-L"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Lines(ClientOut()), std::vector<std::string>{"device `" + DeviceName() + "' is a " + kVendor + " " +
                                                           kModel + " scanner"});
}

// Open and close leave nothing behind: the interface is released, the driver
// ended, and the scanner opens again.
TEST_F(Lld1System, OpenAndCloseLeaveNoDriverState)
{
    for (int round = 0; round < 2; ++round) {
        SANE_Handle h = nullptr;
        ASSERT_EQ(sane_open(DeviceName().c_str(), &h), SANE_STATUS_GOOD) << "round " << round;
        EXPECT_TRUE(bus->claimed(slot));
        // One scanner per driver: a second handle waits for the first to close.
        SANE_Handle second = nullptr;
        EXPECT_EQ(sane_open(DeviceName().c_str(), &second), SANE_STATUS_DEVICE_BUSY);
        sane_close(h);
        EXPECT_FALSE(bus->claimed(slot));
    }
    EXPECT_TRUE(Logged("sane_open " + DeviceId() + " -> 0"));
    EXPECT_EQ(CallLog().back(), "TerminateDriver -> 1");

    SANE_Handle h = nullptr;
    EXPECT_EQ(sane_open("lld1:usb:0x3216:0xD010:NOPE", &h), SANE_STATUS_INVAL);
    EXPECT_FALSE(bus->claimed(slot));
    ASSERT_EQ(sane_open(DeviceName().c_str(), &h), SANE_STATUS_GOOD);
    sane_close(h);
}

// Only a name the backend lists opens, and it opens that scanner, also
// beside a scanner whose serial the name holds (SIM1 for SIM10), listed
// before or after it, and the name without a serial opens the scanner
// without one, listed after scanners with a serial and, plugged in last,
// before them: the bus lists the scanner plugged in last first, so SIM10
// plugged in after SIM1 and SIM2 after SIM20 give one pair each way. A
// scanner another process holds is busy, and no other scanner gets a
// command.
TEST_F(Lld1System, OnlyAListedNameOpensAndItOpensThatScanner)
{
    scansim::Device &none = NewScanner(), &sim10 = NewScanner(), &sim20 = NewScanner(), &sim2 = NewScanner(),
                    &lastNone = NewScanner();
    std::vector<size_t> slots = {bus->add(none, {kVid, kPid, "", kVendor, kModel}),
                                 bus->add(sim10, {kVid, kPid, "SIM10", kVendor, kModel}),
                                 bus->add(sim20, {kVid, kPid, "SIM20", kVendor, kModel}),
                                 bus->add(sim2, {kVid, kPid, "SIM2", kVendor, kModel})};
    scansim::Device* const devices[] = {dev, &none, &sim10, &sim20, &sim2, &lastNone};
    const std::string ids = DeviceName().substr(0, DeviceName().rfind(':'));
    std::vector<std::string> listed;
    const auto list = [&listed] {
        const SANE_Device** list = nullptr;
        listed.clear();
        ASSERT_EQ(sane_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
        for (; *list; ++list)
            listed.push_back((*list)->name);
    };
    const auto at = [&](const char* serial) {
        return std::find(listed.begin(), listed.end(), ids + serial) - listed.begin();
    };
    // The name with `serial` opens `device`; none: it is refused with `refused`
    // and no scanner gets a command.
    const auto opens = [&](const std::string& serial, scansim::Device* device, SANE_Status refused) {
        SCOPED_TRACE(serial);
        unsigned before[std::size(devices)];
        for (size_t i = 0; i < std::size(devices); ++i)
            before[i] = devices[i]->commandCount();
        SANE_Handle h = nullptr;
        const SANE_Status status = sane_open((ids + serial).c_str(), &h);
        EXPECT_EQ(status, device ? SANE_STATUS_GOOD : refused);
        for (size_t i = 0; i < std::size(devices); ++i)
            EXPECT_EQ(devices[i]->commandCount() != before[i], devices[i] == device) << i;
        if (status == SANE_STATUS_GOOD)
            sane_close(h);
    };
    list();
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_NE(at(":SIM1") < at(":SIM10"), at(":SIM2") < at(":SIM20")) << "both bus orders";
    EXPECT_GT(at(""), 0) << "listed after a scanner with a serial";
    const struct {
        const char* serial;
        scansim::Device* device;
    } names[] = {{":SIM1", dev},     {":SIM10", &sim10}, {":SIM2", &sim2},
                 {":SIM20", &sim20}, {":SIM1X", nullptr}, {"", &none}};
    for (const auto& n : names)
        opens(n.serial, n.device, SANE_STATUS_INVAL);

    bus->unplug(slots[0]);
    slots[0] = bus->add(lastNone, {kVid, kPid, "", kVendor, kModel});
    list();
    EXPECT_EQ(at(""), 0) << "listed first";
    opens("", &lastNone, SANE_STATUS_INVAL);
    opens(":SIM2", &sim2, SANE_STATUS_INVAL);

    const struct {
        const char* serial;
        size_t slot;
    } held[] = {{"SIM2", slots[3]}, {"", slots[0]}};
    for (const auto& h : held) {
        SCOPED_TRACE(h.serial);
        auto holder = std::make_unique<scansim::UsbHolder>(kVid, kPid, h.serial);
        ASSERT_TRUE(holder->holding());
        opens(*h.serial ? std::string(":") + h.serial : "", nullptr, SANE_STATUS_DEVICE_BUSY);
        opens(":SIM20", &sim20, SANE_STATUS_INVAL);
        holder.reset();
        ASSERT_TRUE(bus->waitUnclaimed(h.slot, std::chrono::seconds(30))) << "the holder never let go";
    }
    for (size_t s : slots)
        bus->unplug(s);
}

// The driver searches the bus again after the backend's listing: a scanner
// listed, then held by another program from the driver's own search on, is
// busy under its name (without a serial), never SIM1. The open is refused as
// busy and SIM1 let go.
TEST_F(Lld1System, ANameTheDriverPutsOnAnotherScannerIsBusy)
{
    scansim::Device& none = NewScanner();
    const size_t noneSlot = bus->add(none, {kVid, kPid, "", kVendor, kModel});
    // Listed first, it is claimed twice for the listing: for its strings,
    // then to open it.
    unsigned claims = 0;
    bus->onClaim(noneSlot, [&claims] { return ++claims > 2; });
    const std::string name = DeviceName().substr(0, DeviceName().rfind(':'));
    SANE_Handle h = nullptr;
    const SANE_Status status = sane_open(name.c_str(), &h);
    EXPECT_EQ(status, SANE_STATUS_DEVICE_BUSY);
    if (status == SANE_STATUS_GOOD)
        sane_close(h);
    EXPECT_GT(claims, 2u) << "the driver's own search did not find it held";
    EXPECT_TRUE(none.transcript().empty());
    EXPECT_FALSE(bus->claimed(slot));
    bus->onClaim(noneSlot, nullptr);
    bus->unplug(noneSlot);
}

// The backend's own entry points (its objects are linked in, beside the
// library libsane loads): sane_exit with a handle open ends its driver side;
// after sane_init the scanner opens again, the old handle takes no more calls
// and its sane_close leaves the new handle open.
extern "C" {
SANE_Status sane_lld1_init(SANE_Int*, SANE_Auth_Callback);
void sane_lld1_exit(void);
SANE_Status sane_lld1_open(SANE_String_Const, SANE_Handle*);
void sane_lld1_close(SANE_Handle);
SANE_Status sane_lld1_get_parameters(SANE_Handle, SANE_Parameters*);
SANE_Status sane_lld1_start(SANE_Handle);
}

TEST_F(Lld1System, ExitEndsAHandleLeftOpenAndItsLaterCloseDoesNothing)
{
    ASSERT_EQ(sane_lld1_init(nullptr, nullptr), SANE_STATUS_GOOD);
    SANE_Handle old = nullptr, h = nullptr;
    ASSERT_EQ(sane_lld1_open(DeviceId().c_str(), &old), SANE_STATUS_GOOD);
    sane_lld1_exit();
    EXPECT_FALSE(bus->claimed(slot));
    ASSERT_EQ(sane_lld1_init(nullptr, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_lld1_open(DeviceId().c_str(), &h), SANE_STATUS_GOOD);
    SANE_Parameters p;
    EXPECT_EQ(sane_lld1_get_parameters(old, &p), SANE_STATUS_INVAL);
    EXPECT_EQ(sane_lld1_start(old), SANE_STATUS_INVAL);
    sane_lld1_close(old);
    EXPECT_TRUE(bus->claimed(slot));
    EXPECT_EQ(sane_lld1_get_parameters(h, &p), SANE_STATUS_GOOD);
    sane_lld1_close(h);
    EXPECT_FALSE(bus->claimed(slot));
    sane_lld1_exit();
}

TEST_F(Lld1System, Python3SaneReadsAndSetsEveryOption)
{
    const ClientRun run = Client({"/usr/bin/python3", LLD1_SYSTEM_DIR "/options.py", DeviceName()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> expected = {
        "options=mode,source,resolution,tl-x,tl-y,br-x,br-y",
        "sources=Flatbed,ADF Front,ADF Duplex,ADF Back",
        "mode=Color", "resolution=200", "source=Flatbed",
        "tl_x=0.000", "tl_y=0.000", "br_x=210.000", "br_y=297.000",
        "mode=Gray", "resolution=300", "source=ADF Duplex",
        "tl_x=10.500", "tl_y=5.250", "br_x=100.000", "br_y=150.000",
        "unlisted source refused",
        // 1057 and 1710 dots of 1/300 inch: whole units of 8 pixels.
        "parameters=gray 1 1056x1710 8 bits 1056 bytes",
    };
    EXPECT_EQ(Lines(ClientOut()), expected);
    for (const char* line : {"set mode Gray", "set resolution 280", "set source ADF Duplex", "set source Nowhere"})
        EXPECT_TRUE(Logged(line)) << line;
    const std::vector<std::string> calls = CallLog();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "TerminateDriver -> 1");
    EXPECT_EQ(calls.back(), "sane_exit");
    EXPECT_FALSE(bus->claimed(slot));
}

// ---- The backend's tables ------------------------------------------------------

TEST(Lld1Backend, StatusByShortCode)
{
    const struct {
        long code;
        SANE_Status status;
        bool message;  // beside data: logged, the page kept
    } rows[] = {
        {105, SANE_STATUS_NO_DOCS, false},    {103, SANE_STATUS_JAMMED, false},
        {104, SANE_STATUS_COVER_OPEN, false}, {196, SANE_STATUS_COVER_OPEN, false},
        {187, SANE_STATUS_JAMMED, true},      {159, SANE_STATUS_CANCELLED, false},
        {151, SANE_STATUS_INVAL, false},
        {129, SANE_STATUS_IO_ERROR, false},   {123, SANE_STATUS_IO_ERROR, false},
        {250, SANE_STATUS_IO_ERROR, false},   {184, SANE_STATUS_IO_ERROR, false},
        {253, SANE_STATUS_IO_ERROR, false},   {0, SANE_STATUS_GOOD, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(backend::Lld1SaneStatus(r.code), r.status) << r.code;
        EXPECT_EQ(backend::Lld1IsMessage(r.code), r.message) << r.code;
    }
}

TEST(Lld1Backend, RecordOfTheOptions)
{
    const struct {
        const char* mode;
        const char* source;
        int dpi;
        double window[4];  // tl-x, tl-y, br-x, br-y in millimetres
        uint8_t scanMode, bits, method;
        uint16_t left, top, width, length, pixels, lines;
    } rows[] = {
        {"Color", "Flatbed", 200, {0, 0, 210, 297}, 4, 24, 0, 0, 0, 2480, 3508, 1648, 2338},
        {"Gray", "ADF Front", 300, {10.5, 5.25, 100, 150}, 2, 8, 1, 124, 62, 1057, 1710, 1056, 1710},
        {"Lineart", "ADF Duplex", 600, {0, 0, 32.512, 25.4}, 0, 1, 4, 0, 0, 384, 300, 768, 600},
        {"Color", "ADF Back", 100, {0, 0, 215.9, 355.6}, 4, 24, 5, 0, 0, 2550, 4200, 848, 1400},
        // An empty window.
        {"Gray", "ADF Front", 300, {50, 50, 40, 40}, 2, 8, 1, 591, 591, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        backend::Handle h;
        h.strings[backend::kOptMode] = r.mode;
        h.strings[backend::kOptSource] = r.source;
        h.words[backend::kOptResolution] = r.dpi;
        const backend::Option window[] = {backend::kOptTlX, backend::kOptTlY, backend::kOptBrX, backend::kOptBrY};
        for (int i = 0; i < 4; ++i)
            h.words[window[i]] = SANE_FIX(r.window[i]);
        const tagScanParameter p = backend::Lld1Record(h);
        const auto value = [](auto field) { return field; };  // a packed field by value
        const std::string what = std::string(r.mode) + " " + r.source + " " + std::to_string(r.dpi);
        EXPECT_EQ(value(p.ScanMode), r.scanMode) << what;
        EXPECT_EQ(value(p.BitPerPixel), r.bits) << what;
        EXPECT_EQ(value(p.ScanMethod), r.method) << what;
        EXPECT_EQ(value(p.XRes), r.dpi) << what;
        EXPECT_EQ(value(p.YRes), r.dpi) << what;
        EXPECT_EQ(value(p.Left), r.left) << what;
        EXPECT_EQ(value(p.Top), r.top) << what;
        EXPECT_EQ(value(p.Width), r.width) << what;
        EXPECT_EQ(value(p.Length), r.length) << what;
        EXPECT_EQ(value(p.PixelNum), r.pixels) << what;
        EXPECT_EQ(value(p.LineNum), r.lines) << what;
        EXPECT_EQ(value(p.HiWordLength), 0) << what;
        EXPECT_EQ(value(p.HiWordLineNum), 0) << what;
        EXPECT_EQ(value(p.EnableBatchScan), 0) << what;
        EXPECT_EQ(value(p.byPagesThisJob), 0) << what;
    }
}

}  // namespace
