// Outside SANE clients over the whole system (ClientRun.h): their page
// files, the scanimage call of a scan's settings and the rows both driver
// generations run with them.
#pragma once

#include "ClientRun.h"
#include "RefusedOpen.h"
#include "SystemFixture.h"
#include "UsbHolder.h"

#include "WaitFor.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

namespace {

inline ClientRun runClient(const std::vector<std::string> &args, int seconds = 60) {
  return runClientIn(scratch().toStdString(), args, seconds);
}

inline std::string readFile(const QString &path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pixels of a binary PNM page (P4, or P5 and P6 of maxval 255); empty
// when it is not one, or when its data are not as long as its header says.
inline std::vector<uint8_t> pnmPixels(const QString &path) {
  const std::string file = readFile(path);
  std::istringstream in(file);
  // The header's words, past comment lines.
  auto word = [&in, &file]() {
    std::string w;
    while (in >> w && w[0] == '#') in.ignore(file.size(), '\n');
    return w;
  };
  const std::string magic = word();
  const unsigned width = unsigned(std::atoi(word().c_str())), height = unsigned(std::atoi(word().c_str()));
  const bool bits = magic == "P4";  // line art: rows of whole bytes, 1 black
  const unsigned maxval = bits ? 255 : unsigned(std::atoi(word().c_str()));
  if ((magic != "P5" && magic != "P6" && !bits) || maxval != 255 || !in.get()) return {};
  const size_t size = bits ? size_t(width + 7) / 8 * height : size_t(width) * height * (magic == "P6" ? 3 : 1);
  const size_t at = size_t(in.tellg());
  if (file.size() != at + size) return {};
  return std::vector<uint8_t>(file.begin() + long(at), file.end());
}

inline std::vector<uint8_t> rawBytes(const QString &path) {
  const std::string file = readFile(path);
  return std::vector<uint8_t>(file.begin(), file.end());
}

// The files of a folder, in the order their page numbers give.
inline QStringList pages(const QString &folder, const QString &ext) {
  QStringList out;
  for (int i = 1; QFile::exists(QStringLiteral("%1/p%2.%3").arg(folder).arg(i).arg(ext)); ++i)
    out << QStringLiteral("%1/p%2.%3").arg(folder).arg(i).arg(ext);
  return out;
}

inline QString freshFolder(const QString &name) {
  const QString folder = scratch() + '/' + name;
  QDir(folder).removeRecursively();
  QDir().mkpath(folder);
  return folder;
}

inline std::string lengthMm(const Settings &s) { return QByteArray::number(s.inches * 25.4, 'f', 3).toStdString(); }

inline std::vector<std::string> scanimageArgs(const Settings &s, const QString &folder) {
  return {"scanimage",
          "-d",
          kDeviceName,
          "--mode",
          s.mode,
          "--resolution",
          std::to_string(s.dpi),
          "--source",
          s.source,
          "-x",
          "32.512",
          "-y",
          lengthMm(s),
          "--format=pnm",
          "--batch=" + folder.toStdString() + "/p%d.pnm"};
}

// scanimage --batch-count=2 on five sheets, then a second run on the same
// stack: the second run delivers sheets 3-5, none fed and lost.
inline void batchCountThenTheRest(scansim::Device *dev, const Settings &settings) {
  Model model(settings);
  std::vector<scansim::Sheet> sheets;
  for (uint32_t i = 0; i < 5; ++i) sheets.push_back({scansim::SheetSide::noise(model.sideBytes(), 70 + i), {}});
  dev->loadSheets(sheets);
  // Two pages, then the rest of the stack in a second run.
  const struct {
    const char *count;
    std::vector<size_t> sheets;
  } runs[] = {{"--batch-count=2", {0, 1}}, {nullptr, {2, 3, 4}}};
  for (const auto &r : runs) {
    SCOPED_TRACE(r.count ? r.count : "the rest");
    const QString folder = freshFolder(QStringLiteral("batch"));
    std::vector<std::string> args = scanimageArgs(settings, folder);
    if (r.count) args.push_back(r.count);
    const ClientRun run = runClient(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const QStringList files = pages(folder, "pnm");
    ASSERT_EQ(size_t(files.size()), r.sheets.size()) << run.err;
    for (size_t i = 0; i < r.sheets.size(); ++i)
      EXPECT_EQ(firstDifference(pnmPixels(files[int(i)]), model.page(sheets[r.sheets[i]].front.samples, 0)), "")
          << i + 1;
  }
  EXPECT_EQ(dev->sheetsLeft(), 0u);
}

// ---- The backend's own entry points ---------------------------------------------

// An entry point of the backend library libsane loads (the same instance).
template <class F>
F backendEntry(const char *name) {
  static void *const lib =
      dlopen((sanetest::fakeBackendDir() + "/libsane-" + kSystem.backend + ".so.1").c_str(), RTLD_NOW);
  EXPECT_TRUE(lib) << dlerror();
  return lib ? reinterpret_cast<F>(dlsym(lib, ("sane_" + std::string(kSystem.backend) + "_" + name).c_str())) : nullptr;
}

// sane_cancel on a handle that sane_close freed, or that sane_exit ended,
// does nothing (under ASan: touches no freed memory), and the scanner opens
// again after.
inline void cancelOnAClosedHandle() {
  const auto init = backendEntry<SANE_Status (*)(SANE_Int *, SANE_Auth_Callback)>("init");
  const auto exit = backendEntry<void (*)()>("exit");
  const auto open = backendEntry<SANE_Status (*)(SANE_String_Const, SANE_Handle *)>("open");
  const auto close = backendEntry<void (*)(SANE_Handle)>("close");
  const auto cancel = backendEntry<void (*)(SANE_Handle)>("cancel");
  ASSERT_TRUE(init && exit && open && close && cancel);
  ASSERT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD);
  SANE_Handle closed = nullptr, ended = nullptr, last = nullptr;
  ASSERT_EQ(open(kDeviceId, &closed), SANE_STATUS_GOOD);
  close(closed);
  cancel(closed);
  ASSERT_EQ(open(kDeviceId, &ended), SANE_STATUS_GOOD);
  exit();
  cancel(ended);
  close(ended);
  cancel(ended);
  ASSERT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD);
  ASSERT_EQ(open(kDeviceId, &last), SANE_STATUS_GOOD);
  cancel(last);
  close(last);
  exit();
  // Only the open handle's cancel was taken.
  EXPECT_EQ(callLog().filter(QStringLiteral("sane_cancel")), QStringList{QStringLiteral("sane_cancel")});
}

// ---- Rows through scanimage and python3-sane ------------------------------------

// tests/system-clients/multi_scan.py on the scanner with `args` after the device.
inline std::vector<std::string> pythonArgs(const std::vector<std::string> &args) {
  std::vector<std::string> all = {"/usr/bin/python3", std::string(SYSTEM_CLIENTS_DIR) + "/multi_scan.py", kDeviceName};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

inline QStringList clientLines() {
  return QString::fromStdString(readFile(scratch() + "/client.out")).split('\n', Qt::SkipEmptyParts);
}

// The pages a client wrote to `folder` (python3-sane's raw bytes, else
// scanimage's PNM pixels) against the expected ones; every page as long as
// its header says.
inline void expectPages(const QString &folder, bool python, const std::vector<std::vector<uint8_t>> &expected,
                        const ClientRun &run) {
  const QStringList files = pages(folder, python ? "raw" : "pnm");
  ASSERT_EQ(size_t(files.size()), expected.size()) << run.err;
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(firstDifference(python ? rawBytes(files[int(i)]) : pnmPixels(files[int(i)]), expected[i]), "")
        << "page " << i + 1;
}

// Sheets shorter than their page, alone, inside a stack and on both sides of
// a two-sided sheet: every page comes at its announced size, the sheet's
// lines followed by the fill of a short page (ShortPageFill).
inline void shortSheets(scansim::Device *dev) {
  const struct {
    Settings settings;
    std::vector<bool> shorter;  // by sheet
  } cases[] = {
      {{"Gray", 200, "ADF Front"}, {true}},
      {{"Color", 100, "ADF Front"}, {false, true, false}},
      {{"Lineart", 200, "ADF Duplex"}, {true}},
      {{"Gray", 200, "ADF Duplex"}, {false, true}},
  };
  uint32_t seed = 900;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.settings.mode << " " << c.settings.source << ", " << c.shorter.size() << " sheets");
    Model model(c.settings);
    const bool duplex = std::strcmp(c.settings.source, "ADF Duplex") == 0;
    // scanimage, and python3-sane where the page is gray.
    for (int python = 0; python < (std::strcmp(c.settings.mode, "Gray") == 0 ? 2 : 1); ++python) {
      SCOPED_TRACE(python ? "python3-sane" : "scanimage");
      std::vector<scansim::Sheet> sheets;
      std::vector<std::vector<uint8_t>> expected;
      for (bool shorter : c.shorter) {
        const uint32_t lines = model.device().LineNum * (shorter ? 5 : 8) / 8;
        sheets.push_back(scansim::Sheet::noise(size_t(model.device().BytesPerLine) * lines, seed += 2));
        expected.push_back(model.page(sheets.back().front.samples, 0, ShortPageFill(c.settings)));
        if (duplex) expected.push_back(model.page(sheets.back().rear.samples, 1, ShortPageFill(c.settings)));
      }
      dev->setScanSetup(duplex ? DuplexSetup(model.m) : scansim::ScanSetup{});
      dev->loadSheets(sheets);
      const QString folder = freshFolder(QStringLiteral("short"));
      const ClientRun run = runClient(python ? pythonArgs({c.settings.source, folder.toStdString(), lengthMm(c.settings)})
                                             : scanimageArgs(c.settings, folder));
      EXPECT_EQ(run.status, 0) << run.err;
      expectPages(folder, python, expected, run);
      EXPECT_EQ(dev->sheetsLeft(), 0u);
    }
  }
  dev->setScanSetup({});
}

// Empty windows and windows of no lines end the start as an invalid
// argument, and the handle scans when the window is corrected: with
// python3-sane on the same handle, with scanimage in the next run. No sheet
// is fed meanwhile.
inline void refusedWindows(scansim::Device *dev) {
  const Settings settings{"Gray", 200};
  Model model(settings);
  const std::vector<std::vector<std::string>> windows = {
      {"-x", "0", "-y", "0"}, {"-l", "50", "-x", "-10"}, {"-l", "300"}, {"-y", "0"}, {"-t", "100", "-y", "-10"}};
  for (int python = 0; python < 2; ++python) {
    SCOPED_TRACE(python ? "python3-sane" : "scanimage");
    std::vector<std::vector<uint8_t>> expected;
    const std::vector<scansim::Sheet> sheets = noiseSheets(model, 2, 300, &expected);
    dev->loadSheets(sheets);
    const QString folder = freshFolder(QStringLiteral("refused"));
    if (python) {
      const ClientRun run = runClient(pythonArgs({"refused", folder.toStdString(), lengthMm(settings)}));
      EXPECT_EQ(run.status, 0) << run.err;
      for (const QString &line : clientLines()) EXPECT_EQ(line, QStringLiteral("refused: Invalid argument"));
      EXPECT_EQ(size_t(clientLines().size()), windows.size());
      expectPages(folder, true, expected, run);
    } else {
      for (const std::vector<std::string> &window : windows) {
        SCOPED_TRACE(window[1]);
        std::vector<std::string> args = scanimageArgs(settings, folder);
        args.insert(args.end(), window.begin(), window.end());
        const ClientRun run = runClient(args);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find("sane_start: Invalid argument"), std::string::npos) << run.err;
        EXPECT_EQ(dev->sheetsLeft(), sheets.size());
      }
      const ClientRun run = runClient(scanimageArgs(settings, freshFolder(QStringLiteral("refused"))));
      EXPECT_EQ(run.status, 0) << run.err;
      expectPages(folder, false, expected, run);
    }
    EXPECT_EQ(dev->sheetsLeft(), 0u);
  }
}

// python3-sane reads with no page running: before any start, after a
// refused start and after a start on the empty feeder. Each read ends at
// once, cancelled.
inline void readsWithoutAPage(scansim::Device *dev) {
  dev->loadSheets({});
  const ClientRun run = runClient(pythonArgs({"idle", scratch().toStdString(), lengthMm({"Gray", 200})}), 20);
  EXPECT_EQ(run.status, 0) << run.err;
  const QString read = QStringLiteral("read: Operation was canceled");
  EXPECT_EQ(clientLines(), QStringList({read, QStringLiteral("start: Invalid argument"), read,
                                        QStringLiteral("start: Document feeder out of documents"), read}));
}

// python3-sane's `command` on a stack of `count` sheets: it prints `lines`
// and every sheet comes as a whole page.
inline void pythonStack(scansim::Device *dev, const char *command, uint32_t count, const QStringList &lines) {
  const Settings settings{"Gray", 200};
  Model model(settings);
  std::vector<std::vector<uint8_t>> expected;
  dev->loadSheets(noiseSheets(model, count, 350, &expected));
  const QString folder = freshFolder(QString::fromLatin1(command));
  const ClientRun run = runClient(pythonArgs({command, folder.toStdString(), lengthMm(settings)}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(clientLines(), lines);
  expectPages(folder, true, expected, run);
  EXPECT_EQ(dev->sheetsLeft(), 0u);
}

// python3-sane starts a page while the first is read, then opens the scanner
// a second time: both are refused as busy, and the first page and the next
// sheet's come whole, in the stack's order.
inline void startWhileReading(scansim::Device *dev) {
  pythonStack(dev, "busy", 2, {QStringLiteral("start: Device busy"), QStringLiteral("open: Device busy")});
}

// python3-sane on one handle over six sheets: four one-page scans
// (dev.scan(): start, read, cancel), and two batches of two each ended by a
// cancel. Each cancel ends its job there and the next start begins a new one:
// four whole pages in the stack's order, two sheets left, no scan refused.
inline void scansEndedByACancel(scansim::Device *dev) {
  const Settings settings{"Gray", 200};
  Model model(settings);
  for (const char *kind : {"scan", "batch"}) {
    SCOPED_TRACE(kind);
    std::vector<std::vector<uint8_t>> expected;
    dev->loadSheets(noiseSheets(model, 6, 1700, &expected));
    expected.resize(4);
    const QString folder = freshFolder(QString::fromLatin1(kind));
    const ClientRun run = runClient(pythonArgs({kind, folder.toStdString(), lengthMm(settings)}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(clientLines(), QStringList());
    expectPages(folder, true, expected, run);
    EXPECT_EQ(dev->sheetsLeft(), 2u);
  }
}

// python3-sane's sane.exit() with the scanner open, then init() and open()
// again: the new handle scans the stack.
inline void reopenAfterExit(scansim::Device *dev) { pythonStack(dev, "reopen", 1, {}); }

// What a mode change and the lowest resolution a word holds give
// python3-sane: the value taken and the info flags.
inline void optionDetails() {
  const ClientRun run = runClient(pythonArgs({"details"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(clientLines(), QStringList({QStringLiteral("mode=Lineart reload-params"),
                                        QStringLiteral("resolution=100 inexact reload-params")}));
}

// A stack of sheets of 4 inches (gray, 200 dpi: 204,800 bytes, several reads
// of the emulated scanners and several 64 KiB transfers of either backend)
// fed at four pages a second.
inline std::vector<std::vector<uint8_t>> slowStack(scansim::Device *dev, Model &model, uint32_t count) {
  std::vector<std::vector<uint8_t>> pages;
  const std::vector<scansim::Sheet> sheets = noiseSheets(model, count, 400, &pages);
  scansim::ScanSetup slow;
  slow.bytesPerSecond = 4.0 * double(model.sideBytes());
  dev->setScanSetup(slow);
  dev->loadSheets(sheets);
  return pages;
}
const Settings kSlowPage{"Gray", 200, "ADF Front", 4.0};

// python3-sane cancels the first of two pages from a second thread once some
// of it was read (the reader waits for the cancel, then reads on), `rounds`
// times on one handle: that page ends cancelled, the next one comes whole, no
// start reports the cancel. The round's batch then ends with sane_cancel,
// sheets left, and the next round's start begins a new job.
inline void cancelsFromASecondThread(scansim::Device *dev, int rounds) {
  Model model(kSlowPage);
  const std::vector<std::vector<uint8_t>> sheets = slowStack(dev, model, uint32_t(2 * rounds));
  const QString folder = freshFolder(QStringLiteral("cancel"));
  // A round took up to 2.7 s at loads of 40 to 67 on eight cores.
  const ClientRun run =
      runClient(pythonArgs({"cancel", folder.toStdString(), lengthMm(kSlowPage), std::to_string(rounds)}), 30 + 5 * rounds);
  EXPECT_EQ(run.status, 0) << run.err;
  QStringList expectedLines;
  std::vector<std::vector<uint8_t>> expected;
  for (int r = 0; r < rounds; ++r) {
    expectedLines << QStringLiteral("cancelled") << QStringLiteral("whole");
    expected.push_back(sheets[size_t(2 * r + 1)]);
  }
  EXPECT_EQ(clientLines(), expectedLines);
  expectPages(folder, true, expected, run);
  EXPECT_EQ(dev->sheetsLeft(), 0u);
  dev->setScanSetup({});
}

// Sends `signal` to `client` when the scanner gets the page's second image
// READ (the first one's data went to the client, more of the page is to
// come), from the scanner's own thread. False when that READ never came.
inline bool signalMidPage(scansim::Device *dev, pid_t client, int signal) {
  struct Seen {
    std::mutex lock;
    std::condition_variable sent;
    int reads = 0;
  };
  // Shared with a hook call the scanner may still be making.
  const auto seen = std::make_shared<Seen>();
  dev->onCommand([seen, client, signal](const std::vector<uint8_t> &block) {
    if (!IsImageRead(block)) return;
    std::lock_guard<std::mutex> guard(seen->lock);
    if (++seen->reads != 2) return;
    kill(client, signal);
    seen->sent.notify_all();
  });
  std::unique_lock<std::mutex> guard(seen->lock);
  const bool sent = seen->sent.wait_for(guard, std::chrono::seconds(120), [&seen] { return seen->reads >= 2; });
  guard.unlock();
  dev->onCommand(nullptr);
  return sent;
}

// Ends a client a failed row leaves behind.
struct ClientGuard {
  pid_t pid;
  ~ClientGuard() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
};

// scanimage killed while it reads its first page: its sheet goes with it, and
// the next run's pages are the sheets left, whole, none of the killed page's
// bytes among them.
inline void killedMidPage(scansim::Device *dev, scansim::UmockdevBus *bus, size_t slot) {
  Model model(kSlowPage);
  std::vector<std::vector<uint8_t>> sheets;
  dev->loadSheets(noiseSheets(model, 3, 600, &sheets));
  QString folder = freshFolder(QStringLiteral("killed"));
  ClientGuard client{startClientIn(scratch().toStdString(), scanimageArgs(kSlowPage, folder))};
  ASSERT_TRUE(signalMidPage(dev, client.pid, SIGKILL)) << "no second READ of the page came";
  const ClientRun killed = waitClientIn(scratch().toStdString(), std::exchange(client.pid, 0), 30);
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  EXPECT_EQ(dev->sheetsLeft(), 2u);
  // The dead process's file of the scanner closes a moment after it has gone.
  ASSERT_TRUE(bus->waitUnclaimed(slot, std::chrono::seconds(60))) << "the killed client still holds the scanner";
  folder = freshFolder(QStringLiteral("killed"));
  const ClientRun next = runClient(scanimageArgs(kSlowPage, folder));
  EXPECT_EQ(next.status, 0) << next.err;
  expectPages(folder, false, {sheets[1], sheets[2]}, next);
  EXPECT_EQ(dev->sheetsLeft(), 0u);
}

// The data length of a SEND block (generation 1: bytes 6-8; 2: bytes 7-10),
// or 0 for any other block.
inline uint32_t SendLength(const std::vector<uint8_t> &b) {
  if (kSystem.generation == scansim::Generation::One)
    return b[0] == 0x2A ? uint32_t(b[6]) << 16 | b[7] << 8 | b[8] : 0;
  return b[0] == 0xAA ? uint32_t(b[7]) << 24 | b[8] << 16 | b[9] << 8 | b[10] : 0;
}

// scanimage killed as the scanner takes the block of its first SEND with data,
// before the data: the command's URB is still being answered, so the client
// sends nothing more, and the scanner is left inside that data phase. The next run's commands reach the scanner,
// and its pages are the sheets left, whole.
inline void killedInASendsDataPhase(scansim::Device *dev, scansim::UmockdevBus *bus, size_t slot) {
  Model model(kSlowPage);
  std::vector<std::vector<uint8_t>> sheets;
  dev->loadSheets(noiseSheets(model, 2, 700, &sheets));
  dev->clearTranscript();
  QString folder = freshFolder(QStringLiteral("killed-send"));
  ClientGuard client{startClientIn(scratch().toStdString(), scanimageArgs(kSlowPage, folder))};
  struct Seen {
    std::mutex lock;
    std::condition_variable sent;
    bool killed = false;
  };
  const auto seen = std::make_shared<Seen>();
  const pid_t pid = client.pid;
  dev->onCommand([seen, pid](const std::vector<uint8_t> &block) {
    std::lock_guard<std::mutex> guard(seen->lock);
    if (!SendLength(block) || seen->killed) return;
    kill(pid, SIGKILL);
    seen->killed = true;
    seen->sent.notify_all();
  });
  {
    std::unique_lock<std::mutex> guard(seen->lock);
    ASSERT_TRUE(seen->sent.wait_for(guard, std::chrono::seconds(60), [&seen] { return seen->killed; }))
        << "no SEND with data came";
  }
  dev->onCommand(nullptr);
  const ClientRun killed = waitClientIn(scratch().toStdString(), std::exchange(client.pid, 0), 30);
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  ASSERT_TRUE(bus->waitUnclaimed(slot, std::chrono::seconds(60))) << "the killed client still holds the scanner";
  const std::vector<scansim::Record> before = dev->transcript();
  ASSERT_FALSE(before.empty());
  EXPECT_GT(SendLength(before.back().block), 0u);
  EXPECT_TRUE(before.back().dataOut.empty());
  const size_t left = dev->sheetsLeft();

  folder = freshFolder(QStringLiteral("killed-send"));
  const ClientRun next = runClient(scanimageArgs(kSlowPage, folder));
  EXPECT_EQ(next.status, 0) << next.err;
  expectPages(folder, false, std::vector<std::vector<uint8_t>>(sheets.end() - long(left), sheets.end()), next);
  EXPECT_EQ(dev->sheetsLeft(), 0u);
  // The next run's first command is its own, not data of the dead SEND.
  const std::vector<scansim::Record> after = dev->transcript();
  ASSERT_GT(after.size(), before.size());
  EXPECT_TRUE(after[before.size() - 1].dataOut.empty());
  EXPECT_EQ(after[before.size()].status, 0);
}

// A scanner this user may not open (libusb refuses the open of its device
// node) is refused as access denied through scanimage and python3-sane, never
// as busy; held by another process it is busy. It gets no command.
inline void aScannerTheUserMayNotOpen(scansim::Device *dev, scansim::UmockdevBus *bus, size_t slot) {
  const struct {
    const char *what;
    bool held;  // another process holds it, else this user may not open it
    bool python;
    const char *error, *never;
  } cases[] = {
      {"not to be opened, scanimage", false, false, "Access to resource has been denied", "Device busy"},
      {"not to be opened, python3-sane", false, true, "Access to resource has been denied", "Device busy"},
      {"held, scanimage", true, false, "Device busy", "denied"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned before = dev->commandCount();
    std::unique_ptr<scansim::UsbHolder> holder;
    std::unique_ptr<scansim::RefusedOpen> refused;
    if (c.held) {
      holder = std::make_unique<scansim::UsbHolder>(kSystem.vendorId, kSystem.productId, "SIM1");
      ASSERT_TRUE(holder->holding());
    } else {
      refused = std::make_unique<scansim::RefusedOpen>(bus->address(slot));
    }
    const ClientRun run = runClient(c.python ? pythonArgs({"options"})
                                             : std::vector<std::string>{"scanimage", "-d", kDeviceName, "-n"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(c.never), std::string::npos) << run.err;
    EXPECT_EQ(dev->commandCount(), before);
    holder.reset();
    ASSERT_TRUE(bus->waitUnclaimed(slot, std::chrono::seconds(30))) << "the holder never let go";
  }
}

// Two scanimage runs on one scanner: the one that opened it first scans its
// pages whole; the other, run while the first is held in the middle of its
// first page, is told the device is busy.
inline void twoClientsOnOneScanner(scansim::Device *dev) {
  Model model(kSlowPage);
  std::vector<std::vector<uint8_t>> sheets;
  dev->loadSheets(noiseSheets(model, 2, 650, &sheets));
  const QString first = freshFolder(QStringLiteral("first")), second = freshFolder(QStringLiteral("second"));
  ClientGuard client{startClientIn(first.toStdString(), scanimageArgs(kSlowPage, first))};
  ASSERT_TRUE(signalMidPage(dev, client.pid, SIGSTOP)) << "no second READ of the page came";
  int stopped = 0;
  ASSERT_EQ(waitpid(client.pid, &stopped, WUNTRACED), client.pid);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  const ClientRun other = runClientIn(second.toStdString(), scanimageArgs(kSlowPage, second));
  kill(client.pid, SIGCONT);
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.err.find("Device busy"), std::string::npos) << other.err;
  EXPECT_TRUE(pages(second, "pnm").isEmpty());
  const ClientRun run = waitClientIn(first.toStdString(), std::exchange(client.pid, 0));
  EXPECT_EQ(run.status, 0) << run.err;
  expectPages(first, false, sheets, run);
  EXPECT_EQ(dev->sheetsLeft(), 0u);
}

// One SIGINT to scanimage --batch once its second page started (its start
// returns with the page's first data; a small page of generation 2 comes at
// once, and the signal finds the next start waiting): it stops within 10 s
// with the pages before whole, and the next run gets the sheets left whole;
// only the cancelled sheet is gone.
inline void interruptedBatch(scansim::Device *dev) {
  Model model(kSlowPage);
  const std::vector<std::vector<uint8_t>> sheets = slowStack(dev, model, 4);
  QString folder = freshFolder(QStringLiteral("interrupted"));
  const pid_t client = startClientIn(scratch().toStdString(), scanimageArgs(kSlowPage, folder));
  // The second page's start returns with its first data.
  ASSERT_TRUE(waitUntil([] { return callLog().count(QStringLiteral("sane_start -> 0")) >= 2; }));
  kill(client, SIGINT);
  const ClientRun run = waitClientIn(scratch().toStdString(), client, 10);
  EXPECT_NE(run.status, 124) << "scanimage still ran 10 s after SIGINT";
  EXPECT_NE(run.err.find("Operation was canceled"), std::string::npos) << run.err;
  const size_t whole = size_t(pages(folder, "pnm").size()), left = dev->sheetsLeft();
  EXPECT_GE(whole, 1u) << run.err;
  EXPECT_EQ(whole + 1 + left, sheets.size()) << run.err;
  expectPages(folder, false, std::vector<std::vector<uint8_t>>(sheets.begin(), sheets.begin() + long(whole)), run);

  folder = freshFolder(QStringLiteral("interrupted"));
  const ClientRun rest = runClient(scanimageArgs(kSlowPage, folder));
  EXPECT_EQ(rest.status, 0) << rest.err;
  expectPages(folder, false, std::vector<std::vector<uint8_t>>(sheets.end() - long(left), sheets.end()), rest);
  EXPECT_EQ(dev->sheetsLeft(), 0u);
  dev->setScanSetup({});
}

// ---- A cancel at a page's end ---------------------------------------------------

// The backend's entry points for scans on a handle of this process.
struct BackendCalls {
  SANE_Status (*init)(SANE_Int *, SANE_Auth_Callback) = backendEntry<decltype(init)>("init");
  void (*exit)() = backendEntry<decltype(exit)>("exit");
  SANE_Status (*open)(SANE_String_Const, SANE_Handle *) = backendEntry<decltype(open)>("open");
  void (*close)(SANE_Handle) = backendEntry<decltype(close)>("close");
  const SANE_Option_Descriptor *(*descriptor)(SANE_Handle, SANE_Int) =
      backendEntry<decltype(descriptor)>("get_option_descriptor");
  SANE_Status (*control)(SANE_Handle, SANE_Int, SANE_Action, void *, SANE_Int *) =
      backendEntry<decltype(control)>("control_option");
  SANE_Status (*start)(SANE_Handle) = backendEntry<decltype(start)>("start");
  SANE_Status (*read)(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *) = backendEntry<decltype(read)>("read");
  void (*cancel)(SANE_Handle) = backendEntry<decltype(cancel)>("cancel");

  bool bound() const { return init && exit && open && close && descriptor && control && start && read && cancel; }
  // The handle's window and mode for `s`, 32.512 mm wide as scanimageArgs.
  void setPage(SANE_Handle h, const Settings &s) const {
    const std::pair<const char *, std::string> values[] = {
        {"mode", s.mode}, {"resolution", std::to_string(s.dpi)}, {"source", s.source},
        {"br-x", "32.512"}, {"br-y", lengthMm(s)}};
    for (const auto &v : values) {
      SANE_Int n = 1;
      while (const SANE_Option_Descriptor *d = descriptor(h, n)) {
        if (v.first == std::string(d->name)) break;
        ++n;
      }
      const SANE_Option_Descriptor *d = descriptor(h, n);
      ASSERT_TRUE(d) << v.first;
      SANE_Word word = d->type == SANE_TYPE_FIXED ? SANE_FIX(std::atof(v.second.c_str())) : std::atoi(v.second.c_str());
      std::string text = v.second;
      text.resize(size_t(d->size));
      void *value = d->type == SANE_TYPE_STRING ? static_cast<void *>(text.data()) : &word;
      EXPECT_EQ(control(h, n, SANE_ACTION_SET_VALUE, value, nullptr), SANE_STATUS_GOOD) << v.first;
    }
  }
  // Reads a page to its end: its bytes, and the status that ended it.
  SANE_Status readPage(SANE_Handle h, std::vector<uint8_t> *page) const {
    page->clear();
    std::vector<SANE_Byte> buffer(32 * 1024);
    for (;;) {
      SANE_Int n = 0;
      const SANE_Status status = read(h, buffer.data(), SANE_Int(buffer.size()), &n);
      if (status != SANE_STATUS_GOOD) return status;
      page->insert(page->end(), buffer.begin(), buffer.begin() + n);
    }
  }
};

// Holds the scanner's first page release (the sheet's last bytes went out
// before it) until the backend has logged the end of the page that a read
// reached, then runs `cancel` there; the read that would give the client the
// page's end waits for that release inside the driver. `cancelled()`: false
// when it never came so (after the wait's time limit).
class CancelAtPageEnd {
public:
  CancelAtPageEnd(scansim::Device *dev, std::function<void()> cancel) : dev_(dev), seen_(std::make_shared<Seen>()) {
    const auto seen = seen_;
    dev_->onCommand([seen, cancel](const std::vector<uint8_t> &block) {
      if (!IsPageRelease(block) || seen->taken.exchange(true)) return;
      const bool ended = waitfor::Until([] { return !callLog().filter(QStringLiteral("page of ")).isEmpty(); },
                                        std::chrono::seconds(60));
      if (ended) cancel();
      seen->done.Notify([&] { seen->cancelled = ended ? 1 : -1; });
    });
  }
  ~CancelAtPageEnd() { dev_->onCommand(nullptr); }
  bool cancelled() {
    int got = 0;
    seen_->done.Until([&] { return (got = seen_->cancelled) != 0; }, std::chrono::seconds(120));
    return got == 1;
  }

private:
  struct Seen {
    std::atomic<bool> taken{false};
    waitfor::Signal done;
    int cancelled = 0;  // 1 done, -1 the page's end never came
  };
  scansim::Device *dev_;
  std::shared_ptr<Seen> seen_;  // shared with a hook call the scanner may still be making
};

// Where a cancel lands against the first page's end.
enum class CancelAt {
  LastRead,  // while the read that would give the page's end runs, after the scanner's last bytes
  AfterEnd,  // once the client had the page's end
};

// A cancel of the first page of three sheets, on one side and on the fronts
// of the generation's two-sided transfer (DuplexSetup) and of duplex `modes`,
// on a handle of this process. At the last read, that read ends cancelled
// with the page's bytes given; after the end, the page is whole. Either way
// the driver's job ends with no sheet fed, nor one kept for its rear, and the
// next start on the handle begins a new job with the next sheet's front,
// whole.
inline void cancelAtThePagesEnd(scansim::Device *dev, CancelAt at, const std::vector<uint8_t> &modes) {
  struct Case {
    const char *source;
    int mode;  // -1: the generation's two-sided transfer
  };
  std::vector<Case> cases = {{"ADF Front", 0}, {"ADF Duplex", -1}};
  for (uint8_t mode : modes) cases.push_back({"ADF Duplex", mode});
  uint32_t seed = at == CancelAt::LastRead ? 1100 : 1200;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " mode " << c.mode);
    const Settings settings{"Gray", 200, c.source, 3.0};
    Model model(settings);
    scansim::ScanSetup setup = c.mode < 0 ? DuplexSetup(model.m) : scansim::ScanSetup{};
    if (c.mode > 0) setup.duplexMode = uint8_t(c.mode);
    dev->setScanSetup(setup);
    std::vector<scansim::Sheet> sheets;
    for (uint32_t i = 0; i < 3; ++i) sheets.push_back(scansim::Sheet::noise(model.sideBytes(), seed += 2));
    dev->loadSheets(sheets);
    QFile::remove(backendLog());
    const BackendCalls b;
    ASSERT_TRUE(b.bound());
    ASSERT_EQ(b.init(nullptr, nullptr), SANE_STATUS_GOOD);
    SANE_Handle h = nullptr;
    ASSERT_EQ(b.open(kDeviceId, &h), SANE_STATUS_GOOD);
    b.setPage(h, settings);
    std::vector<uint8_t> page;
    const std::vector<uint8_t> first = model.page(sheets[0].front.samples, 0);
    if (at == CancelAt::LastRead) {
      CancelAtPageEnd hold(dev, [&b, h] { b.cancel(h); });
      ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
      EXPECT_EQ(b.readPage(h, &page), SANE_STATUS_CANCELLED);
      EXPECT_TRUE(hold.cancelled()) << "the page's end was never read";
      EXPECT_EQ(page.size(), first.size());
    } else {
      ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
      EXPECT_EQ(b.readPage(h, &page), SANE_STATUS_EOF);
      EXPECT_EQ(firstDifference(page, first), "");
      b.cancel(h);
    }
    // The canceller, or the read, ends the job.
    EXPECT_TRUE(waitfor::Until([] { return callLog().contains(QString::fromLatin1(kJobEndLine)); }))
        << callLog().join('\n').toStdString();
    EXPECT_EQ(dev->sheetsLeft(), 2u);
    ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
    EXPECT_EQ(b.readPage(h, &page), SANE_STATUS_EOF);
    EXPECT_EQ(firstDifference(page, model.page(sheets[1].front.samples, 0)), "");
    EXPECT_EQ(dev->sheetsLeft(), 1u);
    b.close(h);
    b.exit();
  }
  dev->setScanSetup({});
}

// SIGINT to scanimage --batch while its read that would end the first page
// runs, after the scanner's last bytes (its handler's sane_cancel is logged
// before the scanner goes on): scanimage stops with that page cancelled and
// writes none, and the next run gets the other sheets whole.
inline void sigintAtThePagesLastRead(scansim::Device *dev) {
  const Settings settings{"Gray", 200, "ADF Front", 3.0};
  Model model(settings);
  std::vector<std::vector<uint8_t>> sheets;
  dev->loadSheets(noiseSheets(model, 3, 1300, &sheets));
  QString folder = freshFolder(QStringLiteral("sigint-at-end"));
  ClientGuard client{startClientIn(scratch().toStdString(), scanimageArgs(settings, folder))};
  const pid_t pid = client.pid;
  {
    CancelAtPageEnd hold(dev, [pid] {
      kill(pid, SIGINT);
      EXPECT_TRUE(waitfor::Until([] { return callLog().contains(QStringLiteral("sane_cancel")); },
                                 std::chrono::seconds(60)));
    });
    EXPECT_TRUE(hold.cancelled()) << "the page's end was never read";
  }
  const ClientRun run = waitClientIn(scratch().toStdString(), std::exchange(client.pid, 0), 30);
  EXPECT_NE(run.err.find("Operation was canceled"), std::string::npos) << run.err;
  EXPECT_TRUE(pages(folder, "pnm").isEmpty()) << run.err;
  EXPECT_EQ(dev->sheetsLeft(), 2u);

  folder = freshFolder(QStringLiteral("sigint-at-end"));
  const ClientRun rest = runClient(scanimageArgs(settings, folder));
  EXPECT_EQ(rest.status, 0) << rest.err;
  expectPages(folder, false, {sheets[1], sheets[2]}, rest);
  EXPECT_EQ(dev->sheetsLeft(), 0u);
}

// SIGINT to scanimage --batch right after the sane_read that ends a page
// (sigint_after_eof.c preloaded: scanimage's handler calls sane_cancel
// between that page and the next), on one side and on the generation's
// two-sided transfer. One SIGINT ends the driver's job there, the sheet whose
// front was read going out with its rear unread, and scanimage goes on with a
// new job: the stack's other sides come whole and in order, and the batch
// ends at the empty feeder. A second SIGINT ends scanimage at once (its
// handler exits): the pages before it are whole and in order.
inline void sigintBetweenPages(scansim::Device *dev) {
  const struct {
    const char *source;
    const char *after;           // SIGINT after these pages
    std::vector<size_t> written;  // the pages written, by side of the stack from 0
    size_t left;                  // sheets left in the feeder
  } cases[] = {{"ADF Front", "2", {0, 1, 2}, 0},
               {"ADF Duplex", "1", {0, 2, 3, 4, 5}, 0},
               {"ADF Duplex", "2", {0, 1, 2, 3, 4, 5}, 0},
               {"ADF Duplex", "3", {0, 1, 2, 4, 5}, 0},
               {"ADF Front", "1,2", {0}, 1},
               {"ADF Duplex", "1,3", {0, 2}, 1}};
  uint32_t seed = 1500;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << ", SIGINT after pages " << c.after);
    const Settings settings{"Gray", 200, c.source, 3.0};
    Model model(settings);
    const bool duplex = std::strcmp(c.source, "ADF Duplex") == 0;
    dev->setScanSetup(duplex ? DuplexSetup(model.m) : scansim::ScanSetup{});
    std::vector<scansim::Sheet> sheets;
    std::vector<std::vector<uint8_t>> sides;
    for (uint32_t i = 0; i < 3; ++i) {
      sheets.push_back(scansim::Sheet::noise(model.sideBytes(), seed += 2));
      sides.push_back(model.page(sheets.back().front.samples, 0));
      if (duplex) sides.push_back(model.page(sheets.back().rear.samples, 1));
    }
    dev->loadSheets(sheets);
    const QString folder = freshFolder(QStringLiteral("sigint-between"));
    const std::string at = scratch().toStdString();
    // After umockdev's own preload.
    const char *preload = std::getenv("LD_PRELOAD");
    const ClientRun run = waitClientIn(
        at, startClientIn(at, scanimageArgs(settings, folder),
                          {{"LD_PRELOAD", (preload ? std::string(preload) + " " : "") + SIGINT_AFTER_EOF_LIBRARY},
                           {"SIGINT_AFTER_EOF", c.after}}));
    const bool twice = std::strchr(c.after, ',') != nullptr;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("trying to stop scanner"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("aborting") != std::string::npos, twice) << run.err;
    EXPECT_EQ(run.err.find("Operation was canceled"), std::string::npos) << run.err;
    std::vector<std::vector<uint8_t>> expected;
    for (size_t side : c.written) expected.push_back(sides[side]);
    expectPages(folder, false, expected, run);
    EXPECT_EQ(dev->sheetsLeft(), c.left);
  }
  dev->setScanSetup({});
}

}  // namespace
