// The page list of the main window: adding, showing, deleting, clearing and
// reordering pages, with the page database and files on disk; the OCR reader.
#include "pagedb.h"
#include "pagethumbnails.h"
#include "picturebox.h"
#include "qmylistwidget.h"
#include "safereplace.h"
#include "scaner.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QLineEdit>
#include <QMap>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QMouseEvent>
#include <QStatusBar>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Counts the maps of files named by gMappedPath (Qt maps through mmap64).
namespace {
std::atomic<const char *> gMappedPath{nullptr};
std::atomic<int> gPathMaps{0};
}  // namespace

extern "C" void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  using Fn = void *(*)(void *, size_t, int, int, int, off_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mmap64"));
  const char *watched = gMappedPath;
  if (watched && fd >= 0) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && size_t(n) == strlen(watched) && memcmp(target, watched, size_t(n)) == 0) ++gPathMaps;
  }
  return real(addr, length, prot, flags, fd, offset);
}

// A coarse file clock for one file: while gFrozenInode (on gFrozenDevice)
// names it, every stat of it shows the times gFrozenTime holds, as on a file
// system whose tick outlasts a rewrite. Both are set before the inode.
namespace {
std::atomic<ino_t> gFrozenInode{0};
dev_t gFrozenDevice = 0;
timespec gFrozenTime{};

int freezeTimes(int rc, struct stat *st) {
  const ino_t inode = gFrozenInode;
  if (rc == 0 && inode != 0 && st->st_ino == inode && st->st_dev == gFrozenDevice)
    st->st_mtim = st->st_ctim = gFrozenTime;
  return rc;
}
}  // namespace

extern "C" int fstat(int fd, struct stat *st) noexcept {
  using Fn = int (*)(int, struct stat *);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fstat"));
  return freezeTimes(real(fd, st), st);
}

extern "C" int stat(const char *path, struct stat *st) noexcept {
  using Fn = int (*)(const char *, struct stat *);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "stat"));
  return freezeTimes(real(path, st), st);
}

// While gCountStreams is set, the folder of every directory stream the
// program opens (opendir, fdopendir) is noted in gStreams.
namespace {
std::atomic<bool> gCountStreams{false};
std::mutex gStreamsLock;
std::vector<std::string> gStreams;

DIR *noteStream(DIR *d) {
  if (!d || !gCountStreams) return d;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(d));
  const ssize_t n = readlink(link, target, sizeof target - 1);
  const std::lock_guard<std::mutex> hold(gStreamsLock);
  gStreams.emplace_back(target, n > 0 ? size_t(n) : 0);
  return d;
}
}  // namespace

extern "C" DIR *opendir(const char *path) {
  using Fn = DIR *(*)(const char *);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "opendir"));
  return noteStream(real(path));
}

extern "C" DIR *fdopendir(int fd) {
  using Fn = DIR *(*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdopendir"));
  return noteStream(real(fd));
}

// While gFailFrom is set, the program's allocations of that many bytes or
// more fail (operator new throws), as they do when memory runs short.
namespace {
std::atomic<std::size_t> gFailFrom{0};
}  // namespace

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  const std::size_t from = gFailFrom;
  return from != 0 && size >= from ? nullptr : std::malloc(size);
}
void *operator new(std::size_t size) {
  void *p = operator new(size, std::nothrow);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

using testkit::Script;
using testkit::waitUntil;

namespace {

QString home() { return QString::fromLocal8Bit(qgetenv("HOME")); }
QString folder() { return home() + QStringLiteral("/quelmar-scan/"); }
QString pageFile(int n, const char *ext = "jpg") {
  return folder() + QStringLiteral("IMAGE-%1.%2").arg(n).arg(QLatin1String(ext));
}

// Writes a page image of this size; distinct pages have distinct grey levels.
QString writePage(const QString &path, int width, int height, int grey) {
  QDir().mkpath(folder());
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(grey, grey, grey));
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return path;
}

// Every file of the page folder, by name.
QMap<QString, QByteArray> folderFiles() {
  QMap<QString, QByteArray> out;
  for (const QString &name : QDir(folder()).entryList(QDir::Files)) {
    QFile file(folder() + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    out[name] = file.readAll();
  }
  return out;
}

QStringList tableFiles() {
  pagedb::Connection db;
  QStringList out;
  int id = 0;
  for (const PageRow &row : pagedb::allRows(db.get())) {
    EXPECT_EQ(row.id, ++id);
    out << QString::fromStdString(row.filename);
  }
  return out;
}

// The name of a temporary file a save of `file` killed half-way leaves.
QString leftoverOf(const QString &file, const char *random = "abcdefgh") {
  const QFileInfo info(file);
  return info.path() + QStringLiteral("/.") + info.fileName() + '.' + QLatin1String(random) + QStringLiteral(".part");
}

// How many directory streams were opened on `folder` while counted.
int streamsOn(const QString &folder) {
  char *real = realpath(QFile::encodeName(folder).constData(), nullptr);
  EXPECT_NE(real, nullptr) << folder.toStdString();
  const std::string path = real ? real : "";
  std::free(real);
  const std::lock_guard<std::mutex> hold(gStreamsLock);
  return int(std::count(gStreams.begin(), gStreams.end(), path));
}

void countStreams(bool on) {
  gCountStreams = on;
  if (!on) return;
  const std::lock_guard<std::mutex> hold(gStreamsLock);
  gStreams.clear();
}

const char *const kPageActions[] = {"transfer_left", "transfer_right", "transfer_180",
                                    "brightness_set", "contrast_set",  "ripewight",
                                    "correct",        "clearblackline", "action_saveas",
                                    "action_saveasAll"};

class PageListTest : public ::testing::Test {
protected:
  void SetUp() override {
    QDir(home()).removeRecursively();
    QDir().mkpath(home());
    defaultRunner = QMyListWidget::dragRunner;
    window = std::make_unique<scaner>(nullptr);
    window->show();
  }
  void TearDown() override {
    QMyListWidget::dragRunner = defaultRunner;
    // Closing without pages asks nothing; the window's threads end with it.
    window.reset();
  }

  QMyListWidget *list() { return window->findChild<QMyListWidget *>(QStringLiteral("listWidget")); }
  QAction *action(const char *name) { return window->findChild<QAction *>(QLatin1String(name)); }

  // Pages 1..n saved the way the page-saving thread does: a file, a row, a
  // signal to the window.
  void scanPages(int n, const char *ext = "jpg") {
    QDir().mkpath(folder());
    pagedb::Connection db;
    ASSERT_TRUE(pagedb::ensureTable(db.get(), pagedb::kCreateTableSaver));
    window->m_scanMode = SCAN_APPEND_END;
    for (int i = 1; i <= n; ++i) {
      QString file = writePage(pageFile(i, ext), 30 + i, 40, 40 * i);
      testkit::writeFile(file + ".temp", "ocr");
      ASSERT_TRUE(pagedb::appendPage(db.get(), qPrintable(folder()), qPrintable(file), ext, 300, i));
      window->add_listweight(i, file, i == 1);
    }
  }

  // A page appended as the saver appends one: its row, then its item.
  void addPage(const QString &file) {
    testkit::writeFile(file + ".temp", "ocr");
    pagedb::Connection db;
    ASSERT_TRUE(pagedb::appendPage(db.get(), qPrintable(QFileInfo(file).path() + '/'), qPrintable(file), "jpg", 300,
                                   list()->count() + 1));
    window->add_listweight(list()->count() + 1, file, false);
  }

  // After scanPages(3): page 4 a link to a file in the folder `targets`,
  // page 5 in the folder `second` listed through a link to that folder,
  // page 6 a link to nothing in `nowhere`, page 7 in `second` again; each
  // with what a save killed half-way left (page 4's beside the file it leads
  // to), as page 1 has. Beside page 1 lie leftovers no delete takes:
  // one whose lock is held, those of IMAGE-10.jpg and IMAGE-1.jpg.bak (whose
  // names start as page 1's) and, as root, one another user owns.
  struct Spread {
    QString targets = home() + QStringLiteral("/targets/");
    QString second = home() + QStringLiteral("/second/");
    QString nowhere = home() + QStringLiteral("/nowhere/");
    QStringList gone;  // with pages 1 and 4 to 7
    QStringList kept;
    docwriter::Descriptor held{-1};
  };
  void spreadPages(Spread *spread) {
    for (const QString &dir : {spread->targets, spread->second, spread->nowhere}) ASSERT_TRUE(QDir().mkpath(dir));
    const QString target = writePage(spread->targets + QStringLiteral("t.jpg"), 20, 20, 70);
    ASSERT_TRUE(QFile::link(target, pageFile(4)));
    addPage(pageFile(4));
    ASSERT_TRUE(QFile::link(QDir::cleanPath(spread->second), home() + QStringLiteral("/secondlink")));
    const QString viaLink = writePage(home() + QStringLiteral("/secondlink/c.jpg"), 20, 20, 80);
    addPage(viaLink);
    ASSERT_TRUE(QFile::link(spread->nowhere + QStringLiteral("none.jpg"), pageFile(6)));
    addPage(pageFile(6));
    const QString direct = writePage(spread->second + QStringLiteral("d.jpg"), 20, 20, 100);
    addPage(direct);
    spread->gone = QStringList{pageFile(1), pageFile(4), viaLink, pageFile(6), direct};
    for (const QString &page : {pageFile(1), target, viaLink, pageFile(6), direct}) spread->gone << leftoverOf(page);
    spread->kept = QStringList{leftoverOf(pageFile(1), "lockheld"), leftoverOf(pageFile(10)),
                               leftoverOf(pageFile(1) + ".bak")};
    if (geteuid() == 0)
      spread->kept << leftoverOf(pageFile(1), "nobody00");
    else
      std::printf("another user's leftover not made: only root can give a file away\n");
    for (const QString &file : spread->gone.mid(5) + spread->kept) testkit::writeFile(file, "part");
    if (geteuid() == 0) {
      ASSERT_EQ(chown(qPrintable(spread->kept.back()), 65534, 65534), 0);
    }
    spread->held.reset(open(qPrintable(spread->kept.front()), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(spread->held.get(), LOCK_EX | LOCK_NB), 0);
  }
  void expectSpreadTaken(const Spread &spread) {
    for (const QString &file : spread.gone)
      EXPECT_FALSE(QFileInfo(file).isSymLink() || QFile::exists(file)) << file.toStdString();
    for (const QString &file : spread.kept) EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
  }

  QStringList texts() {
    QStringList out;
    for (int k = 0; k < list()->count(); ++k) out << list()->item(k)->text();
    return out;
  }
  QStringList files() {
    QStringList out;
    for (int k = 0; k < list()->count(); ++k) out << list()->item(k)->toolTip();
    return out;
  }
  QStringList pages(std::initializer_list<int> numbers) {
    QStringList out;
    for (int n : numbers) out << pageFile(n);
    return out;
  }

  void send(QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, pos, button, held, Qt::NoModifier);
    QApplication::sendEvent(list()->viewport(), &e);
  }
  QPoint centre(int row) { return list()->visualItemRect(list()->item(row)).center(); }

  std::unique_ptr<scaner> window;
  QMyListWidget::DragRunner defaultRunner;
};

TEST_F(PageListTest, AddsPagesInEachScanMode) {
  scanPages(3);
  EXPECT_EQ(texts(), QStringList({"00001", "00002", "00003"}));
  EXPECT_EQ(files(), pages({1, 2, 3}));
  EXPECT_EQ(list()->currentRow(), 0);
  EXPECT_EQ(window->m_curRow, 1);
  EXPECT_EQ(window->m_curImagePath, pageFile(1));
  EXPECT_EQ(window->m_pictureBox->image().size(), QSize(31, 40));
  QListWidgetItem *item = list()->item(0);
  EXPECT_EQ(item->flags(), Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEnabled);
  EXPECT_EQ(item->textAlignment(), int(Qt::AlignCenter));
  EXPECT_EQ(item->sizeHint(), QSize(100, 100));
  // Thumbnails: height 100, width trunc(100 * w / h).
  ASSERT_TRUE(waitUntil([&] { return window->m_thumbnails->pending() == 0; }));
  EXPECT_EQ(list()->item(0)->icon().availableSizes(), QList<QSize>({QSize(77, 100)}));
  EXPECT_EQ(list()->item(2)->icon().availableSizes(), QList<QSize>({QSize(82, 100)}));

  // Page 2 is shown; an insert scan of two pages before it, then an append
  // scan of one page after the new row 3.
  window->setListWidgetCurrentIndex(list()->item(1));
  ASSERT_EQ(window->m_curRow, 2);
  struct Case {
    SCANMODE mode;
    int index;
    const char *file;
    int curRow;
  } cases[] = {
      {SCAN_INSERT_BEFORE, 1, "new-a", 3},
      {SCAN_INSERT_BEFORE, 2, "new-b", 4},
      {SCAN_APPEND_AFTER, 3, "new-c", 4},
  };
  for (const Case &c : cases) {
    window->m_scanMode = c.mode;
    window->add_listweight(c.index, folder() + c.file, false);
    EXPECT_EQ(window->m_curRow, c.curRow) << c.file;
  }
  EXPECT_EQ(texts(), QStringList({"00001", "00002", "00003", "00004", "00005", "00006"}));
  EXPECT_EQ(files(), QStringList({pageFile(1), folder() + "new-a", folder() + "new-b",
                                  folder() + "new-c", pageFile(2), pageFile(3)}));
  EXPECT_EQ(window->m_curImagePath, pageFile(2));
  // A file that cannot be read gives an empty thumbnail.
  ASSERT_TRUE(waitUntil([&] { return window->m_thumbnails->pending() == 0; }));
  EXPECT_TRUE(list()->item(1)->icon().isNull());
}

TEST_F(PageListTest, ClickShowsSizeInKilobytesOrMegabytes) {
  struct Case {
    int width, height;
    const char *text;
  } cases[] = {
      {100, 50, "文件名：IMAGE-1.bmp，宽：100，高：50，分辨率：300，文件大小：15.1 KB（15054字节）"},
      {600, 600, "文件名：IMAGE-2.bmp，宽：600，高：600，分辨率：300，文件大小：1.1 MB（1080054字节）"},
  };
  QDir().mkpath(folder());
  pagedb::Connection db;
  ASSERT_TRUE(pagedb::ensureTable(db.get()));
  int n = 0;
  for (const Case &c : cases) {
    QString file = writePage(pageFile(++n, "bmp"), c.width, c.height, 128);
    ASSERT_TRUE(pagedb::appendPage(db.get(), qPrintable(folder()), qPrintable(file), "bmp", 300, n));
    window->m_scanMode = SCAN_APPEND_END;
    window->add_listweight(n, file, false);
  }
  for (int row : {0, 1, 1}) {
    list()->setCurrentRow(row);
    window->on_listWidget_itemClicked(list()->item(row));
    EXPECT_EQ(window->statusBar()->currentMessage(), QString::fromUtf8(cases[row].text));
    EXPECT_EQ(window->m_imageDpi, "300");
    EXPECT_EQ(window->m_pictureBox->image().width(), cases[row].width);
    for (const char *a : kPageActions) EXPECT_TRUE(action(a)->isEnabled()) << a;
    EXPECT_FALSE(action("undo")->isEnabled());
  }
}

// A noisy page written over `file` (its kind by its name), cut to a third:
// Qt decodes what there is of such a JPEG or BMP.
void writeCutPage(const QString &file) {
  QImage noisy(33, 40, QImage::Format_RGB32);
  for (int y = 0; y < noisy.height(); ++y)
    for (int x = 0; x < noisy.width(); ++x) noisy.setPixel(x, y, qRgb((x * 7919 + y * 104729) & 255, (x * y) & 255, (x ^ y) & 255));
  ASSERT_TRUE(noisy.save(file, nullptr, 100));
  QFile cut(file);
  ASSERT_TRUE(cut.resize(cut.size() / 3));
}

// A click on a page whose file cannot be shown empties the view, says why and
// refuses the edits of the shown picture: no page file takes another page's
// picture, and a page the page library refuses (as the exports do) is never
// shown or saved as a whole one. Its turn says why too, unless the page
// library reads the file.
TEST_F(PageListTest, ClickOnAPageTheViewCannotShow) {
  const struct {
    const char *name;
    const char *ext;
    std::function<void(const QString &)> spoil;
    const char *reason;
    bool turned;
  } cases[] = {
      {"empty", "tif", [](const QString &file) { testkit::writeFile(file); }, "无法读取图像：文件为空", false},
      {"removed", "tif", [](const QString &file) { QFile::remove(file); }, "文件不存在", false},
      // The page library reads 4-bit RGB, Qt does not.
      {"4-bit RGB", "tif",
       [](const QString &file) {
         EXPECT_EQ(QProcess::execute("convert", {"-size", "33x40", "gradient:red-blue", "-depth", "4", file}), 0);
       },
       "无法显示图像", true},
      {"cut JPEG", "jpg", writeCutPage, "无法读取图像：JPEG 图像不完整，缺少部分数据", false},
      {"cut BMP", "bmp", writeCutPage, "无法读取图像：BMP 图像不完整，缺少部分数据", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    scanPages(3, c.ext);
    ASSERT_EQ(window->m_curRow, 1);
    // Qt maps a TIFF while it reads it: the file is cut once no thumbnail is read.
    ASSERT_TRUE(waitUntil([&] { return window->m_thumbnails->pending() == 0; }));
    const QString file = pageFile(3, c.ext);
    c.spoil(file);
    const QMap<QString, QByteArray> before = folderFiles();
    EXPECT_TRUE(readThumbnail(file, 24).isNull());

    list()->setCurrentRow(2, QItemSelectionModel::ClearAndSelect);
    window->on_listWidget_itemClicked(list()->item(2));
    EXPECT_TRUE(window->m_pictureBox->image().isNull());
    const QString reason = QString::fromUtf8(c.reason);
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("文件名：IMAGE-3.%1，").arg(c.ext) + reason);
    for (const char *a : kPageActions) {
      const bool onPicture = a == std::string("brightness_set") || a == std::string("contrast_set");
      EXPECT_EQ(action(a)->isEnabled(), !onPicture) << a;
    }
    // Brightness 40 applied and saved, then a turn.
    Script script;
    script.answer("");
    if (!c.turned) script.answer("");
    window->findChild<QSlider *>(QStringLiteral("brightness"))->setValue(40);
    window->findChild<QPushButton *>(QStringLiteral("brightness_sure"))->click();
    action("save")->trigger();
    action("transfer_left")->trigger();
    EXPECT_TRUE(script.done());
    QStringList texts;
    for (const testkit::Seen &box : script.seen()) texts << box.text;
    EXPECT_EQ(texts, c.turned ? QStringList({reason}) : QStringList({reason, reason}));
    EXPECT_TRUE(folderFiles() == before);
    if (c.turned) {
      // The turned page is written as the view can show it.
      EXPECT_NE(window->m_curImagePath, file);
      EXPECT_EQ(window->m_pictureBox->image().size(), QSize(40, 33));
      EXPECT_TRUE(action("brightness_set")->isEnabled());
    } else {
      EXPECT_EQ(window->m_curImagePath, file);
    }

    // A page the view shows: its picture edits are back.
    list()->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
    window->on_listWidget_itemClicked(list()->item(0));
    EXPECT_EQ(window->m_pictureBox->image().size(), QSize(31, 40));
    EXPECT_TRUE(action("brightness_set")->isEnabled());
    EXPECT_TRUE(action("contrast_set")->isEnabled());
  }
}

// A file cut short under a mapping ends the process with SIGBUS: the view,
// the thumbnails and the turn dialog decode page files from their bytes.
TEST(PageImageTest, PageFilesAreReadNeverMapped) {
  for (const char *ext : {"tif", "jpg", "png", "bmp"}) {
    SCOPED_TRACE(ext);
    const QString path = writePage(pageFile(1, ext), 64, 48, 90);
    const QByteArray canonical = QFileInfo(path).canonicalFilePath().toLocal8Bit();
    gPathMaps = 0;
    gMappedPath = canonical.constData();
    const QImage whole = readPageImage(path);
    const QImage thumb = readThumbnail(path, 24);
    gMappedPath = nullptr;
    EXPECT_EQ(gPathMaps, 0);
    EXPECT_EQ(whole.size(), QSize(64, 48));
    EXPECT_EQ(qGray(whole.pixel(10, 10)), 90);
    EXPECT_EQ(thumb.size(), QSize(32, 24));
  }
  QDir(home()).removeRecursively();
}

// Under a coarse clock a page rewritten in place to damaged bytes of the same
// size keeps its whole stamp: the view, the thumbnail and the edits judge the
// bytes, not the stamp, and refuse it as the exports do.
TEST_F(PageListTest, DamagedRewriteKeepingTheStampIsRefused) {
  scanPages(3);
  ASSERT_TRUE(waitUntil([&] { return window->m_thumbnails->pending() == 0; }));
  const QString file = pageFile(3);
  const QByteArray native = QFile::encodeName(file);
  struct stat before {};
  ASSERT_EQ(::stat(native.constData(), &before), 0);
  gFrozenTime = before.st_mtim;
  gFrozenDevice = before.st_dev;
  gFrozenInode = before.st_ino;
  ASSERT_EQ(::stat(native.constData(), &before), 0);

  // Shown whole: its verdict is kept for this stamp.
  list()->setCurrentRow(2, QItemSelectionModel::ClearAndSelect);
  window->on_listWidget_itemClicked(list()->item(2));
  ASSERT_FALSE(window->m_pictureBox->image().isNull());
  EXPECT_FALSE(readThumbnail(file, 24).isNull());
  list()->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
  window->on_listWidget_itemClicked(list()->item(0));

  // The end-of-image marker overwritten in place: cut short, for the page
  // library; Qt still draws it.
  const int fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "\0\0", 2, before.st_size - 2), 2);
  ::close(fd);
  struct stat after {};
  ASSERT_EQ(::stat(native.constData(), &after), 0);
  ASSERT_TRUE(after.st_dev == before.st_dev && after.st_ino == before.st_ino && after.st_size == before.st_size &&
              after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
              after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);

  EXPECT_TRUE(readThumbnail(file, 24).isNull());
  list()->setCurrentRow(2, QItemSelectionModel::ClearAndSelect);
  window->on_listWidget_itemClicked(list()->item(2));
  EXPECT_TRUE(window->m_pictureBox->image().isNull());
  EXPECT_EQ(window->statusBar()->currentMessage(),
            QStringLiteral("文件名：IMAGE-3.jpg，") + QStringLiteral("无法读取图像：JPEG 图像不完整，缺少部分数据"));
  EXPECT_FALSE(action("brightness_set")->isEnabled());
  EXPECT_FALSE(action("contrast_set")->isEnabled());
  gFrozenInode = 0;
}

// A page refused for want of memory is judged again once memory is back: the
// refusal says nothing of its bytes, and the view shows the page then.
TEST(PageImageTest, PageRefusedForMemoryIsShownOnceMemoryIsBack) {
  // Progressive: the page library's check keeps a bit a coefficient, 2 MB.
  QDir().mkpath(folder());
  const QString path = pageFile(1);
  QImage image(4000, 4000, QImage::Format_RGB32);
  image.fill(QColor(90, 120, 150));
  QImageWriter writer(path);
  writer.setProgressiveScanWrite(true);
  ASSERT_TRUE(writer.write(image));
  QString reason;
  gFailFrom = 1 << 20;
  const bool refused = readPageImage(path, &reason).isNull();
  gFailFrom = 0;
  EXPECT_TRUE(refused);
  EXPECT_EQ(reason, QStringLiteral("无法读取图像：内存不足"));
  reason.clear();
  EXPECT_EQ(readPageImage(path, &reason).size(), QSize(4000, 4000)) << reason.toStdString();
  EXPECT_FALSE(readThumbnail(path, 24).isNull());
  QDir(home()).removeRecursively();
}

TEST_F(PageListTest, DeleteSelectedPages) {
  struct Case {
    const char *answer;
    bool dropTable;  // the database refuses the deletion
    bool deleted;
  } cases[] = {{"是", false, true}, {"否", false, false}, {"是", true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.answer << c.dropTable);
    TearDown();
    SetUp();
    scanPages(5);
    if (c.dropTable) {
      pagedb::Connection db;
      ASSERT_TRUE(pagedb::exec(db.get(), "drop table scanimage;"));
    }
    window->setListWidgetCurrentIndex(list()->item(3));
    list()->clearSelection();
    list()->item(1)->setSelected(true);
    list()->item(3)->setSelected(true);
    Script script;
    script.answer(QString::fromUtf8(c.answer));
    window->m_actDeleteImage->trigger();
    ASSERT_TRUE(script.done());
    EXPECT_EQ(script.seen()[0].title, QStringLiteral("删除提示"));
    EXPECT_EQ(script.seen()[0].text, QStringLiteral("是否删除选中的图片"));
    for (int n = 1; n <= 5; ++n) {
      bool gone = c.deleted && (n == 2 || n == 4);
      EXPECT_EQ(QFile::exists(pageFile(n)), !gone) << n;
      EXPECT_EQ(QFile::exists(pageFile(n) + ".temp"), !gone) << n;
    }
    if (c.deleted) {
      EXPECT_EQ(texts(), QStringList({"00001", "00002", "00003"}));
      EXPECT_EQ(files(), pages({1, 3, 5}));
      EXPECT_EQ(tableFiles(), pages({1, 3, 5}));
      EXPECT_EQ(list()->currentRow(), 0);
      EXPECT_EQ(window->m_curRow, 1);
      EXPECT_EQ(window->m_curItem, list()->item(0));
      EXPECT_EQ(window->m_curImagePath, pageFile(1));
    } else {
      EXPECT_EQ(files(), pages({1, 2, 3, 4, 5}));
      if (!c.dropTable) {
        EXPECT_EQ(tableFiles(), pages({1, 2, 3, 4, 5}));
      }
    }
  }
}

// Two rows may list one file (a page folder of an older build), also under
// two spellings (the folder reached through a link): deleting one of them
// leaves the file to the other; deleting both removes it.
TEST_F(PageListTest, DeletingAPageLeavesAFileAnotherRowLists) {
  const struct {
    std::initializer_list<int> rows;
    bool kept;
    bool throughLink;  // row 2 lists the file through a link to the folder
  } cases[] = {{{0}, true, false}, {{0, 1}, false, false}, {{0}, true, true}, {{0, 1}, false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows.size() << c.throughLink);
    TearDown();
    SetUp();
    scanPages(3);
    QString shared = pageFile(1);
    if (c.throughLink) {
      ASSERT_TRUE(QFile::link(QDir::cleanPath(folder()), home() + QStringLiteral("/link")));
      shared.replace(folder(), home() + QStringLiteral("/link/"));
    }
    {
      pagedb::Connection db;
      ASSERT_TRUE(pagedb::exec(db.get(), qPrintable("update scanimage set filename='" + shared + "' where id=2;")));
    }
    list()->item(1)->setData(Qt::ToolTipRole, shared);
    list()->clearSelection();
    for (int row : c.rows) list()->item(row)->setSelected(true);
    window->tvn_DeleteImage();
    EXPECT_EQ(QFile::exists(pageFile(1)), c.kept);
    EXPECT_EQ(QFile::exists(pageFile(1) + ".temp"), c.kept);
    EXPECT_TRUE(QFile::exists(pageFile(3)));
    if (c.kept) {
      EXPECT_EQ(tableFiles(), QStringList({shared, pageFile(3)}));
      EXPECT_EQ(window->m_pictureBox->image().size(), QSize(31, 40));
    }
  }
}

// A delete asks only the folders of the files it removes whether they fold
// case (a probe there sweeps a killed run's leftover probe; another row's
// folder keeps its own), and takes with a page what a save killed half-way
// left beside it or beside the file a linked page leads to, not what is left
// beside a page that stays; it reads each folder once for those leftovers,
// whatever the number of pages and however their paths reach it.
TEST_F(PageListTest, DeletingAPageAsksOnlyItsFolderAndTakesItsLeftovers) {
  scanPages(3);
  Spread spread;
  spreadPages(&spread);
  const QString elsewhere = home() + QStringLiteral("/elsewhere/");
  ASSERT_TRUE(QDir().mkpath(elsewhere));
  const QString other = writePage(elsewhere + QStringLiteral("b.jpg"), 20, 20, 90);
  {
    pagedb::Connection db;
    ASSERT_TRUE(pagedb::appendPage(db.get(), qPrintable(elsewhere), qPrintable(other), "jpg", 300, 8));
  }
  for (const QString &path : {leftoverOf(pageFile(2)), leftoverOf(pageFile(3)), folder() + QStringLiteral("q7.qprobe"),
                              elsewhere + QStringLiteral("q7.qprobe")})
    testkit::writeFile(path, "");
  spread.gone << leftoverOf(pageFile(2)) << folder() + QStringLiteral("q7.qprobe");
  spread.kept << leftoverOf(pageFile(3)) << elsewhere + QStringLiteral("q7.qprobe");
  list()->clearSelection();
  for (int row : {0, 1, 3, 4, 5, 6}) list()->item(row)->setSelected(true);
  countStreams(true);
  window->tvn_DeleteImage();
  countStreams(false);
  EXPECT_FALSE(QFile::exists(pageFile(2)));
  expectSpreadTaken(spread);
  // The case probe's read (one for each path that reaches the folder) and
  // the leftovers' pass.
  EXPECT_EQ(streamsOn(folder()), 2);
  EXPECT_EQ(streamsOn(spread.second), 3);
  EXPECT_EQ(streamsOn(spread.targets), 1);
  EXPECT_EQ(streamsOn(spread.nowhere), 0);
  EXPECT_EQ(streamsOn(elsewhere), 0);
  EXPECT_EQ(tableFiles(), QStringList({pageFile(3), other}));
}

TEST_F(PageListTest, DeletingEveryPageEmptiesTheView) {
  scanPages(2);
  list()->selectAll();
  window->tvn_DeleteImage();
  EXPECT_EQ(list()->count(), 0);
  EXPECT_TRUE(window->m_pictureBox->image().isNull());
  EXPECT_EQ(window->m_curRow, 0);
  EXPECT_EQ(window->m_curItem, nullptr);
  for (const char *a : kPageActions) EXPECT_FALSE(action(a)->isEnabled()) << a;
  EXPECT_TRUE(tableFiles().isEmpty());
}

TEST_F(PageListTest, ClearRemovesPagesAndDatabase) {
  scanPages(3);
  // What a save killed half-way left beside a page or the file a linked page
  // leads to goes with it; each folder is read once for all pages, however
  // their paths reach it.
  Spread spread;
  spreadPages(&spread);
  const QString leftover = folder() + QStringLiteral(".IMAGE-2.jpg.0a1b2c3d.part");
  testkit::writeFile(leftover, "part");
  Script script;
  script.answer(QStringLiteral("是"));
  countStreams(true);
  window->m_actClearImages->trigger();
  countStreams(false);
  ASSERT_TRUE(script.done());
  expectSpreadTaken(spread);
  EXPECT_EQ(streamsOn(folder()), 1);
  EXPECT_EQ(streamsOn(spread.second), 1);
  EXPECT_EQ(streamsOn(spread.targets), 1);
  EXPECT_EQ(streamsOn(spread.nowhere), 0);
  EXPECT_EQ(script.seen()[0].title, QStringLiteral("清空列表提示"));
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("是否清空列表的所有图片"));
  EXPECT_EQ(list()->count(), 0);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_FALSE(QFile::exists(pageFile(n)));
    EXPECT_FALSE(QFile::exists(pageFile(n) + ".temp"));
  }
  EXPECT_FALSE(QFile::exists(QString::fromStdString(pagedb::databasePath())));
  EXPECT_FALSE(QFile::exists(leftover));
  EXPECT_TRUE(window->m_pictureBox->image().isNull());
  for (const char *a : kPageActions) EXPECT_FALSE(action(a)->isEnabled()) << a;
  // The next scan numbers from 1 again.
  scanPages(1);
  EXPECT_EQ(texts(), QStringList({"00001"}));
  EXPECT_EQ(tableFiles(), pages({1}));
}

TEST_F(PageListTest, DragSelectedPagesOntoAnother) {
  struct Case {
    int targetRow;  // -1: empty space below the last item
    std::initializer_list<int> order;
    bool tableGone;  // the database refuses the rewrite: the list goes back
  } cases[] = {{0, {2, 4, 1, 3, 5}, false},
               {-1, {1, 3, 5, 2, 4}, false},
               {4, {1, 3, 2, 4, 5}, false},
               {0, {1, 2, 3, 4, 5}, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.targetRow << c.tableGone);
    TearDown();
    SetUp();
    scanPages(5);
    if (c.tableGone) {
      pagedb::Connection db;
      ASSERT_TRUE(pagedb::exec(db.get(), "drop table scanimage;"));
    }
    list()->clearSelection();
    list()->item(3)->setSelected(true);
    list()->item(1)->setSelected(true);
    QPoint drop = c.targetRow >= 0 ? centre(c.targetRow)
                                   : list()->visualItemRect(list()->item(4)).bottomLeft() + QPoint(5, 30);
    int runs = 0;
    QMyListWidget::dragRunner = [&](QDrag *) {
      ++runs;
      QMimeData mime;
      QDragEnterEvent enter(drop, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(list()->viewport(), &enter);
      QDropEvent e(drop, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(list()->viewport(), &e);
      return e.isAccepted() ? e.dropAction() : Qt::IgnoreAction;
    };
    QPoint press = centre(3);
    send(QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, press + QPoint(0, 60), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(files(), pages(c.order));
    EXPECT_EQ(texts(), QStringList({"00001", "00002", "00003", "00004", "00005"}));
    // The copy of the pressed page (old 4) is current and shown.
    EXPECT_EQ(list()->currentItem()->toolTip(), pageFile(4));
    EXPECT_EQ(window->m_curItem, list()->currentItem());
    EXPECT_EQ(window->m_curRow, list()->currentRow() + 1);
    if (!c.tableGone) {
      EXPECT_EQ(tableFiles(), pages(c.order));
      EXPECT_EQ(window->m_curImagePath, pageFile(4));
    }
  }
}

TEST_F(PageListTest, DragStartsBeyondFiftyPixelsAndAnAbortChangesNothing) {
  scanPages(3);
  struct Case {
    QPoint move;
    bool pressOutsideSelection;  // pages 1 and 3 selected, page 2 pressed
    bool drags;
  } cases[] = {{{30, 20}, false, false}, {{-25, 25}, false, false}, {{30, 21}, false, true},
               {{0, -51}, false, true},  {{0, 60}, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.move.x() << "," << c.move.y());
    int runs = 0;
    QMyListWidget::dragRunner = [&](QDrag *) {
      ++runs;
      return Qt::IgnoreAction;
    };
    list()->clearSelection();
    if (c.pressOutsideSelection) {
      list()->item(0)->setSelected(true);
      list()->item(2)->setSelected(true);
    }
    QPoint press = centre(1);
    send(QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, press + c.move, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, press + c.move, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(runs, c.drags ? 1 : 0);
    EXPECT_EQ(files(), pages({1, 2, 3}));
    EXPECT_EQ(tableFiles(), pages({1, 2, 3}));
  }
}

TEST_F(PageListTest, DropFromOutsideIsIgnored) {
  scanPages(3);
  // A press leaves the pressed page ready to drag; no drag of the list runs.
  QPoint press = centre(0);
  send(QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, press, Qt::LeftButton, Qt::NoButton);
  QMimeData mime;
  mime.setText(QStringLiteral("file:///etc/passwd"));
  QDragEnterEvent enter(centre(2), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list()->viewport(), &enter);
  EXPECT_FALSE(enter.isAccepted());
  QDropEvent drop(centre(2), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list()->viewport(), &drop);
  EXPECT_FALSE(drop.isAccepted());
  EXPECT_EQ(files(), pages({1, 2, 3}));
  EXPECT_EQ(tableFiles(), pages({1, 2, 3}));
}

TEST_F(PageListTest, OcrResultIsSavedAsText) {
  const QByteArray ocr = "size:\n10x20\nocrcontenttxt:\n第一行\nb\nocrcontent:\nx\ny\n";
  struct Case {
    const char *name;
    const char *filter;  // null: no usable result, nothing asked
    bool hasResult;
    const char *written;  // null: nothing written
  } cases[] = {
      {"text", "txt", true, "第一行\nb\n"},
      {"content", "doc", true, "xy"},
      {"target is a folder", "txt", true, nullptr},
      {"no result file", nullptr, false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    scanPages(1);
    QFile::remove(pageFile(1) + ".temp");
    if (c.hasResult) testkit::writeFile(pageFile(1) + ".temp", ocr);
    QString target = home() + "/out-" + c.name;
    if (c.filter && !c.written) QDir().mkpath(target + "." + c.filter);
    Script script;
    QString title;
    if (c.filter) {
      script.onModal("QFileDialog", [&](QWidget *w) {
        auto *dialog = static_cast<QFileDialog *>(w);
        title = dialog->windowTitle();
        EXPECT_EQ(dialog->nameFilters(), QStringList({"txt", "doc"}));
        dialog->selectNameFilter(QLatin1String(c.filter));
        dialog->setDirectory(home());
        dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(QFileInfo(target).fileName());
        QMetaObject::invokeMethod(dialog, "accept");
      });
      if (!c.written) script.answer(QStringLiteral("&Yes"));
    } else {
      script.answer("");
    }
    window->SelectFormatOutput();
    ASSERT_TRUE(script.done());
    if (c.filter && !c.written) {
      ASSERT_EQ(script.seen().size(), 1);
      EXPECT_EQ(script.seen()[0].title, QStringLiteral("file write"));
      EXPECT_EQ(script.seen()[0].text, QStringLiteral("can't open"));
      EXPECT_EQ(script.seen()[0].buttons, QStringList({"&Yes"}));
    } else if (c.filter) {
      EXPECT_EQ(title, QStringLiteral("保存识别结果"));
      QFile f(target + "." + c.filter);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(QString::fromUtf8(f.readAll()), QString::fromUtf8(c.written));
      EXPECT_EQ(window->m_ocrResultSize, "10x20");
    } else {
      ASSERT_EQ(script.seen().size(), 1);
      EXPECT_EQ(script.seen()[0].title, QStringLiteral("提示"));
      EXPECT_TRUE(QDir(home()).entryList({"out-*"}).isEmpty());
    }
  }
}

}  // namespace
