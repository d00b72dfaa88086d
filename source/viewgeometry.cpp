/*
 * Pure arithmetic for the page view; nothing is kept between calls. One group picks scales, sizes
 * and offsets, and viewToImage takes a pointer position back through the same scale and offset to
 * an image pixel. In the selection group, handleRects lays out the squares, handleAt turns a point
 * into a handle, and handleCursor and stretchRect look that handle up in tables by its value less
 * one. The squares, both tables and DTAG_STATUS therefore have to keep one order.
 */
#include "viewgeometry.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pageview {

std::optional<double> zoomStep(double scale, int direction) {
  double next = scale + direction * kZoomStep;
  // Each direction has its own limit, so a scale already above kZoomOutLimit can still shrink.
  // From 2.85 a step up gives 2.95, and the next, 3.05, is refused.
  if (direction > 0 ? next >= kZoomOutLimit : next < kMinScale) return std::nullopt;
  return next;
}

// Level 0 gives 0.25 and level 3 gives 1.0; level -1 would give 0 and is raised to 0.01.
// Converting before adding 1 keeps the largest int from overflowing.
double levelScale(int level) { return std::clamp((double(level) + 1) * 0.25, kMinScale, kMaxScale); }

QSize scaledSize(QSize size, double scale) {
  return QSize(qRound(size.width() * scale), qRound(size.height() * scale));
}

// A 40 x 3 page at 0.1 rounds to 4 x 0, which is raised to 4 x 1.
QSize softenedSize(QSize size, double scale) { return scaledSize(size, scale).expandedTo(QSize(1, 1)); }

double fitScale(QSize area, QSize page) {
  if (area.isEmpty() || page.isEmpty()) return 0.0;
  return std::min(double(area.width()) / page.width(), double(area.height()) / page.height());
}

QSizeF turnedSize(QSizeF page, double degrees) {
  const double radians = degrees * M_PI / 180.0;
  // Absolute values make the box right in any quadrant: 200 x 100 turned by 90 or 270 degrees
  // gives about 100 x 200.
  const double c = std::abs(std::cos(radians)), s = std::abs(std::sin(radians));
  return QSizeF(page.width() * c + page.height() * s, page.width() * s + page.height() * c);
}

double turnedFitScale(QSizeF page, double degrees, QSizeF view) {
  const QSizeF box = turnedSize(page, degrees);
  // An empty box would mean dividing by zero below.
  if (box.isEmpty()) return 1.0;
  return std::min({1.0, view.width() / box.width(), view.height() / box.height()});
}

// The offset is negative when the scaled page is larger than the area: 300 pixels in 100 start at
// -100.
QPoint centredOffset(QSize area, QSize page, double scale) {
  return QPoint(int((area.width() - page.width() * scale) / 2), int((area.height() - page.height() * scale) / 2));
}

// A 1000 x 2000 page at 0.5 in an 800 x 600 viewport has room across but not down: the view
// becomes 800 x 1000 and the offset (150, 0). With no room either way viewSize stays a default
// QSize, which counts as empty.
FixedLayout fixedLayout(QSize viewport, QSize page, double scale) {
  const double sw = page.width() * scale, sh = page.height() * scale;
  const int w = viewport.width(), h = viewport.height();
  const bool roomX = w >= sw, roomY = h >= sh;
  FixedLayout out;
  if (roomX && roomY)
    out.viewSize = viewport;
  else if (roomX)
    out.viewSize = QSize(w, int(sh));
  else if (roomY)
    out.viewSize = QSize(int(sw), h);
  out.offset = QPoint(roomX ? int((w - sw) / 2) : 0, roomY ? int((h - sh) / 2) : 0);
  return out;
}

QPoint viewToImage(QPointF pos, QPoint offset, double scale) {
  const int x = int(std::floor(pos.x() + 0.5)), y = int(std::floor(pos.y() + 0.5));
  // Truncation goes toward zero, so a position less than one image pixel before the page still
  // gives 0. The scale must not be 0.
  return QPoint(int((x - offset.x()) / scale), int((y - offset.y()) / scale));
}

// From (10, 10) to (4, 30) gives left 4, top 10, width 6 and height 20.
QRect getRect(QPoint a, QPoint b) {
  b = QPoint(std::max(b.x(), 0), std::max(b.y(), 0));
  const int width = std::max(std::abs(a.x() - b.x()), 1), height = std::max(std::abs(a.y() - b.y()), 1);
  return QRect(std::min(a.x(), b.x()), std::min(a.y(), b.y()), width, height);
}

QPoint clampToEnd(QPoint p, const QRect &bounds) {
  return QPoint(std::clamp(p.x(), 0, bounds.width()), std::clamp(p.y(), 0, bounds.height()));
}

HandleRects handleRects(const QRect &r, double scale) {
  // Dividing by the scale keeps a handle's size on screen: at 0.5 it covers 12 image pixels.
  const double s = kHandleSize / scale;
  // Scales this small come only from a stored real size; their squares would
  // not fit an int.
  if (!(scale > 0) || s > 1e6) return {};
  const int n = int(s);
  const int midX = (r.left() + r.right()) / 2, midY = (r.top() + r.bottom()) / 2;
  const QPoint points[8] = {
      {r.left(), r.top()}, {r.right(), r.top()}, {r.left(), r.bottom()}, {r.right(), r.bottom()},
      {r.left(), midY},    {midX, r.top()},      {r.right(), midY},      {midX, r.bottom()},
  };
  HandleRects out;
  for (int i = 0; i < 8; ++i) out[i] = QRect(int(points[i].x() - s / 2), int(points[i].y() - s / 2), n, n);
  return out;
}

DTAG_STATUS handleAt(const HandleRects &handles, QPoint p) {
  // On a small selection the squares overlap, and the first in this order wins.
  static const DTAG_STATUS order[] = {DTAG_TOP_LEFT,     DTAG_TOP,    DTAG_TOP_RIGHT,   DTAG_RIGHT,
                                      DTAG_BOTTOM_RIGHT, DTAG_BOTTOM, DTAG_BOTTOM_LEFT, DTAG_LEFT};
  for (DTAG_STATUS h : order)
    if (handles[h - 1].contains(p)) return h;
  return DTAG_NONE;
}

std::optional<Qt::CursorShape> handleCursor(DTAG_STATUS handle) {
  static const Qt::CursorShape shapes[] = {Qt::SizeFDiagCursor, Qt::SizeBDiagCursor, Qt::SizeBDiagCursor,
                                           Qt::SizeFDiagCursor, Qt::SizeHorCursor,   Qt::SizeVerCursor,
                                           Qt::SizeHorCursor,   Qt::SizeVerCursor};
  if (handle < DTAG_TOP_LEFT || handle > DTAG_BOTTOM) return std::nullopt;
  return shapes[handle - 1];
}

QPoint movePoint(const QRect &r, QPoint anchor, QPoint current, const QRect &bounds) {
  QPoint d = current - anchor;
  // QRect's right and bottom are the last pixels inside, so they compare directly with those of
  // the bounds. A selection from 10 to 29 in bounds ending at 99 moves right by 70 at most.
  if (r.left() + d.x() < 0) d.setX(-r.left());
  if (r.right() + d.x() > bounds.right()) d.setX(bounds.right() - r.right());
  if (r.top() + d.y() < 0) d.setY(-r.top());
  if (r.bottom() + d.y() > bounds.bottom()) d.setY(bounds.bottom() - r.bottom());
  return d;
}

namespace {

// Which edges a handle drags, and whether a pointer beyond the image's far
// side puts a dragged right or bottom end on that side even inside the
// minimum distance.
struct StretchEdges {
  bool left, top, right, bottom, holdRight, holdBottom;
};
const StretchEdges kStretchEdges[] = {
    {true, true, false, false, false, false},   // top-left
    {false, true, true, false, true, false},    // top-right
    {true, false, false, true, false, false},   // bottom-left
    {false, false, true, true, false, false},   // bottom-right
    {true, false, false, false, false, false},  // left
    {false, true, false, false, false, false},  // top
    {false, false, true, false, true, false},   // right
    {false, false, false, true, false, true},   // bottom
};

// A dragged left or top edge: on the image, kMinStretch before the end.
int lowEdge(int cur, int end) {
  if (cur < 0) return 0;
  // With the end at 100, a pointer at 83 or beyond gives 82, which leaves 18 pixels.
  if (cur >= end - (kMinStretch - 1)) return end - kMinStretch;
  return cur;
}

// A dragged right or bottom end: at most the image's end, kMinStretch past the start.
int highEnd(int cur, int start, int limit, bool hold) {
  // With start 50 and limit 60, a pointer at 65 gives 60 when held, but 68 without the hold.
  if (hold && cur > limit) return limit;
  if (cur > start + kMinStretch - 1) return std::min(cur, limit);
  return start + kMinStretch;
}

}  // namespace

// Dragging the left edge of a selection spanning 10 to 110 to x 200 stops it at 92, 18 pixels
// wide.
QRect stretchRect(const QRect &r, DTAG_STATUS handle, QPoint current, const QRect &bounds) {
  if (handle < DTAG_TOP_LEFT || handle > DTAG_BOTTOM) return r;
  const StretchEdges &e = kStretchEdges[handle - 1];
  // Right and bottom are ends one past the last pixel, as getRect takes them,
  // so the edges that are not dragged stay where they are.
  const int endX = r.left() + r.width(), endY = r.top() + r.height();
  const int limitX = bounds.left() + bounds.width(), limitY = bounds.top() + bounds.height();
  const int left = e.left ? lowEdge(current.x(), endX) : r.left();
  const int top = e.top ? lowEdge(current.y(), endY) : r.top();
  const int right = e.right ? highEnd(current.x(), r.left(), limitX, e.holdRight) : endX;
  const int bottom = e.bottom ? highEnd(current.y(), r.top(), limitY, e.holdBottom) : endY;
  return getRect(QPoint(left, top), QPoint(right, bottom));
}

bool within(QPoint d, int limit) { return std::abs(d.x()) <= limit && std::abs(d.y()) <= limit; }

namespace {

// The four numbers of a record, or none when it has another number of fields.
std::optional<std::array<int, 4>> ocrRecord(const QString &record) {
  // The empty piece after a closing ";" splits into one field and so is dropped here.
  const QStringList fields = record.split(QLatin1Char(','));
  if (fields.size() != 4) return std::nullopt;
  std::array<int, 4> v;
  for (int i = 0; i < 4; ++i) v[i] = fields[i].toInt();
  return v;
}

}  // namespace

QVector<QRect> ocrBoxes(const QString &text) {
  QVector<QRect> out;
  for (const QString &record : text.split(QLatin1Char(';')))
    if (auto v = ocrRecord(record)) out.append(QRect(QPoint((*v)[0], (*v)[1]), QPoint((*v)[2] - 1, (*v)[3] - 1)));
  return out;
}

std::optional<QPoint> ocrScrollPoint(const QString &text) {
  const QStringList records = text.split(QLatin1Char(';'));
  if (records.size() < 2) return std::nullopt;
  // The last piece is what follows the final ";", so the record before it is taken:
  // "1,2,3,4;5,6,7,8;" gives (5, 6), and "1,2,3,4;5,6" gives (1, 2).
  if (auto v = ocrRecord(records[records.size() - 2])) return QPoint((*v)[0], (*v)[1]);
  return std::nullopt;
}

}  // namespace pageview
