// The page view in the middle of the main window.
#pragma once

#include <QBrush>
#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

class PictureBox : public QWidget {
  Q_OBJECT

public:
  explicit PictureBox(QWidget *parent = nullptr);

  void setRipewhiteEnable(int mode, bool handEnabled);

  // Shows a page; a null image changes nothing and gives false.
  bool setImage(QImage &image);
  // Empties the view.
  void clearpaint();
  const QImage &image() const { return m_image; }

public slots:
  void setautosize();
  void setScale(int scale);
  void zoomout();
  void zoomin();
  void setrealsize(double scale);
  void AdjustContrast(int contrast);
  void setBrightness(int brightness);
  void setBackground(QBrush brush);
  void save_image(char *path, int, uint);
  void setOcrMartVisible(bool visible);
  void drawOcrMart(QString text);

signals:
  void selected(QRect rect, int mode);
  void sendScrollBarValue(int x, int y);

private:
  QImage m_image;
  QBrush m_brush;
  double m_scale = 1.0;
  int m_brightness = 0;
  int m_contrast = 0;
  int m_selectMode = 0;
  bool m_handEnabled = false;
  bool m_ocrVisible = false;
};
