// Generation-1 framing of the USB transport against an emulated scanner over
// the real libusb: 10-byte block on bulk OUT, bulk data, 1-byte status.
#include <memory>
#include <vector>

#include "DbgPrint.h"
#include "DeviceDescription.h"
#include "MockedUsb.h"
#include "UsbIO.h"

using scansim::Device;
using scansim::Fault;
using scansim::Generation;
using scansim::Match;
using scansim::Phase;

namespace {

// Runs CUsbIO against one emulated Generation-1 scanner on a mocked bus. The fixture attaches the
// device and Open builds the transport for a serial number; the tests then send raw 10-byte blocks
// through DoIo and compare the caller's data and status with the transcript kept by the device.
// Faults placed on the device cover failed transfers and check conditions, and the button test
// separates a quiet poll from an unplugged scanner.
const uint16_t kVid = LLD_TEST_VENDOR_ID, kPid = LLD_TEST_PRODUCT_ID;

class Gen1Transport : public ::testing::Test {
protected:
    // The environment check comes first because it leaves SetUp at once when it skips or fails,
    // before a bus is created; the test body then does not run. Clearing dwResetUSB keeps the USB
    // reset pass out of these tests.
    void SetUp() override
    {
        REQUIRE_MOCKED_USB();
        dwResetUSB = 0;
        bus = std::make_unique<scansim::UmockdevBus>();
        bus->add(device, {kVid, kPid, "G1-0001", "Quelmar", "Scanner"});
    }

    // Fills the record that selects a device by vendor, product and serial number. The returned
    // pointer owns the transport, so it is closed when the test drops it.
    std::unique_ptr<IoObject> Open(const char* serial)
    {
        QxDrvDeviceInformation r{};
        r.dwKind = kDeviceUsb;
        r.Id.usb.wVendorId = kVid;
        r.Id.usb.wProductId = kPid;
        std::strcpy(r.szSerialNumber, serial);
        return std::unique_ptr<IoObject>(CUsbIO::Create(&r));
    }

    Device device{Generation::One};
    // Declared after the device, so it is destroyed first and the device outlives the bus that it
    // was added to.
    std::unique_ptr<scansim::UmockdevBus> bus;
};

}  // namespace

TEST_F(Gen1Transport, EnumeratesAndOpens)
{
    QxDrvDeviceInformation* records = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(CUsbIO::GetDeviceList(&records, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(records[0].szSerialNumber, "G1-0001");
    EXPECT_STREQ(records[0].szModelName, "Scanner");
    // GetDeviceList hands over an array that the caller must release with delete[].
    delete[] records;

    auto io = Open("G1-0001");
    ASSERT_TRUE(io);
    EXPECT_STREQ(io->szBus, "USB");
    EXPECT_STREQ(io->szPort, "USB");
    CUsbIO missing;
    QxDrvDeviceInformation r{};
    r.dwKind = kDeviceUsb;
    r.Id.usb.wVendorId = kVid;
    // No device on the bus has the next product id, so the search must end with the no-scanner
    // status.
    r.Id.usb.wProductId = uint16_t(kPid + 1);
    EXPECT_FALSE(missing.InitializeDevice(&r));
    EXPECT_EQ(missing.GetLongStatus(), kLongNoScanner);
}

TEST_F(Gen1Transport, FramingRoundTrip)
{
    auto io = Open("G1-0001");
    ASSERT_TRUE(io);
    // Byte 2 is the data type and byte 8 the length here: 0x80 is 128, the size of nvm. The send
    // block below has 16 there, the size of table.
    uint8_t read[10] = {0x28, 0, 0x69, 0, 0x0A, 0x0D, 0, 0, 0x80, 0};
    uint8_t nvm[128] = {};
    ASSERT_TRUE(io->DoIo(read, nvm, sizeof nvm, 0));
    EXPECT_EQ(std::vector<uint8_t>(nvm, nvm + 128), device.nvm());

    uint8_t send[10] = {0x2A, 0, 0x81, 0, 0, 0, 0, 0, 16, 0};
    uint8_t table[16];
    for (int i = 0; i < 16; ++i)
        table[i] = uint8_t(i * 3);
    ASSERT_TRUE(io->DoIo(send, table, 0, sizeof table));
    EXPECT_EQ(device.lastSent(0x81), std::vector<uint8_t>(table, table + 16));

    // A command without data goes straight from the block to the status byte.
    uint8_t unit[10] = {0x16};
    ASSERT_TRUE(io->DoIo(unit, nullptr, 0, 0));

    auto t = device.transcript();
    // Three commands in, three recorded: successful ones cause no automatic REQUEST SENSE.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].block, std::vector<uint8_t>(read, read + 10));
    EXPECT_EQ(t[0].status, 0);
    EXPECT_EQ(t[2].block[0], 0x16);
}

TEST_F(Gen1Transport, StatusAndTransferFailures)
{
    scansim::Sense jam;
    jam.key = 3;
    jam.ascq = 0x8001;
    struct Case {
        const char* what;
        Fault fault;
        uint32_t status;
        // A check condition adds a second command, the REQUEST SENSE that fetches the reason; key
        // 3 with 0x8001 then becomes 2013. The other failures end after the one command.
        size_t commands;  // with the automatic REQUEST SENSE
    } cases[] = {
        {"status 1", Fault::status(1), kLongSystemError, 1},
        {"check condition", Fault::checkCondition(jam), 2013, 2},
        {"stalled data", Fault::stall(Phase::Data), kLongSystemError, 1},
        {"zero-length data", Fault::zeroLength(), kLongSystemError, 1},
    };
    auto io = Open("G1-0001");
    ASSERT_TRUE(io);
    for (const auto& c : cases) {
        // Each row starts from a reset device without old faults and with an empty transcript, so
        // the command count below belongs to this row alone.
        device.usbReset();
        device.clearFaults();
        device.clearTranscript();
        Fault f = c.fault;
        // The fault strikes only INQUIRY, 0x12, and leaves the automatic REQUEST SENSE, 0x03,
        // undisturbed.
        f.when = Match(0x12);
        device.addFault(f);
        io->SetLongStatus(0);
        uint8_t inquiry[10] = {0x12, 0, 0, 0, 96, 0};
        uint8_t data[96];
        EXPECT_FALSE(io->DoIo(inquiry, data, sizeof data, 0)) << c.what;
        EXPECT_EQ(io->GetLongStatus(), c.status) << c.what;
        auto t = device.transcript();
        ASSERT_EQ(t.size(), c.commands) << c.what;
        if (c.commands == 2) {
            EXPECT_EQ(t[1].block[0], 0x03) << c.what;
        }
    }

    device.clearFaults();
    // Status 2 normally triggers a REQUEST SENSE. For that command itself it has to count as
    // success, or one request would lead to the next.
    device.addFault(Fault::status(2, Match(0x03)));
    uint8_t sense[10] = {0x03, 0, 0, 0, 22, 0};
    uint8_t data[22];
    EXPECT_TRUE(io->DoIo(sense, data, sizeof data, 0)) << "status 2 of REQUEST SENSE itself";
}

TEST_F(Gen1Transport, ButtonPollTimeOutIsAnEmptyReport)
{
    auto io = Open("G1-0001");
    ASSERT_TRUE(io);
    uint8_t out[7];
    // The filler shows that a time-out really writes seven zero bytes.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_TRUE(io->GetButtonStatus(out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), std::vector<uint8_t>(7, 0));
    EXPECT_EQ(io->GetLongStatus(), 0u) << "a time-out is no failure";
    // Eight bytes are queued but the caller gets seven; the final 2 is dropped.
    device.queueButtons({9, 8, 7, 6, 5, 4, 3, 2});
    EXPECT_TRUE(io->GetButtonStatus(out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3}));
    device.unplug();
    EXPECT_FALSE(io->GetButtonStatus(out)) << "an unplugged scanner is no empty report";
    EXPECT_EQ(io->GetStatus(), 250u);
    EXPECT_EQ(io->GetLongStatus(), 2023u);
}
