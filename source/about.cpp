#include "about.h"

#include "ui_about.h"

about::about(QWidget *parent) : QDialog(parent), ui(new Ui::about) {
  ui->setupUi(this);
  ui->soft_name->setText(tr("Quelmar扫描应用软件"));
  ui->company->setText(tr("Quelmar科技有限公司"));
  ui->version_number->setText(tr("1.5.7.015"));
}

about::~about() { delete ui; }

void about::on_pushButton_clicked() { hide(); }
