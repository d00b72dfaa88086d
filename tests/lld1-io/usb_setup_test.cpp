// The job set-up's calibration, colour matrix and gamma tables, then one
// page, over the real libusb against an emulated scanner on umockdev's bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Scanner.h"
#include "DbgPrint.h"
#include "IoObject.h"
#include "MockedUsb.h"
#include "PullRead.h"
#include "Calibration.h"
#include "ScanInitial.h"
#include "gen1_inquiry_record.h"
#include "DriverExports.h"

namespace {

// Calls the set-up steps directly, without StartScan, and compares the commands the emulated
// device recorded with a fixed list. The same driver session then sets a window, reserves the unit
// and reads one small page through pIo in pieces.
TEST(SetupOverUsb, CalibrationMatrixAndGamma)
{
    REQUIRE_MOCKED_USB();
    dwResetUSB = 0;
    scansim::Device device{scansim::Generation::One};
    scansim::CalibrationSetup strip;
    strip.width = 8;
    strip.sampleBytes = 2;
    strip.lines = 6;
    strip.flags = 0x01;
    strip.targets[0] = 180;
    strip.targets[1] = 200;
    strip.targets[2] = 220;
    device.calibration().setup(strip);
    // Declared after the device, so it is destroyed first, also when an ASSERT leaves the test
    // early.
    auto bus = std::make_unique<scansim::UmockdevBus>();
    bus->add(device, {LLD_TEST_VENDOR_ID, LLD_TEST_PRODUCT_ID, "G1-IO", "Quelmar", "Scanner"});
    ASSERT_EQ(InitializeDriver(), 1);
    ASSERT_EQ(InitializeScanner(), 1);

    tagScanParameter p{};
    p.ScanMode = 4;
    p.ScanMethod = 1;
    p.BitPerPixel = 24;
    gNewScanParameter = p;
    gSaveScanParameter = p;
    InquiryData[91] = 0x80;
    // Drops the commands of the two initialisation calls, so the list below holds the set-up's
    // alone.
    device.clearTranscript();
    EXPECT_TRUE(DoCalibration(&p));
    EXPECT_TRUE(DoSendYCCMatrix());
    EXPECT_TRUE(DoSendGammaTable());

    std::vector<std::string> commands;
    for (const scansim::Record& r : device.transcript()) {
        char text[32];
        // A line is the operation code, byte 2, bytes 4 and 5, and the data length of either
        // direction: the strip's read shows 96, which is 8 pixels of 2 bytes over 6 lines.
        std::snprintf(text, sizeof text, "%02X %02X %02X%02X %u", r.block[0], r.block[2], r.block[4], r.block[5],
                      unsigned(r.dataIn.size() + r.dataOut.size()));
        commands.push_back(text);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"28 60 0A0D 32", "28 62 0A0D 96", "2A 82 0000 16",
                                                  "2A 82 0001 16", "2A 82 0002 16", "2A 83 0000 18",
                                                  "2A 81 0000 256", "2A 81 0001 256", "2A 81 0002 256"}));

    // Then one page of a sheet.
    std::vector<uint8_t> samples(4 * 3 * 5);
    // As 7 is odd and there are 60 samples, no value repeats modulo 256 (index 36 gives 252, index
    // 37 gives 3), so a shifted or doubled piece shows in the comparison.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint8_t(7 * i);
    scansim::Sheet sheet;
    sheet.front.samples = samples;
    device.loadSheets({sheet});
    p.PixelNum = p.Width = 4;
    p.XRes = p.YRes = 300;
    p.LineNum = 5;
    QX_WindowDescription d;
    CScanner::GetWindowDescriptor(&d, &p, pScanner);
    std::vector<uint8_t> window(8, 0);
    // The last header byte carries the descriptor's length, which therefore has to stay below 256.
    window[7] = sizeof d.bData;
    window.insert(window.end(), d.bData, d.bData + sizeof d.bData);
    ASSERT_TRUE(pIo->SetWindow(window.data(), uint32_t(window.size())));
    ASSERT_TRUE(pIo->ReserveUnit());
    ASSERT_TRUE(pIo->StartScan(true, false));
    std::vector<uint8_t> page;
    // Sixty bytes in pieces of 16 take four reads, the last of 12; the limit of ten keeps a
    // missing page end from hanging the test.
    for (int guard = 0; guard < 10; ++guard) {
        uint8_t piece[16];
        uint32_t got = 0;
        const bool more = pIo->ReadImage(piece, nullptr, sizeof piece, 0, &got);
        // The bytes are taken before the result is looked at, because the call that ends the page
        // may bring data too.
        page.insert(page.end(), piece, piece + got);
        if (!more) {
            EXPECT_EQ(pIo->GetLongStatus(), 2022u);
            break;
        }
    }
    EXPECT_EQ(page, samples);
    EXPECT_TRUE(pIo->ReleaseUnit(0));
    ASSERT_EQ(TerminateDriver(), 1);
}

// The IO thread's page through the job exports: the registered model over
// the real libusb.
TEST(SetupOverUsb, IoThreadPage)
{
    REQUIRE_MOCKED_USB();
    dwResetUSB = 0;
    scansim::Device device{scansim::Generation::One};
    scansim::Gen1InquiryRecord inquiry;
    inquiry.set(60, 0x40).set(61, 0xFE).scanMethods(0xFC).pixelUnits(4, 4, 4, 4, 4, 4);
    device.setInquiry(inquiry);
    auto bus = std::make_unique<scansim::UmockdevBus>();
    bus->add(device, {LLD_TEST_VENDOR_ID, LLD_TEST_PRODUCT_ID, "G1-IO", "Quelmar", "Scanner"});
    ASSERT_EQ(InitializeDriver(), 1);
    ASSERT_EQ(InitializeScanner(), 1);

    tagScanParameter p{};
    p.ScanMode = 2;
    p.ScanMethod = 1;
    p.BitPerPixel = 8;
    p.XRes = p.YRes = 300;
    p.Width = p.PixelNum = 64;
    p.Length = p.LineNum = 100;
    gSaveScanParameter = p;
    blScanParameterAccepted = 1;
    const scansim::Sheet sheet = scansim::Sheet::noise(64 * 100, 5);
    device.loadSheets({sheet});
    ASSERT_EQ(StartScan(), 1);
    // At 1024 bytes a call, 6400 bytes make six full pieces and one of 256.
    const pullread::PageRead page = pullread::ReadPage({1024});
    EXPECT_EQ(page.ret, 1);
    EXPECT_TRUE(page.end);
    EXPECT_EQ(page.bytes, sheet.front.samples);
    EXPECT_EQ(StopScan(), 1);
    // The single loaded sheet ends the job inside StopScan, so no EndScanJob is needed before the
    // driver shuts down.
    EXPECT_EQ(blAPJobWorking, 0);
    EXPECT_EQ(dwStatus, 0u);
    ASSERT_EQ(TerminateDriver(), 1);
}

}  // namespace
