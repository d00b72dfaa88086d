// Exports from the main window: all pages by the export settings, the
// selected pages through the save dialog, and the delete prompt after them.
#include "exportsetting.h"
#include "globals.h"
#include "pagedb.h"
#include "progressdialog.h"
#include "qmylistwidget.h"
#include "scaner.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>

#include <memory>

using testkit::Script;
using testkit::waitUntil;

namespace {

QString home() { return QString::fromLocal8Bit(qgetenv("HOME")); }
QString folder() { return home() + QStringLiteral("/quelmar-scan/"); }
QString outFolder() { return home() + QStringLiteral("/out/"); }
QString pageFile(int n) { return folder() + QStringLiteral("IMAGE-%1.jpg").arg(n); }

const QString kPrompt = QStringLiteral("删除提示");

// Exit status and output of a command.
int run(const QString &program, const QStringList &args, QString *output = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(60000)) return -1;
  if (output) *output = QString::fromUtf8(p.readAll());
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The OFD file's parts checked against their schemas; "" when all are valid.
QString schemaFailures(const QString &ofd, int pages) {
  const QString dir = testkit::scratch() + "/unzipped";
  QDir(dir).removeRecursively();
  if (run("unzip", {"-q", "-o", ofd, "-d", dir}) != 0) return "unzip failed";
  const QString schema = QStringLiteral(OFD_SCHEMA_DIR);
  QStringList contents;
  for (int i = 0; i < pages; ++i) contents << dir + QStringLiteral("/Doc_0/Pages/Page_%1/Content.xml").arg(i);
  const std::pair<const char *, QStringList> parts[] = {{"OFD.xsd", {dir + "/OFD.xml"}},
                                                        {"Document.xsd", {dir + "/Doc_0/Document.xml"}},
                                                        {"Res.xsd", {dir + "/Doc_0/DocumentRes.xml"}},
                                                        {"Page.xsd", contents}};
  QString failures;
  for (const auto &[xsd, files] : parts) {
    QString log;
    if (run("xmllint", QStringList{"--noout", "--schema", schema + "/" + xsd} + files, &log) != 0) failures += log;
  }
  QDir(dir).removeRecursively();
  return failures;
}

class ExportWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    QDir(appPath("/")).removeRecursively();
    QDir().mkpath(appPath(kConfigFolder));
    QDir(home()).removeRecursively();
    QDir().mkpath(home());
    QDir().mkpath(outFolder());
    ofd_enable = true;
    scan_busy = false;
    window = std::make_unique<scaner>(nullptr);
    window->show();
    auto *settings = window->m_exportSetting;
    settings->findChild<QLineEdit *>(QStringLiteral("saveas_filepath"))->setText(outFolder());
  }
  void TearDown() override {
    scan_busy = false;
    ofd_enable = true;
    window.reset();
  }

  QMyListWidget *list() { return window->findChild<QMyListWidget *>(QStringLiteral("listWidget")); }

  // Pages 1..n as the page-saving thread leaves them: a file, a row, an item.
  void scanPages(int n) {
    QDir().mkpath(folder());
    pagedb::Connection db;
    ASSERT_TRUE(pagedb::ensureTable(db.get(), pagedb::kCreateTableSaver));
    window->m_scanMode = SCAN_APPEND_END;
    for (int i = 1; i <= n; ++i) {
      QImage image(40 + 10 * i, 50, QImage::Format_RGB32);
      image.fill(QColor(50 * i, 60, 70));
      ASSERT_TRUE(image.save(pageFile(i), "JPEG"));
      ASSERT_TRUE(pagedb::appendPage(db.get(), qPrintable(folder()), qPrintable(pageFile(i)), "jpg", 300, i));
      window->add_listweight(i, pageFile(i), i == 1);
    }
  }
  QStringList files() {
    QStringList out;
    for (int k = 0; k < list()->count(); ++k) out << list()->item(k)->toolTip();
    return out;
  }
  void select(std::initializer_list<int> rows) {
    list()->clearSelection();
    for (int row : rows) list()->item(row)->setSelected(true);
  }

  // Runs an export to its end, answering the boxes that come up in order;
  // what they showed. Only one script may watch at a time.
  QList<testkit::Seen> finish(Script &script, const QStringList &answers) {
    for (const QString &a : answers) script.answer(a);
    EXPECT_TRUE(waitUntil([&] { return script.done() && !window->m_progressDialog->isVisible(); }));
    EXPECT_TRUE(script.unexpected().isEmpty()) << script.unexpected().first().text.toStdString();
    EXPECT_FALSE(window->m_exportAll);
    return script.seen();
  }
  // Export of all pages through the settings dialog's OK.
  QList<testkit::Seen> exportAll(const QStringList &answers) {
    Script script;
    script.onModal("ExportSetting", [](QWidget *w) {
      w->findChild<QPushButton *>(QStringLiteral("pushButton_2"))->click();
    });
    for (const QString &a : answers) script.answer(a);
    QMetaObject::invokeMethod(window.get(), "on_action_saveasAll_triggered");
    return finish(script, {});
  }
  // Export of the selected pages, typing name and picking kind in the save dialog.
  QList<testkit::Seen> exportSelected(const QString &name, const QString &kind, const QStringList &answers) {
    Script script;
    script.onModal("QFileDialog", [&](QWidget *w) {
      auto *d = static_cast<QFileDialog *>(w);
      EXPECT_EQ(d->windowTitle(), QStringLiteral("图片另存为"));
      EXPECT_EQ(d->nameFilters(), QStringList({"ofd多页", "pdf多页"}));
      EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
      EXPECT_TRUE(d->testOption(QFileDialog::DontUseNativeDialog));
      d->selectNameFilter(kind);
      // Typed into the name field, which has the focus, over the default name.
      auto *edit = d->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
      EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8}-\\d{6}-\\d{8}$")).match(edit->text()).hasMatch())
          << edit->text().toStdString();
      edit->setText(name);
      QMetaObject::invokeMethod(d, "accept");
    });
    for (const QString &a : answers) script.answer(a);
    QMetaObject::invokeMethod(window.get(), "saveas_ofd_tiff");
    return finish(script, {});
  }

  std::unique_ptr<scaner> window;
};

TEST_F(ExportWindowTest, AllPagesThenThePrompt) {
  scanPages(3);
  const QStringList all = files();
  QList<testkit::Seen> seen = exportAll({"否"});
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].title, kPrompt);
  EXPECT_EQ(seen[0].text, QStringLiteral("已经导出:OFD0001.ofd\n是否删除导出的图片"));
  EXPECT_EQ(seen[0].buttons, QStringList({"是", "否"}));
  const QString ofd = outFolder() + "OFD0001.ofd";
  ASSERT_TRUE(QFileInfo::exists(ofd));
  EXPECT_EQ(schemaFailures(ofd, 3), QString());
  EXPECT_EQ(files(), all);

  // The next export takes the next serial; "是" clears every page.
  seen = exportAll({"是"});
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].text, QStringLiteral("已经导出:OFD0002.ofd\n是否删除导出的图片"));
  EXPECT_TRUE(QFileInfo::exists(outFolder() + "OFD0002.ofd"));
  EXPECT_EQ(list()->count(), 0);
  for (const QString &f : all) EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
}

TEST_F(ExportWindowTest, SelectedPagesDeleteOnlyThoseAfterAnExportOfAll) {
  scanPages(3);
  exportAll({"否"});
  select({2, 0});
  const QList<testkit::Seen> seen = exportSelected(outFolder() + "sel", "pdf多页", {"是"});
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].text, QStringLiteral("已经导出:sel.pdf\n是否删除导出的图片"));
  EXPECT_EQ(files(), QStringList({pageFile(2)}));
  QString info;
  ASSERT_EQ(run("pdfinfo", {outFolder() + "sel.pdf"}, &info), 0);
  EXPECT_TRUE(info.contains(QRegularExpression("Pages:\\s+2\\b"))) << info.toStdString();
}

TEST_F(ExportWindowTest, SaveDialogNames) {
  scanPages(2);
  select({0, 1});
  // A typed extension of the chosen kind is not doubled.
  exportSelected(outFolder() + "x.pdf", "pdf多页", {"否"});
  EXPECT_TRUE(QFileInfo::exists(outFolder() + "x.pdf"));
  EXPECT_FALSE(QFileInfo::exists(outFolder() + "x.pdf.pdf"));

  // "x" for an existing x.ofd: asked first; "否" hands nothing over.
  testkit::writeFile(outFolder() + "x.ofd", "old");
  QList<testkit::Seen> seen = exportSelected(outFolder() + "x", "ofd多页", {"否"});
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].title, QStringLiteral("提示"));
  EXPECT_EQ(seen[0].buttons, QStringList({"是", "否"}));
  QFile old(outFolder() + "x.ofd");
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  EXPECT_EQ(old.readAll(), QByteArray("old"));
  old.close();

  seen = exportSelected(outFolder() + "x", "ofd多页", {"是", "否"});
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[1].text, QStringLiteral("已经导出:x.ofd\n是否删除导出的图片"));
  EXPECT_EQ(schemaFailures(outFolder() + "x.ofd", 2), QString());
  EXPECT_EQ(list()->count(), 2);
}

TEST_F(ExportWindowTest, OfdUnavailable) {
  scanPages(2);
  select({1});
  ofd_enable = false;
  QList<testkit::Seen> seen = exportSelected(outFolder() + "o", "ofd多页", {""});
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].title, QStringLiteral("提示"));
  EXPECT_EQ(QDir(outFolder()).entryList(QDir::Files), QStringList());

  seen = exportAll({""});
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].title, QStringLiteral("提示"));
  EXPECT_EQ(QDir(outFolder()).entryList(QDir::Files), QStringList());

  // PDF goes on.
  seen = exportSelected(outFolder() + "p", "pdf多页", {"否"});
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].title, kPrompt);
  EXPECT_TRUE(QFileInfo::exists(outFolder() + "p.pdf"));
}

TEST_F(ExportWindowTest, NoPromptAfterACancelOrAMissingPage) {
  scanPages(3);
  {
    // A cancel: the dialog hides, nothing is asked.
    Script cancelled;
    window->m_exportAll = true;
    QMetaObject::invokeMethod(window.get(), "progress_convert_show", Q_ARG(bool, false), Q_ARG(int, -1));
    EXPECT_TRUE(cancelled.unexpected().isEmpty());
    EXPECT_FALSE(window->m_exportAll);
  }
  // A page file gone: the error box, no prompt, the other pages kept.
  ASSERT_TRUE(QFile::remove(pageFile(2)));
  const QStringList before = files();
  const QList<testkit::Seen> seen = exportAll({""});
  ASSERT_EQ(seen.size(), 1);
  EXPECT_NE(seen[0].title, kPrompt);
  EXPECT_TRUE(seen[0].text.contains("IMAGE-2.jpg")) << seen[0].text.toStdString();
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(QFileInfo::exists(pageFile(1)));
  EXPECT_TRUE(QFileInfo::exists(pageFile(3)));
}

TEST_F(ExportWindowTest, RefusedWhileScanningOrWithoutSelection) {
  scanPages(2);
  list()->clearSelection();
  {
    Script none;
    none.answer("");
    QMetaObject::invokeMethod(window.get(), "saveas_ofd_tiff");
    EXPECT_TRUE(none.done());
    EXPECT_TRUE(none.unexpected().isEmpty());
  }
  select({0});
  scan_busy = true;
  for (const char *trigger : {"on_action_saveasAll_triggered", "saveas_ofd_tiff"}) {
    Script script;
    script.answer("");
    QMetaObject::invokeMethod(window.get(), trigger);
    EXPECT_TRUE(script.done());
    ASSERT_EQ(script.seen().size(), 1);
    EXPECT_EQ(script.seen().first().text, QStringLiteral("正在扫描，请稍候！！！"));
  }
  EXPECT_EQ(QDir(outFolder()).entryList(QDir::Files), QStringList());
  EXPECT_EQ(list()->count(), 2);
}

}  // namespace
