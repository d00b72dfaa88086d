#include "about.h"

#include "ui_about.h"

about::about(QWidget *parent) : QDialog(parent), ui(new Ui::about) {
  ui->setupUi(this);
  ui->soft_name->setText(tr("Quelmar扫描应用软件"));
  // The title's label is as wide as its text, never narrower than the form's 191 pixels.
  ui->soft_name->resize(qMax(191, ui->soft_name->sizeHint().width()), ui->soft_name->height());
  ui->company->setText(tr("Quelmar科技有限公司"));
  ui->version_number->setText(tr("1.5.7.015"));
}

about::~about() { delete ui; }

void about::on_pushButton_clicked() { hide(); }
