// Progress of an export or of a composition after a scan: the operation, the
// items done out of the total, the current file, the remaining time and a
// cancel button. Fed by the main window on the GUI thread.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>

class QCloseEvent;
class QPaintEvent;

namespace Ui {
class ProgressDialog;
}

class ProgressDialog : public QDialog {
  Q_OBJECT

public:
  explicit ProgressDialog(QWidget *parent = nullptr);
  ~ProgressDialog() override;

  void setCount(int n);
  void setValue(int v);
  void setProgressLabel(int done);
  void setProgressText(QString text);
  void setTitle(QString text);
  void setProgressFilename(QString name);
  void setRemainTime(int microseconds);
  void setProgressEnd();

signals:
  void convert_cancled();

public slots:
  void updateProgressBar();

private slots:
  void on_cancleButton_clicked();

protected:
  void paintEvent(QPaintEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  Ui::ProgressDialog *ui;
  int m_count = 0;
  int m_left = -1;  // items left as last shown; -1 before the first
  int64_t m_remainTime = 0;
};
