#include "picturebox.h"

#include "pageedit.h"
#include "pageimage.h"
#include "nameprobe.h"

#include "encode.h"
#include "safereplace.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QIODevice>
#include <QPen>

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

using namespace pageview;

namespace {

// m_dragState: what the selection is doing. The two released states are
// committed by the next paint and become kSelected.
enum DragState {
  kIdle = 0,
  kBanding = 1,
  kSelected = 2,
  kMoving = 3,
  kMoveReleased = 4,
  kStretching = 5,
  kStretchReleased = 6,
};

const QColor kBackground(245, 245, 245);
const QColor kDimming(0, 0, 0, 100);
const QColor kHandleColour(0, 174, 255);

// The brightness/contrast-adjusted copy of the page of the last preview.
QImage cur_image;

}  // namespace

PictureBox::PictureBox(QWidget *parent)
    : QWidget(parent), m_background(kBackground), m_pixmap(1, 1) {
  m_pixmap.fill(kBackground);
}

PictureBox::~PictureBox() = default;

QSize PictureBox::viewportSize() const { return parentWidget() ? parentWidget()->size() : size(); }

void PictureBox::rebuildPixmap(const QImage &image) {
  m_pixmap = QPixmap::fromImage(image);
  // Drawn below real size, the page goes through a smooth copy at the shown
  // size first; at real size or more that would only blur it.
  if (m_scale > 0 && m_scale < 1.0 && !m_pixmap.isNull()) {
    const QSize full = m_pixmap.size();
    m_pixmap = m_pixmap.scaled(softenedSize(full, m_scale), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                   .scaled(full, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
}

bool PictureBox::showPicture(const QImage &image) {
  rebuildPixmap(image);
  if (!m_pixmap.isNull()) return true;
  // No memory for the view's picture: the view is emptied, not left blank
  // as if it showed the page.
  cur_image = QImage();
  clearpaint();
  emit pictureLost();
  return false;
}

void PictureBox::setRipewhiteEnable(int mode, bool handEnabled) {
  m_selectMode = mode;
  m_handEnabled = handEnabled;
  setCursor(handEnabled ? Qt::OpenHandCursor : Qt::ArrowCursor);
  if (mode == 0) {
    m_dragState = kIdle;
    m_startPoint = m_endPoint = QPoint();
  }
  update();
}

bool PictureBox::setImage(QImage &image) {
  if (image.isNull()) return false;
  m_image = image;
  if (!showPicture(m_image)) return false;
  if (m_zoomMode == 1) setFixedSize(scaledSize(m_pixmap.size(), m_scale));
  setMode(m_zoomMode);
  return true;
}

void PictureBox::clearpaint() {
  if (m_pixmap.isNull()) m_pixmap = QPixmap(1, 1);
  m_pixmap.fill(m_background.color());
  m_image = QImage();
  update();
}

void PictureBox::refreshWindow() { update(); }

void PictureBox::setMode(int mode) {
  if (mode >= 0 && mode <= 2) m_zoomMode = mode;
  if (m_zoomMode == 1) {
    setFixedSize(scaledSize(m_pixmap.size(), m_scale));
  } else {
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(viewportSize());
  }
  update();
}

void PictureBox::setautosize() {
  if (!m_image.isNull()) setMode(0);
}

void PictureBox::setScale(int scale) {
  m_scale = levelScale(scale);
  if (m_zoomMode == 1) setFixedSize(scaledSize(m_pixmap.size(), m_scale));
  update();
}

void PictureBox::applyScale(double s) {
  if (m_zoomMode != 1) setMode(1);
  m_scale = s;
  if (!showPicture(m_image)) return;
  setFixedSize(scaledSize(m_pixmap.size(), m_scale));
  update();
}

void PictureBox::zoomout() {
  if (m_image.isNull()) return;
  if (std::optional<double> next = zoomStep(m_scale, +1)) applyScale(*next);
}

void PictureBox::zoomin() {
  if (m_image.isNull()) return;
  if (std::optional<double> next = zoomStep(m_scale, -1)) applyScale(*next);
}

void PictureBox::setrealsize(double scale) {
  m_scale = scale;
  if (!m_image.isNull() && scale > 0) applyScale(scale);
}

void PictureBox::AdjustContrast(int contrast) {
  m_contrast = contrast;
  preview();
}

void PictureBox::setBrightness(int brightness) {
  m_brightness = brightness;
  preview();
}

void PictureBox::setAdjustment(int brightness, int contrast) {
  m_brightness = brightness;
  m_contrast = contrast;
}

namespace {

// A sibling file as a sink of the page library's writers and of Qt's: a
// failure of the file's own bookkeeping for want of memory is kept, not
// thrown through them.
class SiblingSink : public docwriter::ByteSink {
public:
  explicit SiblingSink(docwriter::SiblingFile &file) : m_file(file) {}
  bool write(const void *data, std::size_t size) override {
    return call([&] { return m_file.write(data, size); });
  }
  bool seek(std::uint64_t offset) override {
    return call([&] { return m_file.seek(offset); });
  }
  std::uint64_t offset() const { return m_file.offset(); }
  bool lackedMemory() const { return m_lackedMemory; }

private:
  template <typename F> bool call(F f) {
    try {
      return f();
    } catch (const std::bad_alloc &) {
      m_lackedMemory = true;
      return false;
    }
  }
  docwriter::SiblingFile &m_file;
  bool m_lackedMemory = false;
};

// A random-access device over that sink, for Qt's image writers; its size
// is the furthest byte written.
class SiblingDevice : public QIODevice {
public:
  explicit SiblingDevice(SiblingSink &sink) : m_sink(sink) {}
  bool isSequential() const override { return false; }
  qint64 size() const override { return m_end; }
  bool seek(qint64 pos) override {
    return pos >= 0 && m_sink.seek(static_cast<std::uint64_t>(pos)) && QIODevice::seek(pos);
  }

protected:
  qint64 readData(char *, qint64) override { return -1; }
  qint64 writeData(const char *data, qint64 len) override {
    if (len < 0 || !m_sink.write(data, static_cast<size_t>(len))) return -1;
    m_end = std::max(m_end, static_cast<qint64>(m_sink.offset()));
    return len;
  }

private:
  SiblingSink &m_sink;
  qint64 m_end = 0;
};

// A 32-bit picture written as a TIFF through the page library: Qt's TIFF
// writer never leaves a row whose copy it has no memory for. False with
// `lackedMemory` when libtiff or the writer's buffer lacked memory.
bool writeTiff(const QImage &picture, SiblingSink &sink, bool *lackedMemory) {
  const QByteArray icc = picture.colorSpace().isValid() ? picture.colorSpace().iccProfile() : QByteArray();
  docwriter::RgbaPicture p;
  p.pixels = picture.constBits();
  p.width = std::uint32_t(picture.width());
  p.height = std::uint32_t(picture.height());
  p.stride = std::size_t(picture.bytesPerLine());
  p.xdpm = picture.dotsPerMeterX();
  p.ydpm = picture.dotsPerMeterY();
  p.icc = icc.isEmpty() ? nullptr : icc.constData();
  p.iccSize = std::uint32_t(icc.size());
  std::string error;
  return docwriter::writeRgbaTiff(p, sink, *lackedMemory, error);
}

}  // namespace

namespace {

// Rows are taken in bands of at most this many bytes of the page (at least
// one row): Qt converts a picture below twice this on the calling thread,
// never on its pool, whose threads are waited on for ever where they cannot
// start (little memory).
constexpr qsizetype kBandBytes = qsizetype(1) << 16;
// Pages of fewer pixels are adjusted on the calling thread alone.
constexpr qint64 kThreadedPixels = qint64(1) << 18;
// The stack of a helper thread: Qt's conversion of a band and the loops
// below use a few tens of KiB.
constexpr size_t kHelperStack = size_t(512) << 10;
constexpr int kMostThreads = 8;

QRgb adjusted(QRgb p, const BcTable &t) {
  return qRgba(t[size_t(qRed(p))], t[size_t(qGreen(p))], t[size_t(qBlue(p))], qAlpha(p));
}

// The page's rows as Qt converts them to ARGB32, then through the table,
// made by the calling thread and by the helpers it starts: each takes the
// next band until none is left. Grey, palette and one-bit pages go through
// the adjusted colours of their 256 (or 2) values, RGB32 and ARGB32 pages
// pixel by pixel; every other format is Qt's own conversion of each band.
class Adjustment {
public:
  Adjustment(const QImage &image, const BcTable &t, QImage &out)
      : m_image(image), m_format(image.format()), m_t(t), m_from(image.constBits()), m_to(out.bits()),
        m_fromLine(image.bytesPerLine()), m_toLine(out.bytesPerLine()), m_width(image.width()),
        m_height(image.height()),
        m_bandRows(int(std::clamp<qsizetype>(kBandBytes / std::max<qsizetype>(1, m_fromLine), 1, m_height))),
        m_bands((m_height + m_bandRows - 1) / m_bandRows) {
    switch (m_format) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB: m_route = Route::OneBit; break;
    case QImage::Format_Indexed8:
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8: m_route = Route::Byte; break;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32: m_route = Route::Direct; break;
    default: m_route = Route::Qt; break;
    }
  }

  // The colours of the page's values, from Qt's conversion of a row holding
  // each value once with the page's colour table (a table Qt fills in or
  // lacks counts as Qt counts it); false without the memory for it.
  bool prepare() {
    if (m_route != Route::OneBit && m_route != Route::Byte) return true;
    const bool oneBit = m_route == Route::OneBit;
    QImage values(oneBit ? 8 : 256, 1, m_format);
    if (values.isNull()) return false;
    uchar *v = values.scanLine(0);
    if (oneBit)
      v[0] = m_format == QImage::Format_Mono ? 0x40 : 0x02;  // pixel 0 of value 0, pixel 1 of value 1
    else
      for (int i = 0; i < 256; ++i) v[i] = uchar(i);
    if (m_format != QImage::Format_Grayscale8 && m_format != QImage::Format_Alpha8)
      values.setColorTable(m_image.colorTable());
    const QImage colours = values.convertToFormat(QImage::Format_ARGB32);
    if (colours.isNull()) return false;
    const QRgb *c = reinterpret_cast<const QRgb *>(colours.constScanLine(0));
    for (int i = 0; i < (oneBit ? 2 : 256); ++i) m_colours[i] = adjusted(c[i], m_t);
    // A byte of a one-bit page as its eight pixels.
    if (oneBit)
      for (int byte = 0; byte < 256; ++byte)
        for (int k = 0; k < 8; ++k) {
          const int bit = m_format == QImage::Format_Mono ? 7 - k : k;
          m_eight[byte][k] = m_colours[(byte >> bit) & 1];
        }
    return true;
  }

  void work() {
    for (;;) {
      const int band = m_next.fetch_add(1);
      if (band >= m_bands || m_failed) return;
      const int y = band * m_bandRows;
      try {
        if (!rows(y, std::min(m_height, y + m_bandRows))) m_failed = true;
      } catch (const std::bad_alloc &) {
        m_failed = true;
      }
    }
  }

  bool failed() const { return m_failed; }

private:
  enum class Route { OneBit, Byte, Direct, Qt };

  QRgb *to(int y) const { return reinterpret_cast<QRgb *>(m_to + qsizetype(y) * m_toLine); }
  const uchar *from(int y) const { return m_from + qsizetype(y) * m_fromLine; }

  bool rows(int y0, int y1) {
    if (m_route == Route::Qt) {
      const QImage band(from(y0), m_width, y1 - y0, m_fromLine, m_format);
      const QImage rgba = band.convertToFormat(QImage::Format_ARGB32);
      if (rgba.isNull()) return false;
      for (int y = y0; y < y1; ++y) {
        const QRgb *p = reinterpret_cast<const QRgb *>(rgba.constScanLine(y - y0));
        QRgb *line = to(y);
        for (int x = 0; x < m_width; ++x) line[x] = adjusted(p[x], m_t);
      }
      return true;
    }
    for (int y = y0; y < y1; ++y) {
      const uchar *bytes = from(y);
      QRgb *line = to(y);
      switch (m_route) {
      case Route::OneBit: {
        const int whole = m_width / 8;
        for (int i = 0; i < whole; ++i) std::memcpy(line + i * 8, m_eight[bytes[i]], sizeof m_eight[0]);
        if (const int rest = m_width % 8) std::memcpy(line + whole * 8, m_eight[bytes[whole]], sizeof(QRgb) * size_t(rest));
        break;
      }
      case Route::Byte:
        for (int x = 0; x < m_width; ++x) line[x] = m_colours[bytes[x]];
        break;
      case Route::Direct: {
        const QRgb *p = reinterpret_cast<const QRgb *>(bytes);
        const QRgb opaque = m_format == QImage::Format_RGB32 ? 0xff000000u : 0u;
        for (int x = 0; x < m_width; ++x) line[x] = adjusted(p[x] | opaque, m_t);
        break;
      }
      case Route::Qt: break;
      }
    }
    return true;
  }

  const QImage &m_image;
  const QImage::Format m_format;
  const BcTable &m_t;
  const uchar *const m_from;
  uchar *const m_to;
  const qsizetype m_fromLine, m_toLine;
  const int m_width, m_height, m_bandRows, m_bands;
  Route m_route = Route::Qt;
  QRgb m_colours[256] = {};
  QRgb m_eight[256][8] = {};
  std::atomic<int> m_next{0};
  std::atomic<bool> m_failed{false};
};

void *adjustRows(void *adjustment) {
  static_cast<Adjustment *>(adjustment)->work();
  return nullptr;
}

// Helpers for a page of `pixels`: one fewer than the processors this
// process may run on.
int helpersFor(qint64 pixels) {
  if (pixels < kThreadedPixels) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return std::clamp(CPU_COUNT(&set), 1, kMostThreads) - 1;
}

}  // namespace

QImage adjustedImage(const QImage &image, int brightness, int contrast) {
  if (image.isNull()) return QImage();
  QImage out(image.size(), QImage::Format_ARGB32);
  if (out.isNull()) return QImage();
  out.setDotsPerMeterX(image.dotsPerMeterX());
  out.setDotsPerMeterY(image.dotsPerMeterY());
  out.setOffset(image.offset());
  out.setColorSpace(image.colorSpace());
  for (const QString &key : image.textKeys()) out.setText(key, image.text(key));
  const BcTable t = brightnessContrastTable(brightness, contrast);
  Adjustment adjustment(image, t, out);
  if (!adjustment.prepare()) return QImage();
  // A helper that cannot start (little memory) leaves its share to the
  // others and to this thread, which never waits on one that did not start.
  pthread_t helpers[kMostThreads];
  int started = 0;
  const int wanted = helpersFor(qint64(image.width()) * image.height());
  pthread_attr_t attributes;
  if (wanted > 0 && pthread_attr_init(&attributes) == 0) {
    if (pthread_attr_setstacksize(&attributes, kHelperStack) == 0)
      while (started < wanted && pthread_create(&helpers[started], &attributes, adjustRows, &adjustment) == 0)
        ++started;
    pthread_attr_destroy(&attributes);
  }
  adjustment.work();
  for (int i = 0; i < started; ++i) pthread_join(helpers[i], nullptr);
  return adjustment.failed() ? QImage() : out;
}

void PictureBox::preview() {
  if (m_image.isNull()) return;
  cur_image = adjustedImage(m_image, m_brightness, m_contrast);
  if (showPicture(cur_image)) update();
}

void PictureBox::setBackground(QBrush brush) {
  m_background = brush;
  update();
}

void PictureBox::save_image(char *path, int, uint) {
  if (!path) {
    if (showPicture(m_image)) update();
    return;
  }
  // The stored values are the panel's: the page shown is adjusted afresh, so
  // a preview of another page or of an older image never lands here.
  m_saved = false;
  m_saveLackedMemory = false;
  m_saveRefusal.clear();
  m_saveCause = SaveCause::None;
  bool committed = false;
  try {
    const QString name = QFile::decodeName(path);
    // A picture the page library would refuse for its size is not made: the
    // library decodes a colour page at 24 bits a pixel or more.
    if (m_image.isNull() ||
        !pictureFitsAPage(docwriter::kindOfName(path), m_image.width(), m_image.height(), 24, &m_saveRefusal))
      return;
    QImage adjusted = adjustedImage(m_image, m_brightness, m_contrast);
    m_saveLackedMemory = adjusted.isNull();
    if (m_saveLackedMemory) return;
    struct stat model;
    docwriter::SiblingFile file(path, editModel(m_editedPage, &model));
    if (!file.ok()) {
      m_saveCause = causeOfWriterFailure(file);
      return;
    }
    // Encoded straight into the file: no copy of the whole file in memory.
    SiblingSink sink(file);
    bool encoded = false;
    bool encoderLackedMemory = false;
    if (docwriter::kindOfName(path) == docwriter::ImageKind::Tiff) {
      encoded = writeTiff(adjusted, sink, &encoderLackedMemory);
    } else {
      SiblingDevice device(sink);
      encoded = device.open(QIODevice::WriteOnly | QIODevice::Unbuffered) &&
                adjusted.save(&device, QFileInfo(name).suffix().toLatin1().constData());
    }
    // A write the drive refused is said by its errno, whatever the encoder
    // made of it.
    if (!file.ok() || !encoded) {
      m_saveLackedMemory = file.ok() && (encoderLackedMemory || sink.lackedMemory());
      if (!m_saveLackedMemory) m_saveCause = !file.ok() ? causeOfErrno(file.errnum()) : SaveCause::NotConverted;
      return;
    }
    if (!file.commit()) {
      m_saveCause = causeOfWriterFailure(file);
      return;
    }
    committed = true;
    // Only a file the exports read too becomes the page's edit. A check that
    // ran out of memory is this save's want of memory.
    bool checkLackedMemory = false;
    if (!pageFileAccepted(name, &m_saveRefusal, &checkLackedMemory)) {
      ::unlink(path);
      m_saveLackedMemory = checkLackedMemory;
      if (checkLackedMemory) m_saveRefusal.clear();
      return;
    }
    m_saved = true;
    m_image = adjusted;
    cur_image = adjusted;
  } catch (const std::bad_alloc &) {
    // Nothing is kept: the sibling went with its writer.
    if (committed) ::unlink(path);
    m_saved = false;
    m_saveLackedMemory = true;
    m_saveRefusal.clear();
    m_saveCause = SaveCause::None;
  }
}

void PictureBox::setOcrMartVisible(bool visible) { m_ocrVisible = visible; }

void PictureBox::drawOcrMart(QString text) {
  if (text.isEmpty()) return;
  if (std::optional<QPoint> p = ocrScrollPoint(text))
    emit sendScrollBarValue(int(p->x() * m_scale), int(p->y() * m_scale));
  m_ocrText = text;
  update();
}

// ---- selection ----

QRect PictureBox::getRect(QPoint a, QPoint b) const { return pageview::getRect(a, b); }

bool PictureBox::isPressPointInSelectRect(QPoint p) const { return getRect(m_startPoint, m_endPoint).contains(p); }

QPoint PictureBox::getMovePoint() const {
  return movePoint(getRect(m_startPoint, m_endPoint), m_anchorPoint, m_curPoint, m_imageBounds);
}

QRect PictureBox::getMoveRect() {
  const QPoint d = getMovePoint();
  const QRect r = getRect(m_startPoint + d, m_endPoint + d);
  if (m_dragState == kMoveReleased) {
    m_startPoint += d;
    m_endPoint += d;
    m_anchorPoint = m_curPoint = QPoint();
  }
  return r;
}

DTAG_STATUS PictureBox::getStrethRectState(QPoint p) const { return handleAt(m_handleRects, p); }

void PictureBox::drawStretchRect() {
  m_handleRects = handleRects(m_selRect, m_scale);
  for (const QRect &r : m_handleRects) m_painter.fillRect(r, kHandleColour);
}

void PictureBox::setStretchCursorStyle(DTAG_STATUS handle) {
  if (std::optional<Qt::CursorShape> shape = handleCursor(handle)) setCursor(*shape);
}

QRect PictureBox::getStretchRect() {
  const QRect r = stretchRect(getRect(m_startPoint, m_endPoint), m_handle, m_curPoint, m_imageBounds);
  if (m_dragState == kStretchReleased) {
    m_startPoint = r.topLeft();
    m_endPoint = r.bottomRight() + QPoint(1, 1);
  }
  return r;
}

QRect PictureBox::getSelectRect() {
  QRect r;
  switch (m_dragState) {
  case kMoving:
  case kMoveReleased:
    r = getMoveRect();
    break;
  case kStretching:
  case kStretchReleased:
    r = getStretchRect();
    break;
  default:
    return getRect(m_startPoint, m_endPoint);
  }
  if (m_dragState == kMoveReleased || m_dragState == kStretchReleased) m_dragState = kSelected;
  return r;
}

void PictureBox::dropSelection() {
  m_selectMode = 0;
  m_dragState = kIdle;
  m_startPoint = m_endPoint = QPoint();
}

// ---- events ----

QPoint PictureBox::imagePoint(const QMouseEvent *event) const {
  return viewToImage(event->localPos(), offset(), m_scale);
}

void PictureBox::setHandCursor(bool pressed) {
  if (m_handEnabled)
    setCursor(pressed ? Qt::ClosedHandCursor : Qt::OpenHandCursor);
  else
    setCursor(Qt::ArrowCursor);
}

void PictureBox::mousePressEvent(QMouseEvent *event) {
  if (m_selectMode == 0) {
    // Left to the scroll area, which pans with the hand tool.
    setHandCursor(true);
    event->ignore();
    return;
  }
  if (event->button() == Qt::RightButton) {
    m_selRect = QRect();
    dropSelection();
    m_anchorPoint = m_curPoint = QPoint();
    emit selected(QRect(), 0);
    setCursor(Qt::ArrowCursor);
    update();
    return;
  }
  // Before the first paint there is no scale to map by.
  if (event->button() != Qt::LeftButton || m_scale <= 0) return;
  const QPoint p = imagePoint(event);
  if (!m_imageBounds.contains(p)) return;
  m_handle = getStrethRectState(p);
  if (m_dragState != kIdle && m_handle != DTAG_NONE) {
    m_dragState = kStretching;
    setStretchCursorStyle(m_handle);
    m_anchorPoint = m_curPoint = p;
  } else if (m_dragState != kIdle && isPressPointInSelectRect(p)) {
    m_dragState = kMoving;
    setCursor(Qt::SizeAllCursor);
    m_anchorPoint = m_curPoint = p;
  } else {
    m_dragState = kBanding;
    m_startPoint = m_endPoint = p;
  }
  update();
}

void PictureBox::mouseMoveEvent(QMouseEvent *event) {
  if (m_selectMode == 0) {
    setHandCursor(true);
    event->ignore();
    return;
  }
  if (m_scale <= 0) return;
  const QPoint p = imagePoint(event);
  switch (m_dragState) {
  case kBanding:
    m_endPoint = clampToEnd(p, m_imageBounds);
    update();
    break;
  case kMoving:
    m_curPoint = p;
    update();
    break;
  case kStretching:
    m_curPoint = p;
    update();
    return;
  default:
    break;
  }
  setStretchCursorStyle(getStrethRectState(p));
  if (isPressPointInSelectRect(p))
    setCursor(Qt::SizeAllCursor);
  else if (m_dragState != kMoving)
    setCursor(Qt::ArrowCursor);
}

void PictureBox::mouseReleaseEvent(QMouseEvent *event) {
  if (m_selectMode == 0) {
    setHandCursor(false);
    event->ignore();
    return;
  }
  if (m_scale <= 0) return;
  const QPoint p = imagePoint(event);
  if (m_dragState == kBanding) {
    m_dragState = kSelected;
    m_endPoint = clampToEnd(p, m_imageBounds);
    update();
  } else if (m_dragState == kMoving || m_dragState == kStretching) {
    m_dragState = m_dragState == kMoving ? kMoveReleased : kStretchReleased;
    // A click does not move or stretch.
    m_curPoint = within(p - m_anchorPoint, kClickSlop) ? m_anchorPoint : p;
    setCursor(Qt::ArrowCursor);
    update();
  }
}

void PictureBox::keyPressEvent(QKeyEvent *event) {
  if (event->key() != Qt::Key_Delete || m_selectMode == 0) {
    QWidget::keyPressEvent(event);
    return;
  }
  const QRect rect = m_dragState != kIdle ? m_selRect : QRect();
  const int mode = m_selectMode;
  dropSelection();
  emit selected(rect, mode);
  update();
}

void PictureBox::paintEvent(QPaintEvent *) {
  if (m_image.isNull()) return;
  m_painter.begin(this);
  m_painter.setBackground(m_background);
  m_painter.eraseRect(rect());
  m_offsetX = m_offsetY = 0;
  const QSize page = m_pixmap.size();
  QPoint off;
  switch (m_zoomMode) {
  case 0: {
    const QSize area = viewportSize();
    resize(area);
    // An empty viewport keeps the last scale.
    const double s = fitScale(area, page);
    if (s > 0 && s != m_scale) {
      m_scale = s;
      if (!showPicture(m_image)) {
        m_painter.end();
        return;
      }
    }
    off = centredOffset(area, page, m_scale);
    break;
  }
  case 1: {
    const FixedLayout layout = fixedLayout(viewportSize(), page, m_scale);
    if (layout.viewSize.isValid()) setFixedSize(layout.viewSize);
    off = layout.offset;
    break;
  }
  default:
    off = centredOffset(size(), page, m_scale);
    break;
  }
  m_imageBounds = QRect(QPoint(0, 0), page);
  if (m_scale <= 0) {
    m_painter.end();
    return;
  }
  m_offsetX = off.x();
  m_offsetY = off.y();
  m_painter.translate(off);
  m_painter.scale(m_scale, m_scale);
  m_painter.drawPixmap(0, 0, m_pixmap);

  if (m_selectMode != 0) {
    QPen pen(QBrush(Qt::red), 1.0, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin);
    m_painter.setPen(pen);
    m_painter.fillRect(m_imageBounds, kDimming);
    if (m_dragState >= kBanding && m_dragState <= kStretchReleased) {
      m_selRect = getSelectRect();
      m_selPixmap = m_pixmap.copy(m_selRect);
      m_painter.drawPixmap(m_selRect.topLeft(), m_selPixmap);
      m_painter.drawRect(m_selRect);
      pen.setBrush(Qt::blue);
      m_painter.setPen(pen);
      drawStretchRect();
    }
  }

  if (m_ocrVisible) {
    m_painter.setPen(QColor(255, 0, 0));
    m_painter.setBrush(Qt::NoBrush);
    for (const QRect &r : ocrBoxes(m_ocrText)) m_painter.drawRect(r);
  }
  m_painter.end();
}
