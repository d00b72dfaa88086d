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

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

QImage adjustedImage(const QImage &image, int brightness, int contrast) {
  // Made row by row here: Qt's conversion of a whole picture of most
  // formats waits on its thread pool, and where memory is short a pool
  // thread that cannot start is waited on for ever.
  if (image.isNull()) return QImage();
  QImage out(image.size(), QImage::Format_ARGB32);
  if (out.isNull()) return QImage();
  out.setDotsPerMeterX(image.dotsPerMeterX());
  out.setDotsPerMeterY(image.dotsPerMeterY());
  out.setOffset(image.offset());
  out.setColorSpace(image.colorSpace());
  for (const QString &key : image.textKeys()) out.setText(key, image.text(key));
  const BcTable t = brightnessContrastTable(brightness, contrast);
  const QImage::Format format = image.format();
  const bool premultiplied = format == QImage::Format_ARGB32_Premultiplied;
  const bool direct = format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 || premultiplied;
  const QRgb opaque = format == QImage::Format_RGB32 ? 0xff000000u : 0u;
  // Grey and palette pages by their bytes (most scanned pages are one of
  // the three); any other format through pixel().
  const bool grey = format == QImage::Format_Grayscale8;
  const bool indexed = format == QImage::Format_Indexed8;
  // An index past the colour table is black, as pixel() gives it.
  QRgb palette[256] = {};
  if (indexed) {
    const QVector<QRgb> table = image.colorTable();
    std::copy(table.begin(), table.begin() + std::min(table.size(), 256), palette);
  }
  for (int y = 0; y < out.height(); ++y) {
    QRgb *line = reinterpret_cast<QRgb *>(out.scanLine(y));
    if (grey || indexed) {
      const uchar *bytes = image.constScanLine(y);
      for (int x = 0; x < out.width(); ++x) {
        const QRgb p = grey ? qRgb(bytes[x], bytes[x], bytes[x]) : palette[bytes[x]];
        line[x] = qRgba(t[size_t(qRed(p))], t[size_t(qGreen(p))], t[size_t(qBlue(p))], qAlpha(p));
      }
      continue;
    }
    const QRgb *from = direct ? reinterpret_cast<const QRgb *>(image.constScanLine(y)) : nullptr;
    for (int x = 0; x < out.width(); ++x) {
      const QRgb p = !from ? image.pixel(x, y) : premultiplied ? qUnpremultiply(from[x]) : from[x] | opaque;
      line[x] = qRgba(t[size_t(qRed(p))], t[size_t(qGreen(p))], t[size_t(qBlue(p))], qAlpha(p));
    }
  }
  return out;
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
