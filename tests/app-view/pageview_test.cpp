// The page view in a scroll area with an 800 x 600 viewport: zoom, fit, the
// selection by mouse and keyboard, what a paint draws, OCR boxes and panning.
#include "myscrollarea.h"
#include "picturebox.h"
#include "qt_print.h"
#include "testkit.h"
#include "viewgeometry.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <functional>
#include <memory>

namespace {

// Counts the events of some types that reach a widget.
class EventCounter : public QObject {
public:
  explicit EventCounter(std::initializer_list<QEvent::Type> types) : types_(types) {}
  int count = 0;

protected:
  bool eventFilter(QObject *, QEvent *e) override {
    if (types_.contains(e->type())) ++count;
    return false;
  }

private:
  QList<QEvent::Type> types_;
};

QImage page(int w, int h, QColor colour = Qt::white) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

class PageViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    window = std::make_unique<QWidget>();
    area = new MyScrollArea(window.get());
    view = new PictureBox(area);
    area->setWidget(view);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setGeometry(0, 0, 800, 600);
    window->resize(800, 600);
    QObject::connect(view, &PictureBox::sendScrollBarValue, area, &MyScrollArea::setScrollBar);
    window->show();
    ASSERT_TRUE(testkit::waitUntil([&] { return view->isVisible(); }));
    ASSERT_EQ(area->viewport()->size(), QSize(800, 600));
  }

  // Lets pending updates and the resizes a paint makes settle.
  void paint() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      view->repaint();
    }
  }

  void show(int w, int h) {
    QImage image = page(w, h);
    ASSERT_TRUE(view->setImage(image));
    paint();
  }

  // The view position in the middle of an image pixel.
  QPoint at(QPoint image) const {
    const double s = view->scale();
    return view->offset() + QPoint(int(std::floor((image.x() + 0.5) * s)), int(std::floor((image.y() + 0.5) * s)));
  }

  void mouse(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPoint viewPos,
             QPoint screenPos = QPoint(-1, -1)) {
    if (screenPos == QPoint(-1, -1)) screenPos = view->mapToGlobal(viewPos);
    QMouseEvent e(type, viewPos, viewPos, screenPos, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(view, &e);
  }
  void press(QPoint image, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mousePress(view, button, Qt::NoModifier, at(image));
  }
  void moveTo(QPoint viewPos) { mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, viewPos); }
  void release(QPoint viewPos) {
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, viewPos);
    paint();
  }
  // A rubber band from image point a to image point b.
  void band(QPoint a, QPoint b) {
    press(a);
    moveTo(at(b));
    release(at(b));
  }
  void deleteKey() {
    QTest::keyClick(view, Qt::Key_Delete);
    paint();
  }

  std::unique_ptr<QWidget> window;
  MyScrollArea *area = nullptr;
  PictureBox *view = nullptr;
};

TEST_F(PageViewTest, Zoom) {
  struct Step {
    const char *what;
    std::function<void(PictureBox *)> act;
    double scale;
    int mode;
  } steps[] = {
      {"setScale 3", [](PictureBox *v) { v->setScale(3); }, 1.0, 0},
      {"setScale -5", [](PictureBox *v) { v->setScale(-5); }, 0.01, 0},
      {"setScale 500", [](PictureBox *v) { v->setScale(500); }, 100.0, 0},
      {"zoomout without a page", [](PictureBox *v) { v->zoomout(); }, 100.0, 0},
      {"fit", [](PictureBox *v) {
         QImage image = page(400, 300);
         v->setImage(image);
       },
       2.0, 0},
      {"real size 2.95", [](PictureBox *v) { v->setrealsize(2.95); }, 2.95, 1},
      {"zoomout at 2.95", [](PictureBox *v) { v->zoomout(); }, 2.95, 1},
      {"zoomin", [](PictureBox *v) { v->zoomin(); }, 2.85, 1},
      {"zoomout", [](PictureBox *v) { v->zoomout(); }, 2.95, 1},
      {"real size 0.1", [](PictureBox *v) { v->setrealsize(0.1); }, 0.1, 1},
      {"zoomin at 0.1", [](PictureBox *v) { v->zoomin(); }, 0.1, 1},
      {"real size 1", [](PictureBox *v) { v->setrealsize(1.0); }, 1.0, 1},
      {"ten zoomin", [](PictureBox *v) {
         for (int i = 0; i < 10; ++i) v->zoomin();
       },
       0.1, 1},
      {"setScale keeps the mode", [](PictureBox *v) { v->setScale(1); }, 0.5, 1},
      {"fit again", [](PictureBox *v) { v->setautosize(); }, 2.0, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.act(view);
    paint();
    EXPECT_NEAR(view->scale(), s.scale, 1e-9);
    EXPECT_EQ(view->zoomMode(), s.mode);
  }
}

TEST_F(PageViewTest, RealSizeWithoutAPageWaitsForTheNextPage) {
  show(400, 300);
  view->setrealsize(1.0);
  view->clearpaint();
  paint();
  const QSize before = view->size();
  view->setrealsize(0.75);
  EXPECT_DOUBLE_EQ(view->scale(), 0.75);
  EXPECT_EQ(view->zoomMode(), 1);
  EXPECT_EQ(view->size(), before);
  view->setautosize();  // no page: nothing
  EXPECT_EQ(view->zoomMode(), 1);

  QImage image = page(1601, 1201);
  ASSERT_TRUE(view->setImage(image));
  EXPECT_EQ(view->size(), QSize(qRound(1601 * 0.75), qRound(1201 * 0.75)));
  paint();
  EXPECT_EQ(view->size(), QSize(1201, 901));
  EXPECT_EQ(view->offset(), QPoint(0, 0));
}

TEST_F(PageViewTest, Fit) {
  show(200, 100);
  EXPECT_DOUBLE_EQ(view->scale(), 4.0);
  EXPECT_EQ(view->offset(), QPoint(0, 100));
  EXPECT_EQ(view->size(), QSize(800, 600));

  show(2480, 3508);
  EXPECT_DOUBLE_EQ(view->scale(), 600.0 / 3508);
  EXPECT_EQ(view->offset(), QPoint(187, 0));

  // A viewport of no pixels keeps the last scale.
  area->setGeometry(0, 0, 0, 0);
  view->grab();
  EXPECT_DOUBLE_EQ(view->scale(), 600.0 / 3508);
}

TEST_F(PageViewTest, FixedScaleAndCentredModes) {
  struct Case {
    QSize page;
    QSize view;
    QPoint offset;
  } cases[] = {
      {{400, 300}, {800, 600}, {200, 150}},
      {{400, 1000}, {800, 1000}, {200, 0}},
      {{1000, 300}, {1000, 600}, {0, 150}},
      {{1000, 1000}, {1000, 1000}, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.page.width() << " x " << c.page.height());
    show(c.page.width(), c.page.height());
    view->setrealsize(1.0);
    paint();
    EXPECT_EQ(view->zoomMode(), 1);
    EXPECT_EQ(view->size(), c.view);
    EXPECT_EQ(view->offset(), c.offset);
    view->setMode(2);  // centred in the view's own size, which is the viewport's
    paint();
    EXPECT_EQ(view->size(), QSize(800, 600));
    EXPECT_EQ(view->offset(), QPoint((800 - c.page.width()) / 2, (600 - c.page.height()) / 2));
    EXPECT_DOUBLE_EQ(view->scale(), 1.0);
    view->setMode(0);
  }
}

TEST_F(PageViewTest, MouseBeforeThePageIsPaintedIsIgnored) {
  QImage image = page(200, 100);
  view->setRipewhiteEnable(1, false);
  view->setImage(image);  // not painted yet: no scale
  EXPECT_EQ(view->scale(), 0.0);
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, QPoint(400, 300));
  mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, QPoint(410, 310));
  mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, QPoint(410, 310));
  EXPECT_EQ(view->dragState(), 0);
}

TEST_F(PageViewTest, ClickSelectsOnePixelAndDeleteReportsIt) {
  show(200, 100);
  QSignalSpy spy(view, &PictureBox::selected);
  view->setRipewhiteEnable(2, false);
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, at({50, 40}));
  paint();
  EXPECT_EQ(view->dragState(), 2);
  EXPECT_EQ(view->selectionRect(), QRect(50, 40, 1, 1));
  deleteKey();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0][0].toRect(), QRect(50, 40, 1, 1));
  EXPECT_EQ(spy[0][1].toInt(), 2);
  EXPECT_EQ(view->selectMode(), 0);
  EXPECT_EQ(view->dragState(), 0);
}

TEST_F(PageViewTest, DeleteBeforeDrawingAndRightPress) {
  show(200, 100);
  QSignalSpy spy(view, &PictureBox::selected);
  view->setRipewhiteEnable(1, false);
  deleteKey();
  view->setRipewhiteEnable(1, false);
  band({10, 10}, {60, 50});
  QTest::mousePress(view, Qt::RightButton, Qt::NoModifier, at({30, 30}));
  paint();
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy[0][0].toRect(), QRect());
  EXPECT_TRUE(spy[0][0].toRect().isNull());
  EXPECT_EQ(spy[0][1].toInt(), 1);
  EXPECT_EQ(spy[1][0].toRect(), QRect());
  EXPECT_EQ(spy[1][1].toInt(), 0);
  EXPECT_EQ(view->selectMode(), 0);
  EXPECT_EQ(view->dragState(), 0);
  EXPECT_EQ(view->selectionRect(), QRect());
  EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(PageViewTest, RubberBandStaysOnThePage) {
  show(200, 100);
  view->setRipewhiteEnable(1, false);
  // Past the left edge: x 0.
  press({100, 50});
  moveTo(QPoint(-20, at({0, 60}).y()));
  EXPECT_EQ(view->endPoint(), QPoint(0, 60));
  release(QPoint(-20, at({0, 60}).y()));
  EXPECT_EQ(view->selectionRect(), QRect(0, 50, 100, 10));
  // Past the right and bottom edges: the page's width and height.
  press({20, 20});
  moveTo(QPoint(900, 590));
  EXPECT_EQ(view->endPoint(), QPoint(200, 100));
  release(QPoint(900, 590));
  EXPECT_EQ(view->selectionRect(), QRect(20, 20, 180, 80));
  EXPECT_EQ(view->dragState(), 2);
}

TEST_F(PageViewTest, MoveAndStretch) {
  show(200, 100);
  view->setRipewhiteEnable(1, false);
  band({20, 20}, {60, 50});
  ASSERT_EQ(view->selectionRect(), QRect(20, 20, 40, 30));

  struct Step {
    const char *what;
    QPoint pressAt, releaseAt;  // image points
    QRect rect;
  } steps[] = {
      {"released within 5 pixels", {40, 35}, {45, 30}, {20, 20, 40, 30}},
      {"moved", {40, 35}, {140, 37}, {120, 22, 40, 30}},
      {"stops at the page edge", {140, 37}, {199, 99}, {160, 70, 40, 30}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    press(s.pressAt);
    EXPECT_EQ(view->dragState(), 3);
    EXPECT_EQ(view->cursor().shape(), Qt::SizeAllCursor);
    moveTo(at(s.releaseAt));
    release(at(s.releaseAt));
    EXPECT_EQ(view->selectionRect(), s.rect);
    EXPECT_EQ(view->dragState(), 2);
  }

  // The right edge dragged past the left one stops 18 pixels right of it.
  const QRect sel = view->selectionRect();
  const QRect handle = pageview::handleRects(sel, view->scale())[6];
  press(handle.topLeft());
  EXPECT_EQ(view->dragState(), 5);
  EXPECT_EQ(view->cursor().shape(), Qt::SizeHorCursor);
  moveTo(at({10, 80}));
  release(at({10, 80}));
  EXPECT_EQ(view->selectionRect(), QRect(160, 70, 18, 30));
  EXPECT_EQ(view->dragState(), 2);
  EXPECT_EQ(view->startPoint(), QPoint(160, 70));
  EXPECT_EQ(view->endPoint(), QPoint(178, 100));
}

TEST_F(PageViewTest, HandlePointerShapes) {
  show(200, 100);
  struct Case {
    int index;  // into the handle squares
    Qt::CursorShape shape;
  } cases[] = {
      {0, Qt::SizeFDiagCursor}, {1, Qt::SizeBDiagCursor}, {2, Qt::SizeBDiagCursor}, {3, Qt::SizeFDiagCursor},
      {4, Qt::SizeHorCursor},   {5, Qt::SizeVerCursor},   {6, Qt::SizeHorCursor},   {7, Qt::SizeVerCursor},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    view->setRipewhiteEnable(1, false);
    band({40, 30}, {120, 80});
    const QRect handle = pageview::handleRects(view->selectionRect(), view->scale())[c.index];
    press(handle.topLeft());
    EXPECT_EQ(view->dragState(), 5);
    EXPECT_EQ(view->cursor().shape(), c.shape);
    release(at(handle.topLeft()));
    EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor);
    view->setRipewhiteEnable(0, false);
  }
}

TEST_F(PageViewTest, PressesOutsideThePageDoNothing) {
  show(200, 100);  // drawn from y 100 to 500
  view->setRipewhiteEnable(1, false);
  for (QPoint p : {QPoint(400, 50), QPoint(400, 550), QPoint(-10, 300), QPoint(801, 300)}) {
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, p);
    EXPECT_EQ(view->dragState(), 0) << p.x() << "," << p.y();
  }
  QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(400, 100));
  EXPECT_EQ(view->dragState(), 1);
}

TEST_F(PageViewTest, KeysOutsideSelectionModeReachTheParent) {
  show(200, 100);
  EventCounter keys{QEvent::KeyPress};
  area->viewport()->installEventFilter(&keys);
  QSignalSpy spy(view, &PictureBox::selected);
  QTest::keyClick(view, Qt::Key_Delete);
  EXPECT_EQ(keys.count, 1);
  view->setRipewhiteEnable(1, false);
  QTest::keyClick(view, Qt::Key_A);  // other keys too
  EXPECT_EQ(keys.count, 2);
  QTest::keyClick(view, Qt::Key_Delete);
  EXPECT_EQ(keys.count, 2);
  EXPECT_EQ(spy.count(), 1);
}

QColor pixel(const QImage &image, int x, int y) { return image.pixelColor(x, y); }

void expectNear(QColor got, QColor want, int x, int y) {
  EXPECT_NEAR(got.red(), want.red(), 1) << x << "," << y;
  EXPECT_NEAR(got.green(), want.green(), 1) << x << "," << y;
  EXPECT_NEAR(got.blue(), want.blue(), 1) << x << "," << y;
}

TEST_F(PageViewTest, PaintDimsOutsideTheSelection) {
  show(800, 600);  // real size, no offset: view pixels are image pixels
  ASSERT_DOUBLE_EQ(view->scale(), 1.0);
  ASSERT_EQ(view->offset(), QPoint(0, 0));
  view->setRipewhiteEnable(1, false);
  band({100, 100}, {300, 200});
  const QImage shot = view->grab().toImage();

  const QColor dimmed(155, 155, 155), white(255, 255, 255), red(255, 0, 0), handle(0, 174, 255);
  expectNear(pixel(shot, 50, 50), dimmed, 50, 50);
  expectNear(pixel(shot, 700, 500), dimmed, 700, 500);
  expectNear(pixel(shot, 200, 150), white, 200, 150);
  expectNear(pixel(shot, 100, 125), red, 100, 125);  // left edge, between two handles
  expectNear(pixel(shot, 150, 100), red, 150, 100);  // top edge
  // Each handle is 6 view pixels wide: the top-left one covers x 97..102.
  for (const QRect &r : pageview::handleRects(view->selectionRect(), 1.0)) {
    SCOPED_TRACE(testing::Message() << r.x() << "," << r.y());
    int row = r.y() + 2, count = 0;
    for (int x = r.x() - 3; x <= r.right() + 3; ++x) count += pixel(shot, x, row) == handle;
    EXPECT_EQ(count, 6);
  }
  EXPECT_EQ(pixel(shot, 97, 97), handle);
  EXPECT_EQ(pixel(shot, 102, 102), handle);

  // Outside selection mode nothing is dimmed.
  view->setRipewhiteEnable(0, false);
  expectNear(pixel(view->grab().toImage(), 50, 50), white, 50, 50);
}

TEST_F(PageViewTest, OcrBoxes) {
  show(800, 600);
  view->setOcrMartVisible(true);
  view->drawOcrMart(QStringLiteral("400,300,500,400;10,10,20;"));
  const QImage shot = view->grab().toImage();
  const QColor red(255, 0, 0), white(255, 255, 255);
  EXPECT_EQ(pixel(shot, 400, 350), red);
  EXPECT_EQ(pixel(shot, 500, 350), red);  // a stroked rectangle ends one past its last pixel
  EXPECT_EQ(pixel(shot, 450, 300), red);
  EXPECT_EQ(pixel(shot, 450, 400), red);
  EXPECT_EQ(pixel(shot, 450, 350), white);  // not filled
  EXPECT_EQ(pixel(shot, 15, 15), white);    // the three-field record is skipped
  view->setOcrMartVisible(false);
  EXPECT_EQ(pixel(view->grab().toImage(), 400, 350), white);
}

TEST_F(PageViewTest, DrawOcrMartScrolls) {
  show(2480, 3508);
  const double s = view->scale();
  QSignalSpy spy(view, &PictureBox::sendScrollBarValue);
  struct Case {
    const char *text;
    bool scrolls;
    QPoint to;
  } cases[] = {
      {"", false, {}},
      {"10,20,30,40", false, {}},
      {"10,20,30,40;50,60,70,80;", true, {int(50 * s), int(60 * s)}},
      {"10,20,30;", false, {}},
      {"x,600,70,80;", true, {0, int(600 * s)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    spy.clear();
    view->drawOcrMart(QString::fromUtf8(c.text));
    ASSERT_EQ(spy.count(), c.scrolls ? 1 : 0);
    if (c.scrolls) {
      EXPECT_EQ(QPoint(spy[0][0].toInt(), spy[0][1].toInt()), c.to);
    }
  }
}

TEST_F(PageViewTest, HandToolPans) {
  show(1600, 1200);
  view->setrealsize(1.0);
  paint();
  ASSERT_EQ(area->horizontalScrollBar()->maximum(), 800);
  ASSERT_EQ(area->verticalScrollBar()->maximum(), 600);
  QScrollBar *h = area->horizontalScrollBar(), *v = area->verticalScrollBar();
  h->setValue(400);
  v->setValue(300);
  EventCounter passedOn{QEvent::MouseMove};
  window->installEventFilter(&passedOn);

  const QPoint screen(500, 400);
  auto drag = [&](QPoint to) {
    mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, view->mapFromGlobal(to), to);
  };
  // Tool off: moves pass on and nothing scrolls.
  view->setRipewhiteEnable(0, false);
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, view->mapFromGlobal(screen), screen);
  drag(screen);
  drag(screen + QPoint(50, 50));
  mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, view->mapFromGlobal(screen), screen);
  EXPECT_EQ(passedOn.count, 2);
  EXPECT_EQ(QPoint(h->value(), v->value()), QPoint(400, 300));

  area->setMouseMoveEnable(true);
  view->setRipewhiteEnable(0, true);
  passedOn.count = 0;
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, view->mapFromGlobal(screen), screen);
  EXPECT_EQ(view->cursor().shape(), Qt::ClosedHandCursor);
  struct Step {
    QPoint to;
    QPoint scroll;
    int passed;
  } steps[] = {
      {screen, {400, 300}, 0},                    // the drag starts
      {screen + QPoint(5, -9), {400, 300}, 1},    // inside the dead zone
      {screen + QPoint(-9, 9), {400, 300}, 2},
      {screen + QPoint(20, 15), {380, 285}, 2},   // out of it: scrolls by the whole movement
      {screen + QPoint(23, 18), {377, 282}, 2},   // then by every movement
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(testing::Message() << s.to.x() << "," << s.to.y());
    drag(s.to);
    EXPECT_EQ(QPoint(h->value(), v->value()), s.scroll);
    EXPECT_EQ(passedOn.count, s.passed);
  }
  mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, view->mapFromGlobal(screen), screen);
  EXPECT_EQ(view->cursor().shape(), Qt::OpenHandCursor);
  // A new drag starts with a new dead zone.
  drag(screen);
  drag(screen + QPoint(4, 4));
  EXPECT_EQ(QPoint(h->value(), v->value()), QPoint(377, 282));

  area->setScrollBar(1000, 700);
  EXPECT_EQ(QPoint(h->value(), v->value()), QPoint(600, 400));
}

}  // namespace
