// The generic option dialog against SANE's test backend and the fake backend.
#include "globals.h"
#include "paramersetting.h"
#include "sane_setup.h"
#include "saneoption.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolBox>

#include <sane/sane.h>

#include <memory>

namespace {

QString logFile() { return fakeLog(); }
QStringList logLines(const char *pattern) { return fakeLogLines(pattern); }

class GenericDialogTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    startSane("number_of_devices 1\nresolution 50.0\nenable-test-options true\n");
  }
  static void TearDownTestSuite() { sane_exit(); }

  void SetUp() override {
    scaner_map.clear();
    scaner_map.insert(QStringLiteral("test:0"), QStringLiteral("frontend-tester"));
    scaner_map.insert(QStringLiteral("fakescan:fk1"), QStringLiteral("QM-100"));
    dialog = std::make_unique<ParamerSetting>(nullptr);
    QFile::remove(logFile());
    unsetenv("FAKESANE_OPEN_STATUS");
  }
  void TearDown() override {
    dialog.reset();
    if (device) sane_close(device);
    device = nullptr;
    current_model.clear();
  }

  QComboBox *box(int i) { return dialog->findChildren<QComboBox *>()[i]; }
  QToolBox *pages() { return dialog->findChild<QToolBox *>(); }
  QPushButton *button(const QString &text) {
    for (QPushButton *b : dialog->findChildren<QPushButton *>())
      if (b->text() == text) return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
  }
  SANE_Int optionNumber(const char *name) {
    SANE_Status status;
    return saneoption::find(device, saneoption::count(device, &status), name);
  }
  // The grid cell of a page: the widget at (row, column), or null.
  QWidget *cell(const QString &page, int row, int column) {
    for (int i = 0; i < pages()->count(); ++i) {
      if (pages()->itemText(i) != page) continue;
      QLayoutItem *item = static_cast<QGridLayout *>(pages()->widget(i)->layout())->itemAtPosition(row, column);
      return item ? item->widget() : nullptr;
    }
    return nullptr;
  }

  std::unique_ptr<ParamerSetting> dialog;
};

TEST_F(GenericDialogTest, TestBackendOptionsGetTheirControls) {
  dialog->getsetting(QStringLiteral("frontend-tester"));
  ASSERT_TRUE(device);
  EXPECT_EQ(current_model, "frontend-tester");

  // One page per group, in descriptor order; "Scan Mode" is not "Scan mode".
  QStringList groups;
  SANE_Status status;
  SANE_Int count = saneoption::count(device, &status);
  for (SANE_Int i = 1; i < count; ++i)
    if (sane_get_option_descriptor(device, i)->type == SANE_TYPE_GROUP)
      groups << QString::fromUtf8(sane_get_option_descriptor(device, i)->title);
  ASSERT_TRUE(groups.contains(QStringLiteral("Scan Mode")));
  QStringList shown;
  for (int i = 0; i < pages()->count(); ++i) shown << pages()->itemText(i);
  EXPECT_EQ(shown, groups);
  EXPECT_EQ(static_cast<QLabel *>(cell(QStringLiteral("Geometry"), 1, 0))->text(), QStringLiteral("tl-x"));

  // The base page: mode, source and the fixed-point resolution in whole dpi.
  QSlider *resolution = scaner_option_int.value(optionNumber("resolution"));
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->minimum(), 1);
  EXPECT_EQ(resolution->maximum(), 1200);
  EXPECT_EQ(resolution->value(), 50);
  QComboBox *mode = scaner_option.value(optionNumber("mode"));
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->currentText(), QStringLiteral("Gray"));
  EXPECT_FALSE(cell(QStringLiteral("Scan Mode"), 1, 1));  // mode's row stays empty

  enum Control { None, Combo, Slider };
  struct Case {
    const char *option;
    Control control;
    int min, max;
  } cases[] = {
      {"source", Combo, 0, 0},
      {"three-pass-order", Combo, 0, 0},
      {"string-constraint-string-list", Combo, 0, 0},
      {"int-constraint-range", Slider, 4, 192},
      {"fixed-constraint-range", Slider, -42, 32767},
      {"tl-x", Slider, 0, 200},
      {"depth", None, 0, 0},
      {"hand-scanner", None, 0, 0},
      {"int", None, 0, 0},
      {"int-constraint-word-list", None, 0, 0},
      {"int-constraint-array-constraint-range", None, 0, 0},
      {"fixed-constraint-word-list", None, 0, 0},
      {"string", None, 0, 0},
      {"button", None, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    SANE_Int n = optionNumber(c.option);
    ASSERT_GT(n, 0);
    EXPECT_EQ(scaner_option.contains(n), c.control == Combo);
    EXPECT_EQ(scaner_option_int.contains(n), c.control == Slider);
    if (c.control != Slider) continue;
    EXPECT_EQ(scaner_option_int[n]->minimum(), c.min);
    EXPECT_EQ(scaner_option_int[n]->maximum(), c.max);
  }
  // Writes go to the device: the fixed-point resolution in whole dpi.
  resolution->setValue(300);
  SANE_Word word = 0;
  sane_control_option(device, optionNumber("resolution"), SANE_ACTION_GET_VALUE, &word, nullptr);
  EXPECT_EQ(word, SANE_FIX(300));
}

TEST_F(GenericDialogTest, EachChangeIsWrittenAtOnce) {
  setenv("FAKESANE_OPTIONS",
         "Scan mode,group;mode,s,list,Color|Gray;resolution,i,range,75|600|25;"
         "Paper,group;brx,f,range,0|215.9|0;count,i,range,0|100|1;pick,s,list,One|Two|Three", 1);
  ASSERT_EQ(sane_open("fakescan:fk1", &device), SANE_STATUS_GOOD);
  current_model = "QM-100";
  SANE_Int brx = optionNumber("brx");
  SANE_Word start = SANE_FIX(210.0);
  sane_control_option(device, brx, SANE_ACTION_SET_VALUE, &start, nullptr);
  QFile::remove(logFile());

  dialog->getsetting(QStringLiteral("QM-100"));
  EXPECT_TRUE(logLines("^sane_open").isEmpty());  // the program's handle is used
  EXPECT_TRUE(logLines("^set ").isEmpty());       // building writes nothing
  EXPECT_EQ(QStringList({pages()->itemText(0)}), QStringList({"Paper"}));
  QSlider *width = scaner_option_int.value(brx);
  ASSERT_TRUE(width);
  EXPECT_EQ(width->maximum(), 215);
  EXPECT_EQ(width->value(), 210);
  EXPECT_EQ(static_cast<QLabel *>(cell(QStringLiteral("Paper"), 1, 0))->text(), QStringLiteral("brx"));
  auto *countSpin = static_cast<QSpinBox *>(cell(QStringLiteral("Paper"), 2, 2));
  ASSERT_TRUE(countSpin);
  QComboBox *pick = scaner_option.value(optionNumber("pick"));
  ASSERT_TRUE(pick);

  struct Case {
    const char *what;
    std::function<void()> act;
    QString sent;
  } cases[] = {
      {"fixed slider", [&] { width->setValue(200); }, QStringLiteral("set brx %1").arg(200 * 65536)},
      {"int spin box", [&] { countSpin->setValue(37); }, QStringLiteral("set count 37")},
      {"base resolution", [&] { dialog->findChildren<QSpinBox *>()[0]->setValue(300); },
       QStringLiteral("set resolution 300")},
      {"combo choice", [&] { QTest::keyClick(pick, Qt::Key_Down); }, QStringLiteral("set pick Two")},
      {"mode choice", [&] { QTest::keyClick(scaner_option.value(optionNumber("mode")), Qt::Key_Down); },
       QStringLiteral("set mode Gray")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(logFile());
    c.act();
    EXPECT_EQ(logLines("^set "), QStringList({c.sent}));
  }
  // A second build replaces the pages; old controls write nothing more.
  dialog->getsetting(QStringLiteral("QM-100"));
  EXPECT_EQ(pages()->count(), 1);
  QFile::remove(logFile());
  dialog->findChildren<QSpinBox *>()[0]->setValue(400);
  EXPECT_EQ(logLines("^set "), QStringList({"set resolution 400"}));
}

TEST_F(GenericDialogTest, NoDeviceNoPages) {
  setenv("FAKESANE_OPEN_STATUS", "9", 1);
  for (const char *name : {"", "unknown", "QM-100"}) {
    SCOPED_TRACE(name);
    QFile::remove(logFile());
    dialog->getsetting(QString::fromUtf8(name));
    EXPECT_TRUE(dialog->getdetailWidget()->isHidden());
    EXPECT_EQ(logLines("^sane_open").size(), std::string(name) == "QM-100" ? 1 : 0);
    EXPECT_FALSE(device);
    if (pages()) {
      EXPECT_EQ(pages()->count(), 0);
    }
  }
}

TEST_F(GenericDialogTest, FoldingAndScannerList) {
  dialog->getsetting(QStringLiteral("frontend-tester"));
  dialog->show();
  QWidget *detail = dialog->getdetailWidget();
  QPushButton *more = button(QStringLiteral("更多设置"));
  ASSERT_TRUE(more);
  EXPECT_TRUE(detail->isHidden());
  more->click();
  EXPECT_TRUE(detail->isVisible());
  EXPECT_EQ(more->text(), QStringLiteral("折叠设置"));
  more->click();
  EXPECT_TRUE(detail->isHidden());
  EXPECT_EQ(more->text(), QStringLiteral("更多设置"));
  more->click();
  button(QStringLiteral("关闭"))->click();
  EXPECT_TRUE(detail->isHidden());
  EXPECT_FALSE(dialog->isVisible());
  dialog->moresetting(true);
  EXPECT_FALSE(more->isEnabled());
  dialog->moresetting(false);
  EXPECT_TRUE(more->isEnabled());

  QComboBox *names = dialog->getscaner();
  dialog->update_ui("test:0");
  dialog->update_ui("fakescan:fk1");
  dialog->update_ui("test:0");
  EXPECT_EQ(names->count(), 3);
  dialog->delete_scaner_source(QStringLiteral("test:0"));
  ASSERT_EQ(names->count(), 1);
  EXPECT_EQ(names->itemText(0), QStringLiteral("fakescan:fk1"));
}

}  // namespace
