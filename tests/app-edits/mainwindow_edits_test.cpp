// The page edits as the main window runs them: the cache files, undo, redo
// and save, selections, the brightness/contrast apply and the deskew window.
#include "FailingAllocation.h"
#include "FailingMalloc.h"
#include "Gb18030Locale.h"
#include "ScopedMount.h"
#include "commonprogressdlg.h"
#include "encode.h"
#include "globals.h"
#include "imagemagick.h"
#include "pagedb.h"
#include "pageedit.h"
#include "pageimage.h"
#include "picturebox.h"
#include "pagethumbnails.h"
#include "scaner.h"
#include "selformatoutput.h"
#include "testkit.h"
#include "AsNobody.h"
#include "FailingWrite.h"
#include "FchownModes.h"
#include "testutil.h"
#include "ui_imagemagick.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QListWidgetItem>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using testkit::Script;
using testkit::waitUntil;

// While it lives, this process's address space may grow by `room` bytes
// only. Memory the process has freed but kept is room too: rows leave a wide
// margin.
class AddressRoom {
public:
  explicit AddressRoom(rlim_t room) {
    getrlimit(RLIMIT_AS, &old_);
    QFile status(QStringLiteral("/proc/self/status"));
    rlim_t size = 0;
    if (status.open(QIODevice::ReadOnly))
      for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:")) size = rlim_t(line.mid(7).trimmed().split(' ').first().toULongLong()) << 10;
    const rlimit limit{size + room, old_.rlim_max};
    EXPECT_TRUE(size > 0 && setrlimit(RLIMIT_AS, &limit) == 0);
  }
  ~AddressRoom() { setrlimit(RLIMIT_AS, &old_); }

private:
  rlimit old_{};
};

// A grey JPEG page of side x side pixels at `path`; its bytes.
std::vector<unsigned char> greyJpeg(int side, const QString &path) {
  QImage grey(side, side, QImage::Format_Grayscale8);
  grey.fill(90);
  EXPECT_TRUE(grey.save(path));
  return testutil::readFile(path.toStdString());
}

class EditsTest : public ::testing::Test {
protected:
  void SetUp() override {
    home = QString::fromLocal8Bit(qgetenv("HOME"));
    QDir(home).removeRecursively();
    QDir().mkpath(home + "/pages");
    cache = home + "/Quelmar_cache";
    window = std::make_unique<scaner>(nullptr);
    window->show();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
  }
  void TearDown() override {
    window.reset();
    umount2(cache.toLocal8Bit().constData(), MNT_DETACH);
    umount2((home + "/pages").toLocal8Bit().constData(), MNT_DETACH);
    QDir(home).removeRecursively();
  }

  // A page of w x h, left half red and right half blue, shown as after a click.
  QString showPage(const QString &name, int w = 40, int h = 30) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w / 2; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
    const QString path = home + "/pages/" + name;
    EXPECT_TRUE(image.save(path, nullptr, 100));
    show(path);
    return path;
  }
  // A noisy JPEG page of 400 x 400, shown.
  QString showNoisyPage() {
    QImage noisy(400, 400, QImage::Format_RGB32);
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 400; ++x)
        noisy.setPixel(x, y, qRgb((x * 7919 + y * 104729) & 255, (x * y) & 255, (x ^ y) & 255));
    const QString path = home + "/pages/n.jpg";
    EXPECT_TRUE(noisy.save(path, nullptr, 100));
    show(path);
    return path;
  }
  void show(const QString &path) {
    window->m_curImagePath = window->m_srcImagePath = path;
    QImage image(path);
    window->m_pictureBox->setImage(image);
    window->m_pictureBox->setAdjustment(0, 0);
    undolist.clear();
    redolist.clear();
  }
  QAction *action(const char *name) { return window->findChild<QAction *>(QLatin1String(name)); }
  QString actions() {
    QString s;
    for (const char *n : {"undo", "redo", "save"}) s += action(n)->isEnabled() ? '1' : '0';
    return s;
  }
  QString c(int n) { return cache + QString("/cache_%1.jpg").arg(n); }
  // The view's selection reported as Delete does.
  void select(const QRect &rect, int mode) {
    window->metaObject()->invokeMethod(window.get(), "getselectedRect", Q_ARG(QRect, rect), Q_ARG(int, mode));
  }

  // Runs slot queued and answers the one message box it shows; its text.
  // The deskew window opened instead (a modal window no box comes after)
  // ends the wait at once.
  QString boxFrom(const std::function<void()> &act) {
    Script script;
    script.answer(QString());
    QTimer::singleShot(0, act);
    EXPECT_TRUE(waitUntil([&] {
      return (script.done() && !QApplication::activeModalWidget()) || window->m_imagemagick->isVisible();
    }));
    return script.seen().isEmpty() ? QString() : script.seen()[0].text;
  }

  // A white page of side x side at `bits` per pixel (1: black and white)
  // written by FreeImage.
  static bool writeWhitePage(const QString &path, int width, int height, int bits, FREE_IMAGE_FORMAT fif, int flags) {
    Bitmap dib(FreeImage_Allocate(width, height, bits));
    if (!dib) return false;
    RGBQUAD *palette = FreeImage_GetPalette(dib.get());
    palette[0] = RGBQUAD{0, 0, 0, 0};
    palette[1] = RGBQUAD{255, 255, 255, 0};
    std::memset(FreeImage_GetBits(dib.get()), 0xFF, size_t(FreeImage_GetPitch(dib.get())) * unsigned(height));
    return FreeImage_Save(fif, dib.get(), QFile::encodeName(path).constData(), flags) != 0;
  }

  // Turns `page` and saves it as uid 65534 with HOME at `at`: the text of the
  // box the save showed ("" for none; answered and kept), or none when uid
  // 65534 cannot reach `at`.
  std::optional<QString> turnAndSaveAsNobody(const QByteArray &at, const QString &page) {
    const QByteArray saved = qgetenv("HOME");
    qputenv("HOME", at);
    std::optional<QString> box;
    {
      const AsNobody nobody;
      EXPECT_TRUE(nobody.on());
      if (nobody.on() && ::access(at.constData(), W_OK | X_OK) == 0) {
        show(page);
        action("transfer_left")->trigger();
        Script script;
        script.answer(QString());
        action("save")->trigger();
        box = script.seen().isEmpty() ? QString() : script.seen()[0].text;
      }
    }
    qputenv("HOME", saved);
    return box;
  }

  QString home, cache;
  std::unique_ptr<scaner> window;
};

TEST_F(EditsTest, UndoRedoSteps) {
  const QString page = showPage("p.jpg");
  EXPECT_EQ(actions(), "000");
  struct Step {
    const char *act;
    QStringList undo, redo;
    QString shown;
    QSize size;
    const char *actions;
  } steps[] = {
      {"transfer_left", {page}, {c(0)}, c(0), {30, 40}, "101"},
      {"transfer_180", {page, c(0)}, {c(1)}, c(1), {30, 40}, "101"},
      {"undo", {page}, {c(1), c(0)}, c(0), {30, 40}, "111"},
      {"undo", {}, {c(1), c(0), page}, page, {40, 30}, "010"},
      {"undo", {}, {c(1), c(0), page}, page, {40, 30}, "010"},
      {"redo", {page}, {c(1), c(0)}, c(0), {30, 40}, "111"},
      {"redo", {page, c(0)}, {c(1)}, c(1), {30, 40}, "101"},
      {"redo", {page, c(0)}, {c(1)}, c(1), {30, 40}, "101"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.act);
    action(s.act)->trigger();
    EXPECT_EQ(undolist, s.undo);
    EXPECT_EQ(redolist, s.redo);
    EXPECT_EQ(window->m_curImagePath, s.shown);
    EXPECT_EQ(window->m_pictureBox->image().size(), s.size);
    EXPECT_EQ(actions(), s.actions);
  }
  // The turned pixels: a left turn puts the red half at the bottom.
  QImage turned(c(0));
  EXPECT_GT(qRed(turned.pixel(15, 35)), 200);
  EXPECT_GT(qBlue(turned.pixel(15, 5)), 200);
}

TEST_F(EditsTest, SaveEmptiesTheCacheAndNamesStartAgain) {
  const QString page = showPage("p.jpg");
  auto *item = new QListWidgetItem("1", window->findChild<QListWidget *>("listWidget"));
  item->setData(Qt::ToolTipRole, page);
  window->m_curItem = item;
  action("transfer_left")->trigger();
  action("transfer_left")->trigger();
  EXPECT_TRUE(QFileInfo::exists(c(0)));
  EXPECT_TRUE(QFileInfo::exists(c(1)));
  action("save")->trigger();
  EXPECT_FALSE(QFileInfo::exists(cache));
  EXPECT_EQ(window->m_curImagePath, page);
  EXPECT_EQ(QImage(page).size(), QSize(40, 30));
  EXPECT_GT(qBlue(QImage(page).pixel(5, 15)), 200);  // half turn: blue on the left
  // The shown item's icon, 150 high, from the saved page.
  ASSERT_TRUE(waitUntil([&] { return window->m_thumbnails->pending() == 0; }));
  EXPECT_EQ(item->icon().availableSizes(), QList<QSize>({QSize(200, 150)}));
  EXPECT_TRUE(undolist.isEmpty() && redolist.isEmpty());
  EXPECT_EQ(actions(), "000");
  action("transfer_right")->trigger();
  EXPECT_EQ(window->m_curImagePath, c(0));
}

TEST_F(EditsTest, SaveAfterUndoingAllMovesNothing) {
  const QString page = showPage("p.jpg");
  const QByteArray before = [&] { QFile f(page); f.open(QIODevice::ReadOnly); return f.readAll(); }();
  action("transfer_left")->trigger();
  action("undo")->trigger();
  window->metaObject()->invokeMethod(window.get(), "on_save_triggered");
  QFile f(page);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), before);
  EXPECT_TRUE(undolist.isEmpty() && redolist.isEmpty());
  EXPECT_EQ(actions(), "000");
  EXPECT_TRUE(QFileInfo::exists(c(0)));  // nothing was moved, the cache stays
}

TEST_F(EditsTest, AngleZeroIsAnEdit) {
  showPage("p.jpg");
  emit window->m_imagemagick->mimagemagick(0);
  EXPECT_EQ(window->m_curImagePath, c(0));
  EXPECT_EQ(QImage(c(0)).size(), QSize(40, 30));
  EXPECT_EQ(undolist.size(), 1);
  emit window->m_imagemagick->mimagemagick(7);
  EXPECT_EQ(window->m_curImagePath, c(1));
  EXPECT_EQ(QImage(c(1)).size(), QSize(40, 30));
  EXPECT_GT(qGray(QImage(c(1)).pixel(0, 0)), 200);  // a white corner (JPEG)
}

TEST_F(EditsTest, Selections) {
  showPage("p.jpg");
  EXPECT_EQ(boxFrom([&] { window->metaObject()->invokeMethod(window.get(), "getselectedRect",
                                                             Q_ARG(QRect, QRect(3, 3, 4, 4)), Q_ARG(int, 1)); }),
            QStringLiteral("请选择一个不小于 5x5 的区域"));
  EXPECT_TRUE(undolist.isEmpty());
  window->metaObject()->invokeMethod(window.get(), "getselectedRect", Q_ARG(QRect, QRect(0, 0, 4, 100)),
                                     Q_ARG(int, 1));
  ASSERT_EQ(window->m_curImagePath, c(0));
  QImage wiped(c(0));
  EXPECT_GT(qGreen(wiped.pixel(2, 10)), 240);  // white
  EXPECT_LT(qGreen(wiped.pixel(8, 10)), 40);   // still red
  window->metaObject()->invokeMethod(window.get(), "getselectedRect", Q_ARG(QRect, QRect(10, 5, 20, 10)),
                                     Q_ARG(int, 2));
  ASSERT_EQ(window->m_curImagePath, c(1));
  QImage cleared(c(1));
  EXPECT_GT(qGreen(cleared.pixel(5, 2)), 240);
  EXPECT_GT(qRed(cleared.pixel(12, 10)), 200);
  EXPECT_EQ(undolist.size(), 2);
}

TEST_F(EditsTest, BrightnessApplyUsesThePageShown) {
  const QString a = showPage("a.jpg");
  auto *panel = window->findChild<QSlider *>("brightness");
  auto *sure = window->findChild<QPushButton *>("brightness_sure");
  action("brightness_set")->trigger();
  panel->setValue(100);
  window->m_pictureBox->setBrightness(100);  // preview of page a
  // Another page shown, the panel back at 0: the apply writes that page.
  QImage b(20, 10, QImage::Format_RGB32);
  b.fill(qRgb(10, 20, 30));
  b.save(home + "/pages/b.bmp");
  window->setListWidgetCurrentIndex(nullptr);
  show(home + "/pages/b.bmp");
  panel->setValue(0);
  sure->click();
  ASSERT_EQ(window->m_curImagePath, cache + "/cache_0.bmp");
  EXPECT_EQ(QImage(cache + "/cache_0.bmp").pixel(3, 3), qRgb(10, 20, 30));
  // The panel's value without a preview still applies.
  action("brightness_set")->trigger();
  panel->setValue(40);
  sure->click();
  ASSERT_EQ(window->m_curImagePath, cache + "/cache_1.bmp");
  EXPECT_EQ(QImage(cache + "/cache_1.bmp").pixel(3, 3), qRgb(50, 60, 70));
  EXPECT_EQ(undolist.size(), 2);
  (void)a;
}

TEST_F(EditsTest, BrightnessApplyAfterATurnKeepsTheTurn) {
  showPage("p.jpg");
  action("brightness_set")->trigger();
  window->findChild<QSlider *>("brightness")->setValue(20);
  window->m_pictureBox->setBrightness(20);  // preview of the unturned page
  action("transfer_left")->trigger();
  window->findChild<QPushButton *>("brightness_sure")->click();
  ASSERT_EQ(window->m_curImagePath, c(1));
  EXPECT_EQ(QImage(c(1)).size(), QSize(30, 40));
  EXPECT_EQ(window->m_pictureBox->image().size(), QSize(30, 40));
}

// A picture written as a TIFF by the page library into a sink in memory.
struct TiffBytes : docwriter::ByteSink {
  QByteArray bytes;
  int at = 0;
  bool write(const void *data, std::size_t size) override {
    if (bytes.size() < at + int(size)) bytes.resize(at + int(size));
    std::memcpy(bytes.data() + at, data, size);
    at += int(size);
    return true;
  }
  bool seek(std::uint64_t offset) override {
    at = int(offset);
    return true;
  }
};

// The brightness result of a TIFF page is the file Qt's TIFF writer made of
// it, byte for byte (tags, strips of 4 MiB written in pieces, resolution in
// dots per centimetre or per inch, ICC profile), so the page check and the
// exports take it as before.
TEST(TiffResult, IsTheFileQtsWriterMakes) {
  const struct {
    int width, height, xdpm, ydpm;
    bool icc;
  } pictures[] = {{1, 1, 3937, 3937, false},
                  {64, 40, 11811, 11811, true},
                  {2000, 1100, 3900, 3900, false},  // two strips of several pieces
                  {3000, 700, 3900, 3950, false},
                  {70000, 2, 7874, 7874, false}};  // a row above a piece
  for (const auto &p : pictures) {
    SCOPED_TRACE(std::to_string(p.width) + " x " + std::to_string(p.height));
    QImage picture(p.width, p.height, QImage::Format_ARGB32);
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) picture.setPixel(x, y, qRgba(x * 7, y * 3, x ^ y, (x + y) & 255));
    picture.setDotsPerMeterX(p.xdpm);
    picture.setDotsPerMeterY(p.ydpm);
    if (p.icc) picture.setColorSpace(QColorSpace::SRgb);
    QBuffer qt;
    ASSERT_TRUE(qt.open(QIODevice::WriteOnly) && picture.save(&qt, "tif"));
    const QByteArray icc = p.icc ? picture.colorSpace().iccProfile() : QByteArray();
    docwriter::RgbaPicture rgba;
    rgba.pixels = picture.constBits();
    rgba.width = std::uint32_t(p.width);
    rgba.height = std::uint32_t(p.height);
    rgba.stride = std::size_t(picture.bytesPerLine());
    rgba.xdpm = p.xdpm;
    rgba.ydpm = p.ydpm;
    rgba.icc = p.icc ? icc.constData() : nullptr;
    rgba.iccSize = std::uint32_t(icc.size());
    TiffBytes ours;
    bool noMemory = true;
    std::string error;
    EXPECT_TRUE(docwriter::writeRgbaTiff(rgba, ours, noMemory, error)) << error;
    EXPECT_FALSE(noMemory);
    EXPECT_TRUE(ours.bytes == qt.data()) << ours.bytes.size() << " bytes, Qt's " << qt.data().size();
  }
}

TEST_F(EditsTest, TiffPageEditedAndSaved) {
  QImage mono(64, 32, QImage::Format_Mono);
  mono.fill(1);
  const QString page = home + "/pages/p.tif";
  ASSERT_TRUE(mono.save(page));
  show(page);
  action("transfer_left")->trigger();
  ASSERT_EQ(window->m_curImagePath, cache + "/cache_0.tif");
  EXPECT_EQ(window->m_pictureBox->image().size(), QSize(32, 64));
  action("save")->trigger();
  EXPECT_EQ(QImage(page).size(), QSize(32, 64));
  // A brightness result written through libtiff, which seeks back in its
  // file, reads back as the adjusted picture.
  show(page);
  window->m_pictureBox->setAdjustment(40, 20);
  const QImage adjusted = adjustedImage(window->m_pictureBox->image(), 40, 20);
  window->findChild<QSlider *>("brightness")->setValue(40);
  window->findChild<QSlider *>("contrast")->setValue(20);
  Script script;  // a box the save shows is answered and kept
  script.answer(QString());
  window->findChild<QPushButton *>("brightness_sure")->click();
  EXPECT_TRUE(script.seen().isEmpty()) << script.seen()[0].text.toStdString();
  ASSERT_EQ(window->m_curImagePath, cache + "/cache_0.tif");
  const QImage back(window->m_curImagePath);
  ASSERT_FALSE(back.isNull());
  EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32), adjusted);
}

// Pages from outside the system: one whose metadata FreeImage can't parse is
// turned all the same, one whose pixels would take more than a page's
// memory is refused with the load's reason.
TEST_F(EditsTest, OutsidePagesTurnedOrRefused) {
  const std::string good = (home + "/pages/good.jpg").toStdString();
  testutil::writeImage(good, {FIF_JPEG, 60, 40, 24, 100});
  const QString exif = home + "/pages/exif.jpg", huge = home + "/pages/huge.bmp";
  testutil::writeFile(exif.toStdString(), testutil::withExifBomb(testutil::readFile(good)));
  testutil::writeFile(huge.toStdString(), testutil::bmpBytes(1 << 30, 1, 4, 2, {}, std::vector<std::uint32_t>(16, 0),
                                                           std::vector<unsigned char>(2500, 0)));
  // The view is not given them: the path is enough for the edits.
  window->m_curImagePath = window->m_srcImagePath = exif;
  action("transfer_left")->trigger();
  ASSERT_EQ(window->m_curImagePath, c(0));
  EXPECT_EQ(QImage(c(0)).size(), QSize(40, 60));
  window->m_curImagePath = window->m_srcImagePath = huge;
  undolist.clear();
  redolist.clear();
  EXPECT_EQ(boxFrom([&] { action("transfer_left")->trigger(); }), QStringLiteral("图像过大：需要 513 MB 内存，一页最多 512 MB"));
  EXPECT_EQ(window->m_curImagePath, huge);
  EXPECT_TRUE(undolist.isEmpty());
}

// An edit of a page whose file the page library refuses says why, and
// changes no file.
TEST_F(EditsTest, EditsOfARefusedPageSayWhy) {
  const std::string good = (home + "/pages/good.bmp").toStdString();
  testutil::writeImage(good, {FIF_BMP, 60, 40, 24, 0});
  std::vector<unsigned char> cut = testutil::readFile(good);
  cut.resize(cut.size() / 2);
  const struct {
    const char *name;
    bool exists;
    std::vector<unsigned char> content;
    const char *reason;
  } pages[] = {
      {"empty.jpg", true, {}, "无法读取图像：文件为空"},
      {"gone.jpg", false, {}, "文件不存在"},
      {"cut.bmp", true, cut, "无法读取图像：BMP 图像不完整，缺少部分数据"},
  };
  const struct {
    const char *name;
    std::function<void()> act;
  } edits[] = {
      {"turn", [&] { action("transfer_left")->trigger(); }},
      {"wipe white", [&] { select({0, 0, 10, 10}, 1); }},
      {"clear side", [&] { select({0, 0, 10, 10}, 2); }},
      // No selection is begun, no deskew window opened.
      {"wipe white's selection", [&] { action("ripewight")->trigger(); }},
      {"clear side's selection", [&] { action("clearblackline")->trigger(); }},
      {"deskew", [&] { action("correct")->trigger(); }},
  };
  for (const auto &page : pages) {
    const QString path = home + "/pages/" + page.name;
    if (page.exists) testutil::writeFile(path.toStdString(), page.content);
    for (const auto &edit : edits) {
      SCOPED_TRACE(std::string(page.name) + ", " + edit.name);
      window->m_curImagePath = window->m_srcImagePath = path;
      undolist.clear();
      EXPECT_EQ(boxFrom(edit.act), QString::fromUtf8(page.reason));
      EXPECT_EQ(window->m_curImagePath, path);
      EXPECT_TRUE(undolist.isEmpty());
      EXPECT_EQ(QFileInfo::exists(path), page.exists);
      if (page.exists) {
        EXPECT_EQ(testutil::readFile(path.toStdString()), page.content);
      }
      EXPECT_TRUE(QDir(cache).isEmpty());
      EXPECT_FALSE(window->m_imagemagick->isVisible());
      window->m_imagemagick->hide();
    }
  }
}

// A turn, deskew or clear side that cannot be made says why: its result
// cannot be allocated, or FreeImage does not turn the page at that angle.
TEST_F(EditsTest, EditsThatCannotBeMadeSayWhy) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
  // A white 1-bit page of 200 MB of pixels in a small file: the room takes
  // the page, not a second copy.
  const QString large = home + "/pages/large.tif", fourBit = home + "/pages/four.bmp";
  ASSERT_TRUE(writeWhitePage(large, 40000, 40000, 1, FIF_TIFF, TIFF_CCITTFAX4));
  ASSERT_TRUE(writeWhitePage(fourBit, 40, 40, 4, FIF_BMP, 0));
  const struct {
    const char *name;
    const QString &page;
    rlim_t roomMb;  // 0: no limit
    std::function<void()> act;
    const char *reason;
  } edits[] = {
      {"turn", large, 280, [&] { action("transfer_left")->trigger(); }, "无法旋转图像：内存不足"},
      {"clear side", large, 280, [&] { select({10, 10, 100, 100}, 2); }, "无法去黑边：内存不足"},
      {"4-bit deskew", fourBit, 0, [&] { emit window->m_imagemagick->mimagemagick(7); }, "无法旋转图像：不支持此类图像"},
  };
  for (const auto &edit : edits) {
    SCOPED_TRACE(edit.name);
    const std::vector<unsigned char> before = testutil::readFile(edit.page.toStdString());
    window->m_curImagePath = window->m_srcImagePath = edit.page;
    undolist.clear();
    QString box;
    {
      std::unique_ptr<AddressRoom> room(edit.roomMb ? new AddressRoom(edit.roomMb << 20) : nullptr);
      box = boxFrom(edit.act);
    }
    EXPECT_EQ(box, QString::fromUtf8(edit.reason));
    EXPECT_EQ(window->m_curImagePath, edit.page);
    EXPECT_TRUE(undolist.isEmpty());
    EXPECT_TRUE(testutil::readFile(edit.page.toStdString()) == before);
    EXPECT_TRUE(QDir(cache).isEmpty());
  }
}

// Without the memory for the brightness and contrast result, or for the
// view's picture of a page, the edit says so and no file changes.
TEST_F(EditsTest, PicturesWithoutTheirMemorySayWhy) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
  // 64 MB in the view.
  const QString page = showPage("large.jpg", 4000, 4000);
  const std::vector<unsigned char> before = testutil::readFile(page.toStdString());
  const auto apply = [&] { window->findChild<QPushButton *>("brightness_sure")->click(); };
  QString box;
  // Hidden, so that no paint scales the page meanwhile: Qt's smooth scaling
  // waits for pool threads that cannot start within the room.
  window->hide();
  {
    AddressRoom room(16 << 20);
    box = boxFrom(apply);
  }
  window->show();
  EXPECT_EQ(box, QStringLiteral("无法调整亮度和对比度：内存不足"));

  // A grey page clicked in the list decodes within the room (16 MB); its
  // picture for the view, of 32 bits a pixel, does not fit.
  const QString greyPage = home + "/pages/grey.jpg";
  const std::vector<unsigned char> greyBefore = greyJpeg(4000, greyPage);
  {
    QDir().mkpath(QString::fromStdString(pagedb::baseFolder()));
    pagedb::Connection db;
    ASSERT_TRUE(pagedb::ensureTable(db.get()));
    ASSERT_TRUE(pagedb::appendPage(db.get(), qPrintable(home + "/pages/"), qPrintable(greyPage), "jpg", 300, 1));
  }
  window->m_scanMode = SCAN_APPEND_END;
  window->add_listweight(1, greyPage, false);
  ASSERT_TRUE(waitUntil([&] { return window->m_thumbnails->pending() == 0; }));
  QListWidget *list = window->findChild<QListWidget *>(QStringLiteral("listWidget"));
  list->setCurrentRow(0);
  window->m_pictureBox->clearpaint();
  {
    AddressRoom room(40 << 20);
    window->on_listWidget_itemClicked(list->item(0));
  }
  EXPECT_TRUE(window->m_pictureBox->image().isNull());
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("文件名：grey.jpg，无法显示图像：内存不足"));
  EXPECT_FALSE(action("brightness_set")->isEnabled());
  EXPECT_EQ(boxFrom(apply), QStringLiteral("无法显示图像：内存不足"));

  EXPECT_TRUE(testutil::readFile(page.toStdString()) == before);
  EXPECT_TRUE(testutil::readFile(greyPage.toStdString()) == greyBefore);
  EXPECT_TRUE(undolist.isEmpty());
  EXPECT_TRUE(QDir(cache).entryList(QDir::Files).isEmpty());
}

// What a rename that succeeds (a save's commit) does to the failing of
// allocations: nothing, end it, or fail the gFailAfterRename-th from there.
enum class AtRename { Nothing, StopFailing, StartFailing };
std::atomic<AtRename> gAtRename{AtRename::Nothing};
std::atomic<long> gFailAfterRename{0};

}  // namespace

extern "C" int renameat(int fromDir, const char *from, int toDir, const char *to) {
  const int done = int(::syscall(SYS_renameat2, fromDir, from, toDir, to, 0));
  if (done == 0 && gAtRename == AtRename::StopFailing) stopFailing();
  if (done == 0 && gAtRename == AtRename::StartFailing) failFrom(gFailAfterRename);
  return done;
}

namespace {

// How a row run in a process of its own ended.
struct Afresh {
  bool inTime = false;  // it ended within its time (else it was killed)
  int status = -1;      // as waitpid gives it
  std::string output;   // its standard output and error
};

// Seconds after which a row run afresh is taken for hung: far above what
// the slowest run needs (four copies of this program on two busy cores).
constexpr int kHangBound = 120;

// Runs this program's row `row` (a disabled one too) in a freshly started
// process, in a mount namespace of its own as ctest runs it, with `env`
// added to its environment (in place of a variable of that name); killed
// as hung once `seconds` have passed.
Afresh runAfresh(const std::string &row, const std::vector<std::string> &env, int seconds) {
  Afresh end;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return end;
  self[n] = 0;
  // The child runs the one row, whatever share or output file ctest gave.
  std::vector<std::string> vars = env;
  const auto given = [&](const char *e) {
    const size_t name = std::strcspn(e, "=") + 1;
    return std::any_of(env.begin(), env.end(), [&](const std::string &v) { return v.compare(0, name, e, name) == 0; });
  };
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "GTEST_", 6) != 0 && !given(*e)) vars.emplace_back(*e);
  std::vector<char *> envp;
  for (std::string &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string wrapper = PRIVATE_MOUNT_WRAPPER, filter = "--gtest_filter=" + row,
              disabled = "--gtest_also_run_disabled_tests";
  char *argv[] = {wrapper.data(), self, filter.data(), disabled.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return end;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) break;
    char buffer[4096];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      end.inTime = true;
      break;
    }
    end.output.append(buffer, size_t(got));
  }
  ::close(out[0]);
  if (pid > 0 && !end.inTime) ::kill(pid, SIGKILL);
  if (pid <= 0 || ::waitpid(pid, &end.status, 0) != pid) end.inTime = false;
  return end;
}

// The save of one brightness result as the next row runs it: "ROOM PAGE"
// (MB of room for the save, the page's path).
constexpr const char *kSaveCase = "EDITS_SAVE_CASE";

// Run by the row after it in a process of its own: the page shown, a
// brightness and contrast result saved within the room, its end said on a
// line "outcome: saved" or "outcome: lacked memory". Either way the
// program goes on: it says it lacks the memory, with nothing kept and the
// edits as they were, or keeps a cache file that reads back as the
// adjusted picture.
TEST_F(EditsTest, DISABLED_BrightnessSaveInItsRoom) {
  const QList<QByteArray> spec = qgetenv(kSaveCase).split(' ');
  ASSERT_EQ(spec.size(), 2);
  const QString page = QFile::decodeName(spec[1]);
  show(page);
  window->hide();  // no paint scales the page meanwhile
  window->findChild<QSlider *>("brightness")->setValue(30);
  window->findChild<QSlider *>("contrast")->setValue(20);
  window->m_pictureBox->setAdjustment(30, 20);
  // A box the save shows is answered and kept; a save that is made shows none.
  Script script;
  script.answer(QString());
  // As after half a minute idle: no thread is left in Qt's pool.
  QThreadPool::globalInstance()->waitForDone();
  {
    AddressRoom room(rlim_t(spec[0].toInt()) << 20);
    window->findChild<QPushButton *>("brightness_sure")->click();
  }
  const QString box = script.seen().isEmpty() ? QString() : script.seen()[0].text;
  const QStringList kept = QDir(cache).entryList(QDir::Files | QDir::Hidden | QDir::System);
  if (!box.isEmpty()) {
    EXPECT_EQ(box, QStringLiteral("无法调整亮度和对比度：内存不足"));
    EXPECT_TRUE(kept.isEmpty()) << kept.join(' ').toStdString();
    EXPECT_TRUE(undolist.isEmpty());
    EXPECT_EQ(window->m_curImagePath, page);
    std::printf("outcome: lacked memory\n");
    return;
  }
  const QString name = "cache_0." + QFileInfo(page).suffix();
  ASSERT_EQ(kept, QStringList{name});
  // A JPEG reads back as the adjusted picture through Qt's own encoding.
  QImage expected = adjustedImage(QImage(page), 30, 20);
  if (name.endsWith(".jpg")) {
    QBuffer coded;
    ASSERT_TRUE(coded.open(QIODevice::WriteOnly) && expected.save(&coded, "jpg"));
    expected = QImage::fromData(coded.data()).convertToFormat(QImage::Format_ARGB32);
  }
  EXPECT_EQ(QImage(cache + "/" + name).convertToFormat(QImage::Format_ARGB32), expected);
  EXPECT_EQ(undolist, QStringList{page});
  std::printf("outcome: saved\n");
}

// The end of the row above run in a freshly started process (memory an
// earlier row left mapped would be room too) for `page` (a page file of
// 2000 x 2000) within `roomMb`: "saved" or "lacked memory", with nothing
// else said and no hang.
std::string saveInRoom(const QString &page, int roomMb) {
  const std::string name = QFileInfo(page).suffix().toStdString() + " in " + std::to_string(roomMb) + " MB";
  SCOPED_TRACE(name);
  const Afresh end = runAfresh(
      "EditsTest.DISABLED_BrightnessSaveInItsRoom",
      {std::string(kSaveCase) + "=" + std::to_string(roomMb) + " " + QFile::encodeName(page).toStdString()},
      kHangBound);
  EXPECT_TRUE(end.inTime) << "no end within " << kHangBound << " s";
  EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.output;
  const size_t at = end.output.find("outcome: ");
  const std::string outcome =
      at == std::string::npos ? "" : end.output.substr(at + 9, end.output.find('\n', at) - at - 9);
  EXPECT_FALSE(outcome.empty()) << end.output;
  std::printf("%s: %s\n", name.c_str(), outcome.c_str());
  return outcome;
}

// A brightness result of a 2000 x 2000 page of each kind the edits write
// saved within 16 to 40 MB of room, each in a process of its own: the save
// ends in time, saved or lacking memory, never on another cause. Without
// 16 MB beside the page the BMP save lacks memory; with 32 MB it is made
// (its file encoded straight into the cache, not into memory first). A grey
// page's result, which Qt would convert on pool threads that cannot start
// there, ends too.
TEST_F(EditsTest, BrightnessSaveWithLittleRoomGoesOn) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
  // 16 MB in the view, 12 to 16 MB in a file.
  const QString pages[] = {showPage("large.bmp", 2000, 2000), showPage("large.jpg", 2000, 2000),
                           showPage("large.tif", 2000, 2000)};
  const QString grey = home + "/pages/grey.jpg";
  greyJpeg(2000, grey);
  for (const int room : {20, 40}) saveInRoom(grey, room);
  for (const QString &page : pages)
    for (const int room : {16, 20, 24, 28, 32, 36, 40}) {
      const bool bmp = page.endsWith(".bmp");
      // The TIFF's two largest rooms are the next row's.
      if (page.endsWith(".tif") && (room == 32 || room == 36)) continue;
      const std::string outcome = saveInRoom(page, room);
      if (bmp && room == 16) {
        EXPECT_EQ(outcome, "lacked memory");
      }
      if (bmp && room == 32) {
        EXPECT_EQ(outcome, "saved");
      }
    }
}

// Within 32 and 36 MB Qt's TIFF writer had room for the strip copy it
// spins on but not for libtiff's buffer of a strip, and said the picture
// could not be converted: the save goes through libtiff, and a want of
// memory is said as such.
TEST_F(EditsTest, TiffSaveInItsLargestRoomsLacksNothingButMemory) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
  const QString page = showPage("large.tif", 2000, 2000);
  for (const int room : {32, 36}) saveInRoom(page, room);
}

// Which saves the row after it runs: "tif" or "jpg bmp".
constexpr const char *kSweptKinds = "EDITS_SWEPT_KINDS";

// Run by the rows after it in a process of its own: brightness and contrast
// saves of a small page whose n-th allocation fails, n = 1, 2 ... until none
// does. A TIFF's save has its allocations failed up to its commit (libtiff's
// writer among them; not its check, since libtiff's directory read crashes
// on a failed allocation of its own: docs/limits.md); a JPEG's and a BMP's
// from their commit on, in the page check of the file made (Qt's writers
// before it leave a lock held when an allocation of theirs fails). Each
// save ends saved, the file reading back as the adjusted picture, or with
// its own words for want of memory and nothing kept.
TEST_F(EditsTest, DISABLED_BrightnessSaveWithEachAllocationFailed) {
  long n = 0;
  bool failed = false;
  AtRename atRename = AtRename::Nothing;
  QObject::disconnect(window.get(), SIGNAL(save_bc(char *, int, uint)), window->m_pictureBox,
                      SLOT(save_image(char *, int, uint)));
  QObject::connect(window.get(), &scaner::save_bc, window.get(), [&](char *path, int, uint) {
    gFailAfterRename = n;
    gAtRename = atRename;
    if (atRename == AtRename::StopFailing) failFrom(n);
    window->m_pictureBox->save_image(path, 0, 0);
    gAtRename = AtRename::Nothing;
    stopFailing();
    failed = gFailed.exchange(false);
  });
  const QList<QByteArray> kinds = qgetenv(kSweptKinds).split(' ');
  ASSERT_FALSE(kinds.isEmpty());
  for (const QByteArray &kind : kinds) {
    SCOPED_TRACE(kind.toStdString());
    atRename = kind == "tif" ? AtRename::StopFailing : AtRename::StartFailing;
    const QString page = showPage("p." + kind, 64, 48);
    const QString made = cache + "/cache_0." + kind;
    QImage expected = adjustedImage(window->m_pictureBox->image(), 30, 20);
    if (kind == "jpg") {
      QBuffer coded;
      ASSERT_TRUE(coded.open(QIODevice::WriteOnly) && expected.save(&coded, "jpg"));
      expected = QImage::fromData(coded.data()).convertToFormat(QImage::Format_ARGB32);
    }
    int lacked = 0;
    for (n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      show(page);
      window->findChild<QSlider *>("brightness")->setValue(30);
      window->findChild<QSlider *>("contrast")->setValue(20);
      Script script;
      script.answer(QString());
      window->findChild<QPushButton *>("brightness_sure")->click();
      const QString box = script.seen().isEmpty() ? QString() : script.seen()[0].text;
      const QStringList kept = QDir(cache).entryList(QDir::Files | QDir::Hidden | QDir::System);
      if (!box.isEmpty()) {
        ++lacked;
        EXPECT_EQ(box, QStringLiteral("无法调整亮度和对比度：内存不足"));
        EXPECT_TRUE(kept.isEmpty()) << kept.join(' ').toStdString();
        EXPECT_TRUE(undolist.isEmpty());
      } else {
        EXPECT_EQ(kept, QStringList{QFileInfo(made).fileName()});
        EXPECT_EQ(QImage(made).convertToFormat(QImage::Format_ARGB32), expected);
      }
      QDir(cache).removeRecursively();
      if (!failed || HasFailure()) break;
    }
    EXPECT_GT(lacked, 0);
    std::printf("%s: %ld allocations failed in turn, %d of them lacking memory\n", kind.constData(), n - 1, lacked);
  }
}

// The row above in a freshly started process (a failure may leave a
// library's state damaged) for `kinds`; a normal build only, since under an
// address sanitizer no malloc is counted.
void sweepAfresh(const char *kinds) {
  const Afresh end = runAfresh("EditsTest.DISABLED_BrightnessSaveWithEachAllocationFailed",
                               {std::string(kSweptKinds) + "=" + kinds}, kHangBound);
  EXPECT_TRUE(end.inTime) << "no end within " << kHangBound << " s";
  EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.output;
  for (const QByteArray &line : QByteArray::fromStdString(end.output).split('\n'))
    if (line.contains("failed in turn")) std::printf("%s\n", line.constData());
}

// libtiff's allocations and the save's own failing one at a time while a TIFF
// is written: each save ends saved or for want of memory.
TEST_F(EditsTest, TiffSaveWithEachAllocationFailedLacksOnlyMemory) {
  if (!kMallocCounted) GTEST_SKIP() << "the address sanitizer owns malloc: no allocation is counted";
  sweepAfresh("tif");
}

// The check of the file a save made failing for want of memory, after the
// commit: the save's own words, not the check's reading words.
TEST_F(EditsTest, SavedFilesCheckWithoutMemorySaysTheSavesWords) {
  if (!kMallocCounted) GTEST_SKIP() << "the address sanitizer owns malloc: no allocation is counted";
  sweepAfresh("jpg bmp");
}

// A write the cache's drive refuses while the brightness result is encoded
// into it is said by its errno, not as a picture that could not be
// converted nor as a name refused; nothing is kept.
TEST_F(EditsTest, BrightnessSaveSaysTheFailedWritesCause) {
  QDir().mkpath(cache);
  const struct {
    int err;
    const char *words;
  } rows[] = {{EPERM, "文件保存失败，请检查文件夹的读写权限！"}, {EIO, "文件保存失败：文件写入出错"}};
  // Over a megabyte in each kind's file: written out while it is encoded
  // (by Qt's BMP writer, by libtiff).
  for (const char *name : {"p.bmp", "p.tif"}) {
    for (const auto &row : rows) {
      SCOPED_TRACE(std::string(name) + ", errno " + std::to_string(row.err));
      const QString page = showPage(name, 800, 800);
      failingwrite::arm(cache.toStdString(), row.err);
      const QString box = boxFrom([&] { window->findChild<QPushButton *>("brightness_sure")->click(); });
      EXPECT_GT(failingwrite::disarm(), 0);
      EXPECT_EQ(box, QString::fromUtf8(row.words));
      EXPECT_TRUE(QDir(cache).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
      EXPECT_EQ(window->m_curImagePath, page);
      EXPECT_TRUE(undolist.isEmpty());
    }
  }
}

// ---- a failed write with no memory left ----

// Which page the next row saves: "tif" or "bmp".
constexpr const char *kStarvedKind = "EDITS_STARVED_KIND";

void failEveryAllocation() { gFailEvery = true; }

// Run by the row after it in a process of its own: a brightness save of an
// 800 x 800 page whose first write to the cache fails for want of space,
// with every allocation failing from that write until the save returns
// (the write's error words among them, and those of the writer unwinding
// after it). The save says it lacked memory or space and keeps nothing.
TEST_F(EditsTest, DISABLED_BrightnessSaveWithoutMemoryAtAFailedWrite) {
  const QByteArray kind = qgetenv(kStarvedKind);
  ASSERT_FALSE(kind.isEmpty());
  const QString page = showPage("p." + kind, 800, 800);
  window->findChild<QSlider *>("brightness")->setValue(30);
  window->findChild<QSlider *>("contrast")->setValue(20);
  QObject::disconnect(window.get(), SIGNAL(save_bc(char *, int, uint)), window->m_pictureBox,
                      SLOT(save_image(char *, int, uint)));
  QObject::connect(window.get(), &scaner::save_bc, window.get(), [&](char *path, int, uint) {
    failingwrite::gOnFailedWrite = failEveryAllocation;
    window->m_pictureBox->save_image(path, 0, 0);
    gFailEvery = false;
    failingwrite::gOnFailedWrite = nullptr;
  });
  QDir().mkpath(cache);
  failingwrite::arm(cache.toStdString(), ENOSPC);
  const QString box = boxFrom([&] { window->findChild<QPushButton *>("brightness_sure")->click(); });
  EXPECT_GT(failingwrite::disarm(), 0);
  EXPECT_TRUE(gFailed.exchange(false));
  EXPECT_TRUE(box == QStringLiteral("无法调整亮度和对比度：内存不足") || box == QStringLiteral("文件保存失败：磁盘空间不足"))
      << box.toStdString();
  EXPECT_TRUE(QDir(cache).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
  EXPECT_EQ(window->m_curImagePath, page);
  EXPECT_TRUE(undolist.isEmpty());
  std::printf("%s: %s\n", kind.constData(), box.toUtf8().constData());
}

// The row above for a TIFF page (written by libtiff, whose handle is closed
// while the failed write unwinds and writes again) and a BMP page (by Qt's
// writer), each in a freshly started process: it ends as a test does, no
// abort.
TEST_F(EditsTest, BrightnessSaveWithoutMemoryAtAFailedWriteGoesOn) {
  // Under an address sanitizer: every process of this program leaks Qt's
  // offscreen screen at its exit, which is not this row's to report.
  const char *sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string noLeakCheck = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":detect_leaks=0";
  for (const char *kind : {"tif", "bmp"}) {
    SCOPED_TRACE(kind);
    std::vector<std::string> env{std::string(kStarvedKind) + "=" + kind};
    if (testutil::kAddressSanitizer) env.push_back(noLeakCheck);
    const Afresh end =
        runAfresh("EditsTest.DISABLED_BrightnessSaveWithoutMemoryAtAFailedWrite", env, kHangBound);
    EXPECT_TRUE(end.inTime) << "no end within " << kHangBound << " s";
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.output;
    const size_t at = end.output.find(std::string(kind) + ": ");
    if (at != std::string::npos) std::printf("%s\n", end.output.substr(at, end.output.find('\n', at) - at).c_str());
  }
}

// A view that loses its picture for want of memory (a dropped or new
// preview, a zoom) is a view without its page: the status bar says so,
// brightness and contrast are off and the edits on the shown picture say why.
TEST_F(EditsTest, ViewThatLosesItsPictureRefusesEdits) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
  // 36 MB of grey decoded, 144 MB in the view's picture of 32 bits a pixel:
  // far above the room with what the process keeps of memory it freed.
  const QString page = home + "/pages/grey.jpg";
  const std::vector<unsigned char> before = greyJpeg(6000, page);
  const struct {
    const char *name;
    std::function<void()> act;
  } acts[] = {
      {"cancel", [&] { window->findChild<QPushButton *>("brightness_cancel")->click(); }},
      {"preview", [&] { window->m_pictureBox->setBrightness(20); }},
      {"zoom", [&] { action("action75")->trigger(); }},
  };
  // Hidden, so that no paint scales the page meanwhile.
  window->hide();
  for (const auto &a : acts) {
    SCOPED_TRACE(a.name);
    show(page);
    ASSERT_FALSE(window->m_pictureBox->image().isNull());
    for (const char *panel : {"contrast_set", "brightness_set"}) action(panel)->setEnabled(true);
    action("brightness_set")->trigger();
    window->statusBar()->clearMessage();
    {
      AddressRoom room(40 << 20);
      a.act();
    }
    ASSERT_TRUE(window->m_pictureBox->image().isNull());
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("文件名：grey.jpg，无法显示图像：内存不足"));
    EXPECT_FALSE(action("brightness_set")->isEnabled());
    EXPECT_FALSE(action("contrast_set")->isEnabled());
    EXPECT_EQ(boxFrom([&] { window->findChild<QPushButton *>("brightness_sure")->click(); }),
              QStringLiteral("无法显示图像：内存不足"));
    for (const char *selection : {"ripewight", "clearblackline"}) {
      EXPECT_EQ(boxFrom([&] { action(selection)->trigger(); }), QStringLiteral("无法显示图像：内存不足"));
      EXPECT_EQ(window->m_pictureBox->selectMode(), 0);
    }
    EXPECT_TRUE(undolist.isEmpty());
  }
  window->show();
  EXPECT_TRUE(testutil::readFile(page.toStdString()) == before);
  EXPECT_TRUE(QDir(cache).entryList(QDir::Files).isEmpty());
}

// Brightness on a black-and-white page whose 32-bit result the page library
// would refuse for its size: nothing is written, the page keeps its file and
// the message gives the library's refusal.
TEST_F(EditsTest, BrightnessResultTooLargeForAPageIsNotKept) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "the view's picture of the page takes 718 MB";
  // 22 MB of 1-bit pixels in a small G4 file; decoded at 24 bits a pixel the
  // result would need 538,680,000 bytes.
  const QString page = home + "/pages/large.tif";
  ASSERT_TRUE(writeWhitePage(page, 13400, 13400, 1, FIF_TIFF, TIFF_CCITTFAX4));
  const std::vector<unsigned char> before = testutil::readFile(page.toStdString());
  // Hidden and never painted: the view's picture is not softened, one copy.
  window->hide();
  show(page);
  ASSERT_FALSE(window->m_pictureBox->image().isNull());
  action("brightness_set")->setEnabled(true);
  action("brightness_set")->trigger();
  window->findChild<QSlider *>("brightness")->setValue(30);
  {
    // Refused before the result is made: no room is needed for it.
    AddressRoom room(64 << 20);
    EXPECT_EQ(boxFrom([&] { window->findChild<QPushButton *>("brightness_sure")->click(); }),
              QStringLiteral("图像过大：需要 514 MB 内存，一页最多 512 MB"));
  }
  window->m_pictureBox->clearpaint();
  window->show();
  EXPECT_EQ(window->m_curImagePath, page);
  EXPECT_TRUE(undolist.isEmpty());
  EXPECT_EQ(actions(), "000");
  EXPECT_TRUE(testutil::readFile(page.toStdString()) == before);
  EXPECT_TRUE(QDir(cache).entryList(QDir::Files).isEmpty());
}

// A page whose file is refused after its icon was made loses the icon, as
// the view is emptied.
TEST_F(EditsTest, RefusedPageLosesItsThumbnail) {
  QListWidget *list = window->findChild<QListWidget *>("listWidget");
  const QString page = showPage("p.jpg");
  auto *item = new QListWidgetItem(QStringLiteral("1"), list);
  item->setData(Qt::ToolTipRole, page);
  window->m_thumbnails->request(item, 150);
  ASSERT_TRUE(waitUntil([&] { return window->m_thumbnails->pending() == 0; }));
  ASSERT_EQ(item->icon().availableSizes(), QList<QSize>({{200, 150}}));
  std::vector<unsigned char> cut = testutil::readFile(page.toStdString());
  cut.resize(cut.size() / 2);
  testutil::writeFile(page.toStdString(), cut);
  window->m_thumbnails->request(item, 150);
  ASSERT_TRUE(waitUntil([&] { return window->m_thumbnails->pending() == 0; }));
  EXPECT_TRUE(item->icon().availableSizes().isEmpty());
}

// The save keeps a read-only page's mode whether it renames the cache file
// over the page (one drive) or copies it (the cache on a drive of its own);
// a copy onto a drive that keeps no modes saves the page owner-only, and one
// over a link edits the file it leads to and keeps the link.
TEST_F(EditsTest, CacheOnItsOwnFileSystem) {
  enum Page { File, Link };
  const struct {
    bool ownDrive;
    Page page;
    int fchmodErrno;  // fchmod of the copy's sibling fails with it
    mode_t mode;      // the page's after the save
  } rows[] = {
      {false, File, 0, 0444}, {true, File, 0, 0444}, {true, File, EPERM, 0600},
      {true, File, ENOSYS, 0600}, {true, Link, 0, 0444},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.ownDrive ? "own drive" : "one drive") + (row.page == Link ? ", a link" : "") +
                 ", fchmod errno " + std::to_string(row.fchmodErrno));
    QDir().mkpath(cache);
    std::unique_ptr<ScopedMount> cacheMount(row.ownDrive ? new ScopedMount("tmpfs", cache.toStdString(), "tmpfs", 0, "size=1m")
                                                         : nullptr);
    ASSERT_TRUE(!cacheMount || cacheMount->mounted()) << "needs a private mount namespace (private-mount.sh)";
    const QString file = showPage(row.page == Link ? "real.jpg" : "p.jpg"), page = home + "/pages/p.jpg";
    if (row.page == Link) {
      ASSERT_EQ(::symlink("real.jpg", QFile::encodeName(page).constData()), 0);
      show(page);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0444), 0);
    action("transfer_left")->trigger();
    ASSERT_EQ(window->m_curImagePath, c(0));
    failingwrite::failFchmod(row.fchmodErrno);
    Script script;
    script.answer(QString());
    action("save")->trigger();  // across drives the rename fails and the copy replaces
    failingwrite::failFchmod(0);
    EXPECT_TRUE(script.seen().isEmpty()) << script.seen()[0].text.toStdString();
    EXPECT_EQ(QImage(file).size(), QSize(30, 40));
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(page).constData(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), row.page == Link);
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.mode);
    EXPECT_FALSE(QFileInfo::exists(c(0)));
    EXPECT_EQ(actions(), "000");
    EXPECT_EQ(QDir(home + "/pages").entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              row.page == Link ? QStringList({"p.jpg", "real.jpg"}) : QStringList{"p.jpg"});
    for (const QString &name : {page, file}) QFile::remove(name);
  }

  // An ordinary user's own page, read-only, in a home of theirs whose cache
  // is a drive of its own: replaced as the rename on one drive replaces it.
  if (::geteuid() != 0) GTEST_SKIP() << "the save as uid 65534 needs root";
  QTemporaryDir theirs(QDir::tempPath() + "/nobody-XXXXXX");
  ASSERT_TRUE(theirs.isValid());
  const QByteArray at = QFile::encodeName(theirs.path());
  const QString pages = theirs.path() + "/pages", theirCache = theirs.path() + "/Quelmar_cache";
  ASSERT_TRUE(QDir().mkpath(pages) && QDir().mkpath(theirCache));
  ASSERT_EQ(mount("tmpfs", QFile::encodeName(theirCache).constData(), "tmpfs", 0, "size=1m"), 0);
  const QString theirPage = pages + "/p.jpg";
  ASSERT_TRUE(QImage(QSize(40, 30), QImage::Format_RGB32).save(theirPage, nullptr, 100));
  for (const QString &path : {theirs.path(), pages, theirPage, theirCache})
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(theirPage).constData(), 0444), 0);
  const std::optional<QString> box = turnAndSaveAsNobody(at, theirPage);
  umount2(QFile::encodeName(theirCache).constData(), MNT_DETACH);
  if (!box) GTEST_SKIP() << "uid 65534 cannot reach " << at.constData() << " (the temporary folder's parents)";
  EXPECT_EQ(*box, QString());
  EXPECT_EQ(QImage(theirPage).size(), QSize(30, 40));
  EXPECT_EQ(QDir(pages).entryList(QDir::Files | QDir::Hidden), QStringList{"p.jpg"});
  EXPECT_TRUE(QDir(theirCache).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// The save on one drive gives the page's group and mode to the cache file it
// renames onto the page: root's page keeps its group; a user who is not in
// the page's group keeps that group's bits from their own (0600), and where
// the drive keeps no modes the page is copied owner-only instead.
TEST_F(EditsTest, SaveOnOneDriveKeepsThePagesGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a page a group its user is not in needs root";
  const mode_t mask = ::umask(022);
  const group *staffGroup = ::getgrnam("staff");
  const gid_t staff = staffGroup ? staffGroup->gr_gid : 50;
  const struct {
    gid_t group;
    int fchmodErrno;  // every fchmod fails with it
    mode_t mode;      // the page's after the save
  } rows[] = {{staff, 0, 0640}, {0, EPERM, 0600}};
  for (const auto &row : rows) {
    SCOPED_TRACE("group " + std::to_string(row.group) + ", fchmod errno " + std::to_string(row.fchmodErrno));
    const QString page = showPage("p.jpg");
    const QByteArray at = QFile::encodeName(page);
    ASSERT_EQ(::chown(at.constData(), 0, row.group), 0);
    ASSERT_EQ(::chmod(at.constData(), 0640), 0);
    action("transfer_left")->trigger();
    ASSERT_EQ(window->m_curImagePath, c(0));
    // A cache file more open than the page, root:root 0644 as umask 022 made
    // it before edits were made as closed as their page: the save closes it.
    ASSERT_EQ(::chown(QFile::encodeName(c(0)).constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(c(0)).constData(), 0644), 0);
    failingwrite::failFchmod(row.fchmodErrno, "");
    Script script;
    script.answer(QString());
    action("save")->trigger();
    failingwrite::failFchmod(0);
    EXPECT_TRUE(script.seen().isEmpty()) << script.seen()[0].text.toStdString();
    EXPECT_EQ(QImage(page).size(), QSize(30, 40));
    struct stat st {};
    ASSERT_EQ(::stat(at.constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, row.group);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
    EXPECT_EQ(QDir(home + "/pages").entryList(QDir::Files | QDir::Hidden), QStringList{"p.jpg"});
    QFile::remove(page);
  }

  // uid 65534's own page of a group they are not in, in their own home.
  QTemporaryDir theirs(QDir::tempPath() + "/nobody-XXXXXX");
  ASSERT_TRUE(theirs.isValid());
  const QByteArray home65534 = QFile::encodeName(theirs.path());
  const QString pages = theirs.path() + "/pages", theirPage = pages + "/p.jpg";
  ASSERT_TRUE(QDir().mkpath(pages));
  ASSERT_TRUE(QImage(QSize(40, 30), QImage::Format_RGB32).save(theirPage, nullptr, 100));
  for (const QString &path : {theirs.path(), pages})
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
  const QByteArray theirs8 = QFile::encodeName(theirPage);
  ASSERT_EQ(::chown(theirs8.constData(), 65534, staff), 0);
  ASSERT_EQ(::chmod(theirs8.constData(), 0640), 0);
  const std::optional<QString> box = turnAndSaveAsNobody(home65534, theirPage);
  ::umask(mask);
  if (!box) GTEST_SKIP() << "uid 65534 cannot reach " << home65534.constData() << " (the temporary folder's parents)";
  EXPECT_EQ(*box, QString());
  EXPECT_EQ(QImage(theirPage).size(), QSize(30, 40));
  struct stat st {};
  ASSERT_EQ(::stat(theirs8.constData(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE((st.st_mode & 07777) == 0600 || (st.st_gid == staff && (st.st_mode & 07777) == 0640))
      << std::oct << (st.st_mode & 07777) << std::dec << " group " << st.st_gid;
}

// Under umask 002 an edit's cache file is never more open than its page: a
// turn's, and a brightness result's made from that turn (an edit of an edit,
// the turn's file opened to all meanwhile), of a 0600 page are 0600, of a
// 0644 page no more than 0644; each was owner-only on its way, when it was
// given the page's group. As root and as uid 65534 in a home of theirs.
TEST_F(EditsTest, EditsAreNoMoreOpenThanTheirPage) {
  const bool root = ::geteuid() == 0;
  QTemporaryDir theirs(QDir::tempPath() + "/nobody-XXXXXX");
  ASSERT_TRUE(theirs.isValid());
  if (root) {
    ASSERT_EQ(::chown(QFile::encodeName(theirs.path()).constData(), 65534, 65534), 0);
  }
  const mode_t mask = ::umask(002);
  bool reached = true;
  for (const bool asNobody : {false, true}) {
    if (asNobody && !root) continue;
    const QString at = asNobody ? theirs.path() : home, folder = at + "/Quelmar_cache";
    for (const mode_t mode : {mode_t(0600), mode_t(0644)}) {
      SCOPED_TRACE(QString::asprintf("%s, a %o page", asNobody ? "uid 65534" : "root", mode).toStdString());
      QDir().mkpath(at + "/pages");
      const QString page = at + "/pages/p.jpg";
      ASSERT_TRUE(QImage(QSize(40, 30), QImage::Format_RGB32).save(page, nullptr, 100));
      const QByteArray pageName = QFile::encodeName(page);
      if (asNobody) {
        for (const QString &path : {at + "/pages", page})
          ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
      }
      ASSERT_EQ(::chmod(pageName.constData(), mode), 0);
      const QByteArray saved = qgetenv("HOME");
      qputenv("HOME", QFile::encodeName(at));
      struct Made {
        QString file;
        struct stat st;                        // as it was made
        std::vector<fchownmodes::Call> calls;  // the fchown calls while it was made
      };
      std::vector<Made> made;
      const auto edited = [&](const QString &file) {
        made.push_back({file, {}, fchownmodes::disarm()});
        EXPECT_EQ(::stat(QFile::encodeName(file).constData(), &made.back().st), 0);
      };
      {
        std::unique_ptr<AsNobody> nobody(asNobody ? new AsNobody : nullptr);
        ASSERT_TRUE(!nobody || nobody->on());
        reached = !nobody || ::access(QFile::encodeName(at).constData(), W_OK | X_OK) == 0;
        if (reached) {
          show(page);
          fchownmodes::arm();
          action("transfer_left")->trigger();
          edited(folder + "/cache_0.jpg");
          ::chmod(QFile::encodeName(made.back().file).constData(), 0666);
          action("brightness_set")->trigger();
          window->findChild<QSlider *>("brightness")->setValue(20);
          fchownmodes::arm();
          window->findChild<QPushButton *>("brightness_sure")->click();
          edited(folder + "/cache_1.jpg");
        }
      }
      qputenv("HOME", saved);
      if (!reached) break;
      EXPECT_EQ(window->m_curImagePath, made.back().file);
      for (const Made &m : made) {
        SCOPED_TRACE(m.file.toStdString());
        const struct stat &st = m.st;
        const std::vector<fchownmodes::Call> &calls = m.calls;
        EXPECT_EQ(st.st_uid, asNobody ? 65534u : 0u);
        EXPECT_EQ(st.st_mode & 0777 & ~mode, 0u) << std::oct << (st.st_mode & 07777);
        if (mode == 0600) {
          EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
        }
        // Its sibling, the same file under its temporary name.
        const auto sibling = std::find_if(calls.begin(), calls.end(), [&st](const fchownmodes::Call &call) {
          return call.before.st_ino == st.st_ino && call.before.st_dev == st.st_dev;
        });
        ASSERT_NE(sibling, calls.end()) << "no fchown of the cache file's sibling";
        EXPECT_EQ(sibling->before.st_mode & 077, 0u) << std::oct << (sibling->before.st_mode & 07777);
        EXPECT_EQ(sibling->group, st.st_gid);
      }
      QDir(folder).removeRecursively();
      QFile::remove(page);
    }
  }
  ::umask(mask);
  if (!root) GTEST_SKIP() << "the edits as uid 65534 need root";
  if (!reached) GTEST_SKIP() << "uid 65534 cannot reach " << theirs.path().toStdString() << " (the temporary folder's parents)";
}

// Saving a turn into a full pages folder says why it failed and keeps the page.
TEST_F(EditsTest, SaveIntoAFullPagesFolderNamesTheCause) {
  const QString pages = home + "/pages";
  ASSERT_EQ(mount("tmpfs", pages.toLocal8Bit().constData(), "tmpfs", 0, "size=64k"), 0)
      << "needs a private mount namespace (private-mount.sh)";
  const QString page = showPage("p.jpg");
  const auto before = testutil::readFile(page.toStdString());
  action("transfer_left")->trigger();
  ASSERT_EQ(window->m_curImagePath, c(0));
  {
    QFile filler(pages + "/filler");
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    filler.write(QByteArray(1 << 20, 'x'));
  }
  EXPECT_EQ(boxFrom([&] { action("save")->trigger(); }), QStringLiteral("文件保存失败：磁盘空间不足"));
  EXPECT_TRUE(testutil::readFile(page.toStdString()) == before);
  EXPECT_EQ(QDir(pages).entryList(QDir::Files | QDir::Hidden), QStringList({"filler", "p.jpg"}));
}

// A brightness result whose last bytes, still buffered when it is committed,
// find the cache full fails as one whose first bytes do: the same message,
// nothing kept.
TEST_F(EditsTest, BrightnessSaveFullAtItsLastBytesFailsAsAtItsFirst) {
  const QString page = showNoisyPage();
  // Qt's JPEG writer hands 4 KiB at a time to the file, which buffers 16 KiB
  // and writes it out as the next piece comes: all but the last buffered
  // bytes reach the disk before the commit.
  QBuffer result;
  ASSERT_TRUE(result.open(QIODevice::WriteOnly));
  ASSERT_TRUE(adjustedImage(window->m_pictureBox->image(), 0, 0).save(&result, "jpg"));
  const qint64 pieces = (result.size() + 4095) / 4096;
  const qint64 room = (pieces - 1) / 4 * 16384;
  ASSERT_GT(room, 0);
  QDir().mkpath(cache);
  ASSERT_EQ(mount("tmpfs", cache.toLocal8Bit().constData(), "tmpfs", 0,
                  QByteArray("size=" + QByteArray::number(room)).constData()),
            0)
      << "needs a private mount namespace (private-mount.sh)";
  const auto apply = [&] { window->findChild<QPushButton *>("brightness_sure")->click(); };
  const QString atLast = boxFrom(apply);
  EXPECT_TRUE(QDir(cache).entryList(QDir::Files | QDir::Hidden).isEmpty());
  {
    QFile filler(cache + "/filler");
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    ASSERT_EQ(filler.write(QByteArray(int(room), 'x')), room);
  }
  const QString atFirst = boxFrom(apply);
  EXPECT_FALSE(atFirst.isEmpty());
  EXPECT_EQ(atLast, atFirst);
  EXPECT_EQ(QDir(cache).entryList(QDir::Files | QDir::Hidden), QStringList({"filler"}));
  EXPECT_EQ(window->m_curImagePath, page);
  EXPECT_TRUE(undolist.isEmpty());
}

TEST_F(EditsTest, FullCacheChangesNothing) {
  QDir().mkpath(cache);
  ASSERT_EQ(mount("tmpfs", cache.toLocal8Bit().constData(), "tmpfs", 0, "size=8k"), 0)
      << "needs a private mount namespace (private-mount.sh)";
  // A page too large for the cache.
  const QString page = showNoisyPage();
  EXPECT_EQ(boxFrom([&] { action("transfer_left")->trigger(); }), QStringLiteral("文件保存失败：磁盘空间不足"));
  EXPECT_EQ(window->m_curImagePath, page);
  EXPECT_TRUE(undolist.isEmpty() && redolist.isEmpty());
  EXPECT_EQ(actions(), "000");
  EXPECT_TRUE(QDir(cache).entryList(QDir::Files).isEmpty());
  // The brightness result says the same cause, also where the system's own
  // words would be GB18030.
  EXPECT_EQ(boxFrom([&] { window->findChild<QPushButton *>("brightness_sure")->click(); }),
            QStringLiteral("文件保存失败：磁盘空间不足"));
  EXPECT_TRUE(undolist.isEmpty());
  EXPECT_TRUE(QDir(cache).entryList(QDir::Files | QDir::Hidden).isEmpty());
  const Gb18030Locale chinese(home.toStdString());
  if (!chinese.skipReason().empty()) GTEST_SKIP() << chinese.skipReason();
  EXPECT_EQ(boxFrom([&] { action("transfer_left")->trigger(); }), QStringLiteral("文件保存失败：磁盘空间不足"));
  EXPECT_EQ(boxFrom([&] { window->findChild<QPushButton *>("brightness_sure")->click(); }),
            QStringLiteral("文件保存失败：磁盘空间不足"));
  EXPECT_TRUE(undolist.isEmpty());
}

// A cache folder that cannot be made for want of room says so, for a turn and
// for a brightness result.
TEST_F(EditsTest, ACacheFolderThatCannotBeMadeNamesItsCause) {
  const QString page = showPage("p.jpg");
  const QString full = home + "/full";
  QDir().mkpath(full);
  // No inode left for the folder.
  const ScopedMount fullMount("tmpfs", full.toStdString(), "tmpfs", 0, "nr_inodes=1");
  ASSERT_TRUE(fullMount.mounted()) << "needs a private mount namespace (private-mount.sh)";
  const QByteArray saved = qgetenv("HOME");
  qputenv("HOME", QFile::encodeName(full));
  const QString turned = boxFrom([&] { action("transfer_left")->trigger(); });
  const QString brightened = boxFrom([&] { window->findChild<QPushButton *>("brightness_sure")->click(); });
  qputenv("HOME", saved);
  EXPECT_EQ(turned, QStringLiteral("文件保存失败：磁盘空间不足"));
  EXPECT_EQ(brightened, QStringLiteral("文件保存失败：磁盘空间不足"));
  EXPECT_EQ(window->m_curImagePath, page);
  EXPECT_TRUE(undolist.isEmpty());
}

// A home whose name is not UTF-8 holds no edit cache: an edit is refused by
// the home's name, and no cache is made, also not in the folder a QString
// makes of that name.
TEST_F(EditsTest, HomeNotInUtf8RefusesEdits) {
  const QString page = showPage("p.jpg");
  const QByteArray saved = qgetenv("HOME"), unheld = QFile::encodeName(home) + "/h\xe9";
  const QString lossy = QFile::decodeName(unheld);
  ASSERT_EQ(mkdir(unheld.constData(), 0755), 0);
  ASSERT_TRUE(QDir().mkpath(lossy));
  qputenv("HOME", unheld);
  const QString refusal = QStringLiteral("无法使用主目录“%1/h\\xE9”：路径含有非UTF-8编码的字节，程序无法按此名称读写").arg(home);
  const QString turned = boxFrom([&] { action("transfer_left")->trigger(); });
  const QString brightened = boxFrom([&] { window->findChild<QPushButton *>("brightness_sure")->click(); });
  qputenv("HOME", saved);
  EXPECT_EQ(turned, refusal);
  EXPECT_EQ(brightened, refusal);
  EXPECT_EQ(window->m_curImagePath, page);
  EXPECT_EQ(QImage(page).size(), QSize(40, 30));
  EXPECT_TRUE(QDir(lossy).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
  EXPECT_EQ(rmdir(unheld.constData()), 0);  // still empty
}

TEST_F(EditsTest, DeskewWindow) {
  imagemagick *dlg = window->m_imagemagick;
  ASSERT_TRUE(dlg);
  EXPECT_EQ(dlg->parentWidget(), window.get());
  EXPECT_EQ(dlg->size(), QSize(917, 716));
  EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize());
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("纠偏"));
  EXPECT_EQ(dlg->windowModality(), Qt::ApplicationModal);
  struct Row {
    const char *name;
    QRect geometry;
    const char *text;
  } rows[] = {
      {"sure", {800, 350, 80, 28}, "确定"},        {"cancel", {800, 390, 80, 28}, "取消"},
      {"horizontalSlider", {158, 650, 600, 20}, nullptr}, {"spinBox", {780, 645, 60, 30}, nullptr},
  };
  for (const Row &r : rows) {
    QWidget *w = dlg->findChild<QWidget *>(r.name);
    ASSERT_TRUE(w) << r.name;
    EXPECT_EQ(w->geometry(), r.geometry) << r.name;
    if (r.text) {
      EXPECT_EQ(static_cast<QPushButton *>(w)->text(), QString::fromUtf8(r.text));
    }
  }
  EXPECT_EQ(dlg->ui->horizontalSlider->minimum(), -30);
  EXPECT_EQ(dlg->ui->spinBox->maximum(), 30);

  showPage("wide.jpg", 2000, 1000);
  dlg->setrotate(17);
  action("correct")->setEnabled(true);
  action("correct")->trigger();
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->ui->horizontalSlider->value(), 0);
  EXPECT_EQ(dlg->ui->spinBox->value(), 0);
  dlg->update();
  EXPECT_TRUE(waitUntil([&] { return dlg->ui->label->geometry() == QRect(158, 178, 600, 300); }))
      << dlg->ui->label->geometry().x() << "," << dlg->ui->label->geometry().y();
  EXPECT_EQ(dlg->ui->label->styleSheet(), QStringLiteral("border:2px solid red;"));
  dlg->ui->horizontalSlider->setValue(30);
  EXPECT_EQ(dlg->ui->spinBox->value(), 30);
  dlg->ui->spinBox->setValue(-12);
  EXPECT_EQ(dlg->getrotate(), -12);
  // Turned, the page no longer fits at 600 x 300: the frame shrinks with it.
  dlg->update();
  const QSizeF turnedBox = dlg->turnedPageBounds(-12).size();
  EXPECT_TRUE(waitUntil([&] { return dlg->ui->label->width() < 600; }));
  EXPECT_NEAR(dlg->ui->label->geometry().center().x(), 458, 1);
  EXPECT_NEAR(dlg->ui->label->geometry().center().y(), 328, 1);
  EXPECT_NEAR(turnedBox.width(), 600, 1);

  dlg->ui->cancel->click();
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_TRUE(undolist.isEmpty());

  showPage("tall.jpg", 1000, 2000);
  action("correct")->trigger();
  EXPECT_TRUE(waitUntil([&] { return dlg->ui->label->geometry() == QRect(308, 28, 300, 600); }));
  dlg->ui->spinBox->setValue(5);
  dlg->ui->sure->click();
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_EQ(window->m_curImagePath, c(0));
  const QSize turned = QImage(c(0)).size();  // one more where the growth is odd
  EXPECT_TRUE(turned.width() - 1000 == 0 || turned.width() - 1000 == 1) << turned.width();
  EXPECT_TRUE(turned.height() - 2000 == 0 || turned.height() - 2000 == 1) << turned.height();
}

TEST_F(EditsTest, BatchRotation) {
  const QString ro = home + "/ro";
  QDir().mkpath(ro);
  const ScopedMount roMount("tmpfs", ro.toStdString(), "tmpfs", 0, "size=1m");
  ASSERT_TRUE(roMount.mounted()) << "needs a private mount namespace (private-mount.sh)";
  QListWidget *list = window->findChild<QListWidget *>("listWidget");
  ASSERT_TRUE(list);
  QStringList paths;
  for (int i = 0; i < 4; ++i) {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < 30; ++y) image.setPixel(0, y, qRgb(0, 0, 0));  // a black left column
    const QString path = (i == 3 ? ro : home + "/pages") + QString("/%1.%2").arg(i).arg(i == 1 ? "bmp" : "jpg");
    ASSERT_TRUE(image.save(path, nullptr, 100));
    paths << path;
    auto *item = new QListWidgetItem(QString::number(i + 1), list);
    item->setData(Qt::ToolTipRole, path);
  }
  ASSERT_EQ(mount(nullptr, ro.toLocal8Bit().constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const QByteArray roBefore = [&] { QFile f(paths[3]); f.open(QIODevice::ReadOnly); return f.readAll(); }();
  window->m_curItem = list->item(0);
  show(paths[0]);
  action("transfer_left")->trigger();  // an edit of the shown page
  ASSERT_EQ(window->m_curImagePath, c(0));
  for (int i = 0; i < 4; ++i)
    if (i != 2) list->item(i)->setSelected(true);
  action("transfer_right")->setEnabled(true);
  // The progress dialog's text after each page (read after the window's slot).
  QLabel *progress = window->m_commonProgressDlg->findChild<QLabel *>("progressLabel");
  ASSERT_TRUE(progress);
  QStringList texts;
  QObject::connect(window->m_selFormatOutput, &SelFormatOutput::progress_convert_index, window.get(),
                   [&](int) { texts << progress->text(); }, Qt::QueuedConnection);
  const QString box = boxFrom([&] { action("transfer_right")->trigger(); });
  EXPECT_TRUE(box.contains("3.jpg")) << box.toStdString();
  EXPECT_FALSE(window->m_batchRotate);
  EXPECT_EQ(texts, QStringList({"1/3", "2/3", "3/3"}));
  // Icons 150 high from every selected page file, turned or not.
  ASSERT_TRUE(waitUntil([&] { return window->m_thumbnails->pending() == 0; }));
  const QSize icons[] = {{112, 150}, {112, 150}, {}, {200, 150}};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(list->item(i)->icon().availableSizes(),
              icons[i].isValid() ? QList<QSize>({icons[i]}) : QList<QSize>()) << i;
  for (int i : {0, 1}) {
    QImage turned(paths[i]);
    EXPECT_EQ(turned.size(), QSize(30, 40)) << i;
    EXPECT_LT(qGray(turned.pixel(15, 0)), 60) << i;  // the left column is now the top row
  }
  EXPECT_EQ(QImageReader::imageFormat(paths[0]), QByteArray("jpeg"));  // each in its own format
  EXPECT_EQ(QImageReader::imageFormat(paths[1]), QByteArray("bmp"));
  EXPECT_EQ(QImage(paths[2]).size(), QSize(40, 30));  // not selected
  QFile f(paths[3]);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), roBefore);
  // The shown page is shown afresh from its turned file, the lists empty.
  EXPECT_EQ(window->m_curImagePath, paths[0]);
  EXPECT_EQ(window->m_pictureBox->image().size(), QSize(30, 40));
  EXPECT_TRUE(undolist.isEmpty() && redolist.isEmpty());
  EXPECT_EQ(actions(), "000");
}

// The turned page lies inside its view, above the slider, at any angle; the
// view is used to the full where the page has to shrink.
TEST_F(EditsTest, DeskewedPageFitsItsView) {
  imagemagick *dlg = window->m_imagemagick;
  const QRectF view = imagemagick::previewArea();
  EXPECT_LT(view.bottom(), dlg->ui->horizontalSlider->geometry().top());
  EXPECT_LT(view.right(), dlg->ui->sure->geometry().left());
  EXPECT_LT(view.right(), dlg->ui->spinBox->geometry().left());
  const QSize pages[] = {{2000, 1000}, {1000, 2000}, {1000, 1000}, {2480, 3508}};
  for (QSize page : pages) {
    QImage image(page, QImage::Format_RGB32);
    image.fill(Qt::green);
    const QString path = home + "/pages/green.png";
    ASSERT_TRUE(image.save(path));
    dlg->setImage(path.toLocal8Bit().constData());
    for (int angle : {0, 12, -12, 30, 45}) {
      SCOPED_TRACE(testing::Message() << page.width() << "x" << page.height() << " at " << angle);
      const QRectF box = dlg->turnedPageBounds(angle);
      EXPECT_TRUE(view.adjusted(-0.01, -0.01, 0.01, 0.01).contains(box))
          << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
      EXPECT_NEAR(box.center().x(), view.center().x(), 0.01);
      EXPECT_NEAR(box.center().y(), view.center().y(), 0.01);
      EXPECT_NEAR(std::max(box.width(), box.height()), 600, 0.01);
    }
  }
  // As drawn at 12 degrees: every page pixel inside the view, the corners reaching it.
  dlg->setrotate(12);
  const QImage shot = dlg->grab().toImage();
  QRect drawn;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (qGreen(shot.pixel(x, y)) > 200 && qRed(shot.pixel(x, y)) < 60 && qBlue(shot.pixel(x, y)) < 60)
        drawn |= QRect(x, y, 1, 1);
  EXPECT_TRUE(view.toRect().contains(drawn)) << drawn.x() << "," << drawn.y() << " " << drawn.width() << "x"
                                             << drawn.height();
  EXPECT_GE(drawn.height(), 590);
}

}  // namespace
