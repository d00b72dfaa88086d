// The scan progress dialog.
#pragma once

#include <QDialog>

class Schedule : public QDialog {
  Q_OBJECT

public:
  explicit Schedule(QWidget *parent = nullptr);

signals:
  void showscannerui();
  void cancel_scan_ff();

private slots:
  void test_view_progress(bool n);
  void solt_scanNum(int count);
  void solt_invalid_path();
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
};
