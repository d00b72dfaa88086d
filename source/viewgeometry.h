// Geometry of the page view: zoom steps, fitting, view-to-image mapping, the
// selection rectangle with its handles, and the OCR box text. Plain functions
// without widgets so they can be tested as tables.
#pragma once

#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QVector>
#include <Qt>

#include <array>
#include <optional>

// A selection handle: none, the four corners, then the middles of the left,
// top, right and bottom edges.
enum DTAG_STATUS {
  DTAG_NONE = 0,
  DTAG_TOP_LEFT,
  DTAG_TOP_RIGHT,
  DTAG_BOTTOM_LEFT,
  DTAG_BOTTOM_RIGHT,
  DTAG_LEFT,
  DTAG_TOP,
  DTAG_RIGHT,
  DTAG_BOTTOM,
};

namespace pageview {

constexpr double kMinScale = 0.01;
constexpr double kMaxScale = 100.0;
constexpr double kZoomStep = 0.1;
constexpr double kZoomOutLimit = 3.0;  // zooming out never reaches this
constexpr int kHandleSize = 6;         // view pixels
constexpr int kMinStretch = 18;        // image pixels a stretch keeps between edges
constexpr int kClickSlop = 5;          // image pixels a release may miss its press by
constexpr int kPanDeadZone = 9;        // screen pixels a pan drag must leave first

// The scale one zoom step away (direction +1 enlarges, -1 shrinks), or none
// when it would reach kZoomOutLimit or fall below kMinScale.
std::optional<double> zoomStep(double scale, int direction);
// The scale of a fixed zoom level: (level + 1) / 4 within kMinScale..kMaxScale.
double levelScale(int level);
// qRound of both sides times scale.
QSize scaledSize(QSize size, double scale);
// The size of the low-passed copy a softened pixmap goes through: the scaled
// size, never below 1 x 1.
QSize softenedSize(QSize size, double scale);

// The largest scale that shows the whole page in the area (0 for an empty one).
double fitScale(QSize area, QSize page);
// The size of the box around a page turned by degrees.
QSizeF turnedSize(QSizeF page, double degrees);
// The scale, at most 1, at which the page turned by degrees fits in the view.
double turnedFitScale(QSizeF page, double degrees, QSizeF view);
// Offset that centres the page drawn at scale in the area, each side truncated.
QPoint centredOffset(QSize area, QSize page, double scale);

// View size and image offset at a fixed scale in a viewport: a side the
// scaled page leaves room on takes the viewport's length and is centred; an
// empty viewSize means the view keeps its size.
struct FixedLayout {
  QSize viewSize;
  QPoint offset;
};
FixedLayout fixedLayout(QSize viewport, QSize page, double scale);

// The image pixel under a view position: the position rounded (halves
// upward), less the offset, divided by the scale and truncated.
QPoint viewToImage(QPointF pos, QPoint offset, double scale);

// The rectangle from the smaller to (not including) the larger coordinate of
// a and b; b's negative coordinates count as 0 and an empty side is 1 pixel.
QRect getRect(QPoint a, QPoint b);
// p with x held to 0..bounds width and y to 0..bounds height (one past the
// last pixel is allowed, as a rubber band's end).
QPoint clampToEnd(QPoint p, const QRect &bounds);

// The eight handle squares of a selection at a view scale, in the order
// top-left, top-right, bottom-left, bottom-right, left, top, right, bottom.
using HandleRects = std::array<QRect, 8>;
HandleRects handleRects(const QRect &selection, double scale);
// The handle containing p (corners and edges tested clockwise from the
// top-left), or DTAG_NONE.
DTAG_STATUS handleAt(const HandleRects &handles, QPoint p);
// The pointer shape of a handle; none for DTAG_NONE.
std::optional<Qt::CursorShape> handleCursor(DTAG_STATUS handle);

// The movement from anchor to current point, limited so that the selection
// rectangle stays inside the bounds.
QPoint movePoint(const QRect &selection, QPoint anchor, QPoint current, const QRect &bounds);
// The selection with the edges of a handle dragged to the current point,
// kept on the image and at least kMinStretch pixels from the opposite edge.
QRect stretchRect(const QRect &selection, DTAG_STATUS handle, QPoint current, const QRect &bounds);

// Whether both coordinates of d lie within -limit..limit.
bool within(QPoint d, int limit);

// OCR text: records "x1,y1,x2,y2" separated by ";". The boxes of the records
// with exactly four fields (a field that is no number counts as 0), each from
// (x1, y1) to (x2 - 1, y2 - 1).
QVector<QRect> ocrBoxes(const QString &text);
// The top-left (x1, y1) of the last record before the text's final ";", when
// it has four fields.
std::optional<QPoint> ocrScrollPoint(const QString &text);

}  // namespace pageview
