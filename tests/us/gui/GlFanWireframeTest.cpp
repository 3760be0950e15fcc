#include "sdk/gl/ViewState.h"
#include "sdk/gui/GlView.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/scanconversion/GlFanWireframe.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cmath>

namespace Velkaron::US {
namespace {

// World x in -40..40 and y in -10..10 mm on 320 x 80 pixels: world (x, y) at window
// (4x + 160, 4y + 40).
class WorldView : public GlView {
protected:
  void updateViewState(GL::ViewState& state, int width, int height) override {
    state.setViewport(0, 0, width, height);
    state.setProjectionMatrix(GL::createOrtho(-40, 40, 10, -10, -1, 1));
  }
};

class WireframeTest : public Velkaron::Testing::GuiTest {
protected:
  std::unique_ptr<UltrasoundSweep> sweep = Testing::makeSideBySideFanSweep();
};

TEST_F(WireframeTest, FramesWithOutlines) {
  GlFanWireframe wireframe(*sweep);
  EXPECT_EQ(wireframe.typeName(), "GlFanWireframe");
  EXPECT_EQ(wireframe.firstFrame, 0);
  EXPECT_EQ(wireframe.lastFrame, 9);
  EXPECT_EQ(wireframe.color(), Eigen::Vector4d(1, 0, 1, 1));
  // One frame's outline in image millimetres, not the posed outlines.
  EXPECT_NEAR(wireframe.bounds().min().x(), -2.0, 1e-6);
  EXPECT_NEAR(wireframe.bounds().max().y(), 5.0, 1e-6);

  struct Case {
    int skip, first, last;
    std::vector<int> frames;
  };
  const Case cases[] = {
    {2, 0, 9, {0, 3, 6, 9}},
    {2, 0, 8, {0, 3, 6}},
    {0, 7, 9, {7, 8, 9}},
    {1, 5, 4, {}},             // last before first: nothing
    {-3, 0, 3, {0, 1, 2, 3}},  // a negative skip steps by one frame, never backwards
    {4, -2, 50, {0, 5}},       // limited to the sweep's frames
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.skip << " " << c.first << " " << c.last);
    wireframe.skip = c.skip;
    wireframe.firstFrame = c.first;
    wireframe.lastFrame = c.last;
    EXPECT_EQ(wireframe.outlineFrames(), c.frames);
  }
}

class WireframeRenderTest : public Velkaron::Testing::GlTestContext {
protected:
  static void SetUpTestSuite() { Velkaron::Testing::ensureQApplication(); }
  void SetUp() override {
    Velkaron::Testing::GlTestContext::SetUp();
    view.resize(320, 80);
  }

  static bool isMagenta(const QColor& c) { return c.red() >= 250 && c.green() <= 5 && c.blue() >= 250; }
  // The outline colour at world (x, y) or one pixel around it.
  bool outlineAt(const QImage& image, double x, double y) const {
    const int px = static_cast<int>(std::floor(4 * x + 160));
    const int py = static_cast<int>(std::floor(4 * y + 40));
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (isMagenta(image.pixelColor(px + dx, py + dy)))
          return true;
    return false;
  }

  std::unique_ptr<UltrasoundSweep> sweep = Testing::makeSideBySideFanSweep();
  WorldView view;
};

// Outlines at every third frame; the joining lines run through every frame up to the last
// outline drawn.
TEST_F(WireframeRenderTest, OutlinesAtTheFramePosesAndJoiningLines) {
  GlFanWireframe wireframe(*sweep);
  wireframe.skip = 2;
  view.addObject(&wireframe);
  auto leftEdgeOf = [](int f) { return 8.0 * f - 38.0; };

  QImage image = view.render();
  for (int f = 0; f < 10; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(outlineAt(image, leftEdgeOf(f), 0.0), f % 3 == 0);
  }
  EXPECT_FALSE(outlineAt(image, 0.0, -5.0));  // between frames 3 and 6, nothing joins them

  wireframe.connectSlices = true;
  image = view.render();
  EXPECT_TRUE(outlineAt(image, 0.0, -5.0));
  EXPECT_TRUE(outlineAt(image, -30.0, 5.0));
  EXPECT_FALSE(outlineAt(image, 0.0, 0.0));  // only through the edges' first points

  // Frames 0 to 8: outlines at 0, 3, 6, and the joining lines end at frame 6's fan.
  wireframe.lastFrame = 8;
  image = view.render();
  EXPECT_FALSE(outlineAt(image, leftEdgeOf(9), 0.0));
  EXPECT_TRUE(outlineAt(image, 0.0, -5.0));
  EXPECT_FALSE(outlineAt(image, 24.0, -5.0));

  // Last before first: nothing at all.
  wireframe.firstFrame = 5;
  wireframe.lastFrame = 4;
  image = view.render();
  for (int f = 0; f < 10; ++f)
    EXPECT_FALSE(outlineAt(image, leftEdgeOf(f), 0.0));
  EXPECT_FALSE(outlineAt(image, 0.0, -5.0));
}

}  // namespace
}  // namespace Velkaron::US
