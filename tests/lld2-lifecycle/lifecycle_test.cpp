#include <gtest/gtest.h>

#include <functional>

#include "ExportFrame.h"
#include "DriverStatus.h"
#include "Imprinter.h"
#include "IoObject.h"
#include "Lumetra.h"
#include "MemoryManager.h"
#include "SimBench.h"
#include "inquiry_record.h"

namespace {

using bench::Fixture;
using Strings = std::vector<std::string>;

class Lifecycle : public Fixture {};

TEST_F(Lifecycle, ControlIdFromEitherHalfOfTheControlWord)
{
    for (uint32_t control : {0x00050000u, 0xFFFF0005u, 0x5u}) {
        ASSERT_EQ(QXInitializeDriver(control), 0);
        EXPECT_EQ(CScannerManager::GetCtrlID(), 5) << std::hex << control;
        EXPECT_EQ(GetCurrentCtrlID(), 5);
        QXTerminateDriver();
    }
}

TEST_F(Lifecycle, TwoMatchingDevicesAndAnotherAreListedWithHandlesOneAndTwo)
{
    Plug();
    Plug(0x1234);  // not in the device table
    Plug();
    ASSERT_EQ(QXInitializeDriver(1), 0);
    DEVLIST* list = nullptr;
    unsigned count = 9;
    ASSERT_EQ(QXGetDeviceList(0, &list, &count), 0);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(list->wVersion, 200);
    const DEVLISTENTRY* e = list->pEntry;
    char id[64];
    std::snprintf(id, sizeof id, "usb:0x%04X:0x%04X", LLD_TEST_VENDOR_ID, LLD_TEST_PRODUCT_ID);
    const char* serials[2] = {"SIM001", "SIM003"};
    for (int i = 0; i < 2; ++i, e = e->pNext) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e, &list->pEntry[i]);
        EXPECT_EQ(std::string(e->DeviceName).rfind(id, 0), 0u) << e->DeviceName;
        EXPECT_NE(std::string(e->DeviceName).find(serials[i]), std::string::npos) << e->DeviceName;
        EXPECT_STREQ(e->VendorName, "Simulated");
        EXPECT_EQ(std::string(e->ModelName), i == 0 ? "Scanner 1" : "Scanner 3");
        EXPECT_STREQ(e->SerialNumber, serials[i]);
        EXPECT_STREQ(e->Interface, "usb");
        EXPECT_EQ(e->VID, unsigned(LLD_TEST_VENDOR_ID));
        EXPECT_EQ(e->PID, unsigned(LLD_TEST_PRODUCT_ID));
        EXPECT_EQ(e->Address, nullptr);
        EXPECT_EQ(pMemManager->SizeOf(e->DeviceName), 256u);
        EXPECT_EQ(pMemManager->SizeOf(e->Interface), 10u);
    }
    EXPECT_EQ(e, nullptr);
    EXPECT_STRNE(list->pEntry[0].DeviceName, list->pEntry[1].DeviceName);

    uint32_t handle = 0;
    ASSERT_EQ(QXInitializeDevice(0, list->pEntry[1].DeviceName, &handle), 0);
    EXPECT_EQ(handle, 2u);
    ASSERT_EQ(QXInitializeDevice(0, list->pEntry[0].DeviceName, &handle), 0);
    EXPECT_EQ(handle, 1u);

    // Refill: the same blocks, the current texts.
    DEVLISTENTRY* entries = list->pEntry;
    char* name = entries[0].DeviceName;
    std::strcpy(entries[0].VendorName, "stale");
    unsigned used = pMemManager->Used();
    ASSERT_EQ(QXGetDeviceList(0, &list, &count), 0);
    EXPECT_EQ(count, 2u);
    DEVLISTENTRY* refilled = list->pEntry;
    EXPECT_EQ(refilled, entries);
    EXPECT_EQ(entries[0].DeviceName, name);
    EXPECT_STREQ(entries[0].VendorName, "Simulated");
    EXPECT_EQ(pMemManager->Used(), used);

    // A third device after a repeated start: a new entry array, three entries.
    Plug();
    ASSERT_EQ(QXInitializeDriver(1), 0);
    ASSERT_EQ(QXGetDeviceList(0, &list, &count), 0);
    ASSERT_EQ(count, 3u);
    int n = 0;
    for (e = list->pEntry; e; e = e->pNext, ++n)
        EXPECT_STREQ(e->SerialNumber, n == 2 ? "SIM004" : serials[n]);
    EXPECT_EQ(n, 3);
}

TEST_F(Lifecycle, DeviceListWithoutDevicesAndWithoutDriver)
{
    DEVLIST* list = nullptr;
    unsigned count = 7;
    ASSERT_EQ(QXGetDeviceList(0, &list, &count), 0);  // no driver: registry on demand
    EXPECT_EQ(count, 0u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->wVersion, 200);
    EXPECT_EQ(+list->pEntry, nullptr);
    ASSERT_EQ(QXInitializeDriver(1), 0);  // adopts that registry
    EXPECT_EQ(pMemManager->SizeOf(list), sizeof(DEVLIST));
    ASSERT_EQ(QXGetDeviceList(0, &list, &count), 0);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(QXGetDeviceList(0, nullptr, &count), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXGetDeviceList(0, &list, nullptr), QX_PARAMETER_ERROR);
    DEVLIST foreign = {};
    DEVLIST* notOurs = &foreign;
    EXPECT_EQ(QXGetDeviceList(0, &notOurs, &count), QX_PARAMETER_ERROR);
    EXPECT_EQ(count, 0u);
}

TEST_F(Lifecycle, InitializeDeviceResolvesIds)
{
    Plug();
    Plug();
    ASSERT_EQ(QXInitializeDriver(1), 0);
    const std::string second = pManager->HandleMap()->pNext->szDeviceName;
    std::string upper = second;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    struct Case {
        const char* id;
        long ret;
        uint32_t handle;
    } cases[] = {
        {nullptr, 0, 1}, {"", 0, 1}, {second.c_str(), 0, 2}, {upper.c_str(), 0, 2}, {"usb:0x0000:0x0000", -2019, 0},
    };
    for (const Case& c : cases) {
        uint32_t handle = 0;
        EXPECT_EQ(QXInitializeDevice(0, c.id, &handle), c.ret) << (c.id ? c.id : "null");
        if (!c.ret) {
            EXPECT_EQ(handle, c.handle);
        }
    }
    EXPECT_EQ(QXInitializeDevice(0, nullptr, nullptr), QX_PARAMETER_ERROR);
    uint32_t h = 1;
    EXPECT_EQ(QXGetDeviceAbility(0, nullptr, nullptr), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXDeviceStatus(0, nullptr), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXGetDeviceAbility(0, &h, nullptr), QX_PARAMETER_ERROR);
    h = 9;
    EXPECT_EQ(QXDeviceStatus(0, &h), QX_NO_SCANNER);
}

TEST_F(Lifecycle, FirstInitializationReadsInquiryAndNvmThenReinitializationResets)
{
    scansim::Device& d = Plug();
    d.setInquiry(scansim::InquiryRecord().nvm().bit(97, 2));
    std::vector<uint8_t> status(71, 0);
    status[7] = 3;  // present, head ready
    d.setReadAnswer(0x200, status);
    d.setReadAnswer(0x201, std::vector<uint8_t>(74, 0));
    ASSERT_EQ(QXInitializeDriver(1), 0);
    d.clearTranscript();
    uint32_t handle = 0;
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    EXPECT_EQ(Commands(d.transcript()),
              (Strings{"0xE2", "0xE2", "READ 0x69", "READ 0x69", "READ 0x200", "READ 0x200", "READ 0x201"}));
    CScannerManagerScannerItem* item = pManager->GetTargetScannerItem(handle);
    ASSERT_NE(item->pImprinter, nullptr);
    EXPECT_TRUE(item->pImprinter->blImprinterFound);
    EXPECT_TRUE(item->pImprinter->blHeadReady);
    EXPECT_EQ(item->blInitialized, 1);

    // Again: the device is ended and initialised anew, then 0xFF goes out.
    d.clearTranscript();
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    EXPECT_EQ(Commands(d.transcript()),
              (Strings{"SEND 0x203", "0xE2", "0xE2", "READ 0x69", "READ 0x69", "READ 0x200", "READ 0x200",
                       "READ 0x201", "SEND 0xFF"}));
    EXPECT_EQ(d.lastSent(0xFF), (std::vector<uint8_t>{0, 0, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A refused 0xFF is ignored.
    scansim::Sense sense;
    sense.key = 5;
    sense.ascq = scansim::kInvalidCommand;
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0xFF)));
    EXPECT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);

    // Printing is switched off when the driver ends.
    d.clearTranscript();
    QXTerminateDriver();
    EXPECT_EQ(Commands(d.transcript()), (Strings{"SEND 0x203"}));
    EXPECT_EQ(d.lastSent(0x203), (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 1, 0}));
}

std::vector<uint8_t> Nvm(uint8_t version, unsigned size)
{
    std::vector<uint8_t> r(std::max(size, 5u), 0);
    r[2] = version;
    if (version == 1)
        r[3] = static_cast<uint8_t>(size);
    else
        r[3] = static_cast<uint8_t>(size >> 8), r[4] = static_cast<uint8_t>(size);
    return r;
}

TEST_F(Lifecycle, FailedInitializationLeavesTheDeviceUninitialized)
{
    scansim::Sense jam;
    jam.key = 3;
    jam.ascq = 0x8001;
    struct Case {
        const char* name;
        std::function<void(scansim::Device&)> setUp;
        long ret;
    } cases[] = {
        {"inquiry version 1", [](scansim::Device& d) { d.setInquiry(scansim::InquiryRecord().version(1)); },
         QX_UNKNOWN_ERROR},
        {"nvm version 3", [](scansim::Device& d) { d.setNvm(Nvm(3, 261)); }, QX_UNKNOWN_ERROR},
        {"nvm size 600", [](scansim::Device& d) { d.setNvm(Nvm(2, 600)); }, QX_UNKNOWN_ERROR},
        {"nvm size 3", [](scansim::Device& d) { d.setNvm(Nvm(1, 3)); }, QX_UNKNOWN_ERROR},
        {"check condition", [&](scansim::Device& d) {
             d.addFault(scansim::Fault::checkCondition(jam, scansim::Match(0xE2, -1, 0, 0)));
         }, QX_PAPER_JAM},
        {"zero-length data", [](scansim::Device& d) {
             d.addFault(scansim::Fault::zeroLength(scansim::Match(0xA8, 0x69, 0, 0)));
         }, QX_SYSTEM_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scansim::Device& d = Plug();
        c.setUp(d);
        ASSERT_EQ(QXInitializeDriver(1), 0);
        uint32_t handle = 0;
        EXPECT_EQ(QXInitializeDevice(0, nullptr, &handle), c.ret);
        EXPECT_EQ(pManager->GetTargetScannerItem(1)->blInitialized, 0);
        QXTerminateDriver();
        bench::Slots().clear();
    }
}

TEST_F(Lifecycle, GammaTablesFollowInquiryByte120)
{
    for (auto [byte120, entries] : {std::pair<int, unsigned>{0x1F, 512}, {0x2F, 256}}) {
        scansim::Device& d = Plug();
        d.setInquiry(scansim::InquiryRecord().set(120, static_cast<uint8_t>(byte120)));
        ASSERT_EQ(QXInitializeDriver(1), 0);
        uint32_t handle = 0;
        ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        CScannerManagerScannerItem* item = pManager->GetTargetScannerItem(handle);
        EXPECT_EQ(item->wGammaRearOffset, entries * 4);
        for (unsigned i = 0; i < entries * 8; i += 37)
            ASSERT_EQ(item->pGammaTable[i], static_cast<uint8_t>(i % entries)) << i;
        EXPECT_EQ(item->pGammaTable[entries * 8 - 1], 255);
        QXTerminateDriver();
        bench::Slots().clear();
    }
}

TEST_F(Lifecycle, DeviceStatus)
{
    scansim::Device& d = Plug();
    ASSERT_EQ(QXInitializeDriver(1), 0);
    uint32_t handle = 0;
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    EXPECT_EQ(QXDeviceStatus(0, &handle), 0);
    scansim::Sense jam;
    jam.key = 3;
    jam.ascq = 0x8001;
    d.setStandingCondition(jam);
    EXPECT_EQ(QXDeviceStatus(0, &handle), QX_PAPER_JAM);
    EXPECT_EQ(QXDeviceStatus(0, &handle), QX_PAPER_JAM);
    d.setStandingCondition(scansim::Sense{});
    EXPECT_EQ(QXDeviceStatus(0, &handle), 0);
    pManager->GetTargetScannerItem(handle)->dwInJob = 1;
    d.clearTranscript();
    EXPECT_EQ(QXDeviceStatus(0, &handle), QX_SCANNER_BUSY);
    EXPECT_TRUE(d.transcript().empty());
    pManager->GetTargetScannerItem(handle)->dwInJob = 0;
}

std::vector<std::string>* gOrder = nullptr;

bool RecordStop(CScannerManagerScannerItem* item)
{
    gOrder->push_back(pMemManager && pLumetra ? "stop with registry" : "stop without registry");
    item->dwInJob = item->blJobAlive = 0;
    item->dwPagesStarted = 0;
    return true;
}

TEST_F(Lifecycle, DriverEndStopsJobsFirstAndRepeatedStartKeepsRegistry)
{
    Plug();
    Plug();
    ASSERT_EQ(QXInitializeDriver(1), 0);
    CLLDMemoryManager* registry = pMemManager;
    void* block = pMemManager->NewMem(8);
    std::vector<std::string> order;
    gOrder = &order;
    auto saved = pInternalStopJob;
    pInternalStopJob = RecordStop;
    pManager->GetTargetScannerItem(1)->blJobAlive = 1;
    pManager->GetTargetScannerItem(2)->dwPagesStarted = 3;
    ASSERT_EQ(QXInitializeDriver(1), 0);  // repeated start
    EXPECT_EQ(order, (Strings{"stop with registry", "stop with registry"}));
    EXPECT_EQ(pMemManager, registry);
    EXPECT_EQ(pMemManager->SizeOf(block), 8u);
    uint32_t handle = 0;
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    EXPECT_EQ(handle, 1u);

    order.clear();
    pManager->GetTargetScannerItem(2)->dwInJob = 1;
    QXTerminateDriver();
    EXPECT_EQ(order, (Strings{"stop with registry"}));
    pInternalStopJob = saved;
}

TEST_F(Lifecycle, OnlyHundredTwentySevenHandles)
{
    for (int i = 0; i < 130; ++i)
        Plug();
    ASSERT_EQ(QXInitializeDriver(1), 0);
    EXPECT_EQ(pManager->Count(), 127u);
    uint32_t last = 0;
    for (QxDrvDeviceHandleMapNode* n = pManager->HandleMap(); n; n = n->pNext)
        last = n->dwHandle;
    EXPECT_EQ(last, 127u);
    DEVLIST* list = nullptr;
    unsigned count = 0;
    ASSERT_EQ(QXGetDeviceList(0, &list, &count), 0);
    EXPECT_EQ(count, 127u);
}

}  // namespace
