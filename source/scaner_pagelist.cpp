// The main window's page list (adding, showing, deleting and clearing pages)
// and its OCR result reader.
#include "safereplace.h"
#include "msgbox.h"
#include "ocrresult.h"
#include "pagedb.h"
#include "pageedit.h"
#include "pageimage.h"
#include "pagethumbnails.h"
#include "picturebox.h"
#include "qmylistwidget.h"
#include "scaner.h"
#include "ui_scaner.h"

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QSet>
#include <QSlider>
#include <QStatusBar>
#include <QTextStream>

#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// The suffix goes after the whole name, so a page "a.jpg" has its OCR result in "a.jpg.temp".
// Deletion and SelectFormatOutput both build the name here and so agree on it.
QString ocrFileOf(const QString &pageFile) { return pageFile + QStringLiteral(".temp"); }

// Removes the pages' files and OCR results, then what saves killed half-way
// left beside each page and beside the file a linked page leads to (where
// its saves write): one read of each folder, whatever the number of pages.
void removePageFiles(const QList<QString> &pageFiles) {
  std::vector<std::string> saved;
  for (const QString &pageFile : pageFiles) {
    if (pageFile.isEmpty()) continue;
    const QByteArray native = QFile::encodeName(pageFile);
    QByteArray target;
    // Where a linked page leads has to be asked before the remove below, which takes away the link
    // itself. Both paths are kept, since leftovers may lie beside either.
    if (replacedPath(native, &target) && target != native) saved.push_back(target.toStdString());
    saved.push_back(native.toStdString());
    QFile::remove(pageFile);
    QFile::remove(ocrFileOf(pageFile));
  }
  docwriter::removeStaleTemps(saved);
}

// The tooltip role is where add_listweight stores the page's path, so changing an item's tooltip
// would change which file gets deleted or turned.
QString pageFileOf(const QListWidgetItem *item) { return item->data(Qt::ToolTipRole).toString(); }

}  // namespace

// Adds one page's item at position index and adjusts the current row to suit the scan mode. The
// argument first matters only in SCAN_APPEND_END, where it makes the new page the shown one.
void scaner::add_listweight(int index, QString path, bool first) {
  QListWidget *list = ui->listWidget;
  auto *item = new QListWidgetItem;
  item->setText(pageText(index));
  item->setTextAlignment(Qt::AlignCenter);
  item->setData(Qt::ToolTipRole, path);
  const int side = list->iconSize().width();
  item->setSizeHint(QSize(side, side));
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEnabled);
  // The position is clamped to the list: with 3 items, index 7 inserts at 3, the end, and a
  // negative index inserts at 0.
  list->insertItem(qBound(0, index, list->count()), item);
  m_thumbnails->request(item);

  switch (m_scanMode) {
    case SCAN_INSERT_BEFORE:
      // The shown page moves down one place, say from 3 to 4. With m_curRow left at 3, a click on
      // the new page 3 would pass for a click on the page already shown and not load it.
      ++m_curRow;
      renumberItems(list);
      break;
    case SCAN_APPEND_AFTER:
      renumberItems(list);
      break;
    case SCAN_APPEND_END:
      if (first) {
        // The new page becomes current alone: the previous one is kept out of
        // the selection while the current item changes.
        QListWidgetItem *previous = list->currentItem();
        Qt::ItemFlags flags;
        if (previous) {
          flags = previous->flags();
          previous->setFlags(flags & ~Qt::ItemIsSelectable);
        }
        list->setCurrentItem(item);
        if (previous) {
          previous->setSelected(false);
          previous->setFlags(flags);
        }
        // Row numbers start at 1, so 0 matches no row and makes on_listWidget_itemClicked look the
        // page up afresh.
        m_curRow = 0;
        on_listWidget_itemClicked(item);
      }
      break;
  }
}

// Shows the clicked page and starts it with an empty edit history. The path and resolution come
// from the database row whose id is the item's position plus one, so list order and row ids must
// stay in step.
void scaner::on_listWidget_itemClicked(QListWidgetItem *item) {
  const int n = ui->listWidget->row(item) + 1;
  if (n != m_curRow) {
    m_curRow = n;
    m_curItem = ui->listWidget->currentItem();
    pagedb::Connection db;
    if (db) {
      if (std::optional<PageRow> row = pagedb::rowById(db.get(), n)) {
        // Equal paths mean there is no unsaved edit: on_save_triggered writes back only when the
        // two differ.
        m_curImagePath = m_srcImagePath = QString::fromStdString(row->filename);
        m_imageDpi = QString::number(row->resolution);
      }
    }
  }

  // This must come before showPageFile, which turns brightness and contrast off again for a page
  // it cannot show.
  setPageActionsEnabled(true);
  const bool shown = showPageFile(m_curImagePath);
  const QImage &image = m_pictureBox->image();
  QFileInfo info(m_curImagePath);
  const qint64 size = info.exists() ? info.size() : 0;
  // asprintf reads %s as UTF-8 bytes, and these arrays have to live until the formatting is done.
  const QByteArray name = info.fileName().toUtf8();
  const QByteArray dpi = m_imageDpi.toUtf8();
  // Units are decimal: 2500000 bytes reads 2.5 MB, while exactly 1000000 still reads 1000.0 KB.
  if (!shown)
    m_imageInfo = tr("文件名：%1，%2").arg(info.fileName(), m_unshownReason);
  else if (size > 1000000)
    m_imageInfo = QString::asprintf(
        tr("文件名：%s，宽：%d，高：%d，分辨率：%s，文件大小：%.1f MB（%d字节）").toUtf8().constData(),
        name.constData(),
        image.width(), image.height(), dpi.constData(), size / 1000000.0, static_cast<int>(size));
  else
    m_imageInfo = QString::asprintf(
        tr("文件名：%s，宽：%d，高：%d，分辨率：%s，文件大小：%.1f KB（%d字节）").toUtf8().constData(),
        name.constData(),
        image.width(), image.height(), dpi.constData(), size / 1000.0, static_cast<int>(size));
  ui->statusBar->showMessage(m_imageInfo);

  ui->brightness->setValue(0);
  ui->contrast->setValue(0);
  m_pictureBox->setAdjustment(0, 0);
  for (QAction *a : {ui->save, ui->undo, ui->redo}) a->setEnabled(false);
  ui->view_edit->setEnabled(true);
  ui->setBC->hide();
  // The lists hold files of the page shown before. Left in place, an undo would bring up that
  // page's picture under this one.
  undolist.clear();
  redolist.clear();
}

bool scaner::showPageFile(const QString &path) {
  m_unshownReason.clear();
  QImage image = readPageImage(path, &m_unshownReason);
  // The view keeps its picture for a null image: it is emptied here.
  const bool shown = m_pictureBox->setImage(image);
  if (!shown) {
    m_pictureBox->clearpaint();
    // A null image keeps the reason readPageImage gave. Only a picture that was decoded and then
    // turned down by the view is put down to memory.
    if (!image.isNull()) m_unshownReason = tr("无法显示图像：内存不足");
  }
  ui->brightness_set->setEnabled(shown);
  ui->contrast_set->setEnabled(shown);
  return shown;
}

void scaner::viewLostPicture() {
  m_unshownReason = tr("无法显示图像：内存不足");
  ui->brightness_set->setEnabled(false);
  ui->contrast_set->setEnabled(false);
  m_imageInfo = tr("文件名：%1，%2").arg(QFileInfo(m_curImagePath).fileName(), m_unshownReason);
  ui->statusBar->showMessage(m_imageInfo);
}

// Zeroing m_curRow forces a reload even when the number is unchanged: after page 1 is deleted, the
// next page becomes page 1 too.
void scaner::setListWidgetCurrentIndex(QListWidgetItem *item) {
  if (!item) return;
  ui->listWidget->setCurrentItem(item);
  m_curRow = 0;
  on_listWidget_itemClicked(item);
}

// Save, undo and redo are not in this list, as they depend on the edit history rather than on a
// page being shown.
void scaner::setPageActionsEnabled(bool on) {
  for (QAction *a : {ui->transfer_left, ui->transfer_right, ui->transfer_180, ui->brightness_set,
                     ui->contrast_set, ui->ripewight, ui->correct, ui->clearblackline,
                     ui->action_saveas, ui->action_saveasAll})
    a->setEnabled(on);
}

void scaner::deleteImage() {
  if (refuseWhileScanning()) return;
  if (askYesNo(this, tr("删除提示"), tr("是否删除选中的图片"))) tvn_DeleteImage();
}

void scaner::tvn_DeleteImage() {
  QListWidget *list = ui->listWidget;
  QList<QListWidgetItem *> selected = list->selectedItems();
  if (selected.isEmpty()) return;
  std::vector<int> ids;
  ids.reserve(selected.size());
  for (int i = selected.size() - 1; i >= 0; --i) ids.push_back(pageNumber(selected[i]));
  // A file another page still lists stays, however its row spells it (a page
  // folder of an older build may hold files two rows share).
  pagedb::FileKeys keys;
  // As the rows hold them: UTF-8. Only the folders whose files go are probed.
  const auto keyOf = [&keys](const QString &file) { return keys.key(file.toStdString()); };
  std::vector<std::string> removed;
  for (const QListWidgetItem *item : selected) removed.push_back(pageFileOf(item).toStdString());
  keys.onlyFoldersOf(removed);
  std::unordered_set<std::string> kept;
  {
    // All rows go in one transaction, and files only once it is committed.
    pagedb::Connection db;
    // On failure nothing has been touched yet: items, files and rows still match.
    if (!db || !pagedb::deletePages(db.get(), ids)) return;
    // Read after the rows are deleted, or the removed pages would count as listing their own files
    // and none would go.
    kept = pagedb::listedFiles(db.get(), keys);
  }
  // This has to run before clearSelection, after which every item would look unselected and every
  // file would be kept.
  for (int k = 0; k < list->count(); ++k)
    if (!list->item(k)->isSelected()) kept.insert(keyOf(pageFileOf(list->item(k))));
  list->clearSelection();
  QStringList gone;
  for (int i = selected.size() - 1; i >= 0; --i) {
    const QString file = pageFileOf(selected[i]);
    // If pages 2 and 5 share a file, deleting page 2 alone leaves it, while deleting both removes
    // it.
    if (kept.count(keyOf(file)) == 0) gone << file;
    ocrContent.remove(selected[i]);
    if (m_curItem == selected[i]) m_curItem = nullptr;
    // Deleting a QListWidgetItem also takes it out of its list. Its path, its OCR entry and
    // m_curItem are dealt with first, since all three need the pointer or would be left holding
    // it.
    delete selected[i];
  }
  removePageFiles(gone);
  if (list->count() == 0) {
    m_pictureBox->clearpaint();
    setPageActionsEnabled(false);
    m_curRow = 0;
    return;
  }
  renumberItems(list);
  setListWidgetCurrentIndex(list->item(0));
}

void scaner::clearImageList() {
  if (refuseWhileScanning()) return;
  if (askYesNo(this, tr("清空列表提示"), tr("是否清空列表的所有图片"))) tvn_ClearList();
}

void scaner::tvn_ClearList() {
  QListWidget *list = ui->listWidget;
  // The table names every page; the items too, should the table be unreadable.
  QSet<QString> files;
  // Paths are collected before list->clear() destroys the items that hold them. The set merges a
  // path found in both the list and the table.
  for (int k = 0; k < list->count(); ++k) files.insert(pageFileOf(list->item(k)));
  ocrContent.clear();
  list->clear();
  m_curItem = nullptr;
  m_pictureBox->clearpaint();
  m_curRow = 0;
  {
    // The inner block closes this connection before removeDatabase runs below.
    pagedb::Connection db;
    if (db)
      for (const PageRow &row : pagedb::allRows(db.get()))
        files.insert(QString::fromStdString(row.filename));
    removePageFiles(files.values());
    setPageActionsEnabled(false);
  }
  pagedb::removeDatabase();
}

bool scaner::LoadFromFile(QString &path) {
  std::ifstream in(path.toUtf8().constData(), std::ios::binary);
  if (!in) return false;
  OcrResult result;
  // Parsing goes into a local result, so a broken file cannot leave the members half replaced.
  if (!parseOcrResult(in, &result)) return false;
  m_ocrResultSize = QString::fromStdString(result.size);
  m_ocrResultText = QString::fromStdString(result.text);
  m_ocrResultContent = QString::fromStdString(result.content);
  return true;
}

void scaner::SelectFormatOutput() {
  QString ocrFile = ocrFileOf(m_curImagePath);
  if (!LoadFromFile(ocrFile)) {
    // Saving an earlier page's result under this page's name would mislead.
    QMessageBox::critical(nullptr, tr("提示"), tr("当前图片没有可用的识别结果"));
    return;
  }
  const QString defaultName =
      QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")) + '-' + rand8();
  QFileDialog dialog(nullptr);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilters({tr("txt"), tr("doc")});
  dialog.setWindowTitle(tr("保存识别结果"));
  dialog.selectFile(defaultName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString filter = dialog.selectedNameFilter();
  // The filter's text doubles as the extension: "notes" with the doc filter becomes "notes.doc".
  // Translating or rewording a filter would therefore change the file name.
  QFile target(QStringLiteral("%1.%2").arg(dialog.selectedFiles().first(), filter));
  if (!target.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
    QMessageBox::warning(this, tr("file write"), tr("can't open"), QMessageBox::Yes);
    return;
  }
  // Declared after target, the stream is destroyed first and flushes its text while the file is
  // still open.
  QTextStream out(&target);
  out.setCodec("UTF-8");
  out << (filter == tr("txt") ? m_ocrResultText : m_ocrResultContent);
}
