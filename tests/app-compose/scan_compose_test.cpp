// A scan through the main window that ends in one PDF or OFD document: SANE's
// test backend with its feeder of ten pages.
#include "cscan.h"
#include "globals.h"
#include "progressdialog.h"
#include "sane_env.h"
#include "sane_options.h"
#include "scaner.h"
#include "schedule.h"
#include "setparam.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>

#include <memory>

using testkit::Script;
using testkit::waitUntil;

namespace {

// Counts a widget's show and hide events.
class ShowCounter : public QObject {
public:
  explicit ShowCounter(QWidget *w) { w->installEventFilter(this); }
  int shown = 0, hidden = 0;

private:
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() == QEvent::Show) ++shown;
    if (e->type() == QEvent::Hide) ++hidden;
    return false;
  }
};

QString home() { return QString::fromLocal8Bit(qgetenv("HOME")); }

// Exit status and output of a command.
int run(const QString &program, const QStringList &args, QString *output = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(60000)) return -1;
  if (output) *output = QString::fromUtf8(p.readAll());
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class ScanComposeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    sanetest::writeConfig((testkit::scratch() + QStringLiteral("/sane")).toStdString(), {"test"});
    SANE_Int version;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
  }
  static void TearDownTestSuite() { sane_exit(); }

  void SetUp() override {
    QDir(appPath("/")).removeRecursively();
    QDir().mkpath(appPath(kConfigFolder));
    QDir(home()).removeRecursively();
    QDir().mkpath(home());
    page_to_scan = 0;
    cancel_scan = false;
    ofd_enable = true;
    window = std::make_unique<scaner>(nullptr);
    ASSERT_EQ(sane_open("test:0", &device), SANE_STATUS_GOOD);
    ASSERT_TRUE(scantest::setOptions(device, {{"source", "Automatic Document Feeder"},
                                              {"mode", "Gray"},
                                              {"depth", "8"},
                                              {"resolution", "25"},
                                              {"test-picture", "Color pattern"}}));
  }
  void TearDown() override {
    char name[] = "scanapp";
    char *argv[] = {name, nullptr};
    parseCommandLine(1, argv);
    mShowmainui = false;
    window.reset();
    if (device) sane_close(device);
    device = nullptr;
  }

  // Scans the feeder into "pdf" pages, or in command-line OFD mode into the
  // OFD file ofdPath(); the script first gets its own steps, then the
  // finished scan view is closed.
  void scanTo(const char *type, Script &script) {
    QComboBox *types = window->getsetparam()->getfiletype();
    const bool ofd = QLatin1String(type) == QLatin1String("ofd");
    types->setCurrentIndex(ofd ? 0 : types->findText(QLatin1String(type)));
    if (ofd) {
      QByteArray path = ofdPath().toUtf8();
      char name[] = "scanapp", first[] = "x";
      char *argv[] = {name, first, path.data(), nullptr};
      parseCommandLine(3, argv);
      mShowmainui = true;  // no question after the scan
    }
    ASSERT_EQ(fileTypeForIndex(types->currentIndex()), QByteArray(type));
    Schedule *schedule = window->m_schedule;
    script.when(
        [this, schedule] {
          return schedule->isVisible() && schedule->findChild<QLabel *>(QStringLiteral("scanend"))->isVisible() &&
                 !scan_busy && !window->m_progressDialog->isVisible();
        },
        [schedule] { schedule->findChild<QPushButton *>(QStringLiteral("pushButton"))->click(); });
    QMetaObject::invokeMethod(window.get(), "on_scan_action_triggered", Qt::DirectConnection);
    ASSERT_TRUE(waitUntil([&] { return !scan_busy && script.done() && !QApplication::activeModalWidget(); }));
  }
  QString ofdPath() { return m_file_path + QStringLiteral("扫描结果.ofd"); }
  QString titleShown() { return window->m_progressDialog->findChild<QLabel *>(QStringLiteral("titleName"))->text(); }
  QStringList documents(const char *ext) {
    return QDir(m_file_path).entryList({QStringLiteral("*.") + QLatin1String(ext)}, QDir::Files);
  }

  std::unique_ptr<scaner> window;
};

TEST_F(ScanComposeTest, TenPageScanEndsInOnePdfAndThenOneOfd) {
  const char *const types[] = {"pdf", "ofd"};
  for (const char *type : types) {
    SCOPED_TRACE(type);
    ShowCounter dialog(window->m_progressDialog);
    Script script;
    scanTo(type, script);
    EXPECT_EQ(dialog.shown, 1);
    EXPECT_EQ(dialog.hidden, 1);
    EXPECT_TRUE(script.seen().isEmpty());  // no delete prompt, no failure
    EXPECT_TRUE(script.unexpected().isEmpty());
    const QStringList docs = documents(type);
    ASSERT_EQ(docs.size(), 1);
    if (QLatin1String(type) == QLatin1String("ofd")) {
      EXPECT_EQ(m_file_path + docs[0], ofdPath());
    }
    EXPECT_EQ(titleShown(), QStringLiteral("正在合成 ") + docs[0]);  // kept after the end
    EXPECT_FALSE(window->m_progressDialog->isVisible());
    const QString doc = m_file_path + docs[0];
    QString out;
    if (QLatin1String(type) == QLatin1String("pdf")) {
      ASSERT_EQ(run(QStringLiteral("pdfinfo"), {doc}, &out), 0) << out.toStdString();
      EXPECT_TRUE(QRegularExpression(QStringLiteral("Pages:\\s+10\\n")).match(out).hasMatch()) << out.toStdString();
    } else {
      ASSERT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), doc}, &out), 0) << out.toStdString();
      EXPECT_EQ(out.count(QRegularExpression(QStringLiteral("Pages/Page_\\d+/Content.xml"))), 10) << out.toStdString();
    }
  }
}

TEST_F(ScanComposeTest, FailedCompositionShowsWhyOnceTheDialogHides) {
  // OFD output was available when the scan began, not when it ends.
  QDir(appPath(kConfigFolder)).removeRecursively();
  page_to_scan = 2;
  bool hidden = false;
  ShowCounter dialog(window->m_progressDialog);
  Script script;
  script.when([] { return QApplication::activeModalWidget() && QApplication::activeModalWidget()->inherits("QMessageBox"); },
              [&] { hidden = dialog.shown == 1 && dialog.hidden == 1; });
  script.answer(QString());
  scanTo("ofd", script);
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].title, QStringLiteral("提示"));
  EXPECT_TRUE(script.seen()[0].text.contains(QStringLiteral("OFD组件初始化失败"))) << script.seen()[0].text.toStdString();
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(documents("ofd").isEmpty());
}

}  // namespace
