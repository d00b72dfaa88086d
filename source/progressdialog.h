// Progress of an export or of a composition after a scan.
#pragma once

#include <QDialog>

class ProgressDialog : public QDialog {
  Q_OBJECT

public:
  explicit ProgressDialog(QWidget *parent = nullptr);

signals:
  void convert_cancled();
};
