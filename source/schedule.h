// The scan progress dialog, and the compact progress window of the page saver.
#pragma once

#include <QDialog>
#include <QWidget>

namespace Ui {
class Schedule;
class newSchedule;
}

class Schedule : public QDialog {
  Q_OBJECT

public:
  explicit Schedule(QWidget *parent = nullptr);
  ~Schedule() override;
  // The output folder cannot take pages: cause is a SaveCause, refused the
  // words for a name the drive refuses.
  void solt_invalid_path(int cause, const QString &refused);

signals:
  void showscannerui();
  void cancel_scan_ff();

protected:
  void closeEvent(QCloseEvent *event) override;

private slots:
  void test_view_progress(bool n);
  void solt_scanNum(int count);
  void on_pushButton_clicked();
  void on_pushButton_2_clicked();
  void solt_sane_status_unsupported();
  void solt_sane_status_cancelled();
  void solt_sane_status_device_busy();
  void solt_sane_status_inval();
  void solt_sane_status_eof();
  void solt_sane_status_jammed();
  void solt_sane_status_no_docs();
  void solt_sane_status_cover_open();
  void solt_sane_status_io_error();
  void solt_sane_status_no_mem();
  void solt_sane_status_access_denied();
  // saved pages of the scan were stored, lost were not; cause (a SaveCause)
  // is why the first was not.
  void solt_save_failed(int saved, int lost, int cause);

private:
  // Hides the dialog (ending its modal run) and shows the message.
  void endWithMessage(const QString &text);

  Ui::Schedule *ui;
  bool is_scanning = false;
};

class newSchedule : public QWidget {
  Q_OBJECT

public:
  explicit newSchedule(QWidget *parent = nullptr);
  ~newSchedule() override;

private slots:
  void showProgress(bool on);
  void setcurrentnum(int index);
  void on_pushButton_clicked();

private:
  Ui::newSchedule *ui;
};
