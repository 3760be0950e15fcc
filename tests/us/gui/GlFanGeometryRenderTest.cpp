#include "sdk/gui/GlView.h"
#include "sdk/gui/ImageView2D.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/scanconversion/GlFanGeometry.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cmath>

namespace Velkaron::US {
namespace {

// One 100 x 80 frame of 0.5 mm pixels, every pixel 100 (shown as grey 100), with a linear fan
// that is, in image millimetres, offset (0, -15), 30 wide and 30 deep. In a 200 x 160 view
// the frame fills the view at 0.25 mm per pixel: world (x, y) is at window (4x + 100, 4y + 80).
std::unique_ptr<UltrasoundSweep> frameWithFan() {
  Testing::SyntheticSweepSpec spec;
  spec.poses = {Eigen::Matrix4d::Identity()};
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  fan->setOffset(Eigen::Vector2d(49.5, 9.5));
  fan->setWidth(60);
  fan->setDepth(60);
  spec.fan = std::move(fan);
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  sweep->typed(0)->fill(100);
  return sweep;
}

bool isMagenta(const QColor& c) {
  return c.red() >= 250 && c.green() <= 5 && c.blue() >= 250;
}
bool isImage(const QColor& c) {
  return std::abs(c.red() - 100) <= 1 && std::abs(c.green() - 100) <= 1 && std::abs(c.blue() - 100) <= 1;
}

// Whether the outline colour is at window (x, y) or one pixel around it: a 2-pixel line on a
// pixel border covers the pixels on both sides.
bool outlineNear(const QImage& image, double x, double y) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int px = static_cast<int>(std::floor(x)) + dx;
      const int py = static_cast<int>(std::floor(y)) + dy;
      if (image.rect().contains(px, py) && isMagenta(image.pixelColor(px, py)))
        return true;
    }
  return false;
}

class FanRenderTest : public Velkaron::Testing::GlTestContext {
protected:
  static void SetUpTestSuite() { Velkaron::Testing::ensureQApplication(); }
  void SetUp() override {
    Velkaron::Testing::GlTestContext::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    sweep = frameWithFan();
    view.resize(200, 160);
    view.setImageSet(sweep.get());
  }
  void TearDown() override {
    view.setImageSet(nullptr);
    Velkaron::Testing::GlTestContext::TearDown();
  }

  std::unique_ptr<UltrasoundSweep> sweep;
  ImageView2D view;
};

TEST_F(FanRenderTest, OutlineOverTheFrame) {
  GlFanGeometry fan(*sweep);
  EXPECT_EQ(fan.color(), Eigen::Vector4d(1, 0, 1, 1));
  EXPECT_EQ(fan.lineWidth(), 2.0);
  view.addObject(&fan);
  const QImage image = view.render();
  ASSERT_EQ(image.size(), QSize(200, 160));

  // Every edge, sampled along its length, is drawn where the view projects it.
  int sampled = 0;
  for (const FrameGeometry::Fan::FanEdge& edge : fan.fan().edges)
    for (size_t i = 0; i + 1 < edge.points.size(); ++i)
      for (double s = 0.1; s < 0.95; s += 0.1) {
        const Eigen::Vector3d w = view.viewState().project((1 - s) * edge.points[i] + s * edge.points[i + 1]);
        EXPECT_TRUE(outlineNear(image, w.x(), w.y())) << "at window " << w.x() << ", " << w.y();
        ++sampled;
      }
  EXPECT_GE(sampled, 4 * 9);

  // Away from the outline the frame shows through: inside the fan, beside it, below it.
  for (const QPoint p : {QPoint(100, 80), QPoint(60, 60), QPoint(20, 80), QPoint(180, 150), QPoint(100, 5)})
    EXPECT_TRUE(isImage(image.pixelColor(p))) << p.x() << ", " << p.y() << ": " << image.pixelColor(p).name().toStdString();

  // Without control points nothing is drawn off the lines at a corner (window (40, 20)).
  EXPECT_TRUE(isImage(image.pixelColor(40, 17)));

  // Invisible: the frame alone.
  fan.setVisible(false);
  const QImage hidden = view.render();
  EXPECT_TRUE(isImage(hidden.pixelColor(70, 20)));
  EXPECT_TRUE(isImage(hidden.pixelColor(40, 80)));
}

// A posed fan keeps its control points on its edges: both follow the annotation's matrix.
TEST_F(FanRenderTest, PosedFanDrawsPointsAndEdgesInTheSameSpace) {
  GlFanGeometry fan(*sweep);
  fan.setShowControlPoints(true);
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose(0, 3) = 5.0;  // 5 mm to the right: 20 window pixels
  fan.setMatrix(pose);
  view.addObject(&fan);
  const QImage image = view.render();

  // The left edge (x = -15 mm) is drawn at x = -10 mm, window column 60, not 40.
  EXPECT_TRUE(outlineNear(image, 60, 80));
  EXPECT_TRUE(isImage(image.pixelColor(40, 80)));
  EXPECT_TRUE(isImage(image.pixelColor(38, 80)));
  // The dot of the top-left corner sits on the posed corner (window (60, 20)), reaching
  // above the lines, and not on the unposed one.
  // Points are round with a soft rim, so off their centre the colour is mostly, not exactly,
  // the outline's.
  const QColor dot = image.pixelColor(60, 18);
  EXPECT_TRUE(dot.red() > 200 && dot.green() < 40 && dot.blue() > 200) << dot.name().toStdString();
  EXPECT_TRUE(isImage(image.pixelColor(40, 17)));
}

TEST_F(FanRenderTest, EdgeColoursReplaceTheAnnotationColourPerEdge) {
  GlFanGeometry fan(*sweep);
  fan.setEdgeColors(std::vector<Eigen::Vector4d>{{0, 1, 0, 1}});  // top edge green, others default
  view.addObject(&fan);
  const QImage image = view.render();
  auto greenNear = [&](int x, int y) {
    for (int dy = -1; dy <= 1; ++dy) {
      const QColor c = image.pixelColor(x, y + dy);
      if (c.green() >= 250 && c.red() <= 5 && c.blue() <= 5)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(greenNear(70, 20));        // top edge
  EXPECT_TRUE(outlineNear(image, 40, 80));  // left edge keeps the annotation colour
}

}  // namespace
}  // namespace Velkaron::US
