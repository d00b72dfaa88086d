// Progress of a batch rotation.
#pragma once

#include <QDialog>

class CommonProgressDlg : public QDialog {
  Q_OBJECT

public:
  explicit CommonProgressDlg(QWidget *parent = nullptr);
};
