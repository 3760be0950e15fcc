// A region box dragged with the mouse: moved from inside, resized at an edge or a corner,
// other presses left to others.
#include "sdk/gui/BoxAnnotationManipulator.h"

#include "sdk/gl/ViewState.h"
#include "sdk/gui/GlBox.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/Interactive.h"
#include "sdk/gui/ManipulatorListener.h"
#include "tests/support/gui/GuiTest.h"

#include <QApplication>
#include <QMouseEvent>

#include <cmath>
#include <memory>

namespace Velkaron {
namespace {

// A 200 x 160 view, one pixel per world unit, centred: window (x, y) is world (x - 100, y - 80);
// four pixel diagonals are about 5.7 units.
class BoxTestView : public GlView {
protected:
  void updateViewState(GL::ViewState& state, int width, int height) override {
    state.setViewport(0, 0, width, height);
    state.setProjectionMatrix(GL::createOrtho(-width / 2.0, width / 2.0, height / 2.0, -height / 2.0, -1.0, 1.0));
    state.setModelViewMatrix(Eigen::Matrix4d::Identity());
  }
};

struct CountingBoxListener : ManipulatorListener {
  void onManipulatorChanged(Manipulator&, const QEvent*) override { ++calls; }
  int calls = 0;
};

class BoxManipulatorTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    auto box = std::make_unique<GlBox>();
    box->setCorners({-40, -20, 0}, {40, 20, 0});  // 80 x 40 around the centre
    GlBox& object = *box;
    interactive = std::make_unique<Interactive<GlBox, BoxAnnotationManipulator>>(
      box.release(), std::make_unique<BoxAnnotationManipulator>(object), true);
    interactive->typedManipulator()->addListener(&listener);
    view.resize(200, 160);
    view.addInteractiveObject(interactive.get());
    view.render();  // sets the camera
  }
  void TearDown() override {
    interactive.reset();
    GuiTest::TearDown();
  }
  bool send(QEvent::Type type, double wx, double wy, Qt::MouseButton button = Qt::LeftButton) {
    const QPoint at(static_cast<int>(std::lround(wx + 100)), static_cast<int>(std::lround(wy + 80)));
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, at, view.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(&view, &event);
    return event.isAccepted();
  }
  /// Presses at (x, y), drags by (dx, dy) and releases; whether the press was taken.
  bool drag(double x, double y, double dx, double dy) {
    const bool taken = send(QEvent::MouseButtonPress, x, y);
    send(QEvent::MouseMove, x + dx, y + dy);
    send(QEvent::MouseButtonRelease, x + dx, y + dy);
    return taken;
  }
  GlBox& box() { return *interactive->typedObject(); }

  BoxTestView view;
  CountingBoxListener listener;
  std::unique_ptr<Interactive<GlBox, BoxAnnotationManipulator>> interactive;
};

TEST_F(BoxManipulatorTest, DragsMoveOrResizeTheBox) {
  // Where the drag starts, by how much, and the box's corners afterwards.
  struct Case {
    const char* name;
    double x, y, dx, dy;
    Eigen::Vector2d low, high;
  };
  const Case cases[] = {
    {"inside moves", 0, 0, 10, 6, {-30, -14}, {50, 26}},
    {"right edge resizes", 40, 0, 10, 6, {-40, -20}, {50, 20}},
    {"top-left corner resizes both", -40, -20, -5, -4, {-45, -24}, {40, 20}},
  };
  for (const Case& c : cases) {
    box().setCorners({-40, -20, 0}, {40, 20, 0});
    listener.calls = 0;
    EXPECT_TRUE(drag(c.x, c.y, c.dx, c.dy)) << c.name;
    EXPECT_TRUE((box().center() - box().extent() / 2).head<2>().isApprox(c.low)) << c.name;
    EXPECT_TRUE((box().center() + box().extent() / 2).head<2>().isApprox(c.high)) << c.name;
    EXPECT_EQ(listener.calls, 1) << c.name;
  }
}

TEST_F(BoxManipulatorTest, OtherPressesAreLeftAlone) {
  EXPECT_FALSE(drag(80, 60, 5, 5));                                      // outside
  EXPECT_FALSE(send(QEvent::MouseButtonPress, 0, 0, Qt::RightButton));  // other button
  interactive->typedManipulator()->setEnabled(false);
  EXPECT_FALSE(drag(0, 0, 5, 5));
  EXPECT_EQ(listener.calls, 0);
  EXPECT_EQ(box().center(), Eigen::Vector3d::Zero());
  EXPECT_EQ(box().points().size(), 4u);
}

}  // namespace
}  // namespace Velkaron
