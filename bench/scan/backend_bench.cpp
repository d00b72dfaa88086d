// The feeder scan of scan_bench (300 dpi colour, 148 x 200 mm, JPEG pages)
// through the whole system: the program's scan and page-saving threads over
// SANE, the lld2 backend, liblld2.so and real libusb (built as backend1_bench:
// the lld1 backend, liblld1.so and the emulated generation-1 scanner), against
// the emulated scanner on umockdev's bus with its data moving at 37.5 MB/s. Beside it the
// transport alone over the same link: the driver's USB transport reading the
// same sheets from the same emulated scanner with the engine's window and
// transfer size. Prints pages per minute of each, their ratio (target 0.9),
// and CPU per page of the program's threads, the driver's threads and the
// emulated scanner.
//   backend_bench [--generation=1] [SHEETS] [--rate=MB/s] [--threads] [--smoke]
//   (default 20 sheets, 37.5 MB/s; --threads lists each thread's CPU;
//   --smoke: two sheets through both, untimed; re-runs itself under
//   umockdev-wrapper; --generation=1 runs backend1_bench beside it)
#include "SystemGeneration.h"
#include "UsbIO.h"
#if LLD_GEN == 2
#include "DriverStatus.h"
#endif
#include "csaveimage.h"
#include "cscan.h"
#include "globals.h"
#include "pagedb.h"
#include "sane_env.h"
#include "saneoption.h"
#include "scanner_sim.h"
#include "umockdev_bus.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kDeviceName = std::string(kSystem.backend) + ":" + SystemDeviceId(kSystem);
constexpr double kTarget = 0.9;

// The settings the program pushes.
const Settings kBench{"Color", 300, "ADF Front", 200 / 25.4, 148 / 25.4};
const char *const kOptions[][2] = {{"mode", "Color"}, {"source", "ADF Front"}, {"resolution", "300"},
                                   {"br-x", "148"},   {"br-y", "200"}};

// CPU time of each thread of the process now, with its name.
struct Thread {
  std::string name;
  long long ns = 0;
};

std::map<long, Thread> threadsNow() {
  std::map<long, Thread> out;
  DIR *d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    const long tid = std::atol(e->d_name);
    if (tid <= 0) continue;
    const std::string task = "/proc/self/task/" + std::string(e->d_name);
    Thread t;
    if (!(std::ifstream(task + "/schedstat") >> t.ns)) continue;
    std::getline(std::ifstream(task + "/comm"), t.name);
    out[tid] = t;
  }
  closedir(d);
  return out;
}

long long clockNs(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}
// CPU time of the whole process, threads that ended included.
long long processNs() { return clockNs(CLOCK_PROCESS_CPUTIME_ID); }
long long threadNs() { return clockNs(CLOCK_THREAD_CPUTIME_ID); }

std::vector<scansim::Sheet> sheets(const Geometry &device, unsigned n) {
  std::vector<scansim::Sheet> out;
  for (unsigned i = 0; i < n; ++i)
    out.push_back({scansim::SheetSide::picture(device.PixelNum, device.LineNum, 3, 11 + i % 4), {}});
  return out;
}

struct ProgramRun {
  double seconds = 0;
  int pages = 0;
  double scanThreadMs = 0, saveMs = 0, driverMs = 0, scannerMs = 0, otherMs = 0;  // per page
  std::string threads;  // each thread: name, new or not, ms
  std::vector<uint8_t> window;
  unsigned transfer = 0;
};

// The program's scan of a full feeder, as the scan action runs it: the scan
// thread reads every page over SANE and hands it to the page savers.
ProgramRun runProgram(scansim::Device &dev, const std::vector<scansim::Sheet> &load, const QString &folder) {
  ProgramRun r;
  if (sane_open(kDeviceName.c_str(), &device) != SANE_STATUS_GOOD) {
    std::fprintf(stderr, "sane_open %s failed\n", kDeviceName.c_str());
    return r;
  }
  for (const auto &o : kOptions)
    if (saneoption::setByName(device, o[0], o[1]) != SANE_STATUS_GOOD) std::fprintf(stderr, "option %s refused\n", o[0]);
  dev.loadSheets(load);
  dev.clearTranscript();
  m_file_path = folder + '/';
  pagedb::removeDatabase();
  CScan scan;
  CSaveImage saver;
  QString prefix = QStringLiteral("IMAGE");
  saver.SetFilenameFormat(prefix, true, false, 4, false);
  saver.setresolution(300);
  saver.setfiletype(0);
  scan.setfiletype(0);
  saver.start();
  scan.start();
  // The threads there before the scan: the scan thread and the saving
  // thread (named by Qt), the page savers it started (named after it), the
  // emulated scanner's, libusb's and GLib's, and this one.
  QThread::msleep(100);
  const std::map<long, Thread> before = threadsNow();
  const long long processBefore = processNs();
  QElapsedTimer timer;
  timer.start();
  scan_busy = true;
  scan.requestScan();
  while (scan_busy) QThread::msleep(5);
  r.seconds = timer.nsecsElapsed() / 1e9;
  const long long processUsed = processNs() - processBefore;
  const std::map<long, Thread> after = threadsNow();
  scan.finish();
  saver.stop();
  saver.wait();
  sane_close(device);
  device = nullptr;
  r.pages = QDir(folder).entryList({"*.jpg"}, QDir::Files).size();
  // The driver's threads (the I/O, read-out and worker threads of the job)
  // have ended with the job: theirs is the time no thread of before has
  // used, with the scan thread's short buffer-stocking thread.
  double ms[5] = {};
  enum { ScanThread, Save, Driver, Scanner, Other };
  const long self = static_cast<long>(gettid());
  double known = 0;
  for (const auto &[tid, t] : after) {
    auto it = before.find(tid);
    const bool old = it != before.end();
    const double used = (t.ns - (old ? it->second.ns : 0)) / 1e6;
    known += used;
    int kind = Other;
    if (t.name == "CScan")
      kind = old ? ScanThread : Driver;
    else if (t.name == "CSaveImage")
      kind = Save;
    else if (tid != self && old && t.name == program_invocation_short_name)
      kind = Scanner;
    ms[kind] += used;
    char line[96];
    std::snprintf(line, sizeof line, "  %ld %s%s %.1f ms\n", tid, t.name.c_str(), old ? "" : " (new)", used);
    r.threads += line;
  }
  ms[Driver] += std::max(0.0, processUsed / 1e6 - known);
  const double n = std::max(r.pages, 1);
  r.scanThreadMs = ms[ScanThread] / n;
  r.saveMs = ms[Save] / n;
  r.driverMs = ms[Driver] / n;
  r.scannerMs = ms[Scanner] / n;
  r.otherMs = ms[Other] / n;
  r.window = dev.window();
  for (const scansim::Record &rec : dev.transcript())
    if (IsImageRead(rec.block)) r.transfer = std::max(r.transfer, ReadLength(rec.block));
  dev.clearTranscript();
  return r;
}

// One sheet by the driver's transport: RESERVE UNIT (generation 1: and
// SCAN), image READs of `buffer`'s size to the end of the page, RELEASE UNIT
// (generation 1: and the feeder check).
bool transportSheet(IoObject *io, std::vector<uint8_t> &buffer) {
  const unsigned size = static_cast<unsigned>(buffer.size());
  unsigned got = 0;
#if LLD_GEN == 1
  if (!io->ReserveUnit() || !io->StartScan(true, false)) return false;
  while (io->ReadImage(buffer.data(), nullptr, size, 0, &got)) {
  }
  uint8_t feeder = 0;
  return io->GetLongStatus() == 2022 && io->ReleaseUnit(0) && io->MediaCheck(0, 1, &feeder);
#else
  if (!io->ReserveUnit(0)) return false;
  while (io->ReadImage(nullptr, buffer.data(), nullptr, size, 0, &got)) {
  }
  const long status = io->GetStatus();
  return (status == QX_END_OF_PAGE || status == QX_END_OF_STACK) && io->ReleaseUnit(0);
#endif
}

// The transport alone: the driver's USB transport over real libusb, the
// engine's window, then the sheets. Seconds, 0 on failure; the reading
// thread's CPU in *cpuMs.
double runTransport(scansim::Device &dev, const std::vector<scansim::Sheet> &load, const ProgramRun &program,
                    unsigned *pages, double *cpuMs) {
  dev.loadSheets(load);
  dev.clearTranscript();
  *pages = 0;
  QxDrvDeviceInformation *records = nullptr;
  unsigned count = 0;
  if (!CUsbIO::GetDeviceList(&records, &count)) return 0;
  IoObject *io = nullptr;
  for (unsigned i = 0; i < count && !io; ++i)
    if (records[i].Id.usb.wVendorId == kSystem.vendorId && records[i].Id.usb.wProductId == kSystem.productId)
      io = CUsbIO::Create(&records[i]);
  delete[] records;
  if (!io) return 0;
  std::vector<uint8_t> window = program.window;
  std::vector<uint8_t> buffer(program.transfer);
  const auto start = Clock::now();
  const long long cpuBefore = threadNs();
  bool ok = io->SetWindow(window.data(), static_cast<unsigned>(window.size()));
  while (ok && dev.sheetsLeft() > 0) {
    ok = transportSheet(io, buffer);
    *pages += ok;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *cpuMs = (threadNs() - cpuBefore) / 1e6;
  io->TerminateDevice();
  delete io;
  dev.clearTranscript();
  return ok ? seconds : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (!scansim::UmockdevBus::inMockEnvironment()) {
    std::vector<char *> args{const_cast<char *>("umockdev-wrapper")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("umockdev-wrapper");
    return 2;
  }
  unsigned count = 20;
  double rate = 37.5;
  bool threads = false, smoke = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--generation=1") == 0 && LLD_GEN != 1) {
      // The same bench built against generation 1, beside this one.
      const std::string self = argv[0], sibling = self.substr(0, self.rfind('/') + 1) + "backend1_bench";
      std::vector<char *> args{const_cast<char *>(sibling.c_str())};
      for (int j = 1; j < argc; ++j)
        if (j != i) args.push_back(argv[j]);
      args.push_back(nullptr);
      execv(args[0], args.data());
      std::perror(args[0]);
      return 2;
    } else if (std::strcmp(argv[i], "--threads") == 0)
      threads = true;
    else if (std::strcmp(argv[i], "--smoke") == 0)
      smoke = true;
    else if (std::strncmp(argv[i], "--rate=", 7) == 0)
      rate = std::atof(argv[i] + 7);
    else
      count = static_cast<unsigned>(std::max(1, std::atoi(argv[i])));
  }
  if (smoke) count = 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QTemporaryDir scratch;
  const QString root = scratch.path();
  for (const char *dir : {"/home", "/pages", "/runtime"}) QDir().mkpath(root + dir);
  QFile::setPermissions(root + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  setenv("HOME", (root + "/home").toLocal8Bit().constData(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/runtime").toLocal8Bit().constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv(DRIVER_VARIABLE, DRIVER_LIBRARY, 0);
  sanetest::writeConfig((root + "/sane").toStdString(), {kSystem.backend});
  sanetest::useConfig((root + "/sane").toStdString());
  QApplication app(argc, argv);
  fillToneTables();

  scansim::Device dev(kSystem.generation);
  PrepareScanner(dev);
  dev.keepDataIn(false);  // the command blocks tell the transfer size
  scansim::ScanSetup setup;
  setup.bytesPerSecond = rate * 1e6;
  dev.setScanSetup(setup);
  scansim::UmockdevBus bus;
  bus.add(dev, {kSystem.vendorId, kSystem.productId, "SIM1", kSystem.vendor, kSystem.model});

  RegisteredModel model(kBench);
  const Geometry dp = model.device();
  const std::vector<scansim::Sheet> load = sheets(dp, count);
  const double pageMb = dp.bytes() / 1e6;

  SANE_Int version;
  if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) return 1;
  const ProgramRun p = runProgram(dev, load, root + "/pages");
  sane_exit();
  if (p.pages != int(count) || p.transfer == 0) {
    std::printf("program run FAILED: %d of %u pages\n", p.pages, count);
    return 1;
  }
  unsigned transportPages = 0;
  double transportCpu = 0;
  const double t = runTransport(dev, load, p, &transportPages, &transportCpu);
  if (t <= 0 || transportPages != count) {
    std::printf("transport run FAILED: %u of %u pages\n", transportPages, count);
    return 1;
  }
  if (smoke) {
    std::printf("SMOKE PASS\n");
    return 0;
  }
  // What the emulated link itself moves, unthrottled.
  setup.bytesPerSecond = 0;
  dev.setScanSetup(setup);
  unsigned ceilingPages = 0;
  double ceilingCpu = 0;
  const double ceiling = runTransport(dev, load, p, &ceilingPages, &ceilingCpu);
  const double ours = p.pages * 60.0 / p.seconds, peer = transportPages * 60.0 / t;
  const double ratio = ours / peer;
  std::printf("%u sheets, 300 dpi colour 148 x 200 mm (device page %u x %u, %.1f MB), JPEG pages, link %.1f MB/s "
              "(unthrottled the emulated link moves %.1f MB/s), transfer %u bytes\n",
              count, dp.PixelNum, dp.LineNum, pageMb, rate, ceiling > 0 ? ceilingPages * pageMb / ceiling : 0.0,
              p.transfer);
  std::printf("program over SANE/%s/libusb %.1f pages/min, transport alone %.1f pages/min, ratio %.3f (target %.1f) "
              "%s\n",
              kSystem.backend, ours, peer, ratio, kTarget, ratio >= kTarget ? "PASS" : "FAIL");
  std::printf("CPU ms per page: scan thread %.1f, page savers %.1f, driver threads %.1f (the transport alone's "
              "reading thread %.1f), emulated scanner %.1f, other %.1f\n",
              p.scanThreadMs, p.saveMs, p.driverMs, transportCpu / transportPages, p.scannerMs, p.otherMs);
  if (threads) std::printf("threads of the program run:\n%s", p.threads.c_str());
  return ratio >= kTarget ? 0 : 1;
}
