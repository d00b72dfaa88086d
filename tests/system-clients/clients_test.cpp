// Real SANE clients, scanimage and python3-sane, and the program over the
// lld2 backend, liblld2.so and real libusb, against stacks of sheets on the
// emulated scanner: sheets as long as the page or shorter, stacks ending with
// a plain end of page, end of stack or end of feed, one side or both.
#include "ClientPages.h"
#include "UsbHolder.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>


namespace {

// The stacks' page: 1.28 x 3 inches, gray at 200 dpi, three 64 KiB blocks of
// the backend (a short sheet ends in the second).
Settings stackSettings(const char *source) { return Settings{"Gray", 200, source, 3.0}; }

// One stack of the table: where its sheets are read, how long they are and
// how the stack ends.
struct Stack {
  const char *source;
  int duplexMode;  // -1: one side
  bool shorter;    // sheets three quarters of the page long
  uint16_t end;    // the condition of the stack's last side
  const char *what() const {
    static std::string text;
    text = std::string(source) + (duplexMode >= 0 ? " mode " + std::to_string(duplexMode) : "") +
           (shorter ? ", short sheets" : ", whole sheets") +
           (end == scansim::kEndOfStack ? ", end of stack" : end == scansim::kEndOfFeed ? ", end of feed" : ", end of page");
    return text.c_str();
  }
};

std::vector<Stack> stackTable() {
  const struct {
    const char *source;
    int mode;
  } sources[] = {{"ADF Front", -1}, {"ADF Duplex", 0}, {"ADF Duplex", 1}, {"ADF Duplex", 6}, {"ADF Duplex", 7}};
  std::vector<Stack> out;
  for (const auto &s : sources)
    for (bool shorter : {false, true})
      for (uint16_t end : {scansim::kEndOfPage, scansim::kEndOfStack, scansim::kEndOfFeed})
        out.push_back({s.source, s.mode, shorter, end});
  return out;
}

constexpr uint32_t kSheets = 2;

// Loads the stack's sheets; returns the sides in the order they are delivered.
std::vector<std::vector<uint8_t>> load(scansim::Device *dev, const Stack &stack, const Model &model, uint32_t seed) {
  scansim::ScanSetup setup;
  if (stack.duplexMode >= 0) setup.duplexMode = uint8_t(stack.duplexMode);
  // Mode 1 interleaves blocks of 32 lines: a short sheet's last one is shorter.
  if (stack.duplexMode == 1) setup.interleaveLines = 32;
  dev->setScanSetup(setup);
  const uint32_t lines = model.device().LineNum * (stack.shorter ? 3 : 4) / 4;
  const size_t bytes = size_t(model.device().BytesPerLine) * lines;
  std::vector<scansim::Sheet> sheets;
  std::vector<std::vector<uint8_t>> sides;
  for (uint32_t i = 0; i < kSheets; ++i) {
    scansim::Sheet sheet = scansim::Sheet::noise(bytes, seed + 2 * i);
    if (i + 1 == kSheets) {
      sheet.rear.end = stack.end;
      if (stack.duplexMode <= 0) sheet.front.end = stack.end;
    }
    sides.push_back(sheet.front.samples);
    if (stack.duplexMode >= 0) sides.push_back(sheet.rear.samples);
    sheets.push_back(sheet);
  }
  dev->loadSheets(sheets);
  return sides;
}

class Clients : public SystemTest {
protected:
  // The clients run in processes of their own: this one's driver lets go of
  // the scanners.
  static void SetUpTestSuite() {
    SystemTest::SetUpTestSuite();
    if (!dev) return;
    // A feeder without a flatbed, and beside it one with.
    dev->setInquiry(SimInquiry(0x54));
    flatbed = new scansim::Device(scansim::Generation::Two);
    flatbed->setInquiry(SimInquiry());
    flatbedSlot = bus->add(*flatbed, {kSystem.vendorId, kSystem.productId, "SIM2"});
    sane_exit();
  }
  static void TearDownTestSuite() {
    SystemTest::TearDownTestSuite();
    delete flatbed;
    flatbed = nullptr;
  }
  void SetUp() override {
    SystemTest::SetUp();
    if (!bus) return;
    dev->clearFaults();
    dev->setScanSetup({});
  }

  static scansim::Device *flatbed;
  static size_t flatbedSlot;
};

scansim::Device *Clients::flatbed = nullptr;
size_t Clients::flatbedSlot = 0;

TEST_F(Clients, EveryStackGivesItsSidesAsWholePages) {
  uint32_t seed = 1;
  for (const Stack &stack : stackTable()) {
    SCOPED_TRACE(stack.what());
    const Settings settings = stackSettings(stack.source);
    Model model(settings);
    const size_t pageBytes = size_t(model.request.BytesPerLine) * model.request.LineNum;
    // scanimage, and python3-sane where the sheets are short.
    const bool python = stack.shorter;
    for (int client = 0; client < (python ? 2 : 1); ++client) {
      SCOPED_TRACE(client ? "python3-sane" : "scanimage");
      const std::vector<std::vector<uint8_t>> sides = load(dev, stack, model, seed += 10);
      const QString folder = freshFolder(QStringLiteral("stack"));
      const ClientRun run = runClient(client ? pythonArgs({stack.source, folder.toStdString(), lengthMm(settings)})
                                             : scanimageArgs(settings, folder));
      EXPECT_EQ(run.status, 0) << run.err;
      const QStringList files = pages(folder, client ? "raw" : "pnm");
      ASSERT_EQ(size_t(files.size()), sides.size()) << run.err;
      for (size_t i = 0; i < sides.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const std::vector<uint8_t> got = client ? rawBytes(files[int(i)]) : pnmPixels(files[int(i)]);
        ASSERT_EQ(got.size(), pageBytes) << run.err;
        const unsigned side = stack.duplexMode >= 0 ? unsigned(i % 2) : 0;
        EXPECT_EQ(firstDifference(got, model.page(sides[i], side, ShortPageFill(settings))), "");
      }
      EXPECT_EQ(dev->sheetsLeft(), 0u);
    }
  }
}

TEST_F(Clients, ABatchCountStopsWithoutLosingTheNextSheet) { batchCountThenTheRest(dev, stackSettings("ADF Front")); }

TEST_F(Clients, ShortSheetsComeAtTheirAnnouncedSize) { shortSheets(dev); }

TEST_F(Clients, RefusedWindowsAreInvalidAndTheHandleScansAfter) { refusedWindows(dev); }

TEST_F(Clients, AReadWithNoPageRunningEndsCancelledAtOnce) { readsWithoutAPage(dev); }

TEST_F(Clients, AStartWhileAPageIsReadIsBusyAndKeepsThePage) { startWhileReading(dev); }

TEST_F(Clients, AHandleLeftOpenAtExitEndsAndTheScannerOpensAgain) { reopenAfterExit(dev); }

TEST_F(Clients, AModeChangeReloadsTheParametersAndTheLowestResolutionIsTaken) { optionDetails(); }

TEST_F(Clients, ACancelFromASecondThreadEndsOnlyItsPage) { cancelsFromASecondThread(dev, 30); }

TEST_F(Clients, OneSigintStopsScanimageAndTheNextRunGetsTheRest) { interruptedBatch(dev); }

// Also on the first pass of a two-pass sheet (duplex mode 4).
TEST_F(Clients, ACancelAtThePagesLastReadEndsThatReadCancelled) {
  cancelAtThePagesEnd(dev, CancelAt::LastRead, {4});
}

TEST_F(Clients, ACancelAfterThePagesEndEndsTheJobAndTheNextStartBeginsANewOne) {
  cancelAtThePagesEnd(dev, CancelAt::AfterEnd, {4});
}

TEST_F(Clients, OneSigintAtThePagesLastReadStopsScanimage) { sigintAtThePagesLastRead(dev); }

TEST_F(Clients, ASigintBetweenTwoPagesEndsTheJobAndScanimageGoesOnUntilASecond) { sigintBetweenPages(dev); }

TEST_F(Clients, ScansAndBatchesEndedByACancelLeaveTheNextStartANewJob) { scansEndedByACancel(dev); }

TEST_F(Clients, AKilledScanLeavesNothingOfItsPageToTheNext) { killedMidPage(dev, bus, slot); }

TEST_F(Clients, AKilledClientInsideASendsDataLeavesTheNextItsCommandsAndWholePages) {
  killedInASendsDataPhase(dev, bus, slot);
}

// Duplex mode 4 scans a sheet in two passes, the unit released between them.
// scanimage killed as that release comes leaves the sheet parked for its rear
// pass; the next run's reserve ejects it, and its pages are the sheets left,
// each front then rear, whole.
TEST_F(Clients, AKilledTwoPassScanLeavesItsParkedSheetToNoneOfTheNext) {
  const Settings settings = stackSettings("ADF Duplex");
  Model model(settings);
  scansim::ScanSetup setup;
  setup.duplexMode = 4;
  dev->setScanSetup(setup);
  std::vector<scansim::Sheet> sheets;
  for (uint32_t i = 0; i < 3; ++i) sheets.push_back(scansim::Sheet::noise(model.sideBytes(), 800 + 2 * i));
  dev->loadSheets(sheets);
  QString folder = freshFolder(QStringLiteral("parked"));
  ClientGuard client{startClientIn(scratch().toStdString(), scanimageArgs(settings, folder))};
  struct Seen {
    std::mutex lock;
    std::condition_variable sent;
    bool reading = false, killed = false;
  };
  const auto seen = std::make_shared<Seen>();
  const pid_t pid = client.pid;
  dev->onCommand([seen, pid](const std::vector<uint8_t> &block) {
    std::lock_guard<std::mutex> guard(seen->lock);
    if (IsImageRead(block)) seen->reading = true;
    constexpr uint8_t kRelease = 0xE7;
    if (block[0] != kRelease || block[11] != 0 || !seen->reading || seen->killed) return;
    kill(pid, SIGKILL);
    seen->killed = true;
    seen->sent.notify_all();
  });
  {
    std::unique_lock<std::mutex> guard(seen->lock);
    ASSERT_TRUE(seen->sent.wait_for(guard, std::chrono::seconds(60), [&seen] { return seen->killed; }))
        << "no release after the first pass came";
  }
  dev->onCommand(nullptr);
  const ClientRun killed = waitClientIn(scratch().toStdString(), std::exchange(client.pid, 0), 30);
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  ASSERT_TRUE(bus->waitUnclaimed(slot, std::chrono::seconds(60))) << "the killed client still holds the scanner";
  EXPECT_EQ(dev->sheetsLeft(), 2u);

  folder = freshFolder(QStringLiteral("parked"));
  const ClientRun next = runClient(scanimageArgs(settings, folder));
  EXPECT_EQ(next.status, 0) << next.err;
  std::vector<std::vector<uint8_t>> expected;
  for (size_t i = 1; i < sheets.size(); ++i) {
    expected.push_back(model.page(sheets[i].front.samples, 0));
    expected.push_back(model.page(sheets[i].rear.samples, 1));
  }
  expectPages(folder, false, expected, next);
  EXPECT_EQ(dev->sheetsLeft(), 0u);
}

TEST_F(Clients, ASecondClientOfTheScannerIsBusy) { twoClientsOnOneScanner(dev); }

TEST_F(Clients, AScannerTheUserMayNotOpenIsAccessDeniedNeverBusy) { aScannerTheUserMayNotOpen(dev, bus, slot); }

TEST_F(Clients, ACancelOnAClosedHandleDoesNothing) { cancelOnAClosedHandle(); }

// A name reaches only its own scanner. One another program holds is busy for
// its name, and the free one opens under its own; the name without a serial
// opens the scanner without one, listed after SIM3 and before SIM1 (the bus
// lists the scanner plugged in last first). No other scanner gets a command.
TEST_F(Clients, ANameReachesOnlyItsOwnScanner) {
  static std::deque<scansim::Device> made;  // they outlive the bus
  scansim::Device &none = made.emplace_back(scansim::Generation::Two), &sim3 = made.emplace_back(scansim::Generation::Two);
  none.setInquiry(SimInquiry());
  sim3.setInquiry(SimInquiry());
  const size_t added[] = {bus->add(none, {kSystem.vendorId, kSystem.productId, ""}),
                          bus->add(sim3, {kSystem.vendorId, kSystem.productId, "SIM3"})};
  scansim::Device *const devices[] = {dev, flatbed, &none, &sim3};
  const auto init = backendEntry<SANE_Status (*)(SANE_Int *, SANE_Auth_Callback)>("init");
  const auto exit = backendEntry<void (*)()>("exit");
  const auto getDevices = backendEntry<SANE_Status (*)(const SANE_Device ***, SANE_Bool)>("get_devices");
  const auto open = backendEntry<SANE_Status (*)(SANE_String_Const, SANE_Handle *)>("open");
  const auto close = backendEntry<void (*)(SANE_Handle)>("close");
  ASSERT_TRUE(init && exit && getDevices && open && close);
  const std::string ids = std::string(kDeviceId).substr(0, std::string(kDeviceId).rfind(':'));
  // The name with `serial` opens `device`; none: it is busy, and no scanner
  // gets a command.
  const auto opens = [&](const std::string &serial, scansim::Device *device) {
    SCOPED_TRACE(serial);
    unsigned before[std::size(devices)];
    for (size_t i = 0; i < std::size(devices); ++i) before[i] = devices[i]->commandCount();
    SANE_Handle h = nullptr;
    const SANE_Status status = open((ids + serial).c_str(), &h);
    EXPECT_EQ(status, device ? SANE_STATUS_GOOD : SANE_STATUS_DEVICE_BUSY);
    for (size_t i = 0; i < std::size(devices); ++i)
      EXPECT_EQ(devices[i]->commandCount() != before[i], devices[i] == device) << i;
    if (status == SANE_STATUS_GOOD) close(h);
  };
  {
    scansim::UsbHolder holder(kSystem.vendorId, kSystem.productId, "SIM2");
    ASSERT_TRUE(holder.holding());
    ASSERT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD);
    opens(":SIM2", nullptr);
    opens(":SIM1", dev);
    exit();
  }
  ASSERT_TRUE(bus->waitUnclaimed(flatbedSlot, std::chrono::seconds(30))) << "the holder never let go";

  ASSERT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD);
  const SANE_Device **list = nullptr;
  ASSERT_EQ(getDevices(&list, SANE_TRUE), SANE_STATUS_GOOD);
  std::vector<std::string> listed;
  for (; *list; ++list) listed.push_back((*list)->name);
  const auto at = [&](const char *serial) {
    return std::find(listed.begin(), listed.end(), ids + serial) - listed.begin();
  };
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_LT(at(":SIM3"), at(""));
  EXPECT_LT(at(""), at(":SIM1"));
  opens("", &none);
  opens(":SIM3", &sim3);
  opens(":SIM1", dev);
  exit();
  for (size_t s : added) bus->unplug(s);
}

TEST_F(Clients, AScannerThatNamesNoPaperPathRefusesToStart) {
  // Its source option lists nothing: the parameters come, the start is refused.
  dev->setInquiry(SimInquiry(0x00));
  struct Restore {
    ~Restore() { dev->setInquiry(SimInquiry(0x54)); }
  } restore;
  const auto init = backendEntry<SANE_Status (*)(SANE_Int *, SANE_Auth_Callback)>("init");
  const auto exit = backendEntry<void (*)()>("exit");
  const auto open = backendEntry<SANE_Status (*)(SANE_String_Const, SANE_Handle *)>("open");
  const auto close = backendEntry<void (*)(SANE_Handle)>("close");
  const auto parameters = backendEntry<SANE_Status (*)(SANE_Handle, SANE_Parameters *)>("get_parameters");
  const auto start = backendEntry<SANE_Status (*)(SANE_Handle)>("start");
  ASSERT_TRUE(init && exit && open && close && parameters && start);
  ASSERT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD);
  SANE_Handle h = nullptr;
  ASSERT_EQ(open(kDeviceId, &h), SANE_STATUS_GOOD);
  SANE_Parameters p;
  EXPECT_EQ(parameters(h, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(start(h), SANE_STATUS_INVAL);
  close(h);
  exit();
}

TEST_F(Clients, OptionsShowTheDevicesPathsRangesAndRoundedValues) {
  // What python3-sane reads of each device's options: name, title,
  // description and constraint, one option a line.
  const struct {
    const char *device;
    const char *sources;
  } devices[] = {{kDeviceName, "['ADF Front', 'ADF Back', 'ADF Duplex']"},
                 {"lld2:usb:0x3216:0xE101:SIM2", "['ADF Front', 'ADF Back', 'ADF Duplex', 'Flatbed']"}};
  for (const auto &d : devices) {
    SCOPED_TRACE(d.device);
    std::vector<std::string> args = pythonArgs({"options"});
    args[2] = d.device;
    const ClientRun run = runClient(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const QStringList lines = QString::fromStdString(readFile(scratch() + "/client.out")).split('\n', Qt::SkipEmptyParts);
    const QStringList expected = {
        QStringLiteral("mode|Scan mode|%1|['Color', 'Gray', 'Lineart']").arg(SANE_DESC_SCAN_MODE),
        QStringLiteral("source|Scan source|%1|%2").arg(SANE_DESC_SCAN_SOURCE, d.sources),
        QStringLiteral("resolution|Scan resolution|%1|[100, 150, 200, 300, 400, 600]").arg(SANE_DESC_SCAN_RESOLUTION),
        QStringLiteral("brightness|Brightness|%1|(-100, 100, 1)|0").arg(SANE_DESC_BRIGHTNESS),
        QStringLiteral("contrast|Contrast|%1|(-100, 100, 1)|0").arg(SANE_DESC_CONTRAST),
    };
    for (const QString &line : expected)
      EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << lines.join('\n').toStdString();
    for (const QString &line : lines) EXPECT_FALSE(line.section('|', 2, 2).isEmpty()) << line.toStdString();
  }
  // A value the device does not take comes back rounded, and scanimage says so.
  dev->loadSheets({});
  const struct {
    const char *option, *value, *rounded;
  } values[] = {{"--resolution", "290", "rounded value of resolution from 290 to 300"},
                {"--brightness", "140", "rounded value of brightness from 140 to 100"},
                {"-x", "300", "rounded value of br-x from 300 to 215.9"}};
  for (const auto &v : values) {
    SCOPED_TRACE(v.option);
    const ClientRun run =
        runClient({"scanimage", "-d", kDeviceName, v.option, v.value, "--format=pnm", "-o", "/dev/null"});
    EXPECT_NE(run.err.find(v.rounded), std::string::npos) << run.err;
  }
}

// The program over the same stacks, through its own SANE in this process.
class ProgramStacks : public ProgramScan {};

TEST_F(ProgramStacks, EveryStackEndsAsAFinishedScanOfItsSides) {
  uint32_t seed = 500;
  for (const Stack &stack : stackTable()) {
    SCOPED_TRACE(stack.what());
    SetUp();
    const Settings settings = stackSettings(stack.source);
    Model model(settings);
    const std::vector<std::vector<uint8_t>> sides = load(dev, stack, model, seed += 10);
    push(settings);
    {
      Program program("bmp", settings);
      program.run();
      EXPECT_TRUE(program.messages.isEmpty()) << program.messages.join('\n').toStdString();
      EXPECT_EQ(program.shownCount, QString::number(sides.size()));
      ASSERT_EQ(program.saved.size(), sides.size());
    }
    const std::vector<PageRow> table = rows();
    ASSERT_EQ(table.size(), sides.size());
    for (size_t i = 0; i < sides.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const unsigned side = stack.duplexMode >= 0 ? unsigned(i % 2) : 0;
      EXPECT_EQ(firstDifference(filePixels(QString::fromStdString(table[i].filename)),
                                savedPixels(model.page(sides[i], side, ShortPageFill(settings)), model.request, "bmp")),
                "");
    }
    EXPECT_EQ(dev->sheetsLeft(), 0u);
  }
}

}  // namespace
