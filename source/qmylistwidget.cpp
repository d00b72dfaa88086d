/*
 * Lets the user reorder the pages by dragging and writes the new order to the page table. A press
 * gathers the items to drag, a long enough move runs the drag, and the drop, delivered while that
 * call is still running, inserts clones. Back in mouseMoveEvent the originals are deleted and
 * successToChangeOrder hands the old page numbers, in their new order, to the database. Item texts
 * double as page ids, so they must not change before the table does.
 */
#include "qmylistwidget.h"

#include "globals.h"
#include "pagedb.h"

#include <QDrag>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>

#include <utility>
#include <vector>

QMyListWidget::DragRunner QMyListWidget::dragRunner = [](QDrag *drag) {
  return drag->exec(Qt::MoveAction);
};

int pageNumber(const QListWidgetItem *item) { return item->text().toInt(nullptr, 10); }

// Zero padding lets the text sort after a refused reorder follow the page numbers: 00009 comes
// before 00010.
QString pageText(int n) { return QListWidget::tr(qPrintable(QString::asprintf("%05d", n))); }

void renumberItems(QListWidget *list) {
  for (int k = 0; k < list->count(); ++k) list->item(k)->setText(pageText(k + 1));
}

QMyListWidget::QMyListWidget(QWidget *parent) : QListWidget(parent) { setAcceptDrops(true); }

void QMyListWidget::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) {
    QListWidget::mousePressEvent(event);
    return;
  }
  m_pressPos = event->pos();
  m_pressedItem = itemAt(m_pressPos);
  if (!m_pressedItem) {
    m_dragItems.clear();
    QListWidget::mousePressEvent(event);
    return;
  }
  // Read before the base class sees the press, which may change the selection. With several items
  // selected, a press outside them must not drag them.
  QList<QListWidgetItem *> selected = selectedItems();
  if (selected.size() <= 1) {
    m_dragItems = {m_pressedItem};
    m_canDrag = true;
  } else {
    m_dragItems = selected;
    m_canDrag = m_dragItems.contains(m_pressedItem);
    // Exchange sort by page number, neighbours swapped while out of order.
    for (int n = m_dragItems.size(); n > 1; --n)
      for (int i = 0; i + 1 < n; ++i)
        if (pageNumber(m_dragItems[i]) > pageNumber(m_dragItems[i + 1])) m_dragItems.swapItemsAt(i, i + 1);
  }
  QListWidget::mousePressEvent(event);
}

void QMyListWidget::mouseMoveEvent(QMouseEvent *event) {
  if (m_dragItems.isEmpty() || !m_canDrag) {
    QListWidget::mouseMoveEvent(event);
    return;
  }
  if (!(event->buttons() & Qt::LeftButton)) return;
  // A move of 30 right and 20 down is not yet a drag; one pixel more starts it.
  if ((event->pos() - m_pressPos).manhattanLength() <= 50) return;

  QListWidgetItem *pressed = m_pressedItem;
  m_droppedCurrent = nullptr;
  auto *drag = new QDrag(this);
  drag->setMimeData(new QMimeData);
  m_dragging = true;
  Qt::DropAction action = dragRunner(drag);
  m_dragging = false;
  m_canDrag = false;

  if (action == Qt::MoveAction && m_droppedCurrent) {
    // The drop inserted copies; the originals go.
    const QList<QListWidgetItem *> originals = std::exchange(m_dragItems, {});
    // Each delete reaches rowsAboutToBeRemoved, which edits m_dragItems, so the loop runs over a
    // separate list.
    for (QListWidgetItem *item : originals) delete item;
    // A refused rewrite puts the items back in table order (their texts are
    // still the old ids), so list and table keep agreeing.
    if (!successToChangeOrder()) sortItems(Qt::AscendingOrder);
    emit setMyCurrentIndex(m_droppedCurrent);
  } else {
    // Nothing moved: list and table stay as they are; the pressed item is shown.
    m_dragItems.clear();
    // Removing the item during the drag nulls m_pressedItem; the comparison keeps a deleted item
    // from being sent.
    if (pressed && m_pressedItem == pressed) emit setMyCurrentIndex(pressed);
  }
}

// A drag entering is answered as a drag moving: only this list's own drag is taken.
void QMyListWidget::dragEnterEvent(QDragEnterEvent *event) { dragMoveEvent(event); }

void QMyListWidget::dragMoveEvent(QDragMoveEvent *event) {
  if (!m_dragging) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
}

void QMyListWidget::dropEvent(QDropEvent *event) {
  QListWidgetItem *target = itemAt(event->pos());
  // The order stays as it is while a scan adds pages.
  if (!m_dragging || m_dragItems.isEmpty() || !m_canDrag || scan_busy) {
    event->ignore();
    return;
  }
  // Copies go before the item under the pointer, or at the end on empty space. The originals still
  // count here: dropping pages 2 and 3 of five onto 5 gives row 4, so the list reads 1 2 3 4 2 3
  // 5, and 1 4 2 3 5 once the originals are deleted.
  int row = target ? QListWidget::row(target) : count();
  for (int k = 0; k < m_dragItems.size(); ++k) {
    QListWidgetItem *copy = m_dragItems[k]->clone();
    if (m_dragItems[k] == m_pressedItem) m_droppedCurrent = copy;
    insertItem(row + k, copy);
  }
  m_canDrag = false;
  event->setDropAction(Qt::MoveAction);
  event->accept();
}

void QMyListWidget::mouseReleaseEvent(QMouseEvent *event) {
  if (itemAt(event->pos()) || event->button() == Qt::LeftButton) QListWidget::mouseReleaseEvent(event);
  if (event->button() == Qt::RightButton) emit myMouseReleaseEvent(event->pos());
}

bool QMyListWidget::successToChangeOrder() {
  std::vector<int> ids;
  ids.reserve(count());
  for (int k = 0; k < count(); ++k) ids.push_back(pageNumber(item(k)));
  pagedb::Connection db;
  if (!db || !pagedb::reorderPages(db.get(), ids)) return false;
  // Only now may the texts change, since they were the ids just passed.
  renumberItems(this);
  return true;
}

void QMyListWidget::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) {
  for (int r = start; r <= end; ++r) {
    QListWidgetItem *gone = item(r);
    m_dragItems.removeAll(gone);
    if (m_pressedItem == gone) m_pressedItem = nullptr;
    if (m_droppedCurrent == gone) m_droppedCurrent = nullptr;
  }
  QListWidget::rowsAboutToBeRemoved(parent, start, end);
}

// Clearing the list resets the model without announcing single rows, so the pointers are dropped
// here as well.
void QMyListWidget::reset() {
  m_dragItems.clear();
  m_pressedItem = nullptr;
  m_droppedCurrent = nullptr;
  m_canDrag = false;
  QListWidget::reset();
}
