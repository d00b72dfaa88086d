/*
 * Shows the progress of a long job and passes on the user's wish to cancel it. The count must be
 * set before setProgressLabel is called, which derives the items left from it; those and the last
 * time given decide what updateProgressBar writes. A click on cancel and a confirmed close both
 * end in convert_cancled, and stopping the work is left to whoever receives that signal.
 */
#include "progressdialog.h"

#include "msgbox.h"
#include "ui_progressdialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPainter>
#include <QStyleOption>

namespace {

QString text(const char *source) { return QCoreApplication::translate("ProgressDialog", source); }

// Whole seconds rounded up to a multiple of 5; anything up to 5 seconds (also
// 0 and negative times) shows as about 5 seconds.
QString remainTimeText(int64_t microseconds) {
  int s = static_cast<int>(microseconds / 1000000);
  // Rounding comes before the split, so a carry reaches the minutes: 58 s has r = 3, becomes 60
  // and shows as 1 minute 0 seconds.
  int r = s % 5;
  if (r != 0) s = s - r + 5;
  int h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  if (s > 3599)
    return text("   %1 小时   %2 分钟   %3 秒").arg(h).arg(m).arg(sec);
  if (s % 3600 > 59) return text("   %1 分钟   %2 秒").arg(m).arg(sec);
  if (sec < 1) return text("  大约  5 秒");
  return text("  大约  %1 秒").arg(sec);
}

}  // namespace

ProgressDialog::ProgressDialog(QWidget *parent) : QDialog(parent), ui(new Ui::ProgressDialog) {
  ui->setupUi(this);
  setFixedSize(width(), height());
  ui->cancleButton->setFocusPolicy(Qt::NoFocus);
  ui->progressBar->setValue(0);
}

ProgressDialog::~ProgressDialog() { delete ui; }

void ProgressDialog::setCount(int n) {
  m_count = n;
  ui->progressBar->setRange(0, n);
}

void ProgressDialog::setValue(int v) { ui->progressBar->setValue(v); }

void ProgressDialog::setProgressLabel(int done) {
  ui->progressLabel->setText(QStringLiteral("%1/%2").arg(done).arg(m_count));
  m_left = m_count - done;
  ui->remain_index->setText(QString::number(m_left));
  ui->progressBar->setValue(done);
  // The time is cleared together with the last item instead of waiting for another setRemainTime.
  if (m_left == 0) updateProgressBar();
}

void ProgressDialog::setProgressText(QString text) { ui->progressLabel->setText(text); }

void ProgressDialog::setTitle(QString text) { ui->titleName->setText(text); }

void ProgressDialog::setProgressFilename(QString name) { ui->filename->setText(name); }

void ProgressDialog::setRemainTime(int microseconds) {
  m_remainTime = microseconds;
  updateProgressBar();
}

// Nothing left to do shows no remaining time.
void ProgressDialog::updateProgressBar() {
  ui->remain_time->setText(m_left == 0 ? QString() : remainTimeText(m_remainTime));
}

void ProgressDialog::setProgressEnd() { ui->remain_time->setText(tr("正在计算...")); }

void ProgressDialog::on_cancleButton_clicked() {
  ui->titleName->setText(tr("正在取消..."));
  emit convert_cancled();
}

void ProgressDialog::paintEvent(QPaintEvent *) {
  QStyleOption option;
  option.initFrom(this);
  QPainter painter(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

void ProgressDialog::closeEvent(QCloseEvent *event) {
  // Refusing keeps the dialog open; agreeing takes the button's path, so the receiver gets the
  // same signal either way.
  if (!askYesNo(this, tr("提示"), tr("是否取消当前操作?"))) {
    event->ignore();
    return;
  }
  on_cancleButton_clicked();
  event->accept();
}
