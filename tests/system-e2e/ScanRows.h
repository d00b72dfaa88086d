// The program's scans that every driver generation runs the same way over
// its backend, driver library and real libusb: whole stacks, both sides,
// a jam, an unplugged scanner and a cancel from the progress dialog. Each
// row checks what the program made of the scan; a generation's test adds
// what its driver and backend show of it.
#pragma once

#include "SystemFixture.h"

namespace {

class ScanRows : public ProgramScan {
protected:
  // Ten sheets, colour at 200 dpi to JPEG and gray at 300 dpi to BMP: ten
  // pages of the emulated sheets run through the model's stage chain, rows 1
  // to 10.
  void tenSheets() {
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

  // A duplex transfer mode of the emulated scanner, with its block of
  // interleaved lines (0: whole pages).
  struct DuplexMode {
    uint8_t mode;
    uint16_t blockLines;
  };
  // Ten two-sided sheets in each mode: front and rear pages in order.
  void duplex(const std::vector<DuplexMode> &modes) {
    const Settings settings{"Gray", 300, "ADF Duplex"};
    Model model(settings);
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

  // A jam on sheet 4 (`jam` half-way through its front page): pages 1-3 and
  // the jam message. Returns the backend's call log.
  QStringList jamOnSheetFour(scansim::ScanEvent jam) {
    const Settings settings{"Gray", 300};
    Model model(settings);
    std::vector<scansim::Sheet> sheets;
    for (uint32_t i = 0; i < 10; ++i) sheets.push_back({scansim::SheetSide::noise(model.sideBytes(), 1 + i), {}});
    jam.offset = static_cast<uint32_t>(model.sideBytes() / 2);
    sheets[3].front.events.push_back(jam);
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
    EXPECT_TRUE(calls.contains(QStringLiteral("sane_cancel"))) << calls.join('\n').toStdString();
    return calls;
  }

  // The scanner unplugged mid-page: the scan ends with the unplug message;
  // the next scan re-opens the scanner and scans the rest.
  void unplugMidPage() {
    const Settings settings{"Gray", 300, "ADF Front", 3.0};
    Model model(settings);
    auto load = [&](uint32_t n) {
      std::vector<scansim::Sheet> sheets;
      for (uint32_t i = 0; i < n; ++i) sheets.push_back({scansim::SheetSide::noise(model.sideBytes(), 50 + i), {}});
      dev->loadSheets(sheets);
    };
    auto imageReads = [&] {
      unsigned n = 0;
      for (const scansim::Record &r : dev->transcript()) n += IsImageRead(r.block);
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
    dev->addFault(scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(kReadOpcode, 0, perPage + perPage / 2, 1)));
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
    // The SANE calls after it (the driver's own lines left out).
    EXPECT_EQ(calls.mid(reopen + 1).filter(QRegularExpression(QStringLiteral("^sane_"))).mid(0, 3),
              (QStringList{QStringLiteral("sane_close %1").arg(kDeviceId), QStringLiteral("sane_get_devices -> 1"),
                           QStringLiteral("sane_open %1 -> 0").arg(kDeviceId)}));
  }

  // A page count below the sheets loaded, two scans on one handle: each ends
  // with sane_cancel, and the next begins a new job with the next sheet. Both
  // save their pages, in the stack's order, with no message.
  void twoScansOfAPageCount() {
    const Settings settings{"Gray", 300};
    Model model(settings);
    std::vector<std::vector<uint8_t>> pages;
    dev->loadSheets(noiseSheets(model, 5, 60, &pages));
    push(settings);
    page_to_scan = 2;
    {
      Program program("bmp", settings);
      for (size_t scan = 1; scan <= 2; ++scan) {
        SCOPED_TRACE(scan);
        program.run();
        EXPECT_TRUE(program.messages.isEmpty()) << program.messages.join('\n').toStdString();
        EXPECT_EQ(program.shownCount, QStringLiteral("2"));
        EXPECT_EQ(program.saved.size(), 2 * scan);
        EXPECT_EQ(dev->sheetsLeft(), 5 - 2 * scan);
      }
    }
    page_to_scan = 0;
    const std::vector<PageRow> table = rows();
    ASSERT_EQ(table.size(), 4u);
    for (size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(firstDifference(filePixels(QString::fromStdString(table[i].filename)),
                                savedPixels(pages[i], model.request, "bmp")),
                "");
    }
    dev->loadSheets({});
  }

  // The progress dialog's cancel after page 3: the scan stops with the
  // page in progress at most, and the feeder with it. Returns the backend's
  // call log.
  QStringList cancelAfterPageThree() {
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
    const QStringList calls = callLog();
    EXPECT_TRUE(calls.contains(QStringLiteral("sane_cancel"))) << calls.join('\n').toStdString();
    return calls;
  }
};

}  // namespace
