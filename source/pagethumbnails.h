// Thumbnails of the page list, decoded at thumbnail size on pool threads so
// the GUI thread never decodes a full page for the list.
#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPersistentModelIndex>
#include <QString>
#include <QThreadPool>

class QListWidget;
class QListWidgetItem;

// The page file decoded whole; null, with `reason` in the user's words, when
// it cannot be read, the page library refuses it (a page cut short is never
// shown as a whole one) or Qt cannot decode it. Qt's decoders get the bytes
// the page library checked, never the file: its TIFF reader maps a file, and
// a file cut short under a mapping ends the process with SIGBUS. The
// library checks a version of the file once (see acceptedPageBytes): the
// thumbnail's check serves the view.
QImage readPageImage(const QString &path, QString *reason = nullptr);

// The page file decoded to the given height and a width of
// trunc(height * width / page height); null when it cannot be read or the
// page library refuses it.
QImage readThumbnail(const QString &path, int height = 100);

class PageThumbnails : public QObject {
  Q_OBJECT

public:
  // Lives as long as the list (its parent).
  explicit PageThumbnails(QListWidget *list);
  ~PageThumbnails() override;

  // Decodes the item's page file (its tool tip) off the GUI thread; the icon
  // then goes to the item, or, when it has been replaced meanwhile, to every
  // item of that file (none if they were deleted). A page that gives no
  // picture (missing, refused, unreadable) has its icon emptied.
  // Pages added to the list get icons 100 high, edited and turned ones 150.
  void request(QListWidgetItem *item, int height = 100);
  // Decodes in flight (requested, not yet delivered).
  int pending() const { return m_waiting.size(); }

private:
  void deliver(quint64 request, const QString &path, const QImage &image);

  QListWidget *m_list;
  QThreadPool m_pool;
  // Where each request's icon goes; touched on the GUI thread only.
  QHash<quint64, QPersistentModelIndex> m_waiting;
  quint64 m_lastRequest = 0;
};
