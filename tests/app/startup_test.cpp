// Start-up and device selection against SANE's test backend and the fake backend.
#include "about.h"
#include "csaveimage.h"
#include "cscan.h"
#include "devicelist.h"
#include "globals.h"
#include "pagedb.h"
#include "pageedit.h"
#include "pathedit.h"
#include "sane_env.h"
#include "sane_options.h"
#include "scaner.h"
#include "setparam.h"
#include "startup.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <sane/sane.h>

#include <chrono>

#include <climits>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

// Replaces open() in this program: once armed, the first file opened for
// reading while a temporary document (".NAME.part") lies in the armed folder
// gets the armed signal raised on the opening thread, after a note is written.
// Armed to remove, the first JPEG file the scan thread opens for reading (the
// composition's check of the first page) is removed before it is opened.
// Armed to hold, a saving thread's page file is made only once it is let go
// (g_savesHeld tells that one waits), and a probe's file in g_probeFolder
// likewise (g_probeHeld). Replaces fdatasync() too: armed, the first page
// file written aside waits there, made and written, until let go
// (g_writtenHeld tells that one waits). Armed, the scan thread's make of the
// page list's folder (mkdir) or open of the page database (open64, as SQLite
// opens it) waits likewise until let go (g_pageListHeld tells that one waits).
namespace readhook {
std::atomic<int> g_signal{0};
std::atomic<bool> g_remove{false}, g_holdSaves{false}, g_savesHeld{false};
std::atomic<bool> g_holdProbes{false}, g_probeHeld{false}, g_holdWritten{false}, g_writtenHeld{false};
std::string g_folder, g_note, g_probeFolder;
std::atomic<bool> g_holdPageListFolder{false}, g_holdDatabase{false}, g_pageListHeld{false};

bool endsWith(const char *s, const char *end) {
  const size_t n = std::strlen(s), m = std::strlen(end);
  return n >= m && std::strcmp(s + n - m, end) == 0;
}

// Holds the scan thread while hold is armed.
void holdScan(const std::atomic<bool> &hold) {
  if (!hold || !qobject_cast<CScan *>(QThread::currentThread())) return;
  while (hold) {
    g_pageListHeld = true;
    usleep(1000);
  }
}

bool partIn(const std::string &folder) {
  DIR *dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent *e = readdir(dir)) {
    const size_t n = std::strlen(e->d_name);
    if (e->d_name[0] == '.' && n > 5 && std::strcmp(e->d_name + n - 5, ".part") == 0) found = true;
  }
  closedir(dir);
  return found;
}

void opened(const char *file, int flags) {
  if ((flags & O_CREAT) && std::strstr(file, "/.page-"))
    while (g_holdSaves) {
      g_savesHeld = true;
      usleep(1000);
    }
  if ((flags & O_CREAT) && g_holdProbes && !g_probeFolder.empty() && std::strstr(file, ".qprobe") &&
      std::strncmp(file, g_probeFolder.c_str(), g_probeFolder.size()) == 0)
    while (g_holdProbes) {
      g_probeHeld = true;
      usleep(1000);
    }
  if ((flags & O_ACCMODE) != O_RDONLY) return;
  const size_t n = std::strlen(file);
  if (g_remove && n > 4 && std::strcmp(file + n - 4, ".jpg") == 0 &&
      qobject_cast<CScan *>(QThread::currentThread()) && g_remove.exchange(false)) {
    unlink(file);
    return;
  }
  if (!g_signal || !partIn(g_folder)) return;
  const int sig = g_signal.exchange(0);
  if (!sig) return;
  std::ofstream(g_note) << "signalled";
  std::raise(sig);
}
}  // namespace readhook

extern "C" int open(const char *file, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  using OpenFn = int (*)(const char *, int, ...);
  static const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
  readhook::opened(file, flags);
  return real(file, flags, mode);
}

extern "C" int mkdir(const char *path, mode_t mode) noexcept {
  using MkdirFn = int (*)(const char *, mode_t);
  static const auto real = reinterpret_cast<MkdirFn>(dlsym(RTLD_NEXT, "mkdir"));
  if (readhook::endsWith(path, "/quelmar-scan/")) readhook::holdScan(readhook::g_holdPageListFolder);
  return real(path, mode);
}

extern "C" int open64(const char *file, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  using OpenFn = int (*)(const char *, int, ...);
  static const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
  if (readhook::endsWith(file, "/scanimage.db")) readhook::holdScan(readhook::g_holdDatabase);
  return real(file, flags, mode);
}

extern "C" int fdatasync(int fd) {
  using SyncFn = int (*)(int);
  static const auto real = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fdatasync"));
  if (readhook::g_holdWritten) {
    char name[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), name, sizeof name - 1) > 0 && std::strstr(name, "/.page-") &&
        readhook::g_holdWritten.exchange(false)) {
      readhook::g_writtenHeld = true;
      while (readhook::g_writtenHeld) usleep(1000);
    }
  }
  return real(fd);
}

using testkit::Script;
using testkit::visibleTopLevel;
using testkit::waitUntil;

namespace {

// Records which top-level windows were shown.
class ShowRecorder : public QObject {
public:
  ShowRecorder() { qApp->installEventFilter(this); }
  ~ShowRecorder() override { qApp->removeEventFilter(this); }
  bool shown(const char *className) const { return shown_.contains(QLatin1String(className)); }

protected:
  bool eventFilter(QObject *o, QEvent *e) override {
    if (e->type() == QEvent::Show && o->isWidgetType() && static_cast<QWidget *>(o)->isWindow())
      shown_.append(QLatin1String(o->metaObject()->className()));
    return false;
  }

private:
  QStringList shown_;
};

QString ofdFolder() { return appPath(kConfigFolder); }
QString databaseFile() { return QString::fromStdString(pagedb::databasePath()); }
QString logFile() { return testkit::scratch() + QStringLiteral("/fakesane.log"); }

QStringList logLines(const QString &file = logFile()) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

QListWidget *rows(QWidget *list) { return list->findChild<QListWidget *>(QStringLiteral("devicelist")); }
QStringList rowTexts(QWidget *list) {
  QStringList out;
  for (int i = 0; i < rows(list)->count(); ++i) out << rows(list)->item(i)->text();
  return out;
}
void click(QWidget *window, const char *button) {
  window->findChild<QPushButton *>(QLatin1String(button))->click();
}

// Runs the program with these arguments, given as bytes.
int runProgramWith(std::vector<QByteArray> args) {
  args.insert(args.begin(), QByteArray("scanapp"));
  std::vector<char *> argv;
  for (QByteArray &b : args) argv.push_back(b.data());
  argv.push_back(nullptr);
  return runScanApp(*qApp, static_cast<int>(args.size()), argv.data());
}

int runProgram(const QStringList &args = {}) {
  std::vector<QByteArray> bytes;
  for (const QString &a : args) bytes.push_back(a.toUtf8());
  return runProgramWith(bytes);
}

// runProgramWith, but a run that goes on past ms fails with this note and
// ends (status 2) instead of holding the test.
int runBounded(const std::vector<QByteArray> &args, int ms, const char *note) {
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [note] {
    ADD_FAILURE() << note;
    QCoreApplication::exit(2);
  });
  bound.start(ms);
  const int status = runProgramWith(args);
  bound.stop();
  return status;
}

class StartupTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char *v : {"FAKESANE_DEVICES", "FAKESANE_OPEN_STATUS", "FAKESANE_START", "FAKESANE_GATE",
                          "FAKESANE_START_GATE", "FAKESANE_READ_HANG", "FAKESANE_TERM_RESET",
                          "FAKESANE_TERM_RESET_IN", "FAKESANE_PAGE", "FAKESANE_READ_PACE",
                          "FAKESANE_CANCEL_EOF"})
      unsetenv(v);
    setenv("FAKESANE_LOG", logFile().toLocal8Bit().constData(), 1);
    QFile::remove(logFile());
    QDir().mkpath(ofdFolder());
    device = nullptr;
    current_model.clear();
    ofd_enable = true;
    parseCommandLine(1, nullptr);
  }
  void TearDown() override { sane_exit(); }

  static void useBackends(const std::vector<std::string> &backends) {
    sanetest::writeConfig((testkit::scratch() + QStringLiteral("/sane")).toStdString(), backends);
  }
};

// The about box's title is shown whole: its label is as wide as the text in
// the label's font, never narrower than the form's 191 pixels, inside the box.
TEST(AboutBox, TitleLabelIsAsWideAsItsText) {
  about box(nullptr);
  auto *title = box.findChild<QLabel *>(QStringLiteral("soft_name"));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), QStringLiteral("Quelmar扫描应用软件"));
  const int textWidth = QFontMetrics(title->font()).horizontalAdvance(title->text());
  EXPECT_GE(title->width(), 191);
  EXPECT_GE(title->contentsRect().width(), textWidth);
  EXPECT_EQ(title->geometry().topLeft(), QPoint(20, 10));
  EXPECT_EQ(title->height(), 41);
  EXPECT_LE(title->geometry().right(), box.width());
}

TEST(CommandLine, OnlyTwoNonEmptyArgumentsSwitchOnOfdMode) {
  struct Case {
    std::vector<const char *> args;
    bool ofdMode;
    const char *test, *ofdpath;
  } cases[] = {
      {{"scanapp"}, false, "", ""},
      {{"scanapp", "x"}, false, "", ""},
      {{"scanapp", "x", "/tmp/出口.ofd"}, true, "x", "/tmp/出口.ofd"},
      {{"scanapp", "", "/tmp/a.ofd"}, false, "", "/tmp/a.ofd"},
      {{"scanapp", "x", ""}, false, "x", ""},
      {{"scanapp", "x", "/tmp/a.ofd", "z"}, false, "", ""},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv;
    for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
    parseCommandLine(static_cast<int>(argv.size()), argv.data());
    SCOPED_TRACE(c.args.size());
    EXPECT_EQ(cmdlineOfdMode(), c.ofdMode);
    EXPECT_EQ(test, QString::fromUtf8(c.test));
    EXPECT_EQ(ofdpath, QString::fromUtf8(c.ofdpath));
  }
}

TEST_F(StartupTest, NoDeviceShowsNoScannerViewAndConfirmEndsProgram) {
  useBackends({});
  for (bool ofdAvailable : {true, false}) {
    SCOPED_TRACE(ofdAvailable);
    if (!ofdAvailable) QDir(ofdFolder()).removeRecursively();
    ShowRecorder recorder;
    Script script;
    script.when(
        [] {
          QWidget *d = visibleTopLevel("nodev");
          return d && d->findChild<QWidget *>(QStringLiteral("error_sure"))->isVisible();
        },
        [] {
          QWidget *d = visibleTopLevel("nodev");
          EXPECT_FALSE(d->findChild<QWidget *>(QStringLiteral("searching"))->isVisible());
          EXPECT_TRUE(d->findChild<QWidget *>(QStringLiteral("error"))->isVisible());
          click(d, "error_sure");
        });
    EXPECT_EQ(runProgram(), 0);
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(recorder.shown("nodev"));
    EXPECT_FALSE(recorder.shown("Devicelist"));
    EXPECT_EQ(ofd_enable, ofdAvailable);
    sane_exit();
  }
}

TEST_F(StartupTest, TestDevicesAreListedAndSelectOpensOneAndDeletesPageDatabase) {
  useBackends({"test"});
  testkit::writeFile(databaseFile(), "old pages");
  QStringList listed;
  bool listClosed = false, dbGone = false;
  Script script;
  script
      .when([] { QWidget *l = visibleTopLevel("Devicelist"); return l && rows(l)->count() == 2; },
            [&] {
              QWidget *l = visibleTopLevel("Devicelist");
              listed = rowTexts(l);
              EXPECT_EQ(l->size(), QSize(330, 210));
              EXPECT_EQ(l->windowTitle(), QStringLiteral("扫描仪列表"));
              click(l, "select");
            })
      .when([] { return visibleTopLevel("scaner") != nullptr; },
            [&] {
              listClosed = visibleTopLevel("Devicelist") == nullptr;
              dbGone = !QFile::exists(databaseFile());
              visibleTopLevel("scaner")->close();
            })
      .answer(QStringLiteral("是"));
  EXPECT_EQ(runProgram(), 0);
  EXPECT_TRUE(script.done());
  EXPECT_EQ(listed, QStringList({"frontend-tester", "frontend-tester"}));
  EXPECT_TRUE(listClosed);
  EXPECT_TRUE(dbGone);
  EXPECT_NE(device, nullptr);
  EXPECT_EQ(current_model, "frontend-tester");
  EXPECT_TRUE(script.unexpected().isEmpty());
}

// At the main window's default width the output folder's end is shown whole
// after an ellipsis; the tooltip and the text keep the whole path.
TEST_F(StartupTest, OutputPathShowsItsEnd) {
  useBackends({"test"});
  const QByteArray home = qgetenv("HOME");
  const QString longHome = QString::fromLocal8Bit(home) + QStringLiteral("/a-rather-long-folder-name/") +
                           QStringLiteral("another-long-folder-name/user");
  QDir().mkpath(longHome);
  qputenv("HOME", longHome.toLocal8Bit());
  const QString path = longHome + QStringLiteral("/quelmar-scan/");
  QString shown, text, tip;
  int shownWidth = 0, room = 0;
  Script script;
  script
      .when([] { QWidget *l = visibleTopLevel("Devicelist"); return l && rows(l)->count() == 2; },
            [] { click(visibleTopLevel("Devicelist"), "select"); })
      .when([] { return visibleTopLevel("scaner") != nullptr; },
            [&] {
              auto *window = static_cast<scaner *>(visibleTopLevel("scaner"));
              PathEdit *edit = window->m_pathEdit;
              shown = edit->shownText();
              text = edit->text();
              tip = edit->toolTip();
              shownWidth = edit->fontMetrics().horizontalAdvance(shown);
              room = edit->contentsRect().width();
              window->close();
            })
      .answer(QStringLiteral("是"));
  EXPECT_EQ(runProgram(), 0);
  qputenv("HOME", home);
  EXPECT_TRUE(script.done());
  EXPECT_EQ(text, path);
  EXPECT_EQ(tip, path);
  EXPECT_TRUE(shown.startsWith(QChar(0x2026))) << qPrintable(shown);
  EXPECT_TRUE(shown.endsWith(QStringLiteral("/user/quelmar-scan/"))) << qPrintable(shown);
  EXPECT_TRUE(path.endsWith(shown.mid(1))) << qPrintable(shown);
  EXPECT_LE(shownWidth, room);
}

TEST_F(StartupTest, OfdUnavailableGivesOneMessagePerRow) {
  useBackends({"test"});
  QDir(ofdFolder()).removeRecursively();
  Script script;
  script.answer("").answer("").when([] { return visibleTopLevel("Devicelist") != nullptr; },
                                    [] { click(visibleTopLevel("Devicelist"), "cancel"); });
  EXPECT_EQ(runProgram(), 0);
  EXPECT_TRUE(script.done());
  ASSERT_EQ(script.seen().size(), 2);
  for (const testkit::Seen &s : script.seen()) {
    EXPECT_EQ(s.title, QStringLiteral("提示"));
    // Qt's own texts come from its Chinese catalogue.
    EXPECT_EQ(s.buttons, QStringList{QStringLiteral("确定")});
  }
  EXPECT_FALSE(ofd_enable);
}

TEST_F(StartupTest, FailingOpenShowsSaneStatusAndKeepsList) {
  useBackends({"fakescan"});
  setenv("FAKESANE_DEVICES", "fk1,Quelmar,QM-100", 1);
  setenv("FAKESANE_OPEN_STATUS", "9", 1);  // SANE_STATUS_IO_ERROR
  testkit::writeFile(databaseFile(), "old pages");
  bool listStayed = false;
  Script script;
  script
      .when([] { return visibleTopLevel("Devicelist") != nullptr; },
            [] { click(visibleTopLevel("Devicelist"), "select"); })
      .answer("")
      .when([] { return true; },
            [&] {
              QWidget *l = visibleTopLevel("Devicelist");
              listStayed = l != nullptr;
              if (l) click(l, "cancel");
            });
  EXPECT_EQ(runProgram(), 0);
  EXPECT_TRUE(script.done());
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].title, QStringLiteral("提示"));
  EXPECT_EQ(script.seen()[0].text,
            QStringLiteral("打开失败（错误码：%1），请更换或重新插拔USB后点击重新搜索，然后选定！")
                .arg(QString::fromUtf8(sane_strstatus(SANE_STATUS_IO_ERROR))));
  EXPECT_TRUE(listStayed);
  EXPECT_FALSE(QFile::exists(databaseFile()));
  EXPECT_EQ(current_model, "QM-100");
  EXPECT_TRUE(logLines().contains(QStringLiteral("sane_open fk1 -> 9")));
}

TEST_F(StartupTest, SelectOpensTheDeviceOfTheChosenRowOnce) {
  struct Case {
    const char *devices;
    int row;  // -1: no current row
    const char *opened, *model;
  } cases[] = {
      {"fa,V,Alpha;fb,V,Beta", 1, "fb", "Beta"},
      // Two scanners of one model: each row opens its own.
      {"fz,V,Same;fa,V,Same", -1, "fz", "Same"},
      {"fz,V,Same;fa,V,Same", 1, "fa", "Same"},
  };
  useBackends({"fakescan"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.devices);
    QFile::remove(logFile());
    setenv("FAKESANE_DEVICES", c.devices, 1);
    QString settingsTitle;
    bool dbKept = false;
    Script script;
    script
        .when([] { QWidget *l = visibleTopLevel("Devicelist"); return l && rows(l)->count() == 2; },
              [&] {
                QWidget *l = visibleTopLevel("Devicelist");
                if (c.row >= 0) rows(l)->setCurrentRow(c.row);
                click(l, "select");
              })
        .when([] { return visibleTopLevel("scaner") != nullptr; },
              [&] {
                auto *window = static_cast<scaner *>(visibleTopLevel("scaner"));
                settingsTitle = window->getsetparam()->windowTitle();
                // Choosing again under the running window changes nothing.
                testkit::writeFile(databaseFile(), "pages");
                for (QWidget *w : QApplication::topLevelWidgets())
                  if (auto *list = qobject_cast<Devicelist *>(w)) click(list, "select");
                dbKept = QFile::exists(databaseFile());
                window->close();
              })
        .answer(QStringLiteral("是"));
    EXPECT_EQ(runProgram(), 0);
    EXPECT_TRUE(script.done());
    EXPECT_EQ(logLines().filter(QStringLiteral("sane_open")),
              QStringList{QStringLiteral("sane_open %1 -> 0").arg(c.opened)});
    EXPECT_EQ(current_model, c.model);
    EXPECT_EQ(settingsTitle, QString::fromUtf8(c.model));
    EXPECT_TRUE(dbKept);
    sane_exit();
  }
}

TEST_F(StartupTest, CommandLineModeShowsSettingsDialogInsteadOfMainWindow) {
  useBackends({"fakescan"});
  setenv("FAKESANE_DEVICES", "fk1,V,QM-100", 1);
  bool mainHidden = false;
  Script script;
  script
      .when([] { return visibleTopLevel("Devicelist") != nullptr; },
            [] { click(visibleTopLevel("Devicelist"), "select"); })
      .when([] { return visibleTopLevel("SetParam") != nullptr; },
            [&] {
              mainHidden = visibleTopLevel("scaner") == nullptr;
              visibleTopLevel("SetParam")->close();
            });
  // Closed without a scan: no document, so the calling program is told.
  EXPECT_EQ(runProgram({"x", testkit::scratch() + "/out.ofd"}), 1);
  EXPECT_TRUE(script.done());
  EXPECT_TRUE(mainHidden);
}

// The settings dialog, a child of the hidden main window, keeps the program
// running when a window without parent closes under it.
TEST_F(StartupTest, CommandLineModeRunsUntilSettingsDialogCloses) {
  useBackends({"fakescan"});
  setenv("FAKESANE_DEVICES", "fk1,V,QM-300", 1);
  {
    // A file type saved outside this mode brings a message box while the device opens.
    QSettings edit(appPath(kConfigFile), QSettings::IniFormat);
    edit.setValue(QStringLiteral("QM-300default/loadfist"), QStringLiteral("1"));
    edit.setValue(QStringLiteral("QM-300/filetype"), QStringLiteral("1"));
  }
  bool closedByScript = false;
  Script script;
  script
      .when([] { return visibleTopLevel("Devicelist") != nullptr; },
            [] { click(visibleTopLevel("Devicelist"), "select"); })
      .answer("")
      .when([] { return visibleTopLevel("SetParam") != nullptr; },
            [&] {
              closedByScript = true;
              click(visibleTopLevel("SetParam"), "cancel");
            });
  EXPECT_EQ(runProgram({"x", testkit::scratch() + "/out.ofd"}), 1);
  EXPECT_TRUE(script.done());
  EXPECT_TRUE(closedByScript);
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("当前模式仅支持ofd格式"));
}

// Command-line OFD mode driven as a user would, over SANE's test backend (the
// fake one for a feeder empty from the start): the exit status tells the
// calling program whether this run wrote the document at the path, and a
// failed run leaves an older file there as it was.
TEST_F(StartupTest, CommandLineModeExitStatusSaysWhetherTheDocumentWasWritten) {
  struct Case {
    const char *name;
    const char *backend;
    const char *readStatus;  // the test backend's "read-return-value"
    const char *folder;      // below scratch(); "missing" does not exist
    int exit;
    const char *failure;     // part of the failure message, or null
  } cases[] = {
      {"two pages written", "test", "Default", "", 0, nullptr},
      {"jammed feeder", "test", "SANE_STATUS_JAMMED", "", 1, "文档进纸器卡住"},
      {"empty feeder", "fakescan", nullptr, "", 1, "请放入需要扫描的纸张"},
      {"missing folder", "test", "Default", "/missing", 1, "无法创建文件"},
  };
  setenv("FAKESANE_DEVICES", "fk1,V,QM-100", 1);
  setenv("FAKESANE_START", "7", 1);  // SANE_STATUS_NO_DOCS at the first page
  const QByteArray older = "PK an OFD file of an earlier run";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    useBackends({c.backend});
    const QString path = testkit::scratch() + QLatin1String(c.folder) + QStringLiteral("/扫描结果.ofd");
    QFile::remove(path);
    if (!*c.folder) testkit::writeFile(path, older);
    auto finishedView = [] {
      QWidget *s = visibleTopLevel("Schedule");
      return s && s->findChild<QLabel *>(QStringLiteral("scanend"))->isVisible() && !scan_busy &&
             !visibleTopLevel("ProgressDialog");
    };
    bool optionsSet = true;
    Script script;
    script.when([] { QWidget *l = visibleTopLevel("Devicelist"); return l && rows(l)->count() > 0; },
                [] { click(visibleTopLevel("Devicelist"), "select"); })
        .when([] { return visibleTopLevel("SetParam") != nullptr; },
              [&] {
                QWidget *settings = visibleTopLevel("SetParam");
                if (c.readStatus)
                  optionsSet = scantest::setOptions(device, {{"test-picture", "Color pattern"},
                                                             {"read-return-value", c.readStatus}});
                settings->findChild<QSpinBox *>(QStringLiteral("page_to_scan"))->setValue(2);
                click(settings, "sure");
              });
    // A failed scan ends in its message; a failed composition shows its
    // message over the finished scan, which then asks as after a success.
    if (c.failure) script.answer("");
    if (c.exit == 0 || *c.folder)
      script.when(finishedView, [] { click(visibleTopLevel("Schedule"), "pushButton"); })
          .answer(QStringLiteral("否"));
    EXPECT_EQ(runProgram({"x", path}), c.exit);
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(optionsSet);
    EXPECT_TRUE(script.unexpected().isEmpty());
    if (c.failure) {
      ASSERT_FALSE(script.seen().isEmpty());
      EXPECT_TRUE(script.seen()[0].text.contains(QString::fromUtf8(c.failure))) << script.seen()[0].text.toStdString();
    }
    if (c.exit == 0) {
      QProcess unzip;
      unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), path});
      ASSERT_TRUE(unzip.waitForFinished(60000));
      EXPECT_EQ(unzip.exitCode(), 0);
      const QString entries = QString::fromUtf8(unzip.readAllStandardOutput());
      EXPECT_EQ(entries.count(QRegularExpression(QStringLiteral("Pages/Page_\\d+/Content.xml"))), 2) << entries.toStdString();
    } else if (!*c.folder) {
      QFile kept(path);
      ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
      EXPECT_EQ(kept.readAll(), older);
    } else {
      EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).path()));
    }
    sane_exit();
  }
}

// The folder's entries, hidden ones too.
QStringList entries(const QString &folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray contents(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

// The page count of an OFD package, -1 when unzip cannot list it.
int ofdPages(const QString &path) {
  QProcess unzip;
  unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), path});
  if (!unzip.waitForFinished(60000) || unzip.exitCode() != 0) return -1;
  return QString::fromUtf8(unzip.readAllStandardOutput())
      .count(QRegularExpression(QStringLiteral("Pages/Page_\\d+/Content.xml")));
}

// Picks the fake scanner and starts a scan of three pages from the settings dialog.
void scanThreePages(Script &script) {
  script.when([] { QWidget *l = visibleTopLevel("Devicelist"); return l && rows(l)->count() > 0; },
              [] { click(visibleTopLevel("Devicelist"), "select"); })
      .when([] { return visibleTopLevel("SetParam") != nullptr; },
            [] {
              QWidget *settings = visibleTopLevel("SetParam");
              settings->findChild<QSpinBox *>(QStringLiteral("page_to_scan"))->setValue(3);
              click(settings, "sure");
            });
}

const QByteArray kOlderOfd = "PK an OFD file of an earlier run";

// Every path below root, as bytes, in order.
std::vector<std::string> tree(const std::string &root) {
  std::vector<std::string> found;
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    DIR *dir = opendir(folder.c_str());
    if (!dir) continue;
    while (const dirent *e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string path = folder + "/" + e->d_name;
      found.push_back(path.substr(root.size()));
      if (e->d_type == DT_DIR) folders.push_back(path);
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A name the program can't hold, as the document's path or its folder's
// (below a scratch folder) or as HOME, is refused by that name before any
// page is read: exit 1, and nothing is written or made, also not at the name
// a QString would make of it (there a file is kept as it was). Over the
// output path the refusal comes before a device opens.
TEST_F(StartupTest, CommandLineModeRefusesNamesItCannotHold) {
  struct Case {
    const char *name;
    const char *out;    // the document's path below the scratch folder
    const char *home;   // HOME below it, or null for the test's own
    const char *shown;  // how the message shows the name below the scratch folder
  } cases[] = {
      {"Latin-1 file name", "/o/caf\xe9.ofd", nullptr, "/o/caf\\xE9.ofd"},
      {"Latin-1 folder name", "/caf\xe9/out.ofd", nullptr, "/caf\\xE9/out.ofd"},
      {"GBK file name", "/\xc9\xa8\xc3\xe8\xbd\xe1\xb9\xfb.ofd", nullptr, "/\u0268\\xC3\\xE8\\xBD\\xE1\\xB9\\xFB.ofd"},
      {"Latin-1 home", "/out.ofd", "/h\xe9", "/h\\xE9"},
      {"GBK home", "/out.ofd", "/\xd6\xf7", "/\\xD6\\xF7"},
  };
  useBackends({"fakescan"});
  setenv("FAKESANE_DEVICES", "fk1,V,QM-100", 1);
  const QByteArray testHome = qgetenv("HOME");
  const QByteArray precious = "PRECIOUS";
  int row = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(logFile());
    const QString baseName = testkit::scratch() + QStringLiteral("/names-%1").arg(++row);
    const QByteArray base = QFile::encodeName(baseName), out = base + c.out;
    // The folders as named, and a file where a QString of the name leads.
    const QByteArray folder = out.left(out.lastIndexOf('/'));
    ASSERT_TRUE(QDir().mkpath(baseName));
    ASSERT_TRUE(mkdir(folder.constData(), 0755) == 0 || errno == EEXIST);
    const QString lossyOut = QFile::decodeName(out);
    testkit::writeFile(lossyOut, precious);
    if (c.home) {
      QSettings(appPath(kConfigFile), QSettings::IniFormat).remove(QStringLiteral("ImagePath/imagepath"));
      ASSERT_EQ(mkdir((base + c.home).constData(), 0755), 0);
      testkit::writeFile(QFile::decodeName(base + c.home) + QStringLiteral("/quelmar-scan/scanimage.db"), precious);
      qputenv("HOME", base + c.home);
    }
    const std::vector<std::string> before = tree(base.toStdString());
    ShowRecorder recorder;
    Script script;
    if (c.home) scanThreePages(script);
    script.answer("");
    const int status = runBounded({"x", out}, 30000, "the run went on");
    qputenv("HOME", testHome);
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
      QSettings::setPath(format, QSettings::UserScope, QFile::decodeName(testHome) + QStringLiteral("/.config"));
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(script.unexpected().isEmpty());
    EXPECT_EQ(script.seen().size(), 1);
    for (const testkit::Seen &seen : script.seen()) {
      EXPECT_EQ(seen.title, QStringLiteral("提示"));
      EXPECT_EQ(seen.text, QStringLiteral("无法使用%1“%2”：路径含有非UTF-8编码的字节，程序无法按此名称读写")
                               .arg(c.home ? QStringLiteral("主目录") : QStringLiteral("输出文件"),
                                    baseName + QString::fromUtf8(c.shown)));
    }
    // Qt's own settings (the file dialog's) go to the home itself.
    std::vector<std::string> after = tree(base.toStdString());
    if (c.home) {
      const std::string qtSettings = std::string(c.home) + "/.config/QtProject.conf";
      EXPECT_NE(std::find(after.begin(), after.end(), qtSettings), after.end());
      after.erase(std::remove_if(after.begin(), after.end(),
                                 [&](const std::string &p) { return p.rfind(std::string(c.home) + "/.config", 0) == 0; }),
                  after.end());
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(contents(lossyOut), precious);
    if (!c.home) {
      EXPECT_FALSE(recorder.shown("Devicelist"));
      EXPECT_TRUE(logLines().filter(QStringLiteral("sane_open")).isEmpty());
    }
    remove_dir(base.constData());
    sane_exit();
  }
}

// 取消 hides the progress dialog, and the composition's dialog comes and goes
// unseen: command-line OFD mode ends with its job all the same. The pages read
// are written; with none read, nothing is. The fake backend holds the next
// sane_start until 取消 was pressed.
TEST_F(StartupTest, CommandLineModeEndsWithACancelledScan) {
  struct Case {
    const char *name;
    int pagesRead;  // 取消 pressed when the count shows this many
    int exit;
  } cases[] = {
      {"cancel after the first of three pages", 1, 0},
      {"cancel before the first page", 0, 1},
  };
  useBackends({"fakescan"});
  setenv("FAKESANE_DEVICES", "fk1,V,QM-100", 1);
  const QString gate = testkit::scratch() + QStringLiteral("/start-gate");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Counted again from the first sane_start.
    setenv("FAKESANE_START", c.pagesRead ? "0,0,0" : "0,0,0,0", 1);
    setenv("FAKESANE_START_GATE", QStringLiteral("%1,%2").arg(c.pagesRead + 1).arg(gate).toUtf8().constData(), 1);
    QFile::remove(gate);
    const QString folder = testkit::scratch() + QStringLiteral("/cancelled");
    QDir(folder).removeRecursively();
    const QString path = folder + QStringLiteral("/扫描结果.ofd");
    testkit::writeFile(path, kOlderOfd);
    Script script;
    scanThreePages(script);
    script.when(
        [&] {
          QWidget *s = visibleTopLevel("Schedule");
          return s && s->findChild<QLabel *>(QStringLiteral("label_2"))->text() == QString::number(c.pagesRead);
        },
        [&] {
          click(visibleTopLevel("Schedule"), "pushButton_2");
          testkit::writeFile(gate);
        });
    EXPECT_EQ(runBounded({"x", path.toUtf8()}, 60000, "the run did not end with its job"), c.exit);
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(script.unexpected().isEmpty());
    EXPECT_EQ(entries(folder), QStringList{QStringLiteral("扫描结果.ofd")});
    if (c.exit == 0)
      EXPECT_EQ(ofdPages(path), c.pagesRead);
    else
      EXPECT_EQ(contents(path), kOlderOfd);
    sane_exit();
  }
}

// The main window closed (是, 不清空) during a scan's second page ends the
// program once the scan's end is answered, though the progress dialog then
// goes only by being hidden: 确定 of the finished view after a page that ended
// by itself, or the box of a page the close's cancel cut (the backend ends
// that read with SANE_STATUS_EOF after a quarter of the page); the cut page
// is neither listed nor in the pages folder, the page before it is.
TEST_F(StartupTest, ClosingTheMainWindowDuringAScanEndsTheRunOnceItsEndIsAnswered) {
  const struct {
    const char *what;
    bool cut;
  } cases[] = {{"a page that ends by itself", false}, {"a page the close's cancel cuts", true}};
  useBackends({"fakescan"});
  setenv("FAKESANE_DEVICES", "fk1,V,QM-100", 1);
  const QString pages = testkit::scratch() + QStringLiteral("/closed-pages");
  QSettings(appPath(kConfigFile), QSettings::IniFormat).setValue(QStringLiteral("ImagePath/imagepath"), pages);
  const int stopWait = CScan::stopWaitMs;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    QDir(pages).removeRecursively();
    setenv("FAKESANE_START", c.cut ? "0,0,0" : "0,0", 1);
    if (c.cut) {
      CScan::stopWaitMs = 500;
      setenv("FAKESANE_READ_HANG", "2,2", 1);
      setenv("FAKESANE_READ_PACE", "2,64,0", 1);
      setenv("FAKESANE_CANCEL_EOF", "1", 1);
    } else {
      setenv("FAKESANE_READ_PACE", "2,16,100", 1);  // 1.6 s
    }
    Script script;
    script
        .when([] { QWidget *l = visibleTopLevel("Devicelist"); return l && rows(l)->count() > 0; },
              [] { click(visibleTopLevel("Devicelist"), "select"); })
        .when([] { return visibleTopLevel("scaner") != nullptr; },
              [] { QMetaObject::invokeMethod(visibleTopLevel("scaner"), "on_scan_action_triggered"); })
        .when(
            [] {
              QWidget *w = visibleTopLevel("scaner");
              return w && visibleTopLevel("Schedule") &&
                     w->findChild<QListWidget *>(QStringLiteral("listWidget"))->count() == 1;
            },
            [] { visibleTopLevel("scaner")->close(); })
        .answer(QStringLiteral("不清空"));
    if (c.cut)
      script.answer(QString());
    else
      script.when(
          [] {
            QWidget *s = visibleTopLevel("Schedule");
            return s && s->findChild<QLabel *>(QStringLiteral("scanend"))->isVisible() && !visibleTopLevel("scaner");
          },
          [] { click(visibleTopLevel("Schedule"), "pushButton"); });
    EXPECT_EQ(runBounded({}, 30000, "the run did not end once the scan's end was answered"), 0);
    CScan::stopWaitMs = stopWait;
    for (const char *v : {"FAKESANE_READ_HANG", "FAKESANE_READ_PACE", "FAKESANE_CANCEL_EOF"}) unsetenv(v);
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(script.unexpected().isEmpty());
    if (c.cut) {
      ASSERT_EQ(script.seen().size(), 2);
      EXPECT_EQ(script.seen()[1].text, QStringLiteral("操作被取消！！！"));
    }
    const int kept = c.cut ? 1 : 2;
    EXPECT_EQ(entries(pages).filter(QRegularExpression(QStringLiteral("\\.jpg$"))).size(), kept) << entries(pages).join(' ').toStdString();
    pagedb::Connection db;
    EXPECT_EQ(pagedb::allRows(db.get()).size(), static_cast<size_t>(kept));
    sane_exit();
  }
  QSettings(appPath(kConfigFile), QSettings::IniFormat).remove(QStringLiteral("ImagePath/imagepath"));
}

// SIGTERM, SIGINT and SIGHUP end command-line OFD mode as their default
// action would, so the caller sees the signal, but only after the job has
// stopped: the device cancelled, the pages read not written, no temporary
// file left beside the path and an older file there kept as it was. A signal
// after the new document has replaced the older one ends the run with the
// document's own status: exit 0 with the new document whole, 1 with one
// whose first page was left out (its file removed as the composition opens
// it). A signal while the device search is held in the backend ends the run
// as well, before anything of a scan. The run is a death test's child, which
// raises the signal on itself: during the search, while the backend blocks in
// it; during the scan, while the backend holds a read (of the second page
// unless the row says otherwise); during the composition, as it first opens a
// file for reading with its temporary file there; once written, when the scan
// progress dialog shows the finished scan, or the message naming the page left
// out. A read the row lets go right after the signal returns to the scan
// thread, which cancels the device itself, with no read running (SANE's test
// backend crashes on a cancel from another thread that meets its own end of
// pass); one held until sane_cancel gets it from the signal's side within
// CScan::abandonWaitMs and a second.
// The end signals stay the program's where a backend's thread sets SIGTERM to
// its default, as SANE's test backend does at each page: the fake backend
// does so after the scripted sane_start has returned, or before it returns.
// A signal while the one saving thread holds the scan (the second page handed
// over, the first one's file not yet made) starts no further page, and the
// pages read are saved whole.
// One that never lets go holds the exit no longer than twice
// CScan::stopWaitMs, and the run names the pages folder, in which the saver
// is held, as what held it.
enum class SignalMoment { kSearch, kScan, kComposition, kWritten, kWrittenLeftOut, kSaverHeld, kSaverStuck };

struct SignalCase {
  const char *name;
  int sig;
  SignalMoment at;
  const char *backend = "fakescan";
  int termReset = 0;  // the sane_start call whose thread resets SIGTERM
  const char *starts = "0,0,0";  // FAKESANE_START: three pages are asked for
  const char *hang = "2";  // FAKESANE_READ_HANG of kScan, without its file (n,k with one)
  bool release = false;    // the held read is let go right after the signal
  int termResetIn = 0;     // the sane_start call that resets SIGTERM before it returns
  const char *page = "";   // FAKESANE_PAGE
  const char *pace = "";   // FAKESANE_READ_PACE
  bool startIgnored = false;  // the test's process ignores and blocks the signals as it makes the child
  const char *says = "";  // what the run writes on stderr
};

// The folder a death test's child shares with its parent: the child runs the
// test again from its start and finds it through the variable, and its own
// temporary folder lies inside it. The parent makes it afresh and, going,
// puts the variable and TMPDIR back as they were.
class SharedFolder {
public:
  SharedFolder(const char *variable, const QString &name)
      : variable_(variable), child_(qEnvironmentVariableIsSet(variable)),
        base_(child_ ? qEnvironmentVariable(variable) : testkit::scratch() + '/' + name), tmpdir_(qgetenv("TMPDIR")) {
    if (child_) return;
    QDir(base_).removeRecursively();
    QDir().mkpath(base_ + QStringLiteral("/tmp"));
    setenv(variable_, base_.toUtf8().constData(), 1);
    setenv("TMPDIR", (base_ + QStringLiteral("/tmp")).toUtf8().constData(), 1);
  }
  ~SharedFolder() {
    if (child_) return;
    unsetenv(variable_);
    if (tmpdir_.isNull())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", tmpdir_.constData(), 1);
  }
  SharedFolder(const SharedFolder &) = delete;
  SharedFolder &operator=(const SharedFolder &) = delete;
  bool child() const { return child_; }
  const QString &base() const { return base_; }

private:
  const char *variable_;
  bool child_;
  QString base_;
  QByteArray tmpdir_;
};

// The steady clock's milliseconds, as the fake backend logs them.
long long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class CommandLineSignalTest : public StartupTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CommandLineSignalTest, EndsByTheSignalAfterStoppingTheJob) {
  const SignalCase &c = GetParam();
  const SharedFolder shared("STARTUP_SIGNAL_FOLDER", QStringLiteral("signal"));
  const QString &base = shared.base();
  const QString folder = base + QStringLiteral("/out"), note = base + QStringLiteral("/signalled");
  const QString path = folder + QStringLiteral("/扫描结果.ofd"), log = base + QStringLiteral("/fakesane.log");
  const QString release = base + QStringLiteral("/release");
  if (!shared.child()) testkit::writeFile(path, kOlderOfd);

  useBackends({c.backend});
  setenv("FAKESANE_LOG", log.toUtf8().constData(), 1);
  setenv("FAKESANE_DEVICES", "fk1,V,QM-100", 1);
  setenv("FAKESANE_START", c.starts, 1);
  if (c.termReset) setenv("FAKESANE_TERM_RESET", std::to_string(c.termReset).c_str(), 1);
  if (c.termResetIn) setenv("FAKESANE_TERM_RESET_IN", std::to_string(c.termResetIn).c_str(), 1);
  setenv("FAKESANE_PAGE", c.page, 1);
  setenv("FAKESANE_READ_PACE", c.pace, 1);
  const QString pages = base + QStringLiteral("/pages");
  const bool saverHeld = c.at == SignalMoment::kSaverHeld || c.at == SignalMoment::kSaverStuck;
  if (saverHeld)
    QSettings(appPath(kConfigFile), QSettings::IniFormat).setValue(QStringLiteral("ImagePath/imagepath"), pages);
  if (c.at == SignalMoment::kScan)
    setenv("FAKESANE_READ_HANG", (QByteArray(c.hang) + (c.release ? "," + release.toUtf8() : "")).constData(), 1);
  // A search that never returns.
  if (c.at == SignalMoment::kSearch) setenv("FAKESANE_GATE", (base + QStringLiteral("/never")).toUtf8().constData(), 1);
  Script script;
  auto raiseSignal = [&] {
    testkit::writeFile(note, QByteArray::number(steadyMs()));
    std::raise(c.sig);
    if (c.release) testkit::writeFile(release);
  };
  if (c.at == SignalMoment::kSearch)
    script.when([&] { return logLines(log).contains(QStringLiteral("sane_get_devices local_only=1")); }, raiseSignal);
  else
    scanThreePages(script);
  if (c.at == SignalMoment::kComposition || c.at == SignalMoment::kWrittenLeftOut) {
    readhook::g_folder = folder.toStdString();
    readhook::g_note = note.toStdString();
  }
  if (c.at == SignalMoment::kScan) {
    script.when([&] { return logLines(log).contains(QStringLiteral("sane_read hangs")); }, raiseSignal);
  } else if (c.at == SignalMoment::kWritten) {
    script.when(
        [] {
          QWidget *s = visibleTopLevel("Schedule");
          return s && s->findChild<QLabel *>(QStringLiteral("scanend"))->isVisible() && !scan_busy &&
                 !visibleTopLevel("ProgressDialog");
        },
        raiseSignal);
  } else if (c.at == SignalMoment::kWrittenLeftOut) {
    script.onModal("QMessageBox", [&](QWidget *) { raiseSignal(); });
  } else if (saverHeld) {
    script.when(
        [] {
          QWidget *s = visibleTopLevel("Schedule");
          return s && s->findChild<QLabel *>(QStringLiteral("label_2"))->text() == QStringLiteral("2");
        },
        [&] {
          raiseSignal();
          if (c.at == SignalMoment::kSaverHeld) readhook::g_holdSaves = false;
        });
  }
  const int exitCode = c.at == SignalMoment::kWritten ? 0 : c.at == SignalMoment::kWrittenLeftOut ? 1 : -1;
  const std::function<bool(int)> ended = exitCode >= 0 ? std::function<bool(int)>(::testing::ExitedWithCode(exitCode))
                                                       : ::testing::KilledBySignal(c.sig);
  constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
  sigset_t ends;
  sigemptyset(&ends);
  for (int sig : kEndSignals) sigaddset(&ends, sig);
  struct sigaction before[std::size(kEndSignals)];
  sigset_t mask;
  if (c.startIgnored) {
    for (size_t i = 0; i < std::size(kEndSignals); ++i) {
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      sigaction(kEndSignals[i], &ignore, &before[i]);
    }
    pthread_sigmask(SIG_BLOCK, &ends, &mask);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The child starts with the signals as the test's process had them
        // (ignored under nohup or in a background start, by some launchers,
        // or by the row); the program rightly keeps such a signal ignored.
        for (int sig : kEndSignals) std::signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &ends, nullptr);
        // Without the device cancelled the scan would hold the run this long;
        // a run that does not end dies of the alarm.
        CScan::stopWaitMs = 600000;
        alarm(c.at == SignalMoment::kSearch ? 15 : 60);
        if (c.at == SignalMoment::kComposition) readhook::g_signal = c.sig;
        if (c.at == SignalMoment::kWrittenLeftOut) readhook::g_remove = true;
        if (saverHeld) {
          CSaveImage::threads = 1;
          readhook::g_holdSaves = true;
        }
        // A saver that never lets go holds the exit only this long.
        if (c.at == SignalMoment::kSaverStuck) CScan::stopWaitMs = 300;
        const int status = runProgram({"x", path});
        std::fflush(nullptr);
        std::_Exit(status);
      },
      ended, c.says);
  if (c.startIgnored) {
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (size_t i = 0; i < std::size(kEndSignals); ++i) sigaction(kEndSignals[i], &before[i], nullptr);
  }
  EXPECT_TRUE(QFile::exists(note));
  EXPECT_EQ(entries(folder), QStringList{QStringLiteral("扫描结果.ofd")});
  if (exitCode >= 0)
    EXPECT_EQ(ofdPages(path), exitCode == 0 ? 3 : 2);
  else
    EXPECT_EQ(contents(path), kOlderOfd);
  const QStringList calls = logLines(log);
  // The device was cancelled after the signal, not the process killed in the read.
  if (c.at == SignalMoment::kScan) {
    const int hang = calls.indexOf(QStringLiteral("sane_read hangs"));
    EXPECT_TRUE(hang >= 0 && calls.mid(hang).contains(QStringLiteral("sane_cancel")));
    const QStringList cancels = calls.mid(hang).filter(QRegularExpression(QStringLiteral("^cancel by ")));
    ASSERT_FALSE(cancels.isEmpty()) << calls.join('\n').toStdString();
    if (c.release) {
      // Each from the scan thread once its read returned.
      for (const QString &line : cancels)
        EXPECT_TRUE(line.startsWith(QStringLiteral("cancel by the reader with no read running at "))) << line.toStdString();
    } else {
      // From the signal's side, into the read, once the scan thread did not come back.
      const QRegularExpressionMatch first =
          QRegularExpression(QStringLiteral("^cancel by another thread with a read running at (\\d+)$")).match(cancels[0]);
      ASSERT_TRUE(first.hasMatch()) << cancels[0].toStdString();
      const long long after = first.captured(1).toLongLong() - contents(note).toLongLong();
      EXPECT_LE(after, CScan::abandonWaitMs + 1000);
    }
  }
  if (c.at == SignalMoment::kSearch) {
    EXPECT_TRUE(calls.filter(QStringLiteral("sane_open")).isEmpty());
  }
  if (c.at == SignalMoment::kSaverHeld) {
    EXPECT_EQ(calls.filter(QStringLiteral("sane_start ->")).size(), 2) << calls.join('\n').toStdString();
    const QStringList files = entries(pages).filter(QRegularExpression(QStringLiteral("\\.jpg$")));
    EXPECT_EQ(files.size(), 2) << entries(pages).join(' ').toStdString();
    for (const QString &file : files) {
      const QImage page(pages + '/' + file);
      EXPECT_EQ(page.size(), QSize(16, 16)) << file.toStdString();
    }
  }
  if (saverHeld) QSettings(appPath(kConfigFile), QSettings::IniFormat).remove(QStringLiteral("ImagePath/imagepath"));
  if (c.termReset) {
    EXPECT_TRUE(calls.contains(QStringLiteral("SIGTERM reset")));
  }
  QDir(base).removeRecursively();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CommandLineSignalTest,
    ::testing::Values(SignalCase{"TermDuringSearch", SIGTERM, SignalMoment::kSearch},
                      SignalCase{"TermDuringScan", SIGTERM, SignalMoment::kScan},
                      SignalCase{"IntDuringScan", SIGINT, SignalMoment::kScan},
                      SignalCase{"TermDuringComposition", SIGTERM, SignalMoment::kComposition},
                      SignalCase{"IntDuringComposition", SIGINT, SignalMoment::kComposition},
                      SignalCase{"HupDuringComposition", SIGHUP, SignalMoment::kComposition},
                      SignalCase{"TermOnceWritten", SIGTERM, SignalMoment::kWritten},
                      SignalCase{"TermOnceWrittenWithAPageLeftOut", SIGTERM, SignalMoment::kWrittenLeftOut},
                      SignalCase{"HupOnceWrittenWithAPageLeftOut", SIGHUP, SignalMoment::kWrittenLeftOut},
                      // SIGTERM reset by the backend: at the first page's start,
                      // caught by the check after a read; at the start that finds
                      // the feeder empty after two pages, only by the one before
                      // the composition.
                      SignalCase{"TermDuringScanAfterReset", SIGTERM, SignalMoment::kScan, "fakescan", 1},
                      // A read let go right after the signal: the scan thread cancels.
                      SignalCase{"TermDuringALetGoRead", SIGTERM, SignalMoment::kScan, "fakescan", 0, "0,0,0", "2,1", true},
                      SignalCase{"IntDuringALetGoRead", SIGINT, SignalMoment::kScan, "fakescan", 0, "0,0,0", "2,1", true},
                      SignalCase{"HupDuringALetGoRead", SIGHUP, SignalMoment::kScan, "fakescan", 0, "0,0,0", "2,1", true},
                      // SIGTERM reset in the second page's start, a signal in its
                      // first read: caught only by the check after that start.
                      SignalCase{"TermInAPagesFirstReadAfterAResetInItsStart", SIGTERM, SignalMoment::kScan, "fakescan",
                                 0, "0,0,0", "2,1", true, 2},
                      // Reset once the second page's start returned, a signal in its
                      // second read: caught only by the check after its first read.
                      SignalCase{"TermInAPagesSecondReadAfterAResetAtItsStart", SIGTERM, SignalMoment::kScan,
                                 "fakescan", 2, "0,0,0", "2,2", true},
                      // A three-frame page, reset in its second frame's start, a
                      // signal in that frame's first read: caught only by the check
                      // after a later frame's start.
                      SignalCase{"TermInAFramesFirstReadAfterAResetInItsStart", SIGTERM, SignalMoment::kScan, "fakescan",
                                 0, "0,0,0", "2,1", true, 2, "16,16,8,3"},
                      SignalCase{"TermDuringCompositionAfterReset", SIGTERM, SignalMoment::kComposition, "fakescan", 3,
                                 "0,0"},
                      SignalCase{"TermOnceWrittenAfterReset", SIGTERM, SignalMoment::kWritten, "fakescan", 2},
                      // SANE's test backend, which resets SIGTERM in its reader thread.
                      SignalCase{"TermDuringCompositionOverSaneTest", SIGTERM, SignalMoment::kComposition, "test"},
                      SignalCase{"TermOnceWrittenOverSaneTest", SIGTERM, SignalMoment::kWritten, "test"},
                      // A page still read at CScan::abandonWaitMs: the check after
                      // the let-go read stops it.
                      SignalCase{"TermInALongPagesRead", SIGTERM, SignalMoment::kScan, "fakescan", 0, "0,0,0", "2,1",
                                 true, 0, "", "2,16,150"},
                      SignalCase{"TermWhileTheSaverHoldsTheScan", SIGTERM, SignalMoment::kSaverHeld},
                      // A saver that never lets go: the run still ends by the
                      // signal, and says what holds it.
                      SignalCase{"TermWhileTheSaverIsStuck", SIGTERM, SignalMoment::kSaverStuck, "fakescan", 0,
                                 "0,0,0", "2", false, 0, "", "", false, "the pages folder does not answer"},
                      // The test's process started with the signals ignored.
                      SignalCase{"IntDuringScanStartedIgnored", SIGINT, SignalMoment::kScan, "fakescan", 0, "0,0,0",
                                 "2", false, 0, "", "", true},
                      SignalCase{"HupDuringCompositionStartedIgnored", SIGHUP, SignalMoment::kComposition, "fakescan",
                                 0, "0,0,0", "2", false, 0, "", "", true}),
    [](const ::testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

// A static object whose destructor writes the mark file: made as a run
// starts, after every other one, it is the first destroyed at exit().
struct StaticEndMark {
  std::string path;
  ~StaticEndMark() { std::ofstream(path) << "static destructors ran"; }
};

// The names in folder of page savers' hidden files and of probes.
QStringList leftovers(const QString &folder) {
  QStringList found;
  for (const QString &name : entries(folder))
    if (name.startsWith(QLatin1String(".page-")) || name.endsWith(QLatin1String(".qprobe"))) found << name;
  return found;
}

// A hidden page file of another running program: made and locked by the
// test's process, held until the test lets go.
struct LiveAside {
  explicit LiveAside(const QString &folder)
      : name(QStringLiteral(".page-%1-7.jpg").arg(getpid())),
        fd(::open(QFile::encodeName(folder + '/' + name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {
    if (fd >= 0 && (::write(fd, "part", 4) != 4 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~LiveAside() {
    if (fd >= 0) ::close(fd);
  }
  LiveAside(const LiveAside &) = delete;
  LiveAside &operator=(const LiveAside &) = delete;
  QString name;
  int fd;
};

// What holds the scan thread as the main window closes: the backend, the
// page saver, or the scan start's probe of the pages folder, make of the page
// list's folder or open of the page database.
enum class Held { kBackend, kSaver, kProbe, kPageListFolder, kDatabase };
// When the held thread is let go: never, on the program's ending path right
// before the process ends, or a second after that.
enum class LetGo { kNever, kAtTheEnd, kASecondLater };

struct LeftCase {
  const char *name;
  Held held;
  LetGo letGo;
};
void PrintTo(const LeftCase &c, std::ostream *os) { *os << c.name; }

namespace lefthook {
Held g_held = Held::kBackend;
LetGo g_letGo = LetGo::kNever;
std::string g_release;  // the backend's read goes on once this file exists
std::string g_folder;   // the output folder the ending run's settings get

void release() {
  switch (g_held) {
  case Held::kBackend: std::ofstream(g_release) << "go"; break;
  case Held::kSaver: readhook::g_holdSaves = false; break;
  case Held::kProbe: readhook::g_holdProbes = false; break;
  case Held::kPageListFolder: readhook::g_holdPageListFolder = false; break;
  case Held::kDatabase: readhook::g_holdDatabase = false; break;
  }
}

// The program's ending path: a setting changed and not yet written (the
// program writes each when it changes, Qt only a moment later), and the
// held thread let go as the row says.
void ending() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (auto *window = qobject_cast<scaner *>(w))
      if (auto *settings = window->findChild<QSettings *>())
        settings->setValue(QStringLiteral("ImagePath/imagepath"), QString::fromStdString(g_folder));
  if (g_letGo == LetGo::kAtTheEnd) release();
  if (g_letGo == LetGo::kASecondLater)
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      release();
    }).detach();
}
}  // namespace lefthook

class LeftThreadTest : public StartupTest, public ::testing::WithParamInterface<LeftCase> {};

// The main window closed while the scan thread cannot end (its backend
// ignores the cancel in a read, the one page saver is held in its hidden
// file's create, or the scan start's probe of the pages folder, make of the
// page list's folder or open of the page database is) ends the run once
// closing gives up on it: at once, with the status of a window closed,
// naming what holds the thread (a hold before the first SANE call is not the
// scanner's), running no static destructor, with
// the settings written, whenever the thread is let go. Every listed page is a
// whole file, as is every page file; the hidden page files left by a killed
// run go at the next scan start, a live one of another program stays.
TEST_P(LeftThreadTest, EndsTheProcessAtOnceWithoutDestroyingWhatTheThreadUses) {
  const LeftCase &c = GetParam();
  const SharedFolder shared("STARTUP_LEFT_FOLDER", QStringLiteral("left"));
  const QString &base = shared.base();
  const QString pages = base + QStringLiteral("/pages"), mark = base + QStringLiteral("/mark");
  const QString log = base + QStringLiteral("/fakesane.log"), release = base + QStringLiteral("/release");
  const QString childScratch = base + QStringLiteral("/child-scratch");
  // A hidden page file a killed run left, and one another program writes.
  const QString stale = QStringLiteral(".page-999999-3.jpg");
  std::unique_ptr<LiveAside> live;
  if (!shared.child()) {
    QDir().mkpath(pages);
    testkit::writeFile(pages + '/' + stale, "half a page");
    live = std::make_unique<LiveAside>(pages);
    ASSERT_GE(live->fd, 0);
  } else {
    testkit::writeFile(childScratch, testkit::scratch().toUtf8());
  }
  useBackends({"fakescan"});
  setenv("FAKESANE_LOG", log.toUtf8().constData(), 1);
  setenv("FAKESANE_DEVICES", "fk1,V,QM-100", 1);
  setenv("FAKESANE_START", "0,0,0", 1);
  if (c.held == Held::kBackend) {
    setenv("FAKESANE_READ_HANG", ("2,1," + release.toUtf8()).constData(), 1);
    setenv("FAKESANE_CANCEL_IGNORED", "1", 1);
  }
  QSettings(appPath(kConfigFile), QSettings::IniFormat).setValue(QStringLiteral("ImagePath/imagepath"), pages);

  Script script;
  script.when([] { QWidget *l = visibleTopLevel("Devicelist"); return l && rows(l)->count() > 0; },
              [] { click(visibleTopLevel("Devicelist"), "select"); })
      .when([] { return visibleTopLevel("scaner") != nullptr; },
            [] { QMetaObject::invokeMethod(visibleTopLevel("scaner"), "on_scan_action_triggered"); })
      .when(
          [&] {
            QWidget *w = visibleTopLevel("scaner");
            if (!w) return false;
            switch (c.held) {
            case Held::kBackend:
              return logLines(log).contains(QStringLiteral("sane_read hangs")) &&
                     w->findChild<QListWidget *>(QStringLiteral("listWidget"))->count() == 1;
            case Held::kSaver: return readhook::g_savesHeld.load();
            case Held::kProbe: return readhook::g_probeHeld.load();
            case Held::kPageListFolder:
            case Held::kDatabase: return readhook::g_pageListHeld.load();
            }
            return false;
          },
          [] {
            if (QWidget *s = visibleTopLevel("Schedule")) click(s, "pushButton_2");
            visibleTopLevel("scaner")->close();
          })
      .answer(c.held == Held::kBackend ? QStringLiteral("不清空") : QStringLiteral("是"));
  const char *says = c.held == Held::kBackend ? "the scanner does not answer; its scan thread is left running"
                     : c.held == Held::kPageListFolder || c.held == Held::kDatabase
                         ? "the page list's folder does not answer; the scan thread is left running"
                         : "the pages folder does not answer; the scan thread is left running";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) std::signal(sig, SIG_DFL);
        // A run that does not end dies of the alarm (one that ends takes
        // about two seconds).
        alarm(20);
        static const StaticEndMark endMark{mark.toStdString()};
        CScan::stopWaitMs = 300;
        CSaveImage::threads = 1;
        lefthook::g_held = c.held;
        lefthook::g_letGo = c.letGo;
        lefthook::g_release = release.toStdString();
        lefthook::g_folder = (base + QStringLiteral("/next")).toStdString();
        beforeEndLeavingThreads = lefthook::ending;
        readhook::g_holdSaves = c.held == Held::kSaver;
        readhook::g_probeFolder = pages.toStdString();
        readhook::g_holdProbes = c.held == Held::kProbe;
        readhook::g_holdPageListFolder = c.held == Held::kPageListFolder;
        readhook::g_holdDatabase = c.held == Held::kDatabase;
        // As main() ends: its status through exit().
        std::exit(runProgram());
      },
      ::testing::ExitedWithCode(0), says);
  for (const char *v : {"FAKESANE_READ_HANG", "FAKESANE_CANCEL_IGNORED"}) unsetenv(v);
  QSettings(appPath(kConfigFile), QSettings::IniFormat).remove(QStringLiteral("ImagePath/imagepath"));
  // A let-go backend read goes on no further.
  testkit::writeFile(release, "go");

  EXPECT_FALSE(QFile::exists(mark)) << contents(mark).toStdString();
  const QString ran = QString::fromUtf8(contents(childScratch));
  const QString ini = ran + QStringLiteral("/root") + QString::fromUtf8(kConfigFile);
  EXPECT_EQ(QSettings(ini, QSettings::IniFormat).value(QStringLiteral("ImagePath/imagepath")).toString(),
            base + QStringLiteral("/next"));
  // Every row names a whole page; every page file is whole.
  {
    pagedb::Connection db((ran + QStringLiteral("/home/quelmar-scan/scanimage.db")).toStdString());
    const std::vector<PageRow> listed = db ? pagedb::allRows(db.get()) : std::vector<PageRow>();
    // Pages a thread let go stored before the end are kept; the first page
    // of the backend's scan was listed before the close.
    EXPECT_GE(listed.size(), c.held == Held::kBackend ? 1u : 0u);
    EXPECT_TRUE(c.letGo != LetGo::kNever || listed.size() == (c.held == Held::kBackend ? 1u : 0u)) << listed.size();
    for (const PageRow &row : listed)
      EXPECT_EQ(QImage(QString::fromStdString(row.filename)).size(), QSize(16, 16)) << row.filename;
  }
  for (const QString &file : entries(pages).filter(QRegularExpression(QStringLiteral("^[^.].*\\.jpg$")))) {
    EXPECT_EQ(QImage(pages + '/' + file).size(), QSize(16, 16)) << file.toStdString();
  }
  // The next scan start's look at the folder.
  EXPECT_EQ(folderUnusable(pages + '/', NameShape()).cause, SaveCause::None);
  EXPECT_EQ(leftovers(pages), QStringList{live->name});
  live.reset();
  QDir(base).removeRecursively();
}

INSTANTIATE_TEST_SUITE_P(
    LeftThreads, LeftThreadTest,
    ::testing::Values(LeftCase{"BackendNeverLetGo", Held::kBackend, LetGo::kNever},
                      LeftCase{"BackendLetGoAtTheEnd", Held::kBackend, LetGo::kAtTheEnd},
                      LeftCase{"BackendLetGoASecondLater", Held::kBackend, LetGo::kASecondLater},
                      LeftCase{"SaverNeverLetGo", Held::kSaver, LetGo::kNever},
                      LeftCase{"SaverLetGoAtTheEnd", Held::kSaver, LetGo::kAtTheEnd},
                      LeftCase{"SaverLetGoASecondLater", Held::kSaver, LetGo::kASecondLater},
                      LeftCase{"ProbeNeverLetGo", Held::kProbe, LetGo::kNever},
                      LeftCase{"ProbeLetGoAtTheEnd", Held::kProbe, LetGo::kAtTheEnd},
                      LeftCase{"ProbeLetGoASecondLater", Held::kProbe, LetGo::kASecondLater},
                      LeftCase{"PageListFolderNeverLetGo", Held::kPageListFolder, LetGo::kNever},
                      LeftCase{"PageListFolderLetGoAtTheEnd", Held::kPageListFolder, LetGo::kAtTheEnd},
                      LeftCase{"PageListFolderLetGoASecondLater", Held::kPageListFolder, LetGo::kASecondLater},
                      LeftCase{"DatabaseNeverLetGo", Held::kDatabase, LetGo::kNever}),
    [](const ::testing::TestParamInfo<LeftCase> &info) { return std::string(info.param.name); });

// The device search held in the backend (a network scanner that does not
// answer) and the searching dialog, the one window, dismissed with Esc: the
// run ends soon after, the search thread left running, with the status of a
// run that wrote no document (0 in window mode, 1 in command-line OFD mode, a
// file at the path kept byte for byte), running no static destructor.
struct HeldSearchCase {
  const char *name;
  bool commandLine;
  int status;
};
void PrintTo(const HeldSearchCase &c, std::ostream *os) { *os << c.name; }

class HeldSearchTest : public StartupTest, public ::testing::WithParamInterface<HeldSearchCase> {};

TEST_P(HeldSearchTest, DismissingTheSearchingDialogEndsTheRun) {
  const HeldSearchCase &c = GetParam();
  const SharedFolder shared("STARTUP_SEARCH_FOLDER", QStringLiteral("search"));
  const QString &base = shared.base();
  const QString path = base + QStringLiteral("/out/扫描结果.ofd"), log = base + QStringLiteral("/fakesane.log");
  const QString mark = base + QStringLiteral("/mark"), dismissed = base + QStringLiteral("/dismissed");
  if (!shared.child()) testkit::writeFile(path, kOlderOfd);
  useBackends({"fakescan"});
  setenv("FAKESANE_LOG", log.toUtf8().constData(), 1);
  setenv("FAKESANE_DEVICES", "fk1,V,QM-100", 1);
  setenv("FAKESANE_GATE", (base + QStringLiteral("/never")).toUtf8().constData(), 1);
  Script script;
  script.when(
      [&] {
        return visibleTopLevel("nodev") && logLines(log).contains(QStringLiteral("sane_get_devices local_only=1"));
      },
      [&] {
        testkit::writeFile(dismissed);
        QTest::keyClick(visibleTopLevel("nodev"), Qt::Key_Escape);
      });
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) std::signal(sig, SIG_DFL);
        // A run that does not end dies of the alarm.
        alarm(60);
        static const StaticEndMark endMark{mark.toStdString()};
        // As main() ends: its status through exit().
        std::exit(c.commandLine ? runProgram({QStringLiteral("x"), path}) : runProgram());
      },
      ::testing::ExitedWithCode(c.status), "");
  unsetenv("FAKESANE_GATE");
  EXPECT_TRUE(QFile::exists(dismissed));
  EXPECT_FALSE(QFile::exists(mark)) << contents(mark).toStdString();
  EXPECT_EQ(contents(path), kOlderOfd);
  EXPECT_TRUE(logLines(log).filter(QStringLiteral("sane_open")).isEmpty());
  QDir(base).removeRecursively();
}

INSTANTIATE_TEST_SUITE_P(HeldSearches, HeldSearchTest,
                         ::testing::Values(HeldSearchCase{"Window", false, 0}, HeldSearchCase{"CommandLine", true, 1}),
                         [](const ::testing::TestParamInfo<HeldSearchCase> &info) { return std::string(info.param.name); });

// A page saver's hidden file, written and waiting for its sync before it is
// renamed into place: the scan start's sweep (from another open of the
// folder, as another running program's would be) leaves it, locked as it is,
// and the page is then stored whole; none is left once it is.
TEST_F(StartupTest, AScanStartsSweepLeavesALivePageSaversFile) {
  useBackends({"fakescan"});
  setenv("FAKESANE_DEVICES", "fk1,V,QM-100", 1);
  setenv("FAKESANE_START", "0", 1);
  const QString pages = testkit::scratch() + QStringLiteral("/live-pages");
  QDir(pages).removeRecursively();
  QSettings(appPath(kConfigFile), QSettings::IniFormat).setValue(QStringLiteral("ImagePath/imagepath"), pages);
  QStringList held, kept;
  Script script;
  script.when([] { QWidget *l = visibleTopLevel("Devicelist"); return l && rows(l)->count() > 0; },
              [] { click(visibleTopLevel("Devicelist"), "select"); })
      .when([] { return visibleTopLevel("scaner") != nullptr; },
            [] {
              readhook::g_holdWritten = true;
              QMetaObject::invokeMethod(visibleTopLevel("scaner"), "on_scan_action_triggered");
            })
      .when([] { return readhook::g_writtenHeld.load(); },
            [&] {
              held = leftovers(pages);
              folderUnusable(pages + '/', NameShape());
              kept = leftovers(pages);
              readhook::g_writtenHeld = false;
            })
      .when(
          [] {
            QWidget *w = visibleTopLevel("scaner");
            return w && !scan_busy && w->findChild<QListWidget *>(QStringLiteral("listWidget"))->count() == 1;
          },
          [] { visibleTopLevel("scaner")->close(); })
      .answer(QStringLiteral("不清空"))
      .when([] { QWidget *s = visibleTopLevel("Schedule"); return s && !visibleTopLevel("scaner"); },
            [] { click(visibleTopLevel("Schedule"), "pushButton"); });
  EXPECT_EQ(runBounded({}, 30000, "the run did not end"), 0);
  readhook::g_holdWritten = false;
  readhook::g_writtenHeld = false;
  EXPECT_TRUE(script.done());
  EXPECT_EQ(held.size(), 1) << held.join(' ').toStdString();
  EXPECT_EQ(kept, held);
  EXPECT_TRUE(leftovers(pages).isEmpty()) << leftovers(pages).join(' ').toStdString();
  pagedb::Connection db;
  const std::vector<PageRow> listed = pagedb::allRows(db.get());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(QImage(QString::fromStdString(listed[0].filename)).size(), QSize(16, 16));
  QSettings(appPath(kConfigFile), QSettings::IniFormat).remove(QStringLiteral("ImagePath/imagepath"));
}

TEST_F(StartupTest, SearchAgainDuringSlowSearchAndAfterReplug) {
  useBackends({"fakescan"});
  QString gate = testkit::scratch() + QStringLiteral("/gate");
  QFile::remove(gate);
  setenv("FAKESANE_GATE", gate.toLocal8Bit().constData(), 1);
  setenv("FAKESANE_DEVICES", "old-name,V,QM-100", 1);
  SANE_Int version;
  sane_init(&version, nullptr);
  {
    Devicelist list;
    auto searches = [] { return logLines().filter(QStringLiteral("sane_get_devices local_only=1")).size(); };
    ASSERT_TRUE(waitUntil([&] { return searches() == 1; }));
    // The search hangs in sane_get_devices: the press only empties the list.
    click(&list, "pushButton");
    testkit::writeFile(gate);
    ASSERT_TRUE(waitUntil([&] { return list.isVisible() && rows(&list)->count() == 1; }));
    EXPECT_EQ(searches(), 1);

    // Plugged in again under a new name: the new search forgets the old one.
    setenv("FAKESANE_DEVICES", "new-name,V,QM-100", 1);
    click(&list, "pushButton");
    EXPECT_EQ(rows(&list)->count(), 0);
    ASSERT_TRUE(waitUntil([&] { return searches() == 2 && rows(&list)->count() == 1; }));
    Script script;
    script.answer(QStringLiteral("是"));
    click(&list, "select");
    ASSERT_TRUE(list.mainWindow());
    EXPECT_TRUE(logLines().contains(QStringLiteral("sane_open new-name -> 0")));
    EXPECT_TRUE(list.mainWindow()->isVisible());
    list.mainWindow()->close();
    EXPECT_TRUE(script.done()) << script.seen().size();
  }
}

}  // namespace
