#include "imagemagick.h"

#include "ui_imagemagick.h"

#include <QLabel>
#include <QPainter>

namespace {
// The page as loaded for the preview.
QImage sourceImage;
}  // namespace

imagemagick::imagemagick(QWidget *parent) : QMainWindow(parent), ui(new Ui::imagemagick) {
  ui->setupUi(this);
  setFixedSize(size());
  connect(ui->horizontalSlider, SIGNAL(valueChanged(int)), ui->spinBox, SLOT(setValue(int)));
  connect(ui->spinBox, SIGNAL(valueChanged(int)), ui->horizontalSlider, SLOT(setValue(int)));
}

imagemagick::~imagemagick() { delete ui; }

void imagemagick::setImage(char const *path) {
  sourceImage = QImage();
  if (path) sourceImage.load(QString::fromLocal8Bit(path));
  const float w = float(sourceImage.width()), h = float(sourceImage.height());
  if (w > h) {
    ww_x = 600;
    ww_r = w / 600;
    ww_y = h / ww_r;
  } else {
    ww_r = h / 600;
    if (ww_r != 0) ww_x = w / ww_r;
    ww_y = 600;
  }
  m_preview = sourceImage.isNull() ? QPixmap()
                                   : QPixmap::fromImage(sourceImage.scaled(int(ww_x), int(ww_y), Qt::IgnoreAspectRatio,
                                                                           Qt::SmoothTransformation));
  update();
}

int imagemagick::getrotate() const { return ui->horizontalSlider->value(); }

void imagemagick::setrotate(int angle) { ui->horizontalSlider->setValue(angle); }

void imagemagick::on_horizontalSlider_valueChanged(int) { update(); }

void imagemagick::on_sure_clicked() {
  emit mimagemagick(ui->horizontalSlider->value());
  hide();
}

void imagemagick::on_cancel_clicked() { hide(); }

void imagemagick::paintEvent(QPaintEvent *event) {
  QMainWindow::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(458, 328);
  painter.rotate(ui->horizontalSlider->value());
  if (!m_preview.isNull())
    painter.drawPixmap(QRect(int(-ww_x / 2), int(-ww_y / 2), int(ww_x), int(ww_y)), m_preview);
  painter.end();
  ui->label->setGeometry(int((917 - ww_x) / 2), int((716 - ww_y) / 2 - 30), int(ww_x), int(ww_y));
  // Only a change restyles the label: restyling repaints it, and the window under it.
  const QString frame = QStringLiteral("border:2px solid red;");
  if (ui->label->styleSheet() != frame) ui->label->setStyleSheet(frame);
}
