// The export thread run as the main window runs it, without a window: jobs
// handed over under mutex_saveas, signals received queued on this thread.
// poppler and qpdf read the PDF files, unzip and xmllint the OFD packages,
// tiffinfo and tiffcp the TIFF files.
#include "AsNobody.h"
#include "cscan.h"
#include "globals.h"
#include "pageimage.h"
#include "FailingWrite.h"
#include "FatImage.h"
#include "Gb18030Locale.h"
#include "RewriteOnRead.h"
#include "ScopedMount.h"
#include "pagedb.h"
#include "selformatoutput.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListWidgetItem>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

using testutil::quote;
using testutil::run;

namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }
std::string ss(const QString &s) { return s.toStdString(); }

const char *const kOfd = "ofd多页";
const char *const kTiff = "tiff多页";
const char *const kPdf = "pdf多页";
const char *const kAllKinds[] = {kOfd, kTiff, kPdf};

const char *extensionOf(const char *kind) { return kind == kOfd ? ".ofd" : kind == kTiff ? ".tiff" : ".pdf"; }

// Everything one job reported, in order: "show 1 3", "opt ...", "name ...",
// "index 2", "time", "error ...".
struct Report {
  QStringList events;
  int end = 1;
  QStringList errors;
  QList<int> indexes;
  QStringList names;
  int times = 0;
};

class ExportTest : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "export_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  void SetUp() override {
    setenv("HOME", dir.path().c_str(), 1);
    setenv("SCANAPP_ROOT", (dir / "root").c_str(), 1);
    QDir().mkpath(appPath(kConfigFolder));
    pages = qs(dir / "pages");
    out = qs(dir / "out");
    QDir().mkpath(pages);
    QDir().mkpath(out);
    QDir().mkpath(qs(pagedb::baseFolder()));
    thread = std::make_unique<SelFormatOutput>();
    thread->start();
  }
  void TearDown() override {
    thread.reset();
    qDeleteAll(items);
  }

  // A page file with its list item (text "%05d", path in role 3) and its row.
  void addPage(int id, const std::string &name, const testutil::ImageSpec &spec, int rowDpi = 300) {
    const std::string path = ss(pages) + "/" + name;
    if (spec.width > 0) testutil::writeImage(path, spec);
    auto *item = new QListWidgetItem(QString::asprintf("%05d", id));
    item->setData(Qt::ToolTipRole, qs(path));
    items << item;
    if (rowDpi < 0) return;
    pagedb::Connection db;
    ASSERT_TRUE(db && pagedb::ensureTable(db.get()));
    ASSERT_TRUE(pagedb::execf(db.get(),
                              "INSERT INTO scanimage(id, path, filename, type, resolution, mark) "
                              "VALUES(%d, 'p', 'f', 'jpg', %d, 0);",
                              id, rowDpi));
  }
  QString pagePath(int k) const { return items[k]->data(Qt::ToolTipRole).toString(); }

  // A batch rotation of every item by `angle`: its end code and messages.
  Report rotateItems(int angle) {
    Report turned;
    QObject receiver;
    QObject::connect(thread.get(), &SelFormatOutput::progress_convert_show, &receiver, [&](bool show, int v) {
      if (!show) turned.end = v;
    });
    QObject::connect(thread.get(), &SelFormatOutput::progress_convert_error, &receiver,
                     [&](QString s) { turned.errors << s; });
    {
      QMutexLocker lock(&mutex_saveas);
      thread->setRotate(angle);
      thread->setWidgetItem(items);
      saveas_mutex_wait.wakeAll();
    }
    QElapsedTimer timer;
    timer.start();
    while (turned.end == 1 && timer.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return turned;
  }

  // Hands an export over as the main window does and waits for its end.
  Report exportAs(const QString &kind, const QString &filename, int style = 1,
                  const std::function<void(SelFormatOutput &, int)> &onIndex = {}) {
    Report r;
    QObject receiver;
    SelFormatOutput *t = thread.get();
    QObject::connect(t, &SelFormatOutput::progress_convert_show, &receiver, [&](bool show, int v) {
      r.events << QStringLiteral("show %1 %2").arg(show).arg(v);
      if (!show) r.end = v;
    });
    QObject::connect(t, &SelFormatOutput::progress_convert_opt, &receiver,
                     [&](QString s) { r.events << QStringLiteral("opt ") + s; });
    QObject::connect(t, &SelFormatOutput::progress_convert_imagename, &receiver, [&](QString s) {
      r.events << QStringLiteral("name ") + s;
      r.names << s;
    });
    QObject::connect(t, &SelFormatOutput::progress_convert_index, &receiver, [&](int i) {
      r.events << QStringLiteral("index %1").arg(i);
      r.indexes << i;
    });
    QObject::connect(t, &SelFormatOutput::progress_convert_remaintime, &receiver, [&](int us) {
      EXPECT_GE(us, 0);
      r.events << QStringLiteral("time");
      ++r.times;
    });
    QObject::connect(t, &SelFormatOutput::progress_convert_error, &receiver, [&](QString s) {
      r.events << QStringLiteral("error");
      r.errors << s;
    });
    // On the export thread itself, so a cancel lands before the next page.
    QMetaObject::Connection direct;
    if (onIndex)
      direct = QObject::connect(t, &SelFormatOutput::progress_convert_index, t,
                                [t, onIndex](int i) { onIndex(*t, i); }, Qt::DirectConnection);
    {
      QMutexLocker lock(&mutex_saveas);
      t->setNameFilter(kind);
      t->setFilename(filename);
      t->setStyle(style);
      t->setWidgetItem(items);
      t->setJobPending();
      saveas_mutex_wait.wakeAll();
    }
    QElapsedTimer timer;
    timer.start();
    while (r.end == 1 && timer.elapsed() < 120000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      QThread::msleep(1);
    }
    EXPECT_NE(r.end, 1) << "no end within two minutes";
    QObject::disconnect(direct);
    return r;
  }

  QStringList everything(const QString &folder) const {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  }

  testutil::TempDir dir;
  QString pages, out;
  QList<QListWidgetItem *> items;
  std::unique_ptr<SelFormatOutput> thread;
};

// Pages of a finished file by its kind's own reader; -1 when it can't be read.
int pageCount(const char *kind, const std::string &file, const std::string &scratch) {
  std::string text;
  if (kind == kPdf) {
    if (run("pdfinfo " + quote(file), &text) != 0) return -1;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(qs(text));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
  }
  if (kind == kOfd) {
    QDir(qs(scratch)).removeRecursively();
    if (run("unzip -q -o " + quote(file) + " -d " + quote(scratch)) != 0) return -1;
    return QDir(qs(scratch + "/Doc_0/Pages")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
  }
  if (run("tiffinfo " + quote(file) + " 2>/dev/null", &text) != 0) return -1;
  return static_cast<int>(qs(text).count(QStringLiteral("TIFF Directory at offset")));
}

// Numbers of an element's text or attribute in an OFD page's Content.xml.
std::map<QString, std::vector<double>> ofdPageNumbers(const std::string &contentXml) {
  std::map<QString, std::vector<double>> found;
  QFile f(qs(contentXml));
  if (!f.open(QIODevice::ReadOnly)) return found;
  QXmlStreamReader xml(&f);
  auto numbers = [](const QString &text) {
    std::vector<double> v;
    for (const QString &part : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) v.push_back(part.toDouble());
    return v;
  };
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    const QString name = xml.name().toString();
    if (name == QLatin1String("ImageObject")) {
      found[QStringLiteral("Boundary")] = numbers(xml.attributes().value(QLatin1String("Boundary")).toString());
      found[QStringLiteral("CTM")] = numbers(xml.attributes().value(QLatin1String("CTM")).toString());
    } else if (name.endsWith(QLatin1String("Box"))) {
      found[name] = numbers(xml.readElementText());
    }
  }
  return found;
}

std::string schemaCheck(const std::string &unzipped, int pages) {
  const std::string schema = OFD_SCHEMA_DIR;
  std::string contents;
  for (int i = 0; i < pages; ++i) contents += " " + quote(unzipped + "/Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml");
  const std::pair<const char *, std::string> parts[] = {{"OFD.xsd", quote(unzipped + "/OFD.xml")},
                                                        {"Document.xsd", quote(unzipped + "/Doc_0/Document.xml")},
                                                        {"Res.xsd", quote(unzipped + "/Doc_0/DocumentRes.xml")},
                                                        {"Page.xsd", contents}};
  std::string failures;
  for (const auto &[xsd, part] : parts) {
    std::string log;
    if (run("xmllint --noout --schema " + quote(schema + "/" + xsd) + " " + part, &log) != 0) failures += log;
  }
  return failures;
}

}  // namespace

TEST_F(ExportTest, EachKindWritesEveryPageWithItsProgress) {
  addPage(1, "p1.jpg", {FIF_JPEG, 120, 90, 24, 100});
  addPage(2, "p2.jpg", {FIF_JPEG, 200, 100, 8, 200});
  addPage(3, "p3.jpg", {FIF_JPEG, 90, 120, 24, 150});
  for (const char *kind : kAllKinds) {
    SCOPED_TRACE(kind);
    const Report r = exportAs(QString::fromUtf8(kind), out + QStringLiteral("/导出"));
    const QString name = QStringLiteral("导出") + QLatin1String(extensionOf(kind));
    // OFD names the page before its index, the others after.
    const bool ofd = kind == kOfd;
    QStringList expected{QStringLiteral("show 1 3"), QStringLiteral("opt 准备中…"), QStringLiteral("opt 正在合成 ") + name};
    for (int i = 0; i < 3; ++i) {
      const QString n = QStringLiteral("name p%1.jpg").arg(i + 1), index = QStringLiteral("index %1").arg(i);
      expected << (ofd ? n : index) << (ofd ? index : n) << QStringLiteral("index %1").arg(i + 1)
               << QStringLiteral("time");
    }
    expected << QStringLiteral("show 0 0");
    EXPECT_EQ(r.events, expected) << ss(r.events.join(QLatin1Char('|')));
    EXPECT_EQ(thread->getNameOnly(), name);
    EXPECT_EQ(everything(out), QStringList{name});
    const std::string file = ss(out + QLatin1Char('/') + name);
    EXPECT_EQ(pageCount(kind, file, dir / "x"), 3);
    if (kind == kPdf) {
      std::string log;
      EXPECT_EQ(run("qpdf --check " + quote(file), &log), 0) << log;
      ASSERT_EQ(run("pdfimages -j " + quote(file) + " " + quote(dir / "img")), 0);
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run("cmp " + quote(dir / "img-00" + std::to_string(i) + ".jpg") + " " + quote(ss(pagePath(i)))), 0);
      ASSERT_EQ(run("pdfinfo -f 1 -l 3 " + quote(file), &log), 0);
      for (const char *size : {"86.4 x 64.8 pts", "72 x 36 pts", "43.2 x 57.6 pts"})
        EXPECT_NE(log.find(size), std::string::npos) << size << "\n" << log;
    } else if (kind == kOfd) {
      EXPECT_EQ(schemaCheck(dir / "x", 3), "");
    } else {
      std::string log;
      EXPECT_EQ(run("tiffcp " + quote(file) + " " + quote(dir / "copy.tiff") + " 2>&1", &log), 0) << log;
      EXPECT_EQ(pageCount(kind, dir / "copy.tiff", ""), 3);
    }
    QFile::remove(qs(file));
  }
}

TEST_F(ExportTest, TiffOfThreeBmpPagesHoldsTheirPixels) {
  const testutil::ImageSpec specs[] = {{FIF_BMP, 64, 48, 24, 100}, {FIF_BMP, 30, 70, 8, 200}, {FIF_BMP, 90, 90, 24, 0}};
  for (int i = 0; i < 3; ++i) addPage(i + 1, "b" + std::to_string(i) + ".bmp", specs[i]);
  const Report r = exportAs(QString::fromUtf8(kTiff), out + QStringLiteral("/three"));
  ASSERT_EQ(r.end, 0) << ss(r.errors.join('\n'));
  const std::string file = ss(out) + "/three.tiff";
  std::string info;
  ASSERT_EQ(run("tiffinfo " + quote(file) + " 2>/dev/null", &info), 0);
  EXPECT_EQ(qs(info).count(QStringLiteral("TIFF Directory at offset")), 3);
  EXPECT_EQ(qs(info).count(QStringLiteral("Compression Scheme: LZW")), 3) << info;
  FIMULTIBITMAP *multi = FreeImage_OpenMultiBitmap(FIF_TIFF, file.c_str(), FALSE, TRUE, TRUE, 0);
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(FreeImage_GetPageCount(multi), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(info.find("Image Width: " + std::to_string(specs[i].width) +
                        " Image Length: " + std::to_string(specs[i].height)),
              std::string::npos);
    FIBITMAP *page = FreeImage_LockPage(multi, i);
    FIBITMAP *source = FreeImage_Load(FIF_BMP, ss(pagePath(i)).c_str(), 0);
    EXPECT_TRUE(testutil::samePixels(page, source));
    FreeImage_Unload(source);
    FreeImage_UnlockPage(multi, page, FALSE);
  }
  FreeImage_CloseMultiBitmap(multi, 0);
}

TEST_F(ExportTest, OfdPageSizesInBothStyles) {
  struct Case {
    int width, height, style, rowDpi;
    double fileDpi, w, h;
  };
  const Case cases[] = {
      {2480, 3508, 1, 300, 300, 209.966, 297},  {3508, 2480, 1, 300, 300, 297, 209.966},
      {4000, 2000, 1, 300, 300, 297, 148.5},    {2000, 4000, 1, 300, 300, 148.5, 297},
      {600, 600, 1, 300, 300, 210, 210},        {2480, 3508, 0, 300, 100, 209.973, 297.011},
      // No row, or a row of 0 dpi: the file's own resolution; with none, A4.
      {600, 300, 0, -1, 150, 101.6, 50.8},      {600, 300, 0, 0, 150, 101.6, 50.8},
      {300, 600, 0, 0, 0, 148.5, 297},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " style " << c.style << " row " << c.rowDpi);
    qDeleteAll(items);
    items.clear();
    std::remove(pagedb::databasePath().c_str());
    addPage(1, "page.jpg", {FIF_JPEG, c.width, c.height, 8, c.fileDpi}, c.rowDpi);
    const Report r = exportAs(QString::fromUtf8(kOfd), out + QStringLiteral("/size"), c.style);
    ASSERT_EQ(r.end, 0) << ss(r.errors.join('\n'));
    ASSERT_EQ(pageCount(kOfd, ss(out) + "/size.ofd", dir / "x"), 1);
    const auto numbers = ofdPageNumbers(dir / "x/Doc_0/Pages/Page_0/Content.xml");
    const std::vector<double> box{0, 0, c.w, c.h}, ctm{c.w, 0, 0, c.h, 0, 0};
    for (const char *key : {"PhysicalBox", "ApplicationBox", "ContentBox", "BleedBox", "Boundary", "CTM"}) {
      SCOPED_TRACE(key);
      const auto it = numbers.find(QLatin1String(key));
      ASSERT_NE(it, numbers.end());
      const std::vector<double> &want = QLatin1String(key) == QLatin1String("CTM") ? ctm : box;
      ASSERT_EQ(it->second.size(), want.size());
      for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(it->second[k], want[k], 0.001) << k;
    }
    EXPECT_EQ(schemaCheck(dir / "x", 1), "");
  }
}

TEST_F(ExportTest, PagesGoInPageIdOrder) {
  addPage(5, "five.jpg", {FIF_JPEG, 20, 20, 8, 72});
  addPage(2, "two.jpg", {FIF_JPEG, 20, 20, 8, 72});
  addPage(9, "nine.jpg", {FIF_JPEG, 20, 20, 8, 72});
  addPage(2, "two-again.jpg", {FIF_JPEG, 20, 20, 8, 72}, -1);
  const Report r = exportAs(QString::fromUtf8(kPdf), out + QStringLiteral("/order"));
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(r.names, (QStringList{QStringLiteral("two.jpg"), QStringLiteral("two-again.jpg"),
                                  QStringLiteral("five.jpg"), QStringLiteral("nine.jpg")}));
}

TEST_F(ExportTest, BadInputIsLeftOutOrFailsWithItsReason) {
  const QString ro = qs(dir / "ro"), roPages = qs(dir / "ro-pages");
  QDir().mkpath(ro);
  QDir().mkpath(roPages);
  const ScopedMount roMount("tmpfs", ss(ro), "tmpfs", MS_RDONLY);
  ASSERT_TRUE(roMount.mounted()) << "needs a private mount namespace (private-mount.sh)";
  const ScopedMount roPagesMount("tmpfs", ss(roPages), "tmpfs", 0);
  ASSERT_TRUE(roPagesMount.mounted());
  testutil::writeImage(ss(roPages) + "/ro.jpg", {FIF_JPEG, 40, 30, 24, 100});
  ASSERT_EQ(mount("tmpfs", ss(roPages).c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);

  struct Case {
    const char *what;
    std::function<void(ExportTest &)> spoil;  // of page 2 of 3, or of the job
    int ends[3];                              // OFD, TIFF, PDF
    const char *error;                        // in the message of a -2 or -3
    QString folder;
  };
  auto corrupt = [](ExportTest &t) {
    std::vector<unsigned char> bytes = testutil::readFile(ss(t.pagePath(1)));
    std::fill(bytes.begin() + bytes.size() / 2, bytes.begin() + bytes.size() / 2 + 64, 0xff);
    bytes.resize(bytes.size() * 3 / 4);
    testutil::writeFile(ss(t.pagePath(1)), bytes);
  };
  auto replacePage = [](const std::string &name, const testutil::ImageSpec &spec, int rowDpi) {
    return [=](ExportTest &t) {
      pagedb::Connection db;
      pagedb::exec(db.get(), "delete from scanimage where id = 2;");
      delete t.items.takeAt(1);
      t.addPage(2, name, spec, rowDpi);
      std::swap(t.items[1], t.items[2]);
    };
  };
  const QString longFolder = out + QLatin1Char('/') + QString(140, QLatin1Char('d')) + QLatin1Char('/') +
                             QString(140, QLatin1Char('e'));
  const Case cases[] = {
      {"missing page", [](ExportTest &t) { QFile::remove(t.pagePath(1)); }, {-3, -3, -3}, "文件不存在", out},
      {"damaged JPEG", corrupt, {-3, -3, -3}, "无法读取图像", out},
      {"progressive JPEG cut short, end-of-image marker appended",
       [](ExportTest &t) { testutil::writeCutProgressive(ss(t.pagePath(1)), ss(t.pagePath(1))); },
       {-3, -3, -3}, "无法读取图像", out},
      {"progressive JPEG with a forged 65000 x 65000 frame",
       [](ExportTest &t) { testutil::writeForgedFrame(ss(t.pagePath(1)), ss(t.pagePath(1)), 65000, 65000); },
       {-3, -3, -3}, "无法读取图像", out},
      {"PNG named .jpg", replacePage("png.jpg", {FIF_PNG, 40, 30, 24, 100}, 100), {0, 0, -3}, "无法读取图像", out},
      {"TIFF page", replacePage("page.tif", {FIF_TIFF, 40, 30, 24, 100}, 100), {0, 0, -3}, "PDF不支持", out},
      {"row missing", replacePage("norow.jpg", {FIF_JPEG, 40, 30, 24, 100}, -1), {0, 0, 0}, "", out},
      {"resolution 0", replacePage("zero.jpg", {FIF_JPEG, 40, 30, 24, 0}, 0), {0, 0, 0}, "", out},
      {"read-only page",
       [&](ExportTest &t) {
         t.items[1]->setData(Qt::ToolTipRole, roPages + QStringLiteral("/ro.jpg"));
       },
       {0, 0, 0}, "", out},
      {"unwritable folder", [](ExportTest &) {}, {-2, -2, -2}, "无法创建文件", ro},
      {"OFD library unavailable", [](ExportTest &) { QDir(appPath(kConfigFolder)).removeRecursively(); },
       {-2, 0, 0}, "OFD组件初始化失败", out},
      {"no item", [](ExportTest &t) { qDeleteAll(t.items); t.items.clear(); }, {-2, -2, -2}, "没有要导出的页面", out},
      {"300-character path", [&](ExportTest &) { QDir().mkpath(longFolder); }, {0, 0, 0}, "", longFolder},
  };
  for (const Case &c : cases)
    for (int k = 0; k < 3; ++k) {
      const char *kind = kAllKinds[k];
      SCOPED_TRACE(std::string(c.what) + " " + kind);
      qDeleteAll(items);
      items.clear();
      std::remove(pagedb::databasePath().c_str());
      QDir().mkpath(appPath(kConfigFolder));
      for (int i = 1; i <= 3; ++i) addPage(i, "p" + std::to_string(i) + ".jpg", {FIF_JPEG, 60, 40, 24, 100});
      c.spoil(*this);
      const QString base = c.folder + QStringLiteral("/结果");
      const Report r = exportAs(QString::fromUtf8(kind), base, 0);
      EXPECT_EQ(r.end, c.ends[k]);
      const QString file = base + QLatin1String(extensionOf(kind));
      if (c.ends[k] == 0) {
        EXPECT_TRUE(r.errors.isEmpty()) << ss(r.errors.join('\n'));
        EXPECT_EQ(pageCount(kind, ss(file), dir / "x"), static_cast<int>(items.size()));
      } else {
        ASSERT_EQ(r.errors.size(), 1);
        EXPECT_TRUE(r.errors[0].contains(QString::fromUtf8(c.error))) << ss(r.errors[0]);
        EXPECT_FALSE(r.errors[0].contains(QStringLiteral("cannot"))) << "the writer's own words: " << ss(r.errors[0]);
        EXPECT_TRUE(r.errors[0].contains(QFileInfo(file).fileName())) << ss(r.errors[0]);
        EXPECT_EQ(r.events.indexOf(QStringLiteral("error")), r.events.size() - 2);
        if (c.ends[k] == -3) {
          EXPECT_TRUE(r.errors[0].contains(QFileInfo(pagePath(1)).fileName())) << ss(r.errors[0]);
          EXPECT_EQ(pageCount(kind, ss(file), dir / "x"), 2);
          EXPECT_FALSE(r.names.isEmpty());
        } else {
          EXPECT_FALSE(QFileInfo::exists(file));
        }
      }
      if (c.ends[k] == 0 && kind == kOfd) {
        EXPECT_EQ(schemaCheck(dir / "x", 3), "");
      }
      EXPECT_EQ(everything(c.folder).filter(QRegularExpression(QStringLiteral("^\\."))), QStringList());
      QFile::remove(file);
    }
}

// The size of a page whose data can't cover its frame is never read by
// decoding it.
TEST_F(ExportTest, PageSizeOfAForgedFrameCostsLittleMemory) {
  const std::string page = dir / "pages/forged.jpg";
  testutil::writeImage(dir / "pages/source.jpg", {FIF_JPEG, 320, 240, 24, 300});
  testutil::writeForgedFrame(dir / "pages/source.jpg", page, 65000, 65000);
  long grownKiB = 0;
  EXPECT_EQ(testutil::inChild(
                [&] {
                  int w = 0, h = 0;
                  return pageImageSize(qs(page), &w, &h) ? 1 : 0;
                },
                &grownKiB),
            0);
  EXPECT_LT(grownKiB, 64 * 1024);
}

// Pages from outside the system in the TIFF and OFD exports and in a batch
// rotation: written whole or left out with their reason, never read past
// the writers' checks. A JPEG is decoded without its metadata; a page whose
// pixels would take more than a page's memory is refused from its headers.
TEST_F(ExportTest, OutsidePagesAreWrittenOrLeftOut) {
  const std::string dirPages = ss(pages);
  testutil::writeImage(dirPages + "/good.jpg", {FIF_JPEG, 60, 40, 24, 100});
  testutil::writeFile(dirPages + "/exif.jpg", testutil::withExifBomb(testutil::readFile(dirPages + "/good.jpg")));
  std::vector<std::uint32_t> palette(16, 0x808080);
  testutil::writeFile(dirPages + "/rle-2^30x1.bmp",
                      testutil::bmpBytes(1 << 30, 1, 4, 2, {}, palette, std::vector<unsigned char>(2500, 0)));
  std::vector<unsigned char> pixels;
  for (int i = 0; i < 30 * 20; ++i) pixels.insert(pixels.end(), {static_cast<unsigned char>(i), 0x55});
  testutil::writeFile(dirPages + "/16-bit.bmp", testutil::bmpBytes(30, 20, 16, 0, {}, {}, pixels));
  // 576 MB of pixels in 2.25 MB: the writers copy it, the program can't decode it.
  testutil::writeFile(dirPages + "/24000.jpg", testutil::baselineJpeg(24000, 24000));
  // 4 GB of pixels in a TIFF of 186 bytes.
  testutil::writeFile(dirPages + "/4gb.tif", testutil::tiffBytes(65536, 65536, 1, 8, 1, 64));
  for (const char *name : {"a.tif", "b.tif", "c.tif"}) testutil::writeImage(dirPages + "/" + name, {FIF_TIFF, 30, 20, 24, 100});
  ASSERT_EQ(run("tiffcp " + quote(dirPages + "/a.tif") + " " + quote(dirPages + "/b.tif") + " " +
                quote(dirPages + "/c.tif") + " " + quote(dirPages + "/three.tif")),
            0);
  const QString tooLarge = QStringLiteral("图像过大"), threePages = QStringLiteral("多页 TIFF（3 页）");
  const struct {
    const char *name;
    QString tiff, ofd;  // why the page is left out; empty: written
    unsigned turned;    // its width after a batch rotation by 90; 0: not turned
  } rows[] = {
      {"exif.jpg", {}, {}, 40},
      {"rle-2^30x1.bmp", tooLarge, tooLarge, 0},
      {"16-bit.bmp", {}, {}, 20},
      {"24000.jpg", tooLarge, {}, 0},
      {"4gb.tif", tooLarge, tooLarge, 0},
      {"three.tif", threePages, threePages, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    qDeleteAll(items);
    items.clear();
    std::remove(pagedb::databasePath().c_str());
    addPage(1, "good.jpg", {FIF_JPEG, 0, 0, 24, 0});
    addPage(2, row.name, {FIF_JPEG, 0, 0, 24, 0});
    for (const char *kind : {kTiff, kOfd}) {
      SCOPED_TRACE(kind);
      const QString &reason = kind == kTiff ? row.tiff : row.ofd;
      Report r;
      const long grownKiB = testutil::peakGrowthKiB([&] { r = exportAs(QString::fromUtf8(kind), out + QStringLiteral("/outside")); });
      const std::string file = ss(out) + "/outside" + extensionOf(kind);
      if (reason.isEmpty()) {
        EXPECT_EQ(r.end, 0) << ss(r.errors.join('\n'));
        EXPECT_EQ(pageCount(kind, file, dir / "x"), 2);
      } else {
        EXPECT_EQ(r.end, -3);
        ASSERT_EQ(r.errors.size(), 1);
        EXPECT_TRUE(r.errors[0].contains(QLatin1String(row.name)) && r.errors[0].contains(reason)) << ss(r.errors[0]);
        EXPECT_EQ(pageCount(kind, file, dir / "x"), 1);
      }
      if (reason == tooLarge) {
        EXPECT_LT(grownKiB, 64 * 1024);
      }
      if (kind == kTiff) {
        std::string log;
        EXPECT_EQ(run("tiffcp " + quote(file) + " " + quote(dir / "copy.tiff"), &log), 0) << log;
        QFile::remove(qs(dir / "copy.tiff"));
      }
      QFile::remove(qs(file));
    }
    // A batch rotation of both pages: the page it can't read stays as it was.
    const auto before = testutil::readFile(ss(pagePath(1)));
    Report turned;
    const long turnGrownKiB = testutil::peakGrowthKiB([&] { turned = rotateItems(90); });
    EXPECT_EQ(turned.end, row.turned ? 0 : -3) << ss(turned.errors.join('\n'));
    if (row.tiff == tooLarge) {
      EXPECT_LT(turnGrownKiB, 64 * 1024);
    }
    EXPECT_EQ(testutil::readFile(ss(pagePath(1))) == before, row.turned == 0);
    if (row.turned) {
      FIBITMAP *page = FreeImage_Load(FreeImage_GetFileType(ss(pagePath(1)).c_str(), 0), ss(pagePath(1)).c_str(), 0);
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(FreeImage_GetWidth(page), row.turned);
      FreeImage_Unload(page);
    }
  }
}

namespace {

// A page of every depth the program takes, made with FreeImage: 1-, 4- and
// 8-bit grey (a grey ramp) or palette (colours, red and blue at 1 bit),
// 16-bit (5-6-5 colour in a BMP, grey in PNG and TIFF) and 24-bit
// colour, at 200 x 100 dpi. Colours of 16-bit BMPs are 0 or full in each
// channel, so every reader scales them alike.
enum class Colours { Grey, Palette, Rgb };
FIBITMAP *depthPage(int bits, Colours colours) {
  const int W = 11, H = 6;
  FIBITMAP *dib = bits == 16 && colours == Colours::Grey ? FreeImage_AllocateT(FIT_UINT16, W, H, 16)
                  : bits == 16 ? FreeImage_Allocate(W, H, 16, FI16_565_RED_MASK, FI16_565_GREEN_MASK, FI16_565_BLUE_MASK)
                               : FreeImage_Allocate(W, H, bits);
  if (bits <= 8) {
    const int n = 1 << bits;
    RGBQUAD *palette = FreeImage_GetPalette(dib);
    for (int i = 0; i < n; ++i) {
      const int grey = i * 255 / (n - 1);
      palette[i] = colours == Colours::Grey
                       ? RGBQUAD{BYTE(grey), BYTE(grey), BYTE(grey), 0}
                       : RGBQUAD{BYTE(i * 53 + 40), BYTE(i * 91 % 200), BYTE(255 - i * 37 % 256), 0};
    }
    if (colours == Colours::Palette && bits == 1) palette[0] = {0, 0, 255, 0}, palette[1] = {255, 0, 0, 0};
  }
  for (int y = 0; y < H; ++y) {
    BYTE *line = FreeImage_GetScanLine(dib, y);
    for (int x = 0; x < W; ++x) {
      const unsigned v = unsigned(x * 7 + y * 3 + x * y);
      if (bits < 8) {
        const int shift = 8 - bits - x * bits % 8;
        line[x * bits / 8] = BYTE((line[x * bits / 8] & ~(((1 << bits) - 1) << shift)) | (v % (1u << bits)) << shift);
      } else if (bits == 8) {
        line[x] = BYTE(v * 29);
      } else if (bits == 16 && colours == Colours::Grey) {
        reinterpret_cast<WORD *>(line)[x] = WORD(v * 4099);
      } else if (bits == 16) {
        reinterpret_cast<WORD *>(line)[x] = WORD((v & 1 ? 0xF800 : 0) | (v & 2 ? 0x07E0 : 0) | (v & 4 ? 0x001F : 0));
      } else {
        for (int c = 0; c < 3; ++c) line[3 * x + c] = BYTE(v * 31 + 80 * c);
      }
    }
  }
  FreeImage_SetDotsPerMeterX(dib, 7874);
  FreeImage_SetDotsPerMeterY(dib, 3937);
  return dib;
}

// ImageMagick's pixels of a file as RGBA of `depth` bits (16 unless given),
// turned clockwise by `clockwise` degrees first.
std::vector<unsigned char> magickPixels(const std::string &file, int clockwise, const std::string &scratch,
                                        int depth = 16) {
  std::string log;
  EXPECT_EQ(run("convert " + quote(file) + " -rotate " + std::to_string(clockwise) + " -depth " +
                std::to_string(depth) + " rgba:" + quote(scratch), &log),
            0)
      << log;
  return testutil::readFile(scratch);
}

// ImageMagick's palette of a file (its colour map, entry by entry), its
// image type, depth, whether it has alpha, and its resolution as "x y".
struct MagickColours {
  QStringList palette;
  QString type, depth, alpha, resolution;
};
MagickColours magickColours(const std::string &file) {
  MagickColours c;
  std::string text;
  EXPECT_EQ(run("identify -verbose " + quote(file), &text), 0) << text;
  bool inMap = false;
  for (const QString &line : qs(text).split(QLatin1Char('\n'))) {
    if (inMap && QRegularExpression(QStringLiteral("^\\s+\\d+: \\(")).match(line).hasMatch())
      c.palette << line.trimmed();
    else
      inMap = line.trimmed() == QLatin1String("Colormap:");
  }
  EXPECT_EQ(run("identify -format '%[type] %z %A %x %y' " + quote(file), &text), 0) << text;
  const QStringList parts = qs(text).split(QLatin1Char(' '));
  c.type = parts.value(0);
  c.depth = parts.value(1);
  c.alpha = parts.value(2);
  c.resolution = parts.mid(3).join(QLatin1Char(' '));
  return c;
}

}  // namespace

// Quarter and half turns of the batch rotation (the page edits turn through
// the same function) keep a page's pixels, alpha, depth and palette, and turn
// its resolution with it: compared with ImageMagick turning the page file
// itself.
TEST_F(ExportTest, TurnsKeepEveryDepthAndPalette) {
  const struct {
    int bits;
    Colours colours;
  } depths[] = {{1, Colours::Grey}, {1, Colours::Palette}, {4, Colours::Grey}, {4, Colours::Palette},
                {8, Colours::Grey}, {8, Colours::Palette}, {16, Colours::Grey}, {16, Colours::Rgb},
                {24, Colours::Rgb}};
  const struct {
    FREE_IMAGE_FORMAT fif;
    const char *extension;
  } formats[] = {{FIF_BMP, "bmp"}, {FIF_PNG, "png"}, {FIF_TIFF, "tif"}};
  std::vector<std::string> sources;
  for (const auto &format : formats)
    for (const auto &depth : depths) {
      // 16-bit colour is a BMP's, 16-bit grey a PNG's or TIFF's.
      if (depth.bits == 16 && (format.fif == FIF_BMP) != (depth.colours == Colours::Rgb)) continue;
      const std::string name = std::to_string(depth.bits) + (depth.colours == Colours::Grey ? "-grey." : "-colour.") +
                               format.extension;
      FIBITMAP *dib = depthPage(depth.bits, depth.colours);
      ASSERT_TRUE(FreeImage_Save(format.fif, dib, (dir / name).c_str(), 0)) << name;
      FreeImage_Unload(dib);
      sources.push_back(name);
    }
  // Pages with alpha made by ImageMagick: a 32-bit BMP (124-byte header, bit
  // fields with an alpha mask), RGBA TIFFs of 8 and 16 bits a sample, grey
  // ones with alpha (which come back as colour with alpha, of the same grey),
  // one with associated (premultiplied) alpha, which comes back unassociated
  // (its colours divided back out, compared at the 8 bits a turned file
  // holds, within the 1 that the division's rounding may give); and a 2-bit
  // grey TIFF, which may come back at 8 bits with the same levels (its pixels
  // alone compared).
  const std::string alpha = "-size 11x6 gradient:red-blue \\( -size 6x11 gradient:white-black -rotate 90 \\) "
                            "-alpha off -compose copy_opacity -composite -density 200x100 -units PixelsPerInch ";
  const struct {
    const char *name;
    std::string options, check;  // the check: a shell test of the file made
  } magick[] = {
      {"32-alpha.bmp", alpha + "-depth 8 -type TrueColorAlpha",
       // header size 124, 11 x 6 pixels, 1 plane, 32 bits, bit fields
       "test \"$(od -An -tx1 -j14 -N20 F | tr -d ' \\n')\" = 7c0000000b000000060000000100200003000000"},
      {"rgba-8.tif", alpha + "-depth 8", "tiffinfo F | grep -q 'Extra Samples: 1<unassoc-alpha>'"},
      {"rgba-associated.tif", alpha + "-depth 8 -define tiff:alpha=associated",
       "tiffinfo F | grep -q 'Extra Samples: 1<assoc-alpha>'"},
      {"rgba-16.tif", alpha + "-depth 16", "tiffinfo F | grep -q 'Bits/Sample: 16'"},
      {"grey-alpha-8.tif", alpha + "-colorspace Gray -depth 8", "tiffinfo F | grep -q 'Samples/Pixel: 2'"},
      {"grey-alpha-16.tif", alpha + "-colorspace Gray -depth 16", "tiffinfo F | grep -q 'Samples/Pixel: 2'"},
      {"2-grey.tif", "-size 11x6 gradient: -depth 2", "tiffinfo F | grep -q 'Bits/Sample: 2'"},
  };
  for (const auto &m : magick) {
    const std::string file = dir / m.name;
    std::string log;
    ASSERT_EQ(run("convert " + m.options + " " + quote(file), &log), 0) << log;
    QString check = qs(m.check);
    check.replace(QLatin1Char('F'), qs(quote(file)));
    ASSERT_EQ(run(ss(check), &log), 0) << m.name << " " << log;
    sources.push_back(m.name);
  }
  const std::string pixelsOnly = "2-grey.tif", eightBits = "rgba-associated.tif";
  std::vector<MagickColours> wants;
  for (const std::string &source : sources)
    wants.push_back(source == pixelsOnly ? MagickColours{} : magickColours(dir / source));
  for (const int angle : {90, 180, 270}) {
    SCOPED_TRACE(angle);
    qDeleteAll(items);
    items.clear();
    for (size_t i = 0; i < sources.size(); ++i) {
      addPage(int(i) + 1, sources[i], {FIF_BMP, 0, 0, 24, 0}, -1);
      QFile::remove(pagePath(int(i)));
      ASSERT_TRUE(QFile::copy(qs(dir / sources[i]), pagePath(int(i))));
    }
    const Report turned = rotateItems(angle);
    EXPECT_EQ(turned.end, 0) << ss(turned.errors.join('\n'));
    for (size_t i = 0; i < sources.size(); ++i) {
      SCOPED_TRACE(sources[i]);
      const std::string source = dir / sources[i], page = ss(pagePath(int(i)));
      if (sources[i] == eightBits) {
        const auto got = magickPixels(page, 0, dir / "turned.rgba", 8),
                   want = magickPixels(source, 360 - angle, dir / "want.rgba", 8);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) EXPECT_LE(std::abs(got[k] - want[k]), 1) << "byte " << k;
      } else {
        EXPECT_EQ(magickPixels(page, 0, dir / "turned.rgba"), magickPixels(source, 360 - angle, dir / "want.rgba"));
      }
      if (sources[i] == pixelsOnly) continue;
      const MagickColours &want = wants[i], got = magickColours(page);
      EXPECT_EQ(got.palette, want.palette);
      EXPECT_EQ(got.type, want.type);
      EXPECT_EQ(got.depth, want.depth);
      EXPECT_EQ(got.alpha, want.alpha);
      const QStringList xy = want.resolution.split(QLatin1Char(' '));
      EXPECT_EQ(got.resolution, angle == 180 ? want.resolution : xy.value(1) + QLatin1Char(' ') + xy.value(0));
    }
  }
}

// The output path is one of the pages: refused before anything is written,
// the page left whole.
TEST_F(ExportTest, APageAtTheOutputPathIsRefused) {
  for (int i = 1; i <= 3; ++i) addPage(i, "p" + std::to_string(i) + ".jpg", {FIF_JPEG, 60, 40, 24, 100});
  const QString base = out + QStringLiteral("/结果");
  for (const char *kind : kAllKinds) {
    SCOPED_TRACE(kind);
    const QString file = base + QLatin1String(extensionOf(kind));
    ASSERT_TRUE(QFile::copy(pagePath(1), file));
    const QString saved = pagePath(1);
    items[1]->setData(Qt::ToolTipRole, file);
    const auto before = testutil::readFile(ss(file));
    const Report r = exportAs(QString::fromUtf8(kind), base);
    EXPECT_EQ(r.end, -2);
    ASSERT_EQ(r.errors.size(), 1);
    EXPECT_TRUE(r.errors[0].contains(QStringLiteral("输出文件不能是要导出的页面"))) << ss(r.errors[0]);
    EXPECT_EQ(testutil::readFile(ss(file)), before);
    EXPECT_EQ(everything(out), QStringList{QFileInfo(file).fileName()});
    items[1]->setData(Qt::ToolTipRole, saved);
    QFile::remove(file);
  }
}

// FreeImage reports no failed write of a TIFF: the export still fails.
TEST_F(ExportTest, FullDiskFailsAndLeavesNothing) {
  const QString full = qs(dir / "full");
  QDir().mkpath(full);
  const ScopedMount fullMount("tmpfs", ss(full), "tmpfs", 0, "size=1m");
  ASSERT_TRUE(fullMount.mounted()) << "needs a private mount namespace (private-mount.sh)";
  // Noise, which no writer can compress below the room there is.
  for (int i = 1; i <= 3; ++i) {
    addPage(i, "big" + std::to_string(i) + ".bmp", {FIF_BMP, 0, 0, 24, 100});
    FIBITMAP *noise = FreeImage_Allocate(800, 600, 24);
    unsigned state = 12345u * i;
    for (int y = 0; y < 600; ++y) {
      BYTE *line = FreeImage_GetScanLine(noise, y);
      for (int x = 0; x < 800 * 3; ++x) line[x] = static_cast<BYTE>((state = state * 1103515245u + 12345u) >> 24);
    }
    ASSERT_TRUE(FreeImage_Save(FIF_BMP, noise, ss(pagePath(i - 1)).c_str(), 0));
    FreeImage_Unload(noise);
  }
  const auto exportAll = [&] {
    for (const char *kind : kAllKinds) {
      SCOPED_TRACE(kind);
      const Report r = exportAs(QString::fromUtf8(kind), full + QStringLiteral("/big"));
      EXPECT_EQ(r.end, -2);
      ASSERT_EQ(r.errors.size(), 1);
      EXPECT_TRUE(r.errors[0].contains(QStringLiteral("big") + QLatin1String(extensionOf(kind)))) << ss(r.errors[0]);
      // The file could not be written, not its pages: none is named. Said in
      // the program's words whichever writer failed.
      for (int i = 1; i <= 3; ++i) EXPECT_FALSE(r.errors[0].contains(QStringLiteral("big%1.bmp").arg(i))) << ss(r.errors[0]);
      EXPECT_TRUE(r.errors[0].contains(QStringLiteral("无法写入文件：磁盘空间不足"))) << ss(r.errors[0]);
      EXPECT_FALSE(r.errors[0].contains(QStringLiteral("cannot"))) << ss(r.errors[0]);
      EXPECT_TRUE(everything(full).isEmpty()) << ss(everything(full).join(' '));
    }
  };
  exportAll();
  // The same words where the system's own would come in GB18030.
  const Gb18030Locale chinese(dir.path());
  if (!chinese.skipReason().empty()) GTEST_SKIP() << chinese.skipReason();
  exportAll();
}

// A name the drive refuses is named with the characters it refuses, and
// nothing is left there.
TEST_F(ExportTest, ANameTheDriveRefusesIsNamed) {
  const FatImage fat(dir.path());
  if (!fat.skipReason().empty()) GTEST_SKIP() << fat.skipReason();
  addPage(1, "p.jpg", {FIF_JPEG, 40, 30, 24, 100});
  const QString folder = qs(fat.path());
  const struct {
    const char *kind, *stem, *message;
  } cases[] = {{kOfd, "x:y", "磁盘不接受文件名“x:y.ofd”中的字符：:"},
               {kPdf, "x?y", "磁盘不接受文件名“x?y.pdf”中的字符：?"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    const Report r = exportAs(QString::fromUtf8(c.kind), folder + '/' + QString::fromUtf8(c.stem));
    EXPECT_EQ(r.end, -2);
    ASSERT_EQ(r.errors.size(), 1);
    EXPECT_TRUE(r.errors[0].contains(QString::fromUtf8(c.message))) << ss(r.errors[0]);
    EXPECT_TRUE(everything(folder).isEmpty()) << ss(everything(folder).join(' '));
  }
}

namespace {

// The documents each path writes: an export of a kind, a composition after a
// scan (a new name in its folder) and command-line OFD mode (the path given).
enum class Via { ExportPdf, ExportOfd, ExportTiff, ComposePdf, ComposeOfd, CommandLine };
const char *nameOf(Via via) {
  static const char *const names[] = {"export pdf", "export ofd", "export tiff",
                                      "compose pdf", "compose ofd", "command line"};
  return names[static_cast<int>(via)];
}

}  // namespace

// Why a document could not be written, said once and truly through each path:
// a file that exists is never blamed on its name, and a cause is the failing
// call's. The file at the path and the folder are left as they were. A drive
// that keeps no modes takes a document over a file all the same, and the
// file replaced lends its owner-only mode.
TEST_F(ExportTest, SaveFailuresSayWhatFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the rows act as another user (uid 65534) and as root";
  addPage(1, "p.jpg", {FIF_JPEG, 40, 30, 24, 100});
  const QStringList files{pagePath(0)};
  // The rows' folders: the ordinary user reaches them and the pages.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const QString shared = qs(dir / "shared");
  QDir().mkpath(shared);
  ASSERT_EQ(::chmod(ss(shared).c_str(), 01777), 0);
  enum Fault { OtherUsersFile, WriteEperm, WriteEio, AFolder, FchmodEperm, FchmodEnosys };
  const struct {
    Fault fault;
    std::vector<Via> via;
    const char *words;  // null: written
  } rows[] = {
      // A replace in a sticky folder over root's file: the rename's EPERM.
      {OtherUsersFile, {Via::ExportPdf, Via::ExportOfd, Via::ExportTiff, Via::CommandLine}, "无法写入文件：没有写入权限"},
      // FreeImage writes TIFF through stdio, out of the seam's reach.
      {WriteEperm, {Via::ExportPdf, Via::ExportOfd, Via::ComposePdf, Via::ComposeOfd, Via::CommandLine},
       "无法写入文件：没有写入权限"},
      {WriteEio, {Via::ExportPdf, Via::ExportOfd, Via::ComposePdf, Via::ComposeOfd, Via::CommandLine},
       "无法写入文件：文件写入出错"},
      {AFolder, {Via::ExportPdf, Via::ExportOfd, Via::ExportTiff, Via::CommandLine}, "“doc.%1”是文件夹，不是文件"},
      {FchmodEperm, {Via::ExportPdf, Via::ExportOfd, Via::CommandLine}, nullptr},
      {FchmodEnosys, {Via::ExportPdf, Via::ExportOfd, Via::CommandLine}, nullptr},
  };
  for (const auto &row : rows) {
    for (const Via via : row.via) {
      const bool pdf = via == Via::ExportPdf || via == Via::ComposePdf;
      const QString ext = pdf ? QStringLiteral("pdf") : via == Via::ExportTiff ? QStringLiteral("tiff") : QStringLiteral("ofd");
      SCOPED_TRACE(std::string(nameOf(via)) + ", fault " + std::to_string(row.fault));
      const QString folder = row.fault == OtherUsersFile ? shared : out;
      const QString target = folder + QStringLiteral("/doc.") + ext;
      if (row.fault == AFolder) QDir().mkpath(target);
      if (row.fault == OtherUsersFile) testutil::writeText(ss(target), "root's");
      const bool fchmodFails = row.fault == FchmodEperm || row.fault == FchmodEnosys;
      if (fchmodFails) {
        testutil::writeText(ss(target), "old");
        ASSERT_EQ(::chmod(ss(target).c_str(), 0600), 0);
        failingwrite::failFchmod(row.fault == FchmodEperm ? EPERM : ENOSYS);
      }
      const QStringList before = everything(folder);
      if (row.fault == WriteEperm || row.fault == WriteEio) failingwrite::arm(ss(folder), row.fault == WriteEperm ? EPERM : EIO);
      QStringList errors;
      {
        std::unique_ptr<AsNobody> nobody;
        if (row.fault == OtherUsersFile) nobody = std::make_unique<AsNobody>();
        ASSERT_TRUE(!nobody || nobody->on());
        if (via == Via::ExportPdf || via == Via::ExportOfd || via == Via::ExportTiff) {
          const char *kind = via == Via::ExportPdf ? kPdf : via == Via::ExportOfd ? kOfd : kTiff;
          const Report r = exportAs(QString::fromUtf8(kind), folder + QStringLiteral("/doc"));
          EXPECT_EQ(r.end, row.words ? -2 : 0);
          errors = r.errors;
        } else {
          QByteArray path = target.toUtf8();
          char name[] = "scanapp", first[] = "x";
          char *argv[] = {name, first, path.data(), nullptr};
          parseCommandLine(via == Via::CommandLine ? 3 : 1, argv);
          CScan scan;
          QObject::connect(&scan, &CScan::progress_convert_error, [&](QString e) { errors << e; });
          const QByteArray at = folder.toUtf8();
          EXPECT_EQ(pdf ? scan.SaveImageFileAsPdf1(files, at.constData()) : scan.SaveImageFileAsofd(files, at.constData()),
                    row.words ? -2 : -1);
          parseCommandLine(1, argv);
        }
      }
      const int failedWrites = failingwrite::disarm();
      EXPECT_EQ(failedWrites > 0, row.fault == WriteEperm || row.fault == WriteEio);
      const int failedModes = failingwrite::fchmodFailures();
      failingwrite::failFchmod(0);
      if (!row.words) {
        EXPECT_GT(failedModes, 0);
        EXPECT_TRUE(errors.isEmpty()) << ss(errors.join('\n'));
        EXPECT_NE(testutil::readFile(ss(target)), std::vector<unsigned char>({'o', 'l', 'd'}));
        EXPECT_GT(QFileInfo(target).size(), 100);
        struct stat st {};
        EXPECT_EQ(::stat(ss(target).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(everything(folder), before);
        QFile::remove(target);
        continue;
      }
      ASSERT_EQ(errors.size(), 1);
      QString words = QString::fromUtf8(row.words);
      if (row.fault == AFolder) words = words.arg(ext);
      EXPECT_TRUE(errors[0].contains(words)) << ss(errors[0]);
      // Each cause once; the name never blamed; no system text.
      EXPECT_FALSE(errors[0].contains(QStringLiteral("磁盘不接受"))) << ss(errors[0]);
      EXPECT_FALSE(errors[0].contains(QStringLiteral("文件保存失败"))) << ss(errors[0]);
      EXPECT_FALSE(errors[0].contains(QRegularExpression(QStringLiteral("[A-Za-z]{2,} [A-Za-z]")))) << ss(errors[0]);
      EXPECT_EQ(everything(folder), before);
      if (row.fault == OtherUsersFile) {
        EXPECT_EQ(testutil::readFile(ss(target)), std::vector<unsigned char>({'r', 'o', 'o', 't', '\'', 's'}));
      }
      EXPECT_EQ(QFileInfo(target).isDir(), row.fault == AFolder);
      QDir(target).removeRecursively();
      QFile::remove(target);
    }
  }
}

// A batch turn that cannot write its page says why, and leaves the page as
// it was.
TEST_F(ExportTest, TurnInAFullFolderNamesTheCause) {
  const ScopedMount fullMount("tmpfs", ss(pages), "tmpfs", 0, "size=1m");
  ASSERT_TRUE(fullMount.mounted()) << "needs a private mount namespace (private-mount.sh)";
  // 600,000 bytes of pixels: the page fits, its turned copy beside it does not.
  addPage(1, "wide.bmp", {FIF_BMP, 400, 500, 24, 0});
  const auto before = testutil::readFile(ss(pagePath(0)));
  const Report turned = rotateItems(90);
  EXPECT_EQ(turned.end, -3);
  ASSERT_EQ(turned.errors.size(), 1);
  EXPECT_TRUE(turned.errors[0].contains(QStringLiteral("wide.bmp：文件保存失败：磁盘空间不足"))) << ss(turned.errors[0]);
  EXPECT_EQ(testutil::readFile(ss(pagePath(0))), before);
  EXPECT_EQ(everything(pages), QStringList{QStringLiteral("wide.bmp")});
}

// A page written over in place before each read an export makes of it, in
// turn (its time set into the past first): every kind of export takes it or
// leaves it out saying that it changed while it was read.
TEST_F(ExportTest, APageChangedWhileItIsReadSaysSo) {
  const std::string dirPages = ss(pages), page = dirPages + "/page.jpg";
  testutil::writeImage(dirPages + "/other.jpg", {FIF_JPEG, 90, 60, 24, 100});
  const auto other = testutil::readFile(dirPages + "/other.jpg");
  addPage(1, "page.jpg", {FIF_JPEG, 60, 40, 24, 100});
  const auto before = testutil::readFile(page);
  for (const char *kind : kAllKinds) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(kind) + ", rewritten before read " + std::to_string(n));
      testutil::writeFile(page, before);
      const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), past, 0), 0);
      rewriteonread::rewriteBeforeRead(page, other, n, true);
      const Report r = exportAs(QString::fromUtf8(kind), out + QStringLiteral("/changed"));
      const bool rewritten = rewriteonread::rewritten();
      for (const QString &error : r.errors)
        EXPECT_TRUE(error.contains(QStringLiteral("page.jpg：无法读取图像：文件在读取时被改动，请先停止写入它的程序")))
            << ss(error);
      QFile::remove(out + QStringLiteral("/changed") + QLatin1String(extensionOf(kind)));
      if (!rewritten) {
        EXPECT_EQ(r.end, 0) << ss(r.errors.join('\n'));
        break;
      }
      ASSERT_LT(n, 1000);
    }
  }
}

// Each page left out says why in the user's words, the same in every kind
// of export that reads it (the PDF writer takes only JPEG and BMP pages) and
// in a batch rotation, which leaves the page as it was.
TEST_F(ExportTest, EveryLeftOutPageSaysWhy) {
  const std::string dirPages = ss(pages);
  testutil::writeImage(dirPages + "/good.jpg", {FIF_JPEG, 60, 40, 24, 100});
  const auto good = testutil::readFile(dirPages + "/good.jpg");
  testutil::writeFile(dirPages + "/cut.jpg", std::vector<unsigned char>(good.begin(), good.begin() + good.size() * 2 / 3));
  testutil::writeText(dirPages + "/text.jpg", "not a picture\n");
  testutil::writeFile(dirPages + "/no-data.tif", testutil::tiffBytes(20000, 20000, 1, 8, 1, 0));
  // ImageMagick writes it, then fails on a tag its libtiff lacks.
  run("convert -size 8x8 gradient: -define quantum:format=floating-point -depth 32 " + quote(dirPages + "/float.tif"));
  ASSERT_EQ(run("tiffinfo " + quote(dirPages + "/float.tif") + " 2>/dev/null | grep -q 'IEEE floating point'"), 0);
  testutil::writeImage(dirPages + "/good.png", {FIF_PNG, 40, 30, 24, 300});
  auto badCrc = testutil::readFile(dirPages + "/good.png");
  badCrc[29] ^= 1;  // the IHDR chunk's CRC
  testutil::writeFile(dirPages + "/bad-crc.png", badCrc);
  testutil::writeText(dirPages + "/empty.jpg", "");
  const QString noPdf = QStringLiteral("PDF不支持");
  const struct {
    const char *name;
    QString reason;  // OFD and TIFF
    QString pdf;
  } rows[] = {
      {"cut.jpg", QStringLiteral("无法读取图像：JPEG 图像不完整"), QStringLiteral("无法读取图像：JPEG 图像不完整")},
      {"text.jpg", QStringLiteral("不是可识别的图像文件"), QStringLiteral("不是可识别的图像文件")},
      {"no-data.tif", QStringLiteral("无法读取图像：TIFF 图像不完整"), noPdf},
      {"float.tif", QStringLiteral("无法读取图像：不支持此类 TIFF 图像"), noPdf},
      {"bad-crc.png", QStringLiteral("无法读取图像：PNG 图像已损坏"), noPdf},
      {"empty.jpg", QStringLiteral("无法读取图像：文件为空"), QStringLiteral("无法读取图像：文件为空")},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    qDeleteAll(items);
    items.clear();
    std::remove(pagedb::databasePath().c_str());
    addPage(1, "good.jpg", {FIF_JPEG, 0, 0, 24, 0});
    addPage(2, row.name, {FIF_JPEG, 0, 0, 24, 0});
    for (const char *kind : kAllKinds) {
      SCOPED_TRACE(kind);
      const Report r = exportAs(QString::fromUtf8(kind), out + QStringLiteral("/why"));
      EXPECT_EQ(r.end, -3);
      ASSERT_EQ(r.errors.size(), 1);
      const QString &reason = kind == kPdf ? row.pdf : row.reason;
      EXPECT_TRUE(r.errors[0].contains(QLatin1String(row.name)) && r.errors[0].contains(reason)) << ss(r.errors[0]);
      QFile::remove(out + QStringLiteral("/why") + QLatin1String(extensionOf(kind)));
    }
    const auto before = testutil::readFile(ss(pagePath(1)));
    const Report turned = rotateItems(90);
    EXPECT_EQ(turned.end, -3);
    ASSERT_EQ(turned.errors.size(), 1);
    EXPECT_TRUE(turned.errors[0].contains(QLatin1String(row.name)) && turned.errors[0].contains(row.reason))
        << ss(turned.errors[0]);
    EXPECT_FALSE(turned.errors[0].contains(QStringLiteral("good.jpg"))) << ss(turned.errors[0]);
    EXPECT_EQ(testutil::readFile(ss(pagePath(1))), before);
  }
}

TEST_F(ExportTest, UnknownKindWritesNothing) {
  addPage(1, "p1.jpg", {FIF_JPEG, 20, 20, 8, 72});
  const Report r = exportAs(QStringLiteral("png多页"), out + QStringLiteral("/x"));
  EXPECT_EQ(r.end, -2);
  ASSERT_EQ(r.errors.size(), 1);
  EXPECT_TRUE(r.errors[0].contains(QStringLiteral("png多页")));
  EXPECT_EQ(r.events.first(), QStringLiteral("show 1 1"));
  EXPECT_TRUE(everything(out).isEmpty());
}

// The test runs under LANG=C, where no Chinese locale exists.
TEST_F(ExportTest, ChinesePathsUnderTheCLocale) {
  const QString folder = out + QStringLiteral("/扫描结果");
  QDir().mkpath(folder);
  addPage(1, "第一页.jpg", {FIF_JPEG, 50, 40, 24, 100});
  addPage(2, "第二页.bmp", {FIF_BMP, 40, 50, 24, 100});
  for (const char *kind : kAllKinds) {
    SCOPED_TRACE(kind);
    const Report r = exportAs(QString::fromUtf8(kind), folder + QStringLiteral("/文档"), 0);
    EXPECT_EQ(r.end, 0) << ss(r.errors.join('\n'));
    const QString file = folder + QStringLiteral("/文档") + QLatin1String(extensionOf(kind));
    EXPECT_EQ(pageCount(kind, ss(file), dir / "x"), 2);
    EXPECT_EQ(r.names, (QStringList{QStringLiteral("第一页.jpg"), QStringLiteral("第二页.bmp")}));
  }
}

// 81 Chinese characters and the extension: 247 bytes or more, a legal name
// whose whole self no temporary name beside it can carry.
TEST_F(ExportTest, LongOutputNamesAreWritten) {
  addPage(1, "p1.jpg", {FIF_JPEG, 50, 40, 24, 100});
  const QString stem = QString(81, QChar(0x6587));
  for (const char *kind : kAllKinds) {
    SCOPED_TRACE(kind);
    const QString name = stem + QLatin1String(extensionOf(kind));
    const Report r = exportAs(QString::fromUtf8(kind), out + QLatin1Char('/') + stem, 0);
    EXPECT_EQ(r.end, 0) << ss(r.errors.join('\n'));
    EXPECT_EQ(everything(out), QStringList{name});
    EXPECT_EQ(pageCount(kind, ss(out + QLatin1Char('/') + name), dir / "x"), 1);
    QFile::remove(out + QLatin1Char('/') + name);
  }
}

// An output path of the system's largest, each name within its own limit:
// the writers' temporary file beside it has a longer name, made relative to
// the folder.
TEST_F(ExportTest, OutputPathsUpToTheSystemLimitAreWritten) {
  addPage(1, "p1.jpg", {FIF_JPEG, 50, 40, 24, 100});
  for (const char *kind : {kOfd, kPdf}) {
    SCOPED_TRACE(kind);
    const QString name = QStringLiteral("doc") + QLatin1String(extensionOf(kind));
    // Folders of 200 bytes, the last one taking what is left of 4,095.
    QString folder = out + QStringLiteral("/long");
    for (int left = 4095 - folder.size() - 1 - name.size(); left > 0;) {
      const int step = left > 256 ? 201 : left;
      folder += QLatin1Char('/') + QString(step - 1, QLatin1Char('d'));
      left -= step;
    }
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(QFile::encodeName(folder + QLatin1Char('/') + name).size(), 4095);
    const Report r = exportAs(QString::fromUtf8(kind), folder + QStringLiteral("/doc"), 0);
    EXPECT_EQ(r.end, 0) << ss(r.errors.join('\n'));
    EXPECT_EQ(everything(folder), QStringList{name});
    EXPECT_EQ(pageCount(kind, ss(folder + QLatin1Char('/') + name), dir / "x"), 1);
    QDir(out + QStringLiteral("/long")).removeRecursively();
  }
}

TEST_F(ExportTest, AnExistingFileSurvivesCancelAndFailure) {
  for (int i = 1; i <= 5; ++i) addPage(i, "p" + std::to_string(i) + ".jpg", {FIF_JPEG, 60, 40, 24, 100});
  for (const char *kind : kAllKinds) {
    SCOPED_TRACE(kind);
    const QString file = out + QStringLiteral("/old") + QLatin1String(extensionOf(kind));
    testutil::writeText(ss(file), "the old file");
    // During page 2 of 5: the page is finished, then the export stops.
    const Report cancelled = exportAs(QString::fromUtf8(kind), out + QStringLiteral("/old"), 1,
                                      [calls = 0](SelFormatOutput &t, int) mutable {
                                        if (++calls == 3) t.cancel_convert();
                                      });
    EXPECT_EQ(cancelled.end, -1) << ss(cancelled.events.join('|'));
    EXPECT_EQ(cancelled.indexes, (QList<int>{0, 1, 1, 2}));
    EXPECT_TRUE(cancelled.errors.isEmpty());
    EXPECT_EQ(everything(out), QStringList{QFileInfo(file).fileName()});
    EXPECT_EQ(QFile(file).size(), 12);

    // A failure: no page can be read.
    for (int i = 0; i < 5; ++i) QFile::rename(pagePath(i), pagePath(i) + QStringLiteral(".gone"));
    const Report failed = exportAs(QString::fromUtf8(kind), out + QStringLiteral("/old"));
    EXPECT_EQ(failed.end, -2);
    EXPECT_EQ(everything(out), QStringList{QFileInfo(file).fileName()});
    EXPECT_EQ(QFile(file).size(), 12);
    for (int i = 0; i < 5; ++i) QFile::rename(pagePath(i) + QStringLiteral(".gone"), pagePath(i));

    // A cancel from before the job was taken does not reach it.
    thread->cancel_convert();
    EXPECT_EQ(exportAs(QString::fromUtf8(kind), out + QStringLiteral("/old")).end, 0);
    EXPECT_EQ(pageCount(kind, ss(file), dir / "x"), 5);
    QFile::remove(file);
  }
}

TEST_F(ExportTest, StopEndsAnIdleThreadAtOnceAndABusyOneAfterItsExport) {
  QSignalSpy finished(thread.get(), &QThread::finished);
  thread->stop();
  ASSERT_TRUE(thread->wait(10000));
  EXPECT_EQ(finished.count(), 1);

  thread = std::make_unique<SelFormatOutput>();
  thread->start();
  for (int i = 1; i <= 3; ++i) addPage(i, "p" + std::to_string(i) + ".jpg", {FIF_JPEG, 60, 40, 24, 100});
  const Report r = exportAs(QString::fromUtf8(kPdf), out + QStringLiteral("/busy"), 1, [](SelFormatOutput &t, int i) {
    if (i == 0) t.stop();
  });
  EXPECT_EQ(r.end, 0);
  ASSERT_TRUE(thread->wait(10000));
  EXPECT_EQ(pageCount(kPdf, ss(out) + "/busy.pdf", ""), 3);
}

namespace {

// The process's umask while one lives (the export thread shares it).
class ScopedUmask {
public:
  explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_old); }

private:
  mode_t m_old;
};

gid_t staffGid() {
  const group *staff = ::getgrnam("staff");
  return staff ? staff->gr_gid : 50;
}

}  // namespace

// A TIFF export over a file ends with that file's group and mode, never more
// open; to a new path it has the umask's mode; where the drive keeps no
// modes, the result over a file stays owner-only.
TEST_F(ExportTest, TiffTakesTheReplacedFilesGroupAndMode) {
  const ScopedUmask mask(022);
  addPage(1, "p.jpg", {FIF_JPEG, 40, 30, 24, 100});
  const bool root = ::geteuid() == 0;
  const struct {
    int before;  // the old file's mode; -1: none
    bool staff;  // the old file is root:staff (as root)
    int fchmodErrno;
    mode_t after;
  } rows[] = {{0600, false, 0, 0600}, {0444, false, 0, 0444}, {0644, false, 0, 0644}, {0640, true, 0, 0640},
              {-1, false, 0, 0644},   {0644, false, EPERM, 0600}};
  const QString file = out + QStringLiteral("/doc.tiff");
  for (const auto &row : rows) {
    SCOPED_TRACE("mode " + std::to_string(row.before) + (row.staff ? ", root:staff" : "") + ", fchmod errno " +
                 std::to_string(row.fchmodErrno));
    if (row.staff && !root) continue;
    if (row.before >= 0) {
      testutil::writeText(ss(file), "old");
      ASSERT_EQ(::chmod(ss(file).c_str(), static_cast<mode_t>(row.before)), 0);
      if (row.staff) {
        ASSERT_EQ(::chown(ss(file).c_str(), 0, staffGid()), 0);
      }
    }
    struct stat old {};
    if (row.before >= 0) {
      ASSERT_EQ(::stat(ss(file).c_str(), &old), 0);
    }
    failingwrite::failFchmod(row.fchmodErrno);
    const Report r = exportAs(QString::fromUtf8(kTiff), out + QStringLiteral("/doc"));
    failingwrite::failFchmod(0);
    EXPECT_EQ(r.end, 0) << ss(r.errors.join('\n'));
    EXPECT_EQ(pageCount(kTiff, ss(file), ""), 1);
    struct stat st {};
    ASSERT_EQ(::stat(ss(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.after);
    EXPECT_EQ(st.st_gid, row.staff ? staffGid() : row.before >= 0 ? old.st_gid : ::getegid());
    EXPECT_EQ(everything(out), QStringList{QStringLiteral("doc.tiff")});
    QFile::remove(file);
  }
  if (!root) GTEST_SKIP() << "the root:staff row needs root";
}

// While a TIFF is exported over an owner-only file, every file made in its
// folder is owner-only when first seen, or lies in a folder only its owner
// may enter: FreeImage's cache and spool too.
TEST_F(ExportTest, TiffOverAnOwnerOnlyFileIsNeverOpenToOthers) {
  const ScopedUmask mask(022);
  for (int i = 1; i <= 3; ++i) addPage(i, "p" + std::to_string(i) + ".jpg", {FIF_JPEG, 60, 40, 24, 100});
  const QString file = out + QStringLiteral("/doc.tiff");
  testutil::writeText(ss(file), "old");
  ASSERT_EQ(::chmod(ss(file).c_str(), 0600), 0);
  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(events, 0);
  std::map<int, std::pair<std::string, bool>> folders;  // watch: path, only its owner may enter
  const auto watch = [&](const std::string &folder, bool closed) {
    const int w = ::inotify_add_watch(events, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    EXPECT_GE(w, 0) << folder;
    folders[w] = {folder, closed};
  };
  watch(ss(out), false);
  QStringList seen, open;
  // Each new entry as it is now, if it is still there.
  const auto look = [&] {
    alignas(inotify_event) char buffer[1 << 16];
    for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;)
      for (char *p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len) {
        const auto *e = reinterpret_cast<inotify_event *>(p);
        const auto &[folder, closed] = folders[e->wd];
        const std::string path = folder + "/" + e->name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        seen << QString::fromStdString(e->name);
        if (!closed && (st.st_mode & 077) != 0) open << QString::asprintf("%s %o", e->name, st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) watch(path, closed || (st.st_mode & 077) == 0);
      }
  };
  // On the export thread, while its files are open.
  const Report r = exportAs(QString::fromUtf8(kTiff), out + QStringLiteral("/doc"), 1,
                            [&](SelFormatOutput &, int) { look(); });
  look();
  ::close(events);
  EXPECT_EQ(r.end, 0) << ss(r.errors.join('\n'));
  EXPECT_TRUE(open.isEmpty()) << ss(open.join(' '));
  // The watch saw the export's files.
  EXPECT_TRUE(seen.contains(QStringLiteral("doc.tiff"))) << ss(seen.join(' '));
  EXPECT_GE(seen.size(), 2) << ss(seen.join(' '));
  EXPECT_EQ(pageCount(kTiff, ss(file), ""), 3);
}

// While a TIFF export runs, each of its own files beside the output holds
// its lock: another descriptor's is refused, so no other export's sweep
// takes them.
TEST_F(ExportTest, TiffExportsOwnFilesAreLockedWhileItRuns) {
  for (int i = 1; i <= 2; ++i) addPage(i, "p" + std::to_string(i) + ".jpg", {FIF_JPEG, 60, 40, 24, 100});
  const QStringList suffixes{QStringLiteral(".part"), QStringLiteral(".ficache"), QStringLiteral(".fispool")};
  QStringList seen, free;
  // On the export thread, while its files are open.
  const Report r = exportAs(QString::fromUtf8(kTiff), out + QStringLiteral("/doc"), 1, [&](SelFormatOutput &, int) {
    for (const QString &name : everything(out)) {
      if (std::none_of(suffixes.begin(), suffixes.end(), [&name](const QString &s) { return name.endsWith(s); }))
        continue;
      const int fd = ::open(ss(out + '/' + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      seen << name;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) free << name;
      ::close(fd);
    }
  });
  EXPECT_EQ(r.end, 0) << ss(r.errors.join('\n'));
  EXPECT_TRUE(free.isEmpty()) << ss(free.join(' '));
  for (const QString &suffix : suffixes)
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&suffix](const QString &name) { return name.endsWith(suffix); }))
        << ss(suffix) << " never seen: " << ss(seen.join(' '));
  EXPECT_EQ(everything(out), QStringList{QStringLiteral("doc.tiff")});
}

// What an export killed half-way left beside its file goes with the next
// export to that file; another file's, and one a running export holds, stay.
TEST_F(ExportTest, TiffExportTakesAKilledExportsLeftovers) {
  addPage(1, "p.jpg", {FIF_JPEG, 40, 30, 24, 100});
  const QStringList killed{".doc.tiff.k1lledxx.part", ".doc.tiff.k1lledxx.ficache", ".doc.tiff.k1lledxx.fispool"},
      kept{".other.tiff.k1lledxx.ficache", ".doc.tiff.runningx.ficache", ".doc.tiff.k1lledxx.fispool.x"};
  for (const QString &name : killed + kept) testutil::writeText(ss(out + '/' + name), "left");
  const int running = ::open(ss(out + '/' + kept[1]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(running, LOCK_EX), 0);
  const Report r = exportAs(QString::fromUtf8(kTiff), out + QStringLiteral("/doc"));
  ::close(running);
  EXPECT_EQ(r.end, 0) << ss(r.errors.join('\n'));
  QStringList left = kept + QStringList{QStringLiteral("doc.tiff")};
  left.sort();
  EXPECT_EQ(ss(everything(out).join(' ')), ss(left.join(' ')));
}
