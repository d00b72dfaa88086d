#include "myscrollarea.h"

#include "viewgeometry.h"

#include <QMouseEvent>
#include <QScrollBar>

MyScrollArea::MyScrollArea(QWidget *parent) : QScrollArea(parent) { installEventFilter(this); }

void MyScrollArea::setScrollBar(int x, int y) {
  horizontalScrollBar()->setValue(x - width() / 2);
  verticalScrollBar()->setValue(y - height() / 2);
}

// Sees the mouse events the page view leaves unhandled. A left-button drag
// scrolls by its movement once it has left a small dead zone around its first
// move, so a click with the hand tool does not jolt the page.
bool MyScrollArea::eventFilter(QObject *watched, QEvent *event) {
  // The view's own events come here too (QScrollArea watches its widget).
  if (watched != this) return QScrollArea::eventFilter(watched, event);
  if (m_panEnabled && event->type() == QEvent::MouseMove) {
    auto *move = static_cast<QMouseEvent *>(event);
    if (move->buttons() & Qt::LeftButton) {
      const QPoint pos = move->screenPos().toPoint();
      if (!m_pressed) {
        m_pressed = true;
        m_moved = false;
        m_lastX = pos.x();
        m_lastY = pos.y();
        event->accept();
        return true;
      }
      const QPoint d(pos.x() - m_lastX, pos.y() - m_lastY);
      if (m_moved || !pageview::within(d, pageview::kPanDeadZone)) {
        m_moved = true;
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - d.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() - d.y());
        m_lastX = pos.x();
        m_lastY = pos.y();
        event->accept();
        return true;
      }
    }
  }
  if (event->type() == QEvent::MouseButtonRelease) m_pressed = false;
  event->ignore();
  return false;
}
