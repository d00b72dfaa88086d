// The whole system through the generation-1 driver: the program's device
// search, option push, scan thread, page saver and page database over SANE,
// the lld1 backend, liblld1.so and real libusb, against the emulated
// generation-1 scanner on umockdev's bus.
#include "ClientPages.h"
#include "ScanRows.h"

namespace {

TEST_F(SystemTest, TheDeviceSearchFindsTheScannerAndItsOptionsTakeThePush) {
  EXPECT_EQ(searchDevices(), QStringList{QStringLiteral("%1 %2").arg(kDeviceName, kSystem.model)});

  ASSERT_EQ(sane_open(kDeviceName, &device), SANE_STATUS_GOOD);
  const Settings settings{"Color", 200, "ADF Duplex", 2.0};
  push(settings);
  SANE_Parameters params;
  ASSERT_EQ(sane_get_parameters(device, &params), SANE_STATUS_GOOD);
  const Geometry page = Model(settings).request;
  EXPECT_EQ(params.format, SANE_FRAME_RGB);
  EXPECT_EQ(params.depth, 8);
  EXPECT_EQ(uint32_t(params.pixels_per_line), page.PixelNum);
  EXPECT_EQ(uint32_t(params.bytes_per_line), page.BytesPerLine);
  EXPECT_EQ(uint32_t(params.lines), page.LineNum);
  sane_close(device);
  device = nullptr;
  EXPECT_EQ(callLog().last(), QStringLiteral("TerminateDriver -> 1"));
}

// ---- Scans through the program -----------------------------------------------

TEST_F(ScanRows, TenSheetsGiveTenPagesOfTheEmulatedSheetsThroughTheStageChain) { tenSheets(); }

TEST_F(ScanRows, DuplexGivesFrontAndRearInOrder) {
  Model model({"Gray", 300, "ADF Duplex"});
  const scansim::ScanSetup setup = DuplexSetup(model.m);
  ASSERT_GT(setup.interleaveLines, 0u);
  duplex({{setup.duplexMode, setup.interleaveLines}});
}

TEST_F(ScanRows, AJamOnSheetFourKeepsPagesOneToThreeAndShowsTheJam) { jamOnSheetFour({0, 0x8001, 0, 1}); }

TEST_F(ScanRows, UnplugMidPageEndsTheScanAndTheNextScanReopensTheScanner) { unplugMidPage(); }

TEST_F(ScanRows, TwoScansOfAPageCountOnOneHandleBothSaveTheirPages) { twoScansOfAPageCount(); }

// Commands of the transcript by operation code.
constexpr uint8_t kReserveUnit = 0x16, kReleaseUnit = 0x17;

TEST_F(ScanRows, CancelFromTheProgressDialogStopsTheFeeder) {
  cancelAfterPageThree();
  // No sheet is fed after the cancel's release of the sheet in progress.
  const std::vector<scansim::Record> transcript = dev->transcript();
  int release = -1, reserve = -1;
  for (size_t i = 0; i < transcript.size(); ++i) {
    if (transcript[i].block[0] == kReleaseUnit && transcript[i].block[5] == 1) release = int(i);
    if (transcript[i].block[0] == kReserveUnit) reserve = int(i);
  }
  EXPECT_GE(release, 0);
  EXPECT_LT(reserve, release);
  dev->loadSheets({});
}

// Outside clients run in processes of their own: this one's driver lets go of
// the scanner.
class Clients : public SystemTest {
protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (!bus) return;
    if (device) sane_close(device);
    device = nullptr;
    dev->setScanSetup({});
  }
};

TEST_F(Clients, ABatchCountStopsWithoutLosingTheNextSheet) { batchCountThenTheRest(dev, {"Gray", 300}); }

}  // namespace
