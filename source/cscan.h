// The scan thread: reads pages from the open scanner.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>

class CScan : public QThread {
  Q_OBJECT

public:
  CScan();
  ~CScan() override;

  // Asks the thread to end once it is idle, and wakes it.
  void stop();

public slots:
  void setfiletype(int index);
  void cancel_convert();

signals:
  void test_progress(bool);
  void showFirstImg(int);
  void mopendevice(const char *, QString);
  void sign_scanNum(int);
  void sign_invalid_path();
  void progress_convert_show(bool, int);
  void progress_convert_index(int);
  void progress_convert_remaintime(int);
  void progress_convert_opt(QString);
  void progress_convert_time(QString);
  void progress_convert_imagename(QString);
  void sane_status_unsupported();
  void sane_status_cancelled();
  void sane_status_device_busy();
  void sane_status_inval();
  void sane_status_eof();
  void sane_status_jammed();
  void sane_status_no_docs();
  void sane_status_cover_open();
  void sane_status_io_error();
  void sane_status_no_mem();
  void sane_status_access_denied();

protected:
  void run() override;

private:
  bool m_stop = false;  // guarded by scan_mutex
  std::atomic<bool> m_convertCancel{false};
  int m_fileTypeIndex = 0;
};
