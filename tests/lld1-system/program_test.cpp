// The whole system through the generation-1 driver: the program's device
// search, option push, scan thread, page saver and page database over SANE,
// the lld1 backend, liblld1.so and real libusb, against the emulated
// generation-1 scanner on umockdev's bus.
#include "SystemFixture.h"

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

}  // namespace
