// The two progress dialogs and the main window's relays to them.
#include "commonprogressdlg.h"
#include "cscan.h"
#include "progressdialog.h"
#include "scaner.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include <memory>

using testkit::Script;
using testkit::waitUntil;

namespace {

struct WidgetSpec {
  const char *name;
  const char *className;
  QRect geometry;
  int pointSize;  // 0: the default font
  const char *text;
  Qt::Alignment alignment;  // 0: not looked at
};

// The dialog's direct child widgets, in order, as the table gives them.
void expectWidgets(QWidget *dialog, const std::vector<WidgetSpec> &specs) {
  const QList<QWidget *> children = dialog->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(children.size(), static_cast<int>(specs.size()));
  for (size_t i = 0; i < specs.size(); ++i) {
    const WidgetSpec &s = specs[i];
    SCOPED_TRACE(s.name);
    QWidget *w = children[static_cast<int>(i)];
    EXPECT_EQ(w->objectName(), QLatin1String(s.name));
    EXPECT_TRUE(w->inherits(s.className)) << w->metaObject()->className();
    EXPECT_EQ(w->geometry(), s.geometry);
    EXPECT_EQ(w->font().pointSize(), s.pointSize ? s.pointSize : dialog->font().pointSize());
    if (auto *label = qobject_cast<QLabel *>(w)) {
      EXPECT_EQ(label->text(), QString::fromUtf8(s.text));
      if (s.alignment) {
        EXPECT_EQ(label->alignment(), s.alignment);
      }
    } else if (auto *button = qobject_cast<QPushButton *>(w)) {
      EXPECT_EQ(button->text(), QString::fromUtf8(s.text));
    }
  }
}

template <class T>
T *child(QWidget *dialog, const char *name) {
  T *w = dialog->findChild<T *>(QLatin1String(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

QString text(QWidget *dialog, const char *label) { return child<QLabel>(dialog, label)->text(); }

}  // namespace

TEST(ProgressDialogTest, FormAsDesigned) {
  ProgressDialog dialog(nullptr);
  EXPECT_EQ(dialog.objectName(), QStringLiteral("ProgressDialog"));
  EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("正在导出文件"));
  EXPECT_EQ(dialog.size(), QSize(482, 271));
  EXPECT_EQ(dialog.minimumSize(), QSize(482, 271));
  EXPECT_EQ(dialog.maximumSize(), QSize(482, 271));
  const Qt::Alignment centre = Qt::AlignCenter;
  const Qt::Alignment leftMiddle = Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter;
  expectWidgets(&dialog, {
                             {"progressBar", "QProgressBar", {40, 100, 391, 31}, 0, "", {}},
                             {"progressLabel", "QLabel", {110, 60, 81, 21}, 11, "0/0", centre},
                             {"cancleButton", "QPushButton", {410, 60, 21, 21}, 0, "", {}},
                             {"titleName", "QLabel", {40, 20, 411, 31}, 15, "准备中…", {}},
                             {"finished", "QLabel", {40, 55, 51, 31}, 11, "已完成", {}},
                             {"filename_label", "QLabel", {40, 140, 61, 31}, 11, "名    称：", {}},
                             {"filename", "QLabel", {110, 140, 331, 31}, 11, "", {}},
                             {"remaining_time", "QLabel", {40, 181, 61, 31}, 11, "剩余时间：", {}},
                             {"remain_time", "QLabel", {120, 181, 311, 31}, 11, "正在计算...", {}},
                             {"remaining_index", "QLabel", {40, 221, 61, 31}, 11, "剩余项目：", {}},
                             {"remain_index", "QLabel", {140, 220, 31, 31}, 11, "0", centre},
                             {"remain_index_2", "QLabel", {180, 220, 20, 31}, 11, "个", leftMiddle},
                         });
  auto *bar = child<QProgressBar>(&dialog, "progressBar");
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 100);
  EXPECT_TRUE(bar->isTextVisible());
  EXPECT_FALSE(bar->autoFillBackground());
  auto *cancel = child<QPushButton>(&dialog, "cancleButton");
  EXPECT_TRUE(cancel->isFlat());
  EXPECT_FALSE(cancel->icon().isNull());
  EXPECT_FALSE(QIcon(QStringLiteral(":/new/prefix1/picture/cancel.png")).pixmap(24, 24).isNull());
  EXPECT_EQ(cancel->iconSize(), QSize(24, 24));
  EXPECT_EQ(cancel->styleSheet(), QStringLiteral("background: transparent;"));
  EXPECT_EQ(cancel->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(cancel->isDefault());
  EXPECT_FALSE(cancel->autoDefault());
}

TEST(ProgressDialogTest, CommonProgressDlgAsBuilt) {
  CommonProgressDlg dialog(nullptr);
  EXPECT_EQ(dialog.objectName(), QStringLiteral("CommonProgressDlg"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("正在操作..."));
  EXPECT_EQ(dialog.size(), QSize(400, 65));
  EXPECT_EQ(dialog.minimumSize(), QSize(400, 65));
  EXPECT_EQ(dialog.maximumSize(), QSize(400, 65));
  expectWidgets(&dialog, {{"progressLabel", "QLabel", {340, 20, 61, 21}, 11, "0/0", Qt::AlignCenter},
                          {"progressBar", "QProgressBar", {20, 20, 321, 23}, 0, "", {}}});
  auto *bar = child<QProgressBar>(&dialog, "progressBar");
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(bar->orientation(), Qt::Horizontal);
  EXPECT_FALSE(bar->isTextVisible());

  dialog.setCount(4);
  dialog.setProgressLabel(2);
  EXPECT_EQ(text(&dialog, "progressLabel"), QStringLiteral("2/4"));
  EXPECT_EQ(bar->maximum(), 4);
  EXPECT_EQ(bar->value(), 2);
  dialog.setValue(0);
  EXPECT_EQ(bar->value(), 0);
}

TEST(ProgressDialogTest, RemainingTimeRoundsUpToFiveSeconds) {
  ProgressDialog dialog(nullptr);
  const struct {
    int microseconds;
    const char *shown;
  } cases[] = {
      {0, "  大约  5 秒"},
      {999999, "  大约  5 秒"},
      {3000000, "  大约  5 秒"},
      {7200000, "  大约  10 秒"},
      {10000000, "  大约  10 秒"},
      {60000000, "   1 分钟   0 秒"},
      {61000000, "   1 分钟   5 秒"},
      {2147000000, "   35 分钟   50 秒"},
      {-3000000, "  大约  5 秒"},
      {-61000000, "  大约  5 秒"},
  };
  for (const auto &c : cases) {
    dialog.setRemainTime(c.microseconds);
    EXPECT_EQ(text(&dialog, "remain_time"), QString::fromUtf8(c.shown)) << c.microseconds;
  }
  dialog.setProgressEnd();
  EXPECT_EQ(text(&dialog, "remain_time"), QStringLiteral("正在计算..."));
}

TEST(ProgressDialogTest, NoRemainingTimeWhenNothingIsLeft) {
  ProgressDialog dialog(nullptr);
  dialog.setCount(3);
  dialog.setProgressLabel(2);
  dialog.setRemainTime(4000000);
  EXPECT_EQ(text(&dialog, "remain_time"), QStringLiteral("  大约  5 秒"));
  dialog.setProgressLabel(3);  // the last item, as the composers report it: index, then time
  EXPECT_EQ(text(&dialog, "remain_index"), QStringLiteral("0"));
  EXPECT_EQ(text(&dialog, "remain_time"), QString());
  dialog.setRemainTime(0);
  EXPECT_EQ(text(&dialog, "remain_time"), QString());
  // A new job over more items shows times again.
  dialog.setCount(2);
  dialog.setProgressLabel(1);
  dialog.setRemainTime(7200000);
  EXPECT_EQ(text(&dialog, "remain_time"), QStringLiteral("  大约  10 秒"));
}

TEST(ProgressDialogTest, LabelShowsDoneOfTotalAndItemsLeft) {
  ProgressDialog dialog(nullptr);
  dialog.setCount(10);
  EXPECT_EQ(text(&dialog, "progressLabel"), QStringLiteral("0/0"));  // not touched by setCount
  dialog.setProgressLabel(3);
  EXPECT_EQ(text(&dialog, "progressLabel"), QStringLiteral("3/10"));
  EXPECT_EQ(text(&dialog, "remain_index"), QStringLiteral("7"));
  auto *bar = child<QProgressBar>(&dialog, "progressBar");
  EXPECT_EQ(bar->maximum(), 10);
  EXPECT_EQ(bar->value(), 3);
  dialog.setTitle(QStringLiteral("正在合成 a.pdf"));
  dialog.setProgressFilename(QStringLiteral("p.jpg"));
  dialog.setProgressText(QStringLiteral("x"));
  EXPECT_EQ(text(&dialog, "titleName"), QStringLiteral("正在合成 a.pdf"));
  EXPECT_EQ(text(&dialog, "filename"), QStringLiteral("p.jpg"));
  EXPECT_EQ(text(&dialog, "progressLabel"), QStringLiteral("x"));
}

TEST(ProgressDialogTest, CancelAsksTheJobToStopAndKeepsTheDialog) {
  ProgressDialog dialog(nullptr);
  QSignalSpy cancelled(&dialog, &ProgressDialog::convert_cancled);
  dialog.show();
  auto *cancel = child<QPushButton>(&dialog, "cancleButton");
  cancel->click();
  cancel->click();
  EXPECT_EQ(cancelled.count(), 2);
  EXPECT_EQ(text(&dialog, "titleName"), QStringLiteral("正在取消..."));
  EXPECT_TRUE(dialog.isVisible());
  dialog.hide();
}

TEST(ProgressDialogTest, CloseAsksFirst) {
  ProgressDialog dialog(nullptr);
  QSignalSpy cancelled(&dialog, &ProgressDialog::convert_cancled);
  Script script;
  bool openAfterNo = false;
  int cancelsAfterNo = -1;
  script.onModal("ProgressDialog", [](QWidget *w) { w->close(); })
      .answer(QStringLiteral("否"))
      .when([&] { return !QApplication::activeModalWidget() || QApplication::activeModalWidget() == &dialog; },
            [&] {
              openAfterNo = dialog.isVisible();
              cancelsAfterNo = cancelled.count();
              dialog.close();
            })
      .answer(QStringLiteral("是"));
  dialog.exec();  // returns once "是" lets the close through
  EXPECT_TRUE(script.done());
  EXPECT_TRUE(openAfterNo);
  EXPECT_EQ(cancelsAfterNo, 0);
  EXPECT_EQ(cancelled.count(), 1);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(text(&dialog, "titleName"), QStringLiteral("正在取消..."));
  ASSERT_EQ(script.seen().size(), 2);
  for (const testkit::Seen &box : script.seen()) {
    EXPECT_EQ(box.title, QStringLiteral("提示"));
    EXPECT_EQ(box.text, QStringLiteral("是否取消当前操作?"));
    EXPECT_EQ(box.buttons, (QStringList{QStringLiteral("是"), QStringLiteral("否")}));
  }
}

// The relays, fed with the workers' signals as they arrive: queued.
class RelayTest : public ::testing::Test {
protected:
  void SetUp() override { window = std::make_unique<scaner>(nullptr); }
  void post(const char *slot, QGenericArgument a = QGenericArgument(), QGenericArgument b = QGenericArgument()) {
    QMetaObject::invokeMethod(window.get(), slot, Qt::QueuedConnection, a, b);
  }
  std::unique_ptr<scaner> window;
};

TEST_F(RelayTest, ProgressDialogFollowsTheJobAndShowsItsFailureOnceHidden) {
  ProgressDialog *dialog = window->m_progressDialog;
  post("progress_convert_show", Q_ARG(bool, true), Q_ARG(int, 5));
  post("progress_convert_opt", Q_ARG(QString, QStringLiteral("正在合成 x.pdf")));
  post("progress_convert_index", Q_ARG(int, 2));
  post("progress_convert_imagename", Q_ARG(QString, QStringLiteral("p2.jpg")));
  post("progress_convert_remaintime", Q_ARG(int, 7200000));
  post("progress_convert_time", Q_ARG(QString, QStringLiteral("ignored")));
  QStringList shown;
  bool hiddenAtBox = false;
  Script script;
  script
      .when([&] { return dialog->isVisible() && text(dialog, "progressLabel") == QStringLiteral("2/5"); },
            [&] {
              for (const char *label : {"titleName", "progressLabel", "remain_index", "filename", "remain_time"})
                shown << text(dialog, label);
              post("progress_convert_error", Q_ARG(QString, QStringLiteral("无法生成文件 x.pdf：原因")));
              post("progress_convert_show", Q_ARG(bool, false), Q_ARG(int, -2));
            })
      .when([] { return QApplication::activeModalWidget() && QApplication::activeModalWidget()->inherits("QMessageBox"); },
            [&] { hiddenAtBox = !dialog->isVisible(); })
      .answer(QString());
  ASSERT_TRUE(waitUntil([&] { return script.done() && !QApplication::activeModalWidget(); }));
  EXPECT_EQ(shown, (QStringList{QStringLiteral("正在合成 x.pdf"), QStringLiteral("2/5"), QStringLiteral("3"),
                                QStringLiteral("p2.jpg"), QStringLiteral("  大约  10 秒")}));
  EXPECT_TRUE(hiddenAtBox);
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].title, QStringLiteral("提示"));
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("无法生成文件 x.pdf：原因"));
  EXPECT_EQ(child<QProgressBar>(dialog, "progressBar")->value(), 0);
  EXPECT_EQ(text(dialog, "remain_time"), QStringLiteral("正在计算..."));

  // A job that ends well hides the dialog without a box; the failure was shown once.
  post("progress_convert_show", Q_ARG(bool, true), Q_ARG(int, 1));
  script.when([&] { return dialog->isVisible(); },
              [&] { post("progress_convert_show", Q_ARG(bool, false), Q_ARG(int, -1)); });
  ASSERT_TRUE(waitUntil([&] { return script.done() && !dialog->isVisible() && !QApplication::activeModalWidget(); }));
  EXPECT_EQ(script.seen().size(), 1);
  EXPECT_TRUE(script.unexpected().isEmpty());
}

TEST_F(RelayTest, BatchRotationUsesTheCommonDialog) {
  CommonProgressDlg *dialog = window->m_commonProgressDlg;
  window->m_batchRotate = true;
  post("progress_convert_show", Q_ARG(bool, true), Q_ARG(int, 3));
  post("progress_convert_index", Q_ARG(int, 2));
  QString shown;
  Script script;
  script.when([&] { return dialog->isVisible() && text(dialog, "progressLabel") == QStringLiteral("2/3"); },
              [&] {
                shown = text(dialog, "progressLabel");
                post("progress_convert_show", Q_ARG(bool, false), Q_ARG(int, 0));
              });
  ASSERT_TRUE(waitUntil([&] { return script.done() && !dialog->isVisible(); }));
  EXPECT_EQ(shown, QStringLiteral("2/3"));
  EXPECT_FALSE(window->m_batchRotate);
  EXPECT_EQ(child<QProgressBar>(dialog, "progressBar")->value(), 0);
  EXPECT_FALSE(window->m_progressDialog->isVisible());
}
