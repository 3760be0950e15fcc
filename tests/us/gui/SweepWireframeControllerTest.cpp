#include "sdk/core/Log.h"
#include "sdk/gl/ViewState.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PropertiesWidget.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/processing/SweepWireframeAlgorithm.h"
#include "us/processing/SweepWireframeController.h"
#include "us/scanconversion/GlFanWireframe.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPushButton>
#include <QSpinBox>

#include <cmath>
#include <memory>

namespace Velkaron::US {
namespace {

// Ten frames of 50 x 40 mm side by side, frame f moved by (8f - 36, 0, 0) mm, each with a linear
// fan 4 mm wide and 10 mm deep around its image centre: frame f's fan spans world
// x = 8f - 38 .. 8f - 34 and y = -5 .. 5. All frames selected.
std::unique_ptr<UltrasoundSweep> wireframePanelSweep() {
  auto sweep = Testing::makeSideBySideFanSweep();
  sweep->setSelection(Selection::fromAll(10));
  return sweep;
}

// Frames first, first + skip + 1, ... up to last, with the focus on the first (the sweep takes a
// new geometry's descriptor from its focus frame).
Selection wireframeSelection(int first, int last, int skip) {
  Selection selection = Selection::fromFirstLastSkip(first, last, skip);
  selection.setFocus(first);
  return selection;
}

// A 3D view looking down on world x -40..40, y -10..10 on 320 x 80 pixels: world (x, y) at
// window (4x + 160, 4y + 40).
class TopDownView3D : public GlView {
public:
  int viewType() const override { return View3D; }

protected:
  void updateViewState(GL::ViewState& state, int width, int height) override {
    state.setViewport(0, 0, width, height);
    state.setProjectionMatrix(GL::createOrtho(-40, 40, 10, -10, -1, 1));
  }
};

// The panel on a sweep of the window's data model, in a window whose display has the view.
struct WireframePanel {
  WireframePanel() {
    view = new TopDownView3D;
    view->resize(320, 80);
    window.display()->addView(view);
    sweep = static_cast<UltrasoundSweep*>(window.addData(wireframePanelSweep()));
    algorithm = std::make_unique<SweepWireframeAlgorithm>(sweep);
    algorithm->setFactoryInfo({"US.SweepWireframe", "Sweep 3D Wireframe", DataList{sweep}});
    panel = std::make_unique<SweepWireframeController>(algorithm.get());
    panel->setMainWindowBase(&window);
    panel->init();
  }

  MainWindowBase window;
  TopDownView3D* view = nullptr;
  UltrasoundSweep* sweep = nullptr;
  std::unique_ptr<SweepWireframeAlgorithm> algorithm;
  std::unique_ptr<SweepWireframeController> panel;
};

class SweepWireframeControllerTest : public Velkaron::Testing::GuiTest {};

TEST_F(SweepWireframeControllerTest, OpensWithTheWireframeInTheFirst3DView) {
  WireframePanel p;
  EXPECT_TRUE(p.panel->computeButton()->isHidden());
  GlFanWireframe* wireframe = p.panel->wireframe();
  ASSERT_NE(wireframe, nullptr);
  ASSERT_EQ(p.view->objects().size(), 1u);
  EXPECT_EQ(p.view->objects()[0], wireframe);
  EXPECT_EQ(p.panel->currentSkip(), 4);  // the selection skips none, "Minimum skip" is 4
  EXPECT_EQ(wireframe->skip, 4);
  EXPECT_EQ(wireframe->firstFrame, 0);
  EXPECT_EQ(wireframe->lastFrame, 9);
  EXPECT_EQ(wireframe->color(), Eigen::Vector4d(1, 0, 1, 1));
  EXPECT_TRUE(wireframe->connectSlices);
  EXPECT_EQ(wireframe->lineWidth(), 1.0);

  // Closing the panel takes the wireframe out of the view; the data stays.
  p.panel.reset();
  EXPECT_TRUE(p.view->objects().empty());
  EXPECT_EQ(p.window.data().size(), 1u);
}

// The redraw triggers in the order a user might meet them. `lastFrame` is set by hand before a
// change that must not redraw: a redraw would set it back to the selection's last frame.
TEST_F(SweepWireframeControllerTest, SettingsSelectionAndGeometryRedraw) {
  WireframePanel p;
  GlFanWireframe& wireframe = *p.panel->wireframe();

  p.sweep->setSelection(wireframeSelection(0, 9, 2));  // skips 2, the minimum 4 wins
  EXPECT_EQ(wireframe.skip, 4);
  p.sweep->setSelection(wireframeSelection(1, 8, 6));  // frames 1 and 8: skips 6
  EXPECT_EQ(wireframe.skip, 6);
  EXPECT_EQ(wireframe.firstFrame, 1);
  EXPECT_EQ(wireframe.lastFrame, 8);

  wireframe.lastFrame = 99;
  p.algorithm->minimumSkip = 3;  // still 6: nothing drawn anew
  EXPECT_EQ(wireframe.skip, 6);
  EXPECT_EQ(wireframe.lastFrame, 99);

  // Through the panel's form, as the user changes it.
  auto* minimumSkip = qobject_cast<QSpinBox*>(p.panel->parametersWidget()->control("Minimum skip"));
  ASSERT_NE(minimumSkip, nullptr);
  EXPECT_EQ(minimumSkip->maximum(), 9);
  minimumSkip->setValue(7);
  EXPECT_EQ(p.algorithm->minimumSkip.value(), 7);
  EXPECT_EQ(wireframe.skip, 7);
  EXPECT_EQ(wireframe.lastFrame, 8);

  p.algorithm->color = Eigen::Vector4d(0.0, 1.0, 0.5, 0.25);
  EXPECT_EQ(wireframe.color(), Eigen::Vector4d(0.0, 1.0, 0.5, 0.25));
  p.algorithm->connectSlices = false;
  EXPECT_FALSE(wireframe.connectSlices);
  p.algorithm->lineWidth = 3.0f;
  EXPECT_EQ(wireframe.lineWidth(), 3.0);

  // A wider fan (16 instead of 8 pixels of 0.5 mm) is outlined at once.
  EXPECT_NEAR(wireframe.bounds().max().x(), 2.0, 1e-6);
  auto wider = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  wider->setOffset(Eigen::Vector2d(49.5, 29.5));
  wider->setWidth(16);
  wider->setDepth(20);
  p.sweep->setFrameGeometry(std::move(wider));
  EXPECT_NEAR(wireframe.bounds().max().x(), 4.0, 1e-6);
  EXPECT_EQ(p.view->objects().size(), 1u);  // added once, however often drawn
}

// A sweep without a focus frame takes its descriptor from its first selected frame, so its
// geometry is still outlined, and without a warning.
TEST_F(SweepWireframeControllerTest, GeometryOfASweepWithoutFocusIsOutlinedFromItsFirstSelectedFrame) {
  WireframePanel p;
  GlFanWireframe& wireframe = *p.panel->wireframe();
  p.sweep->setSelection(Selection::fromAll(10));  // no focus
  auto wider = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  wider->setWidth(16);
  wider->setDepth(20);
  Log::Capture log;
  EXPECT_NO_THROW(p.sweep->setFrameGeometry(std::move(wider)));
  EXPECT_EQ(log.count(Log::Warning, "US.SweepWireframeController", "Cannot outline the sweep's frame geometry"), 0u);
  // The wider fan (16 pixels of 0.5 mm) is outlined at the first selected frame.
  EXPECT_NEAR(wireframe.bounds().max().x() - wireframe.bounds().min().x(), 8.0, 1e-6);
}

class SweepWireframeRenderTest : public Velkaron::Testing::GlTestContext {
protected:
  static void SetUpTestSuite() { Velkaron::Testing::ensureQApplication(); }

  // The wireframe's magenta at world (x, y) or one pixel around it.
  static bool outlineAt(const QImage& image, double x, double y) {
    const int px = static_cast<int>(std::floor(4 * x + 160));
    const int py = static_cast<int>(std::floor(4 * y + 40));
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const QColor c = image.pixelColor(px + dx, py + dy);
        if (c.red() >= 250 && c.green() <= 5 && c.blue() >= 250)
          return true;
      }
    return false;
  }
  static std::vector<int> framesWithOutline(const QImage& image) {
    std::vector<int> frames;
    for (int f = 0; f < 10; ++f)
      if (outlineAt(image, 8.0 * f - 38.0, 0.0))
        frames.push_back(f);
    return frames;
  }
};

// Drawn by the software rasteriser: outlines at every (skip + 1)-th selected frame, following the
// panel's settings.
TEST_F(SweepWireframeRenderTest, OutlinesAtTheExpectedFrames) {
  WireframePanel p;
  p.algorithm->connectSlices = false;
  EXPECT_EQ(framesWithOutline(p.view->render()), (std::vector<int>{0, 5}));

  p.algorithm->minimumSkip = 2;
  EXPECT_EQ(framesWithOutline(p.view->render()), (std::vector<int>{0, 3, 6, 9}));

  p.sweep->setSelection(wireframeSelection(1, 7, 0));
  EXPECT_EQ(framesWithOutline(p.view->render()), (std::vector<int>{1, 4, 7}));

  EXPECT_FALSE(outlineAt(p.view->render(), 0.0, -5.0));  // nothing joins the outlines
  p.algorithm->connectSlices = true;
  EXPECT_TRUE(outlineAt(p.view->render(), 0.0, -5.0));

  p.panel.reset();
  EXPECT_TRUE(framesWithOutline(p.view->render()).empty());
}

}  // namespace
}  // namespace Velkaron::US
