#include "imagemagick.h"

#include "pagethumbnails.h"
#include "ui_imagemagick.h"
#include "viewgeometry.h"

#include <QLabel>
#include <QPainter>
#include <QTransform>

#include <cmath>

namespace {
// The page as loaded for the preview.
QImage sourceImage;
// Where the preview is drawn: above the slider, left of the buttons; its
// centre is the turned page's.
const QRectF kView(158, 28, 600, 600);

// Window coordinates of a preview centred on the origin and turned by angle.
QTransform turnedToWindow(int angle) {
  QTransform t;
  t.translate(kView.center().x(), kView.center().y());
  t.rotate(angle);
  return t;
}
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
  if (path) sourceImage = readPageImage(QString::fromLocal8Bit(path));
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

// The preview shrinks, and the frame with it, until the turned page fits the view.
QRectF imagemagick::previewRect(int angle) const {
  const QSizeF page(std::trunc(ww_x), std::trunc(ww_y));
  const QSizeF size = page * pageview::turnedFitScale(page, angle, kView.size());
  return QRectF(QPointF(-size.width() / 2, -size.height() / 2), size);
}

QRectF imagemagick::previewArea() { return kView; }

QRectF imagemagick::turnedPageBounds(int angle) const { return turnedToWindow(angle).mapRect(previewRect(angle)); }

void imagemagick::paintEvent(QPaintEvent *event) {
  QMainWindow::paintEvent(event);
  const int angle = ui->horizontalSlider->value();
  const QRectF preview = previewRect(angle);
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  painter.setTransform(turnedToWindow(angle));
  if (!m_preview.isNull()) painter.drawPixmap(preview, m_preview, m_preview.rect());
  painter.end();
  const float w = float(preview.width()), h = float(preview.height());
  ui->label->setGeometry(int((917 - w) / 2), int((716 - h) / 2 - 30), int(w), int(h));
  // Only a change restyles the label: restyling repaints it, and the window under it.
  const QString frame = QStringLiteral("border:2px solid red;");
  if (ui->label->styleSheet() != frame) ui->label->setStyleSheet(frame);
}
