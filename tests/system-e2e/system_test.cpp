// The whole system: the program's device search, option push, scan thread,
// page saver and page database over SANE, the lld2 backend, liblld2.so and
// real libusb, against the emulated scanner on umockdev's bus.
#include "SystemFixture.h"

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
  EXPECT_EQ(callLog().last(), QStringLiteral("sane_close %1").arg(kDeviceId));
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

TEST_F(ProgramScan, TenSheetsGiveTenPagesOfTheEmulatedSheetsThroughTheStageChain) {
  const struct {
    Settings settings;
    const char *type;
  } cases[] = {{{"Color", 200}, "jpg"}, {{"Gray", 300}, "bmp"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings.mode);
    SetUp();
    const bool colour = std::strcmp(c.settings.mode, "Color") == 0;
    Model model(c.settings);
    std::vector<scansim::Sheet> sheets;
    for (uint32_t i = 0; i < 10; ++i) {
      scansim::Sheet s;
      s.front = colour ? scansim::SheetSide::picture(model.device().PixelNum, model.device().LineNum, 3, 40 * i)
                       : scansim::SheetSide::noise(model.sideBytes(), 7 + i);
      sheets.push_back(s);
    }
    dev->loadSheets(sheets);
    push(c.settings);
    {
      Program program(c.type, c.settings);
      program.run();
      EXPECT_TRUE(program.messages.isEmpty()) << program.messages.join('\n').toStdString();
      EXPECT_EQ(program.counts, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
      EXPECT_EQ(program.shownCount, QStringLiteral("10"));
      ASSERT_EQ(program.saved.size(), 10u);
    }
    const QStringList expected = names(10, c.type);
    EXPECT_EQ(pageFiles(), expected);
    const std::vector<PageRow> table = rows();
    ASSERT_EQ(table.size(), 10u);
    std::vector<std::vector<uint8_t>> pages;
    for (const scansim::Sheet &s : sheets) pages.push_back(savedPixels(model.page(s.front.samples, 0), model.request, c.type));
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(table[i].id, i + 1);
      EXPECT_EQ(table[i].mark, i + 1);
      EXPECT_EQ(table[i].resolution, c.settings.dpi);
      EXPECT_EQ(QString::fromStdString(table[i].filename), m_file_path + expected[i]);
      unsigned w = 0, h = 0;
      const std::vector<uint8_t> pixels = filePixels(m_file_path + expected[i], &w, &h);
      EXPECT_EQ(w, model.request.PixelNum);
      EXPECT_EQ(h, model.request.LineNum);
      EXPECT_EQ(firstDifference(pixels, pages[i]), "");
    }
    EXPECT_EQ(dev->sheetsLeft(), 0u);
    EXPECT_EQ(callLog().last(), QStringLiteral("sane_cancel"));
  }
}

TEST_F(ProgramScan, DuplexGivesFrontAndRearInOrder) {
  const Settings settings{"Gray", 300, "ADF Duplex"};
  Model model(settings);
  // The scanner's two-sided transfer modes: sides in turn by READ (0), in
  // interleaved blocks of lines (1-3; 300 lines are 9 blocks of 32 and a
  // last one of 12, or 10 blocks of 30), each side its own end of file (6),
  // and side after side (7). The device reports its block in the duplex
  // information.
  const struct {
    uint8_t mode;
    uint16_t blockLines;
  } modes[] = {{0, 0}, {1, 32}, {2, 32}, {3, 30}, {3, 32}, {6, 0}, {7, 0}};
  for (const auto &m : modes) {
    SCOPED_TRACE(testing::Message() << "duplex mode " << int(m.mode) << ", blocks of " << m.blockLines);
    SetUp();
    scansim::ScanSetup setup;
    setup.duplexMode = m.mode;
    setup.interleaveLines = m.blockLines;
    dev->setScanSetup(setup);
    std::vector<scansim::Sheet> sheets;
    for (uint32_t i = 0; i < 10; ++i) sheets.push_back(scansim::Sheet::noise(model.sideBytes(), 100 + 2 * i));
    dev->loadSheets(sheets);
    push(settings);
    {
      Program program("bmp", settings);
      program.run();
      EXPECT_TRUE(program.messages.isEmpty()) << program.messages.join('\n').toStdString();
      EXPECT_EQ(program.shownCount, QStringLiteral("20"));
      EXPECT_EQ(program.saved.size(), 20u);
    }
    const QStringList expected = names(20, "bmp");
    ASSERT_EQ(pageFiles(), expected);
    ASSERT_EQ(rows().size(), 20u);
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i + 1);
      const scansim::Sheet &sheet = sheets[i / 2];
      const std::vector<uint8_t> page =
          savedPixels(model.page(i % 2 ? sheet.rear.samples : sheet.front.samples, i % 2), model.request, "bmp");
      EXPECT_EQ(firstDifference(filePixels(m_file_path + expected[i]), page), "");
    }
  }
}

TEST_F(ProgramScan, AJamOnSheetFourKeepsPagesOneToThreeAndShowsTheJam) {
  const Settings settings{"Gray", 300};
  Model model(settings);
  std::vector<scansim::Sheet> sheets;
  for (uint32_t i = 0; i < 10; ++i) sheets.push_back({scansim::SheetSide::noise(model.sideBytes(), 1 + i), {}});
  sheets[3].front.events.push_back({static_cast<uint32_t>(model.sideBytes() / 2), 0x8001, 0});
  dev->loadSheets(sheets);
  push(settings);
  {
    Program program("bmp", settings);
    program.run();
    EXPECT_EQ(program.messages, QStringList{QStringLiteral("文档进纸器卡住！！！")});
    EXPECT_EQ(program.saved.size(), 3u);
  }
  EXPECT_EQ(pageFiles(), names(3, "bmp"));
  EXPECT_EQ(rows().size(), 3u);
  const QStringList calls = callLog();
  // The device read that jammed delivered nothing of the page: the page's
  // start reports the jam.
  EXPECT_TRUE(calls.contains(QStringLiteral("sane_start -> %1").arg(SANE_STATUS_JAMMED))) << calls.join('\n').toStdString();
  EXPECT_EQ(calls.last(), QStringLiteral("sane_cancel"));
}

TEST_F(ProgramScan, UnplugMidPageEndsTheScanAndTheNextScanReopensTheScanner) {
  const Settings settings{"Gray", 300, "ADF Front", 3.0};
  Model model(settings);
  auto load = [&](uint32_t n) {
    std::vector<scansim::Sheet> sheets;
    for (uint32_t i = 0; i < n; ++i) sheets.push_back({scansim::SheetSide::noise(model.sideBytes(), 50 + i), {}});
    dev->loadSheets(sheets);
  };
  auto imageReads = [&] {
    unsigned n = 0;
    for (const scansim::Record &r : dev->transcript()) n += r.block[0] == 0xA8 && r.block[3] == 0 && r.block[4] == 0;
    return n;
  };
  push(settings);
  Program program("bmp", settings);
  // One sheet shows how many image reads a page takes.
  load(1);
  const unsigned before = imageReads();
  program.run();
  const unsigned perPage = imageReads() - before;
  ASSERT_GE(perPage, 2u);
  ASSERT_EQ(rows().size(), 1u);

  // The scanner goes away in the middle of the second sheet.
  load(10);
  dev->addFault(scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(0xA8, 0, perPage + perPage / 2, 1)));
  program.run();
  EXPECT_EQ(program.messages, QStringList{QStringLiteral("设备已拔出，请重新插入！！！")});
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(program.reopened, 0);

  // Plugged in again: the next scan finds the handle gone, opens the scanner
  // anew, pushes the settings and scans what is left.
  bus->replug(slot);
  QFile::remove(backendLog());
  const size_t left = dev->sheetsLeft();
  ASSERT_GT(left, 0u);
  program.messages.clear();
  program.run();
  EXPECT_TRUE(program.messages.isEmpty()) << program.messages.join('\n').toStdString();
  EXPECT_EQ(program.reopened, 1);
  // The sheet the scanner lost is in the feeder still and comes again.
  EXPECT_GE(rows().size(), 2 + left);
  EXPECT_EQ(dev->sheetsLeft(), 0u);
  const QStringList calls = callLog();
  const int reopen = calls.indexOf(QStringLiteral("sane_start -> %1").arg(SANE_STATUS_IO_ERROR));
  ASSERT_GE(reopen, 0) << calls.join('\n').toStdString();
  EXPECT_EQ(calls.mid(reopen + 1, 3), (QStringList{QStringLiteral("sane_close %1").arg(kDeviceId),
                                                  QStringLiteral("sane_get_devices -> 1"),
                                                  QStringLiteral("sane_open %1 -> 0").arg(kDeviceId)}));
}

TEST_F(ProgramScan, CancelFromTheProgressDialogStopsTheFeeder) {
  const Settings settings{"Gray", 300};
  Model model(settings);
  std::vector<scansim::Sheet> sheets;
  for (uint32_t i = 0; i < 10; ++i) sheets.push_back({scansim::SheetSide::noise(model.sideBytes(), 1 + i), {}});
  dev->loadSheets(sheets);
  // Pages as slow as a real feeder's, so that the dialog is up before the scan ends.
  scansim::ScanSetup slow;
  slow.bytesPerSecond = 4 * model.sideBytes();
  dev->setScanSetup(slow);
  push(settings);
  int pages = 0;
  {
    Program program("bmp", settings);
    program.cancelAt = 3;
    program.run();
    EXPECT_TRUE(program.messages.isEmpty()) << program.messages.join('\n').toStdString();
    pages = static_cast<int>(program.saved.size());
    // The flag is read after the next page's sane_start: that page may still come.
    EXPECT_GE(pages, 3);
    EXPECT_LE(pages, 4);
    EXPECT_EQ(program.counts.last(), pages);
  }
  EXPECT_EQ(static_cast<int>(rows().size()), pages);
  const size_t left = dev->sheetsLeft();
  EXPECT_GT(left, 0u);
  QThread::msleep(300);
  EXPECT_EQ(dev->sheetsLeft(), left);
  // The scan ends with sane_cancel: the page's scan call cancelled, the job stopped.
  const QStringList calls = callLog();
  const int cancel = calls.lastIndexOf(QStringLiteral("sane_cancel"));
  ASSERT_GE(cancel, 0);
  // The page's call ends aborted, or cleanly when the page was complete.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^QXStopScan 1 -> (0|-2010)\nQXStopJob -> 0$"))
                  .match(calls.mid(cancel + 1).join('\n'))
                  .hasMatch())
      << calls.mid(cancel).join('\n').toStdString();
  dev->loadSheets({});
}

}  // namespace
