/*
 * Checks the plain convex fan: mapping between prescan and frame coordinates, containment, unit
 * conversion, comparison, and editing by dragging its outline. A fan is held as offset, two radii,
 * an opening angle to each side and an orientation; the apex follows from these, so a drag that
 * should leave one part in place often has to change several values together. Drags arrive either
 * through the callbacks of createFan() or by calling the handlers directly. Where a drag would
 * give an unusable shape, the tests expect the old state to remain intact, except for the long
 * radius, which is clamped.
 */
#include "sdk/core/Log.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"

#include "GeometryTestSupport.h"
#include "tests/us/geometry/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

// The offset is the middle of the short arc, and the apex lies one short radius behind it: at
// offset y minus shortRadius for a top-down fan, plus shortRadius for a bottom-up one. The opening
// angle is measured from the axis to one side, so 30 spans 60 degrees in total.
FrameGeometryConvex makeConvex(double shortRadius, double longRadius, double openingAngle, bool topDown = true,
                         Eigen::Vector2d offset = {0, 0}) {
  FrameGeometryConvex g(CoordinateSystem::Image);
  g.setOffset(offset);
  g.setShortRadius(shortRadius);
  g.setLongRadius(longRadius);
  g.setOpeningAngle(openingAngle);
  g.setTopDown(topDown);
  g.setImgDesc(frameDescriptor(200, 200));  // unit spacing: a drag displacement is a local one
  return g;
}

}  // namespace

TEST(FrameGeometryConvexTest, MapsPrescanToFrameAndBack) {
  struct Case {
    bool topDown;
    Eigen::Vector2d uv, frame;
  };
  // shortRadius 10, longRadius 60, opening 30 degrees, offset (0, 0): apex (0, -10) top-down.
  const Case cases[] = {
      {true, {0.5, 0}, {0, 0}},
      {true, {1, 1}, {30, 60 * std::cos(30 * degree) - 10}},
      {true, {0, 1}, {-30, 60 * std::cos(30 * degree) - 10}},
      {true, {0.5, 0.5}, {0, 25}},
      {false, {0.5, 1}, {0, -50}},
      {false, {1, 0}, {5, 10 - 10 * std::cos(30 * degree)}},
  };
  // u runs from the left side to the right one and v from the short radius to the long one. For uv
  // (0.5, 0.5) the radius is 35 on the axis, so y is 35 - 10 = 25. For bottom-up (1, 0) the point
  // is 10 * sin(30 degrees) = 5 beside the axis and 10 - 8.66 = 1.34 in y.
  for (const Case& c : cases) {
    const FrameGeometryConvex g = makeConvex(10, 60, 30, c.topDown);
    expectNear(g.transformPoint(c.uv, FrameGeometry::PrescanToFrame), c.frame);
    expectNear(g.transformPoint(c.frame, FrameGeometry::FrameToPrescan), c.uv);
  }
  EXPECT_NEAR(makeConvex(10, 60, 30).transformPoint({1, 1}, FrameGeometry::PrescanToFrame).y(), 41.96, 0.005);
  expectNear(makeConvex(10, 60, 30).apex(), {0, -10});
  expectNear(makeConvex(10, 60, 30, false).apex(), {0, 10});
}

TEST(FrameGeometryConvexTest, ContainmentOnTheBoundaries) {
  // At 45 degrees the side lines are x = y + 10 and x = -(y + 10), so (20, 10) lies on one without
  // rounding in the coordinates, and x = 20.001 is just past it.
  const FrameGeometryConvex g = makeConvex(10, 60, 45);  // apex (0, -10)
  struct Case {
    Eigen::Vector2d p;
    bool inside;
  };
  const Case cases[] = {
      {{0, 0}, true},         // exactly shortRadius from the apex
      {{0, 50}, true},        // exactly longRadius
      {{20, 10}, true},       // exactly on the right side line
      {{-20, 10}, true},      // and on the left one
      {{0, -10}, false},      // the apex itself
      {{0, -0.001}, false},   // above the top arc
      {{0, 50.001}, false},   // below the bottom arc
      {{20.001, 10}, false},  // beside the fan
  };
  for (const Case& c : cases)
    EXPECT_EQ(g.contains(c.p), c.inside) << c.p.transpose();
  EXPECT_TRUE(makeConvex(10, 60, 45, false).contains({0, -50}));
  // Bottom-up puts the apex at (0, 10), so this point is 40 behind it.
  EXPECT_FALSE(makeConvex(10, 60, 45, false).contains({0, 50}));
}

TEST(FrameGeometryConvexTest, DegenerateOrUnknownMappingsLogAndReturnThePoint) {
  struct Case {
    double shortRadius, longRadius, angle;
    int mode;
    const char* message;
  };
  // A fan without width has no lateral fraction and one without depth no axial fraction, so frame
  // points can't be mapped back. The depth in the messages is the difference of the radii: 50,
  // then 0.
  const Case cases[] = {
      {10, 60, 0, 1,
       "FrameGeometryConvex::transformPoint: geometry of opening angle 0 and depth 50 has no prescan coordinates"},
      {10, 10, 30, 1,
       "FrameGeometryConvex::transformPoint: geometry of opening angle 30 and depth 0 has no prescan coordinates"},
      {10, 60, 30, -1, "FrameGeometryConvex::transformPoint: unknown transformation mode -1"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the count of 1 free of messages from earlier cases.
    Log::Capture log;
    const Eigen::Vector2d p(3, 4);
    EXPECT_EQ(makeConvex(c.shortRadius, c.longRadius, c.angle).transformPoint(p, static_cast<FrameGeometry::TransformationMode>(c.mode)), p);
    EXPECT_EQ(log.count(Log::Error, "", c.message), 1u) << c.message;
  }
}

TEST(FrameGeometryConvexTest, ConvertsRadiiVerticallyAndTheAngleLaterally) {
  FrameGeometryConvex px(CoordinateSystem::Pixels);
  px.setOffset({50, 10});
  px.setShortRadius(20);
  px.setLongRadius(120);
  px.setOpeningAngle(45);
  // The radii take the vertical 0.4, giving 20 * 0.4 = 8 and 120 * 0.4 = 48. The tangent of the
  // angle takes 0.2 / 0.4, so 45 degrees becomes atan(0.5) = 26.57.
  px.setImgDesc(frameDescriptor(100, 200, 0.2, 0.4));
  auto mm = px.convertTo(CoordinateSystem::Image);
  const FrameGeometryConvex& c = *mm->asConvex();
  EXPECT_NEAR(c.shortRadius(), 8, 1e-12);
  EXPECT_NEAR(c.longRadius(), 48, 1e-12);
  EXPECT_NEAR(c.openingAngle(), std::atan(0.5) / degree, 1e-12);
  EXPECT_NEAR(c.openingAngle(), 26.57, 0.005);
  // Along the axis the converted fan ends on the same pixel.
  const Eigen::Vector2d bottomPx = px.transformPoint({0.5, 1}, FrameGeometry::PrescanToFrame);
  const Eigen::Vector2d bottomMm = c.transformPoint({0.5, 1}, FrameGeometry::PrescanToFrame);
  const Eigen::Vector3d bottomBack = px.imgDesc().imageToPixel({bottomMm.x(), bottomMm.y(), 0});
  expectNear(bottomBack.head<2>(), bottomPx);

  FrameGeometryConvex iso = makeConvex(10, 60, 30);
  iso.setImgDesc(frameDescriptor(100, 100, 0.5, 0.5));
  EXPECT_NEAR(iso.convertTo(CoordinateSystem::Pixels)->asConvex()->openingAngle(), 30, 1e-12);
}

TEST(FrameGeometryConvexTest, EqualityAndSimilarity) {
  const FrameGeometryConvex a = makeConvex(10, 60, 30);
  FrameGeometryConvex b = a;
  EXPECT_TRUE(a == b);
  b.setLongRadius(60.0000001);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.isSimilar(&b, false, 1e-3));
  FrameGeometryConvexSteered steered(CoordinateSystem::Image);
  steered.setShortRadius(10);
  steered.setLongRadius(60);
  steered.setOpeningAngle(30);
  EXPECT_FALSE(a.isSimilar(&steered, true, 1)) << "a steered convex geometry is no convex one";
  EXPECT_FALSE(a == static_cast<const FrameGeometry&>(steered));
  // Passing true leaves the offset out of the comparison; with false, the shift of 2 exceeds the
  // tolerance of 1.
  FrameGeometryConvex moved = makeConvex(10, 60, 30, true, {0, 2});
  EXPECT_FALSE(a.isSimilar(&moved, false, 1));
  EXPECT_TRUE(a.isSimilar(&moved, true, 1));
  // Leaving out the offset doesn't relax the angle, where 1.5 degrees is more than 1.
  FrameGeometryConvex wider = makeConvex(10, 60, 31.5);
  EXPECT_FALSE(a.isSimilar(&wider, true, 1));
}

TEST(FrameGeometryConvexTest, OutlineEdgesAndControlPoints) {
  FrameGeometryConvex g = makeConvex(10, 60, 30, true, {5, 7});
  FrameGeometry::Fan fan = g.createFan();
  ASSERT_EQ(fan.edges.size(), 4u);
  EXPECT_EQ(fan.edges[0].points.size(), 100u);
  EXPECT_EQ(fan.edges[1].points.size(), 100u);
  EXPECT_EQ(fan.edges[2].points.size(), 2u);
  // The two arcs are dragged vertically, the two sides are not.
  const bool vertical[] = {true, true, false, false};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(fan.edges[i].verticalDrag, vertical[i]);
  const Eigen::Vector2d apex = g.apex();
  // The arcs are sampled on their circles, set off by a hair only.
  for (const auto& p : fan.edges[0].points)
    EXPECT_NEAR((p.head<2>() - apex).norm(), 10, 2e-7);
  for (const auto& p : fan.edges[1].points)
    EXPECT_NEAR((p.head<2>() - apex).norm(), 60, 2e-7);
  const double a = 30 * degree;
  // The short arc starts at its left end and the long arc at its right end. These sampled points
  // need the wider tolerance, as they sit slightly off the circles; the control points below are
  // on the exact corners.
  expectNear(fan.edges[0].points.front().head<2>(), apex + 10 * Eigen::Vector2d(-std::sin(a), std::cos(a)), 1e-6);
  expectNear(fan.edges[1].points.front().head<2>(), apex + 60 * Eigen::Vector2d(std::sin(a), std::cos(a)), 1e-6);
  ASSERT_EQ(fan.controlPoints.size(), 5u);
  expectNear(fan.controlPoints[TopLeft].position.head<2>(), apex + 10 * Eigen::Vector2d(-std::sin(a), std::cos(a)));
  expectNear(fan.controlPoints[BottomRight].position.head<2>(), apex + 60 * Eigen::Vector2d(std::sin(a), std::cos(a)));
  // The handle after the four corners is the offset, not the apex.
  expectNear(fan.controlPoints[4].position.head<2>(), {5, 7});
}

TEST(FrameGeometryConvexTest, EdgeDragLimits) {
  struct Case {
    const char* name;
    size_t edge;
    Eigen::Vector2d d;
    double shortRadius, longRadius, offsetX, offsetY;
  };
  // Start: shortRadius 10, longRadius 60, opening 45 (tan = 1), offset (0, 0), top-down.
  const Case cases[] = {
      {"top arc down", 0, {0, 49}, 59, 60, 0, 49},
      {"top arc refused at the long radius", 0, {0, 50}, 10, 60, 0, 0},
      {"top arc refused at 5", 0, {0, -5}, 10, 60, 0, 0},
      {"top arc up to 6", 0, {0, -4}, 6, 60, 0, -4},
      {"bottom arc above the top arc", 1, {0, -100}, 10, 10, 0, 0},
      {"bottom arc down", 1, {0, 5}, 10, 65, 0, 0},
      {"left side inwards", 2, {4, 0}, 8, 58, 2, 0},
      {"left side refused at 5", 2, {10, 0}, 10, 60, 0, 0},
      {"right side outwards", 3, {4, 0}, 12, 62, 2, 0},
  };
  // The top arc moves short radius and offset together, which holds the apex still; reaching the
  // long radius or 5 is refused. The bottom arc changes the long radius alone: 60 - 100 = -40 is
  // raised to 10. A side drag is halved between offset and radii so that the opposite side stays
  // put. Left by 4 moves the offset by 2 and both radii by -2; at the offset's height the left
  // side goes from -10 to 2 - 8 = -6 and the right stays at 2 + 8 = 10.
  for (const Case& c : cases) {
    FrameGeometryConvex g = makeConvex(10, 60, 45);
    const Eigen::Vector2d apex = g.apex();
    g.createFan().edges.at(c.edge).onDrag(c.d);
    EXPECT_NEAR(g.shortRadius(), c.shortRadius, 1e-9) << c.name;
    EXPECT_NEAR(g.longRadius(), c.longRadius, 1e-9) << c.name;
    EXPECT_NEAR(g.offset().x(), c.offsetX, 1e-9) << c.name;
    EXPECT_NEAR(g.offset().y(), c.offsetY, 1e-9) << c.name;
    EXPECT_EQ(g.openingAngle(), 45) << c.name;
    if (c.edge == 0)
      expectNear(g.apex(), apex);
  }
}

TEST(FrameGeometryConvexTest, CornerDragsMoveOneCornerAndKeepTheOther) {
  struct Case {
    FanHandle moved, fixed;
    bool topDown;
    Eigen::Vector2d d;
  };
  const Case cases[] = {
      {TopLeft, BottomLeft, true, {-3, 2}},      {TopLeft, BottomLeft, false, {2, -3}},
      {TopRight, BottomRight, true, {4, 1}},     {BottomLeft, TopLeft, true, {-5, 4}},
      {BottomRight, TopRight, true, {6, -2}},    {BottomRight, TopRight, false, {6, -2}},
  };
  // The side through the moved and the fixed corner gives the new angle, and where it meets the
  // unchanged axis lies the new apex. In the first case the corners were 30 apart laterally and
  // 51.96 along the axis; the drag (-3, 2) makes that 27 and 49.96, so the angle falls to about
  // 28.4 degrees. The other side mirrors the change.
  for (const Case& c : cases) {
    FrameGeometryConvex g = makeConvex(20, 80, 30, c.topDown, {10, 20});
    const Eigen::Vector2d moved = controlPoint(g, c.moved);
    const Eigen::Vector2d fixed = controlPoint(g, c.fixed);
    g.createFan().controlPoints.at(c.moved).onDrag(c.d);
    EXPECT_NE(g.openingAngle(), 30);
    expectNear(controlPoint(g, c.moved), moved + c.d, 1e-9);
    expectNear(controlPoint(g, c.fixed), fixed, 1e-9);
    EXPECT_NEAR(g.offset().x(), 10, 1e-12) << "the fan stays symmetric about its axis";
  }
}

TEST(FrameGeometryConvexTest, CornerDragLimits) {
  Log::Capture log;
  // Steeper than 15 degrees, or 90 degrees and more: nothing happens, silently.
  FrameGeometryConvex g = makeConvex(20, 80, 30);
  // Top left starts 30 right of bottom left and 51.96 above it. Moving it by (-25, 0) leaves 5
  // over 51.96, about 5.5 degrees; by (-200, 90) it passes below the bottom corner. The last drag
  // carries the bottom corner to 10 right of the top one, so the side leans inwards.
  const FrameGeometryConvex before = g;
  g.onTopLeftChanged({-25, 0});    // the left side nearly upright
  g.onTopLeftChanged({-200, 90});  // the left side flatter than 90 degrees
  g.onBottomLeftChanged({40, 0});
  EXPECT_TRUE(g == before);
  EXPECT_EQ(log.count(), 0u);

  // A side parallel to the axis has no angle: a warning and no change.
  FrameGeometryConvex upright = makeConvex(20, 80, 0);
  const FrameGeometryConvex uprightBefore = upright;
  // With an opening of 0 both left corners lie on the axis, and a purely vertical drag keeps their
  // lateral distance at 0. Each handler warns once.
  upright.onTopLeftChanged({0, 5});
  upright.onBottomLeftChanged({0, 5});
  EXPECT_TRUE(upright == uprightBefore);
  EXPECT_EQ(log.count(Log::Warning, "FrameGeometryConvex", "Can't compute angle for zero width"), 2u);
}

TEST(FrameGeometryConvexTest, SideDragsOfAFanWithoutOpeningAreRefused) {
  // tan(0) = 0: the apex would move infinitely far; the step is not taken.
  FrameGeometryConvex g = makeConvex(20, 80, 0);
  const FrameGeometryConvex before = g;
  g.onLeftEdgeChanged({3, 0});
  g.onRightEdgeChanged({3, 0});
  // No movement over a zero tangent is 0 / 0, which gives NaN instead of infinity. It needs its
  // own call, since a test for large values alone would not catch it.
  g.onLeftEdgeChanged({0, 0});
  EXPECT_TRUE(g == before);
  EXPECT_TRUE(std::isfinite(g.shortRadius()));
}
