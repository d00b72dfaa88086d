// The whole system: the program's device search, option push, scan thread,
// page saver and page database over SANE, the lld2 backend, liblld2.so and
// real libusb, against the emulated scanner on umockdev's bus.
#include "ScanRows.h"

#include <malloc.h>
#if defined(SCAN_ASAN)
#include <sanitizer/allocator_interface.h>
#endif

namespace {

TEST_F(SystemTest, TheDeviceSearchFindsTheScannerAndItsOptionsTakeThePush) {
  // The program's device search lists the scanner by its model.
  EXPECT_EQ(searchDevices(), QStringList{QStringLiteral("%1 %2").arg(kDeviceName, kSystem.model)});

  const SANE_Device **list = nullptr;
  ASSERT_EQ(sane_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
  ASSERT_TRUE(list[0]);
  EXPECT_STREQ(list[0]->vendor, "Brennic Ltd");
  EXPECT_STREQ(list[0]->type, "sheetfed scanner");
  EXPECT_FALSE(list[1]);

  ASSERT_EQ(sane_open(kDeviceName, &device), SANE_STATUS_GOOD);
  SANE_Status status;
  EXPECT_EQ(saneoption::count(device, &status), 12);
  // What the settings dialog pushes, each to its record field.
  const struct {
    const char *option, *value;
    SANE_Status status;
  } pushes[] = {
      {"mode", "Gray", SANE_STATUS_GOOD},       {"source", "ADF Duplex", SANE_STATUS_GOOD},
      {"resolution", "290", SANE_STATUS_GOOD},  {"br-x", "32.512", SANE_STATUS_GOOD},
      {"br-y", "25.4", SANE_STATUS_GOOD},       {"brightness", "100", SANE_STATUS_GOOD},
      {"contrast", "90", SANE_STATUS_GOOD},     {"ultrasonic", "Enable", SANE_STATUS_GOOD},
      {"mode", "Halftone", SANE_STATUS_INVAL},  {"source", "Automatic", SANE_STATUS_INVAL},
      {"autocropdeskew", "1", SANE_STATUS_INVAL},
  };
  for (const auto &p : pushes) EXPECT_EQ(saneoption::setByName(device, p.option, p.value), p.status) << p.option;
  SANE_Parameters params;
  ASSERT_EQ(sane_get_parameters(device, &params), SANE_STATUS_GOOD);
  EXPECT_EQ(params.format, SANE_FRAME_GRAY);
  EXPECT_EQ(params.depth, 8);
  EXPECT_EQ(params.pixels_per_line, 384);  // 300 dpi, the nearest listed
  EXPECT_EQ(params.bytes_per_line, 384);
  EXPECT_EQ(params.lines, 300);
  ASSERT_EQ(saneoption::setByName(device, "mode", "Color"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_get_parameters(device, &params), SANE_STATUS_GOOD);
  EXPECT_EQ(params.format, SANE_FRAME_RGB);
  EXPECT_EQ(params.bytes_per_line, 3 * 384);

  const QStringList calls = callLog();
  for (const char *line : {"sane_get_devices -> 1", "set mode Gray", "set source ADF Duplex", "set resolution 300",
                           "set ultrasonic Enable", "set mode Halftone"})
    EXPECT_TRUE(calls.contains(QString::fromLatin1(line))) << line;
  sane_close(device);
  device = nullptr;
  // The close ends the driver's side of the device.
  EXPECT_EQ(callLog().mid(callLog().size() - 2),
            QStringList({QStringLiteral("sane_close %1").arg(kDeviceId), QStringLiteral("QXTerminateDevice -> 0")}));
}

// Bytes the process holds on the heap: the allocator's own count
// (AddressSanitizer's in a sanitizer build, where glibc's is not used).
size_t heapInUse() {
#if defined(SCAN_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(SystemTest, HundredsOfOpensAndClosesLeaveTheHeapAsItWas) {
  // Each open lists the devices and reads the ability record twice: every
  // block the driver hands over goes back to it.
  dev->keepDataIn(false);
  auto rounds = [](int count) {
    for (int i = 0; i < count; ++i) {
      SANE_Handle h = nullptr;
      ASSERT_EQ(sane_open(kDeviceName, &h), SANE_STATUS_GOOD) << "round " << i;
      sane_close(h);
      dev->clearTranscript();
    }
  };
  rounds(20);
  const size_t before = heapInUse();
  rounds(300);
  const size_t after = heapInUse();
  // A block a round would be 300 blocks.
  EXPECT_LT(after, before + 16 * 1024) << "heap in use " << before << " -> " << after;
  dev->keepDataIn(true);
}

// ---- Scans through the program -----------------------------------------------

TEST_F(ProgramScan, AnEmptyFeederShowsNoPaperAndTheScanThreadGoesIdle) {
  const Settings settings{"Gray", 300};
  dev->loadSheets({});
  push(settings);
  Program program("bmp", settings);
  program.run();
  EXPECT_EQ(program.messages, QStringList{QStringLiteral("请放入需要扫描的纸张！！！")});
  EXPECT_TRUE(rows().empty());
  const QStringList calls = callLog();
  EXPECT_TRUE(calls.contains(QStringLiteral("QXStartScan -> -2015"))) << calls.join('\n').toStdString();
  EXPECT_TRUE(calls.contains(QStringLiteral("sane_start -> %1").arg(SANE_STATUS_NO_DOCS)));
}

TEST_F(ScanRows, TenSheetsGiveTenPagesOfTheEmulatedSheetsThroughTheStageChain) { tenSheets(); }

TEST_F(ScanRows, DuplexGivesFrontAndRearInOrder) {
  // The scanner's two-sided transfer modes: sides in turn by READ (0), in
  // interleaved blocks of lines (1-3; 300 lines are 9 blocks of 32 and a
  // last one of 12, or 10 blocks of 30), each side its own end of file (6),
  // and side after side (7). The device reports its block in the duplex
  // information.
  duplex({{0, 0}, {1, 32}, {2, 32}, {3, 30}, {3, 32}, {6, 0}, {7, 0}});
}

TEST_F(ScanRows, AJamOnSheetFourKeepsPagesOneToThreeAndShowsTheJam) {
  const QStringList calls = jamOnSheetFour({0, 0x8001});
  // The device read that jammed delivered nothing of the page: the page's
  // start reports the jam.
  EXPECT_TRUE(calls.contains(QStringLiteral("sane_start -> %1").arg(SANE_STATUS_JAMMED))) << calls.join('\n').toStdString();
  EXPECT_EQ(calls.last(), QStringLiteral("sane_cancel"));
}

TEST_F(ScanRows, UnplugMidPageEndsTheScanAndTheNextScanReopensTheScanner) { unplugMidPage(); }

TEST_F(ScanRows, TwoScansOfAPageCountOnOneHandleBothSaveTheirPages) { twoScansOfAPageCount(); }

TEST_F(ScanRows, CancelFromTheProgressDialogStopsTheFeeder) {
  const QStringList calls = cancelAfterPageThree();
  // The scan ends with sane_cancel: the page's scan call cancelled, the job
  // stopped; the page's call ends aborted, or cleanly when the page was
  // complete.
  const int cancel = calls.lastIndexOf(QStringLiteral("sane_cancel"));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^QXStopScan 1 -> (0|-2010)\nQXStopJob -> 0$"))
                  .match(calls.mid(cancel + 1).join('\n'))
                  .hasMatch())
      << calls.mid(cancel).join('\n').toStdString();
  dev->loadSheets({});
}

}  // namespace
