// The page list: thumbnails in page order.
#pragma once

#include <QListWidget>
#include <QPoint>

class QMyListWidget : public QListWidget {
  Q_OBJECT

public:
  explicit QMyListWidget(QWidget *parent = nullptr);

signals:
  void myMouseReleaseEvent(QPoint pos);
  void setMyCurrentIndex(QListWidgetItem *item);

protected:
  void mouseReleaseEvent(QMouseEvent *event) override;
};
