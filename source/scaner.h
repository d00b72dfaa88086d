// The main window.
#pragma once

#include "globals.h"

#include <FreeImage.h>

#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QString>

#include <functional>

class QAction;
class QActionGroup;
class QCloseEvent;
class QFileDialog;
class QLabel;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QSettings;

class about;
class CommonProgressDlg;
class CSaveImage;
class CScan;
class ExportSetting;
class imagemagick;
class MyScrollArea;
class ParamerSetting;
class PageThumbnails;
class PathEdit;
class PictureBox;
class ProgressDialog;
class Schedule;
class SelFormatOutput;
class SetParam;

namespace Ui {
class scaner;
}

class scaner : public QMainWindow {
  Q_OBJECT

public:
  explicit scaner(QWidget *parent = nullptr);
  // Joins the worker threads (scan, page saving, export) before the objects
  // they use go away.
  ~scaner() override;

  SetParam *getsetparam() { return m_setParam; }

  static QString m_ofdPath;

  int m_curRow = 0;
  QString m_curImagePath;
  QString m_srcImagePath;
  Ui::scaner *ui;
  bool m_exportAll = false;
  bool m_batchRotate = false;
  QString m_convertError;  // the running job's failure, shown once its dialog hides
  QString m_imageInfo;
  // Why the view does not show the current page (see showPageFile).
  QString m_unshownReason;
  QString m_imageDpi;
  SCANMODE m_scanMode = SCAN_APPEND_END;
  about *m_about;
  QWidget *m_dockTitleBar;
  QAction *m_actPreferences;
  QAction *m_actScan;
  QAction *m_actExit;
  QPushButton *m_btnScanTo;
  ParamerSetting *m_paramerSetting;
  SetParam *m_setParam;
  SelFormatOutput *m_selFormatOutput;
  CScan *m_scan;
  CSaveImage *m_saveImage;
  Schedule *m_schedule;
  QLabel *m_statusLabel;
  PathEdit *m_pathEdit;  // the output folder, its end shown whole
  PictureBox *m_pictureBox;
  MyScrollArea *m_scrollArea;
  QFileDialog *m_folderDialog;
  imagemagick *m_imagemagick;
  ProgressDialog *m_progressDialog;
  CommonProgressDlg *m_commonProgressDlg;
  QString m_ocrResultSize, m_ocrResultContent, m_ocrResultText;
  QActionGroup *m_zoomGroup;
  QActionGroup *m_showGroup;
  QMenu *m_listMenu;
  QAction *m_actInsertScan, *m_actAppendScan, *m_actNormalScan, *m_actDeleteImage,
      *m_actClearImages, *m_actExportImages;
  ExportSetting *m_exportSetting;
  QListWidgetItem *m_curItem = nullptr;
  QSettings *m_settings;

  PageThumbnails *m_thumbnails;

  // Removes every page: files, their OCR files, the list and the page database.
  void tvn_ClearList();
  // Removes the selected pages: rows, then files, their OCR files and items.
  void tvn_DeleteImage();
  // Reads an OCR result file into m_ocrResultSize, m_ocrResultText and
  // m_ocrResultContent; false (members unchanged) when it gives no complete result.
  bool LoadFromFile(QString &path);
  // Saves the OCR result of the shown page as a text file the user names.
  void SelectFormatOutput();

  // Hands the naming rule, row, mode and output type to the workers and wakes
  // the scan thread.
  void StartScanimage(SCANMODE mode);

signals:
  void save_bc(char *path, int, uint);
  void setOcrMarkEnable(bool);
  void drawOcrMart(QString);

public slots:
  void interfaces_clicked();
  void setcurrentzoom(int scale);
  void showscanner();
  void cancel_scan();
  void mycustomContextMenuRequested(QPoint pos);
  void insertscan();
  void addscan();
  // The page list.
  void add_listweight(int index, QString path, bool first);
  void on_listWidget_itemClicked(QListWidgetItem *item);
  void setListWidgetCurrentIndex(QListWidgetItem *item);
  void deleteImage();
  void clearImageList();

private slots:
  void quit_clicked();
  void test();
  void setzoomdisabled(int);
  void save_file_triggered();
  void solt_pwd_text(QString path);
  void on_about_triggered();
  void on_help_triggered();
  void on_action_2_toggled(bool state);
  void on_brightness_set_triggered();
  void on_contrast_set_triggered();
  void on_brightness_revert_clicked();
  void on_brightness_cancel_clicked();
  void on_brightness_sliderReleased();
  void on_contrast_sliderReleased();
  void on_real_size_triggered();
  void on_action100_triggered();
  void on_action75_triggered();
  void on_action50_triggered();
  void on_action25_triggered();
  void on_action150_triggered();
  void on_action200_triggered();
  void on_action_autozoom_toggled(bool checked);
  void on_action_real_size_toggled(bool checked);
  void on_action_tool_toggled(bool checked);
  void on_action_preview_toggled(bool checked);
  void on_action_textview_toggled(bool checked);
  void on_action_all_toggled(bool checked);

  // Scanning.
  void on_scan_action_triggered();
  // Page edits.
  void on_transfer_left_triggered();
  void on_transfer_right_triggered();
  void on_transfer_180_triggered();
  void getselectedRect(QRect rect, int mode);
  void mImagemagick(int angle);
  void on_ripewight_triggered();
  void on_clearblackline_triggered();
  void on_undo_triggered();
  void on_redo_triggered();
  void on_save_triggered();
  void on_brightness_sure_clicked();
  void on_correct_triggered();
  // Export.
  void start_export_image();
  void saveas_ofd_tiff();
  void on_action_saveasAll_triggered();
  void progress_convert_show(bool start, int count);
  void progress_convert_index(int index);
  void progress_convert_remaintime(int microseconds);
  void progress_convert_opt(QString title);
  void progress_convert_time(QString text);
  void progress_convert_imagename(QString name);
  // Kept until the progress dialog hides, then shown in a critical box.
  void progress_convert_error(QString text);

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  // Runs the event loop until the scan thread is idle or ms have passed;
  // true when it is idle.
  bool waitUntilIdle(int ms);
  void buildDockTitleBar();
  // The actions on the shown page: on when a page is shown, off when none is left.
  void setPageActionsEnabled(bool on);
  void buildListMenu();

  // Shows the file in the page view. A file the view cannot show (missing,
  // refused by the page library as the exports refuse it, not decoded by Qt,
  // no memory for the view's picture) empties the view, keeps why in
  // m_unshownReason and turns off the edits made on the shown picture
  // (brightness, contrast), so none of them lands on another page's picture;
  // false then.
  bool showPageFile(const QString &path);
  // The view lost its picture of the shown page for want of memory: the page
  // is one the view cannot show, as showPageFile leaves it.
  void viewLostPicture();
  // When the shown page cannot be edited now (its file is missing or refused
  // by the page library, or the view does not show it), says why; true then.
  bool refuseEdit();

  // Page edits. runEdit loads the file from and applies edit to it: a new
  // bitmap, the same one changed in place, or null with *why saying why the
  // edit failed (empty: there was nothing to do). The result is written as a
  // new cache file, recorded and shown. A page that cannot be loaded (with
  // the load's reason), an edit that failed and a result that cannot be
  // written are reported and change nothing.
  bool runEdit(const QString &from, const std::function<FIBITMAP *(FIBITMAP *, QString *why)> &edit);
  void recordEdit(const QString &from, const QString &result);
  void setEditActions();
  void enterSelection(int mode);
  // The shown page, or with two or more pages selected those pages' files.
  void rotateShown(int angle);
  void rotateSelectedPages(int angle);
  // After a batch rotation: the selected items' icons and the shown page.
  void refreshRotatedItems();

public:
  int tvn_Rotate(char const *path, int angle);
  void tvn_WipeWhite(char const *path, int x, int y, int w, int h, int r, int g, int b);
  int tvn_ClearSide(char const *path, int x, int y, int w, int h);
  // Steps of the lists; false when there is nothing to show.
  bool tvn_Undo(QString *show);
  bool tvn_Redo(QString *show);
};

// Shrinks *width x *height to fit boundWidth x boundHeight keeping the aspect
// ratio; a size within the bound is left unchanged.
void fitwindow(int *width, int *height, int boundWidth, int boundHeight);
// Eight random decimal digits; the C generator is seeded with the time in
// whole seconds on every call.
QString rand8();
// Copies the last non-empty "/"-separated component of path into name; returns 0.
int Getfilename(const char *path, char *name);
