// The export settings dialog: its form, its stored settings and its OK button.
#include "ScopedMount.h"
#include "exportsetting.h"
#include "globals.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>

#include <sys/mount.h>

#include <memory>

using testkit::Script;

namespace {

QString configFile() { return appPath(kConfigFile); }
QString home() { return QString::fromLocal8Bit(qgetenv("HOME")); }

struct Format {
  QString prefix;
  int serialLength;
  QString suffix, folder;
  int style;
};

Format formatOf(ExportSetting &d) {
  Format f;
  d.getExportFormat(f.prefix, f.serialLength, f.suffix, f.folder, f.style);
  return f;
}

class ExportSettingTest : public ::testing::Test {
protected:
  void SetUp() override {
    QDir(appPath("/")).removeRecursively();
    QDir().mkpath(appPath(kConfigFolder));
    QDir(home()).removeRecursively();
    QDir().mkpath(home());
  }
  template <class T>
  static T *child(QWidget *w, const char *name) {
    T *c = w->findChild<T *>(QLatin1String(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  static void store(const std::map<QString, QString> &values) {
    QSettings s(configFile(), QSettings::IniFormat);
    for (const auto &[k, v] : values) s.setValue("ExportSetting/" + k, v);
  }
  // OK with the folder text; the message boxes it shows.
  static QStringList pressOk(ExportSetting &d, const QString &folder, int boxes) {
    child<QLineEdit>(&d, "saveas_filepath")->setText(folder);
    Script script;
    for (int i = 0; i < boxes; ++i) script.answer("");
    child<QPushButton>(&d, "pushButton_2")->click();
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(script.unexpected().isEmpty());
    QStringList texts;
    for (const testkit::Seen &s : script.seen()) texts << s.title + ": " + s.text;
    return texts;
  }
};

TEST_F(ExportSettingTest, Form) {
  ExportSetting d;
  EXPECT_EQ(d.objectName(), QStringLiteral("ExportSetting"));
  EXPECT_EQ(d.windowTitle(), QStringLiteral("OFD导出设置"));
  EXPECT_EQ(d.windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(d.minimumSize(), QSize(351, 319));
  EXPECT_EQ(d.maximumSize(), QSize(351, 319));
  struct Spec {
    const char *name, *className;
    QRect geometry;
    const char *text;
    bool noBorder;
    int pointSize;  // 0: the dialog's
  } specs[] = {
      {"saveas_number", "QCheckBox", {50, 60, 71, 23}, "流水号", true, 0},
      {"label_14", "QLabel", {20, 60, 31, 21}, "+", true, 14},
      {"label_16", "QLabel", {48, 100, 31, 21}, "后缀", true, 0},
      {"saveas_name_after", "QLineEdit", {120, 100, 161, 21}, "", false, 0},
      {"saveas_filepath", "QLineEdit", {120, 140, 161, 21}, "", false, 0},
      {"saveas_num_length", "QComboBox", {240, 60, 51, 21}, "4", true, 0},
      {"saveas_name_before", "QLineEdit", {120, 20, 161, 21}, "OFD", false, 0},
      {"label_11", "QLabel", {150, 60, 81, 21}, "流水号长度", false, 0},
      {"label_18", "QLabel", {20, 100, 31, 21}, "+", true, 14},
      {"horizontalWidget_2", "QWidget", {22, 210, 291, 31}, "", true, 0},
      {"label_13", "QLabel", {40, 20, 31, 21}, "前缀", true, 0},
      {"saveas_select_path", "QPushButton", {290, 139, 31, 23}, "...", false, 0},
      {"label_17", "QLabel", {20, 140, 91, 21}, "保存路径", true, 0},
      {"pushButton_2", "QPushButton", {202, 270, 61, 31}, "确定", false, 0},
      {"pushButton_3", "QPushButton", {280, 270, 61, 31}, "取消", false, 0},
  };
  QList<QWidget *> children;
  for (QWidget *w : d.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
    if (!qobject_cast<QFileDialog *>(w)) children << w;
  ASSERT_EQ(children.size(), static_cast<int>(std::size(specs)));
  for (size_t i = 0; i < std::size(specs); ++i) {
    const Spec &s = specs[i];
    SCOPED_TRACE(s.name);
    QWidget *w = children[static_cast<int>(i)];
    EXPECT_EQ(w->objectName(), QLatin1String(s.name));
    EXPECT_EQ(QLatin1String(w->metaObject()->className()), QLatin1String(s.className));
    EXPECT_EQ(w->geometry(), s.geometry);
    EXPECT_EQ(w->styleSheet(), s.noBorder ? QStringLiteral("border:none;") : QString());
    EXPECT_EQ(w->font().pointSize(), s.pointSize ? s.pointSize : d.font().pointSize());
    QString text = w->property("text").toString();
    if (auto *combo = qobject_cast<QComboBox *>(w)) text = combo->currentText();
    EXPECT_EQ(text, QString::fromUtf8(s.text));
  }
  auto *number = child<QCheckBox>(&d, "saveas_number");
  EXPECT_TRUE(number->isChecked());
  EXPECT_FALSE(number->isEnabled());
  auto *lengths = child<QComboBox>(&d, "saveas_num_length");
  EXPECT_EQ(lengths->currentIndex(), 3);
  QStringList items;
  for (int i = 0; i < lengths->count(); ++i) items << lengths->itemText(i);
  EXPECT_EQ(items, QString("1 2 3 4 5 6 7 8 9 10").split(' '));
  EXPECT_TRUE(child<QLineEdit>(&d, "saveas_filepath")->isReadOnly());
  // The style row, left to right, and its exclusive radio buttons.
  QWidget *row = child<QWidget>(&d, "horizontalWidget_2");
  QStringList rowTexts;
  for (const char *name : {"saveas_styleset", "saveas_style_1", "saveas_style_2"}) {
    QWidget *w = child<QWidget>(row, name);
    EXPECT_EQ(w->parentWidget(), row);
    EXPECT_EQ(w->styleSheet(), QStringLiteral("border:none;"));
    rowTexts << w->property("text").toString();
  }
  EXPECT_EQ(rowTexts, QStringList({"版式设置: ", "同大小显示", "同比显示"}));
  EXPECT_TRUE(child<QRadioButton>(&d, "saveas_style_1")->isChecked());
  child<QRadioButton>(&d, "saveas_style_2")->click();
  EXPECT_FALSE(child<QRadioButton>(&d, "saveas_style_1")->isChecked());

  const Format f = formatOf(d);
  EXPECT_EQ(f.prefix, QStringLiteral("OFD"));
  EXPECT_EQ(f.serialLength, 4);
  EXPECT_EQ(f.suffix, QString());
  EXPECT_EQ(f.folder, QString());
  EXPECT_EQ(f.style, 0);
}

TEST_F(ExportSettingTest, LoadsStoredValues) {
  struct Case {
    std::map<QString, QString> stored;
    Format expected;
    int lengthIndex;
  } cases[] = {
      {{}, {"OFD", 4, "", "", 1}, 3},
      {{{"saveas_name_before", ""}, {"saveas_num_length", ""}, {"saveas_style", ""}}, {"OFD", 4, "", "", 1}, 3},
      {{{"saveas_name_before", "前"},
        {"saveas_number", "1"},
        {"saveas_num_length", "9"},
        {"saveas_name_after", "后"},
        {"saveas_filepath", "/data/out/"},
        {"saveas_style", "0"}},
       {"前", 10, "后", "/data/out/", 0},
       9},
      {{{"saveas_num_length", "10"}}, {"OFD", 0, "", "", 1}, -1},
      {{{"saveas_num_length", "-1"}}, {"OFD", 0, "", "", 1}, -1},
      {{{"saveas_number", "0"}}, {"OFD", 0, "", "", 1}, 3},
      {{{"saveas_style", "2"}}, {"OFD", 4, "", "", 1}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored.size()) + " " + c.expected.prefix.toStdString() + " " +
                 std::to_string(c.expected.serialLength));
    QFile::remove(configFile());
    store(c.stored);
    ExportSetting d;
    const Format f = formatOf(d);
    EXPECT_EQ(f.prefix, c.expected.prefix);
    EXPECT_EQ(f.serialLength, c.expected.serialLength);
    EXPECT_EQ(f.suffix, c.expected.suffix);
    EXPECT_EQ(f.folder, c.expected.folder);
    EXPECT_EQ(f.style, c.expected.style);
    EXPECT_EQ(child<QComboBox>(&d, "saveas_num_length")->currentIndex(), c.lengthIndex);
    EXPECT_EQ(child<QLineEdit>(&d, "saveas_filepath")->toolTip(), c.expected.folder);
  }
}

TEST_F(ExportSettingTest, StoresOnEveryClose) {
  const QString folder = home() + "/out/";
  QDir().mkpath(folder);
  enum How { Ok, Cancel, CloseButton };
  for (How how : {Ok, Cancel, CloseButton}) {
    SCOPED_TRACE(how);
    QFile::remove(configFile());
    ExportSetting d;
    QSignalSpy exported(&d, &ExportSetting::export_image);
    d.show();
    child<QLineEdit>(&d, "saveas_name_before")->setText("P" + QString::number(how));
    child<QLineEdit>(&d, "saveas_name_after")->setText("S");
    child<QComboBox>(&d, "saveas_num_length")->setCurrentIndex(6);
    child<QRadioButton>(&d, "saveas_style_2")->setChecked(true);
    child<QLineEdit>(&d, "saveas_filepath")->setText(folder);
    if (how == Ok)
      child<QPushButton>(&d, "pushButton_2")->click();
    else if (how == Cancel)
      child<QPushButton>(&d, "pushButton_3")->click();
    else
      d.close();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(exported.count(), how == Ok ? 1 : 0);
    QSettings s(configFile(), QSettings::IniFormat);
    s.beginGroup("ExportSetting");
    EXPECT_EQ(s.childKeys().size(), 6);
    EXPECT_EQ(s.value("saveas_name_before").toString(), "P" + QString::number(how));
    EXPECT_EQ(s.value("saveas_number").toString(), "1");
    EXPECT_EQ(s.value("saveas_num_length").toString(), "6");
    EXPECT_EQ(s.value("saveas_name_after").toString(), "S");
    EXPECT_EQ(s.value("saveas_filepath").toString(), folder);
    EXPECT_EQ(s.value("saveas_style").toString(), "0");
  }
}

TEST_F(ExportSettingTest, OkChecksTheFolderAndTheName) {
  const QString bad = QStringLiteral("提示: 无效路径或没有写入权限，请重新选择文件保存路径！！！");
  const QString ro = home() + "/ro";
  QDir().mkpath(ro);
  const ScopedMount roMount("tmpfs", ro.toStdString(), "tmpfs", MS_RDONLY);
  ASSERT_TRUE(roMount.mounted()) << "needs a private mount namespace (private-mount.sh)";
  struct Case {
    QString folder, prefix, suffix;
    QStringList boxes;  // none: the export starts
  } cases[] = {
      {"", "OFD", "", {"提示: 路径不能为空！！！"}},
      {"relative", "OFD", "", {bad}},
      {"relative/sub/", "OFD", "", {bad}},
      {ro + "/", "OFD", "", {bad}},
      {ro + "/below/", "OFD", "", {bad}},
      {home() + "/new/sub/", "a/b", "", {"提示: 前缀和后缀不能包含“/”！！！"}},
      {home() + "/new/sub/", "OFD", QString("x") + QChar(0), {"提示: 前缀和后缀不能包含“/”！！！"}},
      {home() + "/new/sub/", "OFD", "", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder.toStdString() + " " + c.prefix.toStdString());
    ExportSetting d;
    QSignalSpy exported(&d, &ExportSetting::export_image);
    d.show();
    child<QLineEdit>(&d, "saveas_name_before")->setText(c.prefix);
    child<QLineEdit>(&d, "saveas_name_after")->setText(c.suffix);
    EXPECT_EQ(pressOk(d, c.folder, c.boxes.size()), c.boxes);
    EXPECT_EQ(exported.count(), c.boxes.isEmpty() ? 1 : 0);
    EXPECT_EQ(d.isVisible(), !c.boxes.isEmpty());
  }
  EXPECT_TRUE(QDir(home() + "/new/sub").exists());
  EXPECT_FALSE(QDir("relative").exists());
}

TEST_F(ExportSettingTest, FolderChooser) {
  const QString chosen = home() + QStringLiteral("/导出");
  QDir().mkpath(chosen);
  ExportSetting d;
  d.show();
  for (bool accept : {true, false}) {
    Script script;
    QString title;
    script.onModal("QFileDialog", [&](QWidget *w) {
      auto *dialog = static_cast<QFileDialog *>(w);
      title = dialog->windowTitle();
      EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
      dialog->setDirectory(accept ? chosen : home());
      QMetaObject::invokeMethod(dialog, accept ? "accept" : "reject");
    });
    child<QPushButton>(&d, "saveas_select_path")->click();
    EXPECT_TRUE(script.done());
    EXPECT_EQ(title, QStringLiteral("浏览文件夹"));
    EXPECT_EQ(child<QLineEdit>(&d, "saveas_filepath")->text(), chosen + "/");
    EXPECT_EQ(child<QLineEdit>(&d, "saveas_filepath")->toolTip(), chosen + "/");
  }
  child<QPushButton>(&d, "pushButton_3")->click();
  EXPECT_EQ(QSettings(configFile(), QSettings::IniFormat).value("ExportSetting/saveas_filepath").toString(),
            chosen + "/");
}

}  // namespace
