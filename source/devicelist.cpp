#include "devicelist.h"

#include "cscan.h"
#include "csimplethread.h"
#include "globals.h"
#include "nodev.h"
#include "pagedb.h"
#include "scaner.h"
#include "setparam.h"
#include "startup.h"
#include "ui_devicelist.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QListWidgetItem>
#include <QMessageBox>

#include <sane/sane.h>

#include <cstdio>

namespace {
// Item data role of a row's SANE device name.
constexpr int kDeviceNameRole = Qt::UserRole;
}  // namespace

void centreOnDesktop(QWidget *window) {
  QDesktopWidget *desktop = QApplication::desktop();
  window->move((desktop->width() - window->width()) / 2,
               (desktop->height() - window->height()) / 2);
}

Devicelist::Devicelist(QWidget *parent) : QDialog(parent), ui(new Ui::Devicelist) {
  ui->setupUi(this);
  setFixedSize(330, 210);
  search_thread = new CSimpleThread;
  nodev_dialog = new nodev(this);
  connect(search_thread, SIGNAL(searchdev(bool, bool)), nodev_dialog,
          SLOT(searchdev_or_error(bool, bool)));
  connect(search_thread, SIGNAL(senddev(QString, QString)), this,
          SLOT(setdevicelist(QString, QString)));
  connect(search_thread, SIGNAL(showdevlist()), this, SLOT(showdevicelist()));
  startSearch();
}

Devicelist::~Devicelist() {
  // The main window joins its worker threads.
  delete main_window;
  // A search the backend holds (a network scanner that does not answer) is
  // waited for kSearchEndMs, not at all in a run ended by a signal: then the
  // thread is left running, as destroying a running QThread aborts, and the
  // run ends here (outside a run's end it is waited for).
  if (!search_thread->wait(CScan::abandonedFlag() ? 0 : kSearchEndMs)) endRunLeavingThreads();
  search_thread->wait();
  delete search_thread;
  delete ui;
}

void Devicelist::startSearch() { search_thread->start(QThread::InheritPriority); }

void Devicelist::setdevicelist(QString name, QString model) {
  // Each row keeps its own device: two scanners of one model share the text.
  auto *row = new QListWidgetItem(model, ui->devicelist);
  row->setData(kDeviceNameRole, name);
  scaner_map.insert(name, model);
  if (!ofd_enable)
    QMessageBox::critical(nullptr, tr("提示"), tr("OFD组件初始化失败，无法输出OFD文件"));
}

void Devicelist::showdevicelist() { show(); }

void Devicelist::on_cancel_clicked() { close(); }

void Devicelist::on_pushButton_clicked() {
  ui->devicelist->clear();
  if (search_thread->isFinished()) startSearch();
}

void Devicelist::on_select_clicked() {
  // Once the main window exists the device stays as chosen: choosing again
  // would delete the page database under the running window.
  if (main_window) return;
  if (ui->devicelist->count() == 0) {
    QMessageBox::critical(nullptr, tr("提示"), tr("没有可用的扫描仪"));
    return;
  }
  if (!ui->devicelist->currentItem()) ui->devicelist->setCurrentRow(0);
  const QListWidgetItem *row = ui->devicelist->currentItem();
  const QString model = row->text();
  if (model.isEmpty()) {
    QMessageBox::critical(nullptr, tr("提示"), tr("没有可用的扫描仪"));
    return;
  }
  const QByteArray name = row->data(kDeviceNameRole).toString().toUtf8();
  current_model = model.toUtf8().toStdString();

  std::remove(pagedb::databasePath().c_str());  // HOME's bytes, whatever their encoding

  device = nullptr;
  SANE_Status status = sane_open(name.constData(), &device);
  if (status != SANE_STATUS_GOOD) {
    QMessageBox::critical(
        nullptr, tr("提示"),
        tr("打开失败（错误码：%1），请更换或重新插拔USB后点击重新搜索，然后选定！")
            .arg(QString::fromUtf8(sane_strstatus(status))));
    return;
  }

  main_window = new scaner(nullptr);
  centreOnDesktop(main_window);
  connect(this, SIGNAL(mopendevice(const char *, QString)), main_window->getsetparam(),
          SLOT(opendevice(const char *, QString)));
  if (cmdlineOfdMode())
    main_window->interfaces_clicked();
  else
    main_window->show();
  // The list is no longer the program's window: in command-line OFD mode only
  // the settings dialog (a child of the hidden main window) stays visible, and
  // closing the list must not end the program under it.
  setAttribute(Qt::WA_QuitOnClose, false);
  close();
  emit mopendevice(name.constData(), model);
}
