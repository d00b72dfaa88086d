/*
 * Runs the main window: it creates the dialogs and three worker threads, wires their signals
 * together and turns the user's actions into jobs. A scan goes through StartScanimage, which gives
 * the page saver its naming, position and type, sets scan_busy and then asks the scan thread to
 * start. An export fills m_selFormatOutput under mutex_saveas, marks the job pending and wakes the
 * thread; its progress comes back through the progress_convert slots, which also offer to delete
 * the exported pages. Slots that would disturb a running scan ask refuseWhileScanning first.
 * Closing stops the threads, waits a limited time for the scan and leaves the final cleanup to the
 * destructor.
 */
#include "scaner.h"

#include "about.h"
#include "commonprogressdlg.h"
#include "csaveimage.h"
#include "cscan.h"
#include "exportsetting.h"
#include "imagemagick.h"
#include "msgbox.h"
#include "myscrollarea.h"
#include "pagedb.h"
#include "pagethumbnails.h"
#include "paramersetting.h"
#include "pathedit.h"
#include "picturebox.h"
#include "progressdialog.h"
#include "schedule.h"
#include "selformatoutput.h"
#include "setparam.h"
#include "startup.h"
#include "ui_scaner.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

QString scaner::m_ofdPath;

namespace {

// A folder path as stored and used: always ending in one "/".
QString withTrailingSlash(const QString &folder) {
  // An empty folder would become "/", the root, so the constructor tests the stored path for
  // emptiness before calling this.
  return folder.endsWith('/') ? folder : folder + '/';
}

}  // namespace

// The order matters: the picture box and the path edit must exist before the connections and the
// title bar that use them, and the scan and save threads start only once their signals are
// connected.
scaner::scaner(QWidget *parent) : QMainWindow(parent), ui(new Ui::scaner) {
  // setupUi also connects slots named on_object_signal to the widgets and actions of that object
  // name, which is why many slots below have no connect call. Renaming either side silently cuts
  // the link.
  ui->setupUi(this);
  setWindowTitle(tr("Quelmar扫描应用软件"));
  setContextMenuPolicy(Qt::NoContextMenu);

  setPageActionsEnabled(false);
  for (QAction *a : {ui->save, ui->undo, ui->redo}) a->setEnabled(false);
  ui->listWidget->setAcceptDrops(true);
  // Every item has the same size hint: a layout need not ask each for it.
  ui->listWidget->setUniformItemSizes(true);
  m_thumbnails = new PageThumbnails(ui->listWidget);

  m_settings = new QSettings(appPath(kConfigFile), QSettings::IniFormat, this);

  m_progressDialog = new ProgressDialog(this);
  m_commonProgressDlg = new CommonProgressDlg(this);
  m_paramerSetting = new ParamerSetting(this);
  m_setParam = new SetParam(this);
  m_about = new about(this);
  // Made without a parent, like the three thread objects below, so the destructor has to delete it
  // by hand.
  m_schedule = new Schedule(nullptr);
  m_selFormatOutput = new SelFormatOutput;
  m_selFormatOutput->start(QThread::InheritPriority);
  m_scan = new CScan;
  m_saveImage = new CSaveImage;

  connect(m_saveImage, SIGNAL(scanAPage(int, QString, bool)), this,
          SLOT(add_listweight(int, QString, bool)));
  // The settings dialog can start a scan as well; it takes the same way as the normal scan and
  // appends at the end of the list.
  connect(m_setParam, SIGNAL(setparam_triggle_scan()), this, SLOT(on_scan_action_triggered()));
  ui->setBC->hide();

  m_actScan = new QAction(QIcon(), tr("扫描"), this);
  m_actPreferences = new QAction(QIcon(), tr("首选项"), this);
  m_actExit = new QAction(QIcon(), tr("退出"), this);
  ui->menu_1->addAction(m_actScan);
  ui->menu_1->addAction(m_actPreferences);
  ui->menu_1->addAction(m_actExit);
  connect(m_actScan, SIGNAL(triggered()), this, SLOT(on_scan_action_triggered()));
  connect(m_actPreferences, SIGNAL(triggered()), this, SLOT(interfaces_clicked()));
  connect(m_actExit, SIGNAL(triggered()), this, SLOT(quit_clicked()));
  connect(m_setParam->getfiletype(), SIGNAL(currentIndexChanged(int)), m_scan,
          SLOT(setfiletype(int)));
  connect(m_scan, SIGNAL(mopendevice(const char *, QString)), m_setParam, SLOT(reopendevice()));
  connect(m_setParam->getfiletype(), SIGNAL(currentIndexChanged(int)), m_saveImage,
          SLOT(setfiletype(int)));
  connect(m_setParam, SIGNAL(set_filetype(int)), m_saveImage, SLOT(setpapertype(int)));
  connect(m_setParam->getrmgray(), SIGNAL(toggled(bool)), m_saveImage, SLOT(setrmgray(bool)));
  connect(m_setParam->getresolution(), SIGNAL(valueChanged(int)), m_saveImage,
          SLOT(setresolution(int)));
  connect(m_setParam->getBorderWidth(), SIGNAL(valueChanged(int)), m_saveImage,
          SLOT(setBWBorder(int)));
  connect(m_setParam, SIGNAL(set_bwboder(int)), m_saveImage, SLOT(setBorWBorder(int)));
  // Both workers report through the same slots, so these can't tell which one is speaking. Signals
  // emitted from a worker's own thread are queued and handled in the window's thread. The names
  // are matched as text at run time: a misspelt one compiles and only prints a warning.
  for (QObject *worker : {static_cast<QObject *>(m_scan), static_cast<QObject *>(m_selFormatOutput)}) {
    connect(worker, SIGNAL(progress_convert_show(bool, int)), this,
            SLOT(progress_convert_show(bool, int)));
    connect(worker, SIGNAL(progress_convert_index(int)), this, SLOT(progress_convert_index(int)));
    connect(worker, SIGNAL(progress_convert_remaintime(int)), this,
            SLOT(progress_convert_remaintime(int)));
    connect(worker, SIGNAL(progress_convert_opt(QString)), this,
            SLOT(progress_convert_opt(QString)));
    connect(worker, SIGNAL(progress_convert_time(QString)), this,
            SLOT(progress_convert_time(QString)));
    connect(worker, SIGNAL(progress_convert_imagename(QString)), this,
            SLOT(progress_convert_imagename(QString)));
    connect(worker, SIGNAL(progress_convert_error(QString)), this,
            SLOT(progress_convert_error(QString)));
    // A cancel reaches both workers, whichever of them has the job.
    connect(m_progressDialog, SIGNAL(convert_cancled()), worker, SLOT(cancel_convert()));
  }
  connect(m_scan, SIGNAL(test_progress(bool)), m_schedule, SLOT(test_view_progress(bool)));
  // Whichever way its windows went (a cancel hides them), command-line OFD
  // mode ends with its job when no window is left open.
  connect(m_scan, &CScan::showFirstImg, this, [] { endRunIfNoWindowLeft(); });
  connect(m_scan, SIGNAL(sign_scanNum(int)), m_schedule, SLOT(solt_scanNum(int)));
  connect(m_schedule, SIGNAL(showscannerui()), this, SLOT(showscanner()));
  connect(m_schedule, SIGNAL(cancel_scan_ff()), this, SLOT(cancel_scan()));
  // A queued signal copies its arguments, and Qt can copy this type only once it is registered
  // under the name used in the signal.
  qRegisterMetaType<std::u16string>("std::u16string");
  // m_schedule is the context object: the lambda runs in its thread, and the connection ends when
  // it is deleted.
  connect(m_scan, &CScan::sign_invalid_path, m_schedule, [this](int cause, const std::u16string &refused) {
    m_schedule->solt_invalid_path(cause, QString::fromStdU16String(refused));
  });
  connect(m_scan, SIGNAL(sign_save_failed(int, int, int)), m_schedule, SLOT(solt_save_failed(int, int, int)));
  // Each SANE status signal reaches the progress dialog's slot "solt_" + its name.
  static const char *const kStatusSignals[] = {
      "sane_status_unsupported", "sane_status_cancelled", "sane_status_device_busy",
      "sane_status_inval",       "sane_status_eof",       "sane_status_jammed",
      "sane_status_no_docs",     "sane_status_cover_open", "sane_status_io_error",
      "sane_status_no_mem",      "sane_status_access_denied"};
  for (const char *name : kStatusSignals) {
    // The SIGNAL and SLOT macros put a code digit before the name, and connect expects it. For
    // "sane_status_eof" this builds "2sane_status_eof()" and "1solt_sane_status_eof()".
    QByteArray signal = QByteArray::number(QSIGNAL_CODE) + name + "()";
    QByteArray slot = QByteArray::number(QSLOT_CODE) + "solt_" + name + "()";
    connect(m_scan, signal.constData(), m_schedule, slot.constData());
  }

  connect(ui->action_saveas, SIGNAL(triggered()), this, SLOT(saveas_ofd_tiff()));
  ui->action_saveas->setEnabled(false);
  ui->action_saveasAll->setEnabled(false);

  m_scrollArea = new MyScrollArea(this);
  ui->horizontalLayout->addWidget(m_scrollArea);
  m_pictureBox = new PictureBox(m_scrollArea);
  m_scrollArea->setStyleSheet(QStringLiteral("QScrollArea {background-color:rgb(245,245,245);;}"));
  m_scrollArea->viewport()->setStyleSheet(QStringLiteral("background-color:rgb(245,245,245);;"));
  m_scrollArea->setWidget(m_pictureBox);
  m_pictureBox->setBackground(QBrush(QColor(245, 245, 245)));
  m_pictureBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  m_pictureBox->setFocusPolicy(Qt::StrongFocus);

  // Slider and number box drive each other in both directions. This does not loop, because
  // setValue emits valueChanged only when the value really changes.
  connect(ui->contrast, SIGNAL(valueChanged(int)), ui->contrast_value, SLOT(setValue(int)));
  connect(ui->brightness, SIGNAL(valueChanged(int)), ui->brightness_value, SLOT(setValue(int)));
  connect(ui->brightness_value, SIGNAL(valueChanged(int)), ui->brightness, SLOT(setValue(int)));
  connect(ui->contrast_value, SIGNAL(valueChanged(int)), ui->contrast, SLOT(setValue(int)));
  connect(this, SIGNAL(save_bc(char *, int, uint)), m_pictureBox, SLOT(save_image(char *, int, uint)));
  connect(this, SIGNAL(setOcrMarkEnable(bool)), m_pictureBox, SLOT(setOcrMartVisible(bool)));
  connect(this, SIGNAL(drawOcrMart(QString)), m_pictureBox, SLOT(drawOcrMart(QString)));
  connect(m_pictureBox, SIGNAL(sendScrollBarValue(int, int)), m_scrollArea, SLOT(setScrollBar(int, int)));
  connect(m_pictureBox, SIGNAL(selected(QRect, int)), this, SLOT(getselectedRect(QRect, int)));
  connect(m_pictureBox, &PictureBox::pictureLost, this, &scaner::viewLostPicture);

  m_pathEdit = new PathEdit;
  QString stored = m_settings->value(QStringLiteral("ImagePath/imagepath")).toString();
  // A home whose name the program can't hold gives no folder (a scan is
  // refused by its name); the edit shows it, its bytes escaped.
  if (!stored.isEmpty())
    m_file_path = withTrailingSlash(stored);
  else if (homeProblem().isEmpty())
    m_file_path = homeFolder() + QStringLiteral("/quelmar-scan/");
  else
    m_file_path.clear();
  const QString shown =
      m_file_path.isEmpty() ? shownName(qgetenv("HOME")) + QStringLiteral("/quelmar-scan/") : m_file_path;
  m_pathEdit->setText(shown);
  m_pathEdit->setToolTip(shown);

  connect(ui->zoomout, SIGNAL(triggered()), m_pictureBox, SLOT(zoomout()));
  connect(ui->zoomin, SIGNAL(triggered()), m_pictureBox, SLOT(zoomin()));
  connect(ui->autosize, SIGNAL(triggered()), m_pictureBox, SLOT(setautosize()));
  connect(ui->setting, SIGNAL(triggered()), this, SLOT(interfaces_clicked()));

  m_folderDialog = new QFileDialog(this, QString(), QString(), QString());
  connect(m_folderDialog, SIGNAL(fileSelected(QString)), this, SLOT(solt_pwd_text(QString)));
  m_imagemagick = new imagemagick(this);
  connect(m_imagemagick, SIGNAL(mimagemagick(int)), this, SLOT(mImagemagick(int)));

  // Started this late so that a signal sent right at the start of a thread already finds its slots
  // connected.
  m_scan->start(QThread::InheritPriority);
  m_saveImage->start(QThread::InheritPriority);

  setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
  // Takes m_pathEdit into its layout, so the edit has to exist by now.
  buildDockTitleBar();

  ui->ocrresoult->hide();
  ui->action_textview->setVisible(false);
  ui->menu_2->menuAction()->setVisible(false);
  ui->selformat_output->setVisible(false);

  m_zoomGroup = new QActionGroup(this);
  for (QAction *a : {ui->action25, ui->action50, ui->action75, ui->action100, ui->action150,
                     ui->action200, ui->action_autozoom, ui->action_real_size})
    m_zoomGroup->addAction(a);
  m_zoomGroup->setExclusive(true);
  m_showGroup = new QActionGroup(this);
  m_showGroup->addAction(ui->action_all);
  m_showGroup->addAction(ui->action_hide);
  // Exclusive, so checking action_hide unchecks action_all; on_action_all_toggled then gets false
  // and does the hiding.
  m_showGroup->setExclusive(true);
  connect(ui->ocrresoult, SIGNAL(visibilityChanged(bool)), ui->action_textview, SLOT(setChecked(bool)));

  m_statusLabel = new QLabel(tr("就绪"));
  ui->statusBar->addPermanentWidget(m_statusLabel);

  buildListMenu();

  m_exportSetting = new ExportSetting(this);
  connect(m_exportSetting, SIGNAL(export_image()), this, SLOT(start_export_image()));
}

scaner::~scaner() {
  // Each thread ends after its current page or composition. A scan thread
  // that the backend holds even after its device was cancelled, that the
  // pages folder or the page list's folder holds, or that waits for a page
  // saver held in its page, is left running, and the saver with it: the run
  // ends there, destroying nothing they use.
  if (m_scan->finish()) {
    delete m_scan;
    delete m_saveImage;
  } else {
    // The switch only picks the warning; the way the run ends is the same for each holder.
    switch (m_scan->heldBy()) {
    case CScan::Held::Scanner:
      qWarning("the scanner does not answer; its scan thread is left running");
      break;
    case CScan::Held::PagesFolder:
      qWarning("the pages folder does not answer; the scan thread is left running");
      break;
    case CScan::Held::PageListFolder:
      qWarning("the page list's folder does not answer; the scan thread is left running");
      break;
    case CScan::Held::Saver:
      qWarning("the page saver does not answer; it and the scan thread are left running");
      break;
    }
    endRunLeavingThreads();
  }
  // These have no parent, so Qt would not delete them. The dialogs made with this window as parent
  // go later, in the base class destructor.
  delete m_selFormatOutput;
  delete m_schedule;
  delete ui;
}

void scaner::buildDockTitleBar() {
  m_dockTitleBar = new QWidget(this);
  m_dockTitleBar->setGeometry(0, 0, 300, 25);
  auto *layout = new QHBoxLayout(m_dockTitleBar);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  m_btnScanTo = new QPushButton(tr("扫描到:"));
  m_btnScanTo->setMaximumSize(50, 24);
  m_btnScanTo->setStyleSheet(QStringLiteral(
      "QPushButton{border:none;outline:none;color:black;background-color:rgb(177,177,177);}"
      "QPushButton:hover{color:white;background-color:rgb(151,211,255);}"
      "QPushButton:checked{color:black;background-color:rgb(255,250,234);}"));
  layout->addWidget(m_btnScanTo);
  // addWidget gives the edit, made without a parent, to the title bar. The stretch of 3 against
  // the button's 0 lets the path take the spare width.
  layout->addWidget(m_pathEdit, 3);
  ui->dockWidget->setTitleBarWidget(m_dockTitleBar);
  connect(m_btnScanTo, SIGNAL(clicked()), this, SLOT(save_file_triggered()));
}

void scaner::buildListMenu() {
  m_listMenu = new QMenu(this);
  // Adds one entry and returns it so that it can be connected and enabled later. The window owns
  // the action, since QMenu::addAction takes no ownership.
  auto entry = [this](const char *icon, const QString &text, const QString &tip) {
    QAction *a = new QAction(QIcon(QStringLiteral(":/new/prefix1/picture/") + QLatin1String(icon)), text, this);
    a->setToolTip(tip);
    a->setIconVisibleInMenu(true);
    m_listMenu->addAction(a);
    return a;
  };
  m_actInsertScan = entry("insertscan.png", tr("插入扫描"), tr("在当前位置之前插入"));
  m_actAppendScan = entry("addscan.png", tr("追加扫描"), tr("在当前位置之后追加"));
  m_actNormalScan = entry("normalscan.png", tr("正常扫描"), tr("在文件列表末尾追加扫描"));
  m_listMenu->addSeparator();
  m_actDeleteImage = entry("deleteimage.png", tr("删除图片"), tr("删除选中图片"));
  m_actClearImages = entry("clearimage.png", tr("清空图片"), tr("删除列表中的所有图片"));
  m_actExportImages = entry("saveas.png", tr("导出图片"), tr("导出选中图片"));

  connect(m_actInsertScan, SIGNAL(triggered(bool)), this, SLOT(insertscan()));
  connect(m_actAppendScan, SIGNAL(triggered(bool)), this, SLOT(addscan()));
  connect(m_actNormalScan, SIGNAL(triggered(bool)), this, SLOT(on_scan_action_triggered()));
  connect(m_actExportImages, SIGNAL(triggered(bool)), this, SLOT(saveas_ofd_tiff()));
  connect(m_actClearImages, SIGNAL(triggered()), this, SLOT(clearImageList()));
  connect(m_actDeleteImage, SIGNAL(triggered()), this, SLOT(deleteImage()));
  // The list reports clicks through signals of its own, and the menu is opened from this one, not
  // from Qt's context menu event.
  connect(ui->listWidget, SIGNAL(myMouseReleaseEvent(QPoint)), this,
          SLOT(mycustomContextMenuRequested(QPoint)));
  connect(ui->listWidget, SIGNAL(setMyCurrentIndex(QListWidgetItem *)), this,
          SLOT(setListWidgetCurrentIndex(QListWidgetItem *)));
}

void scaner::interfaces_clicked() {
  if (refuseWhileScanning()) return;
  m_setParam->show();
}

// Goes through close() so that closeEvent asks its question and stops the threads, as with the
// window's own close button.
void scaner::quit_clicked() { close(); }

void scaner::test() { m_progressDialog->exec(); }

void scaner::setcurrentzoom(int scale) { currentzoom = scale; }

// Applies the scale last stored by setcurrentzoom, which therefore has to be called first; 0
// leaves the picture as it is.
void scaner::setzoomdisabled(int on) {
  if (on != 0) m_pictureBox->setScale(currentzoom);
}

void scaner::showscanner() {
  mShowmainui = true;
  show();
}

// Wakes only threads waiting at this moment; a wait condition does not remember a wake-up for
// later.
void scaner::cancel_scan() { scan_cancel_wait.wakeAll(); }

void scaner::mycustomContextMenuRequested(QPoint pos) {
  // The entries are usable over an item, or anywhere while m_curRow is not 0. The normal scan is
  // left out of the loop below, since it needs no position in the list.
  bool on = ui->listWidget->itemAt(pos) != nullptr || m_curRow != 0;
  for (QAction *a : {m_actInsertScan, m_actAppendScan, m_actDeleteImage, m_actClearImages,
                     m_actExportImages})
    a->setEnabled(on);
  // pos is relative to the list and serves only to find the item; the menu needs screen
  // coordinates, hence the cursor's position.
  m_listMenu->exec(QCursor::pos());
}

void scaner::save_file_triggered() {
  if (refuseWhileScanning()) return;
  m_folderDialog->setWindowTitle(tr("浏览文件夹"));
  m_folderDialog->setAcceptMode(QFileDialog::AcceptOpen);
  m_folderDialog->setFileMode(QFileDialog::Directory);
  m_folderDialog->setOption(QFileDialog::ShowDirsOnly, true);
  m_folderDialog->setViewMode(QFileDialog::Detail);
  // Opens in the output folder, or the nearest folder above it that exists.
  QString start = m_file_path;
  // A missing "/a/b/" first becomes "/a/b" and then "/a". The second test ends the loop at a path
  // that has no folder above it.
  while (!QFileInfo(start).isDir() && QFileInfo(start).absolutePath() != start)
    start = QFileInfo(start).absolutePath();
  m_folderDialog->setDirectory(start);
  // On acceptance the dialog also emits fileSelected, so solt_pwd_text has shown the new folder by
  // the time exec returns. What follows stores it for the next run; a cancel changes nothing.
  if (m_folderDialog->exec() != QDialog::Accepted) return;
  QStringList chosen = m_folderDialog->selectedFiles();
  if (chosen.isEmpty()) return;
  m_file_path = withTrailingSlash(chosen.first());
  m_settings->setValue(QStringLiteral("ImagePath/imagepath"), m_file_path);
  m_settings->sync();
}

void scaner::solt_pwd_text(QString path) {
  // The path stays as it is during a scan.
  if (scan_busy) return;
  m_file_path = withTrailingSlash(path);
  m_pathEdit->setText(m_file_path);
  m_pathEdit->setToolTip(m_file_path);
}

void scaner::on_about_triggered() { m_about->show(); }

void scaner::on_help_triggered() {
  QString manual = appPath("/opt/printer/quelmarscanner/main/QuelmarPelorand_Manual_0.1.pdf");
  // Manual and viewer are tested separately so that the message can say which one is missing; the
  // result of the viewer itself is not looked at.
  if (!QFile::exists(manual)) {
    QMessageBox::critical(nullptr, tr("提示"), tr("加载帮助文件失败！！！"));
    return;
  }
  QString viewer = appPath("/usr/bin/xdg-open");
  if (!QFile::exists(viewer)) {
    QMessageBox::critical(nullptr, tr("提示"), tr("加载帮助阅读器组件失败"));
    return;
  }
  QProcess::execute(viewer, {manual});
}

void scaner::on_action_2_toggled(bool state) {
  m_scrollArea->setMouseMoveEnable(state);
  m_pictureBox->setRipewhiteEnable(0, state);
  if (state) m_scrollArea->setCursor(Qt::ArrowCursor);
}

// Opens the adjustment panel with both values at zero. The number boxes pull their sliders along
// through the connections made in the constructor, and setAdjustment brings the picture to the
// same state.
void scaner::on_brightness_set_triggered() {
  ui->setBC->show();
  ui->view_edit->setEnabled(false);
  ui->brightness_value->setValue(0);
  ui->contrast_value->setValue(0);
  m_pictureBox->setAdjustment(0, 0);
}

// Opens the same panel but resets nothing, so values set earlier stay in force.
void scaner::on_contrast_set_triggered() {
  ui->setBC->show();
  ui->view_edit->setEnabled(false);
}

void scaner::on_brightness_revert_clicked() {
  ui->brightness->setValue(0);
  ui->contrast->setValue(0);
  m_pictureBox->setAdjustment(0, 0);
  emit save_bc(nullptr, 0, 0);
}

// Ends the adjustment: view_edit, which both opening slots disable, becomes usable again.
void scaner::on_brightness_cancel_clicked() {
  emit save_bc(nullptr, 0, 0);
  ui->view_edit->setEnabled(true);
  ui->setBC->hide();
}

// The picture is adjusted when the slider is let go, not at each step of the drag; until then only
// the number beside it follows.
void scaner::on_brightness_sliderReleased() { m_pictureBox->setBrightness(ui->brightness->value()); }

void scaner::on_contrast_sliderReleased() { m_pictureBox->AdjustContrast(ui->contrast->value()); }

void scaner::on_real_size_triggered() { m_pictureBox->setrealsize(1.0); }
void scaner::on_action100_triggered() { on_real_size_triggered(); }
void scaner::on_action75_triggered() { m_pictureBox->setrealsize(0.75); }
void scaner::on_action50_triggered() { m_pictureBox->setrealsize(0.5); }
void scaner::on_action25_triggered() { m_pictureBox->setrealsize(0.25); }
void scaner::on_action150_triggered() { m_pictureBox->setrealsize(1.5); }
void scaner::on_action200_triggered() { m_pictureBox->setrealsize(2.0); }

// In the exclusive zoom group the entry that loses its check sends false. That must be ignored, or
// it would override the zoom just chosen.
void scaner::on_action_autozoom_toggled(bool checked) {
  if (checked) m_pictureBox->setautosize();
}

void scaner::on_action_real_size_toggled(bool checked) {
  if (checked) m_pictureBox->setrealsize(1.0);
}

void scaner::on_action_tool_toggled(bool checked) {
  ui->toolBar->setVisible(checked);
  ui->view_edit->setVisible(checked);
}

void scaner::on_action_preview_toggled(bool checked) { ui->dockWidget->setVisible(checked); }

void scaner::on_action_textview_toggled(bool checked) { ui->ocrresoult->setVisible(checked); }

// setChecked emits toggled only on a change, and the slots of these two actions then show or hide
// the tool bars and the preview dock. False comes from checking action_hide.
void scaner::on_action_all_toggled(bool checked) {
  ui->action_tool->setChecked(checked);
  ui->action_preview->setChecked(checked);
}

// Every way out before the stop calls ignores the event and leaves the threads untouched, so a
// cancelled close has no effect on a running scan.
void scaner::closeEvent(QCloseEvent *event) {
  bool clear = false;
  if (ui->listWidget->count() == 0) {
    if (!askYesNo(this, tr("关闭提示"), tr("是否确认关闭"))) {
      event->ignore();
      return;
    }
  } else {
    QMessageBox box(QMessageBox::Question, tr("关闭提示"), tr("是否清空图片并退出"),
                    QMessageBox::NoButton, this);
    QPushButton *clearButton = box.addButton(tr("清空"), QMessageBox::ActionRole);
    box.addButton(tr("不清空"), QMessageBox::ActionRole);
    QPushButton *cancel = box.addButton(tr("取消"), QMessageBox::ActionRole);
    box.setDefaultButton(clearButton);
    box.setEscapeButton(cancel);
    box.exec();
    // A null button means the box was closed without a choice; it counts as a cancel, so nothing
    // is cleared by accident.
    if (box.clickedButton() == cancel || box.clickedButton() == nullptr) {
      event->ignore();
      return;
    }
    clear = box.clickedButton() == clearButton;
  }
  // All three are asked to stop before the wait, so none of them takes up new work while the
  // others finish.
  m_scan->stop();
  m_saveImage->stop();
  m_selFormatOutput->stop();
  // A running scan ends after its page, whose file and row are kept; the
  // window keeps handling events meanwhile. A backend that holds the scan
  // longer has its device cancelled (the progress dialog reports the end).
  if (scan_busy && !waitUntilIdle(CScan::stopWaitMs)) {
    CScan::cancelFromOutside();
    // This wait is limited too: closing goes on even if the scan is still busy, and the destructor
    // deals with a thread that is still held.
    waitUntilIdle(CScan::stopWaitMs);
  }
  // Comes after the wait, so that a page which arrived during it is cleared as well.
  if (clear) tvn_ClearList();
  mainWindowClosed();
  event->accept();
}

// Runs a local event loop for at most ms milliseconds, looking at scan_busy every 10. Queued
// signals are still delivered meanwhile, which a plain sleep would prevent. The result is the
// state at the end, whichever timer ended the loop.
bool scaner::waitUntilIdle(int ms) {
  QEventLoop loop;
  // Declared after loop, so they are destroyed before it and can't fire into a loop that is gone.
  QTimer poll, limit;
  connect(&poll, &QTimer::timeout, &loop, [&loop] {
    if (!scan_busy) loop.quit();
  });
  connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(10);
  limit.setSingleShot(true);
  limit.start(ms);
  loop.exec();
  return !scan_busy;
}

// Shrinks a size to fit the bounds with its proportions kept; a size that already fits is not
// enlarged. 2000x1000 in 800x600 compares 1200000 with 800000, so the width decides and the result
// is 800x400. 1000x2000 compares 600000 with 1600000, so the height decides: 300x600.
void fitwindow(int *width, int *height, int boundWidth, int boundHeight) {
  if (!(boundWidth < *width || *height > boundHeight)) return;
  int w = *width, h = *height;
  // Cross products avoid the rounding of a division, and the 64-bit type keeps large sizes from
  // overflowing an int.
  if (static_cast<long long>(w) * boundHeight >= static_cast<long long>(h) * boundWidth) {
    *width = boundWidth;
    *height = w == 0 ? 0 : static_cast<int>(static_cast<long long>(h) * boundWidth / w);
  } else {
    *height = boundHeight;
    *width = h == 0 ? 0 : static_cast<int>(static_cast<long long>(w) * boundHeight / h);
  }
}

// Returns eight digits as text, leading zeros included. Each call seeds rand() anew from the clock
// in whole seconds, so calls within one second give the same digits and a caller must expect a
// name already in use.
QString rand8() {
  srand(static_cast<unsigned>(time(nullptr)));
  QString digits;
  for (int i = 0; i < 8; ++i) digits += QChar('0' + rand() % 10);
  return digits;
}

// Copies the last non-empty part of a path: "/a/b/" gives "b", because the empty piece after the
// final slash does not replace it. For "" or "/" name is left unwritten, so the caller should
// initialise it. The buffer must hold the part and its terminating zero. The result is always 0.
int Getfilename(const char *path, char *name) {
  std::string copy(path);
  std::string last;
  size_t start = 0;
  while (start <= copy.size()) {
    size_t end = copy.find('/', start);
    if (end == std::string::npos) end = copy.size();
    if (end > start) last = copy.substr(start, end - start);
    start = end + 1;
  }
  if (!last.empty()) std::memcpy(name, last.c_str(), last.size() + 1);
  return 0;
}

void scaner::insertscan() {
  m_scanMode = SCAN_INSERT_BEFORE;
  StartScanimage(SCAN_INSERT_BEFORE);
}

void scaner::addscan() {
  m_scanMode = SCAN_APPEND_AFTER;
  StartScanimage(SCAN_APPEND_AFTER);
}

void scaner::on_scan_action_triggered() {
  m_scanMode = SCAN_APPEND_END;
  StartScanimage(SCAN_APPEND_END);
}

// Runs all checks before scan_busy is set, so a refused start never leaves the program marked as
// scanning.
void scaner::StartScanimage(SCANMODE mode) {
  // Without an open device a scan is still accepted when a reopening is pending.
  if (!device && !m_scan->reopenPending()) {
    QMessageBox::critical(nullptr, tr("提示"), tr("没有可用的扫描仪，请连接扫描仪！！！"));
    return;
  }
  if (refuseWhileScanning()) return;
  if (m_file_path.isEmpty()) {
    QMessageBox::critical(nullptr, tr("提示"), homeProblem());
    return;
  }
  QString prefix;
  bool withDate = true, withTime = false, overwrite = false;
  int serialLength = 4;
  m_setParam->getNameFormat(prefix, withDate, withTime, serialLength, overwrite);
  m_saveImage->SetFilenameFormat(prefix, withDate, withTime, serialLength, overwrite);
  // The row the insert and append modes refer to; it is -1 when the list has no current item.
  m_saveImage->setCurrentIndex(ui->listWidget->currentRow());
  m_saveImage->setScanMode(mode);

  QComboBox *type = m_setParam->getfiletype();
  // Only the first three letters of the type count, in either case, so any entry starting with
  // "ofd" needs the OFD component.
  if (type->currentText().toUtf8().left(3).toLower() == "ofd" && !ofd_enable) {
    QMessageBox::critical(nullptr, tr("提示"), tr("OFD组件初始化失败，无法输出OFD文件"));
    return;
  }
  // Both threads take the type now, not only on a change of the combo box.
  m_scan->setfiletype(type->currentIndex());
  m_saveImage->setfiletype(type->currentIndex());
  // Set before the request, so that the window already counts as busy when the scan thread begins.
  scan_busy = true;
  // The longest name is asked for last, once the saver has its format and file type.
  m_scan->requestScan(m_saveImage->longestName());
}

void scaner::on_action_saveasAll_triggered() {
  if (refuseWhileScanning()) return;
  m_exportSetting->exec();
}

// Export of all pages into one OFD file named and placed by the export settings.
void scaner::start_export_image() {
  if (refuseWhileScanning()) return;
  QString prefix, suffix, folder;
  int serialLength = 0, style = 1;
  m_exportSetting->getExportFormat(prefix, serialLength, suffix, folder, style);
  if (!ofd_enable) {
    QMessageBox::critical(nullptr, tr("提示"), tr("OFD组件初始化失败，无法输出OFD文件"));
    return;
  }
  QString out = freeExportName(folder, prefix, serialLength, suffix);
  // The worker is given the path without its extension, as in saveas_ofd_tiff; the chop relies on
  // an extension of exactly four characters.
  out.chop(4);  // ".ofd"
  QList<QListWidgetItem *> items;
  // Taken row by row, so the items are in list order.
  for (int row = 0; row < ui->listWidget->count(); ++row) items << ui->listWidget->item(row);
  // Held to the end of the function: the woken thread gets the mutex only after the whole job is
  // filled in.
  QMutexLocker lock(&mutex_saveas);
  m_selFormatOutput->setNameFilter(QStringLiteral("ofd多页"));
  m_selFormatOutput->setFilename(out);
  m_selFormatOutput->setStyle(style);
  m_selFormatOutput->setWidgetItem(items);
  // Tells progress_convert_show to offer clearing the whole list and not just the selection.
  m_exportAll = true;
  // The wake-up itself is not remembered, so this flag is what records the job if the thread is
  // not waiting just now.
  m_selFormatOutput->setJobPending();
  saveas_mutex_wait.wakeAll();
}

// Export of the selected pages into one multi-page file chosen in a save dialog.
void scaner::saveas_ofd_tiff() {
  if (refuseWhileScanning()) return;
  const QList<QListWidgetItem *> items = ui->listWidget->selectedItems();
  if (items.isEmpty()) {
    QMessageBox::critical(nullptr, tr("提示"), tr("请选择要导出的图片"));
    return;
  }
  const QString name = QStringLiteral("%1-%2").arg(
      QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")), rand8());
  QFileDialog dialog;
  // Qt's own dialog; its overwrite question would judge the typed name, not
  // the file written, so the target is asked about below.
  dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
  dialog.setNameFilters({QStringLiteral("ofd多页"), QStringLiteral("pdf多页")});
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setWindowTitle(tr("图片另存为"));
  dialog.selectFile(name);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString kind = dialog.selectedNameFilter();
  // The first three letters of the filter are the extension: "pdf多页" gives ".pdf".
  const QString extension = '.' + kind.left(3);
  QString path = dialog.selectedFiles().first();
  // "scan.OFD" becomes "scan", so the file tested and written is "scan.ofd" and not
  // "scan.OFD.ofd". A typed extension of the other kind stays part of the name.
  if (path.endsWith(extension, Qt::CaseInsensitive)) path.chop(extension.size());
  if (kind == QStringLiteral("ofd多页") && !ofd_enable) {
    QMessageBox::critical(nullptr, tr("提示"), tr("OFD组件初始化失败，无法输出OFD文件"));
    return;
  }
  if (QFileInfo::exists(path + extension) &&
      !askYesNo(this, tr("提示"), tr("%1已存在，是否替换？").arg(path + extension)))
    return;
  QMutexLocker lock(&mutex_saveas);
  m_selFormatOutput->setNameFilter(kind);
  m_selFormatOutput->setFilename(path);
  m_selFormatOutput->setWidgetItem(items);
  m_selFormatOutput->setJobPending();
  saveas_mutex_wait.wakeAll();
}

// Progress of the composition after a scan, an export and a batch rotation.
// The dialog runs modally from a job's start; the job's later signals arrive
// inside that run.
void scaner::progress_convert_show(bool show, int value) {
  // m_batchRotate chooses the dialog and the ending: a rotation refreshes the rotated items and
  // asks nothing about deleting pages.
  if (m_batchRotate) {
    if (show) {
      m_commonProgressDlg->setCount(value);
      // Returns only after the hide() below, called from the nested run of this slot at the job's
      // end, so nothing may follow it but the return.
      m_commonProgressDlg->exec();
      return;
    }
    m_commonProgressDlg->hide();
    m_batchRotate = false;
    m_commonProgressDlg->setValue(0);
    refreshRotatedItems();
    if (!m_convertError.isEmpty()) {
      // Copied and cleared before the box opens, because the box handles events and another error
      // may be stored meanwhile.
      const QString text = m_convertError;
      m_convertError.clear();
      QMessageBox::critical(nullptr, tr("提示"), text);
    }
    return;
  }
  if (show) {
    m_progressDialog->setCount(value);
    m_progressDialog->exec();
    return;
  }
  QThread::usleep(1000000);
  m_progressDialog->hide();
  m_progressDialog->setValue(0);
  m_progressDialog->setProgressEnd();
  QThread::usleep(500000);
  if (!m_convertError.isEmpty()) {
    const QString text = m_convertError;
    m_convertError.clear();
    QMessageBox::critical(nullptr, tr("提示"), text);
  }
  // Only a file holding every page may cost the pages: after a cancel or a
  // failure (-1, -2, -3) nothing is asked.
  if (value == 0 &&
      askYesNo(this, tr("删除提示"),
               tr("已经导出:%1").arg(m_selFormatOutput->getNameOnly()) + "\n" + tr("是否删除导出的图片")) &&
      !refuseWhileScanning()) {
    // scan_busy can change while the question is open, hence the refusal test after the answer and
    // right before the pages go.
    if (m_exportAll)
      tvn_ClearList();
    else
      tvn_DeleteImage();
  }
  // Reset whatever the answer was; otherwise a later export of selected pages would offer to clear
  // the whole list.
  m_exportAll = false;
}

// The two dialogs count separately, so the step goes to the one that this job opened.
void scaner::progress_convert_index(int done) {
  if (m_batchRotate)
    m_commonProgressDlg->setProgressLabel(done);
  else
    m_progressDialog->setProgressLabel(done);
}

void scaner::progress_convert_remaintime(int microseconds) { m_progressDialog->setRemainTime(microseconds); }
void scaner::progress_convert_opt(QString title) { m_progressDialog->setTitle(title); }
// Does nothing, but must exist because the constructor connects both workers to it by name.
void scaner::progress_convert_time(QString) {}
void scaner::progress_convert_imagename(QString name) { m_progressDialog->setProgressFilename(name); }
// Only stored: the box appears once progress_convert_show has hidden the dialog. A later error of
// the same job replaces an earlier one.
void scaner::progress_convert_error(QString text) { m_convertError = text; }
