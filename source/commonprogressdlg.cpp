#include "commonprogressdlg.h"

#include <QFont>
#include <QLabel>
#include <QProgressBar>

struct CommonProgressDlg::Widgets {
  QLabel *progressLabel;
  QProgressBar *progressBar;
};

CommonProgressDlg::CommonProgressDlg(QWidget *parent) : QDialog(parent), ui(new Widgets) {
  setObjectName(QStringLiteral("CommonProgressDlg"));
  resize(400, 65);
  setMinimumSize(400, 65);
  setMaximumSize(400, 65);
  setWindowTitle(tr("正在操作..."));

  ui->progressLabel = new QLabel(this);
  ui->progressLabel->setObjectName(QStringLiteral("progressLabel"));
  ui->progressLabel->setGeometry(340, 20, 61, 21);
  QFont font = ui->progressLabel->font();
  font.setPointSize(11);
  ui->progressLabel->setFont(font);
  ui->progressLabel->setAlignment(Qt::AlignCenter);
  ui->progressLabel->setText(QStringLiteral("0/0"));

  ui->progressBar = new QProgressBar(this);
  ui->progressBar->setObjectName(QStringLiteral("progressBar"));
  ui->progressBar->setGeometry(20, 20, 321, 23);
  ui->progressBar->setOrientation(Qt::Horizontal);
  ui->progressBar->setValue(0);
  ui->progressBar->setTextVisible(false);
}

CommonProgressDlg::~CommonProgressDlg() { delete ui; }

void CommonProgressDlg::setCount(int n) {
  m_count = n;
  ui->progressBar->setRange(0, n);
}

void CommonProgressDlg::setValue(int v) { ui->progressBar->setValue(v); }

void CommonProgressDlg::setProgressLabel(int done) {
  ui->progressLabel->setText(QStringLiteral("%1/%2").arg(done).arg(m_count));
  ui->progressBar->setValue(done);
}
