// The rotate-by-angle (deskew) window: the page turned by -30..30 degrees
// over a red frame of its unturned outline, both shrunk so that the turned
// page fits its view.
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <QRectF>

namespace Ui {
class imagemagick;
}

class imagemagick : public QMainWindow {
  Q_OBJECT

public:
  explicit imagemagick(QWidget *parent = nullptr);
  ~imagemagick() override;

  // Loads the page for the preview; an unreadable file or a null name leaves
  // no preview image.
  void setImage(char const *path);
  int getrotate() const;
  void setrotate(int angle);
  // The box around the preview of the page turned by angle, in window pixels.
  QRectF turnedPageBounds(int angle) const;
  // The view the turned preview is kept in.
  static QRectF previewArea();

  // Preview size and page pixels per preview pixel.
  float ww_x = 0, ww_y = 0, ww_r = 1.0f;
  Ui::imagemagick *ui;

signals:
  void mimagemagick(int angle);

private slots:
  void on_horizontalSlider_valueChanged(int);
  void on_sure_clicked();
  void on_cancel_clicked();

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  // The preview at angle, centred on the origin before turning.
  QRectF previewRect(int angle) const;
  // The page scaled to the preview size, made once per loaded page.
  QPixmap m_preview;
};
