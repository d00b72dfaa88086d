// The scroll area around the page view; pans the page with the hand tool.
#pragma once

#include <QScrollArea>

class MyScrollArea : public QScrollArea {
  Q_OBJECT

public:
  explicit MyScrollArea(QWidget *parent = nullptr);

  void setMouseMoveEnable(bool enabled) { m_panEnabled = enabled; }
  bool mouseMoveEnabled() const { return m_panEnabled; }

public slots:
  // Scrolls so that the view point (x, y) lies in the middle.
  void setScrollBar(int x, int y);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  bool m_pressed = false;
  bool m_panEnabled = false;
  bool m_moved = false;
  int m_lastX = 0;
  int m_lastY = 0;
};
