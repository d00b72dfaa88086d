// Device list, device selection, scanner initialisation and status
// resolution of liblld1 against emulated scanners behind the transport table
// (scansim::SimIo), with the driver log in its fixed folder (private mount
// namespace).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Scanner.h"
#include "ScannerManager.h"
#include "DbgPrint.h"
#include "DriverLog.h"
#include "IoObject.h"
#include "MemoryManager.h"
#include "NVMRecord.h"
#include "ScannerModels.h"
#include "SimBench.h"
#include "DriverExports.h"
#include "FailingAllocation.h"

using bench::DriverLog;
using scansim::Fault;
using scansim::Gen1InquiryRecord;
using scansim::Match;

namespace {

// Each case calls the driver's exported or internal functions on simulated scanners, then checks
// the result, the global status pair and the exact commands the scanner recorded. A scanner comes
// in one of two ways: plugged into the bench, so that the driver finds it through its manager, or
// through TestDevice, which sets pIo and pScanner directly. The driver keeps its state in globals,
// so the fixture resets them around a test and table rows set them again. Most rows preset the
// pair to (7, 7), which tells an untouched pair from a cleared one.
const uint16_t kVid = LLD_TEST_VENDOR_ID, kPid = LLD_TEST_PRODUCT_ID;

// A null or empty serial drops the last colon as well, giving the 17-character form
// "usb:0xVVVV:0xPPPP". With SIM001 the name has 24 characters. The 64-byte buffer has room for
// serials of up to 45 characters; snprintf would cut a longer one. The tests compare whole
// strings, so the four upper-case hex digits matter.
std::string DeviceName(const char* serial = nullptr)
{
    char name[64];
    const bool withSerial = serial && *serial;
    std::snprintf(name, sizeof name, "usb:0x%04X:0x%04X%s%s", kVid, kPid, withSerial ? ":" : "",
                  withSerial ? serial : "");
    return name;
}

// The message pair defaults to zero, so a call with two arguments also drops a pending message.
// GetLastStatusCode falls back to that pair when the first one is zero, so a leftover message
// would change its result.
void SetPairs(uint32_t s, uint32_t l, uint32_t ms = 0, uint32_t ml = 0)
{
    dwStatus = s;
    dwStatusLong = l;
    dwMessageStatus = ms;
    dwMessageStatusLong = ml;
}

// Checks the error pair and leaves the message pair to the caller. A mismatch is reported at these
// lines, not at the call, so callers in a loop need their SCOPED_TRACE to show which row failed.
void ExpectPair(uint32_t s, uint32_t l)
{
    EXPECT_EQ(dwStatus, s);
    EXPECT_EQ(dwStatusLong, l);
}

// Looks at raw bytes, so a structure passes only when its padding is zero too. A length of zero
// gives true.
bool AllZero(const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i])
            return false;
    }
    return true;
}

// Gives every test a stopped driver, an empty target name, no running job and a zero pair. The log
// folder is prepared ahead of the base class and removed after it, so it exists for the whole life
// of the bench.
class Devices : public bench::Fixture {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_TRUE(DriverLog::Prepare()) << "run through private-mounts.sh";
        bench::Fixture::SetUp();
        TerminateDriver();
        szTargetDeviceName[0] = '\0';
        blAPJobWorking = 0;
        // Comes after TerminateDriver, so whatever pair that call leaves is not seen by the test.
        SetPairs(0, 0);
    }
    void TearDown() override
    {
        blAPJobWorking = 0;
        bench::Fixture::TearDown();
        szTargetDeviceName[0] = '\0';
        DriverLog::Remove();
    }
    // Slots count from 0 in the order of plugging, while the serials count from 1: slot 0 is
    // SIM001 and slot 1 is SIM002. The base class is named explicitly because this member hides
    // its function of the same name.
    std::vector<std::string> Commands(size_t slot) { return Fixture::Commands(Dev(slot).transcript()); }
    // What a scanner sees when no optional step applies: INQUIRY for the 5-byte head, INQUIRY for
    // the 165-byte record, then the READ of the NVM. A change to the order of initialisation shows
    // up in all tests that compare against this list.
    static std::vector<std::string> InitializationCommands()
    {
        return {"0x12", "0x12", "READ 0x69 0x0A0D"};
    }
};

// A device of a test feature list made current without the manager: a SimIo
// as pIo, a CScanner over the list as pScanner.
struct TestDevice {
    scansim::Device device{scansim::Generation::One};
    // Has to stay below device: members are built in the order of declaration, and the transport
    // takes a reference to the device. Destruction runs the other way, so the transport goes
    // first.
    scansim::SimIo io{device};
    std::unique_ptr<CScanner> model;

    // Takes the list by value so that it can append the end marker. Callers name just the features
    // they want, and an empty list still reaches CScanner properly ended.
    TestDevice(std::vector<Device_Features> features, const Gen1InquiryRecord& inquiry)
    {
        features.push_back(kFeatureListEnd);
        model = std::make_unique<CScanner>(features.data());
        device.setInquiry(inquiry);
        pIo = &io;
        pScanner = model.get();
    }
    // The body runs before the members are destroyed, so the globals are null by the time the
    // transport and the model go away. That also covers a test that pointed pIo at a transport of
    // its own.
    ~TestDevice()
    {
        pIo = nullptr;
        pScanner = nullptr;
    }
    std::vector<std::string> Commands() const { return bench::Fixture::Commands(device.transcript()); }
};

// Mode 1 lists the driver's device table, not the bus: nothing is plugged and the driver is not
// started, yet one entry comes back. Its name has no serial part and its text fields are empty.
// The count starts at 7 to show that the call overwrites it.
TEST_F(Devices, DeviceTableList)
{
    DeviceInformation* list = nullptr;
    uint32_t count = 7;
    ASSERT_EQ(GetDeviceList(&list, &count, 1), 1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(DeviceName(), list[0].szDeviceName);
    EXPECT_EQ(list[0].dwKind, 1u);
    EXPECT_EQ(list[0].Id.usb.wVendorId, kVid);
    EXPECT_EQ(list[0].Id.usb.wProductId, kPid);
    EXPECT_STREQ(list[0].szVendorName, "");
    EXPECT_STREQ(list[0].szModelName, "");
    EXPECT_STREQ(list[0].szSerialNumber, "");
    EXPECT_TRUE(AllZero(list[0].bReserved, sizeof list[0].bReserved));
    EXPECT_EQ(DestroyDeviceList(list), 1);
}

// Mode 0 lists what is attached. Without a started driver the call has to make a manager for
// itself and drop it again, and it opens and closes the log on its own.
TEST_F(Devices, AttachedDevicesBeforeTheDriverStarts)
{
    struct Case {
        const char* what;
        unsigned scanners;
        bool other;  // plus a device the table does not know
    } cases[] = {
        {"no scanner", 0, false},
        {"one scanner", 1, true},
        {"two scanners", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the numbering again, so the first scanner of each row is SIM001.
        bench::Slots().clear();
        for (unsigned i = 0; i < c.scanners; ++i)
            Plug();
        // The extra device differs just in its product id. The expected count stays at 1, so it
        // has to be filtered out by the table, not merely listed last.
        if (c.other)
            Plug(static_cast<uint16_t>(kPid + 1));
        DeviceInformation* list = nullptr;
        uint32_t count = 7;
        DriverLog log;
        // Moves the start of the log check to this point, so lines from the rows before do not
        // count.
        log.Mark();
        ASSERT_EQ(GetDeviceList(&list, &count, 0), 1);
        EXPECT_EQ(blDebugInitialized, 0) << "the log is closed again";
        log.ExpectLines({"=> GetDeviceList ", "<= GetDeviceList ret=1"});
        ASSERT_NE(list, nullptr) << "an array also for no device";
        ASSERT_EQ(count, c.scanners);
        for (unsigned i = 0; i < c.scanners; ++i) {
            char serial[32], model[32];
            std::snprintf(serial, sizeof serial, "SIM%03u", i + 1);
            std::snprintf(model, sizeof model, "Scanner %u", i + 1);
            EXPECT_EQ(DeviceName(serial), list[i].szDeviceName);
            EXPECT_STREQ(list[i].szVendorName, "Simulated");
            EXPECT_STREQ(list[i].szModelName, model);
            EXPECT_STREQ(list[i].szSerialNumber, serial);
            EXPECT_EQ(list[i].Id.usb.wProductId, kPid);
            EXPECT_EQ(list[i].dwKind, 1u);
            EXPECT_TRUE(Commands(i).empty()) << "listing sends no command";
        }
        EXPECT_EQ(pManager, nullptr) << "the temporary manager is gone";
        EXPECT_EQ(DestroyDeviceList(list), 1);
    }
}

// Once the driver runs, listing has to work from the manager it already has. A rebuilt manager
// would replace the objects behind pIo and pScanner, so the pointers are compared before and
// after.
TEST_F(Devices, ListWithTheDriversManagerSendsNoCommand)
{
    Plug();
    ASSERT_EQ(InitializeDriver(), 1);
    ASSERT_EQ(InitializeScanner(), 1);
    CScannerManager* const manager = pManager;
    IoObject* const io = pIo;
    // Drops the commands of the initialisation, so that whatever remains afterwards was sent by
    // the listing.
    Dev(0).clearTranscript();
    DeviceInformation* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(GetDeviceList(&list, &count, 0), 1);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(DeviceName("SIM001"), list[0].szDeviceName);
    EXPECT_TRUE(Commands(0).empty());
    EXPECT_EQ(pManager, manager);
    EXPECT_EQ(pIo, io);
    EXPECT_EQ(DestroyDeviceList(list), 1);
}

// A missing pointer is refused with (151, 2005) before anything is stored. An unknown mode is no
// error: it succeeds with a null list and a count of 0. Mode 0x101 shows that the full 32 bits are
// looked at, since its low byte alone would be mode 1 and would list the table.
TEST_F(Devices, ListArgumentsAndOtherModes)
{
    Plug();
    DeviceInformation* list = nullptr;
    uint32_t count = 5;
    struct Case {
        const char* what;
        DeviceInformation** list;
        uint32_t* count;
        uint32_t mode;
        uint8_t result;
        uint32_t s, l;
    } cases[] = {
        {"no list pointer", nullptr, &count, 0, 0, 151, 2005},
        {"no count pointer", &list, nullptr, 1, 0, 151, 2005},
        {"mode 2", &list, &count, 2, 1, 7, 7},
        {"mode 0x101", &list, &count, 0x101, 1, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An invented address that is not dereferenced. If it is still there after a refused call,
        // nothing was stored; after an accepted call it must have become null.
        list = reinterpret_cast<DeviceInformation*>(0x10);
        count = 5;
        SetPairs(7, 7);
        EXPECT_EQ(GetDeviceList(c.list, c.count, c.mode), c.result);
        ExpectPair(c.s, c.l);
        if (c.result) {
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(count, 0u);
        } else {
            EXPECT_EQ(list, reinterpret_cast<DeviceInformation*>(0x10)) << "nothing stored";
        }
        EXPECT_EQ(pMemManager->Used(), 0u) << "nothing allocated";
    }
}

// The driver has to know the lists it handed out. It frees such a list once, even after
// TerminateDriver, and refuses other pointers with (151, 2005). Null is accepted and does nothing.
TEST_F(Devices, DestroyDeviceList)
{
    Plug();
    DeviceInformation* kept = nullptr;
    DeviceInformation* twice = nullptr;
    uint32_t count = 0;
    // Both lists are taken before InitializeDriver, one from the bus and one from the table, so
    // the start and the end of the driver both happen while they are held.
    ASSERT_EQ(GetDeviceList(&kept, &count, 0), 1);
    ASSERT_EQ(GetDeviceList(&twice, &count, 1), 1);
    ASSERT_EQ(InitializeDriver(), 1);
    ASSERT_EQ(InitializeScanner(), 1);
    ASSERT_EQ(TerminateDriver(), 1);
    EXPECT_EQ(DeviceName("SIM001"), kept[0].szDeviceName) << "a list outlives the driver";

    // Lives on the stack, so handing it to an allocator would corrupt memory. The driver has to
    // recognise it as foreign from the address alone.
    DeviceInformation foreign[1] = {};
    struct Case {
        const char* what;
        DeviceInformation* list;
        uint8_t result;
        uint32_t s, l;
    } cases[] = {
        {"a list kept past TerminateDriver", kept, 1, 7, 7},
        {"a list", twice, 1, 7, 7},
        {"the same list again", twice, 0, 151, 2005},
        {"a pointer the driver never handed out", foreign, 0, 151, 2005},
        {"an address inside a list", reinterpret_cast<DeviceInformation*>(reinterpret_cast<char*>(kept) + 8), 0,
         151, 2005},
        {"null", nullptr, 1, 7, 7},
    };
    // The rows depend on their order: "the same list again" is a second release just because the
    // row before it freed that list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetPairs(7, 7);
        DriverLog log;
        log.Mark();
        EXPECT_EQ(DestroyDeviceList(c.list), c.result);
        ExpectPair(c.s, c.l);
        EXPECT_EQ(log.Text(), "") << "no log lines";
    }
    EXPECT_EQ(pMemManager->Used(), 0u);
}

// Before a scanner is started, SelectDevice just stores the name and talks to no device.
// InitializeScanner then opens the named one, and the first scanner gets no command at all.
TEST_F(Devices, SelectBeforeInitializeScannerNamesTheDeviceItOpens)
{
    Plug();
    Plug();
    ASSERT_EQ(InitializeDriver(), 1);
    const std::string second = DeviceName("SIM002");
    ASSERT_EQ(SelectDevice(second.c_str()), 1);
    EXPECT_EQ(second, szTargetDeviceName);
    EXPECT_TRUE(Commands(0).empty());
    EXPECT_TRUE(Commands(1).empty());
    ASSERT_EQ(InitializeScanner(), 1);
    EXPECT_TRUE(Commands(0).empty());
    EXPECT_EQ(Commands(1), InitializationCommands());
    char name[256];
    ASSERT_EQ(GetOperatingDeviceName(name, sizeof name), 1);
    EXPECT_EQ(second, name);
}

// Once a scanner is started, SelectDevice switches at once and runs the whole initialisation on
// the new device. The steps build on one another, each starting from the device the step before
// left current, so they cannot be reordered.
TEST_F(Devices, SelectAfterInitializeScanner)
{
    Plug();
    Plug();
    ASSERT_EQ(InitializeDriver(), 1);
    ASSERT_EQ(InitializeScanner(), 1);
    IoObject* first = pIo;
    CScanner* firstModel = pScanner;
    EXPECT_EQ(Commands(0), InitializationCommands()) << "an empty name opens the first device";
    EXPECT_TRUE(Commands(1).empty());

    struct Step {
        const char* what;
        std::string name;
        bool job;           // a job runs
        uint8_t result;
        uint32_t s, l;      // pair afterwards; (7, 7): unchanged
        int initialised;    // the slot that got the initialisation, -1 none
        int current;        // the slot current afterwards
    } steps[] = {
        {"switch to the second scanner", DeviceName("SIM002"), false, 1, 7, 7, 1, 1},
        {"the current device again", DeviceName("SIM002"), false, 1, 7, 7, -1, 1},
        {"an unknown name", DeviceName("NOPE"), false, 0, 129, 2019, -1, 1},
        {"another product", "usb:0x3216:0xD011", false, 0, 129, 2019, -1, 1},
        {"switch while a job runs", DeviceName("SIM001"), true, 0, 150, 2000, -1, 1},
        {"the current device while a job runs", DeviceName("SIM002"), true, 1, 7, 7, -1, 1},
        {"an empty name: the first scanner", "", false, 1, 7, 7, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Dev(0).clearTranscript();
        Dev(1).clearTranscript();
        SetPairs(7, 7);
        // Taken before the call, because a refused switch has to leave the stored name as it was.
        // When the current device is chosen again the two names are equal, so the check holds
        // there too.
        const std::string targetBefore = szTargetDeviceName;
        // A running job blocks a switch with (150, 2000), but naming the device that is already
        // current still succeeds, as there is nothing to switch. The mark is set just for this one
        // call.
        blAPJobWorking = step.job;
        EXPECT_EQ(SelectDevice(step.name.c_str()), step.result);
        blAPJobWorking = 0;
        ExpectPair(step.s, step.l);
        for (int slot = 0; slot < 2; ++slot) {
            if (slot == step.initialised)
                EXPECT_EQ(Commands(slot), InitializationCommands()) << slot;
            else
                EXPECT_TRUE(Commands(slot).empty()) << slot;
        }
        IoObject* io = nullptr;
        CScanner* model = nullptr;
        // Asks the manager for the objects it holds under the expected name. Comparing them with
        // the globals shows that pIo and pScanner moved together and belong to the same device.
        pManager->GetScannerData(&io, &model, DeviceName(step.current ? "SIM002" : "SIM001").c_str());
        EXPECT_EQ(pIo, io);
        EXPECT_EQ(pScanner, model);
        if (step.initialised >= 0)
            EXPECT_EQ(step.name, szTargetDeviceName);
        else
            EXPECT_EQ(targetBefore, szTargetDeviceName);
    }
    // The empty name led back to the first scanner, and its objects are those from the start:
    // switching away and back did not make new ones.
    EXPECT_EQ(pIo, first);
    EXPECT_EQ(pScanner, firstModel);
}

// A name opens the device with its serial, whichever of two devices whose
// serials hold one another is listed first, and a serial may hold ':'; a name
// that is no device's serial opens nothing. A name without a serial opens the
// device without one, listed first or second, and only where none lacks a
// serial the first device of its ids. The device of a name whose transport
// will not open is busy only where another opener holds it, a connection
// failure where the user may not open it, and no other device gets a
// command; the list leaves it out. A record lost to a failed allocation
// keeps a name without a serial from the first device of its ids.
TEST_F(Devices, ANameOpensTheDeviceWithItsSerial)
{
    // Outcomes besides a slot, and the pair each reports.
    constexpr int kAbsent = -1, kBusy = -2, kConnectFailed = -3, kNoMemory = -4;
    // Indexed by -opened - 1. For example kBusy is -2, which gives index 1 and the pair (162,
    // 2001); kNoMemory is -4, index 3 and (152, 2006). A new outcome needs its pair at the
    // matching place.
    const uint32_t pairs[][2] = {{129, 2019}, {162, 2001}, {155, 2004}, {152, 2006}};
    struct Case {
        const char* what;
        const char* bus[2];  // serials in list order; null: no second device
        int held;            // the slot that will not open, -1 none
        const char* name;    // serial of the name
        int opened;          // the slot initialised, else an outcome above
        OpenFailure why = OpenFailure::Held;  // why the held slot will not open
        bool lost = false;   // its record is lost to a failed allocation
    } cases[] = {
        {"SIM1 listed first, SIM10", {"SIM1", "SIM10"}, -1, "SIM10", 1},
        {"SIM1 listed first, SIM1", {"SIM1", "SIM10"}, -1, "SIM1", 0},
        {"SIM10 listed first, SIM1", {"SIM10", "SIM1"}, -1, "SIM1", 1},
        {"SIM10 listed first, SIM10", {"SIM10", "SIM1"}, -1, "SIM10", 0},
        {"SIM1 listed first, SIM10X", {"SIM1", "SIM10"}, -1, "SIM10X", kAbsent},
        {"SIM10 listed first, SIM10X", {"SIM10", "SIM1"}, -1, "SIM10X", kAbsent},
        {"SIM1 listed first, no serial", {"SIM1", ""}, -1, "", 1},
        {"no serial listed first, no serial", {"", "SIM1"}, -1, "", 0},
        {"no serial listed first, SIM1", {"", "SIM1"}, -1, "SIM1", 1},
        {"no serial listed first, SIM2", {"", "SIM1"}, -1, "SIM2", kAbsent},
        {"SIM1 listed first, SIM10 held, SIM10", {"SIM1", "SIM10"}, 1, "SIM10", kBusy},
        {"SIM10 held listed first, SIM1, SIM10", {"SIM10", "SIM1"}, 0, "SIM10", kBusy},
        {"no serial held listed first, SIM1, no serial", {"", "SIM1"}, 0, "", kBusy},
        {"SIM1 listed first, no serial held, no serial", {"SIM1", ""}, 1, "", kBusy},
        {"SIM1 held listed first, SIM2, no serial", {"SIM1", "SIM2"}, 0, "", 1},
        {"no serial refused listed first, SIM1, no serial", {"", "SIM1"}, 0, "", kConnectFailed, OpenFailure::Access},
        {"SIM1 listed first, no serial out of memory, no serial", {"SIM1", ""}, 1, "", kNoMemory, OpenFailure::Memory},
        {"no serial held and lost listed first, SIM1, no serial", {"", "SIM1"}, 0, "", kAbsent, OpenFailure::Held,
         true},
        {"AB:CD alone, AB:CD", {"AB:CD", nullptr}, -1, "AB:CD", 0},
        {"AB listed first, AB:CD", {"AB", "AB:CD"}, -1, "AB:CD", 1},
        {"AB:CD listed first, AB", {"AB:CD", "AB"}, -1, "AB:CD", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TerminateDriver();
        bench::Slots().clear();
        const int plugged = c.bus[1] ? 2 : 1;
        for (int slot = 0; slot < plugged; ++slot) {
            Plug(kPid, c.bus[slot]);
            // A slot that does not open still counts as plugged, so the driver meets it while
            // listing and has to remember why it failed. The reason is read only for the held
            // slot; other slots open normally.
            bench::Slots().back().opens = slot != c.held;
            bench::Slots().back().refusal = c.why;
        }
        // Makes the allocation of the record for an unopened device fail in the one row that asks
        // for it. Without that record the driver no longer knows of the held device, so the row
        // ends in kAbsent instead of kBusy. It is set back to 0 at the end of the row, so the next
        // row plugs its devices undisturbed.
        gFailSize = c.lost ? sizeof(CScannerManager::UnopenedRecord) : 0;
        const std::string name = DeviceName(c.name);
        const bool none = c.opened < 0;
        // The device made current first, where there is one to switch from.
        const int other = !none ? 1 - c.opened : c.held >= 0 ? 1 - c.held : 0;
        // Chosen before the scanner starts, and switched to afterwards.
        for (bool started : {false, true}) {
            // The second round needs another device that opens. With "AB:CD alone", opened is 0
            // and other is 1, but just one device is plugged. With slot 0 held and slot 1
            // expected, other is 0, the held slot itself. Both rows run the first round only.
            if (started && (other >= plugged || other == c.held))
                continue;
            SCOPED_TRACE(started ? "after InitializeScanner" : "before InitializeScanner");
            ASSERT_EQ(InitializeDriver(), 1);
            DeviceInformation* list = nullptr;
            uint32_t count = 0;
            ASSERT_EQ(GetDeviceList(&list, &count, 0), 1);
            EXPECT_EQ(count, static_cast<uint32_t>(plugged - (c.held >= 0))) << "a held device is not listed";
            EXPECT_EQ(DestroyDeviceList(list), 1);
            // Clears what the listing may have left, so the pair checked below comes from the
            // selection or the start.
            SetPairs(0, 0);
            if (started) {
                ASSERT_EQ(SelectDevice(DeviceName(c.bus[other]).c_str()), 1);
                ASSERT_EQ(InitializeScanner(), 1);
                Dev(0).clearTranscript();
                Dev(plugged - 1).clearTranscript();
                // With a scanner already started, the failure comes from SelectDevice itself.
                EXPECT_EQ(SelectDevice(name.c_str()), !none);
            } else {
                // Before the start any well-formed name is accepted, even one that matches no
                // device. The failure appears when InitializeScanner looks for it.
                EXPECT_EQ(SelectDevice(name.c_str()), 1);
                EXPECT_EQ(InitializeScanner(), !none);
            }
            if (none)
                ExpectPair(pairs[-c.opened - 1][0], pairs[-c.opened - 1][1]);
            for (int slot = 0; slot < plugged; ++slot) {
                if (slot == c.opened)
                    EXPECT_EQ(Commands(slot), InitializationCommands()) << slot;
                else
                    EXPECT_TRUE(Commands(slot).empty()) << slot;
            }
            char opened[256];
            ASSERT_EQ(GetOperatingDeviceName(opened, sizeof opened), 1);
            // A name that opens nothing leaves the device that was current.
            EXPECT_EQ(none ? (started ? DeviceName(c.bus[other]) : "") : DeviceName(c.bus[c.opened]), opened);
            // Ends the round with the driver stopped and the transcripts empty, so the second
            // round builds its manager anew and its command lists hold nothing from the first.
            TerminateDriver();
            for (int slot = 0; slot < plugged; ++slot)
                Dev(slot).clearTranscript();
        }
        gFailSize = 0;
    }
}

// The limit is 255 characters, which with the terminating zero makes 256 bytes. The longest name
// is accepted although no such device exists, since no scanner is started yet. A refused name
// leaves the stored one alone, which the text "before" makes visible.
TEST_F(Devices, SelectArguments)
{
    const std::string longest(255, 'x'), tooLong(256, 'x');
    struct Case {
        const char* what;
        const char* name;
        uint8_t result;
        uint32_t s, l;
    } cases[] = {
        {"null", nullptr, 0, 151, 2005},
        {"256 characters", tooLong.c_str(), 0, 151, 2005},
        {"255 characters", longest.c_str(), 1, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::strcpy(szTargetDeviceName, "before");
        SetPairs(7, 7);
        EXPECT_EQ(SelectDevice(c.name), c.result);
        ExpectPair(c.s, c.l);
        EXPECT_STREQ(szTargetDeviceName, c.result ? c.name : "before");
    }
}

// The name is cut to fit and always ends inside the given length. With 10 bytes that is the first
// 9 characters, "usb:0x" and three digits of the vendor id, followed by a zero. A length of 0
// succeeds even without a buffer, but a null buffer with a length is refused.
TEST_F(Devices, OperatingDeviceName)
{
    Plug();
    ASSERT_EQ(InitializeDriver(), 1);
    char buffer[16];
    // Filled with a letter so that untouched bytes can be told from written ones. With no device
    // all 10 bytes come back zero, not just the first.
    std::memset(buffer, 'z', sizeof buffer);
    ASSERT_EQ(GetOperatingDeviceName(buffer, 10), 1);
    EXPECT_EQ(std::string(buffer, 10), std::string(10, '\0')) << "no device: an empty name";

    ASSERT_EQ(InitializeScanner(), 1);
    struct Case {
        const char* what;
        bool buffer;
        uint32_t length;
        uint8_t result;
        uint32_t s, l;
        std::string written;  // the first `length` bytes
    } cases[] = {
        {"10 bytes", true, 10, 1, 7, 7, DeviceName("SIM001").substr(0, 9) + std::string(1, '\0')},
        {"0 bytes", true, 0, 1, 7, 7, ""},
        {"no buffer, 0 bytes", false, 0, 1, 7, 7, ""},
        {"no buffer, 5 bytes", false, 5, 0, 151, 2005, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(buffer, 'z', sizeof buffer);
        SetPairs(7, 7);
        EXPECT_EQ(GetOperatingDeviceName(c.buffer ? buffer : nullptr, c.length), c.result);
        ExpectPair(c.s, c.l);
        if (c.buffer) {
            EXPECT_EQ(std::string(buffer, c.length), c.written);
            EXPECT_EQ(buffer[c.length], 'z') << "nothing past the length";
        }
    }
}

// Follows one full initialisation through the manager and checks all it leaves behind: the inquiry
// record, the NVM in host byte order, the cleared job marks and the log.
TEST_F(Devices, InitializeScannerOnTheRegisteredModel)
{
    scansim::Device& dev = Plug();
    std::vector<uint8_t> inquiry = Gen1InquiryRecord().bytes();
    // Marks a byte far beyond the 5-byte head. It reaches InquiryData only if the second, full
    // INQUIRY was stored.
    inquiry[100] = 0x5A;
    dev.setInquiry(inquiry);
    NVMDATA host = {};
    host.PadScanCount = 0x01020304;
    host.RollerCount = 77;
    std::strcpy(host.SN, "SN-0001");
    // The device holds the record in its own byte order, and SwapNVMData converts in both
    // directions. PadScanCount 0x01020304 must come back as 16909060, the value in the log;
    // without the swap on reading it would be 67305985.
    NVMDATA deviceOrder = host;
    SwapNVMData(&deviceOrder);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&deviceOrder);
    dev.setNvm(std::vector<uint8_t>(raw, raw + sizeof deviceOrder));
    ASSERT_EQ(InitializeDriver(), 1);
    // Both marks and the scan parameters start out filled, so the zeros found afterwards show that
    // initialisation cleared them. The new scanner has received neither parameters nor a gamma
    // table.
    blHadSendScanParameter = blHadSendGammaTable = 1;
    std::memset(&gFirmwareScanParameter, 0x11, sizeof gFirmwareScanParameter);
    DriverLog log;
    log.Mark();

    ASSERT_EQ(InitializeScanner(), 1);
    const std::vector<scansim::Record> t = dev.transcript();
    ASSERT_EQ(Commands(0), InitializationCommands());
    // Byte 4 of an INQUIRY block is the length asked for: 5 for the head, then 165 for the record.
    EXPECT_EQ(t[0].block[4], 5);
    EXPECT_EQ(t[1].block[4], 165);
    EXPECT_EQ(t[2].block, std::vector<uint8_t>(IoObject::bReadNVMCommand, IoObject::bReadNVMCommand + 10));
    EXPECT_EQ(std::vector<uint8_t>(InquiryData.bData, InquiryData.bData + 165), inquiry);
    EXPECT_EQ(std::memcmp(&NvmScanner, &host, sizeof host), 0);
    EXPECT_EQ(std::string(pScanner->Traits()->szName), LLD_TEST_MODEL_CLASS);
    EXPECT_EQ(bImprinterStatus, 0);
    EXPECT_EQ(bEndorserStatus, 0);
    EXPECT_EQ(bUltraSonicSensorCount, 0);
    EXPECT_EQ(blHadSendScanParameter, 0);
    EXPECT_EQ(blHadSendGammaTable, 0);
    EXPECT_TRUE(AllZero(&gFirmwareScanParameter, sizeof gFirmwareScanParameter));
    ExpectPair(0, 0);
    log.ExpectLines({"=> InitializeScanner", "=>FindScanner", "<=FindScanner ret=1", "=> ReadNVMDataInternal",
                     "NVMData.PadScanCount = 16909060", "NVMData.SN = SN-0001", "NVMData.RollerCount = 77",
                     "<= ReadNVMDataInternal ret=1", "<= InitializeScanner ret=1"});
}

// What is left after a failure depends on how far the call came. When a command fails the device
// stays current, so pIo and pScanner are set; with no scanner they stay null but the manager
// exists; with a job running not even the manager is made.
TEST_F(Devices, InitializeScannerFailures)
{
    struct Case {
        const char* what;
        bool scanner;
        int failOpcode, failType;  // -2: no fault
        bool job;
        uint32_t s, l;
        bool current;  // a device is current afterwards
        std::vector<std::string> commands;
    } cases[] = {
        {"no scanner", false, -2, -2, false, 129, 2019, false, {}},
        {"INQUIRY fails", true, 0x12, -1, false, 250, 2023, true, {"0x12"}},
        {"NVM READ fails", true, 0x28, 0x69, false, 250, 2023, true, InitializationCommands()},
        {"a job runs", true, -2, -2, true, 150, 2000, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::Slots().clear();
        if (c.scanner)
            Plug();
        // Put in place before InitializeScanner runs. The first INQUIRY failure ends the row after
        // one command, while the NVM failure comes last, so that row sees the full list.
        if (c.failOpcode != -2)
            Dev(0).addFault(Fault::status(1, Match(c.failOpcode, c.failType)));
        ASSERT_EQ(InitializeDriver(), 1);
        SetPairs(7, 7);
        blAPJobWorking = c.job;
        EXPECT_EQ(InitializeScanner(), 0);
        blAPJobWorking = 0;
        ExpectPair(c.s, c.l);
        if (c.scanner) {
            EXPECT_EQ(Commands(0), c.commands);
        }
        EXPECT_EQ(pIo != nullptr, c.current);
        EXPECT_EQ(pScanner != nullptr, c.current);
        if (c.current) {
            IoObject* io = nullptr;
            CScanner* model = nullptr;
            // No name was selected, so the default device is the one the driver should have made
            // current.
            pManager->GetDefaultScannerData(&io, &model);
            EXPECT_EQ(pIo, io);
            EXPECT_EQ(pScanner, model);
        }
        EXPECT_EQ(pManager != nullptr, !c.job) << "a job keeps the device objects as they are";
        ASSERT_EQ(TerminateDriver(), 1);
    }
}

// Counts the transport objects the table makes.
unsigned gCreated;
// Counts calls, including those whose transport does not open, and passes the rest on to the bench
// unchanged.
IoObject* CountingCreate(QxDrvDeviceInformation* record, OpenFailure* why)
{
    ++gCreated;
    return bench::Create(record, why);
}
// Keeps the bench's own listing and replaces creation alone. The null entry ends the table.
const IoObjectEntry kCountingTransport[] = {{bench::List, CountingCreate}, {nullptr, nullptr}};

// A second InitializeScanner keeps the manager but replaces the transport and the model, so the
// whole command sequence is sent again.
TEST_F(Devices, InitializeScannerTwiceMakesNewObjects)
{
    Plug();
    IoObjects = kCountingTransport;
    gCreated = 0;
    ASSERT_EQ(InitializeDriver(), 1);
    ASSERT_EQ(InitializeScanner(), 1);
    CScannerManager* const manager = pManager;
    // Marks the old model. Comparing addresses would not do, as a new object may be placed where
    // the old one was; a lost mark proves that it is new.
    pScanner->dwTransferSize = 12345;
    ASSERT_EQ(InitializeScanner(), 1);
    EXPECT_EQ(gCreated, 2u);
    EXPECT_EQ(pManager, manager) << "the manager is refreshed, not made again";
    EXPECT_EQ(pManager->GetDeviceCount(), 1u);
    IoObject* io = nullptr;
    CScanner* model = nullptr;
    pManager->GetDefaultScannerData(&io, &model);
    EXPECT_EQ(pIo, io);
    EXPECT_EQ(pScanner, model);
    EXPECT_NE(pScanner->dwTransferSize, 12345u) << "a new model object";
    std::vector<std::string> twice = InitializationCommands();
    // A separate copy, because a vector must not be given a range of its own elements to insert.
    const std::vector<std::string> once = twice;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(Commands(0), twice);
}

// A reset opens the selected scanner again, not the first one, and repeats the initialisation.
// Unlike calls that leave the pair alone, it turns the preset (7, 7) into (0, 0).
TEST_F(Devices, ResetScannerKeepsTheSelectedDevice)
{
    Plug();
    Plug();
    ASSERT_EQ(InitializeDriver(), 1);
    const std::string second = DeviceName("SIM002");
    ASSERT_EQ(SelectDevice(second.c_str()), 1);
    ASSERT_EQ(InitializeScanner(), 1);
    Dev(1).clearTranscript();
    SetPairs(7, 7);
    ASSERT_EQ(ResetScanner(), 1);
    ExpectPair(0, 0);
    EXPECT_TRUE(Commands(0).empty());
    EXPECT_EQ(Commands(1), InitializationCommands());
    char name[256];
    ASSERT_EQ(GetOperatingDeviceName(name, sizeof name), 1);
    EXPECT_EQ(second, name);
    DriverLog log;
    EXPECT_EQ(log.Count("<= ResetScanner ret=1"), 1u);

    // Stands for pulling out all scanners. The reset then finds nothing to open and reports the
    // same pair as a start without a scanner.
    bench::Slots().clear();
    EXPECT_EQ(ResetScanner(), 0) << "no scanner any more";
    ExpectPair(129, 2019);
}

// The clock and accessory steps need two things: the model's feature and the matching bit in the
// inquiry record. Either one alone sends no command. Feature 40 works the other way round: it
// suppresses the NVM READ and leaves the record zeroed.
TEST_F(Devices, InitializationByFeatures)
{
    struct Case {
        const char* what;
        std::vector<Device_Features> features;
        Gen1InquiryRecord inquiry;
        // With scan method bits all clear, bit 0 of the first byte is forced on, so 0x00 becomes
        // 0x01. With a method bit present the device's value stands: 0x00 stays 0x00 and 0x41
        // stays 0x41.
        std::vector<uint8_t> accessory;  // READ 0x64 answer
        std::vector<std::string> commands;
        int accessoryByte;  // bAccessoriyState[0] afterwards, -1 not read
        bool nvmRead;
    } cases[] = {
        {"no feature", {}, Gen1InquiryRecord().clock().accessoryState(), {}, InitializationCommands(), -1, true},
        {"clock (59)", {59}, Gen1InquiryRecord().clock(), {},
         {"0x12", "0x12", "SEND 0xA8 0x0000", "READ 0x69 0x0A0D"}, -1, true},
        {"clock (59), inquiry bit clear", {59}, Gen1InquiryRecord(), {}, InitializationCommands(), -1, true},
        {"accessory (46): bit 0 set when no method bit", {46}, Gen1InquiryRecord().accessoryState(), {0x00, 0x22},
         {"0x12", "0x12", "READ 0x64 0x0A0D", "READ 0x69 0x0A0D"}, 0x01, true},
        {"accessory (46): a flatbed method keeps bit 0 clear", {46},
         Gen1InquiryRecord().accessoryState().scanMethods(0x20), {0x00}, {"0x12", "0x12", "READ 0x64 0x0A0D",
                                                                           "READ 0x69 0x0A0D"}, 0x00, true},
        {"accessory (46): bit 0 from the device", {46}, Gen1InquiryRecord().accessoryState().scanMethods(0x80),
         {0x41}, {"0x12", "0x12", "READ 0x64 0x0A0D", "READ 0x69 0x0A0D"}, 0x41, true},
        {"accessory (46), inquiry bit clear", {46}, Gen1InquiryRecord(), {0x00}, InitializationCommands(), -1, true},
        {"no NVM (40)", {40}, Gen1InquiryRecord(), {}, {"0x12", "0x12"}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice current(c.features, c.inquiry);
        if (!c.accessory.empty())
            current.device.setReadAnswer(0x64, c.accessory);
        // The two fill values tell three results apart: a record that was read, one set to zero
        // and one never touched. Without them a skipped step could look like a zero answer.
        std::memset(&NvmScanner, 0x55, sizeof NvmScanner);
        std::memset(bAccessoriyState, 0xEE, sizeof bAccessoriyState);
        SetPairs(7, 7);
        EXPECT_EQ(InternalInitializeScanner(), 1);
        ExpectPair(7, 7);
        EXPECT_EQ(current.Commands(), c.commands);
        if (c.accessoryByte >= 0) {
            EXPECT_EQ(bAccessoriyState[0], c.accessoryByte);
            // A device that answers with one byte leaves the second one zero, not at the fill
            // value.
            EXPECT_EQ(bAccessoriyState[1], c.accessory.size() > 1 ? c.accessory[1] : 0);
        } else {
            EXPECT_EQ(bAccessoriyState[0], 0xEE) << "not read";
        }
        if (c.nvmRead) {
            NVMDATA expected;
            const std::vector<uint8_t> nvm = current.device.nvm();
            ASSERT_EQ(nvm.size(), sizeof expected);
            std::memcpy(&expected, nvm.data(), sizeof expected);
            SwapNVMData(&expected);
            EXPECT_EQ(std::memcmp(&NvmScanner, &expected, sizeof expected), 0);
        } else {
            EXPECT_TRUE(AllZero(&NvmScanner, sizeof NvmScanner));
        }
    }
}

// The fault hits a single command, so the next INQUIRY succeeds. With feature 42 the driver starts
// over: the failed head, the head again, then the record, which makes three INQUIRY commands. The
// pair stays at (7, 7), so a failure that was recovered leaves no trace.
TEST_F(Devices, ShortInquiryRetry)
{
    struct Case {
        const char* what;
        std::vector<Device_Features> features;
        uint8_t result;
        std::vector<std::string> commands;
    } cases[] = {
        {"feature 42 asks again", {42}, 1, {"0x12", "0x12", "0x12", "READ 0x69 0x0A0D"}},
        {"without 42 the first failure is final", {}, 0, {"0x12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice current(c.features, Gen1InquiryRecord());
        current.device.addFault(Fault::status(1, Match(0x12)));
        SetPairs(7, 7);
        EXPECT_EQ(InternalInitializeScanner(), c.result);
        if (c.result)
            ExpectPair(7, 7);
        else
            ExpectPair(250, 2023);
        EXPECT_EQ(current.Commands(), c.commands);
        EXPECT_EQ(pIo, &current.io);
        const std::vector<scansim::Record> t = current.device.transcript();
        if (c.result) {
            EXPECT_EQ(t[2].block[4], 165);
        }
    }
}

// Turns the nine bytes sent to the scanner back into a time and checks that it lies between two
// readings of the clock. Two bounds are needed because a second may pass during the call.
TEST_F(Devices, ClockIsTheLocalTime)
{
    const char* savedZone = std::getenv("TZ");
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    const std::string saved = savedZone ? savedZone : "";
    // In this notation the sign is reversed, so the zone is eight hours ahead of UTC. If the
    // driver sent UTC, the result would miss the bounds by eight hours even on a machine that
    // itself runs on UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
    TestDevice current({59}, Gen1InquiryRecord().clock());
    const time_t before = std::time(nullptr);
    ASSERT_EQ(InternalInitializeScanner(), 1);
    const time_t after = std::time(nullptr);
    const std::vector<uint8_t> sent = current.device.lastSent(0xA8, 0);
    ASSERT_EQ(sent.size(), 9u);
    struct tm t = {};
    // The year takes four bytes, highest first: 2024 is sent as 0, 0, 0x07, 0xE8 and becomes 124
    // here, since tm_year counts from 1900. The month is sent as 1 to 12, while tm_mon starts at
    // 0.
    t.tm_year = static_cast<int>(sent[0] << 24 | sent[1] << 16 | sent[2] << 8 | sent[3]) - 1900;
    t.tm_mon = sent[4] - 1;
    t.tm_mday = sent[5];
    t.tm_hour = sent[6];
    t.tm_min = sent[7];
    t.tm_sec = sent[8];
    // A negative value lets mktime find out itself whether summer time applies.
    t.tm_isdst = -1;
    const time_t at = mktime(&t);
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    if (savedZone)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Fails the steps one after another with all optional ones switched on. The command lists show the
// fixed order, head, record, clock, accessory state, NVM, and that nothing is sent after the step
// that failed. The device stays current, and the gamma mark, cleared by a successful start, is
// kept.
TEST_F(Devices, EachFailingStepGivesTheTransportsPair)
{
    const Gen1InquiryRecord inquiry = Gen1InquiryRecord().clock().accessoryState();
    struct Case {
        const char* what;
        // The third argument of Match is the number of matching commands to let through first.
        // With 1 the head succeeds and the fault hits the second INQUIRY.
        Match at;
        std::vector<std::string> commands;
    } cases[] = {
        {"INQUIRY head", Match(0x12), {"0x12"}},
        {"INQUIRY record", Match(0x12, -1, 1), {"0x12", "0x12"}},
        {"clock", Match(0x2A, 0xA8), {"0x12", "0x12", "SEND 0xA8 0x0000"}},
        {"accessory state", Match(0x28, 0x64), {"0x12", "0x12", "SEND 0xA8 0x0000", "READ 0x64 0x0A0D"}},
        {"NVM", Match(0x28, 0x69),
         {"0x12", "0x12", "SEND 0xA8 0x0000", "READ 0x64 0x0A0D", "READ 0x69 0x0A0D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice current({46, 59}, inquiry);
        current.device.addFault(Fault::status(1, c.at));
        SetPairs(7, 7);
        blHadSendGammaTable = 1;
        EXPECT_EQ(InternalInitializeScanner(), 0);
        ExpectPair(250, 2023);
        EXPECT_EQ(current.Commands(), c.commands);
        EXPECT_EQ(pIo, &current.io);
        EXPECT_EQ(pScanner, current.model.get());
        EXPECT_EQ(blHadSendGammaTable, 1) << "the job marks stay";
    }
}

// A count byte of 0 still means one sensor, while 3 means three. The array of areas exists only if
// the record announces areas, and it starts with null entries because no area has been set yet.
TEST_F(Devices, UltraSonicSensors)
{
    struct Case {
        const char* what;
        Gen1InquiryRecord inquiry;
        unsigned count;
        bool array;
    } cases[] = {
        {"no sensor", Gen1InquiryRecord(), 0, false},
        {"count byte 0 is one sensor, no areas", Gen1InquiryRecord().ultrasonic(0, false), 1, false},
        {"three sensors with areas", Gen1InquiryRecord().ultrasonic(3, true), 3, true},
        {"one sensor with areas", Gen1InquiryRecord().ultrasonic(0, true), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice current({}, c.inquiry);
        // The previous initialisation's array with filled entries.
        bUltraSonicSensorCount = 2;
        // The count of 2 set above has to agree with this array, as it is the one record of the
        // array's length. Initialisation must replace both together, including in the rows that
        // end with no array.
        ppUltraSonicConcernAreaParameterArray = new uint8_t*[2]{new uint8_t[12], new uint8_t[20]};
        ASSERT_EQ(InternalInitializeScanner(), 1);
        EXPECT_EQ(bUltraSonicSensorCount, c.count);
        ASSERT_EQ(ppUltraSonicConcernAreaParameterArray != nullptr, c.array);
        for (unsigned i = 0; c.array && i < c.count; ++i)
            EXPECT_EQ(ppUltraSonicConcernAreaParameterArray[i], nullptr);
        // Releases the array of this row before the next one puts its own in place.
        FreeUltraSonicAreas();
    }
}

// A transport that reports an endorser and an imprinter; its endorser
// channel keeps every exchange.
class EndorserIo : public scansim::SimIo {
public:
    // Keeps the pointer and does not copy the text, so the string has to outlive the object. The
    // tests pass literals.
    EndorserIo(scansim::Device& device, const char* version) : SimIo(device), version_(version) {}
    bool GetEndorserStatus() override { return true; }
    bool GetImprinterStatus() override { return true; }
    // Places the version text at offset 32 of a zeroed answer. The buffer must be longer than 32
    // bytes plus the text, so that a zero ends it.
    bool EndorserInquiry(uint8_t* buffer, uint32_t length) override
    {
        std::memset(buffer, 0, length);
        std::memcpy(buffer + 32, version_, std::strlen(version_));
        return true;
    }
    // A non-zero inLength means a read, answered with 0xAB bytes; otherwise the data is what the
    // driver sends. Nothing is passed on to the simulated scanner, so these exchanges are missing
    // from its transcript. Each block is kept, but sent holds the last write alone.
    bool EndoserDoIo(uint8_t* command, uint8_t* data, uint32_t inLength, uint32_t outLength) override
    {
        blocks.emplace_back(command, command + kBlockSize);
        if (inLength)
            std::memset(data, 0xAB, inLength);
        else
            sent.assign(data, data + outLength);
        return true;
    }
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint8_t> sent;

private:
    const char* version_;
};

// The digits of the version become one number, so "1.23" gives 123. Text that does not start like
// a version leaves the previous value, here the 7 set beforehand.
TEST_F(Devices, EndorserAndImprinter)
{
    struct Case {
        const char* what;
        const char* version;
        uint16_t expected;
    } cases[] = {
        {"version 1.23", "1.23", 123},
        {"no version text", "V123", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice current({}, Gen1InquiryRecord());
        EndorserIo io(current.device, c.version);
        // Replaces the transport that TestDevice installed, while the model and the device stay
        // the same. It must come before the initialisation, which reads the endorser state through
        // pIo.
        pIo = &io;
        wImprinterVersion = 7;
        std::memset(NvmEndorser, 0, sizeof NvmEndorser);
        const time_t now = std::time(nullptr);
        ASSERT_EQ(InternalInitializeScanner(), 1);
        EXPECT_EQ(bEndorserStatus, 1);
        EXPECT_EQ(bImprinterStatus, 1);
        EXPECT_EQ(wImprinterVersion, c.expected);
        EXPECT_EQ(std::vector<uint8_t>(NvmEndorser, NvmEndorser + 128), std::vector<uint8_t>(128, 0xAB));
        // The lengths in the blocks match the data: 0x80 is the 128 bytes that end up in
        // NvmEndorser, and 7 is the size of the time that is sent.
        EXPECT_EQ(io.blocks, (std::vector<std::vector<uint8_t>>{{0x28, 0, 0x69, 0, 0, 0, 0, 0, 0x80, 0},
                                                               {0x2A, 0, 0x48, 0, 0, 0, 0, 0, 0x07, 0}}));
        ASSERT_EQ(io.sent.size(), 7u);
        struct tm local = {};
        localtime_r(&now, &local);
        // The year comes as two bytes, highest first, unlike the four bytes sent to the scanner.
        // Year and month are compared and the faster fields are left out, as the clock moves on
        // during the call.
        EXPECT_EQ(io.sent[0] << 8 | io.sent[1], local.tm_year + 1900);
        EXPECT_EQ(io.sent[2], local.tm_mon + 1);
        bEndorserStatus = bImprinterStatus = 0;
    }
}

// Most codes are passed on as they are, but two pairs make the driver ask the device again. (164,
// 2009) queries the lamp: 1 clears the pair, 2 reports -2000 and 0 keeps 2009. (254, 3011) queries
// the calibration: 1 reports -2002 and 0 clears the pair. If the query itself fails, its own error
// replaces the pair.
TEST_F(Devices, LastStatusCode)
{
    enum Query { None, Lamp, Calibration };
    struct Case {
        const char* what;
        uint32_t s, l, ms, ml;
        uint8_t alreadySent;
        std::vector<uint8_t> answer;  // lamp state or calibration answer
        bool fault;                   // the query's READ (or the calibration start) fails
        Match faultAt;
        // Needs 64 bits to hold both the negative progress codes and a full unsigned code.
        // 0x80000000 has to arrive as 2147483648, not as a negative number.
        int64_t reported;
        uint32_t afterS, afterL;
        std::vector<std::string> commands;
        uint8_t sentMark, successMark;
    } cases[] = {
        {"warm-up, lamp ready", 164, 2009, 0, 0, 0, {1}, false, {}, 0, 0, 0, {"READ 0xA0 0x0A0D"}, 0, 0},
        {"warm-up, lamp warming", 164, 2009, 0, 0, 0, {2}, false, {}, -2000, 164, 2009, {"READ 0xA0 0x0A0D"}, 0, 0},
        {"warm-up, lamp off", 164, 2009, 0, 0, 0, {0}, false, {}, 2009, 164, 2009, {"READ 0xA0 0x0A0D"}, 0, 0},
        {"warm-up, lamp query fails", 164, 2009, 0, 0, 0, {1}, true, Match(0x28, 0xA0), 2023, 250, 2023,
         {"READ 0xA0 0x0A0D"}, 0, 0},
        {"warm-up as a pending message", 0, 0, 164, 2009, 0, {2}, false, {}, -2000, 0, 0, {"READ 0xA0 0x0A0D"}, 0,
         0},
        {"calibration, start not sent yet", 254, 3011, 0, 0, 0, {1}, false, {}, -2002, 254, 3011,
         {"SEND 0x60 0x0000", "READ 0x6D 0x0A0D"}, 1, 0},
        {"calibration, start sent before", 254, 3011, 0, 0, 1, {1}, false, {}, -2002, 254, 3011,
         {"READ 0x6D 0x0A0D"}, 1, 0},
        {"calibration finished", 254, 3011, 0, 0, 1, {0}, false, {}, 0, 0, 0, {"READ 0x6D 0x0A0D"}, 1, 1},
        {"calibration query fails", 254, 3011, 0, 0, 1, {0}, true, Match(0x28, 0x6D), 2023, 250, 2023,
         {"READ 0x6D 0x0A0D"}, 1, 0},
        {"calibration start fails", 254, 3011, 0, 0, 0, {0}, true, Match(0x2A, 0x60), 2023, 250, 2023,
         {"SEND 0x60 0x0000"}, 0, 0},
        {"another failure", 103, 2013, 0, 0, 0, {}, false, {}, 2013, 103, 2013, {}, 0, 0},
        {"a message only", 0, 0, 187, 3101, 0, {}, false, {}, 3101, 0, 0, {}, 0, 0},
        {"nothing pending", 0, 0, 0, 0, 0, {}, false, {}, 0, 0, 0, {}, 0, 0},
        {"top bit zero-extended", 123, 0x80000000u, 0, 0, 0, {}, false, {}, 0x80000000LL, 123, 0x80000000u, {}, 0,
         0},
    };
    ASSERT_EQ(InitializeDriver(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice current({}, Gen1InquiryRecord());
        // Both queries get the same answer, since a row causes at most one of them.
        current.device.setReadAnswer(0xA0, c.answer);
        current.device.setReadAnswer(0x6D, c.answer);
        if (c.fault)
            current.device.addFault(Fault::status(1, c.faultAt));
        SetPairs(c.s, c.l, c.ms, c.ml);
        gblCalibration_AlreadySendCmdToFW = c.alreadySent;
        gblCalibration_Success = 0;
        int64_t reported = 99;
        DriverLog log;
        log.Mark();
        EXPECT_EQ(GetLastStatusCode(5, &reported), 1);
        EXPECT_EQ(reported, c.reported);
        ExpectPair(c.afterS, c.afterL);
        // The message pair is expected unchanged in all rows, even where it was the source of the
        // reported code.
        EXPECT_EQ(dwMessageStatus, c.ms);
        EXPECT_EQ(dwMessageStatusLong, c.ml);
        EXPECT_EQ(current.Commands(), c.commands);
        EXPECT_EQ(gblCalibration_AlreadySendCmdToFW, c.sentMark);
        EXPECT_EQ(gblCalibration_Success, c.successMark);
        // Two commands occur only where the calibration start comes first; its data is four zero
        // bytes.
        if (c.commands.size() == 2) {
            EXPECT_EQ(current.device.lastSent(0x60, 0), std::vector<uint8_t>(4, 0));
        }
        // Leaves out the rows with a fault and the one whose code exceeds INT32_MAX.
        if (!c.fault && c.reported <= INT32_MAX)
            log.ExpectLines({"=> GetLastStatusCode", "Status=" + std::to_string(c.reported), "<= GetLastStatusCode "});
    }
}

// Polls a calibration through to its end: two answers say it is running, the third that it is
// done. The start goes out with the first poll alone, because gblCalibration_AlreadySendCmdToFW
// remembers it.
TEST_F(Devices, CalibrationStartIsSentOnce)
{
    TestDevice current({}, Gen1InquiryRecord());
    current.device.queueReadAnswers(0x6D, {{1}, {1}, {0}});
    ASSERT_EQ(InitializeDriver(), 1);
    const int64_t expected[] = {-2002, -2002, 0};
    for (int64_t want : expected) {
        // Set again for each poll, so that every call begins with a calibration pending.
        SetPairs(254, 3011);
        int64_t reported = 99;
        EXPECT_EQ(GetLastStatusCode(0, &reported), 1);
        EXPECT_EQ(reported, want);
    }
    EXPECT_EQ(current.Commands(), (std::vector<std::string>{"SEND 0x60 0x0000", "READ 0x6D 0x0A0D", "READ 0x6D 0x0A0D",
                                                            "READ 0x6D 0x0A0D"}));
    EXPECT_EQ(gblCalibration_Success, 1);
    uint8_t status = 9;
    GetScannerStatus(0, 0, 0, &status);
    EXPECT_EQ(status, 0) << "the pair was cleared";
    // Starts the driver again without ending it first; that alone is enough to forget that the
    // start was sent.
    ASSERT_EQ(InitializeDriver(), 1);
    EXPECT_EQ(gblCalibration_AlreadySendCmdToFW, 0) << "a driver start sends the start again";
}

// Covers missing pointers first and a missing device second. Null pointers are refused before any
// command goes out, and the pairs keep their values.
TEST_F(Devices, StatusHelpersRefuseNullPointers)
{
    TestDevice current({}, Gen1InquiryRecord());
    uint8_t byte = 0;
    uint32_t s = 0, l = 0;
    int64_t reported = 0;
    struct Case {
        const char* what;
        uint8_t result;
    } cases[] = {
        {"lamp state", Internal_GetLightStatus(nullptr, &s, &l)},
        {"lamp short status", Internal_GetLightStatus(&byte, nullptr, &l)},
        {"lamp long status", Internal_GetLightStatus(&byte, &s, nullptr)},
        {"calibration result", Internal_DoCalibrationData(nullptr, 1, &s, &l)},
        {"calibration short status", Internal_DoCalibrationData(&byte, 1, nullptr, &l)},
        {"calibration long status", Internal_DoCalibrationData(&byte, 1, &s, nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, 0);
    }
    EXPECT_TRUE(current.Commands().empty()) << "no I/O";
    // Uses the pair that would normally cause a lamp query. With a null result pointer the call
    // must fail before that, so no command appears and both pairs stay.
    SetPairs(164, 2009, 1, 2);
    EXPECT_EQ(GetLastStatusCode(0, nullptr), 0);
    EXPECT_EQ(dwStatus, 164u);
    EXPECT_EQ(dwStatusLong, 2009u);
    EXPECT_EQ(dwMessageStatusLong, 2u);
    EXPECT_EQ(reported, 0);
    EXPECT_TRUE(current.Commands().empty());

    // No device: the helpers report (129, 2019) through their pointers.
    pIo = nullptr;
    pScanner = nullptr;
    EXPECT_EQ(Internal_GetLightStatus(&byte, &s, &l), 0);
    EXPECT_EQ(s, 129u);
    EXPECT_EQ(l, 2019u);
    SetPairs(164, 2009);
    // The call itself succeeds without a device. Its lamp query fails with (129, 2019), and that
    // pair replaces the warm-up pair and is reported as 2019.
    EXPECT_EQ(GetLastStatusCode(0, &reported), 1);
    EXPECT_EQ(reported, 2019);
    ExpectPair(129, 2019);
}

// Reads one record through the helper, compares it byte by byte with the host copy and checks the
// log, then goes through the failures. The chosen values cover large, negative and unterminated
// fields.
TEST_F(Devices, ReadNVMDataInternal)
{
    TestDevice current({}, Gen1InquiryRecord());
    NVMDATA host = {};
    host.PadScanCount = 0x01020304;
    // A negative value shows that the field keeps its sign through the swap and in the log.
    host.LeadingEdgeFletbed = -12;
    host.RollerCount = 0x0A0B0C0D;
    host.PowerOffTime = 240;
    // Fills the field to its last byte. The log must stop after 24 characters instead of running
    // on into the next field; memcpy is used because strcpy would write a zero behind the field.
    std::memcpy(host.SN, "ABCDEFGHIJKLMNOPQRSTUVWX", 24);  // no terminating zero
    std::strcpy(host.FormalName, "Formal");
    host.Reserved[3] = 9;
    NVMDATA deviceOrder = host;
    SwapNVMData(&deviceOrder);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&deviceOrder);
    current.device.setNvm(std::vector<uint8_t>(raw, raw + sizeof deviceOrder));
    ASSERT_EQ(InitializeDriver(), 1);

    NVMDATA read;
    // The fill shows that a successful read overwrites the whole record, and further down that a
    // failed one leaves it alone.
    std::memset(&read, 0x77, sizeof read);
    DriverLog log;
    log.Mark();
    ASSERT_EQ(ReadNVMDataInternal(&read), 1);
    EXPECT_EQ(std::memcmp(&read, &host, sizeof host), 0);
    EXPECT_EQ(current.Commands(), (std::vector<std::string>{"READ 0x69 0x0A0D"}));
    log.ExpectLines({"=> ReadNVMDataInternal", "NVMData.PadScanCount = 16909060", "NVMData.LeadingEdgeFletbed = -12",
                     "NVMData.SN = ABCDEFGHIJKLMNOPQRSTUVWX", "NVMData.ScanSpeed = 0",
                     "NVMData.RollerCount = 168496141", "NVMData.FormalName = Formal", "NVMData.ButtonNumber = 0",
                     "NVMData.PowerOffTime = 240", "<= ReadNVMDataInternal ret=1"});
    const std::string text = log.Text();
    size_t lines = 0;
    // Moves on by one character after each hit, so each log line counts once. The separator in
    // front keeps other mentions of the record out of the count.
    for (size_t at = text.find(" : NVMData."); at != std::string::npos; at = text.find(" : NVMData.", at + 1))
        ++lines;
    EXPECT_EQ(lines, 34u) << "one line per field";

    struct Case {
        const char* what;
        bool record, device, fault;
        uint32_t s, l;
    } cases[] = {
        {"the READ fails", true, true, true, 250, 2023},
        {"no record", false, true, false, 151, 2005},
        {"no device", true, false, false, 129, 2019},
    };
    // The fault belongs to the first row and is used up by its READ. The other two rows are
    // refused before any I/O, so their transcript stays empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        current.device.clearTranscript();
        if (c.fault)
            current.device.addFault(Fault::status(1, Match(0x28, 0x69)));
        pIo = c.device ? &current.io : nullptr;
        pScanner = c.device ? current.model.get() : nullptr;
        std::memset(&read, 0x77, sizeof read);
        SetPairs(7, 7);
        EXPECT_EQ(ReadNVMDataInternal(c.record ? &read : nullptr), 0);
        ExpectPair(c.s, c.l);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(&read)[0], 0x77) << "the record stays";
        EXPECT_EQ(current.device.transcript().size(), c.fault ? 1u : 0u);
    }
}

}  // namespace
