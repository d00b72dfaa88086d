// The main window's page edits: turns, deskew, wipe white, clear side and
// brightness/contrast, each written as a new edit-cache file; undo, redo and
// save.
#include "csaveimage.h"
#include "pageedit.h"
#include "pageimage.h"
#include "pagethumbnails.h"
#include "picturebox.h"
#include "imagemagick.h"
#include "msgbox.h"
#include "safereplace.h"
#include "savecause.h"
#include "selformatoutput.h"
#include "scaner.h"
#include "ui_scaner.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QMutexLocker>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace {

// Icons of a page after save and after a batch rotation.
constexpr int kEditedIconHeight = 150;

FREE_IMAGE_FORMAT formatOf(const QString &path) {
  return docwriter::formatOfName(QFile::encodeName(path).constData());
}

// Reports an edit that changed nothing: why, or that its result could not be
// written.
// Without a reason: a home the program can't name holds no edit cache.
void editFailed(const QString &reason = QString()) {
  const QString home = reason.isEmpty() ? homeProblem() : QString();
  QMessageBox::critical(nullptr, QObject::tr("提示"),
                        !reason.isEmpty() ? reason : !home.isEmpty() ? home : fileSaveFailedText(SaveCause::None));
}

// Whether rotatePage takes the page: FreeImage turns pages of 1, 8, 24 and 32
// bits and of its 16-bit and floating-point types, and 4-bit pages are turned
// by quarter turns only. A page it takes fails only for want of memory.
bool turnable(FIBITMAP *dib, int angle) {
  if (FreeImage_GetImageType(dib) != FIT_BITMAP) return true;
  const unsigned bits = FreeImage_GetBPP(dib);
  return bits != 16 && (bits != 4 || angle % 90 == 0);
}

}  // namespace

void scaner::setEditActions() {
  ui->save->setEnabled(true);
  ui->undo->setEnabled(true);
  ui->redo->setEnabled(redolist.size() >= 2);
}

void scaner::recordEdit(const QString &from, const QString &result) {
  undolist.append(from);
  redolist = QStringList{result};
  m_curImagePath = result;
}

bool scaner::runEdit(const QString &from, const std::function<FIBITMAP *(FIBITMAP *, QString *why)> &edit) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const FREE_IMAGE_FORMAT fif = formatOf(from);
  QString reason;
  Bitmap page(fif == FIF_UNKNOWN ? nullptr : loadPage(from, fif, &reason, 0, true));
  if (!page && !QFileInfo::exists(from)) reason = tr("文件不存在");
  bool written = false, skipped = false;
  if (page) {
    FIBITMAP *out = edit(page.get(), &reason);
    if (!out) {
      skipped = reason.isEmpty();  // nothing to do
    } else {
      Bitmap owned(out == page.get() ? nullptr : out);
      SaveCause cause = SaveCause::None;
      const QString result = cacheFileName(fif, &cause);
      if (!result.isEmpty() && saveEdit(out, fif, result, m_srcImagePath, &cause)) {
        // A result the page library refuses would be a page lost to every
        // document: it is not kept.
        written = pageFileAccepted(result, &reason);
        if (written)
          recordEdit(from, result);
        else
          QFile::remove(result);
      } else if (cause != SaveCause::None) {
        reason = fileSaveFailedText(cause, result);
      }
    }
  }
  QApplication::restoreOverrideCursor();
  if (skipped) return false;
  if (!written) {
    editFailed(reason);
    return false;
  }
  showPageFile(m_curImagePath);
  setEditActions();
  return true;
}

int scaner::tvn_Rotate(char const *path, int angle) {
  runEdit(QString::fromLocal8Bit(path), [angle](FIBITMAP *dib, QString *why) {
    FIBITMAP *turned = rotatePage(dib, angle);
    if (!turned)
      *why = turnable(dib, angle) ? tr("无法旋转图像：内存不足") : tr("无法旋转图像：不支持此类图像");
    return turned;
  });
  return 0;
}

void scaner::tvn_WipeWhite(char const *path, int x, int y, int w, int h, int r, int g, int b) {
  // A rectangle that misses the page leaves nothing to do.
  runEdit(QString::fromLocal8Bit(path), [=](FIBITMAP *dib, QString *) -> FIBITMAP * {
    return wipeWhite(dib, x, y, w, h, r, g, b) ? dib : nullptr;
  });
}

int scaner::tvn_ClearSide(char const *path, int x, int y, int w, int h) {
  runEdit(QString::fromLocal8Bit(path), [=](FIBITMAP *dib, QString *why) {
    FIBITMAP *cleared = clearSide(dib, x, y, w, h);
    if (!cleared) *why = tr("无法去黑边：内存不足");
    return cleared;
  });
  return 0;
}

void scaner::rotateShown(int angle) {
  if (ui->listWidget->selectedItems().size() >= 2) {
    rotateSelectedPages(angle);
    return;
  }
  tvn_Rotate(QFile::encodeName(m_curImagePath).constData(), angle);
}

void scaner::on_transfer_left_triggered() { rotateShown(90); }
void scaner::on_transfer_right_triggered() { rotateShown(270); }
void scaner::on_transfer_180_triggered() { rotateShown(180); }

void scaner::mImagemagick(int angle) { tvn_Rotate(QFile::encodeName(m_curImagePath).constData(), angle); }

bool scaner::refuseEdit() {
  QString reason;
  if (!QFileInfo::exists(m_curImagePath))
    reason = tr("文件不存在");
  else if (pageFileAccepted(m_curImagePath, &reason) && m_pictureBox->image().isNull())
    reason = m_unshownReason.isEmpty() ? tr("无法显示图像") : m_unshownReason;
  if (reason.isEmpty()) return false;
  editFailed(reason);
  return true;
}

void scaner::enterSelection(int mode) {
  // A selection is drawn on the shown page: none on a page the view cannot show.
  if (refuseEdit()) return;
  ui->action_2->setChecked(false);
  on_action_2_toggled(false);
  m_pictureBox->setRipewhiteEnable(mode, false);
  m_statusLabel->setText(tr("Delete键确认"));
}

void scaner::on_ripewight_triggered() { enterSelection(1); }
void scaner::on_clearblackline_triggered() { enterSelection(2); }

void scaner::getselectedRect(QRect rect, int mode) {
  if (mode == 0) {
    m_statusLabel->setText(tr("就绪"));
    return;
  }
  const int w = rect.width(), h = rect.height();
  if (w < 5 && h < 5) {
    QMessageBox::information(nullptr, tr("提示"), tr("请选择一个不小于 %1x%2 的区域").arg(5).arg(5), QMessageBox::Ok);
    return;
  }
  const QByteArray path = QFile::encodeName(m_curImagePath);
  if (mode == 1)
    tvn_WipeWhite(path.constData(), rect.x(), rect.y(), w, h, 255, 255, 255);
  else
    tvn_ClearSide(path.constData(), rect.x(), rect.y(), w, h);
  m_statusLabel->setText(tr("完成"));
}

void scaner::on_correct_triggered() {
  // The angle is judged on the page's picture.
  if (refuseEdit()) return;
  ui->action_2->setChecked(false);
  on_action_2_toggled(false);
  m_imagemagick->setImage(QFile::encodeName(m_curImagePath).constData());
  m_imagemagick->setrotate(0);
  m_imagemagick->show();
}

void scaner::on_brightness_sure_clicked() {
  // The view writes its own picture: only that of the file being edited,
  // while the page library still takes that file.
  if (refuseEdit()) return;
  const FREE_IMAGE_FORMAT fif = formatOf(m_curImagePath);
  SaveCause cause = SaveCause::None;
  const QString result = fif == FIF_UNKNOWN ? QString() : cacheFileName(fif, &cause);
  bool written = false;
  QString reason;
  if (cause != SaveCause::None) reason = fileSaveFailedText(cause);
  if (!result.isEmpty()) {
    QByteArray name = QFile::encodeName(result);
    m_pictureBox->setAdjustment(ui->brightness->value(), ui->contrast->value());
    m_pictureBox->setEditedPage(m_srcImagePath);
    emit save_bc(name.data(), 0, 0);
    written = m_pictureBox->saved();
    if (m_pictureBox->saveLackedMemory())
      reason = tr("无法调整亮度和对比度：内存不足");
    else if (!written)
      reason = !m_pictureBox->saveRefusal().isEmpty() || m_pictureBox->saveCause() == SaveCause::None
                   ? m_pictureBox->saveRefusal()
                   : fileSaveFailedText(m_pictureBox->saveCause(), result);
  }
  if (!written) {
    editFailed(reason);
    return;
  }
  recordEdit(m_curImagePath, result);
  setEditActions();
  ui->view_edit->setEnabled(true);
  ui->setBC->hide();
}

bool scaner::tvn_Undo(QString *show) {
  if (undolist.isEmpty()) return false;
  const QString p = undolist.last();
  redolist.append(p);
  undolist.removeAll(p);
  *show = p;
  return true;
}

bool scaner::tvn_Redo(QString *show) {
  if (redolist.size() < 2) return false;
  const QString c = redolist.last();
  undolist.append(c);
  redolist.removeAll(c);
  if (redolist.isEmpty()) return false;
  *show = redolist.last();
  return true;
}

void scaner::on_undo_triggered() {
  QString p;
  if (tvn_Undo(&p) && QFileInfo::exists(p)) {
    m_curImagePath = p;
    showPageFile(p);
  }
  if (undolist.isEmpty()) {
    ui->undo->setEnabled(false);
    ui->save->setEnabled(false);
  }
  if (redolist.size() >= 2) ui->redo->setEnabled(true);
}

void scaner::on_redo_triggered() {
  QString n;
  if (tvn_Redo(&n) && QFileInfo::exists(n)) {
    m_curImagePath = n;
    showPageFile(n);
  }
  if (!undolist.isEmpty()) {
    ui->undo->setEnabled(true);
    ui->save->setEnabled(true);
  }
  if (redolist.size() == 1) ui->redo->setEnabled(false);
}

void scaner::on_save_triggered() {
  if (m_curImagePath != m_srcImagePath) {
    if (QFileInfo::exists(m_curImagePath)) {
      const QByteArray from = QFile::encodeName(m_curImagePath), to = QFile::encodeName(m_srcImagePath);
      // On one drive the cache file is renamed onto the page once it has the
      // page's group and mode (no group bits where the group can't be kept).
      // One that can't be made as closed is copied, as across drives, into a
      // sibling made owner-only.
      struct stat page, cached;
      const docwriter::Descriptor cacheFile(::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      const bool held = cacheFile.get() >= 0 && ::fstat(cacheFile.get(), &cached) == 0;
      const bool replacing = ::stat(to.constData(), &page) == 0;
      const bool closed = !replacing || (held && docwriter::lendReplacedMode(cacheFile.get(), page));
      if (!closed || std::rename(from.constData(), to.constData()) != 0) {
        if (held && replacing) docwriter::lendReplacedMode(cacheFile.get(), cached);
        if (const SaveCause cause = copyOver(m_curImagePath, m_srcImagePath); cause != SaveCause::None) {
          QMessageBox::warning(nullptr, tr("错误"), fileSaveFailedText(cause, m_srcImagePath));
          return;
        }
        QFile::remove(m_curImagePath);
      }
      const QByteArray cache = QFile::encodeName(cacheFolder());
      if (!cache.isEmpty()) remove_dir(cache.constData());
    }
    m_curImagePath = m_srcImagePath;
  }
  undolist.clear();
  redolist.clear();
  for (QAction *a : {ui->undo, ui->redo, ui->save}) a->setEnabled(false);
  if (m_curItem) m_thumbnails->request(m_curItem, kEditedIconHeight);
}

void scaner::rotateSelectedPages(int angle) {
  if (refuseWhileScanning()) return;
  m_batchRotate = true;
  QMutexLocker lock(&mutex_saveas);
  m_selFormatOutput->setRotate(angle);
  m_selFormatOutput->setWidgetItem(ui->listWidget->selectedItems());
  saveas_mutex_wait.wakeAll();
}

void scaner::refreshRotatedItems() {
  for (QListWidgetItem *item : ui->listWidget->selectedItems()) {
    // The shown page is shown afresh as after a click: no older edit can be
    // saved over the turned file.
    if (item == m_curItem) {
      m_curImagePath = m_srcImagePath = item->data(Qt::ToolTipRole).toString();
      setListWidgetCurrentIndex(item);
    }
    m_thumbnails->request(item, kEditedIconHeight);
  }
}
