// The searching animation and the no-scanner message.
#pragma once

#include <QDialog>

class QMovie;

namespace Ui {
class nodev;
}

class nodev : public QDialog {
  Q_OBJECT

public:
  explicit nodev(QWidget *parent = nullptr);
  ~nodev() override;

public slots:
  void searchdev_or_error(bool searching, bool found);

private slots:
  void on_error_sure_clicked();

private:
  Ui::nodev *ui;
  QMovie *movie;
};
