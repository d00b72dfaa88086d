// Progress of a batch rotation: a bar and a label of items done out of the
// total. Fed by the main window on the GUI thread.
#pragma once

#include <QDialog>

class CommonProgressDlg : public QDialog {
  Q_OBJECT

public:
  explicit CommonProgressDlg(QWidget *parent = nullptr);
  ~CommonProgressDlg() override;

  void setCount(int n);
  void setValue(int v);
  void setProgressLabel(int done);

private:
  struct Widgets;
  Widgets *ui;
  int m_count = 0;
};
