// The page view's geometry without a window: zoom steps, fitting, mapping,
// the selection rectangle, its handles and the OCR box text.
#include "qt_print.h"
#include "viewgeometry.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace pageview;

TEST(ViewGeometry, ZoomStep) {
  struct Case {
    double scale;
    int direction;
    bool taken;
    double next;
  } cases[] = {
      {1.0, +1, true, 1.1},  {2.85, +1, true, 2.95}, {2.95, +1, false, 0}, {2.9, +1, false, 0},
      {1.0, -1, true, 0.9},  {0.2, -1, true, 0.1},   {0.1, -1, false, 0},  {0.105, -1, false, 0},
      {100.0, -1, true, 99.9}, {100.0, +1, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << " by " << c.direction);
    std::optional<double> next = zoomStep(c.scale, c.direction);
    ASSERT_EQ(next.has_value(), c.taken);
    if (c.taken) {
      EXPECT_NEAR(*next, c.next, 1e-12);
    }
  }
  // Ten steps down from real size stop at a tenth instead of reaching a scale
  // of almost 0.
  double scale = 1.0;
  for (int i = 0; i < 10; ++i)
    if (auto next = zoomStep(scale, -1)) scale = *next;
  EXPECT_NEAR(scale, 0.1, 1e-9);
}

TEST(ViewGeometry, LevelScale) {
  struct Case {
    int level;
    double scale;
  } cases[] = {{3, 1.0}, {0, 0.25}, {-1, 0.01}, {-5, 0.01}, {500, 100.0}, {INT_MAX, 100.0}, {INT_MIN, 0.01}};
  for (const Case &c : cases) EXPECT_DOUBLE_EQ(levelScale(c.level), c.scale) << c.level;
}

TEST(ViewGeometry, ScaledSizes) {
  struct Case {
    QSize size;
    double scale;
    QSize scaled, softened;
  } cases[] = {
      {{2480, 3508}, 0.5, {1240, 1754}, {1240, 1754}},
      {{5, 7}, 0.5, {3, 4}, {3, 4}},  // halves round upward
      {{3, 3}, 0.1, {0, 0}, {1, 1}},  // a softened copy never loses a side
      {{200, 100}, 4.0, {800, 400}, {800, 400}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(scaledSize(c.size, c.scale), c.scaled) << c.scale;
    EXPECT_EQ(softenedSize(c.size, c.scale), c.softened) << c.scale;
  }
}

TEST(ViewGeometry, Fit) {
  struct Case {
    QSize area, page;
    double scale;
    QPoint offset;
  } cases[] = {
      {{800, 600}, {200, 100}, 4.0, {0, 100}},
      {{800, 600}, {2480, 3508}, 600.0 / 3508, {187, 0}},
      {{800, 600}, {800, 600}, 1.0, {0, 0}},
      {{0, 600}, {200, 100}, 0.0, {}},
      {{800, 600}, {0, 0}, 0.0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.page.width() << " x " << c.page.height());
    double s = fitScale(c.area, c.page);
    EXPECT_DOUBLE_EQ(s, c.scale);
    if (s > 0) {
      EXPECT_EQ(centredOffset(c.area, c.page, s), c.offset);
    }
  }
}

TEST(ViewGeometry, FixedLayout) {
  struct Case {
    QSize page;
    double scale;
    QSize view;  // invalid: the view keeps its size
    QPoint offset;
  } cases[] = {
      {{400, 300}, 1.0, {800, 600}, {200, 150}},       // room both ways
      {{400, 1000}, 1.0, {800, 1000}, {200, 0}},       // room across only
      {{1000, 300}, 1.0, {1000, 600}, {0, 150}},       // room down only
      {{1000, 1000}, 1.0, QSize(), {0, 0}},            // no room
      {{1001, 1001}, 0.75, {800, 750}, {24, 0}},       // sides truncated
      {{800, 600}, 1.0, {800, 600}, {0, 0}},           // exactly fits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.page.width() << " x " << c.page.height() << " at " << c.scale);
    FixedLayout l = fixedLayout({800, 600}, c.page, c.scale);
    EXPECT_EQ(l.viewSize, c.view);
    EXPECT_EQ(l.offset, c.offset);
  }
}

TEST(ViewGeometry, ViewToImage) {
  struct Case {
    QPointF pos;
    QPoint offset;
    double scale;
    QPoint image;
  } cases[] = {
      {{10.5, 120.49}, {0, 100}, 4.0, {2, 5}},  // 10.5 rounds to 11, 120.49 to 120
      {{-0.5, -1.5}, {0, 0}, 1.0, {0, -1}},      // halves upward
      {{7, 7}, {0, 0}, 0.5, {14, 14}},
      {{7, -7}, {0, 0}, 3.0, {2, -2}},           // truncated toward zero
      {{187, 0}, {187, 0}, 600.0 / 3508, {0, 0}},
      {{611, 599}, {187, 0}, 600.0 / 3508, {2478, 3502}},
  };
  for (const Case &c : cases) EXPECT_EQ(viewToImage(c.pos, c.offset, c.scale), c.image) << c.pos.x() << "," << c.pos.y();
}

TEST(ViewGeometry, GetRect) {
  struct Case {
    QPoint a, b;
    QRect rect;
  } cases[] = {
      {{5, 5}, {5, 5}, {5, 5, 1, 1}},      // a click is one pixel
      {{10, 20}, {4, 2}, {4, 2, 6, 18}},   // either order
      {{3, 3}, {-5, -5}, {0, 0, 3, 3}},    // b's negative coordinates count as 0
      {{-2, 0}, {3, 4}, {-2, 0, 5, 4}},    // a's are kept
      {{0, 0}, {200, 100}, {0, 0, 200, 100}},
  };
  for (const Case &c : cases) EXPECT_EQ(getRect(c.a, c.b), c.rect);
}

TEST(ViewGeometry, ClampToEnd) {
  const QRect bounds(0, 0, 200, 100);
  EXPECT_EQ(clampToEnd({-3, 50}, bounds), QPoint(0, 50));
  EXPECT_EQ(clampToEnd({250, 150}, bounds), QPoint(200, 100));
  EXPECT_EQ(clampToEnd({199, 0}, bounds), QPoint(199, 0));
}

TEST(ViewGeometry, HandleRects) {
  struct Case {
    QRect sel;
    double scale;
    HandleRects handles;
  } cases[] = {
      {{10, 20, 30, 40},
       1.0,
       {QRect(7, 17, 6, 6), QRect(36, 17, 6, 6), QRect(7, 56, 6, 6), QRect(36, 56, 6, 6), QRect(7, 36, 6, 6),
        QRect(21, 17, 6, 6), QRect(36, 36, 6, 6), QRect(21, 56, 6, 6)}},
      {{10, 20, 30, 40},
       4.0,
       {QRect(9, 19, 1, 1), QRect(38, 19, 1, 1), QRect(9, 58, 1, 1), QRect(38, 58, 1, 1), QRect(9, 38, 1, 1),
        QRect(23, 19, 1, 1), QRect(38, 38, 1, 1), QRect(23, 58, 1, 1)}},
      // 35.08 image pixels: the corner at x 10 starts at trunc(-7.54).
      {{10, 20, 30, 40},
       600.0 / 3508,
       {QRect(-7, 2, 35, 35), QRect(21, 2, 35, 35), QRect(-7, 41, 35, 35), QRect(21, 41, 35, 35),
        QRect(-7, 21, 35, 35), QRect(6, 2, 35, 35), QRect(21, 21, 35, 35), QRect(6, 41, 35, 35)}},
      {{10, 20, 30, 40}, 0.0, {}},
  };
  for (const Case &c : cases)
    for (int i = 0; i < 8; ++i) EXPECT_EQ(handleRects(c.sel, c.scale)[i], c.handles[i]) << c.scale << " handle " << i;
}

TEST(ViewGeometry, HandleAt) {
  // Width 8: the top middle square lies between the two top corners' squares
  // and overlaps the right one.
  const HandleRects h = handleRects(QRect(10, 10, 8, 20), 1.0);
  struct Case {
    QPoint p;
    DTAG_STATUS handle;
  } cases[] = {
      {{8, 8}, DTAG_TOP_LEFT},   {{13, 8}, DTAG_TOP},   {{14, 8}, DTAG_TOP},  // top wins over top-right
      {{18, 8}, DTAG_TOP_RIGHT}, {{18, 20}, DTAG_RIGHT}, {{18, 30}, DTAG_BOTTOM_RIGHT},
      {{13, 30}, DTAG_BOTTOM},   {{8, 30}, DTAG_BOTTOM_LEFT}, {{8, 20}, DTAG_LEFT},
      {{13, 20}, DTAG_NONE},     {{100, 100}, DTAG_NONE},
  };
  for (const Case &c : cases) EXPECT_EQ(handleAt(h, c.p), c.handle) << c.p.x() << "," << c.p.y();
  EXPECT_EQ(handleAt(HandleRects{}, QPoint(0, 0)), DTAG_NONE);
}

TEST(ViewGeometry, HandleCursor) {
  struct Case {
    DTAG_STATUS handle;
    Qt::CursorShape shape;
  } cases[] = {
      {DTAG_TOP_LEFT, Qt::SizeFDiagCursor}, {DTAG_BOTTOM_RIGHT, Qt::SizeFDiagCursor},
      {DTAG_TOP_RIGHT, Qt::SizeBDiagCursor}, {DTAG_BOTTOM_LEFT, Qt::SizeBDiagCursor},
      {DTAG_LEFT, Qt::SizeHorCursor},        {DTAG_RIGHT, Qt::SizeHorCursor},
      {DTAG_TOP, Qt::SizeVerCursor},         {DTAG_BOTTOM, Qt::SizeVerCursor},
  };
  for (const Case &c : cases) EXPECT_EQ(handleCursor(c.handle), c.shape) << c.handle;
  EXPECT_FALSE(handleCursor(DTAG_NONE).has_value());
}

TEST(ViewGeometry, MovePoint) {
  const QRect sel(10, 10, 20, 20), bounds(0, 0, 100, 100);
  struct Case {
    QPoint cur, d;
  } cases[] = {
      {{20, 25}, {5, 10}},     {{0, 0}, {-10, -10}},  // stops at the left and top edges
      {{200, 15}, {70, 0}},    {{15, 300}, {0, 70}},  // and at the right and bottom ones
      {{15, 15}, {0, 0}},
  };
  for (const Case &c : cases) EXPECT_EQ(movePoint(sel, QPoint(15, 15), c.cur, bounds), c.d);
}

TEST(ViewGeometry, StretchRect) {
  // Selected from (10, 10) to (50, 40): pixels 10..49 by 10..39.
  const QRect sel = getRect({10, 10}, {50, 40}), bounds(0, 0, 100, 80);
  const QRect nearRight = getRect({90, 10}, {95, 40});
  struct Case {
    QRect sel;
    DTAG_STATUS handle;
    QPoint cur;
    QRect rect;
  } cases[] = {
      {sel, DTAG_RIGHT, {70, 20}, {10, 10, 60, 30}},
      {sel, DTAG_RIGHT, {5, 20}, {10, 10, 18, 30}},       // past the left edge: 18 pixels right of it
      {sel, DTAG_RIGHT, {150, 20}, {10, 10, 90, 30}},     // up to the last column
      {sel, DTAG_TOP_LEFT, {-5, -5}, {0, 0, 50, 40}},     // right and bottom stay
      {sel, DTAG_TOP_LEFT, {45, 35}, {32, 22, 18, 18}},   // 18 pixels before them
      {sel, DTAG_BOTTOM_RIGHT, {60, 50}, {10, 10, 50, 40}},
      {sel, DTAG_TOP_RIGHT, {120, 5}, {10, 5, 90, 35}},
      {sel, DTAG_BOTTOM_LEFT, {5, 70}, {5, 10, 45, 60}},
      {sel, DTAG_LEFT, {20, 999}, {20, 10, 30, 30}},
      {sel, DTAG_TOP, {999, 15}, {10, 15, 40, 25}},
      {sel, DTAG_BOTTOM, {0, 200}, {10, 10, 40, 70}},
      {sel, DTAG_BOTTOM, {0, 20}, {10, 10, 40, 18}},
      {sel, DTAG_NONE, {0, 0}, sel},
      // Near the right side a pointer beyond it puts the right edge there for
      // the right and top-right handles, the 18 pixels for the others.
      {nearRight, DTAG_RIGHT, {105, 20}, {90, 10, 10, 30}},
      {nearRight, DTAG_TOP_RIGHT, {105, 0}, {90, 0, 10, 40}},
      {nearRight, DTAG_BOTTOM_RIGHT, {105, 60}, {90, 10, 18, 50}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(stretchRect(c.sel, c.handle, c.cur, bounds), c.rect) << "handle " << c.handle << " to " << c.cur.x()
                                                                    << "," << c.cur.y();
}

TEST(ViewGeometry, Within) {
  EXPECT_TRUE(within({9, -9}, kPanDeadZone));
  EXPECT_FALSE(within({10, 0}, kPanDeadZone));
  EXPECT_FALSE(within({0, -6}, kClickSlop));
  EXPECT_TRUE(within({-5, 5}, kClickSlop));
}

TEST(ViewGeometry, OcrText) {
  struct Case {
    const char *text;
    QVector<QRect> boxes;
    std::optional<QPoint> scroll;
  } cases[] = {
      {"", {}, std::nullopt},
      {"10,20,30,40", {QRect(QPoint(10, 20), QPoint(29, 39))}, std::nullopt},  // no ";"
      {"10,20,30,40;50,60,70,80;",
       {QRect(QPoint(10, 20), QPoint(29, 39)), QRect(QPoint(50, 60), QPoint(69, 79))},
       QPoint(50, 60)},
      {"10,20,30,40;50,60,70,80", {QRect(QPoint(10, 20), QPoint(29, 39)), QRect(QPoint(50, 60), QPoint(69, 79))},
       QPoint(10, 20)},
      {"4,5,6,7;1,2,3;", {QRect(QPoint(4, 5), QPoint(5, 6))}, std::nullopt},  // 3 fields skipped
      {"x,60,70,80;", {QRect(QPoint(0, 60), QPoint(69, 79))}, QPoint(0, 60)},   // not a number: 0
      {";;", {}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ocrBoxes(QString::fromUtf8(c.text)), c.boxes);
    EXPECT_EQ(ocrScrollPoint(QString::fromUtf8(c.text)), c.scroll);
  }
}

}  // namespace
