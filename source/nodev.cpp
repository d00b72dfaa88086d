#include "nodev.h"

#include "ui_nodev.h"

#include <QMovie>

nodev::nodev(QWidget *parent) : QDialog(parent), ui(new Ui::nodev) {
  ui->setupUi(this);
  ui->error->hide();
  ui->error_sure->hide();
  setFixedSize(355, 114);
  setWindowFlags(windowFlags() & ~Qt::WindowCloseButtonHint);
  movie = new QMovie(QStringLiteral(":/new/prefix1/picture/deng.gif"));
  ui->label->setMovie(movie);
  movie->start();
}

nodev::~nodev() {
  delete movie;
  delete ui;
}

void nodev::searchdev_or_error(bool searching, bool found) {
  if (searching) {
    ui->error->hide();
    ui->error_sure->hide();
    ui->searching->show();
    ui->label->show();
    show();
    return;
  }
  ui->error->show();
  ui->error_sure->show();
  ui->searching->hide();
  ui->label->hide();
  if (found) close();
}

void nodev::on_error_sure_clicked() { close(); }
