// The about box: product name, company and software version.
#pragma once

#include <QDialog>

namespace Ui {
class about;
}

class about : public QDialog {
  Q_OBJECT

public:
  explicit about(QWidget *parent = nullptr);
  ~about() override;

private slots:
  void on_pushButton_clicked();

private:
  Ui::about *ui;
};
