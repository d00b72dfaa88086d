// Generation-2 command layer and USB transport against emulated scanners
// over the real libusb.
#include <algorithm>
#include <atomic>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DbgPrint.h"
#include "DeviceDescription.h"
#include "DriverStatus.h"
#include "MockedUsb.h"
#include "UsbHolder.h"
#include "UsbIO.h"

using scansim::Device;
using scansim::Fault;
using scansim::Generation;
using scansim::Match;
using scansim::Phase;
using scansim::Sense;

namespace {

// Tests the Generation-2 commands of IoObject over CUsbIO with several emulated scanners on one
// mocked bus. The fixture attaches three devices, and tests open one by serial number, send
// commands and compare the returned data and status with what the device recorded. Faults on the
// device check how failed transfers, wrong control ids and sense data become driver statuses.
// Other tests cover what transports share within the process: the bus list, the USB reset pass,
// the libusb context and the use of one transport by several threads.
const uint16_t kVid = LLD_TEST_VENDOR_ID, kPid = LLD_TEST_PRODUCT_ID;
// The two bytes differ, so a swapped order would show: blocks carry 0x5A in byte 1 and 0x17 in
// byte 2.
const uint16_t kCtrlId = 0x5A17;

class Gen2Transport : public ::testing::Test {
protected:
    // Skips or fails before a bus exists when the mocked environment is absent. The control id is
    // set before a command is sent because it goes into the command blocks. The third device
    // differs only in product id from what the tests open, which checks that matching looks at
    // more than the vendor.
    void SetUp() override
    {
        REQUIRE_MOCKED_USB();
        SetCurrentCtrlID(kCtrlId);
        dwResetUSB = 0;
        bus = std::make_unique<scansim::UmockdevBus>();
        slotA = bus->add(a, {kVid, kPid, "SER-A", "Quelmar", "Scanner A"});
        slotB = bus->add(b, {kVid, kPid, "SER-B", "Quelmar", "Scanner B"});
        slotOther = bus->add(other, {kVid, uint16_t(kPid + 1), "SER-C", "Quelmar", "Other"});
    }

    static QxDrvDeviceInformation Record(const char* serial)
    {
        QxDrvDeviceInformation r{};
        r.dwKind = kDeviceUsb;
        r.Id.usb.wVendorId = kVid;
        r.Id.usb.wProductId = kPid;
        std::strcpy(r.szSerialNumber, serial);
        return r;
    }

    // Creates and opens the transport for a serial number. The result is null when no device can
    // be opened for the record, so tests use it directly as a condition.
    std::unique_ptr<IoObject> Open(const char* serial)
    {
        QxDrvDeviceInformation r = Record(serial);
        return std::unique_ptr<IoObject>(CUsbIO::Create(&r));
    }

    // The device named none is not attached by SetUp; the test that needs a scanner without a
    // serial number adds it. The devices are declared before the bus and so outlive it.
    Device a{Generation::Two}, b{Generation::Two}, other{Generation::Two}, none{Generation::Two};
    std::unique_ptr<scansim::UmockdevBus> bus;
    size_t slotA = 0, slotB = 0, slotOther = 0;
};

std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

}  // namespace

TEST_F(Gen2Transport, EnumeratesAndOpensBySerial)
{
    QxDrvDeviceInformation* records = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(CUsbIO::GetDeviceList(&records, &count));
    ASSERT_EQ(count, 3u) << "every readable device is listed";
    std::vector<std::string> serials;
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_EQ(records[i].dwKind, kDeviceUsb);
        EXPECT_EQ(records[i].Id.usb.wVendorId, kVid);
        // The device with the other product id is still listed, but its strings are left empty.
        if (records[i].Id.usb.wProductId != kPid) {
            EXPECT_STREQ(records[i].szSerialNumber, "") << "strings only of matching devices";
            continue;
        }
        EXPECT_STREQ(records[i].szVendorName, "Quelmar");
        EXPECT_STREQ(records[i].szRawSerialNumber, records[i].szSerialNumber);
        serials.push_back(records[i].szSerialNumber);
    }
    delete[] records;
    // Sorting makes the comparison independent of the order in which the bus lists the devices.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"SER-A", "SER-B"}));

    auto io = Open("SER-B");
    ASSERT_TRUE(io);
    EXPECT_STREQ(io->szInterface, "USB");
    EXPECT_TRUE(io->ReserveUnit(0));
    // A count of one also shows that opening the transport sends no command of its own.
    EXPECT_EQ(b.commandCount(), 1u);
    EXPECT_EQ(a.commandCount(), 0u);

    // Both devices with the matching product id have serial numbers, so an empty serial in the
    // record must not be taken as "any device".
    EXPECT_FALSE(Open("")) << "no serial: only a device without one";

    CUsbIO missing;
    QxDrvDeviceInformation r = Record("SER-X");
    EXPECT_FALSE(missing.InitializeDevice(&r));
    EXPECT_EQ(missing.GetStatus(), QX_NO_SCANNER);
    EXPECT_FALSE(Open("SER-X"));
}

// A device another process holds keeps its serial in the list, and no
// record opens it: its own is refused, and a record without a serial takes
// only the device without one, wherever the bus lists it.
TEST_F(Gen2Transport, ARecordOpensOnlyItsOwnDeviceAlsoBesideAHeldOne)
{
    const size_t slotNone = bus->add(none, {kVid, kPid, "", "Quelmar", "Scanner N"});
    // Keeps SER-A occupied for the whole test, so the transport can list it but not open it.
    scansim::UsbHolder holder(kVid, kPid, "SER-A");
    ASSERT_TRUE(holder.holding());
    QxDrvDeviceInformation* records = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(CUsbIO::GetDeviceList(&records, &count));
    std::vector<std::string> serials;
    for (unsigned i = 0; i < count; ++i)
        if (records[i].Id.usb.wProductId == kPid)
            serials.push_back(records[i].szSerialNumber);
    delete[] records;
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"", "SER-A", "SER-B"}));

    CUsbIO held;
    QxDrvDeviceInformation r = Record("SER-A");
    EXPECT_FALSE(held.InitializeDevice(&r));
    EXPECT_EQ(held.GetStatus(), QX_NO_SCANNER);
    // The search has to pass over the held SER-A and the free SER-B and stop at the device without
    // a serial. The claim checks below prove that SER-B was not left claimed on the way, and its
    // command count that nothing was sent to it.
    auto serialLess = Open("");
    ASSERT_TRUE(serialLess);
    EXPECT_TRUE(serialLess->ReserveUnit(0));
    EXPECT_EQ(none.commandCount(), 1u);
    EXPECT_EQ(b.commandCount(), 0u);
    EXPECT_FALSE(bus->claimed(slotB));
    EXPECT_TRUE(bus->claimed(slotNone));
    EXPECT_EQ(a.commandCount(), 0u);
}

TEST_F(Gen2Transport, DataRoundTripsBothWays)
{
    auto io = Open("SER-A");
    ASSERT_TRUE(io);
    uint8_t nvm[261];
    ASSERT_TRUE(io->Read(nvm, sizeof nvm, 0x69));
    std::vector<uint8_t> expected = a.nvm();
    // The first two bytes of this data come back as the control id, high byte first, in place of
    // the stored NVM bytes.
    expected[0] = kCtrlId >> 8;
    expected[1] = kCtrlId & 0xFF;
    EXPECT_EQ(Bytes(nvm, sizeof nvm), expected);

    uint8_t control[20];
    for (int i = 0; i < 20; ++i)
        control[i] = uint8_t(0xC0 + i);
    ASSERT_TRUE(io->Send(control, sizeof control, 0x93));
    EXPECT_EQ(a.lastSent(0x93), Bytes(control, sizeof control));

    auto t = a.transcript();
    ASSERT_EQ(t.size(), 2u);
    // Byte 4 is the data type, and bytes 9 and 10 end the length, high byte first: 1 * 256 + 5 =
    // 261, the size of nvm. The send block has 0 and 20 for its 20 bytes.
    const std::vector<uint8_t> readBlock{0xA8, 0x5A, 0x17, 0, 0x69, 0, 0, 0, 0, 1, 5, 0};
    const std::vector<uint8_t> sendBlock{0xAA, 0x5A, 0x17, 0, 0x93, 0, 0, 0, 0, 0, 20, 0};
    EXPECT_EQ(t[0].block, readBlock);
    EXPECT_EQ(t[1].block, sendBlock);
    EXPECT_EQ(t[1].status, 0);
}

TEST_F(Gen2Transport, InquiryInTwoSteps)
{
    auto io = Open("SER-A");
    ASSERT_TRUE(io);
    uint8_t data[512] = {};
    ASSERT_TRUE(io->Inquiry(data, sizeof data));
    auto t = a.transcript();
    ASSERT_EQ(t.size(), 2u);
    // The first step asks for 5 bytes and the second for the whole 265. Only the low byte of the
    // length goes into the block, 265 - 256 = 9, yet the transfer itself still brings all 265
    // bytes.
    EXPECT_EQ(t[0].block[10], 5);
    EXPECT_EQ(t[0].dataIn.size(), 5u);
    EXPECT_EQ(t[1].block[10], 265 & 0xFF) << "only the low 8 bits of the length";
    EXPECT_EQ(t[1].dataIn.size(), 265u);
    EXPECT_EQ(Bytes(data, 265), a.inquiry());

    // Four bytes cannot hold even the 5-byte first step, so the call is refused before a command
    // goes out.
    uint8_t small[4];
    EXPECT_FALSE(io->Inquiry(small, sizeof small));
    EXPECT_EQ(io->GetStatus(), QX_PARAMETER_ERROR);
    EXPECT_EQ(a.transcript().size(), 2u) << "nothing sent";
}

TEST_F(Gen2Transport, CommandFailures)
{
    // Two kinds of sense data: 0x8003 is a known code and gives QX_NO_PAPER, while response code
    // 0x71 makes the sense unreadable and ends in QX_UNKNOWN_ERROR.
    Sense noPaper;
    noPaper.ascq = 0x8003;
    Sense unreadable;
    unreadable.responseCode = 0x71;
    struct Case {
        const char* what;
        Fault fault;
        int32_t status;
        bool ok;
    } cases[] = {
        {"status 1", Fault::status(1), QX_SYSTEM_ERROR, false},
        {"other control id in status", Fault::wrongCtrlIdInStatus(), QX_SYSTEM_ERROR, false},
        {"other control id in data", Fault::wrongCtrlIdInData(), QX_SYSTEM_ERROR, false},
        {"check condition", Fault::checkCondition(noPaper), QX_NO_PAPER, false},
        {"unreadable sense", Fault::checkCondition(unreadable), QX_UNKNOWN_ERROR, false},
        {"zero-length data", Fault::zeroLength(), QX_SYSTEM_ERROR, false},
        {"stalled data", Fault::stall(Phase::Data), QX_SYSTEM_ERROR, false},
        {"stalled status", Fault::stall(Phase::Status), QX_SYSTEM_ERROR, false},
        {"stalled command", Fault::stall(Phase::Command), QX_SYSTEM_ERROR, false},
        {"short data transfers", Fault::shortTransfers(7), QX_OK, true},
    };
    auto io = Open("SER-A");
    ASSERT_TRUE(io);
    for (const auto& c : cases) {
        // The reset, the removal of old faults and the cleared status keep one row's failure, such
        // as a stalled endpoint, from reaching the next.
        a.usbReset();
        a.clearFaults();
        a.clearTranscript();
        Fault f = c.fault;
        // Limits the fault to READ of type 0x69, so the REQUEST SENSE after a check condition runs
        // normally.
        f.when = Match(0xA8, 0x69);
        a.addFault(f);
        io->ClearStatus();
        uint8_t nvm[261] = {};
        EXPECT_EQ(io->Read(nvm, sizeof nvm, 0x69), c.ok) << c.what;
        EXPECT_EQ(io->GetStatus(), c.status) << c.what;
        if (c.ok) {
            // The last byte arrives only if the read goes on collecting short pieces until all 261
            // bytes are in.
            EXPECT_EQ(nvm[sizeof nvm - 1], a.nvm().back()) << c.what;
        }
    }
    a.clearFaults();
    a.usbReset();
    uint8_t image[64];
    a.loadPaper({scansim::Page::ramp(1000)});
    // The same fault that fails a READ of type 0x69 must pass for type 0: image data start with
    // pixels, so their first bytes cannot be compared with the control id.
    a.addFault(Fault::wrongCtrlIdInData(Match(0xA8, 0)));
    EXPECT_TRUE(io->Read(image, sizeof image, 0)) << "image data carry no control id";

    // READ data of every type but image (0x00) and raw data (0x9A, 0x9B) begin with the
    // control id; the data of other commands are not checked.
    struct IdCase {
        uint8_t type;
        bool ok;
    } idCases[] = {{0x9A, true}, {0x9B, true}, {0x69, false}, {0xA0, false}, {0x43, false}};
    for (const auto& c : idCases) {
        a.clearFaults();
        a.usbReset();
        a.addFault(Fault::wrongCtrlIdInData(Match(0xA8, c.type)));
        io->ClearStatus();
        uint8_t data[16] = {};
        EXPECT_EQ(io->Read(data, sizeof data, c.type), c.ok) << std::hex << int(c.type);
        EXPECT_EQ(io->GetStatus(), c.ok ? QX_OK : QX_SYSTEM_ERROR) << std::hex << int(c.type);
    }
    a.clearFaults();
    a.addFault(Fault::wrongCtrlIdInData(Match(0x12)));
    uint8_t inquiry[36];
    EXPECT_TRUE(io->Inquiry(inquiry, sizeof inquiry)) << "INQUIRY data carry no control id";
}

TEST(DriverStatus, TextsAndCombinedMembers)
{
    // The rows follow the order of ErrorTable and are compared by index, not looked up by code. A
    // new, moved or removed table entry therefore needs the same change here.
    struct Row {
        int32_t code;
        const char* text;
    } rows[] = {
        {0, "OK"}, {-2000, "Driver Busy"}, {-2001, "Scanner Busy"}, {-2003, "HandShake Time Out"},
        {-2005, "Parameter Check Error"}, {-2006, "Allocate Memory Failed"}, {-2008, "Scanner locked"},
        {-2009, "Scanner Warm up"}, {-2010, "Read Abort"}, {-2013, "Paper Jam"}, {-2044, "Staple detected"},
        {-2014, "ADF Cover Open"}, {-2033, "Occur skew"}, {-3101, "Multiple feed"}, {-2018, "not find winaspi"},
        {-2019, "not find scanner"}, {-2021, "Back to Home Position Failed"}, {-2022, "end of page"},
        {-2023, "System error"}, {-2024, "Write NVRAM error"}, {-2999, "unknow error"},
        {-3003, "Flatbed DRAM Error"}, {-3004, "ADF DRAM Error"}, {-3005, "Flatbed Lamp Error"},
        {-3006, "ADF Lamp Error"}, {173, "Read data time out"}, {172, "Send data time out"},
        {-3007, "Flatbed cover open"}, {-2015, "No paper in ADF"}, {-60000, "EOP+Multifeed"},
        {-60001, "EOP+Blank peper"}, {65535, ""},
    };
    size_t i = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(ErrorTable[i].lCode, r.code) << i;
        EXPECT_STREQ(ErrorTable[i].szText, r.text) << r.code;
        ++i;
    }

    struct Combined {
        // Members not listed are zero, and the loop compares all six, so unused places in
        // MultipleErrorTable must be zero too. The end of page with multi-feed, for example, has
        // count 2 with -2022 and -3101, then four zeros.
        int64_t code, count, members[6];
    } combined[] = {
        {QX_EOP_MULTI_FEED, 2, {-2022, -3101}},
        {QX_EOP_BLANK_PAGE, 2, {-2022, -2039}},
        {0, 0, {}},
    };
    i = 0;
    for (const auto& c : combined) {
        const MultipleErrorEntry& e = MultipleErrorTable[i++];
        EXPECT_EQ(e.llCode, c.code);
        EXPECT_EQ(e.llCount, c.count) << c.code;
        for (int m = 0; m < 6; ++m) EXPECT_EQ(e.llMembers[m], c.members[m]) << c.code << " member " << m;
    }
}

TEST_F(Gen2Transport, SenseOfRequestSenseAndAfterCheckCondition)
{
    auto io = Open("SER-A");
    ASSERT_TRUE(io);
    Sense endOfPage;
    endOfPage.ascq = 0x8004;
    endOfPage.info = 1000;
    endOfPage.width = 2480;
    // ReserveUnit sends opcode 0xE6, so the fault strikes that command and not the REQUEST SENSE,
    // 0xE3, that follows.
    a.addFault(Fault::checkCondition(endOfPage, Match(0xE6)));
    EXPECT_FALSE(io->ReserveUnit(0));
    EXPECT_EQ(io->GetStatus(), QX_END_OF_PAGE);
    // The sense values stay available in the transport after the failed command, so a caller can
    // still read the size and width of the page.
    EXPECT_EQ(io->dwSenseInfo, 1000u);
    EXPECT_EQ(io->dwImageWidth, 2480u);
    auto t = a.transcript();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].block[0], 0xE3) << "REQUEST SENSE follows the check condition";
    EXPECT_EQ(t[1].block[10], 44);

    // Counting status 2 as success here keeps a REQUEST SENSE from causing another one.
    a.addFault(Fault::status(2, Match(0xE3)));
    io->ClearStatus();
    EXPECT_TRUE(io->RequestSense(0)) << "status 2 of REQUEST SENSE itself is success";
}

TEST_F(Gen2Transport, SenseCodesToStatus)
{
    // With ascq 0 the key decides the status: key 2 gives QX_WARM_UP and key 5 QX_PARAMETER_ERROR.
    // A listed ascq goes before the key, as key 5 with 0x8005 gives QX_MULTI_FEED. The unlisted
    // 0x1234 becomes QX_UNKNOWN_ERROR, while key 7 with ascq 0 is no error at all, and the command
    // succeeds.
    struct Case {
        uint8_t key;
        uint16_t ascq;
        int32_t status;
    } cases[] = {
        {2, 0x0000, QX_WARM_UP},       {3, 0x0000, QX_HANDSHAKE_TIMEOUT}, {4, 0x0000, QX_HANDSHAKE_TIMEOUT},
        {6, 0x0006, QX_HANDSHAKE_TIMEOUT}, {9, 0x0000, QX_HANDSHAKE_TIMEOUT}, {5, 0x0000, QX_PARAMETER_ERROR},
        {11, 0x0000, QX_READ_ABORT},   {5, 0x8005, QX_MULTI_FEED},         {0, 0x1502, -3001},
        {0, 0x1504, QX_SCANNER_LOCKED}, {0, 0x1505, -2036},                 {0, 0x1A00, QX_PARAMETER_ERROR},
        {0, 0x2000, QX_PARAMETER_ERROR}, {0, 0x2600, QX_PARAMETER_ERROR},   {0, 0x2601, QX_PARAMETER_ERROR},
        {0, 0x2602, QX_PARAMETER_ERROR}, {0, 0x2C02, QX_PARAMETER_ERROR},   {0, 0x4401, -3003},
        {0, 0x4402, -3004},            {0, 0x4403, QX_NVRAM_WRITE},         {0, 0x6001, -3005},
        {0, 0x6002, -3006},            {0, 0x6003, -3010},                  {0, 0x6200, QX_HOME_FAILED},
        {0, 0x8001, QX_PAPER_JAM},     {0, 0x8009, QX_PAPER_JAM},           {0, 0x8002, QX_ADF_COVER_OPEN},
        {0, 0x8003, QX_NO_PAPER},      {0, 0x8004, QX_END_OF_PAGE},         {0, 0x8007, -3007},
        {0, 0x8015, -3208},            {0, 0x8016, QX_EOP_MULTI_FEED},      {0, 0x801C, QX_SKEW},
        {0, 0x801D, -3211},            {0, 0x8021, QX_BLANK_PAGE},          {0, 0x8022, QX_END_OF_FEED},
        {0, 0x8023, -2040},            {0, 0x8024, -2042},                  {0, 0x8025, QX_STAPLE},
        {0, 0x8026, QX_END_OF_STACK},  {0, 0x9000, QX_SCANNER_BUSY},        {0, 0xA001, QX_SCANNER_BUSY},
        {0, 0x1234, QX_UNKNOWN_ERROR}, {7, 0x0000, QX_OK},
    };
    auto io = Open("SER-A");
    ASSERT_TRUE(io);
    for (const auto& c : cases) {
        a.clearFaults();
        Sense s;
        s.key = c.key;
        s.ascq = c.ascq;
        s.info = 77;
        a.addFault(Fault::checkCondition(s, Match(0xE6)));
        io->ClearStatus();
        EXPECT_EQ(io->ReserveUnit(0), c.status == QX_OK) << std::hex << c.ascq;
        EXPECT_EQ(io->GetStatus(), c.status) << "key " << int(c.key) << " ascq " << std::hex << c.ascq;
        // The row that maps to QX_OK comes after one that left 77 here and still expects 0, so an
        // old sense value must not linger.
        EXPECT_EQ(io->dwSenseInfo, c.status == QX_OK ? 0u : 77u) << std::hex << c.ascq;
    }
}

TEST_F(Gen2Transport, UnplugInTheMiddleOfACommandAndReplug)
{
    auto io = Open("SER-A");
    ASSERT_TRUE(io);
    // The device vanishes after it has taken the command but while its data are due, so the read
    // fails halfway.
    a.addFault(Fault::unplug(Phase::Data, Match(0xA8, 0x69)));
    uint8_t nvm[261];
    EXPECT_FALSE(io->Read(nvm, sizeof nvm, 0x69));
    EXPECT_EQ(io->GetStatus(), QX_SYSTEM_ERROR);
    EXPECT_FALSE(a.present());
    io->ClearStatus();
    // The open transport does not recover by itself: the next command fails as well.
    EXPECT_FALSE(io->ReserveUnit(0));
    EXPECT_EQ(io->GetStatus(), QX_SYSTEM_ERROR);

    // The unplug fault is removed first, so that it cannot strike the read after the replug. The
    // old transport is closed before the device returns, and a new one is opened for it.
    a.clearFaults();
    io.reset();
    bus->replug(slotA);
    io = Open("SER-A");
    ASSERT_TRUE(io) << "the device works again after replug";
    EXPECT_TRUE(io->Read(nvm, sizeof nvm, 0x69));
}

TEST_F(Gen2Transport, ButtonReportWithinThePoll)
{
    auto io = Open("SER-A");
    ASSERT_TRUE(io);
    uint8_t out[7];
    std::memset(out, 0xEE, sizeof out);
    io->ClearStatus();
    // A quiet poll returns false here, just as an unplugged scanner does. Callers have to look at
    // the status to tell them apart: 0 after a time-out, QX_SYSTEM_ERROR after an unplug.
    EXPECT_FALSE(io->GetButtonStatus(out)) << "no report within 70 ms";
    EXPECT_EQ(Bytes(out, 7), std::vector<uint8_t>(7, 0));
    EXPECT_EQ(io->GetStatus(), 0) << "a time-out is no failure";
    // The report has eight bytes and the caller's buffer seven, so the final 8 is not passed on.
    a.queueButtons({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_TRUE(io->GetButtonStatus(out));
    EXPECT_EQ(Bytes(out, 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    a.unplug();
    EXPECT_FALSE(io->GetButtonStatus(out));
    EXPECT_EQ(io->GetStatus(), QX_SYSTEM_ERROR);
}

TEST_F(Gen2Transport, ResetPassSparesOpenDevices)
{
    // Turns on the reset pass, which runs when a device is opened and again when the list is made.
    // Opening SER-A resets both matching devices once; the later listing resets only SER-B, to 2,
    // because a reset would disturb the SER-A transport that is in use.
    dwResetUSB = 1;
    dwResetUSBTimeout = 1000;
    auto io = Open("SER-A");
    ASSERT_TRUE(io);
    EXPECT_EQ(bus->resets(slotA), 1u);
    EXPECT_EQ(bus->resets(slotB), 1u);
    EXPECT_EQ(bus->resets(slotOther), 0u) << "only matching devices";
    QxDrvDeviceInformation* records = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(CUsbIO::GetDeviceList(&records, &count));
    delete[] records;
    EXPECT_EQ(bus->resets(slotA), 1u) << "held open by this process";
    EXPECT_EQ(bus->resets(slotB), 2u);
    dwResetUSB = 0;
    // SetUp clears dwResetUSB but not this time-out, so the test puts it back itself.
    dwResetUSBTimeout = 0;
    EXPECT_TRUE(io->ReserveUnit(0));
}

TEST_F(Gen2Transport, SharedContextOutlivesEachDevice)
{
    auto first = Open("SER-A");
    auto second = Open("SER-B");
    ASSERT_TRUE(first && second);
    // Closing one transport and making a list both end a use of the shared libusb context. Neither
    // may shut it down while the second transport is open; only closing that last one does, which
    // clears blLibusbInitialized.
    first.reset();
    QxDrvDeviceInformation* records = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(CUsbIO::GetDeviceList(&records, &count));
    delete[] records;
    EXPECT_TRUE(second->ReserveUnit(0)) << "the context stays while a device is open";
    EXPECT_TRUE(CUsbIO::blLibusbInitialized);
    second.reset();
    EXPECT_FALSE(CUsbIO::blLibusbInitialized);
}

TEST_F(Gen2Transport, ConcurrentCommandsAreSerialised)
{
    auto io = Open("SER-A");
    ASSERT_TRUE(io);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run.
        // Each thread has its own buffers, so io is the only object they use together apart from
        // the atomic failure count.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                uint8_t nvm[261];
                uint8_t out[8] = {uint8_t(t), uint8_t(i)};
                if (!io->Read(nvm, sizeof nvm, 0x69) || !io->Send(out, sizeof out, 0x96))
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto& r : a.transcript())
        EXPECT_EQ(r.status, 0);
    // Four threads times 25 rounds times two commands, one READ and one SEND, make 200. With no
    // failures and every status 0, this shows that no command was lost, repeated or mixed with
    // another thread's block, data or status.
    EXPECT_EQ(a.transcript().size(), 200u);
}
