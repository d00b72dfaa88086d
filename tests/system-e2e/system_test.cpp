// The whole system: the program's device search, option push, scan thread,
// page saver and page database over SANE, the lld2 backend, liblld2.so and
// real libusb, against the emulated scanner on umockdev's bus.
#include "csimplethread.h"
#include "globals.h"
#include "saneoption.h"
#include "sane_env.h"
#include "scanner_sim.h"
#include "umockdev_bus.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>
#include <functional>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <memory>
#include <string>
#include <vector>

namespace {

// HOME, SCANAPP_ROOT, Qt's runtime folder and the SANE configuration in a
// temporary folder; one QApplication for the whole program. Leaks are looked
// for while it still lives: Qt's offscreen platform leaves its screen to the
// process's end.
QTemporaryDir *g_scratch = nullptr;

QString scratch() { return g_scratch->path(); }

class Environment : public testing::Environment {
public:
  void SetUp() override {
    g_scratch = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/system-e2e-XXXXXX"));
    const QString base = scratch();
    for (const char *dir : {"/home", "/root", "/runtime"}) QDir().mkpath(base + dir);
    QFile::setPermissions(base + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setenv("HOME", (base + "/home").toLocal8Bit().constData(), 1);
    setenv("SCANAPP_ROOT", (base + "/root").toLocal8Bit().constData(), 1);
    setenv("XDG_RUNTIME_DIR", (base + "/runtime").toLocal8Bit().constData(), 1);
    const std::string sane = (base + "/sane").toStdString();
    sanetest::writeConfig(sane, {"lld2"});
    sanetest::useConfig(sane);
    static int argc = 1;
    static char name[] = "scanapp";
    static char *argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete g_scratch;
    g_scratch = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
  }
  static QApplication *app;
};
QApplication *Environment::app = nullptr;
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new Environment);

// Spins the event loop until pred holds; false after two minutes.
[[maybe_unused]] bool waitUntil(const std::function<bool()> &pred) {
  for (int i = 0; i < 12000; ++i) {
    if (pred()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(10);
  }
  return pred();
}

constexpr uint16_t kVendorId = 0x3216, kProductId = 0xE101;
const char kDeviceId[] = "usb:0x3216:0xE101:SIM1";  // the driver's
const char kDeviceName[] = "lld2:usb:0x3216:0xE101:SIM1";  // SANE's

QString backendLog() { return scratch() + QStringLiteral("/lld2-calls.log"); }

QStringList callLog() {
  QFile f(backendLog());
  f.open(QIODevice::ReadOnly);
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

// The emulated scanner: gray, colour and lineart up to 600 dpi from every
// paper path, its maker and model in the inquiry texts.
scansim::InquiryRecord Inquiry() {
  scansim::InquiryRecord r;
  r.capabilities(0x0003BF)
      .fill(54, {0x00, 0xFC, 0x30, 0x00})
      .fill(58, {0x02, 0x58, 0x02, 0x58, 0x04, 0xB0})
      .minResolution(50)
      .text(1, 200, "Brennic Ltd")
      .text(2, 220, "MX-1")
      .text(3, 240, "sheetfed scanner");
  return r;
}

class SystemTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!scansim::UmockdevBus::inMockEnvironment()) {
      if (std::getenv("CI")) FAIL() << "not under umockdev-wrapper";
      GTEST_SKIP() << "not under umockdev-wrapper";
    }
    dev = new scansim::Device(scansim::Generation::Two);
    dev->setInquiry(Inquiry());
    bus = new scansim::UmockdevBus;
    slot = bus->add(*dev, {kVendorId, kProductId, "SIM1"});
    setenv("SANELLD2_LOG", backendLog().toLocal8Bit().constData(), 1);
    SANE_Int version;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
  }
  static void TearDownTestSuite() {
    if (device) sane_close(device);
    device = nullptr;
    if (bus) sane_exit();  // ends the driver's libusb before the bus goes
    delete bus;
    delete dev;
    bus = nullptr;
    dev = nullptr;
  }
  void SetUp() override {
    if (!bus) GTEST_SKIP();
    QFile::remove(backendLog());
  }

  static scansim::Device *dev;
  static scansim::UmockdevBus *bus;
  static size_t slot;
};

scansim::Device *SystemTest::dev = nullptr;
scansim::UmockdevBus *SystemTest::bus = nullptr;
size_t SystemTest::slot = 0;

TEST_F(SystemTest, TheDeviceSearchFindsTheScannerAndItsOptionsTakeThePush) {
  // The program's device search lists the scanner by its model.
  CSimpleThread search;
  QStringList found;
  QObject::connect(&search, &CSimpleThread::senddev, &search,
                   [&found](QString name, QString model) { found << name + ' ' + model; }, Qt::DirectConnection);
  search.start();
  ASSERT_TRUE(search.wait(60000));
  EXPECT_EQ(found, QStringList{QStringLiteral("%1 MX-1").arg(kDeviceName)});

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

}  // namespace
