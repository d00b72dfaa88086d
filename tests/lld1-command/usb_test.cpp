// The generation-1 command layer over the USB transport and the real libusb
// against the emulated scanner under umockdev.
#include <cstring>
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
using scansim::Page;
using scansim::Phase;
using scansim::Record;

namespace {

const uint16_t kVid = LLD_TEST_VENDOR_ID, kPid = LLD_TEST_PRODUCT_ID;

TEST(CommandOverUsb, InquiryNvmEndOfPageAndStall)
{
    REQUIRE_MOCKED_USB();
    dwResetUSB = 0;
    Device device{Generation::One};
    std::vector<uint8_t> inquiry(165);
    for (size_t i = 0; i < inquiry.size(); ++i)
        inquiry[i] = uint8_t(0x40 + i);
    inquiry[4] = 160;
    device.setInquiry(inquiry);
    scansim::UmockdevBus bus;
    bus.add(device, {kVid, kPid, "G1-0058", "Quelmar", "Scanner"});
    QxDrvDeviceInformation r{};
    r.dwKind = kDeviceUsb;
    r.Id.usb.wVendorId = kVid;
    r.Id.usb.wProductId = kPid;
    std::strcpy(r.szSerialNumber, "G1-0058");
    std::unique_ptr<IoObject> io(CUsbIO::Create(&r));
    ASSERT_TRUE(io);
    EXPECT_TRUE(io->IoLockStart());

    // INQUIRY in two steps: the head, then the record up to the asked length.
    std::vector<uint8_t> got(166, 0xEE);
    ASSERT_TRUE(io->Inquiry(got.data(), 166));
    std::vector<Record> t = device.transcript();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].block[4], 5);
    EXPECT_EQ(t[1].block[4], 165);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 165), inquiry);
    EXPECT_EQ(got[165], 0xEE);

    std::vector<uint8_t> nvm(128);
    ASSERT_TRUE(io->Read(nvm.data(), 128, 0x69, 0));
    EXPECT_EQ(nvm, device.nvm());
    EXPECT_EQ(device.transcript().back().block,
              std::vector<uint8_t>(IoObject::bReadNVMCommand, IoObject::bReadNVMCommand + 10));

    // The page ends inside the transfer: end of page with its valid count.
    device.loadPaper({Page::ramp(5000)});
    std::vector<uint8_t> image(4096);
    uint32_t size = 0;
    ASSERT_TRUE(io->ReadImage(image.data(), nullptr, 4096, 0, &size));
    EXPECT_EQ(size, 4096u);
    EXPECT_FALSE(io->ReadImage(image.data(), nullptr, 4096, 0, &size));
    EXPECT_EQ(io->GetLongStatus(), 2022u);
    EXPECT_EQ(size, 5000u - 4096u);
    EXPECT_EQ(io->dwEndOfPageSize, 5000u - 4096u);
    EXPECT_EQ(image[0], uint8_t(4096));
    EXPECT_EQ(device.transcript().back().block[4], 22);

    // A stalled data phase is a transport error.
    device.addFault(Fault::stall(Phase::Data, Match(0x28)));
    EXPECT_FALSE(io->Read(nvm.data(), 128, 0x69, 0));
    EXPECT_EQ(io->GetLongStatus(), 2023u);
}

}  // namespace
