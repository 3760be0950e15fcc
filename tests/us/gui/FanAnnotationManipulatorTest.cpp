#include "sdk/core/Log.h"
#include "sdk/gl/ViewState.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/ManipulatorListener.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/scanconversion/FanAnnotationManipulator.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"

#include "tests/support/gui/GuiTest.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>

#include <cmath>

namespace Velkaron::US {
namespace {

// A 200 x 160 view at 0.25 mm per pixel centred on the frame: window (x, y) is world
// ((x - 100) / 4, (y - 80) / 4), so four pixel diagonals are t = sqrt(2) mm.
class TestView : public GlView {
protected:
  void updateViewState(GL::ViewState& state, int width, int height) override {
    state.setViewport(0, 0, width, height);
    state.setProjectionMatrix(GL::createOrtho(-width / 8.0, width / 8.0, height / 8.0, -height / 8.0, -1.0, 1.0));
    state.setModelViewMatrix(Eigen::Matrix4d::Identity());
  }
};

QPoint windowOf(double wx, double wy) {
  return QPoint(static_cast<int>(std::lround(wx * 4 + 100)), static_cast<int>(std::lround(wy * 4 + 80)));
}

// A linear fan in image millimetres on a 100 x 80 frame of 0.5 mm pixels: offset (0, -15),
// width 30, depth 30. Control points: 0 top-left (-15, -15), 1 top-right (15, -15),
// 2 bottom-right (15, 15), 3 bottom-left (-15, 15), 4 steering (0, 15) on the bottom edge,
// 5 centre (0, -15) on the top edge. Edges: 0 top, 1 bottom, 2 left, 3 right.
std::unique_ptr<FrameGeometryLinear> linearFan(bool validDescriptor = true) {
  auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  ImageDescriptor desc(PixelType::UByte, 100, 80);
  desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  if (!validDescriptor)
    desc.setChannels(0);  // spacing and size stay, but the geometry refuses to convert lengths
  g->setImgDesc(desc);
  g->setOffset(Eigen::Vector2d(0, -15));
  g->setWidth(30);
  g->setDepth(30);
  return g;
}

// Follows the drags the way panels do: rebuilds the outline from the changed geometry.
class RebuildingListener : public ManipulatorListener {
public:
  explicit RebuildingListener(GlFanGeometry& fan) : m_fan(fan) {}
  void onManipulatorChanged(Manipulator&, const QEvent* cause) override {
    ++calls;
    EXPECT_EQ(cause, nullptr);
    m_fan.updatePoints(m_fan.imageGeometry());
  }
  int calls = 0;

private:
  GlFanGeometry& m_fan;
};

class FanManipulatorTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override { make(true); }
  void TearDown() override {
    interactive.reset();
    while (QGuiApplication::overrideCursor())
      QGuiApplication::restoreOverrideCursor();
    GuiTest::TearDown();
  }

  void make(bool validDescriptor) {
    if (interactive)
      view.removeInteractiveObject(interactive.get());
    interactive = std::make_unique<InteractiveFanAnnotation>(new GlFanGeometry(*linearFan(validDescriptor)));
    listener = std::make_unique<RebuildingListener>(fan());
    manipulator().addListener(listener.get());
    view.resize(200, 160);
    view.addInteractiveObject(interactive.get());
    view.render();  // sets the camera
  }

  GlFanGeometry& fan() { return *interactive->typedObject(); }
  FanAnnotationManipulator& manipulator() { return *interactive->typedManipulator(); }
  const FrameGeometryLinear& geometry() { return *fan().imageGeometry().asLinear(); }

  // Delivers a mouse event to the view through Qt; true when a manipulator handled it.
  bool send(QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::NoButton) {
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, at, view.mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&view, &event);
    return event.isAccepted();
  }
  bool move(double wx, double wy) { return send(QEvent::MouseMove, windowOf(wx, wy)); }
  bool press(double wx, double wy, Qt::MouseButton b = Qt::LeftButton) {
    return send(QEvent::MouseButtonPress, windowOf(wx, wy), b);
  }
  bool release(double wx, double wy, Qt::MouseButton b = Qt::LeftButton) {
    return send(QEvent::MouseButtonRelease, windowOf(wx, wy), b);
  }

  static Qt::CursorShape cursor() {
    return QGuiApplication::overrideCursor() ? QGuiApplication::overrideCursor()->shape() : Qt::BitmapCursor;
  }

  TestView view;
  std::unique_ptr<InteractiveFanAnnotation> interactive;
  std::unique_ptr<RebuildingListener> listener;
};

TEST_F(FanManipulatorTest, ControlPointsShownForTheManipulatorsLifetime) {
  EXPECT_TRUE(fan().showControlPoints());
  EXPECT_EQ(fan().typeName(), "GlFanGeometry");
  EXPECT_EQ(fan().controlPointPositions().size(), 6u);
  GlFanGeometry standalone(*linearFan());
  EXPECT_FALSE(standalone.showControlPoints());
  {
    FanAnnotationManipulator m(standalone);
    EXPECT_TRUE(standalone.showControlPoints());
    EXPECT_EQ(m.interactionMode(), 0);
    EXPECT_TRUE(m.enabled());
    EXPECT_EQ(m.hitKind(), 2);
  }
  EXPECT_FALSE(standalone.showControlPoints());
}

// Hover: control points before edges, lower indices first; the cursor tells what is grabbed.
TEST_F(FanManipulatorTest, HoverPriorityAndCursors) {
  struct Case {
    const char* what;
    double x, y;
    int kind, point, edge;
    FanAnnotationManipulator::CursorMode cursor;
    Qt::CursorShape shape;
  };
  using M = FanAnnotationManipulator;
  const Case cases[] = {
    {"top-left corner (a point on two edges)", -15, -15, 0, 0, -1, M::Move, Qt::SizeAllCursor},
    {"steering point on the bottom edge", 0, 15, 0, 4, -1, M::Move, Qt::SizeAllCursor},
    {"centre point on the top edge", 0, -15, 0, 5, -1, M::Move, Qt::SizeAllCursor},
    {"top edge", -7.5, -15, 1, -1, 0, M::SizeVertical, Qt::SizeVerCursor},
    {"bottom edge, near", 7.5, 16, 1, -1, 1, M::SizeVertical, Qt::SizeVerCursor},
    {"left edge", -15, 3, 1, -1, 2, M::SizeHorizontal, Qt::SizeHorCursor},
    {"right edge, near", 14, -3, 1, -1, 3, M::SizeHorizontal, Qt::SizeHorCursor},
    {"inside", 0, 0, 2, -1, -1, M::Arrow, Qt::ArrowCursor},
    {"outside", 20, 18, 2, -1, -1, M::Arrow, Qt::ArrowCursor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(move(c.x, c.y));
    EXPECT_EQ(manipulator().hitKind(), c.kind);
    if (c.kind == 0) {
      EXPECT_EQ(manipulator().hitPointIndex(), c.point);
    } else if (c.kind == 1) {
      EXPECT_EQ(manipulator().hitEdgeIndex(), c.edge);
    } else {
      EXPECT_EQ(manipulator().hitPointIndex(), -1);
      EXPECT_EQ(manipulator().hitEdgeIndex(), -1);
    }
    EXPECT_EQ(manipulator().cursorMode(), c.cursor);
    EXPECT_EQ(cursor(), c.shape);
    EXPECT_EQ(manipulator().interactionMode(), 0);
  }
}

TEST_F(FanManipulatorTest, HitTestTolerancesAtTheirBoundaries) {
  // At window (100, 80) the mouse is at world (0, 0, 0) and t = 4 * |(0.25, 0.25)| = sqrt(2).
  const Eigen::Vector3d a = view.viewState().unproject(100, 80, 0.5);
  const double t = 4.0 * (view.viewState().unproject(101, 81, 0.5) - a).norm();
  ASSERT_TRUE(a.isZero(1e-12)) << a.transpose();
  ASSERT_NEAR(t, std::sqrt(2.0), 1e-12);
  const FanAnnotationManipulator& m = manipulator();
  EXPECT_TRUE(m.hitTestPoint({t * 0.999, 0, 0}, 100, 80, view));
  EXPECT_FALSE(m.hitTestPoint({t, 0, 0}, 100, 80, view));  // strict
  EXPECT_FALSE(m.hitTestPoint({0, -t, 0}, 100, 80, view));
  EXPECT_TRUE(m.hitTestPoint({t * 0.9, t * 0.9, 0}, 100, 80, view));  // a square, not a disc

  EXPECT_TRUE(m.hitTestEdge({{-5, t, 0}, {5, t, 0}}, 100, 80, view));  // exactly t: a hit
  EXPECT_FALSE(m.hitTestEdge({{-5, t * 1.001, 0}, {5, t * 1.001, 0}}, 100, 80, view));
  // Past the end of a segment the distance is to its end point.
  EXPECT_FALSE(m.hitTestEdge({{1.2, 1.2, 0}, {5, 1.2, 0}}, 100, 80, view));
  EXPECT_TRUE(m.hitTestEdge({{0.9, 0.9, 0}, {5, 0.9, 0}}, 100, 80, view));
  // One point, or only repeated points, never hit.
  EXPECT_FALSE(m.hitTestEdge({{0, 0, 0}}, 100, 80, view));
  EXPECT_FALSE(m.hitTestEdge({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 100, 80, view));
  EXPECT_FALSE(m.hitTestEdge({}, 100, 80, view));
}

// Dragging the top edge 2 mm down (4 pixels of the frame): depth 30 -> 28, offset y -15 -> -13.
TEST_F(FanManipulatorTest, DragSequenceOnAnEdge) {
  EXPECT_TRUE(move(-7.5, -15));
  EXPECT_FALSE(manipulator().requiresFocus());
  EXPECT_TRUE(press(-7.5, -15));
  EXPECT_EQ(manipulator().interactionMode(), 2);
  EXPECT_TRUE(manipulator().requiresFocus());

  EXPECT_TRUE(move(-7.5, -14));  // 1 mm = 2 pixels
  EXPECT_EQ(listener->calls, 1);
  EXPECT_TRUE(move(-7.5, -13));
  EXPECT_EQ(listener->calls, 2);
  EXPECT_NEAR(geometry().depth(), 28.0, 1e-9);
  EXPECT_NEAR(geometry().offset().y(), -13.0, 1e-9);
  // The rebuilt outline follows the geometry.
  EXPECT_NEAR(fan().fan().edges[0].points[0].y(), -13.0, 1e-6);

  // A move that does not change the pixel position is handled but calls nothing.
  EXPECT_TRUE(move(-7.5, -13));
  EXPECT_EQ(listener->calls, 2);

  // Another button's release does not end the drag; a right click resets the cursor and is
  // left to others, also during a drag.
  EXPECT_TRUE(release(-7.5, -13, Qt::MiddleButton));
  EXPECT_EQ(manipulator().interactionMode(), 2);
  EXPECT_FALSE(press(-7.5, -13, Qt::RightButton));
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(manipulator().interactionMode(), 2);

  EXPECT_TRUE(release(-7.5, -13));
  EXPECT_EQ(manipulator().interactionMode(), 0);
  EXPECT_FALSE(manipulator().requiresFocus());
  EXPECT_EQ(manipulator().hitKind(), 2);
  EXPECT_EQ(manipulator().hitEdgeIndex(), -1);

  // Idle again: moves only hover.
  EXPECT_TRUE(move(-7.5, -10));
  EXPECT_EQ(listener->calls, 2);
  EXPECT_NEAR(geometry().offset().y(), -13.0, 1e-9);
}

// Dragging the centre control point moves the whole fan.
TEST_F(FanManipulatorTest, DragSequenceOnTheCentrePoint) {
  EXPECT_TRUE(move(0, -15));
  ASSERT_EQ(manipulator().hitPointIndex(), 5);
  EXPECT_TRUE(press(0, -15));
  EXPECT_EQ(manipulator().interactionMode(), 4);
  EXPECT_TRUE(move(3, -13));
  EXPECT_TRUE(release(3, -13));
  EXPECT_EQ(listener->calls, 1);
  EXPECT_TRUE(geometry().offset().isApprox(Eigen::Vector2d(3, -13), 1e-9)) << geometry().offset();
  EXPECT_NEAR(geometry().width(), 30.0, 1e-9);
  EXPECT_NEAR(geometry().depth(), 30.0, 1e-9);
}

TEST_F(FanManipulatorTest, PressOverNothingRightOrDisabledIsNotHandled) {
  EXPECT_TRUE(move(0, 0));
  EXPECT_FALSE(press(0, 0));
  EXPECT_EQ(manipulator().interactionMode(), 0);
  EXPECT_TRUE(move(-7.5, -15));
  EXPECT_FALSE(press(-7.5, -15, Qt::RightButton));
  EXPECT_EQ(manipulator().interactionMode(), 0);

  manipulator().setEnabled(false);
  EXPECT_FALSE(move(-7.5, -15));
  EXPECT_FALSE(press(-7.5, -15));
  manipulator().setEnabled(true);
  fan().setVisible(false);
  EXPECT_FALSE(press(-7.5, -15));
  EXPECT_EQ(manipulator().interactionMode(), 0);
}

// A callback that throws ends the drag where it is: logged, handled, nothing notified, and
// the next events work as usual.
TEST_F(FanManipulatorTest, ThrowingDragCallbackEndsTheDrag) {
  make(false);
  EXPECT_TRUE(move(-7.5, -15));
  EXPECT_TRUE(press(-7.5, -15));
  Log::Capture capture;
  EXPECT_TRUE(move(-7.5, -13));
  EXPECT_EQ(capture.count(Log::Error, "US.FanAnnotationManipulator", "FrameGeometry::conversionSpacing"), 1u);
  EXPECT_EQ(manipulator().interactionMode(), 0);
  EXPECT_FALSE(manipulator().requiresFocus());
  EXPECT_EQ(listener->calls, 0);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  // Nothing is stuck: hovering and pressing work again.
  EXPECT_TRUE(move(-15, 3));
  EXPECT_EQ(manipulator().hitEdgeIndex(), 2);
  EXPECT_TRUE(press(-15, 3));
  EXPECT_EQ(manipulator().interactionMode(), 2);
}

// The manipulator keeps one cursor of its own on the application's stack and takes back only
// that one; a cursor another widget set stays.
TEST_F(FanManipulatorTest, ResetCursorTakesBackOnlyItsOwnCursor) {
  QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  EXPECT_TRUE(move(-15, -15));
  EXPECT_EQ(cursor(), Qt::SizeAllCursor);
  EXPECT_TRUE(move(-7.5, -15));
  EXPECT_TRUE(move(0, 0));
  EXPECT_TRUE(move(-15, 3));
  EXPECT_EQ(cursor(), Qt::SizeHorCursor);

  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&view, &leave);
  EXPECT_EQ(manipulator().cursorMode(), FanAnnotationManipulator::Arrow);
  EXPECT_EQ(cursor(), Qt::WaitCursor);
  manipulator().resetCursor();
  EXPECT_EQ(cursor(), Qt::WaitCursor);
  QGuiApplication::restoreOverrideCursor();
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

}  // namespace
}  // namespace Velkaron::US
