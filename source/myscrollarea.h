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
  void setScrollBar(int x, int y);

private:
  bool m_panEnabled = false;
};
