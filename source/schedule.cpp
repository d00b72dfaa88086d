#include "schedule.h"

#include "globals.h"
#include "msgbox.h"
#include "savecause.h"
#include "ui_newschedule.h"
#include "ui_schedule.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QThread>

Schedule::Schedule(QWidget *parent) : QDialog(parent), ui(new Ui::Schedule) {
  ui->setupUi(this);
  setFixedSize(size());
}

Schedule::~Schedule() { delete ui; }

void Schedule::closeEvent(QCloseEvent *event) {
  if (is_scanning)
    event->ignore();
  else
    event->accept();
}

void Schedule::test_view_progress(bool n) {
  if (n) {
    ui->label_2->setText(QStringLiteral("0"));
    is_scanning = true;
    ui->scanning->show();
    ui->pushButton_2->show();
    ui->scanend->hide();
    ui->pushButton->hide();
    QThread::sleep(1);
    exec();
  } else {
    is_scanning = false;
    ui->scanning->hide();
    ui->pushButton_2->hide();
    ui->scanend->show();
    ui->pushButton->show();
  }
}

void Schedule::solt_scanNum(int count) { ui->label_2->setText(QString::number(count)); }

void Schedule::on_pushButton_clicked() {
  hide();
  if (!cmdlineOfdMode() || mShowmainui) return;
  if (askYesNo(this, tr("提示"), tr("是否打开图像编辑界面")))
    emit showscannerui();
  else
    close();
}

void Schedule::on_pushButton_2_clicked() {
  cancel_scan = true;
  hide();
}

void Schedule::solt_invalid_path(int cause, const QString &refused) {
  // A refusal of the name leads with its cause; a folder that is missing or
  // not writable has the program's own words.
  QString text = tr("无效路径或没有写入权限，请重新选择文件保存路径！！！");
  if (static_cast<SaveCause>(cause) == SaveCause::NameTooLong)
    text = tr("文件名过长：文件夹的路径加上页面的文件名超出了系统的限制");
  else if (static_cast<SaveCause>(cause) == SaveCause::NameRefused)
    text = refused;
  QMessageBox::critical(nullptr, tr("提示"), text);
}

void Schedule::endWithMessage(const QString &text) {
  hide();
  QMessageBox::critical(nullptr, tr("提示"), text);
}

void Schedule::solt_sane_status_unsupported() { endWithMessage(tr("操作不支持！！！")); }
void Schedule::solt_sane_status_cancelled() { endWithMessage(tr("操作被取消！！！")); }
void Schedule::solt_sane_status_device_busy() { endWithMessage(tr("设备忙；稍后再试！！！")); }
void Schedule::solt_sane_status_inval() { endWithMessage(tr("数据是无效的！！！")); }
void Schedule::solt_sane_status_eof() { endWithMessage(tr("没有可用数据！！！")); }
void Schedule::solt_sane_status_jammed() { endWithMessage(tr("文档进纸器卡住！！！")); }
void Schedule::solt_sane_status_no_docs() { endWithMessage(tr("请放入需要扫描的纸张！！！")); }
void Schedule::solt_sane_status_cover_open() { endWithMessage(tr("扫描仪盖打开！！！")); }
void Schedule::solt_sane_status_io_error() { endWithMessage(tr("设备已拔出，请重新插入！！！")); }
void Schedule::solt_sane_status_no_mem() { endWithMessage(tr("内存出错！！！")); }
void Schedule::solt_sane_status_access_denied() { endWithMessage(tr("访问资源一直不存在！！！")); }
void Schedule::solt_save_failed(int saved, int lost, int cause) {
  QString text = tr("保存扫描页面失败！！！");
  if (lost > 0) text += '\n' + tr("已保存 %1 页，%2 页未能保存。").arg(saved).arg(lost);
  const QString why = causeText(static_cast<SaveCause>(cause));
  if (!why.isEmpty()) text += '\n' + why;
  endWithMessage(text);
}

newSchedule::newSchedule(QWidget *parent) : QWidget(parent), ui(new Ui::newSchedule) {
  ui->setupUi(this);
}

newSchedule::~newSchedule() { delete ui; }

void newSchedule::showProgress(bool on) {
  if (on) {
    show();
    ui->pushButton->setEnabled(false);
  } else {
    ui->pushButton->setEnabled(true);
  }
}

void newSchedule::setcurrentnum(int index) { ui->num->setText(QString::number(index)); }

void newSchedule::on_pushButton_clicked() { hide(); }
