// The page-saving thread: names, converts and writes each scanned page.
#pragma once

#include <QString>
#include <QThread>

class CSaveImage : public QThread {
  Q_OBJECT

public:
  CSaveImage();
  ~CSaveImage() override;

  // Asks the thread to end once it is idle, and wakes it.
  void stop();

public slots:
  void setfiletype(int index);
  void setpapertype(int id);
  void setrmgray(bool on);
  void setresolution(int dpi);
  void setBWBorder(int mm);
  void setBorWBorder(int id);

signals:
  void scanAPage(int index, QString path, bool first);

protected:
  void run() override;

private:
  bool m_stop = false;  // guarded by scan_mutex_save
  int m_fileTypeIndex = 0;
  int m_paperType = 0;
  bool m_rmgray = false;
  int m_resolution = 0;
  int m_borderMm = 0;
  bool m_borderWhite = true;
};
