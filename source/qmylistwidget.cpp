#include "qmylistwidget.h"

#include <QMouseEvent>

QMyListWidget::QMyListWidget(QWidget *parent) : QListWidget(parent) { setAcceptDrops(true); }

void QMyListWidget::mouseReleaseEvent(QMouseEvent *event) {
  if (itemAt(event->pos()) || event->button() == Qt::LeftButton) QListWidget::mouseReleaseEvent(event);
  if (event->button() == Qt::RightButton) emit myMouseReleaseEvent(event->pos());
}
