// The whole system under test: the program's scan code over SANE, a stand-in
// backend, its driver library and real libusb against the emulated scanner on
// umockdev's bus, for the driver generation the test is built against
// (SystemGeneration.h). Shared by the tests that drive it: one process each.
#pragma once

#include "SystemGeneration.h"
#include "csaveimage.h"
#include "cscan.h"
#include "csimplethread.h"
#include "globals.h"
#include "pagedb.h"
#include "saneoption.h"
#include "sane_env.h"
#include "scanner_sim.h"
#include "schedule.h"
#include "MockedUsb.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#if defined(SCAN_ASAN)
#include <sanitizer/lsan_interface.h>
#endif
#include <memory>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// HOME, SCANAPP_ROOT, Qt's runtime folder and the SANE configuration in a
// temporary folder; one QApplication for the whole program. Leaks are looked
// for while it still lives: Qt's offscreen platform leaves its screen to the
// process's end.
QTemporaryDir *g_scratch = nullptr;

inline QString scratch() { return g_scratch->path(); }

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
    sanetest::writeConfig(sane, {kSystem.backend});
    sanetest::useConfig(sane);
    static int argc = 1;
    static char name[] = "scanapp";
    static char *argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete g_scratch;
    g_scratch = nullptr;
#if defined(SCAN_ASAN)
    __lsan_do_leak_check();
#endif
  }
  static QApplication *app;
};
QApplication *Environment::app = nullptr;
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new Environment);

// Spins the event loop until pred holds; false after two minutes.
inline bool waitUntil(const std::function<bool()> &pred) {
  for (int i = 0; i < 12000; ++i) {
    if (pred()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(10);
  }
  return pred();
}

const std::string kDeviceIdText = SystemDeviceId(kSystem);
const std::string kDeviceNameText = std::string(kSystem.backend) + ":" + kDeviceIdText;
const char *const kDeviceId = kDeviceIdText.c_str();      // the driver's
const char *const kDeviceName = kDeviceNameText.c_str();  // SANE's

// The backend's call log; SANELLD_KEEP names a file that outlives the test.
inline QString backendLog() {
  return qEnvironmentVariableIsSet("SANELLD_KEEP") ? qEnvironmentVariable("SANELLD_KEEP")
                                                   : scratch() + QStringLiteral("/calls.log");
}

inline QStringList callLog() {
  QFile f(backendLog());
  f.open(QIODevice::ReadOnly);
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}


// What the program's device search reports: each device's name and model.
inline QStringList searchDevices() {
  CSimpleThread search;
  QStringList found;
  QObject::connect(&search, &CSimpleThread::senddev, &search,
                   [&found](QString name, QString model) { found << name + ' ' + model; }, Qt::DirectConnection);
  search.start();
  EXPECT_TRUE(search.wait(60000));
  return found;
}

class SystemTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    REQUIRE_MOCKED_USB();
    dev = new scansim::Device(kSystem.generation);
    PrepareScanner(*dev);
    bus = new scansim::UmockdevBus;
    slot = bus->add(*dev, {kSystem.vendorId, kSystem.productId, "SIM1", kSystem.vendor, kSystem.model});
    setenv(kSystem.logVariable, backendLog().toLocal8Bit().constData(), 1);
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

inline QString today() { return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")); }

inline void push(const Settings &s) {
  const QByteArray values[][2] = {{"mode", s.mode},
                                  {"source", s.source},
                                  {"resolution", QByteArray::number(s.dpi)},
                                  {"br-x", QByteArray::number(s.width * 25.4, 'f', 3)},
                                  {"br-y", QByteArray::number(s.inches * 25.4, 'f', 3)}};
  for (const auto &v : values)
    EXPECT_EQ(saneoption::setByName(device, v[0].constData(), v[1].constData()), SANE_STATUS_GOOD) << v[0].constData();
}

// The registered model for a scan: the device's page and the caller's page
// that its stage chain makes of it.
struct Model {
  explicit Model(const Settings &s) : m(s), request(m.caller()) {}
  Geometry device() const { return m.device(); }
  size_t sideBytes() const { return device().bytes(); }
  // The caller's page of a device side (0 front, 1 rear), run through the
  // chain in blocks of whole lines as the image-process thread runs it; a
  // shorter side is filled up with `pad`.
  std::vector<uint8_t> page(const std::vector<uint8_t> &raw, unsigned side, uint8_t pad = 0) {
    unsigned count = 0;
    CImageProcess_InitializeParameter *list = nullptr;
    m.scanner().GetImageProcessVariable(side, &count, &list);
    CImageProcess chain;
    EXPECT_TRUE(chain.Initialize(count, list));
    EXPECT_TRUE(chain.Reset());
    std::vector<uint8_t> in = raw, out;
    const size_t block = device().BytesPerLine * size_t(32);
    for (size_t at = 0; at < in.size(); at += block) {
      uint8_t *result = nullptr;
      uint32_t size = 0;
      EXPECT_TRUE(chain.Process(in.data() + at, static_cast<uint32_t>(std::min(block, in.size() - at)), &result, &size));
      out.insert(out.end(), result, result + size);
    }
    out.resize(request.bytes(), pad);
    return out;
  }
  RegisteredModel m;
  Geometry request;
};

struct Saved {
  int index;
  QString path;
  bool first;
};

// The program's scan and page-saving threads with the scan-progress dialog
// connected as the main window connects them; message boxes are recorded and
// closed. The settings are pushed again when the scan thread re-opens the
// scanner.
class Program {
public:
  Program(const char *fileType, const Settings &settings) : settings_(settings) {
    const int type = std::strcmp(fileType, "bmp") == 0 ? 1 : 0;
    saver.setrmgray(false);
    saver.setfiletype(type);
    scan.setfiletype(type);
    QObject::connect(&saver, &CSaveImage::scanAPage, &schedule,
                     [this](int index, QString path, bool first) { saved.push_back({index, path, first}); });
    QObject::connect(&scan, &CScan::sign_scanNum, &schedule, [this](int n) {
      counts << n;
      if (n == cancelAt) schedule.findChild<QPushButton *>(QStringLiteral("pushButton_2"))->click();
    });
    QObject::connect(&scan, SIGNAL(test_progress(bool)), &schedule, SLOT(test_view_progress(bool)));
    QObject::connect(&scan, SIGNAL(sign_scanNum(int)), &schedule, SLOT(solt_scanNum(int)));
    for (const char *name : {"jammed", "no_docs", "cover_open", "io_error", "cancelled", "inval", "no_mem",
                             "device_busy", "unsupported", "eof", "access_denied"}) {
      const QByteArray signal = QByteArray::number(QSIGNAL_CODE) + "sane_status_" + name + "()";
      const QByteArray slot = QByteArray::number(QSLOT_CODE) + "solt_sane_status_" + name + "()";
      QObject::connect(&scan, signal.constData(), &schedule, slot.constData());
    }
    QObject::connect(
        &scan, &CScan::mopendevice, &scan,
        [this](const char *, QString) {
          ++reopened;
          push(settings_);
          reopendev = true;
        },
        Qt::DirectConnection);
    QObject::connect(&answer, &QTimer::timeout, [this] {
      // The finished view of a scan that ended normally is closed with "确定".
      if (schedule.isVisible() && schedule.findChild<QWidget *>(QStringLiteral("scanend"))->isVisible() &&
          !scan_busy) {
        shownCount = schedule.findChild<QLabel *>(QStringLiteral("label_2"))->text();
        schedule.findChild<QPushButton *>(QStringLiteral("pushButton"))->click();
        return;
      }
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      messages << box->text();
      box->accept();
    });
    answer.start(20);
    saver.start();
    scan.start();
  }
  ~Program() {
    scan.finish();
    saver.stop();
    saver.wait();
  }

  // One scan appended to the list, as the scan action starts it; returns
  // once the scan thread is idle and every message was answered.
  void run() {
    QString prefix = QStringLiteral("IMAGE");
    saver.SetFilenameFormat(prefix, true, false, 4, false);
    saver.setCurrentIndex(-1);
    saver.setScanMode(SCAN_APPEND_END);
    resolution_cur = settings_.dpi;
    scan_busy = true;
    scan.requestScan();
    ASSERT_TRUE(waitUntil([] { return !scan_busy && !QApplication::activeModalWidget(); }));
    QElapsedTimer settle;  // queued signals of the last page
    settle.start();
    while (settle.elapsed() < 200) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
    }
  }

  CScan scan;
  CSaveImage saver;
  Schedule schedule;
  std::vector<Saved> saved;
  QList<int> counts;
  QStringList messages;
  QString shownCount;  // the count of the finished view, when it came
  int cancelAt = 0;
  int reopened = 0;

private:
  Settings settings_;
  QTimer answer;
};

inline std::vector<PageRow> rows() {
  pagedb::Connection db;
  return pagedb::allRows(db.get());
}

// The page file's pixels: RGB, rows from the top.
inline std::vector<uint8_t> filePixels(const QString &path, unsigned *width = nullptr, unsigned *height = nullptr) {
  const QByteArray name = QFile::encodeName(path);
  FIBITMAP *bitmap = FreeImage_Load(FreeImage_GetFileType(name.constData()), name.constData());
  if (!bitmap) return {};
  FIBITMAP *rgb = FreeImage_ConvertTo24Bits(bitmap);
  FreeImage_Unload(bitmap);
  const unsigned w = FreeImage_GetWidth(rgb), h = FreeImage_GetHeight(rgb);
  std::vector<uint8_t> out(size_t(w) * h * 3);
  uint8_t *o = out.data();
  for (unsigned y = 0; y < h; ++y) {
    const BYTE *line = FreeImage_GetScanLine(rgb, h - 1 - y);
    for (unsigned x = 0; x < w; ++x, o += 3, line += 3) {
      o[0] = line[FI_RGBA_RED];
      o[1] = line[FI_RGBA_GREEN];
      o[2] = line[FI_RGBA_BLUE];
    }
  }
  FreeImage_Unload(rgb);
  if (width) *width = w;
  if (height) *height = h;
  return out;
}

// The pixels of a page file the program writes of a caller page (gray or RGB).
inline std::vector<uint8_t> savedPixels(std::vector<uint8_t> page, const Geometry &r, const QByteArray &type) {
  SANE_Parameters p{};
  p.format = r.colour ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.last_frame = SANE_TRUE;
  p.depth = 8;
  p.pixels_per_line = static_cast<SANE_Int>(r.PixelNum);
  p.lines = static_cast<SANE_Int>(r.LineNum);
  p.bytes_per_line = static_cast<SANE_Int>(r.BytesPerLine);
  PageConversion how;
  how.rmgray = false;
  how.extension = type;
  FIBITMAP *bitmap = convertPage(p, page.data(), page.size(), how);
  EncodedImage encoded;
  EXPECT_TRUE(encodeBitmap(bitmap, type, &encoded));
  FreeImage_Unload(bitmap);
  const QString path = scratch() + QStringLiteral("/expected.") + QString::fromLatin1(type);
  QFile out(path);
  EXPECT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(reinterpret_cast<const char *>(encoded.bytes), static_cast<qint64>(encoded.size));
  out.close();
  return filePixels(path);
}

// Where two pages first differ, as "size a/b" or "byte n: a/b"; "" when equal.
inline std::string firstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  if (a.size() != b.size()) return "size " + std::to_string(a.size()) + "/" + std::to_string(b.size());
  if (a == b) return "";
  const size_t i = size_t(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
  return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + "/" + std::to_string(b[i]);
}

// `count` sheets of noise for the model's page, from `seed`; their pages go
// to `pages`.
inline std::vector<scansim::Sheet> noiseSheets(Model &model, uint32_t count, uint32_t seed,
                                               std::vector<std::vector<uint8_t>> *pages) {
  std::vector<scansim::Sheet> sheets;
  for (uint32_t i = 0; i < count; ++i) {
    sheets.push_back({scansim::SheetSide::noise(model.sideBytes(), seed + i), {}});
    pages->push_back(model.page(sheets.back().front.samples, 0));
  }
  return sheets;
}

class ProgramScan : public SystemTest {
protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (!bus) return;
    QDir(QString::fromLocal8Bit(qgetenv("HOME"))).removeRecursively();
    QDir().mkpath(QString::fromLocal8Bit(qgetenv("HOME")));
    m_day = today();
    m_file_path = QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/pages/");
    pagedb::removeDatabase();
    page_to_scan = 0;
    cancel_scan = false;
    current_model = kSystem.model;
    CSaveImage::threads = 3;
    dev->clearFaults();
    dev->setScanSetup({});
    if (!device) {
      ASSERT_EQ(sane_open(kDeviceName, &device), SANE_STATUS_GOOD);
    }
  }
  QStringList pageFiles() {
    QStringList files = QDir(m_file_path).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    files.removeAll(QStringLiteral("scanimage.db"));
    return files;
  }
  // The names of pages 1..n. The program dates each page as it saves it: a
  // scan that runs past midnight names its later pages by the next day.
  QStringList names(int n, const char *ext) {
    const QStringList files = pageFiles();
    QStringList out;
    for (int i = 1; i <= n; ++i) {
      QString name;
      for (const QString &day : {m_day, today()}) {
        name = QStringLiteral("IMAGE-%1-%2.%3").arg(day).arg(i, 4, 10, QChar('0')).arg(ext);
        if (files.contains(name)) break;
      }
      out << name;
    }
    return out;
  }
  QString m_day;
};

}  // namespace
