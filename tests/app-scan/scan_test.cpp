// Scans through the main window, the scan and page-saving threads and the
// scan progress dialog: SANE's test backend for pages, the fake backend for
// sane_start statuses and the re-open after an I/O error.
#include "FatImage.h"
#include "ScopedMount.h"
#include "csaveimage.h"
#include "cscan.h"
#include "globals.h"
#include "pagedb.h"
#include "sane_env.h"
#include "sane_options.h"
#include "scaner.h"
#include "schedule.h"
#include "testkit.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextStream>
#include <QThread>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

using testkit::Script;
using testkit::waitUntil;

// From failing_threads.cpp; missing from the builds that leave it out.
extern "C" __attribute__((weak)) int failThreadsOffTheMainThread(bool on);

namespace {

QString home() { return QString::fromLocal8Bit(qgetenv("HOME")); }
QString logFile() { return testkit::scratch() + QStringLiteral("/sane-calls.log"); }
QString today() { return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")); }

QStringList callLog() {
  QFile f(logFile());
  f.open(QIODevice::ReadOnly);
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

struct Saved {
  int index;
  QString path;
  bool first;
};

class ScanTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    sanetest::writeConfig((testkit::scratch() + QStringLiteral("/sane")).toStdString(), {"test", "fakescan"});
    SANE_Int version;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
  }
  static void TearDownTestSuite() { sane_exit(); }

  void SetUp() override {
    QDir(appPath("/")).removeRecursively();
    QDir(home()).removeRecursively();
    QDir().mkpath(home());
    QFile::remove(logFile());
    setenv("FAKESANE_LOG", logFile().toLocal8Bit().constData(), 1);
    setenv("FAKESANE_DEVICES", "dev,Brennic Ltd,MX-1", 1);
    unsetenv("FAKESANE_START");
    unsetenv("FAKESANE_READ_HANG");
    for (const char *v : {"FAKESANE_CANCEL_HOLD", "FAKESANE_CANCEL_GATE", "FAKESANE_CANCEL_EOF", "FAKESANE_PAGE",
                          "FAKESANE_READ_PACE", "FAKESANE_START_GATE", "FAKESANE_PAGE_END"})
      unsetenv(v);
    page_to_scan = 0;
    cancel_scan = false;
    current_model = "MX-1";
    // Several saving threads whatever the machine.
    CSaveImage::threads = 4;
    openWindow();
  }
  void openWindow() {
    window = std::make_unique<scaner>(nullptr);
    QObject::connect(window->m_saveImage, &CSaveImage::scanAPage, window.get(),
                     [this](int index, QString path, bool first) { saved.push_back({index, path, first}); });
    QObject::connect(window->m_scan, &CScan::sign_scanNum, window.get(), [this](int n) { lastCount = n; });
  }
  void TearDown() override {
    window.reset();
    closeDevice();
  }

  void closeDevice() {
    if (device) sane_close(device);
    device = nullptr;
  }
  // SANE's test backend with its feeder of ten pages.
  void openFeeder(const scantest::Options &extra = {}) {
    closeDevice();
    ASSERT_EQ(sane_open("test:0", &device), SANE_STATUS_GOOD);
    scantest::Options options = {{"source", "Automatic Document Feeder"}, {"mode", "Gray"},
                                 {"depth", "8"},                          {"resolution", "25"},
                                 {"test-picture", "Color pattern"},       {"hand-scanner", "no"}};
    options.insert(options.end(), extra.begin(), extra.end());
    ASSERT_TRUE(scantest::setOptions(device, options));
  }
  // Each test gives its own script: the fake counts its calls again only when
  // the script changes.
  void openFake(const char *starts) {
    closeDevice();
    setenv("FAKESANE_START", starts, 1);
    ASSERT_EQ(sane_open("fakescan:dev", &device), SANE_STATUS_GOOD);
  }

  Schedule *schedule() { return window->m_schedule; }
  bool finishedView() {
    return schedule()->isVisible() && schedule()->findChild<QLabel *>(QStringLiteral("scanend"))->isVisible();
  }
  QString countShown() { return schedule()->findChild<QLabel *>(QStringLiteral("label_2"))->text(); }

  // Starts a scan through a slot of the window and waits for the scan thread
  // to go idle; the script answers what comes up meanwhile.
  void scan(const char *slot, Script &script) {
    QMetaObject::invokeMethod(window.get(), slot, Qt::DirectConnection);
    ASSERT_TRUE(waitUntil([&] { return !scan_busy && script.done() && !QApplication::activeModalWidget(); }));
  }
  // A scan that ends in the finished view, closed with "确定"; "取消" is
  // pressed while page cancelAt (from 1) is handed over.
  void scanToTheEnd(const char *slot = "on_scan_action_triggered", int cancelAt = 0) {
    QMetaObject::Connection cancel = QObject::connect(
        window->m_scan, &CScan::sign_scanNum, window->m_scan,
        [cancelAt](int n) { if (n == cancelAt) cancel_scan = true; }, Qt::DirectConnection);
    Script script;
    QString count;
    script.when([this] { return finishedView() && !scan_busy.load(); },
                [this, &count] {
                  count = countShown();
                  schedule()->findChild<QPushButton *>(QStringLiteral("pushButton"))->click();
                });
    scan(slot, script);
    QObject::disconnect(cancel);
    shownCount = count;
  }

  std::vector<PageRow> rows() {
    pagedb::Connection db;
    return pagedb::allRows(db.get());
  }
  QStringList pageFiles() {
    QStringList files = QDir(m_file_path).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    files.removeAll(QStringLiteral("scanimage.db"));
    return files;
  }
  // The list as the page list shows it after each scan.
  void listPages(int n) {
    QListWidget *list = window->findChild<QListWidget *>(QStringLiteral("listWidget"));
    while (list->count() < n) list->addItem(QString::asprintf("%05d", list->count() + 1));
  }
  void selectRow(int row) { window->findChild<QListWidget *>(QStringLiteral("listWidget"))->setCurrentRow(row); }
  // One page inserted before the second row, then the first row (whose file
  // is gone) deleted: the inserted page's row and file stay. Its file.
  QString insertThenDeleteTheFirst() {
    const size_t before = rows().size();
    page_to_scan = 1;
    selectRow(1);
    scanToTheEnd("insertscan");
    std::vector<PageRow> table = rows();
    EXPECT_EQ(table.size(), before + 1);
    if (table.size() < 2) return QString();
    const QString inserted = QString::fromStdString(table[1].filename);
    EXPECT_TRUE(QFile::exists(inserted));
    QListWidget *list = window->findChild<QListWidget *>(QStringLiteral("listWidget"));
    list->clearSelection();
    list->item(0)->setSelected(true);
    window->tvn_DeleteImage();
    table = rows();
    EXPECT_EQ(table.size(), before);
    if (!table.empty()) {
      EXPECT_EQ(QString::fromStdString(table[0].filename), inserted);
    }
    EXPECT_TRUE(QFile::exists(inserted));
    return inserted;
  }

  std::unique_ptr<scaner> window;
  std::vector<Saved> saved;
  QString shownCount;
  int lastCount = 0;  // the last page count of the scan thread
};

// First in this program on purpose: no page was ever handed over before.
TEST_F(ScanTest, AFirstScanEndingBeforeItsFirstPageGoesIdle) {
  openFake("7");
  Script script;
  script.answer(QString());
  scan("on_scan_action_triggered", script);
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("请放入需要扫描的纸张！！！"));
  EXPECT_FALSE(scan_busy);
}

// A probe file a run killed between its making and its removal left in the
// pages folder is gone after the next scan's folder check; a file of another
// name stays.
TEST_F(ScanTest, AProbeAKilledRunLeftIsGoneAfterTheNextScan) {
  QDir().mkpath(m_file_path);
  const QString left = m_file_path + QStringLiteral("IMAGE-q0000031337.qprobe"),
                other = m_file_path + QStringLiteral("IMAGE-q0000031337.jpg");
  for (const QString &path : {left, other}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  openFake("7");
  Script script;
  script.answer(QString());
  scan("on_scan_action_triggered", script);
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_FALSE(QFileInfo::exists(left));
  EXPECT_TRUE(QFileInfo::exists(other));
}

TEST_F(ScanTest, FeederOfTenPagesFillsFilesRowsAndTheFinishedView) {
  openFeeder();
  scanToTheEnd();
  QStringList expected;
  for (int i = 1; i <= 10; ++i) expected << QStringLiteral("IMAGE-%1-%2.jpg").arg(today()).arg(i, 4, 10, QChar('0'));
  EXPECT_EQ(pageFiles(), expected);
  std::vector<PageRow> table = rows();
  ASSERT_EQ(table.size(), 10u);
  ASSERT_EQ(saved.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(table[i].id, i + 1);
    EXPECT_EQ(table[i].mark, i + 1);
    EXPECT_EQ(table[i].type, "jpg");
    EXPECT_EQ(QString::fromStdString(table[i].filename), m_file_path + expected[i]);
    EXPECT_EQ(QString::fromStdString(table[i].path), m_file_path);
    EXPECT_EQ(saved[i].index, i + 1);
    EXPECT_EQ(saved[i].path, m_file_path + expected[i]);
    EXPECT_EQ(saved[i].first, i == 0);
  }
  EXPECT_EQ(shownCount, QStringLiteral("10"));
  EXPECT_FALSE(schedule()->isVisible());

  QListWidget *list = window->findChild<QListWidget *>(QStringLiteral("listWidget"));
  ASSERT_EQ(list->count(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(list->item(i)->text(), QString::asprintf("%05d", i + 1));
    EXPECT_EQ(list->item(i)->data(Qt::ToolTipRole).toString(), m_file_path + expected[i]);
  }
  EXPECT_TRUE(waitUntil([list] {
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->icon().isNull()) return false;
    return true;
  }));
}

TEST_F(ScanTest, WhileAScanRunsPagesNamesAndFolderStay) {
  openFeeder();
  const QString folder = m_file_path;
  scan_busy = true;  // as from a start until the scan thread is idle
  for (const char *slot : {"on_scan_action_triggered", "insertscan", "deleteImage", "clearImageList",
                           "save_file_triggered", "interfaces_clicked"}) {
    SCOPED_TRACE(slot);
    Script script;
    script.answer(QString());
    QMetaObject::invokeMethod(window.get(), slot, Qt::QueuedConnection);
    ASSERT_TRUE(waitUntil([&] { return script.done() && !QApplication::activeModalWidget(); }));
    ASSERT_EQ(script.seen().size(), 1);
    EXPECT_EQ(script.seen()[0].text, QStringLiteral("正在扫描，请稍候！！！"));
  }
  QMetaObject::invokeMethod(window.get(), "solt_pwd_text", Q_ARG(QString, QStringLiteral("/elsewhere")));
  EXPECT_EQ(m_file_path, folder);
  scan_busy = false;
  EXPECT_TRUE(window->m_scan->isRunning());
  EXPECT_TRUE(rows().empty());
}

TEST_F(ScanTest, PageLimitAndCancelEndTheScanAfterTheirPage) {
  openFeeder();
  page_to_scan = 2;
  scanToTheEnd();
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(pageFiles().size(), 2);

  // The cancel flag set while page 2 is handed over: page 2 is still saved.
  page_to_scan = 0;
  scanToTheEnd("on_scan_action_triggered", 2);
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(pageFiles().size(), 4);
  EXPECT_FALSE(cancel_scan);
}

TEST_F(ScanTest, CancelAfterTheLastPageDoesNotEndTheNextScan) {
  openFeeder();
  page_to_scan = 2;
  scanToTheEnd("on_scan_action_triggered", 2);
  EXPECT_EQ(rows().size(), 2u);

  scanToTheEnd();
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(shownCount, QStringLiteral("2"));
}

TEST_F(ScanTest, EachScanStartsCountingAtZero) {
  openFake("0,0");
  scanToTheEnd();
  EXPECT_EQ(shownCount, QStringLiteral("2"));

  // The next scan's first page hangs: the count shown meanwhile is its own.
  setenv("FAKESANE_READ_HANG", "1", 1);
  openFake("0");
  Script script;
  QString count;
  script.when([this] { return schedule()->isVisible() && callLog().contains(QStringLiteral("sane_read hangs")); },
              [this, &count] {
                count = countShown();
                sane_cancel(device);
              });
  script.answer(QString());
  scan("on_scan_action_triggered", script);
  EXPECT_EQ(count, QStringLiteral("0"));
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("操作被取消！！！"));
}

TEST_F(ScanTest, FlatbedScansOnePagePerAction) {
  openFeeder({{"source", "Flatbed"}});
  scanToTheEnd();
  EXPECT_EQ(rows().size(), 1u);
  page_to_scan = 2;
  scanToTheEnd();
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(ScanTest, PageFilesCarryTheResolutionOfTheirRow) {
  openFeeder({{"source", "Flatbed"}});
  for (int dpi : {200, 300}) {
    resolution_cur = dpi;
    scanToTheEnd();
  }
  std::vector<PageRow> table = rows();
  ASSERT_EQ(table.size(), 2u);
  for (const PageRow &row : table) {
    const QByteArray file = QFile::encodeName(QString::fromStdString(row.filename));
    FIBITMAP *page = FreeImage_Load(FIF_JPEG, file.constData());
    ASSERT_TRUE(page) << row.filename;
    EXPECT_EQ(std::lround(FreeImage_GetDotsPerMeterX(page) * 0.0254), row.resolution);
    EXPECT_EQ(std::lround(FreeImage_GetDotsPerMeterY(page) * 0.0254), row.resolution);
    FreeImage_Unload(page);
  }
  EXPECT_EQ(table[0].resolution, 200);
  EXPECT_EQ(table[1].resolution, 300);
  resolution_cur = 0;
}

TEST_F(ScanTest, NamesStayInTheFolderAndSpareListedFiles) {
  openFeeder();
  QWidget *settings = reinterpret_cast<QWidget *>(window->getsetparam());
  auto *prefix = settings->findChild<QLineEdit *>(QStringLiteral("name_before"));
  prefix->setText(QStringLiteral("../up"));
  page_to_scan = 1;
  scanToTheEnd();
  EXPECT_EQ(pageFiles(), QStringList{QStringLiteral(".._up-%1-0001.jpg").arg(today())});
  EXPECT_TRUE(QDir(home()).entryList({QStringLiteral("*.jpg")}, QDir::Files).isEmpty());

  // With overwriting allowed a taken name is reused only when no listed page uses it.
  prefix->setText(QStringLiteral("IMAGE"));
  page_to_scan = 2;
  scanToTheEnd();  // IMAGE 0002, 0003
  const QString stem = m_file_path + QStringLiteral("IMAGE-") + today();
  {
    pagedb::Connection db;
    ASSERT_TRUE(pagedb::deletePages(db.get(), {1}));  // the list now names 0002 and 0003 only
  }
  settings->findChild<QCheckBox *>(QStringLiteral("image_cover"))->setChecked(true);
  testkit::writeFile(stem + QStringLiteral("-0004.jpg"), "stale");
  page_to_scan = 2;
  const QByteArray listed = [&] {
    QFile f(stem + QStringLiteral("-0003.jpg"));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  scanToTheEnd();
  std::vector<PageRow> table = rows();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(QString::fromStdString(table[2].filename), stem + QStringLiteral("-0003-001.jpg"));
  EXPECT_EQ(QString::fromStdString(table[3].filename), stem + QStringLiteral("-0004.jpg"));
  QFile kept(stem + QStringLiteral("-0003.jpg"));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), listed);
  EXPECT_GT(QFileInfo(stem + QStringLiteral("-0004.jpg")).size(), 5);
}

TEST_F(ScanTest, ScanningViewIgnoresCloseAndCancelSetsTheFlag) {
  Script script;
  bool closeIgnored = false;
  script.when([this] { return schedule()->isVisible(); },
              [this, &closeIgnored] {
                schedule()->close();  // ignored in the scanning view
                closeIgnored = schedule()->isVisible();
                schedule()->findChild<QPushButton *>(QStringLiteral("pushButton_2"))->click();
              });
  QMetaObject::invokeMethod(schedule(), "test_view_progress", Qt::QueuedConnection, Q_ARG(bool, true));
  ASSERT_TRUE(waitUntil([&] { return script.done() && !schedule()->isVisible(); }));
  EXPECT_TRUE(closeIgnored);
  EXPECT_TRUE(cancel_scan);
  cancel_scan = false;
}

TEST_F(ScanTest, OfdModeAsksOnceForTheMainWindow) {
  // Each scan ends in the OFD file at the given path.
  QDir().mkpath(appPath(kConfigFolder));
  QByteArray path = (home() + QStringLiteral("/out.ofd")).toLocal8Bit();
  char name[] = "scanapp", first[] = "x";
  char *argv[] = {name, first, path.data(), nullptr};
  parseCommandLine(3, argv);
  mShowmainui = false;
  openFeeder();
  page_to_scan = 1;
  Script script;
  script.when([this] { return finishedView() && !scan_busy.load(); },
              [this] { schedule()->findChild<QPushButton *>(QStringLiteral("pushButton"))->click(); });
  script.answer(QStringLiteral("是"));
  scan("on_scan_action_triggered", script);
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("是否打开图像编辑界面"));
  EXPECT_TRUE(mShowmainui);
  EXPECT_TRUE(window->isVisible());

  // Once the main window is shown the question is not asked again.
  script.when([this] { return finishedView() && !scan_busy.load(); },
              [this] { schedule()->findChild<QPushButton *>(QStringLiteral("pushButton"))->click(); });
  scan("on_scan_action_triggered", script);
  EXPECT_EQ(script.seen().size(), 1);
  parseCommandLine(1, argv);
  mShowmainui = false;
}

TEST_F(ScanTest, InsertAndAppendScansRenumberRows) {
  openFeeder();
  page_to_scan = 3;
  scanToTheEnd();
  listPages(3);
  const QString stem = m_file_path + QStringLiteral("IMAGE-") + today();

  page_to_scan = 2;
  selectRow(1);
  saved.clear();
  scanToTheEnd("insertscan");
  listPages(5);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].index, 1);
  EXPECT_EQ(saved[1].index, 2);

  page_to_scan = 1;
  selectRow(0);
  saved.clear();
  scanToTheEnd("addscan");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].index, 1);

  const char *const expected[] = {"-0001", "-0001-003", "-0001-001", "-0001-002", "-0002", "-0003"};
  std::vector<PageRow> table = rows();
  ASSERT_EQ(table.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(table[i].id, i + 1);
    EXPECT_EQ(QString::fromStdString(table[i].filename), stem + expected[i] + QStringLiteral(".jpg"));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(table[i].filename)));
  }
}

// A name a row lists is another page's even when its file is gone: a new page
// never takes it, and deleting the page whose file is gone takes no other
// page's file.
TEST_F(ScanTest, NamesOfPagesWhoseFilesAreGoneStayTheirs) {
  openFeeder();
  QListWidget *list = window->findChild<QListWidget *>(QStringLiteral("listWidget"));
  const QString stem = m_file_path + QStringLiteral("IMAGE-") + today();
  const auto tableNames = [this, &stem] {
    QStringList names;
    for (const PageRow &row : rows()) names << QString::fromStdString(row.filename).remove(stem);
    return names;
  };
  const auto deleteRow = [&](int row) {
    list->clearSelection();
    list->item(row)->setSelected(true);
    window->tvn_DeleteImage();
  };

  // Page 1's file removed, then a page inserted before page 2.
  page_to_scan = 2;
  scanToTheEnd();
  ASSERT_TRUE(QFile::remove(stem + QStringLiteral("-0001.jpg")));
  page_to_scan = 1;
  selectRow(1);
  scanToTheEnd("insertscan");
  EXPECT_EQ(tableNames(), QStringList({"-0001.jpg", "-0001-001.jpg", "-0002.jpg"}));
  const QString inserted = stem + QStringLiteral("-0001-001.jpg");
  EXPECT_TRUE(QFile::exists(inserted));
  deleteRow(0);
  EXPECT_EQ(tableNames(), QStringList({"-0001-001.jpg", "-0002.jpg"}));
  EXPECT_TRUE(QFile::exists(inserted));

  // Five pages, page 2 deleted, the last page's file removed, one page appended.
  window->tvn_ClearList();
  page_to_scan = 5;
  scanToTheEnd();
  deleteRow(1);
  EXPECT_EQ(tableNames(), QStringList({"-0001.jpg", "-0003.jpg", "-0004.jpg", "-0005.jpg"}));
  ASSERT_TRUE(QFile::remove(stem + QStringLiteral("-0005.jpg")));
  page_to_scan = 1;
  scanToTheEnd();
  EXPECT_EQ(tableNames(), QStringList({"-0001.jpg", "-0003.jpg", "-0004.jpg", "-0005.jpg", "-0005-001.jpg"}));
  EXPECT_TRUE(QFile::exists(stem + QStringLiteral("-0005-001.jpg")));
}

// The pages folder reached through a link is the same folder: a file a row
// lists under the folder's own name is taken under the link's too, and
// deleting that row spares the new page.
TEST_F(ScanTest, AFolderReachedThroughALinkSharesNoFile) {
  openFeeder();
  page_to_scan = 4;
  scanToTheEnd();
  const QString name = QStringLiteral("IMAGE-") + today();
  const QString link = home() + QStringLiteral("/link");
  ASSERT_TRUE(QFile::link(QDir::cleanPath(m_file_path), link));
  ASSERT_TRUE(QFile::remove(m_file_path + name + QStringLiteral("-0001.jpg")));
  m_file_path = link + '/';
  EXPECT_EQ(insertThenDeleteTheFirst(), link + '/' + name + QStringLiteral("-0001-001.jpg"));
}

TEST_F(ScanTest, EveryStartStatusEndsWithItsMessageAndSaneCancel) {
  const struct {
    const char *status;
    const char *message;  // empty: a normal end
  } cases[] = {
      {"1", "操作不支持！！！"},       {"2", "操作被取消！！！"},
      {"3", "设备忙；稍后再试！！！"}, {"4", "数据是无效的！！！"},
      {"5", "没有可用数据！！！"},     {"6", "文档进纸器卡住！！！"},
      {"7", "请放入需要扫描的纸张！！！"}, {"8", "扫描仪盖打开！！！"},
      {"10", "内存出错！！！"},        {"11", "访问资源一直不存在！！！"},
      {"12", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    openFake(c.status);
    QFile::remove(logFile());
    Script script;
    if (*c.message)
      script.answer(QString());
    else
      script.when([this] { return finishedView(); },
                  [this] { schedule()->findChild<QPushButton *>(QStringLiteral("pushButton"))->click(); });
    scan("on_scan_action_triggered", script);
    if (*c.message) {
      ASSERT_EQ(script.seen().size(), 1);
      EXPECT_EQ(script.seen()[0].title, QStringLiteral("提示"));
      EXPECT_EQ(script.seen()[0].text, QString::fromUtf8(c.message));
    }
    QStringList calls = callLog();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_TRUE(calls.contains(QStringLiteral("sane_start -> ") + c.status));
    EXPECT_EQ(calls.last(), QStringLiteral("sane_cancel"));
    EXPECT_TRUE(rows().empty());
  }
}

TEST_F(ScanTest, IoErrorReopensTheSameModelAndScansOn) {
  openFake("0,9,0");
  QList<int> counts;
  QObject::connect(window->m_scan, &CScan::sign_scanNum, window.get(), [&counts](int n) { counts << n; });
  scanToTheEnd();
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(counts, (QList<int>{1, 1}));
  // A new handle: the call log shows the old one closed and the device opened
  // again (its address may well be reused).
  EXPECT_NE(device, nullptr);
  QStringList calls = callLog();
  int closed = calls.indexOf(QStringLiteral("sane_close dev"));
  EXPECT_NE(closed, -1) << calls.join('\n').toStdString();
  EXPECT_GT(calls.lastIndexOf(QStringLiteral("sane_open dev -> 0")), closed);
  EXPECT_EQ(calls.last(), QStringLiteral("sane_cancel"));
}

TEST_F(ScanTest, IoErrorWithoutTheModelShowsUnpluggedAndTheNextScanReopens) {
  openFake("0,9");
  current_model = "MX-2";
  // The second scan tries the re-open again, and fails as the first did.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Script script;
    script.answer(QString());
    scan("on_scan_action_triggered", script);
    ASSERT_EQ(script.seen().size(), 1);
    EXPECT_EQ(script.seen()[0].text, QStringLiteral("设备已拔出，请重新插入！！！"));
    EXPECT_EQ(device, nullptr);
  }
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(callLog().contains(QStringLiteral("sane_close dev")));

  // Plugged in again: the next scan re-opens the scanner and reads its page.
  current_model = "MX-1";
  setenv("FAKESANE_START", "0", 1);
  scanToTheEnd();
  EXPECT_NE(device, nullptr);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(callLog().count(QStringLiteral("sane_open dev -> 0")), 2);
}

TEST_F(ScanTest, ReopenWithoutTheSettingsPushFails) {
  openFake("0,9,7");
  // The settings dialog never confirms its push to the new handle.
  QObject::disconnect(window->m_scan, SIGNAL(mopendevice(const char *, QString)), nullptr, nullptr);
  Script script;
  script.answer(QString());
  scan("on_scan_action_triggered", script);
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("设备已拔出，请重新插入！！！"));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(callLog().last(), QStringLiteral("sane_cancel"));
}

TEST_F(ScanTest, UnusableOutputFolderOnlyTellsTheUser) {
  openFeeder();
  testkit::writeFile(home() + QStringLiteral("/plain"));
  // A folder of 4,085 bytes, in which no page's name fits.
  QString deep = home();
  while (deep.size() < 4083) deep += '/' + QString(std::min(200, 4083 - deep.size()), QChar('d'));
  while (deep.size() < 4084) deep += 'e';
  deep += '/';
  ASSERT_EQ(deep.size(), 4085);
  ASSERT_TRUE(QDir().mkpath(deep));
  const QString refused = QStringLiteral("无效路径或没有写入权限，请重新选择文件保存路径！！！");
  // A refusal for the length leads with its cause.
  const QString tooLong = QStringLiteral("文件名过长：文件夹的路径加上页面的文件名超出了系统的限制");
  auto *prefix = reinterpret_cast<QWidget *>(window->getsetparam())->findChild<QLineEdit *>(QStringLiteral("name_before"));
  const struct {
    QString folder, prefix, message;
  } cases[] = {
      {QStringLiteral("/proc/scanapp-none/"), QStringLiteral("IMAGE"), refused},
      {home() + QStringLiteral("/plain/sub/"), QStringLiteral("IMAGE"), refused},
      {deep, QStringLiteral("IMAGE"), tooLong},
      // A name longer than a folder's entries may be.
      {m_file_path, QString(250, QChar('n')), tooLong},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder.left(80).toStdString());
    m_file_path = c.folder;
    prefix->setText(c.prefix);
    Script script;
    script.answer(QString());
    scan("on_scan_action_triggered", script);
    ASSERT_EQ(script.seen().size(), 1);
    EXPECT_EQ(script.seen()[0].text, c.message);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(pagedb::databasePath())));
    EXPECT_EQ(lastCount, 0);
  }
}

// A name is budgeted at the first page's serial and a three-digit suffix:
// the longest prefix and folder whose page names fit are taken, one byte more
// is refused for its length before a sheet is fed, and a later page whose
// serial grows past the limit is refused by the saver for its length.
TEST_F(ScanTest, LongNamesThatFitAreTaken) {
  auto *prefix = reinterpret_cast<QWidget *>(window->getsetparam())->findChild<QLineEdit *>(QStringLiteral("name_before"));
  // A pages folder of 4,060 bytes.
  QString deep = home();
  while (deep.size() < 4058) deep += '/' + QString(std::min(200, 4058 - deep.size()), QChar('d'));
  while (deep.size() < 4059) deep += 'e';
  deep += '/';
  ASSERT_EQ(QFile::encodeName(deep).size(), 4060);
  ASSERT_TRUE(QDir().mkpath(deep));
  // "IMAGE-", the date, "-", four digits, "-NNN" and ".jpg" in 255 bytes.
  const QString longest(233, QChar('n'));
  const QString chinese = QString(76, QChar(0x6587)) + QStringLiteral("ab");
  ASSERT_EQ(chinese.toUtf8().size(), 230);
  const QString tooLong = QStringLiteral("文件名过长：文件夹的路径加上页面的文件名超出了系统的限制");
  const struct {
    QString folder, prefix;
    bool taken;
  } cases[] = {
      {m_file_path, chinese, true},
      {deep, QStringLiteral("IMAGE"), true},
      {m_file_path, longest, true},
      {m_file_path, longest + 'n', false},
  };
  const QString pages = m_file_path;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.prefix.left(8).toStdString() + " " + std::to_string(c.folder.size()));
    pagedb::removeDatabase();
    openFeeder();
    m_file_path = c.folder;
    prefix->setText(c.prefix);
    page_to_scan = 1;
    lastCount = 0;
    saved.clear();
    Script script;
    if (c.taken) {
      script.when([this] { return finishedView() && !scan_busy.load(); },
                  [this] { schedule()->findChild<QPushButton *>(QStringLiteral("pushButton"))->click(); });
    } else {
      script.answer(QString());
    }
    scan("on_scan_action_triggered", script);
    if (!c.taken) {
      ASSERT_EQ(script.seen().size(), 1);
      EXPECT_EQ(script.seen()[0].text, tooLong);
      EXPECT_EQ(lastCount, 0);
      continue;
    }
    EXPECT_TRUE(script.seen().empty());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].path, c.folder + c.prefix + '-' + today() + QStringLiteral("-0001.jpg"));
    EXPECT_TRUE(QFile::exists(saved[0].path));
  }

  // The first page's serial 9999 fits; the second's, 10000, with a suffix
  // for a file no row lists, does not.
  m_file_path = pages;
  pagedb::removeDatabase();
  {
    pagedb::Connection db;
    ASSERT_TRUE(db && pagedb::ensureTable(db.get()));
    ASSERT_TRUE(pagedb::exec(db.get(), "INSERT INTO scanimage(id, path, filename, type, resolution, mark) "
                                       "VALUES(9998, 'p', 'f', 'jpg', 25, 9998);"));
  }
  testkit::writeFile(pages + longest + '-' + today() + QStringLiteral("-10000.jpg"));
  openFeeder();
  prefix->setText(longest);
  page_to_scan = 2;
  saved.clear();
  Script script;
  script.answer(QString());
  scan("on_scan_action_triggered", script);
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("保存扫描页面失败！！！\n已保存 1 页，1 页未能保存。\n文件名过长"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].path, pages + longest + '-' + today() + QStringLiteral("-9999.jpg"));
}

// On a drive that refuses ":" (FAT, as a USB stick), such a prefix is refused
// by what the drive refuses before a sheet is fed, and nothing is made.
TEST_F(ScanTest, APrefixTheDriveRefusesIsToldBeforeASheetIsFed) {
  QDir().mkpath(home() + QStringLiteral("/drive"));
  const FatImage fat((home() + QStringLiteral("/drive")).toStdString());
  if (!fat.skipReason().empty()) GTEST_SKIP() << fat.skipReason();
  openFake("0,0");
  m_file_path = QString::fromStdString(fat.path()) + '/';
  reinterpret_cast<QWidget *>(window->getsetparam())->findChild<QLineEdit *>(QStringLiteral("name_before"))->setText(QStringLiteral("a:b"));
  Script script;
  script.answer(QString());
  scan("on_scan_action_triggered", script);
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("磁盘不接受文件名“a:b”中的字符：:"));
  EXPECT_EQ(lastCount, 0);
  for (const QString &call : callLog()) EXPECT_FALSE(call.startsWith(QStringLiteral("sane_start"))) << call.toStdString();
  EXPECT_TRUE(pageFiles().isEmpty()) << pageFiles().join(' ').toStdString();
  EXPECT_FALSE(QFile::exists(QString::fromStdString(pagedb::databasePath())));
}

// On a drive that folds case, a name in another case is the same file: a new
// page does not take the name of a row whose file is gone, and deleting that
// row keeps the new page's file.
TEST_F(ScanTest, ADriveThatFoldsCaseSharesNoFile) {
  QDir().mkpath(home() + QStringLiteral("/drive"));
  const FatImage fat((home() + QStringLiteral("/drive")).toStdString());
  if (!fat.skipReason().empty()) GTEST_SKIP() << fat.skipReason();
  openFeeder();
  m_file_path = QString::fromStdString(fat.path()) + '/';
  auto *prefix = reinterpret_cast<QWidget *>(window->getsetparam())->findChild<QLineEdit *>(QStringLiteral("name_before"));
  prefix->setText(QStringLiteral("IMAGE"));
  page_to_scan = 2;
  scanToTheEnd();
  ASSERT_EQ(rows().size(), 2u);
  ASSERT_TRUE(QFile::remove(m_file_path + QStringLiteral("IMAGE-") + today() + QStringLiteral("-0001.jpg")));
  prefix->setText(QStringLiteral("image"));
  EXPECT_EQ(insertThenDeleteTheFirst(), m_file_path + QStringLiteral("image-") + today() + QStringLiteral("-0001-001.jpg"));
  window.reset();  // no file open on the drive when it goes
}

TEST_F(ScanTest, ClosingWhileAScanRunsKeepsItsSavedPagesAndEndsInBoundedTime) {
  // After "取消" the scan still reads its page: the test feeder's, which ends
  // before closing would cancel the device (its wait as the program has it),
  // or the fake's second page, whose read hangs until the device is cancelled,
  // by closing or by finish() alone. That cancel takes a while, as one that
  // joins the backend's reader: the scan thread's own cancel, once its read
  // returned, comes after it, never at once. A backend that ends the read the
  // cancel cut with SANE_STATUS_EOF (as SANE's test backend does), after part
  // of the page, or of a page of unknown height, has that page kept no more
  // than one whose read says it was cancelled.
  const int stopWait = CScan::stopWaitMs;
  const struct {
    const char *what;
    bool hang;
    int stopWaitMs;
    bool finish;  // the scan thread finished, the window left open
    const char *cut = nullptr;  // FAKESANE_PAGE of a page the cancel cuts with EOF
  } cases[] = {{"test feeder", false, stopWait, false},
               {"backend hangs", true, 1000, false},
               {"backend hangs, finish", true, 1000, true},
               {"cut with EOF", true, 1000, false, "16,16,8"},
               {"cut with EOF, finish", true, 1000, true, "16,16,8"},
               {"cut with EOF, unknown height", true, 1000, false, "16,-16,8"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CScan::stopWaitMs = c.stopWaitMs;
    if (!window) SetUp();
    if (c.hang) {
      setenv("FAKESANE_READ_HANG", c.cut ? "2,2" : "2", 1);
      setenv("FAKESANE_CANCEL_HOLD", "300", 1);
      if (c.cut) {
        // The second page's first read gives a quarter of it, its second is cut.
        setenv("FAKESANE_PAGE", c.cut, 1);
        setenv("FAKESANE_READ_PACE", "2,64,0", 1);
        setenv("FAKESANE_CANCEL_EOF", "1", 1);
      }
      openFake(c.finish ? "0,0,0" : "0,0");
    } else {
      // Slow pages: the scan still runs when its first page is listed.
      openFeeder({{"read-limit", "yes"}, {"read-limit-size", "4096"}, {"read-delay", "yes"},
                  {"read-delay-duration", "20000"}});
    }
    QListWidget *list = window->findChild<QListWidget *>(QStringLiteral("listWidget"));
    Script script;
    bool closed = false;
    QElapsedTimer closing;
    script.when([&] { return list->count() >= 1 && schedule()->isVisible(); },
                [&] {
                  schedule()->findChild<QPushButton *>(QStringLiteral("pushButton_2"))->click();
                  closing.start();
                  closed = c.finish ? window->m_scan->finish() : window->close();
                });
    if (!c.finish) script.answer(QStringLiteral("不清空"));
    if (c.hang) script.answer(QString());
    window->StartScanimage(SCAN_APPEND_END);
    ASSERT_TRUE(waitUntil([&] { return script.done() && !scan_busy && !QApplication::activeModalWidget(); }));
    EXPECT_TRUE(closed);
    // Closed once the feeder's page ended, long before closing would cancel
    // the device; or once the cancel ended the hang.
    EXPECT_LT(closing.elapsed(), c.hang ? 2 * CScan::stopWaitMs + 1000 : CScan::stopWaitMs / 2);
    if (c.hang) {
      ASSERT_EQ(script.seen().size(), c.finish ? 1 : 2);
      EXPECT_EQ(script.seen().back().text, QStringLiteral("操作被取消！！！"));
      EXPECT_TRUE(callLog().contains(QStringLiteral("sane_read hangs")));
      EXPECT_FALSE(callLog().contains(QStringLiteral("two cancels at once"))) << callLog().join('\n').toStdString();
      EXPECT_EQ(rows().size(), 1u);
      EXPECT_EQ(list->count(), 1);
      if (c.cut) {
        EXPECT_TRUE(callLog().contains(QStringLiteral("sane_read -> eof after a cancel")));
      }
      for (const char *v : {"FAKESANE_CANCEL_HOLD", "FAKESANE_CANCEL_EOF", "FAKESANE_PAGE", "FAKESANE_READ_PACE"})
        unsetenv(v);
    }
    window.reset();  // joins the threads
    EXPECT_GE(rows().size(), 1u);
    EXPECT_EQ(static_cast<int>(rows().size()), pageFiles().size());
  }
  CScan::stopWaitMs = stopWait;
}

// A page the backend itself ends short of its lines, with no cancel, is kept:
// its lines, the missing ones black.
TEST_F(ScanTest, ABackendsOwnShortPageIsKeptWithItsLines) {
  setenv("FAKESANE_PAGE_END", "1,64", 1);
  openFake("0");
  scanToTheEnd();
  const std::vector<PageRow> table = rows();
  ASSERT_EQ(table.size(), 1u);
  FIBITMAP *page = FreeImage_Load(FIF_JPEG, table[0].filename.c_str(), 0);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(FreeImage_GetWidth(page), 16u);
  EXPECT_EQ(FreeImage_GetHeight(page), 16u);
  EXPECT_LT(FreeImage_GetScanLine(page, 0)[0], 32);  // the last line
  FreeImage_Unload(page);
}

// A cancel from outside while another runs (here the scan thread's own, held
// by the backend until the test lets it go) is left out: the call returns at
// once and the backend sees one cancel.
TEST_F(ScanTest, ACancelFromOutsideWhileAnotherRunsIsLeftOut) {
  const QString gate = testkit::scratch() + QStringLiteral("/cancel-gate");
  QFile::remove(gate);
  setenv("FAKESANE_CANCEL_GATE", gate.toLocal8Bit().constData(), 1);
  openFake("7");
  std::atomic<bool> returned{false};
  bool returnedInTheHold = false;
  std::thread outside;
  Script script;
  script.answer(QString());
  script.when([] { return callLog().contains(QStringLiteral("sane_cancel")); },
              [&] {
                outside = std::thread([&returned] {
                  CScan::cancelFromOutside();
                  returned = true;
                });
                QElapsedTimer waited;
                waited.start();
                while (!returned && waited.elapsed() < 5000) QThread::msleep(1);
                returnedInTheHold = returned;
                testkit::writeFile(gate);
              });
  scan("on_scan_action_triggered", script);
  outside.join();
  EXPECT_TRUE(returnedInTheHold);
  EXPECT_EQ(callLog().count(QStringLiteral("sane_cancel")), 1) << callLog().join('\n').toStdString();
}

// A cancel from outside ends its own scan only: the next scan keeps a good page
// of unknown height, whose read such a cancel would have ended.
TEST_F(ScanTest, AGoodPageOfUnknownHeightAfterACancelFromOutsideIsKept) {
  setenv("FAKESANE_READ_HANG", "1", 1);
  openFake("0");
  std::thread outside;
  Script script;
  script.when([] { return callLog().contains(QStringLiteral("sane_read hangs")); },
              [&] { outside = std::thread([] { CScan::cancelFromOutside(); }); });
  script.answer(QString());
  scan("on_scan_action_triggered", script);
  outside.join();
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("操作被取消！！！"));
  EXPECT_TRUE(rows().empty());

  unsetenv("FAKESANE_READ_HANG");
  setenv("FAKESANE_PAGE", "16,-16,8", 1);
  openFake("0,7");
  scanToTheEnd();
  const std::vector<PageRow> table = rows();
  ASSERT_EQ(table.size(), 1u);
  FIBITMAP *page = FreeImage_Load(FIF_JPEG, table[0].filename.c_str(), 0);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(FreeImage_GetHeight(page), 16u);
  FreeImage_Unload(page);
}

// A re-open after an I/O error closes the old handle only once a cancel from
// outside that holds it has returned.
TEST_F(ScanTest, AReopenClosesNoHandleACancelHolds) {
  const QString gate = testkit::scratch() + QStringLiteral("/start-gate");
  QFile::remove(gate);
  setenv("FAKESANE_START_GATE", ("2," + gate).toLocal8Bit().constData(), 1);
  setenv("FAKESANE_CANCEL_HOLD", "1000", 1);
  openFake("0,9,0");
  std::thread outside;
  Script script;
  script
      .when([] { return callLog().contains(QStringLiteral("sane_start waits")); },
            [&] { outside = std::thread([] { CScan::cancelFromOutside(); }); })
      .when([] { return !callLog().filter(QStringLiteral("cancel by another thread")).isEmpty(); },
            [&] { testkit::writeFile(gate); })
      .when([this] { return finishedView(); },
            [this] { schedule()->findChild<QPushButton *>(QStringLiteral("pushButton"))->click(); });
  scan("on_scan_action_triggered", script);
  outside.join();
  const QStringList calls = callLog();
  EXPECT_TRUE(calls.contains(QStringLiteral("sane_close dev")));
  EXPECT_FALSE(calls.contains(QStringLiteral("sane_close while a cancel runs"))) << calls.join('\n').toStdString();
  EXPECT_EQ(rows().size(), 2u);
}

// An abandoned job stops waiting for the settings push of its re-open.
TEST_F(ScanTest, AnAbandonedJobWaitsNoLongerForTheReopensSettingsPush) {
  openFake("0,9,7");
  QObject::disconnect(window->m_scan, SIGNAL(mopendevice(const char *, QString)), nullptr, nullptr);
  QElapsedTimer abandoned;
  Script script;
  script.when([] { return callLog().count(QStringLiteral("sane_open dev -> 0")) == 2; },
              [&] {
                abandoned.start();
                CScan::abandonJobs(true);
              });
  script.answer(QString());
  scan("on_scan_action_triggered", script);
  const qint64 took = abandoned.elapsed();
  CScan::abandonJobs(false);
  EXPECT_LT(took, 5000);
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("设备已拔出，请重新插入！！！"));
}

TEST_F(ScanTest, SaveFailingOnPageFiveOfTenKeepsNoRowWithoutItsFile) {
  // One page measured first: the disk then holds four and a half of them.
  const scantest::Options colour = {{"mode", "Color"}, {"resolution", "100"}};
  openFeeder(colour);
  m_file_path = home() + QStringLiteral("/probe/");
  page_to_scan = 1;
  scanToTheEnd();
  ASSERT_EQ(pageFiles().size(), 1);
  const qint64 blocks = (QFileInfo(m_file_path + pageFiles()[0]).size() + 4095) / 4096;
  pagedb::removeDatabase();
  saved.clear();
  page_to_scan = 0;

  const QString full = home() + QStringLiteral("/full");
  QDir().mkpath(full);
  const QByteArray size = "size=" + QByteArray::number(blocks * 4 * 9 / 2 + 4) + "k";
  const ScopedMount fullMount("tmpfs", full.toStdString(), "tmpfs", 0, size.constData());
  ASSERT_TRUE(fullMount.mounted()) << "needs a private mount namespace (private-mount.sh)";
  m_file_path = full + '/';
  openFeeder(colour);
  Script script;
  script.answer(QString());
  scan("on_scan_action_triggered", script);
  ASSERT_EQ(script.seen().size(), 1);
  // Pages read while page 5 was saved are lost with it, and counted.
  ASSERT_GE(lastCount, 5);
  EXPECT_EQ(script.seen()[0].text,
            QStringLiteral("保存扫描页面失败！！！\n已保存 4 页，%1 页未能保存。\n磁盘空间不足").arg(lastCount - 4));
  std::vector<PageRow> table = rows();
  QStringList files = pageFiles();
  const QString stem = QStringLiteral("IMAGE-") + today();
  EXPECT_EQ(files, (QStringList{stem + "-0001.jpg", stem + "-0002.jpg", stem + "-0003.jpg", stem + "-0004.jpg"}));
  ASSERT_EQ(table.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(QString::fromStdString(table[i].filename), m_file_path + files[i]);
  EXPECT_EQ(saved.size(), 4u);
}

TEST_F(ScanTest, RowsRolledBackTakeTheirFilesWithThem) {
  // A fifth row rolls back its whole transaction, which may hold the pages
  // before it: the table never passes four rows.
  {
    QDir().mkpath(QString::fromStdString(pagedb::baseFolder()));
    pagedb::Connection db;
    ASSERT_TRUE(pagedb::ensureTable(db.get()));
    ASSERT_TRUE(pagedb::exec(db.get(),
                             "CREATE TRIGGER fifth BEFORE INSERT ON scanimage WHEN (SELECT count(*) FROM "
                             "scanimage) >= 4 BEGIN SELECT RAISE(ROLLBACK, 'no room'); END;"));
  }
  openFeeder({{"mode", "Color"}});
  Script script;
  script.answer(QString());
  scan("on_scan_action_triggered", script);
  ASSERT_EQ(script.seen().size(), 1);
  std::vector<PageRow> table = rows();
  ASSERT_LE(table.size(), 4u);
  ASSERT_GT(lastCount, static_cast<int>(table.size()));
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("保存扫描页面失败！！！\n已保存 %1 页，%2 页未能保存。\n页面列表无法写入")
                                       .arg(table.size())
                                       .arg(lastCount - static_cast<int>(table.size())));
  // Exactly the rows' files, numbered on from the rows kept, each signalled once.
  const QStringList files = pageFiles();
  ASSERT_EQ(files.size(), static_cast<int>(table.size()));
  ASSERT_EQ(saved.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const QString name = QStringLiteral("IMAGE-%1-%2.jpg").arg(today()).arg(i + 1, 4, 10, QChar('0'));
    EXPECT_EQ(files[static_cast<int>(i)], name);
    EXPECT_EQ(QString::fromStdString(table[i].filename), m_file_path + name);
    EXPECT_EQ(saved[i].path, m_file_path + name);
  }
}

TEST_F(ScanTest, SeveralSavingThreadsStoreWhatOneThreadStores) {
  // 25 pages at the end of the list, then 5 inserted before the third; every
  // page of the fake differs.
  struct Run {
    std::vector<PageRow> rows;
    std::vector<QByteArray> bytes;
    std::vector<Saved> signalled;
    QStringList items;
  };
  auto run = [this](int threads, const char *scriptEnd) {
    window.reset();
    QDir(home()).removeRecursively();
    QDir().mkpath(home());
    saved.clear();
    CSaveImage::threads = threads;
    openWindow();
    setenv("FAKESANE_PAGE", "64,48,24", 1);
    QByteArray pages = "0";
    for (int i = 1; i < 25; ++i) pages += ",0";
    openFake((pages + scriptEnd).constData());
    scanToTheEnd();
    selectRow(2);
    setenv("FAKESANE_START", (QByteArray("0,0,0,0,0") + scriptEnd).constData(), 1);
    scanToTheEnd("insertscan");
    Run r;
    r.rows = rows();
    for (const PageRow &row : r.rows) {
      QFile f(QString::fromStdString(row.filename));
      EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << row.filename;
      r.bytes.push_back(f.readAll());
    }
    r.signalled = saved;
    QListWidget *list = window->findChild<QListWidget *>(QStringLiteral("listWidget"));
    for (int i = 0; i < list->count(); ++i)
      r.items << list->item(i)->text() + ' ' + list->item(i)->data(Qt::ToolTipRole).toString();
    EXPECT_EQ(pageFiles().size(), 30);  // nothing else left in the folder
    return r;
  };
  const Run several = run(4, "");
  const Run one = run(1, ",7");
  ASSERT_EQ(several.rows.size(), 30u);
  ASSERT_EQ(one.rows.size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(several.rows[i].id, static_cast<int>(i) + 1);
    EXPECT_EQ(several.rows[i].id, one.rows[i].id);
    EXPECT_EQ(several.rows[i].mark, one.rows[i].mark);
    EXPECT_EQ(several.rows[i].filename, one.rows[i].filename);
    EXPECT_EQ(several.bytes[i], one.bytes[i]);
    EXPECT_FALSE(several.bytes[i].isEmpty());
  }
  // The pages differ, so the order is seen in the bytes.
  EXPECT_NE(several.bytes[0], several.bytes[1]);
  ASSERT_EQ(several.signalled.size(), one.signalled.size());
  for (size_t i = 0; i < several.signalled.size(); ++i) {
    EXPECT_EQ(several.signalled[i].index, one.signalled[i].index);
    EXPECT_EQ(several.signalled[i].path, one.signalled[i].path);
    EXPECT_EQ(several.signalled[i].first, one.signalled[i].first);
  }
  EXPECT_EQ(several.items, one.items);
  EXPECT_EQ(several.items.size(), 30);
}

// No helper thread can start (the savers, the buffer stocking): the
// page-saving thread saves and stores every page itself.
TEST_F(ScanTest, HelpersThatCannotStartLeaveEveryPageToTheSavingThread) {
  if (!failThreadsOffTheMainThread) GTEST_SKIP() << "pthread_create is the sanitizer's in this build";
  window.reset();
  failThreadsOffTheMainThread(true);
  openWindow();
  setenv("FAKESANE_PAGE", "64,48,24", 1);
  openFake("0,0,0,0,0,0,0,0,0,0");
  scanToTheEnd();
  // The first saver (no other is tried after it) and the stocking refused.
  EXPECT_EQ(failThreadsOffTheMainThread(false), 2);
  const std::vector<PageRow> table = rows();
  ASSERT_EQ(table.size(), 10u);
  ASSERT_EQ(saved.size(), 10u);
  EXPECT_EQ(pageFiles().size(), 10);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].id, static_cast<int>(i) + 1);
    EXPECT_EQ(saved[i].path, QString::fromStdString(table[i].filename));
    FIBITMAP *page = FreeImage_Load(FIF_JPEG, table[i].filename.c_str(), 0);
    EXPECT_TRUE(page && FreeImage_GetWidth(page) == 64 && FreeImage_GetHeight(page) == 48);
    FreeImage_Unload(page);
  }
  EXPECT_EQ(shownCount, QStringLiteral("10"));
}

TEST_F(ScanTest, ClosingDuringParallelSavesWaitsForEveryPageTaken) {
  // Large pages keep several saves running when the window closes.
  setenv("FAKESANE_PAGE", "1600,1200,24", 1);
  openFake("0,0,0,0,0,0,0,0,0,0,0,0");
  QListWidget *list = window->findChild<QListWidget *>(QStringLiteral("listWidget"));
  Script script;
  bool closed = false;
  script.when([&] { return list->count() >= 1 && schedule()->isVisible(); },
              [&] {
                schedule()->findChild<QPushButton *>(QStringLiteral("pushButton_2"))->click();
                closed = window->close();
              });
  script.answer(QStringLiteral("不清空"));
  window->StartScanimage(SCAN_APPEND_END);
  ASSERT_TRUE(waitUntil([&] { return script.done() && !scan_busy && !QApplication::activeModalWidget(); }));
  EXPECT_TRUE(closed);
  // The threads queued their page and count signals before going idle; those
  // not yet delivered would go with the window.
  QCoreApplication::sendPostedEvents();
  window.reset();  // joins the threads
  // Every page handed over was stored, and nothing else is in the folder.
  EXPECT_GE(lastCount, 1);
  EXPECT_EQ(static_cast<int>(rows().size()), lastCount);
  EXPECT_EQ(pageFiles().size(), lastCount);
  EXPECT_EQ(static_cast<int>(saved.size()), lastCount);
}

}  // namespace
