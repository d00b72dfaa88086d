// The documents composed after a scan, with the composers called directly (no
// window): poppler and qpdf read the PDF files, unzip and xmllint the OFD
// packages.
#include "cscan.h"
#include "globals.h"
#include "Gb18030Locale.h"
#include "ScopedMount.h"
#include "scaner.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QXmlStreamReader>

#include <sys/mount.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

using testutil::quote;
using testutil::run;

namespace {

using Composer = int (CScan::*)(const QStringList &, const char *);

// Lets one test body run both composers; comparing the compose member with kPdf's tells the kinds
// apart.
struct Kind {
  const char *ext;
  Composer compose;
};
const Kind kPdf{"pdf", &CScan::SaveImageFileAsPdf1};
const Kind kOfd{"ofd", &CScan::SaveImageFileAsofd};

// Both directions go through UTF-8, so the Chinese folder and file names survive the conversion in
// any locale.
QString qs(const std::string &s) { return QString::fromStdString(s); }
std::string ss(const QString &s) { return s.toStdString(); }

// What one composition reported.
struct Report {
  // The composer's return value: -1 for a whole document but also for a cancelled run, -2 when no
  // document was written, -3 when one was written with pages left out. Since -1 has two meanings,
  // tests also look at the folder.
  int end = 0;
  QList<int> indexes;
  QStringList names;
  // Estimates in microseconds. A page that can't be read adds none, so this list can be shorter
  // than indexes.
  QList<int> remaining;
  QStringList titles;
  QStringList errors;
};

struct Page {
  std::string name;
  testutil::ImageSpec spec;
};

// Pages are announced in order, counted from 1, including those that later turn out to be
// unreadable. It therefore holds for failed runs as well, but not for cancelled ones.
void expectProgress(const Report &r, const QStringList &files) {
  QList<int> indexes;
  QStringList names;
  for (int i = 0; i < files.size(); ++i) {
    indexes << i + 1;
    names << QFileInfo(files[i]).fileName();
  }
  EXPECT_EQ(r.indexes, indexes);
  EXPECT_EQ(r.names, names);
}

// Each test gets a new folder with the scanned pages in one subfolder and the documents in
// another, so whatever is found in the output folder came from a composition or from the test
// itself. compose runs one composer to its end and returns what it reported; the other helpers
// then inspect the files it left.
class ComposeTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("SCANAPP_ROOT", (dir.path() + "/root").c_str(), 1);
    // OFD composition needs this folder: OfdUnavailableFailsWithItsReason removes it and gets -2.
    QDir().mkpath(appPath(kConfigFolder));
    pages = qs(dir / "pages");
    QDir().mkpath(pages);
    // Deeper than any fixed path buffer, with wide characters on the way.
    out = qs(dir.path());
    // A level adds 88 bytes in UTF-8 (slash, two characters of three bytes, hyphen, 80 letters),
    // 528 over the six levels, while a single name stays below Linux's limit of 255 bytes.
    for (int i = 0; i < 6; ++i) out += QStringLiteral("/输出-") + QString(80, QLatin1Char('a' + i));
    QDir().mkpath(out);
  }
  // The parsed command line outlives a test. Parsing one without arguments ends command-line OFD
  // mode, so the next test composes into its folder again.
  void TearDown() override {
    char name[] = "scanapp";
    char *argv[] = {name, nullptr};
    parseCommandLine(1, argv);
  }

  // Returns full paths in the order given, which is the page order of the document.
  QStringList writePages(const std::vector<Page> &list) {
    QStringList files;
    for (const Page &p : list) {
      testutil::writeImage(ss(pages) + "/" + p.name, p.spec);
      files << pages + QLatin1Char('/') + qs(p.name);
    }
    return files;
  }
  // Five small JPEG pages of different sizes and resolutions.
  QStringList fivePages() {
    // A spec reads format, width, height, bits per pixel and resolution. The sizes all differ, so
    // pages in the wrong order would show in the PDF page sizes.
    return writePages({{"p1.jpg", {FIF_JPEG, 120, 90, 24, 100}},
                       {"p2.jpg", {FIF_JPEG, 200, 100, 8, 200}},
                       {"p3.jpg", {FIF_JPEG, 90, 120, 24, 150}},
                       {"p4.jpg", {FIF_JPEG, 64, 64, 8, 72}},
                       {"p5.jpg", {FIF_JPEG, 150, 150, 24, 300}}});
  }

  // Runs on a new CScan, so a cancel or other state of one object can't reach the next
  // composition. onIndex is called with the number of the page about to be composed.
  Report compose(const Kind &kind, const QStringList &files, const QString &folder,
              const std::function<void(CScan &, int)> &onIndex = {}) {
    CScan scan;
    Report r;
    // Connected without a receiver object, the lambdas are called directly by the emit. onIndex
    // thus runs before the composer goes on with that page, which lets a test cancel or wait at a
    // chosen page.
    QObject::connect(&scan, &CScan::progress_convert_index, [&](int i) {
      r.indexes << i;
      if (onIndex) onIndex(scan, i);
    });
    QObject::connect(&scan, &CScan::progress_convert_imagename, [&](QString n) { r.names << n; });
    QObject::connect(&scan, &CScan::progress_convert_remaintime, [&](int us) { r.remaining << us; });
    QObject::connect(&scan, &CScan::progress_convert_opt, [&](QString t) { r.titles << t; });
    QObject::connect(&scan, &CScan::progress_convert_error, [&](QString e) { r.errors << e; });
    // The temporary byte array lives until the end of this statement, so the pointer stays valid
    // for the whole composition.
    r.end = (scan.*kind.compose)(files, folder.toUtf8().constData());
    return r;
  }

  // Documents of that kind in a folder, and every other file left there.
  static QStringList documents(const QString &folder, const char *ext) {
    return QDir(folder).entryList({QStringLiteral("*.") + QLatin1String(ext)}, QDir::Files, QDir::Name);
  }
  // Hidden entries are listed too, so a temporary file left behind under a dot name is noticed.
  static QStringList everything(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  }

  static int pdfPages(const QString &file) {
    std::string info;
    if (run("pdfinfo " + quote(ss(file)), &info) != 0) return -1;
    QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(qs(info));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
  }
  // Unpacks an OFD package; the number of its pages, -1 when it can't be read.
  int ofdPages(const QString &file, const std::string &into) {
    // With -o unzip replaces files without asking, but it removes none. Pages of a longer document
    // unpacked there earlier would still be counted, so a shorter one needs a fresh folder.
    if (run("unzip -q -o " + quote(ss(file)) + " -d " + quote(into)) != 0) return -1;
    return QDir(qs(into + "/Doc_0/Pages")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
  }
  // A composition that went well: one document named by its time stamp, every
  // page reported; its name.
  QString expectOneDocument(const Report &r, const QStringList &files, const char *ext) {
    EXPECT_EQ(r.end, -1);
    EXPECT_TRUE(r.errors.isEmpty()) << ss(r.errors.join('\n'));
    const QStringList docs = documents(out, ext);
    if (docs.size() != 1) {
      // The ASSERT macros can't be used in a function that returns a value. The failure is
      // recorded here and the empty name makes the caller stop.
      ADD_FAILURE() << ss(docs.join(' '));
      return {};
    }
    // No number after the stamp is accepted, so this helper suits a folder where the name was
    // still free.
    const QRegularExpression stamped(QStringLiteral("^\\d{8}-\\d{6}\\.") + QLatin1String(ext) + QLatin1Char('$'));
    EXPECT_TRUE(stamped.match(docs[0]).hasMatch()) << ss(docs[0]);
    // Nothing but the document may remain, which also rules out a leftover temporary file.
    EXPECT_EQ(everything(out), docs);
    EXPECT_EQ(r.titles, QStringList{QStringLiteral("正在合成 ") + docs[0]});
    expectProgress(r, files);
    EXPECT_EQ(r.remaining.size(), files.size());
    // After the last page no time is left, so the final estimate must be 0.
    EXPECT_TRUE(!r.remaining.isEmpty() && r.remaining.last() == 0);
    return docs[0];
  }
  int pagesOf(const Kind &kind, const QString &file) {
    // OFD packages share one unpacking folder within a test, so a caller must not count a shorter
    // document after a longer one.
    return kind.compose == kPdf.compose ? pdfPages(file) : ofdPages(file, dir / "unzipped");
  }

  testutil::TempDir dir;
  QString pages, out;
};

// Uses the same pattern as the documents' names, so a test can occupy a name before the composer
// picks it.
QString stampNow(int plusSeconds = 0) {
  return QDateTime::currentDateTime().addSecs(plusSeconds).toString(QStringLiteral("yyyyMMdd-hhmmss"));
}

// The image object of a page's Content.xml: its boundary and CTM as numbers.
struct Placement {
  std::vector<double> boundary, ctm;
};
// Both lists stay empty when the file can't be opened or holds no image object. Callers check the
// sizes before they index.
Placement placementOf(const std::string &contentXml) {
  QFile f(qs(contentXml));
  Placement p;
  if (!f.open(QIODevice::ReadOnly)) return p;
  QXmlStreamReader xml(&f);
  auto numbers = [](QStringRef text) {
    std::vector<double> v;
    for (const QString &part : text.toString().split(QLatin1Char(' '), Qt::SkipEmptyParts)) v.push_back(part.toDouble());
    return v;
  };
  // The name is compared without its namespace prefix. The loop also ends on malformed XML, since
  // the reader reports its end after an error.
  while (!xml.atEnd())
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("ImageObject")) {
      p.boundary = numbers(xml.attributes().value(QLatin1String("Boundary")));
      p.ctm = numbers(xml.attributes().value(QLatin1String("CTM")));
    }
  return p;
}


}  // namespace

TEST_F(ComposeTest, PdfOfFiveJpegPagesKeepsTheirBytesAndSizes) {
  const QStringList files = fivePages();
  const Report r = compose(kPdf, files, out);
  const QString doc = expectOneDocument(r, files, "pdf");
  ASSERT_FALSE(doc.isEmpty());
  for (int us : r.remaining) EXPECT_GE(us, 0);

  const std::string pdf = ss(out + QLatin1Char('/') + doc);
  std::string info;
  // With a page range pdfinfo prints a size line for each page in it instead of one for the
  // document.
  ASSERT_EQ(run("pdfinfo -f 1 -l 5 " + quote(pdf), &info), 0) << info;
  EXPECT_EQ(pdfPages(out + QLatin1Char('/') + doc), 5);
  // Points from pixels at each page's resolution.
  const char *const sizes[] = {"Page    1 size:  86.4 x 64.8 pts", "Page    2 size:  72 x 36 pts",
                               "Page    3 size:  43.2 x 57.6 pts", "Page    4 size:  64 x 64 pts",
                               "Page    5 size:  36 x 36 pts"};
  // Points are pixels times 72 over the resolution: 200 x 100 at 200 gives 72 x 36.
  for (const char *size : sizes) EXPECT_NE(info.find(size), std::string::npos) << size << "\n" << info;

  const std::string images = dir / "img";
  // With -j the JPEG streams are written out as they are stored. Comparing them with the page
  // files shows that the pages were embedded without being encoded again.
  ASSERT_EQ(run("pdfimages -j " + quote(pdf) + " " + quote(images)), 0);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(run("cmp " + quote(images + "-00" + std::to_string(i) + ".jpg") + " " + quote(ss(files[i]))), 0) << i;
  std::string check;
  EXPECT_EQ(run("qpdf --check " + quote(pdf), &check), 0) << check;
}

TEST_F(ComposeTest, OfdOfFiveJpegPagesIsValidAndCentresEachPageOnA4) {
  // The pages cover both ways of fitting: limited by the height (a4, small) and by the width
  // (wide, square, grey). The resolution has no influence: the square page would be 50.8 mm wide
  // at its 300, yet it fills the 210 mm.
  const QStringList files = writePages({{"a4.jpg", {FIF_JPEG, 2480, 3508, 8, 300}},
                                        {"wide.jpg", {FIF_JPEG, 3000, 2000, 8, 300}},
                                        {"square.jpg", {FIF_JPEG, 600, 600, 24, 300}},
                                        {"small.jpg", {FIF_JPEG, 40, 90, 24, 100}},
                                        {"grey.jpg", {FIF_JPEG, 90, 40, 8, 100}}});
  const Report r = compose(kOfd, files, out);
  const QString doc = expectOneDocument(r, files, "ofd");
  ASSERT_FALSE(doc.isEmpty());
  EXPECT_EQ(scaner::m_ofdPath, out + QLatin1Char('/') + doc);

  const std::string x = dir / "x";
  ASSERT_EQ(ofdPages(out + QLatin1Char('/') + doc, x), 5);
  const std::string schema = OFD_SCHEMA_DIR;
  std::string contents;
  // The five page files go to xmllint in one run, as they share a schema.
  for (int i = 0; i < 5; ++i) contents += " " + quote(x + "/Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml");
  const std::pair<const char *, std::string> parts[] = {{"OFD.xsd", quote(x + "/OFD.xml")},
                                                        {"Document.xsd", quote(x + "/Doc_0/Document.xml")},
                                                        {"Res.xsd", quote(x + "/Doc_0/DocumentRes.xml")},
                                                        {"Page.xsd", contents}};
  for (const auto &[xsd, part] : parts) {
    std::string log;
    EXPECT_EQ(run("xmllint --noout --schema " + quote(schema + "/" + xsd) + " " + part, &log), 0) << log;
  }

  // x, y, W, H in millimetres; the transform is always W, 0, 0, H, 0, 0.
  const double expected[][4] = {{0.017, 0, 209.966, 297},
                                {0, 78.5, 210, 140},
                                {0, 43.5, 210, 210},
                                {(210 - 132) / 2.0, 0, 132, 297},
                                {0, (297 - 93.333) / 2, 210, 93.333}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const Placement p = placementOf(x + "/Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml");
    ASSERT_EQ(p.boundary.size(), 4u);
    ASSERT_EQ(p.ctm.size(), 6u);
    // The expected values are rounded to three decimals, hence the tolerance.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p.boundary[k], expected[i][k], 0.001) << k;
    const double ctm[6] = {expected[i][2], 0, 0, expected[i][3], 0, 0};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(p.ctm[k], ctm[k], 0.001) << k;
  }
}

TEST_F(ComposeTest, PagesThatCannotBeReadAreLeftOutAndNamed) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> spoil;  // page 3 of 5
    // The expected return values. They differ where a page is readable for one composer and not
    // for the other.
    int pdfEnd, ofdEnd;
  };
  const Case cases[] = {
      {"missing", [](const std::string &p) { std::remove(p.c_str()); }, -3, -3},
      {"damaged header",
       [](const std::string &p) {
         std::vector<unsigned char> bytes = testutil::readFile(p);
         // The first two bytes stay, so the file still begins like a JPEG and fails only when its
         // header is read.
         std::fill(bytes.begin() + 2, bytes.begin() + 200, 0x5a);
         testutil::writeFile(p, bytes);
       },
       -3, -3},
      {"cut short",
       [](const std::string &p) {
         std::vector<unsigned char> bytes = testutil::readFile(p);
         // The header stays whole, so the damage shows only once the image data runs out.
         bytes.resize(bytes.size() / 2);
         testutil::writeFile(p, bytes);
       },
       -3, -3},
      {"impossible Huffman table",
       [](const std::string &p) {
         // 255 codes of one bit, where a prefix code has room for two at most.
         testutil::writeFile(p, testutil::withHuffmanTable(testutil::readFile(p), 0, 0, 1, 255));
       },
       -3, -3},
      // The OFD package takes the kind from the bytes; the PDF page needs a JPEG.
      {"PNG named .jpg", [](const std::string &p) { testutil::writeImage(p, {FIF_PNG, 90, 120, 24, 150}); }, -3, -1},
  };
  for (const Case &c : cases)
    for (const Kind &kind : {kPdf, kOfd}) {
      SCOPED_TRACE(std::string(c.what) + " " + kind.ext);
      // Starts with an empty folder, so the count of one document below belongs to this round.
      QDir(out).removeRecursively();
      QDir().mkpath(out);
      // The pages are written anew each round, because the previous round spoiled the third one.
      const QStringList files = fivePages();
      c.spoil(ss(files[2]));
      const Report r = compose(kind, files, out);
      const int end = kind.compose == kPdf.compose ? c.pdfEnd : c.ofdEnd;
      EXPECT_EQ(r.end, end);
      expectProgress(r, files);
      // The page left out is still announced, but it gets no estimate.
      EXPECT_EQ(r.remaining.size(), end == -3 ? 4 : 5);
      const QStringList docs = documents(out, kind.ext);
      ASSERT_EQ(docs.size(), 1);
      EXPECT_EQ(pagesOf(kind, out + QLatin1Char('/') + docs[0]), end == -3 ? 4 : 5);
      if (end == -3) {
        // One message covers the whole run. It has to name the document and the bad page, and none
        // of the good ones.
        ASSERT_EQ(r.errors.size(), 1);
        EXPECT_TRUE(r.errors[0].contains(docs[0])) << ss(r.errors[0]);
        EXPECT_TRUE(r.errors[0].contains(QStringLiteral("p3.jpg"))) << ss(r.errors[0]);
        for (const char *good : {"p1.jpg", "p2.jpg", "p4.jpg", "p5.jpg"})
          EXPECT_FALSE(r.errors[0].contains(QLatin1String(good)));
      } else {
        EXPECT_TRUE(r.errors.isEmpty());
      }
    }
}

// Pages whose Huffman tables can't be built: refused like any damaged page,
// and with no page left the documents already there stay as they were (one
// in the folder, one at the command line's path).
TEST_F(ComposeTest, ImpossibleHuffmanTablesLeaveTheOldDocuments) {
  const QStringList files = writePages({{"bad.jpg", {FIF_JPEG, 40, 30, 24, 100}}});
  const std::vector<unsigned char> good = testutil::readFile(ss(files[0]));
  const std::vector<unsigned char> previous{'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};
  const QString target = out + QStringLiteral("/结果.ofd");
  QByteArray path = target.toUtf8();
  // One bit has room for 2 codes and two bits for 4, so 3 and 5 are the smallest impossible
  // counts; 255 is the largest that a table's count byte can hold.
  for (const auto &[length, count] : {std::pair{1, 3}, std::pair{1, 255}, std::pair{2, 5}, std::pair{2, 255}})
    for (bool commandLine : {false, true})
      for (const Kind &kind : {kPdf, kOfd}) {
        // The command line's output path applies to OFD alone.
        if (commandLine && kind.compose == kPdf.compose) continue;
        SCOPED_TRACE(std::to_string(count) + " codes of " + std::to_string(length) + " bits " + kind.ext +
                     (commandLine ? " (command line)" : ""));
        char name[] = "scanapp", first[] = "x";
        char *argv[] = {name, first, path.data(), nullptr};
        // Parsed anew each round, as the mode set by the previous round would otherwise stay in
        // force.
        parseCommandLine(commandLine ? 3 : 1, argv);
        // Built from the good bytes each time, so one round's table doesn't add to the last.
        testutil::writeFile(ss(files[0]), testutil::withHuffmanTable(good, 0, 0, length, count));
        // In command-line mode the old document sits at the very path the composer would write;
        // otherwise it is a neighbour in the output folder.
        const QString old = commandLine ? target : out + QStringLiteral("/old.") + QLatin1String(kind.ext);
        testutil::writeFile(ss(old), previous);
        const Report r = compose(kind, files, out);
        EXPECT_EQ(r.end, -2);
        ASSERT_EQ(r.errors.size(), 1);
        EXPECT_TRUE(r.errors[0].contains(QStringLiteral("bad.jpg"))) << ss(r.errors[0]);
        EXPECT_EQ(testutil::readFile(ss(old)), previous);
        EXPECT_EQ(everything(out), QStringList{QFileInfo(old).fileName()});
        // Removed so that the next round's listing holds just its own old document.
        QFile::remove(old);
      }
}

TEST_F(ComposeTest, NoReadablePageWritesNothing) {
  for (const Kind &kind : {kPdf, kOfd}) {
    SCOPED_TRACE(kind.ext);
    const QStringList files{pages + QStringLiteral("/gone-1.jpg"), pages + QStringLiteral("/gone-2.jpg")};
    const Report r = compose(kind, files, out);
    EXPECT_EQ(r.end, -2);
    expectProgress(r, files);
    ASSERT_EQ(r.errors.size(), 1);
    // The last page is looked for, so a message that stops at the first unreadable page would not
    // pass.
    EXPECT_TRUE(r.errors[0].contains(QStringLiteral("gone-2.jpg"))) << ss(r.errors[0]);
    EXPECT_TRUE(everything(out).isEmpty());
  }
}

TEST_F(ComposeTest, CancelStopsBeforeTheNextPageAndLeavesNoFile) {
  const QStringList files = fivePages();
  for (const Kind &kind : {kPdf, kOfd}) {
    SCOPED_TRACE(kind.ext);
    const Report r = compose(kind, files, out, [](CScan &scan, int i) {
      // Called while page 2 is being announced, so the request arrives before that page is
      // composed.
      if (i == 2) scan.cancel_convert();
    });
    // A cancel returns the same value as success. The empty folder below is what tells them apart.
    EXPECT_EQ(r.end, -1);
    EXPECT_EQ(r.indexes, (QList<int>{1, 2}));
    EXPECT_EQ(r.remaining.size(), 2);  // page 2 is still completed
    EXPECT_TRUE(r.errors.isEmpty());
    EXPECT_TRUE(everything(out).isEmpty()) << ss(everything(out).join(' '));
  }
  // A cancel from before the start does not reach the next composition.
  for (const Kind &kind : {kPdf, kOfd}) {
    SCOPED_TRACE(kind.ext);
    CScan scan;
    // The return value would be -1 either way, so the document found afterwards is the proof that
    // the composer dropped the earlier request.
    scan.cancel_convert();
    EXPECT_EQ((scan.*kind.compose)(files, out.toUtf8().constData()), -1);
    EXPECT_EQ(documents(out, kind.ext).size(), 1);
  }
}

TEST_F(ComposeTest, UnwritableOutputFailsWithItsReason) {
  const QStringList files = fivePages();
  const QString ro = qs(dir / "ro"), full = qs(dir / "full");
  QDir().mkpath(ro);
  QDir().mkpath(full);
  // A read-only mount refuses writes from root as well, which permission bits would not.
  const ScopedMount roMount("tmpfs", ss(ro), "tmpfs", MS_RDONLY);
  ASSERT_TRUE(roMount.mounted()) << "needs a private mount namespace (private-mount.sh)";
  // Room for the temporary file to start, not for the document.
  const ScopedMount fullMount("tmpfs", ss(full), "tmpfs", 0, "size=16k");
  ASSERT_TRUE(fullMount.mounted());
  testutil::writeImage(ss(pages) + "/big.jpg", {FIF_JPEG, 1500, 1500, 24, 300});
  // Guards the setup: the page alone has to be over four times the size of the 16 KiB mount, or
  // the composition might fit.
  ASSERT_GT(testutil::readFile(ss(pages) + "/big.jpg").size(), 64u << 10);
  const QStringList big{pages + QStringLiteral("/big.jpg")};
  struct Case {
    const char *what;
    // References to locals of the test, which outlive the table.
    const QString &folder;
    const QStringList &files;
  };
  const Case cases[] = {{"read-only", ro, files}, {"full", full, big}};
  for (const Case &c : cases)
    for (const Kind &kind : {kPdf, kOfd}) {
      SCOPED_TRACE(std::string(c.what) + " " + kind.ext);
      const Report r = compose(kind, c.files, c.folder);
      EXPECT_EQ(r.end, -2);
      // A partly written file must be gone too, not just the finished document.
      EXPECT_TRUE(everything(c.folder).isEmpty()) << ss(everything(c.folder).join(' '));
      ASSERT_EQ(r.errors.size(), 1);
      EXPECT_TRUE(r.errors[0].contains(QStringLiteral(".") + QLatin1String(kind.ext))) << ss(r.errors[0]);
      // The document could not be written, not its pages: none is named.
      for (const QString &file : c.files) EXPECT_FALSE(r.errors[0].contains(QFileInfo(file).fileName())) << ss(r.errors[0]);
    }
}

// A full folder is said in the program's words, after a scan and in
// command-line mode, also where the system's own words would be GB18030.
TEST_F(ComposeTest, AFullFolderSaysSoInTheProgramsWords) {
  const QString full = qs(dir / "full");
  QDir().mkpath(full);
  const ScopedMount fullMount("tmpfs", ss(full), "tmpfs", 0, "size=16k");
  ASSERT_TRUE(fullMount.mounted()) << "needs a private mount namespace (private-mount.sh)";
  testutil::writeImage(ss(pages) + "/big.jpg", {FIF_JPEG, 1500, 1500, 24, 300});
  const QStringList big{pages + QStringLiteral("/big.jpg")};
  QByteArray target = (full + QStringLiteral("/结果.ofd")).toUtf8();
  char name[] = "scanapp", first[] = "x";
  // Run once in the locale the test starts with and once after the GB18030 one is set up. A
  // failing ASSERT inside leaves just the lambda, so the test itself would go on.
  const auto composeAll = [&] {
    for (const bool commandLine : {false, true}) {
      char *argv[] = {name, first, target.data(), nullptr};
      parseCommandLine(commandLine ? 3 : 1, argv);
      for (const Kind &kind : {kPdf, kOfd}) {
        if (commandLine && std::string(kind.ext) != "ofd") continue;
        SCOPED_TRACE(std::string(commandLine ? "command line " : "") + kind.ext);
        const Report r = compose(kind, big, full);
        EXPECT_EQ(r.end, -2);
        ASSERT_EQ(r.errors.size(), 1);
        EXPECT_TRUE(r.errors[0].contains(QStringLiteral("无法写入文件：磁盘空间不足"))) << ss(r.errors[0]);
        EXPECT_TRUE(everything(full).isEmpty()) << ss(everything(full).join(' '));
      }
    }
  };
  composeAll();
  const Gb18030Locale chinese(dir.path());
  // Where that locale can't be had, the test is marked as skipped, but the checks of the first run
  // have already counted.
  if (!chinese.skipReason().empty()) GTEST_SKIP() << chinese.skipReason();
  composeAll();
}

TEST_F(ComposeTest, OfdUnavailableFailsWithItsReason) {
  QDir(appPath(kConfigFolder)).removeRecursively();
  const Report r = compose(kOfd, fivePages(), out);
  EXPECT_EQ(r.end, -2);
  // No page was announced, so the failure comes before the first page rather than after reading
  // them all.
  EXPECT_TRUE(r.indexes.isEmpty());
  ASSERT_EQ(r.errors.size(), 1);
  EXPECT_TRUE(r.errors[0].contains(QStringLiteral("OFD组件初始化失败"))) << ss(r.errors[0]);
  EXPECT_TRUE(everything(out).isEmpty());
}

TEST_F(ComposeTest, CommandLineOfdModeWritesTheGivenPath) {
  const QString target = out + QStringLiteral("/结果.ofd");
  QByteArray path = target.toUtf8();
  char name[] = "scanapp", first[] = "x";
  char *argv[] = {name, first, path.data(), nullptr};
  parseCommandLine(3, argv);
  // Cleared first, so that finding it set below can only be due to this composition.
  ofdpath_written = false;
  const QStringList files = fivePages();
  // The folder passed here is never created; the document must go to the path from the command
  // line instead.
  const Report r = compose(kOfd, files, qs(dir / "elsewhere"));
  EXPECT_EQ(r.end, -1);
  EXPECT_EQ(r.titles, QStringList{QStringLiteral("正在合成 结果.ofd")});
  EXPECT_EQ(scaner::m_ofdPath, target);
  EXPECT_EQ(everything(out), QStringList{QStringLiteral("结果.ofd")});
  EXPECT_EQ(ofdPages(target, dir / "x"), 5);
  EXPECT_TRUE(ofdpath_written);  // the program's exit status

  // A cancelled composition leaves the file already at that path alone.
  const std::vector<unsigned char> before = testutil::readFile(ss(target));
  const Report cancelled = compose(kOfd, files, out, [](CScan &scan, int i) {
    if (i == 1) scan.cancel_convert();
  });
  EXPECT_EQ(cancelled.end, -1);
  EXPECT_EQ(testutil::readFile(ss(target)), before);
  EXPECT_EQ(everything(out), QStringList{QStringLiteral("结果.ofd")});
  // The whole document written before is still in place, so cancelling a later run doesn't take
  // the success back.
  EXPECT_TRUE(ofdpath_written);

  // A page left out: the file is replaced by a document without it, which
  // is no longer a success; a whole one is again.
  const Report short4 = compose(kOfd, {files[0], files[1], qs(dir / "gone.jpg"), files[3], files[4]}, out);
  EXPECT_EQ(short4.end, -3);
  // Unpacked into a new folder, because the five pages in x would still be counted.
  EXPECT_EQ(ofdPages(target, dir / "y"), 4);
  EXPECT_FALSE(ofdpath_written);
  EXPECT_EQ(compose(kOfd, files, out).end, -1);
  EXPECT_TRUE(ofdpath_written);
}

// The command line names one of the scan's pages as the document: refused
// before anything is written, the page left whole.
TEST_F(ComposeTest, APageGivenAsTheCommandLineOutputIsRefused) {
  const QStringList files = fivePages();
  QByteArray path = files[2].toUtf8();
  char name[] = "scanapp", first[] = "x";
  char *argv[] = {name, first, path.data(), nullptr};
  parseCommandLine(3, argv);
  const std::vector<unsigned char> before = testutil::readFile(ss(files[2]));
  const Report r = compose(kOfd, files, out);
  EXPECT_EQ(r.end, -2);
  ASSERT_EQ(r.errors.size(), 1);
  EXPECT_TRUE(r.errors[0].contains(QStringLiteral("输出文件不能是要合成的页面：p3.jpg"))) << ss(r.errors[0]);
  EXPECT_EQ(testutil::readFile(ss(files[2])), before);
  // Still five files: no temporary one was left beside the pages.
  EXPECT_EQ(everything(pages).size(), 5);
}

TEST_F(ComposeTest, ATakenNameGetsANumberAndIsNeverReplaced) {
  const QStringList files = writePages({{"one.jpg", {FIF_JPEG, 30, 40, 24, 100}}});
  // The names of this second and the next ones are taken already.
  QStringList taken;
  // Three seconds' worth of names are occupied, so the four short compositions below meet a taken
  // name even when the clock moves on between them.
  for (int s = 0; s < 3; ++s) {
    const QString stamp = stampNow(s);
    for (const char *ext : {"pdf", "ofd"}) {
      taken << stamp + QLatin1Char('.') + QLatin1String(ext);
      testutil::writeText(ss(out + QLatin1Char('/') + taken.last()), "old");
    }
  }
  // Two runs of each kind: within one second the first gets -001 and the second -002. Numbers
  // count separately for each extension, or the OFD files would go beyond 002.
  for (const Kind &kind : {kPdf, kPdf, kOfd, kOfd}) EXPECT_EQ(compose(kind, files, out).end, -1);
  const QRegularExpression numbered(QStringLiteral("^\\d{8}-\\d{6}-00[12]\\.(pdf|ofd)$"));
  QStringList made = everything(out);
  for (const QString &t : taken) {
    // Taking the occupied names out of the listing leaves the new documents, and a missing one
    // would mean it was replaced or renamed.
    EXPECT_TRUE(made.removeOne(t)) << ss(t);
    EXPECT_EQ(testutil::readFile(ss(out + QLatin1Char('/') + t)), std::vector<unsigned char>({'o', 'l', 'd'}));
  }
  ASSERT_EQ(made.size(), 4) << ss(made.join(' '));
  for (const QString &m : made) EXPECT_TRUE(numbered.match(m).hasMatch()) << ss(m);
}

TEST_F(ComposeTest, RemainingTimeStopsAtTheLargestInt) {
  // A first page of a quarter of a second with 9,999 to go: 2,500 s, more than
  // an int of microseconds holds.
  QStringList files = writePages({{"slow.jpg", {FIF_JPEG, 30, 40, 24, 100}}});
  // The missing files cost hardly any time themselves but count as pages still to come.
  for (int i = 0; i < 9999; ++i) files << pages + QStringLiteral("/missing.jpg");
  const Report r = compose(kPdf, files, out, [](CScan &, int i) {
    // The wait falls inside the announcement of page 1, so it counts toward that page's time. 250
    // ms times 9,999 is about 2,499,750,000 microseconds, above INT_MAX at 2,147,483,647, so the
    // estimate has to be capped instead of wrapping to a negative number.
    if (i == 1) QThread::msleep(250);
  });
  EXPECT_EQ(r.end, -3);
  // The unreadable pages give no estimate, so the one from page 1 stands alone.
  ASSERT_EQ(r.remaining.size(), 1);
  EXPECT_EQ(r.remaining[0], INT_MAX);
}
