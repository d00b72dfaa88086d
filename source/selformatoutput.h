// The export thread: writes the pages of the list into one multi-page OFD,
// TIFF or PDF file, and rotates pages in batches.
#pragma once

#include <QList>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>

class QListWidgetItem;

// Reads the whole file at path (UTF-8) into a new array of its length + 1
// bytes (the last one 0; the caller releases it with delete[]) and returns the
// length; 0 with buffer untouched when it can't be read or is empty.
int getBuffer(char *&buffer, const char *path);

class SelFormatOutput : public QThread {
  Q_OBJECT

public:
  // One page of a job, copied from its page-list item on the GUI thread.
  struct ExportPage {
    int id;        // the number of the item's text
    QString path;  // the page file (the item's role 3)
  };

  SelFormatOutput();
  ~SelFormatOutput() override;

  // The job's setters; call them with mutex_saveas held, while no job runs.
  void setFilename(const QString &path);
  void setNameFilter(const QString &kind);
  void setStyle(int style);
  void setRotate(int angle);
  // Takes the items' page ids and paths, ordered by page id (stable).
  void setWidgetItem(QList<QListWidgetItem *> items);
  // Marks the export set up above as handed over; wake saveas_mutex_wait after.
  void setJobPending();
  QString getNameOnly();

  // Asks the thread to end once it is idle, and wakes it.
  void stop();

public slots:
  void cancel_convert();

signals:
  // (true, n): a job over n pages starts. (false, v): it ended with v = 0
  // every page written, -1 cancelled (nothing written), -2 failed with
  // nothing written, -3 written without some pages; -2 and -3 follow a
  // progress_convert_error naming the reason and the pages.
  void progress_convert_show(bool, int);
  void progress_convert_index(int);
  void progress_convert_remaintime(int);
  void progress_convert_opt(QString);
  void progress_convert_time(QString);
  void progress_convert_imagename(QString);
  void progress_convert_error(QString);

protected:
  void run() override;

private:
  // Writes the job's pages; its end value (0, -2 or -3; anything when cancelled).
  int saveImagesAsOfdOrTiff();
  // Batch rotation of the job's pages by angle degrees; 0, or -3 (after a
  // progress_convert_error naming them) when some pages stayed as they were.
  int rotateSelectedImage(int angle);

  bool m_stop = false;           // guarded by mutex_saveas
  bool m_rotatePending = false;  // guarded by mutex_saveas
  std::atomic<bool> m_cancel{false};
  int m_angle = 0;
  int m_style = 1;
  QString m_nameOnly;  // guarded by mutex_saveas
  QString m_filename;
  QString m_nameFilter;
  QVector<ExportPage> m_items;
  bool m_jobPending = false;  // guarded by mutex_saveas
};
