// The page view and the about box as the main window uses them.
#include "about.h"
#include "globals.h"
#include "picturebox.h"
#include "scaner.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QPushButton>

#include <memory>

namespace {

class MainWindowViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    QDir(appPath("/")).removeRecursively();
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    QDir(home).removeRecursively();
    QDir().mkpath(home);
    window = std::make_unique<scaner>(nullptr);
    window->show();
    ASSERT_TRUE(testkit::waitUntil([&] { return window->isVisible(); }));
  }

  QAction *action(const char *name) {
    auto *a = window->findChild<QAction *>(QLatin1String(name));
    EXPECT_TRUE(a) << name;
    return a;
  }

  std::unique_ptr<scaner> window;
};

TEST_F(MainWindowViewTest, SeventyFivePercentAppliesEachTime) {
  PictureBox *view = window->m_pictureBox;
  QImage image(1600, 1200, QImage::Format_RGB32);
  image.fill(Qt::white);
  ASSERT_TRUE(view->setImage(image));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    action("action75")->trigger();
    EXPECT_DOUBLE_EQ(view->scale(), 0.75);
    EXPECT_EQ(view->zoomMode(), 1);
    EXPECT_EQ(view->size(), QSize(1200, 900));
    action("zoomout")->trigger();
    EXPECT_NEAR(view->scale(), 0.85, 1e-9);
  }
}

TEST_F(MainWindowViewTest, AboutBox) {
  about *box = window->m_about;
  ASSERT_TRUE(box);
  EXPECT_EQ(box->parentWidget(), window.get());
  EXPECT_EQ(box->size(), QSize(362, 235));
  EXPECT_EQ(box->minimumSize(), QSize(362, 235));
  EXPECT_EQ(box->maximumSize(), QSize(362, 235));
  EXPECT_EQ(box->windowTitle(), QStringLiteral("关于"));
  EXPECT_EQ(box->font().weight(), QFont::Normal);

  struct Row {
    const char *name;
    QRect geometry;  // width 0: as wide as the text, at least 191 pixels
    int pointSize;
    bool bold;
    const char *text;  // null: left to the form
  } rows[] = {
      {"soft_name", {20, 10, 0, 41}, 14, true, "Quelmar扫描应用软件"},
      {"label_3", {20, 50, 101, 31}, 9, false, nullptr},
      {"company", {20, 100, 211, 31}, 11, false, nullptr},
      {"version", {20, 160, 71, 31}, 11, false, "软件版本 "},
      {"version_number", {90, 160, 121, 31}, 11, false, "1.5.7.015"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    auto *label = box->findChild<QLabel *>(QLatin1String(r.name));
    ASSERT_TRUE(label);
    QRect expected = r.geometry;
    if (expected.width() == 0) expected.setWidth(qMax(191, label->sizeHint().width()));
    EXPECT_EQ(label->geometry(), expected);
    EXPECT_EQ(label->font().pointSize(), r.pointSize);
    EXPECT_EQ(label->font().bold(), r.bold);
    if (r.text)
      EXPECT_EQ(label->text(), QString::fromUtf8(r.text));
    else
      EXPECT_FALSE(label->text().isEmpty());
  }
  auto *ok = box->findChild<QPushButton *>(QStringLiteral("pushButton"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->geometry(), QRect(260, 190, 80, 28));
  EXPECT_EQ(ok->text(), QStringLiteral("确定"));
  EXPECT_FALSE(ok->isCheckable());

  EXPECT_FALSE(box->isVisible());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    action("about")->trigger();
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    ok->click();
    EXPECT_FALSE(box->isVisible());
  }
  EXPECT_EQ(window->findChildren<about *>().size(), 1);
}

}  // namespace
