// The page view in the middle of the main window: draws the page at a zoom
// scale, lets the user draw, move and stretch a selection rectangle, reports
// it on Delete and outlines OCR text boxes.
#pragma once

#include "savecause.h"
#include "viewgeometry.h"

#include <QBrush>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

// The page with brightness b added to red, green and blue, then contrast c;
// alpha unchanged; always 32 bits per pixel. Null without the memory for it.
QImage adjustedImage(const QImage &image, int brightness, int contrast);

class PictureBox : public QWidget {
  Q_OBJECT

public:
  explicit PictureBox(QWidget *parent = nullptr);
  ~PictureBox() override;

  // Selection mode (0 none, 1 wipe white, 2 clear side) and the hand tool.
  void setRipewhiteEnable(int mode, bool handEnabled);

  // Shows a page; a null image changes nothing and gives false. Without the
  // memory for the view's picture the view is emptied (pictureLost), false
  // too.
  bool setImage(QImage &image);
  // Empties the view.
  void clearpaint();
  void refreshWindow();

  // Selection helpers; points and rectangles in image coordinates.
  QRect getRect(QPoint a, QPoint b) const;
  bool isPressPointInSelectRect(QPoint p) const;
  QPoint getMovePoint() const;
  QRect getMoveRect();
  DTAG_STATUS getStrethRectState(QPoint p) const;
  void drawStretchRect();
  void setStretchCursorStyle(DTAG_STATUS handle);
  QRect getStretchRect();
  QRect getSelectRect();

  const QImage &image() const { return m_image; }
  // Stores brightness and contrast without redrawing the preview.
  void setAdjustment(int brightness, int contrast);
  int brightness() const { return m_brightness; }
  int contrast() const { return m_contrast; }
  // The page file a saved picture is an edit of: the file written is never
  // more open than it (owner-only while none is set or where it can't be
  // looked at).
  void setEditedPage(const QString &page) { m_editedPage = page; }
  // The last save_image with a path wrote its file.
  bool saved() const { return m_saved; }
  // ... and when it did not, whether memory ran out (making the adjusted
  // picture, encoding it or checking the file written), or the page
  // library's refusal of it (for its size, before it is made, or of the file
  // written, which is then removed).
  bool saveLackedMemory() const { return m_saveLackedMemory; }
  const QString &saveRefusal() const { return m_saveRefusal; }
  // ... or why its file could not be written (None when it was not tried).
  SaveCause saveCause() const { return m_saveCause; }
  double scale() const { return m_scale; }
  int zoomMode() const { return m_zoomMode; }
  QPoint offset() const { return QPoint(m_offsetX, m_offsetY); }
  int selectMode() const { return m_selectMode; }
  int dragState() const { return m_dragState; }
  QRect selectionRect() const { return m_selRect; }
  QPoint startPoint() const { return m_startPoint; }
  QPoint endPoint() const { return m_endPoint; }

public slots:
  void setMode(int mode);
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
  // The view's picture of its page could not be made for want of memory
  // (after showing, zooming, a preview or dropping one): the view is empty.
  void pictureLost();

protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

private:
  QSize viewportSize() const;
  // Makes the display pixmap from the page, softened below real size.
  void rebuildPixmap(const QImage &image);
  // Rebuilds the display pixmap from image; without the memory for it the
  // view is emptied as for a page it cannot show and pictureLost is sent,
  // false then.
  bool showPicture(const QImage &image);
  // Shows the page with the stored brightness and contrast.
  void preview();
  // Switches to the fixed scale s and sizes the view to the scaled page.
  void applyScale(double s);
  // The image point under a mouse event.
  QPoint imagePoint(const QMouseEvent *event) const;
  // Leaves selection mode and forgets the selection.
  void dropSelection();
  void setHandCursor(bool pressed);

  bool m_ocrVisible = false;
  bool m_saved = false;
  bool m_saveLackedMemory = false;
  QString m_saveRefusal;
  SaveCause m_saveCause = SaveCause::None;
  bool m_handEnabled = false;
  int m_selectMode = 0;
  int m_brightness = 0;
  int m_contrast = 0;
  int m_offsetX = 0;
  int m_offsetY = 0;
  double m_scale = 0.0;
  int m_zoomMode = 0;
  int m_dragState = 0;
  DTAG_STATUS m_handle = DTAG_NONE;
  QString m_ocrText;
  QBrush m_background;
  QPixmap m_pixmap;
  QPixmap m_selPixmap;
  QImage m_image;
  QString m_editedPage;
  QPoint m_startPoint, m_endPoint;
  QPoint m_anchorPoint, m_curPoint;
  QRect m_selRect;
  pageview::HandleRects m_handleRects;
  QRect m_imageBounds;
  QPainter m_painter;
};
