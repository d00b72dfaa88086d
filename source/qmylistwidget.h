// The page list: thumbnails in page order, reordered by dragging.
#pragma once

#include <QList>
#include <QListWidget>
#include <QPoint>

#include <functional>

class QDrag;

class QMyListWidget : public QListWidget {
  Q_OBJECT

public:
  explicit QMyListWidget(QWidget *parent = nullptr);

  // Rewrites the page table in list order and renumbers the items; false
  // (table and texts unchanged) when the database refuses.
  bool successToChangeOrder();

  // Runs a drag to its end and returns the action it ended with. Tests put a
  // runner here that delivers the drop, since headless platforms end every
  // drag at once.
  using DragRunner = std::function<Qt::DropAction(QDrag *)>;
  static DragRunner dragRunner;

signals:
  void myMouseReleaseEvent(QPoint pos);
  void setMyCurrentIndex(QListWidgetItem *item);

protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dropEvent(QDropEvent *event) override;

protected slots:
  // Forgets the items about to go, so no pointer to a deleted item is kept.
  void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;

public slots:
  void reset() override;

private:
  bool m_canDrag = false;
  QPoint m_pressPos;
  QList<QListWidgetItem *> m_dragItems;
  QListWidgetItem *m_droppedCurrent = nullptr;
  QListWidgetItem *m_pressedItem = nullptr;
  // A drag of this list is running: only its drop is taken.
  bool m_dragging = false;
};

// The page number an item shows: its text read as a decimal number.
int pageNumber(const QListWidgetItem *item);
// An item's text for page number n: "%05d" of n.
QString pageText(int n);
// Sets the text of every item k to "%05d" of k + 1.
void renumberItems(QListWidget *list);
