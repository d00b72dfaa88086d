/*
 * Turns page files into pictures, using only the bytes acceptedPageBytes returns, and fills the
 * list's icons in the background. Each request gets a number and runs on the pool, where no widget
 * is touched. The finished image is queued to deliver on the GUI thread, which finds the row again
 * by that number.
 */
#include "pagethumbnails.h"

#include "pageimage.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QListWidget>
#include <QPixmap>

namespace {

QString viewText(const char *text) { return QCoreApplication::translate("scaner", text); }

}  // namespace

QImage readPageImage(const QString &path, QString *reason) {
  const QByteArray bytes = acceptedPageBytes(path, reason);
  if (bytes.isEmpty()) return QImage();
  QImage image = QImage::fromData(bytes);
  if (image.isNull() && reason) *reason = viewText("无法显示图像");
  return image;
}

QImage readThumbnail(const QString &path, int height) {
  QByteArray bytes = acceptedPageBytes(path);
  if (bytes.isEmpty()) return QImage();
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer);
  const QSize full = reader.size();
  if (!full.isValid() || full.height() <= 0) return QImage();
  // The product is taken in 64 bits so that it cannot overflow an int. A page of 2480 x 3508 at
  // height 100 gives 248000 / 3508 = 70; a very narrow page can give 0 and is turned away below.
  const int width = static_cast<int>(static_cast<long long>(height) * full.width() / full.height());
  if (width <= 0) return QImage();
  // Decoders that can scale (JPEG) decode straight at about this size.
  reader.setScaledSize(QSize(width, height));
  return reader.read();
}

PageThumbnails::PageThumbnails(QListWidget *list) : QObject(list), m_list(list) {}

PageThumbnails::~PageThumbnails() {
  // Jobs not yet started are dropped and running ones waited for, since their lambdas use this
  // object.
  m_pool.clear();
  m_pool.waitForDone();
}

void PageThumbnails::request(QListWidgetItem *item, int height) {
  const quint64 request = ++m_lastRequest;
  const QString path = item->data(Qt::ToolTipRole).toString();
  // A persistent index follows its row as others come and go, and turns invalid when the row is
  // removed.
  m_waiting.insert(request, QPersistentModelIndex(m_list->model()->index(m_list->row(item), 0)));
  m_pool.start([this, request, path, height] {
    QImage image = readThumbnail(path, height);
    QMetaObject::invokeMethod(this, [this, request, path, image] { deliver(request, path, image); },
                              Qt::QueuedConnection);
  });
}

void PageThumbnails::deliver(quint64 request, const QString &path, const QImage &image) {
  const QPersistentModelIndex index = m_waiting.take(request);
  // A page that cannot be read, or is refused, loses its old icon, as the
  // view is emptied.
  const QIcon icon = image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
  QListWidgetItem *item = index.isValid() ? m_list->item(index.row()) : nullptr;
  if (item && item->data(Qt::ToolTipRole).toString() == path) {
    item->setIcon(icon);
    return;
  }
  for (int k = m_list->count() - 1; k >= 0; --k) {
    item = m_list->item(k);
    if (item->data(Qt::ToolTipRole).toString() == path) item->setIcon(icon);
  }
}
