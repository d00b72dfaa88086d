// Lamp, calibration, tables and background of the registered model over the
// real libusb and CUsbIO against an emulated scanner on umockdev's bus.
#include <gtest/gtest.h>

#include "Background.h"
#include "Calibration.h"
#include "DbgPrint.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "QXDriver.h"
#include "Rig.h"
#include "UsbBench.h"

namespace {

using UsbCalibration = bench::UsbFixture;

// The stages build on one another and share one device and item: the window is set first, the lamp
// must report ready before calibration runs, and the page read at the end shows whether the
// corrections took effect.
TEST_F(UsbCalibration, ScannerReadiedCalibratedAndPaddedBeforeAFlatWhitePage)
{
    device.setInquiry(scansim::InquiryRecord().bit(88, 5));
    // The 1 is the single warming read that the second lamp check below meets; a larger count
    // would need more checks before one returns true.
    device.calibration().setLamp(scansim::Lamp::Off, 1);
    const unsigned w = 64;
    scansim::CalibrationSetup strip;
    strip.width = w;
    strip.sampleBytes = 2;
    strip.lines = 12;
    strip.targets[1] = 235;
    // Uneven white levels, one for each of 3 * 64 = 192 samples. The product is reduced before the
    // sum, so values stay within 28000 to 51999 and fit 16 bits: i = 16 gives 51984, i = 17 wraps
    // to 29483.
    for (unsigned i = 0; i < 3 * w; ++i)
        strip.white.push_back(uint16_t(28000 + 1499 * i % 24000));
    strip.noise = 150;
    device.calibration().setup(strip);
    device.calibration().setBacking({120, 124}, {0});
    scansim::ScanSetup setup;
    setup.applyCorrections = true;
    device.setScanSetup(setup);
    device.setCorrections(device.calibration().corrections());

    ASSERT_EQ(QXInitializeDriver(1), 0);
    uint32_t handle = 0;
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    CScannerManagerScannerItem* item = pManager->GetTargetScannerItem(handle);
    ASSERT_NE(item, nullptr);
    IoObject* io = item->pIoObject;
    CScanner* scanner = item->pScanner;
    const SCANPARAMETER_UNION ap = rig::Params(kScanGray, 8, w);
    // Order matters: the window descriptor is fetched only once the parameters are set and
    // transformed.
    scanner->SetAPScanParameter(&ap);
    scanner->TransformScanParameter(item);
    QX_WindowDataSet_VER2 window;
    scanner->GetWindowDescriptor(item, &window);
    ASSERT_TRUE(io->SetWindow(window.Data, kWindowSize));

    // Off: switched on; warming for one read; then ready.
    EXPECT_FALSE(DoLightCheck(item));
    EXPECT_EQ(item->lLastStatus, -2041);
    EXPECT_FALSE(DoLightCheck(item));
    EXPECT_EQ(item->lLastStatus, QX_WARM_UP);
    EXPECT_TRUE(DoLightCheck(item));

    ASSERT_TRUE(DoCalibration(item, nullptr));
    EXPECT_EQ(device.calibration().table(0x82, 2).size(), 2 * w);
    ASSERT_TRUE(DoSendYCCMatrix(item));
    EXPECT_EQ(device.lastSent(0x83).size(), 18u);
    ASSERT_TRUE(DoSendGammaTable(item));
    for (unsigned c = 0; c < 3; ++c)
        EXPECT_EQ(device.calibration().table(0x81, c).size(), 256u) << c;

    EXPECT_EQ(GetBackgroundToBuffer(item), 1);
    ASSERT_NE(item->pBackgroundImage, nullptr);
    EXPECT_EQ(item->dwBackgroundFailed, 0u);
    // Four bytes cover two periods of the backing's 120, 124 pattern.
    EXPECT_EQ(rig::Bytes(item->pBackgroundImage, item->pBackgroundImage + 4), (rig::Bytes{120, 124, 120, 124}));
    EXPECT_EQ(CountingPaddingValues(item), 1);
    // Midway between the backing's two levels: (120 + 124) / 2.
    EXPECT_EQ(item->bPaddingValues[0], 122);

    scansim::Sheet white;
    // Eight lines of 64 samples; the read below takes only four, so it stays inside the sheet.
    white.front.samples.assign(w * 8, 255);
    device.loadSheets({white});
    rig::Bytes page(w * 4);
    ASSERT_TRUE(io->ReserveUnit(0));
    ASSERT_TRUE(io->Read(page.data(), unsigned(page.size()), 0));
    // The sheet's 255 must arrive as the strip's target of 235 at every position, despite the
    // uneven white levels.
    for (size_t i = 0; i < page.size(); ++i)
        ASSERT_NEAR(page[i], 235, 1) << "byte " << i;
    EXPECT_TRUE(io->ReleaseUnit(0));
}

}  // namespace
