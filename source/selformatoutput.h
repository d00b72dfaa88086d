// The export thread: writes multi-page files and rotates pages in batches.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>

class SelFormatOutput : public QThread {
  Q_OBJECT

public:
  SelFormatOutput();
  ~SelFormatOutput() override;

  // Asks the thread to end once it is idle, and wakes it.
  void stop();

public slots:
  void cancel_convert();

signals:
  void progress_convert_show(bool, int);
  void progress_convert_index(int);
  void progress_convert_remaintime(int);
  void progress_convert_opt(QString);
  void progress_convert_time(QString);
  void progress_convert_imagename(QString);
  // Why a job failed or left pages out; emitted before its end.
  void progress_convert_error(QString);

protected:
  void run() override;

private:
  bool m_stop = false;  // guarded by mutex_saveas
  std::atomic<bool> m_cancel{false};
};
