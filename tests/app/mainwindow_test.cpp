// The main window: its form, output folder, context menu, closing and help.
#include "csaveimage.h"
#include "cscan.h"
#include "globals.h"
#include "myscrollarea.h"
#include "pagedb.h"
#include "pathedit.h"
#include "picturebox.h"
#include "scaner.h"
#include "selformatoutput.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

#include <memory>

using testkit::Script;
using testkit::waitUntil;

namespace {

QString configFile() { return appPath(kConfigFile); }
QString home() { return QString::fromLocal8Bit(qgetenv("HOME")); }

class MainWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    QDir(appPath("/")).removeRecursively();
    QDir(home()).removeRecursively();
    QDir().mkpath(home());
  }

  void open() {
    window = std::make_unique<scaner>(nullptr);
    window->show();
  }

  template <class T = QAction>
  T *find(const char *name) {
    T *object = window->findChild<T *>(QLatin1String(name));
    EXPECT_TRUE(object) << name;
    return object;
  }

  QListWidget *list() { return find<QListWidget>("listWidget"); }

  bool workersFinished() {
    return window->m_scan->isFinished() && window->m_saveImage->isFinished() &&
           window->m_selFormatOutput->isFinished();
  }

  std::unique_ptr<scaner> window;
};

// Entries of a menu or tool bar: object names, texts for unnamed actions, "-" for separators.
QStringList entries(QWidget *container) {
  QStringList out;
  for (QAction *a : container->actions()) {
    if (a->isSeparator())
      out << QStringLiteral("-");
    else if (a->menu())
      out << a->menu()->objectName();
    else
      out << (a->objectName().isEmpty() ? a->text() : a->objectName());
  }
  return out;
}

TEST_F(MainWindowTest, FormActions) {
  open();
  struct Row {
    const char *name, *text, *tooltip, *shortcut;
    bool checkable, checked, enabled, visible, icon;
  } rows[] = {
      {"scan_action", "扫描", "扫描", "", false, false, true, true, true},
      {"setting", "设定", "设定", "", false, false, true, true, true},
      {"transfer_left", "左旋", "左旋90度", "", false, false, false, true, true},
      {"transfer_right", "右旋", "右旋90度", "", false, false, false, true, true},
      {"about", "关于", "关于", "", false, false, true, true, false},
      {"ripewight", "抹白", "抹白", "", false, false, false, true, true},
      {"clearblackline", "去黑边", "去黑边", "", false, false, false, true, true},
      {"correct", "纠偏", "纠偏", "", false, false, false, true, true},
      {"action_2", "拖拽", "拖拽", "", true, false, true, true, true},
      {"autosize", "自适应", "自适应窗口", "", false, false, true, true, true},
      {"zoomout", "放大", "放大", "", false, false, true, true, true},
      {"zoomin", "缩小", "缩小", "", false, false, true, true, true},
      {"undo", "撤销", "撤销    Ctrl+Z", "Ctrl+Z", false, false, false, true, true},
      {"redo", "恢复", "恢复    Ctrl+Shift+Z", "Ctrl+Shift+Z", false, false, false, true, true},
      {"save", "保存(S)", "保存    Ctrl+S", "Ctrl+S", false, false, false, true, true},
      {"brightness_set", "亮度", "亮度", "", false, false, false, true, true},
      {"contrast_set", "对比度", "对比度", "", false, false, false, true, true},
      {"help", "帮助", "帮助", "", false, false, true, true, false},
      {"action_4", "版面分析", "版面分析", "", false, false, true, true, false},
      {"start_recognize", "开始识别", "开始识别", "", false, false, true, true, false},
      {"action_6", "取消当前识别", "取消当前识别", "", false, false, true, true, false},
      {"selformat_output", "选择格式输出", "选择格式输出", "", false, false, true, false, false},
      {"real_size", "实际大小", "实际大小", "", false, false, true, true, true},
      {"action_saveas", "导出扫描件", "导出扫描件", "", false, false, false, true, false},
      {"action_autozoom", "自适应", "自适应", "", true, false, true, true, false},
      {"action_real_size", "实际大小", "实际大小", "", true, false, true, true, false},
      {"action100", "100%", "100%", "", true, false, true, true, false},
      {"action75", "75%", "75%", "", true, false, true, true, false},
      {"action50", "50%", "50%", "", true, false, true, true, false},
      {"action25", "25%", "25%", "", true, false, true, true, false},
      {"action150", "150%", "150%", "", true, false, true, true, false},
      {"action200", "200%", "200%", "", true, false, true, true, false},
      {"action_tool", "工具栏", "工具栏", "", true, true, true, true, false},
      {"action_preview", "预览框", "预览框", "", true, true, true, true, false},
      {"action_textview", "文字区域", "文字区域", "", true, true, true, false, false},
      {"action_all", "全部显示", "全部显示", "", true, true, true, true, false},
      {"action_hide", "全部隐藏", "全部隐藏", "", true, false, true, true, false},
      {"action_saveasAll", "导出文件", "导出所有文件", "", false, false, false, true, true},
      {"transfer_180", "翻转", "旋转180度", "", false, false, false, true, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    QAction *a = find(r.name);
    if (!a) continue;
    EXPECT_EQ(a->text(), QString::fromUtf8(r.text));
    EXPECT_EQ(a->toolTip(), QString::fromUtf8(r.tooltip));
    EXPECT_EQ(a->shortcut(), QKeySequence(QString::fromUtf8(r.shortcut)));
    EXPECT_EQ(a->isCheckable(), r.checkable);
    EXPECT_EQ(a->isChecked(), r.checked);
    if (r.visible) {  // a hidden action also reports itself disabled
      EXPECT_EQ(a->isEnabled(), r.enabled);
    }
    EXPECT_EQ(a->isVisible(), r.visible);
    EXPECT_EQ(!a->icon().isNull(), r.icon);
    if (r.icon) {
      EXPECT_FALSE(a->icon().pixmap(24, 24).isNull());
    }
  }
}

TEST_F(MainWindowTest, MenusToolBarsAndContextMenuInOrder) {
  open();
  QMenuBar *bar = find<QMenuBar>("menuBar");
  EXPECT_EQ(entries(bar), QStringList({"menu_1", "menu_2", "menu_3", "menu_4", "menu_5"}));
  struct Row {
    QWidget *container;
    QString title;
    QStringList entries;
  } rows[] = {
      {find<QMenu>("menu_1"), "文件", {"扫描", "首选项", "退出"}},
      {find<QMenu>("menu_2"), "识别", {"action_4", "start_recognize", "action_6"}},
      {find<QMenu>("menu_3"), "输出", {"selformat_output", "action_saveas"}},
      {find<QMenu>("menu_4"), "显示",
       {"menu_view_set", "-", "action_tool", "action_preview", "action_textview", "-", "action_all",
        "action_hide"}},
      {find<QMenu>("menu_view_set"), "图像缩放",
       {"action_autozoom", "action_real_size", "-", "action200", "action150", "action100", "action75",
        "action50", "action25"}},
      {find<QMenu>("menu_5"), "帮助", {"about", "help"}},
      {find<QToolBar>("toolBar"), "设置栏",
       {"setting", "scan_action", "action_saveasAll", "-", "save", "undo", "redo", "ripewight",
        "clearblackline", "correct"}},
      {find<QToolBar>("view_edit"), "视图栏",
       {"-", "contrast_set", "brightness_set", "-", "zoomout", "zoomin", "-", "transfer_left",
        "transfer_right", "transfer_180", "-", "action_2", "autosize", "real_size"}},
      {window->m_listMenu, "",
       {"插入扫描", "追加扫描", "正常扫描", "-", "删除图片", "清空图片", "导出图片"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.title.toStdString());
    EXPECT_EQ(entries(r.container), r.entries);
    if (auto *menu = qobject_cast<QMenu *>(r.container)) {
      EXPECT_EQ(menu->title(), r.title);
    }
    if (qobject_cast<QToolBar *>(r.container)) {
      EXPECT_EQ(r.container->windowTitle(), r.title);
    }
  }
  QStringList tips;
  for (QAction *a : window->m_listMenu->actions())
    if (!a->isSeparator()) tips << a->toolTip();
  EXPECT_EQ(tips, QStringList({"在当前位置之前插入", "在当前位置之后追加", "在文件列表末尾追加扫描",
                               "删除选中图片", "删除列表中的所有图片", "导出选中图片"}));
  EXPECT_FALSE(find<QMenu>("menu_2")->menuAction()->isVisible());
}

TEST_F(MainWindowTest, WindowAndWidgetsAtStart) {
  open();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Quelmar扫描应用软件"));
  EXPECT_EQ(window->minimumSize(), QSize(740, 670));
  EXPECT_EQ(window->contextMenuPolicy(), Qt::NoContextMenu);
  EXPECT_TRUE(find<QToolBar>("toolBar")->isVisible());
  EXPECT_TRUE(find<QToolBar>("view_edit")->isVisible());
  EXPECT_EQ(find<QToolBar>("toolBar")->iconSize(), QSize(24, 24));
  EXPECT_TRUE(find<QDockWidget>("dockWidget")->isVisible());
  EXPECT_EQ(find<QDockWidget>("dockWidget")->features(), QDockWidget::NoDockWidgetFeatures);
  EXPECT_EQ(find<QDockWidget>("dockWidget")->titleBarWidget(), window->m_dockTitleBar);
  EXPECT_FALSE(find<QDockWidget>("ocrresoult")->isVisible());
  EXPECT_FALSE(find<QWidget>("setBC")->isVisible());
  EXPECT_EQ(window->m_statusLabel->text(), QStringLiteral("就绪"));
  EXPECT_EQ(window->m_btnScanTo->text(), QStringLiteral("扫描到:"));
  EXPECT_TRUE(window->m_pathEdit->isReadOnly());
  EXPECT_EQ(list()->currentRow(), -1);
  EXPECT_EQ(list()->viewMode(), QListView::IconMode);
  EXPECT_EQ(list()->iconSize(), QSize(100, 70));
  EXPECT_EQ(list()->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_TRUE(list()->acceptDrops());
  EXPECT_EQ(window->m_scrollArea->widget(), window->m_pictureBox);
  EXPECT_EQ(window->m_zoomGroup->checkedAction(), nullptr);
  EXPECT_TRUE(window->m_zoomGroup->isExclusive());
  EXPECT_EQ(window->m_curRow, 0);
  EXPECT_FALSE(mShowmainui);
  // Every worker runs and waits for work.
  EXPECT_TRUE(waitUntil([&] {
    return window->m_scan->isRunning() && window->m_saveImage->isRunning() &&
           window->m_selFormatOutput->isRunning();
  }));
}

TEST_F(MainWindowTest, OutputFolderFromConfiguration) {
  struct Case {
    const char *stored;  // null: no configuration file
    QString expected;
  } cases[] = {
      {nullptr, home() + "/quelmar-scan/"},
      {"", home() + "/quelmar-scan/"},
      {"/data/扫描/", "/data/扫描/"},
      {"/data/scans", "/data/scans/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected.toStdString());
    QFile::remove(configFile());
    QByteArray before;
    if (c.stored) {
      QSettings(configFile(), QSettings::IniFormat).setValue("ImagePath/imagepath", QString::fromUtf8(c.stored));
      QFile f(configFile());
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      before = f.readAll();
    }
    open();
    EXPECT_EQ(m_file_path, c.expected);
    EXPECT_EQ(window->m_pathEdit->text(), c.expected);
    EXPECT_EQ(window->m_pathEdit->toolTip(), c.expected);
    window.reset();
    QFile f(configFile());
    EXPECT_EQ(f.exists(), c.stored != nullptr);
    if (c.stored && f.open(QIODevice::ReadOnly)) {
      EXPECT_EQ(f.readAll(), before);
    }
  }
}

TEST_F(MainWindowTest, FolderChooserAcceptAndCancel) {
  open();
  QString chosen = testkit::scratch() + QStringLiteral("/输出");
  QDir().mkpath(chosen);
  QString title, openedIn;
  const QString output = m_file_path;
  QDir().mkpath(output);
  Script script;
  script.onModal("QFileDialog", [&](QWidget *w) {
    auto *dialog = static_cast<QFileDialog *>(w);
    title = dialog->windowTitle();
    openedIn = dialog->directory().absolutePath() + '/';
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    dialog->setDirectory(chosen);
    QMetaObject::invokeMethod(dialog, "accept");
  });
  window->m_btnScanTo->click();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(title, QStringLiteral("浏览文件夹"));
  EXPECT_EQ(openedIn, output);
  EXPECT_EQ(m_file_path, chosen + "/");
  EXPECT_EQ(window->m_pathEdit->text(), chosen + "/");
  EXPECT_EQ(window->m_pathEdit->toolTip(), chosen + "/");
  EXPECT_EQ(QSettings(configFile(), QSettings::IniFormat).value("ImagePath/imagepath").toString(),
            chosen + "/");

  QString other = testkit::scratch() + QStringLiteral("/other");
  QDir().mkpath(other);
  script.onModal("QFileDialog", [&](QWidget *w) {
    auto *dialog = static_cast<QFileDialog *>(w);
    openedIn = dialog->directory().absolutePath() + '/';
    dialog->setDirectory(other);
    QMetaObject::invokeMethod(dialog, "reject");
  });
  window->m_btnScanTo->click();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(openedIn, chosen + "/");
  EXPECT_EQ(m_file_path, chosen + "/");
  EXPECT_EQ(window->m_pathEdit->text(), chosen + "/");
  EXPECT_EQ(QSettings(configFile(), QSettings::IniFormat).value("ImagePath/imagepath").toString(),
            chosen + "/");

  // A folder not made yet: the nearest one above it that exists.
  m_file_path = chosen + QStringLiteral("/not/yet/");
  script.onModal("QFileDialog", [&](QWidget *w) {
    openedIn = static_cast<QFileDialog *>(w)->directory().absolutePath() + '/';
    QMetaObject::invokeMethod(w, "reject");
  });
  window->m_btnScanTo->click();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(openedIn, chosen + "/");
}

TEST_F(MainWindowTest, ContextMenuEnabledStates) {
  struct Case {
    bool item, onItem;
    int curRow;
    bool enabled;
  } cases[] = {
      {false, false, 0, false},
      {true, true, 0, true},
      {true, false, 0, false},
      {false, false, 1, true},
  };
  open();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.item << c.onItem << c.curRow);
    list()->clear();
    if (c.item) list()->addItem(QStringLiteral("00001"));
    window->m_curRow = c.curRow;
    QPoint pos = c.onItem ? list()->visualItemRect(list()->item(0)).center()
                          : QPoint(list()->viewport()->width() - 5, list()->viewport()->height() - 5);
    ASSERT_EQ(list()->itemAt(pos) != nullptr, c.onItem);
    QList<bool> states;
    Script script;
    script.onMenu([&](QWidget *menu) {
      for (QAction *a : menu->actions())
        if (!a->isSeparator()) states << a->isEnabled();
      menu->close();
    });
    QTest::mouseRelease(list()->viewport(), Qt::RightButton, Qt::NoModifier, pos);
    EXPECT_TRUE(script.done());
    bool e = c.enabled;
    EXPECT_EQ(states, QList<bool>({e, e, true, e, e, e}));
  }
}

TEST_F(MainWindowTest, ClosePaths) {
  struct Case {
    int pages;
    const char *answer;
    bool closes, filesKept;
  } cases[] = {
      {0, "是", true, true},       {0, "否", false, true},         {0, "Escape", false, true},
      {2, "清空", true, false},    {2, "不清空", true, true},      {2, "取消", false, true},
      {2, "Escape", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.pages << c.answer);
    open();
    QStringList files;
    QString db = QString::fromStdString(pagedb::databasePath());
    testkit::writeFile(db, "pages");
    for (int i = 1; i <= c.pages; ++i) {
      QString file = home() + QStringLiteral("/quelmar-scan/IMAGE-%1.jpg").arg(i);
      testkit::writeFile(file, "jpg");
      testkit::writeFile(file + ".temp", "ocr");
      files << file << file + ".temp";
      auto *item = new QListWidgetItem(QStringLiteral("%1").arg(i, 5, 10, QChar('0')));
      item->setData(Qt::ToolTipRole, file);
      list()->addItem(item);
    }
    Script script;
    script.answer(QString::fromUtf8(c.answer));
    bool closed = window->close();
    EXPECT_TRUE(script.done());
    ASSERT_EQ(script.seen().size(), 1);
    EXPECT_EQ(script.seen()[0].title, QStringLiteral("关闭提示"));
    EXPECT_EQ(script.seen()[0].text, c.pages ? QStringLiteral("是否清空图片并退出") : QStringLiteral("是否确认关闭"));
    EXPECT_EQ(script.seen()[0].escapeIgnored, c.pages == 0 && c.answer == std::string("Escape"));
    EXPECT_EQ(closed, c.closes);
    EXPECT_EQ(window->isVisible(), !c.closes);
    if (c.closes) {
      EXPECT_TRUE(waitUntil([&] { return workersFinished(); }));
    }
    if (!c.closes) {
      EXPECT_FALSE(workersFinished());
    }
    for (const QString &f : files) EXPECT_EQ(QFile::exists(f), c.filesKept) << f.toStdString();
    if (c.pages) {
      EXPECT_EQ(QFile::exists(db), c.filesKept);
    }
    window.reset();
  }
}

TEST_F(MainWindowTest, HelpOpensManualWithViewer) {
  // A root with a blank and a quote: the viewer gets the path as one argument.
  QByteArray savedRoot = qgetenv("SCANAPP_ROOT");
  setenv("SCANAPP_ROOT", (testkit::scratch() + QStringLiteral("/root dir's")).toLocal8Bit().constData(), 1);
  QString manual = appPath("/opt/printer/quelmarscanner/main/QuelmarPelorand_Manual_0.1.pdf");
  QString viewer = appPath("/usr/bin/xdg-open");
  QString received = testkit::scratch() + QStringLiteral("/viewer-args");
  struct Case {
    bool manual, viewer;
    const char *message;  // null: the viewer runs
  } cases[] = {
      {false, false, "加载帮助文件失败！！！"},
      {false, true, "加载帮助文件失败！！！"},
      {true, false, "加载帮助阅读器组件失败"},
      {true, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.manual << c.viewer);
    QDir(appPath("/")).removeRecursively();
    QFile::remove(received);
    if (c.manual) testkit::writeFile(manual, "%PDF-1.4");
    if (c.viewer) {
      testkit::writeFile(viewer, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + received.toUtf8() + "'\n");
      QFile::setPermissions(viewer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    open();
    Script script;
    if (c.message) script.answer("");
    find("help")->trigger();
    EXPECT_TRUE(script.done());
    if (c.message) {
      ASSERT_EQ(script.seen().size(), 1);
      EXPECT_EQ(script.seen()[0].title, QStringLiteral("提示"));
      EXPECT_EQ(script.seen()[0].text, QString::fromUtf8(c.message));
      EXPECT_FALSE(QFile::exists(received));
    } else {
      QFile f(received);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(QString::fromUtf8(f.readAll()), "1\n" + manual + "\n");
    }
    window.reset();
  }
  QDir(appPath("/")).removeRecursively();
  setenv("SCANAPP_ROOT", savedRoot.constData(), 1);
}

TEST_F(MainWindowTest, ShowAndHideViews) {
  open();
  QWidget *toolBar = find<QToolBar>("toolBar"), *viewEdit = find<QToolBar>("view_edit");
  QWidget *dock = find<QDockWidget>("dockWidget"), *ocr = find<QDockWidget>("ocrresoult");
  struct Step {
    const char *action;
    bool tools, preview;
  } steps[] = {
      {"action_hide", false, false},   {"action_all", true, true},  {"action_tool", false, true},
      {"action_tool", true, true},     {"action_preview", true, false},
      {"action_preview", true, true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.action);
    find(s.action)->trigger();
    EXPECT_EQ(toolBar->isVisible(), s.tools);
    EXPECT_EQ(viewEdit->isVisible(), s.tools);
    EXPECT_EQ(dock->isVisible(), s.preview);
    EXPECT_FALSE(ocr->isVisible());
  }
  // The hand tool pans the page; leaving it restores plain selection.
  find("action_2")->trigger();
  EXPECT_TRUE(window->m_scrollArea->mouseMoveEnabled());
  find("action_2")->trigger();
  EXPECT_FALSE(window->m_scrollArea->mouseMoveEnabled());
}

TEST_F(MainWindowTest, BrightnessAndContrastPanel) {
  open();
  QWidget *panel = find<QWidget>("setBC"), *viewEdit = find<QToolBar>("view_edit");
  auto *brightness = find<QSlider>("brightness"), *contrast = find<QSlider>("contrast");
  auto *brightnessValue = find<QSpinBox>("brightness_value"), *contrastValue = find<QSpinBox>("contrast_value");
  for (QAction *a : {find("brightness_set"), find("contrast_set")}) a->setEnabled(true);

  brightness->setValue(30);
  contrast->setValue(-20);
  EXPECT_EQ(brightnessValue->value(), 30);
  EXPECT_EQ(contrastValue->value(), -20);
  find("contrast_set")->trigger();  // keeps the values
  EXPECT_TRUE(panel->isVisible());
  EXPECT_FALSE(viewEdit->isEnabled());
  EXPECT_EQ(brightness->value(), 30);
  EXPECT_EQ(contrast->value(), -20);
  find<QPushButton>("brightness_revert")->click();  // panel stays
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(brightnessValue->value(), 0);
  EXPECT_EQ(contrastValue->value(), 0);
  find<QPushButton>("brightness_cancel")->click();
  EXPECT_FALSE(panel->isVisible());
  EXPECT_TRUE(viewEdit->isEnabled());

  brightness->setValue(40);
  contrast->setValue(50);
  find("brightness_set")->trigger();  // resets both
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(brightness->value(), 0);
  EXPECT_EQ(contrast->value(), 0);
}

TEST(MainWindowHelpers, FitWindowKeepsAspectRatio) {
  struct Case {
    int w, h, bw, bh, ew, eh;
  } cases[] = {
      {100, 50, 200, 200, 100, 50},   // within the bound
      {400, 200, 200, 200, 200, 100}, // too wide
      {100, 400, 200, 200, 50, 200},  // too high
      {0, 300, 200, 200, 0, 200},     // zero width
  };
  for (const Case &c : cases) {
    int w = c.w, h = c.h;
    fitwindow(&w, &h, c.bw, c.bh);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h;
  }
}

TEST(MainWindowHelpers, GetfilenameTakesLastComponent) {
  struct Case {
    const char *path, *expected;
  } cases[] = {
      {"/home/u/quelmar-scan/IMAGE-0001.jpg", "IMAGE-0001.jpg"},
      {"/home/u/folder/", "folder"},
      {"name.jpg", "name.jpg"},
      {"///", "unchanged"},
  };
  for (const Case &c : cases) {
    char name[64] = "unchanged";
    EXPECT_EQ(Getfilename(c.path, name), 0);
    EXPECT_STREQ(name, c.expected) << c.path;
  }
}

}  // namespace
