// The whole system: the program's device search, option push, scan thread,
// page saver and page database over SANE, the lld2 backend, liblld2.so and
// real libusb, against the emulated scanner on umockdev's bus.
#include "ModelFixture.h"
#include "csaveimage.h"
#include "cscan.h"
#include "csimplethread.h"
#include "globals.h"
#include "pagedb.h"
#include "saneoption.h"
#include "sane_env.h"
#include "SimScanner.h"
#include "scanner_sim.h"
#include "schedule.h"
#include "umockdev_bus.h"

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

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Readable QStrings in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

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
bool waitUntil(const std::function<bool()> &pred) {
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

QString backendLog() { return qEnvironmentVariableIsSet("SANELLD2_KEEP") ? qEnvironmentVariable("SANELLD2_KEEP") : scratch() + QStringLiteral("/lld2-calls.log"); }

QStringList callLog() {
  QFile f(backendLog());
  f.open(QIODevice::ReadOnly);
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}


class SystemTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!scansim::UmockdevBus::inMockEnvironment()) {
      if (std::getenv("CI")) FAIL() << "not under umockdev-wrapper";
      GTEST_SKIP() << "not under umockdev-wrapper";
    }
    dev = new scansim::Device(scansim::Generation::Two);
    dev->setInquiry(SimInquiry());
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

// ---- Scans through the program -----------------------------------------------

const char kModel[] = LLD2_MODEL_CLASS;
QString today() { return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")); }

// A scan's settings as the settings dialog pushes them: 1.28 inches wide,
// `inches` long.
struct Settings {
  const char *mode;  // "Gray" or "Color"
  int dpi;
  const char *source = "ADF Front";
  double inches = 1.0;
};

void push(const Settings &s) {
  const QByteArray values[][2] = {{"mode", s.mode},
                                  {"source", s.source},
                                  {"resolution", QByteArray::number(s.dpi)},
                                  {"br-x", "32.512"},
                                  {"br-y", QByteArray::number(s.inches * 25.4, 'f', 3)}};
  for (const auto &v : values)
    EXPECT_EQ(saneoption::setByName(device, v[0].constData(), v[1].constData()), SANE_STATUS_GOOD) << v[0].constData();
}

// The record the backend hands the driver for these settings.
SCANPARAMETER_UNION Record(const Settings &s) {
  const bool colour = std::strcmp(s.mode, "Color") == 0;
  SCANPARAMETER_UNION p{};
  p.Version = 200;
  p.Size = sizeof p;
  p.BaseRes = 300;  // the emulated scanner's
  p.XRes = p.YRes = static_cast<uint16_t>(s.dpi);
  p.Width = 384;
  p.PixelNum = static_cast<uint32_t>(std::lround(1.28 * s.dpi));
  p.Length = static_cast<int32_t>(std::lround(s.inches * 300));
  p.LineNum = static_cast<uint32_t>(std::lround(s.inches * s.dpi));
  p.ScanMode = colour ? kScanColor : kScanGray;
  p.BitsPerPixel = colour ? 24 : 8;
  p.BytesPerLine = p.PixelNum * (colour ? 3 : 1);
  p.ScanMethod = std::strcmp(s.source, "ADF Duplex") == 0 ? kMethodFeederDuplex : kMethodFeederFront;
  p.Brightness = p.Contrast = p.Threshold = 128;
  p.CtrlMode = kCtrlFixedLength;
  return p;
}

// The registered model for a scan: the device's page and the caller's page
// that its stage chain makes of it.
struct Model {
  explicit Model(const Settings &s) : t(kModel, SimInquiry()), request(Record(s)) { t.Transform(request); }
  const SCANPARAMETER_UNION &device() const { return t.Device(); }
  size_t sideBytes() const { return size_t(device().BytesPerLine) * device().LineNum; }
  // The caller's page of a device side (0 front, 1 rear), run through the
  // chain in blocks of whole lines as the image-process thread runs it.
  std::vector<uint8_t> page(const std::vector<uint8_t> &raw, unsigned side) {
    unsigned count = 0;
    CImageProcess_InitializeParameter *list = nullptr;
    t.model->GetImageProcessVariable(side, &count, &list);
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
    out.resize(size_t(request.BytesPerLine) * request.LineNum);
    return out;
  }
  ModelUnderTest t;
  SCANPARAMETER_UNION request;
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
    while (settle.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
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

std::vector<PageRow> rows() {
  pagedb::Connection db;
  return pagedb::allRows(db.get());
}

// The page file's pixels: RGB, rows from the top.
std::vector<uint8_t> filePixels(const QString &path, unsigned *width = nullptr, unsigned *height = nullptr) {
  const QByteArray name = QFile::encodeName(path);
  FIBITMAP *bitmap = FreeImage_Load(FreeImage_GetFileType(name.constData()), name.constData());
  if (!bitmap) return {};
  FIBITMAP *rgb = FreeImage_ConvertTo24Bits(bitmap);
  FreeImage_Unload(bitmap);
  const unsigned w = FreeImage_GetWidth(rgb), h = FreeImage_GetHeight(rgb);
  std::vector<uint8_t> out;
  out.reserve(size_t(w) * h * 3);
  for (unsigned y = 0; y < h; ++y) {
    const BYTE *line = FreeImage_GetScanLine(rgb, h - 1 - y);
    for (unsigned x = 0; x < w; ++x) {
      out.push_back(line[3 * x + FI_RGBA_RED]);
      out.push_back(line[3 * x + FI_RGBA_GREEN]);
      out.push_back(line[3 * x + FI_RGBA_BLUE]);
    }
  }
  FreeImage_Unload(rgb);
  if (width) *width = w;
  if (height) *height = h;
  return out;
}

// The pixels of a page file the program writes of a caller page (gray or RGB).
std::vector<uint8_t> savedPixels(std::vector<uint8_t> page, const SCANPARAMETER_UNION &r, const QByteArray &type) {
  SANE_Parameters p{};
  p.format = r.BitsPerPixel == 24 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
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
std::string firstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  if (a.size() != b.size()) return "size " + std::to_string(a.size()) + "/" + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + "/" + std::to_string(b[i]);
  return "";
}

class ProgramScan : public SystemTest {
protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (!bus) return;
    QDir(QString::fromLocal8Bit(qgetenv("HOME"))).removeRecursively();
    QDir().mkpath(QString::fromLocal8Bit(qgetenv("HOME")));
    m_file_path = QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/pages/");
    pagedb::removeDatabase();
    page_to_scan = 0;
    cancel_scan = false;
    current_model = "MX-1";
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
  static QStringList names(int n, const char *ext) {
    QStringList out;
    for (int i = 1; i <= n; ++i) out << QStringLiteral("IMAGE-%1-%2.%3").arg(today()).arg(i, 4, 10, QChar('0')).arg(ext);
    return out;
  }
};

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
  EXPECT_TRUE(calls.contains(QStringLiteral("sane_read -> %1").arg(SANE_STATUS_JAMMED))) << calls.join('\n').toStdString();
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
