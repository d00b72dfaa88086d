#include "picturebox.h"

PictureBox::PictureBox(QWidget *parent) : QWidget(parent) {}

void PictureBox::setRipewhiteEnable(int mode, bool handEnabled) {
  m_selectMode = mode;
  m_handEnabled = handEnabled;
  setCursor(handEnabled ? Qt::OpenHandCursor : Qt::ArrowCursor);
  update();
}

bool PictureBox::setImage(QImage &image) {
  if (image.isNull()) return false;
  m_image = image;
  update();
  return true;
}

void PictureBox::clearpaint() {
  m_image = QImage();
  update();
}

void PictureBox::setautosize() {}
void PictureBox::setScale(int) {}
void PictureBox::zoomout() {}
void PictureBox::zoomin() {}
void PictureBox::setrealsize(double scale) { m_scale = scale; }
void PictureBox::AdjustContrast(int contrast) { m_contrast = contrast; }
void PictureBox::setBrightness(int brightness) { m_brightness = brightness; }

void PictureBox::setBackground(QBrush brush) {
  m_brush = brush;
  update();
}

void PictureBox::save_image(char *, int, uint) {}
void PictureBox::setOcrMartVisible(bool visible) { m_ocrVisible = visible; }
void PictureBox::drawOcrMart(QString) {}
