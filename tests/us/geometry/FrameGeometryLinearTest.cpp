/*
 * Checks a rectangle that steering can shear, by mapping points between prescan and frame, testing
 * containment, converting units, comparing, and dragging its edges and corners. makeLinear builds
 * the geometries for the numeric tests, and tables of hand-computed rows hold the expected
 * results. Drags run either through the callbacks a fan hands out or through direct calls to the
 * edge handlers. Both take the displacement in the unit the geometry does not use and scale it by
 * the descriptor's spacing. The offset is the middle of the top line, and the expected coordinates
 * follow from that anchor.
 */
#include "sdk/core/Log.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"

#include "GeometryTestSupport.h"
#include "tests/us/geometry/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {
// The steering angle is in degrees. The descriptor has to be set for the drag tests, since a
// displacement cannot be converted without a valid one; tests that need another spacing replace it
// afterwards.
FrameGeometryLinear makeLinear(Eigen::Vector2d offset, double width, double depth, double steering = 0, bool topDown = true,
                         CoordinateSystem cs = CoordinateSystem::Image) {
  FrameGeometryLinear g(cs);
  g.setOffset(offset);
  g.setWidth(width);
  g.setDepth(depth);
  g.setSteeringAngle(steering);
  g.setTopDown(topDown);
  g.setImgDesc(frameDescriptor(200, 200));  // unit spacing: a drag displacement is a local one
  return g;
}

}  // namespace

// u runs across the width with 0.5 at the offset, and v runs along the depth. For (0.75, 0.5), x
// is 100 + 0.25 * 80 = 120 and y is 20 + 0.5 * 60 = 50. Steering adds v * depth * tan(angle) to x,
// so 45 degrees moves the bottom centre from 100 to 160. Bottom-up reverses the growth of y but
// not that sideways shift.
TEST(FrameGeometryLinearTest, MapsPrescanToFrameAndBack) {
  struct Case {
    bool topDown;
    double steering;
    Eigen::Vector2d uv, frame;
  };
  // Offset (100, 20), width 80, depth 60.
  const Case cases[] = {
      {true, 0, {0.5, 0}, {100, 20}},  {true, 0, {0, 1}, {60, 80}},     {true, 0, {1, 1}, {140, 80}},
      {true, 0, {0.75, 0.5}, {120, 50}}, {false, 0, {0.5, 1}, {100, -40}}, {false, 0, {0, 0}, {60, 20}},
      {true, 45, {0.5, 1}, {160, 80}}, {true, 45, {0, 0}, {60, 20}},   {false, 45, {0.5, 1}, {160, -40}},
      {true, 0, {1.5, -0.5}, {180, -10}},  // outside the rectangle: no clamping
  };
  for (const Case& c : cases) {
    const FrameGeometryLinear g = makeLinear({100, 20}, 80, 60, c.steering, c.topDown);
    expectNear(g.transformPoint(c.uv, FrameGeometry::PrescanToFrame), c.frame);
    // The inverse starts from the expected frame point, not from the forward result, so errors
    // that would cancel out in a round trip still show.
    expectNear(g.transformPoint(c.frame, FrameGeometry::FrameToPrescan), c.uv);
  }
}

TEST(FrameGeometryLinearTest, ContainmentOnTheBoundaries) {
  struct Case {
    bool topDown;
    Eigen::Vector2d p;
    bool inside;
  };
  // The rectangle spans x 60 to 140 and y 20 to 80, or y -40 to 20 when bottom-up. A step of 0.001
  // across a line already changes the answer, which rules out a containment tolerance of that
  // size.
  const Case cases[] = {
      {true, {100, 20}, true},   {true, {100, 80}, true},   // top and bottom lines are inside
      {true, {60, 50}, false},   {true, {140, 50}, false},  // side lines are outside
      {true, {60.001, 50}, true}, {true, {100, 80.001}, false}, {true, {100, 19.999}, false},
      {false, {100, -40}, true}, {false, {100, 21}, false}, {false, {100, 20}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(makeLinear({100, 20}, 80, 60, 0, c.topDown).contains(c.p), c.inside) << c.p.transpose() << " " << c.topDown;
}

TEST(FrameGeometryLinearTest, SteeringShearsTheRectangle) {
  // At 45 degrees the bottom moves sideways by 60 * tan 45 = 60, so its centre goes from (10, 65)
  // to (70, 65). The frame centre takes half of both steps: (10 + 30, 5 + 30) = (40, 35).
  const FrameGeometryLinear g = makeLinear({10, 5}, 40, 60, 45);
  expectNear(g.transformPoint({0.5, 1}, FrameGeometry::PrescanToFrame), {70, 65});
  expectNear(g.frameCenter(), {40, 35});
  // At y 64 the shear is 59, which puts the sides at x 49 and 89. So 69 is in the middle and 10 is
  // well to the left.
  EXPECT_TRUE(g.contains({69, 64}));
  EXPECT_FALSE(g.contains({10, 64})) << "the unsheared bottom is outside";
}

// Mapping to prescan divides by width and depth, so a zero in either has no answer. The rule is to
// log one error and hand back the input point unchanged, not infinity or NaN.
TEST(FrameGeometryLinearTest, DegenerateOrUnknownMappingsLogAndReturnThePoint) {
  struct Case {
    double width, depth;
    // An int, so that a row can hold a value outside the enumeration; it is cast at the call.
    int mode;
    const char* message;
  };
  const Case cases[] = {
      {0, 60, 1, "FrameGeometryLinear::transformPoint: geometry of width 0 and depth 60 has no prescan coordinates"},
      {80, 0, 1, "FrameGeometryLinear::transformPoint: geometry of width 80 and depth 0 has no prescan coordinates"},
      {80, 60, 7, "FrameGeometryLinear::transformPoint: unknown transformation mode 7"},
  };
  for (const Case& c : cases) {
    // A new capture for each row keeps the expected count at one.
    Log::Capture log;
    const FrameGeometryLinear g = makeLinear({100, 20}, c.width, c.depth);
    const Eigen::Vector2d p(123, 45);
    EXPECT_EQ(g.transformPoint(p, static_cast<FrameGeometry::TransformationMode>(c.mode)), p);
    EXPECT_EQ(log.count(Log::Error, "", c.message), 1u) << c.message;
  }
  // Without a division the degenerate rectangle still maps forwards.
  Log::Capture log;
  // At width 0 the u value drops out: x is 100 + (0.3 - 0.5) * 0 = 100, and y is 20 + 0.5 * 60 =
  // 50.
  EXPECT_EQ(makeLinear({100, 20}, 0, 60).transformPoint({0.3, 0.5}, FrameGeometry::PrescanToFrame), Eigen::Vector2d(100, 50));
  EXPECT_EQ(log.count(), 0u);
}

TEST(FrameGeometryLinearTest, ConvertsLengthsWithAnisotropicSpacing) {
  FrameGeometryLinear px = makeLinear({40, 10}, 80, 60, 30, true, CoordinateSystem::Pixels);
  // Width scales with the x spacing, 80 * 0.5 = 40, and depth with the y spacing, 60 * 0.25 = 15.
  // Both spacings are powers of two, so the results are exact and compare without a tolerance.
  px.setImgDesc(frameDescriptor(100, 50, 0.5, 0.25));
  auto mm = px.convertTo(CoordinateSystem::Image);
  const FrameGeometryLinear& l = *mm->asLinear();
  EXPECT_EQ(l.width(), 40);
  EXPECT_EQ(l.depth(), 15);
  EXPECT_EQ(l.steeringAngle(), 30) << "the angle does not follow the spacing";
  // Millimetre positions count from the image centre, pixel (49.5, 24.5): (40 - 49.5) * 0.5 =
  // -4.75 and (10 - 24.5) * 0.25 = -3.625.
  EXPECT_EQ(l.offset(), Eigen::Vector2d(-4.75, -3.625));
  auto back = mm->convertTo(CoordinateSystem::Pixels);
  EXPECT_TRUE(*back == px);
  EXPECT_TRUE(*mm == px) << "equality converts the other geometry";
  EXPECT_TRUE(px == *mm);
}

TEST(FrameGeometryLinearTest, EqualityAcrossSystemsNeedsTheOthersDescriptor) {
  FrameGeometryLinear px(CoordinateSystem::Pixels);
  FrameGeometryLinear mm(CoordinateSystem::Image);
  // Neither geometry has a valid descriptor, so there is nothing to convert with, and the
  // comparison answers false instead of throwing.
  EXPECT_FALSE(px == mm);
  FrameGeometryLinear other = makeLinear({1, 1}, 10, 10);
  FrameGeometryLinear changed = other;
  // The relative tolerance that offsets get does not extend to the angle, so even this tiny
  // difference counts.
  changed.setSteeringAngle(1e-12);
  EXPECT_FALSE(other == changed) << "parameters compare exactly";
}

TEST(FrameGeometryLinearTest, Similarity) {
  const FrameGeometryLinear base = makeLinear({100, 20}, 80, 60, 5);
  FrameGeometryLinear wider = base;
  wider.setWidth(80.4);
  FrameGeometryLinear moved = base;
  moved.setOffset({101, 20});
  FrameGeometryLinear steered = base;
  steered.setSteeringAngle(5.6);
  FrameGeometryLinear pixels = makeLinear({100, 20}, 80, 60, 5, true, CoordinateSystem::Pixels);
  FrameGeometryConvex convex(CoordinateSystem::Image);
  struct Case {
    const FrameGeometry* other;
    bool ignoreOffset;
    bool similar;
  };
  // With the tolerance 0.5, a width off by 0.4 passes and an angle off by 0.6 does not. An offset
  // one unit away fails unless offsets are ignored. Another coordinate system, another kind or a
  // null pointer gives false even then.
  const Case cases[] = {{&wider, false, true},   {&moved, false, false}, {&moved, true, true},
                        {&steered, true, false}, {&pixels, true, false}, {&convex, true, false},
                        {nullptr, true, false}};
  for (const Case& c : cases)
    EXPECT_EQ(base.isSimilar(c.other, c.ignoreOffset, 0.5), c.similar);
}

TEST(FrameGeometryLinearTest, OutlineEdgesAndControlPoints) {
  FrameGeometryLinear g = makeLinear({100, 20}, 80, 60, 45);
  FrameGeometry::Fan fan = g.createFan();
  ASSERT_EQ(fan.edges.size(), 4u);
  // Edges come in the order top, bottom, left, right, and the first two are dragged vertically.
  // The drag table below addresses edges by these positions, so reordering them would change which
  // callback runs.
  const bool vertical[] = {true, true, false, false};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(fan.edges[i].verticalDrag, vertical[i]);
  // The inset keeps an upright rectangle's outline inside it.
  FrameGeometryLinear upright = makeLinear({100, 20}, 80, 60);
  // Side lines count as outside, so outline points lying exactly on them would fail here.
  for (const auto& edge : upright.createFan().edges)
    for (const auto& p : edge.points)
      EXPECT_TRUE(upright.contains(p.head<2>())) << p.transpose();
  // The order is top-left, top-right, bottom-right, bottom-left, bottom centre, offset. Steering
  // adds 60 to the x of the three bottom points, for example 140 + 60 = 200, and leaves the top in
  // place.
  const Eigen::Vector2d expected[] = {{60, 20}, {140, 20}, {200, 80}, {120, 80}, {160, 80}, {100, 20}};
  ASSERT_EQ(fan.controlPoints.size(), 6u);
  for (size_t i = 0; i < 6; ++i)
    expectNear(fan.controlPoints[i].position.head<2>(), expected[i]);
}

// An edge drag holds the opposite edge, so a width change shifts the offset by half the step: the
// left edge moved by 4 gives width 6 and offset 2. Width and depth have to stay above 5; an edge
// drag that would end at 5 or less changes nothing.
TEST(FrameGeometryLinearTest, DragLimitsAndRules) {
  struct Case {
    const char* name;
    size_t handle;  // edge index, or 10 + control point index
    Eigen::Vector2d displacement;
    double width, depth, steering;
    Eigen::Vector2d offset;
  };
  // Start: offset (0, 0), width 10, depth 60, steering 0, top-down, unit spacing.
  const double atan1060 = std::atan2(10.0, 60.0) * 180 / M_PI;
  // Corner drags apply width and depth separately. Moving the top-left corner by (6, 4) would
  // leave width 4, which is refused, yet the depth still drops to 56 and the offset moves down by
  // 4.
  const Case cases[] = {
      {"left edge refused at width 4", 2, {6, 0}, 10, 60, 0, {0, 0}},
      {"left edge to width 6", 2, {4, 0}, 6, 60, 0, {2, 0}},
      {"right edge refused at exactly 5", 3, {-5, 0}, 10, 60, 0, {0, 0}},
      {"right edge to 5.5", 3, {-4.5, 0}, 5.5, 60, 0, {-2.25, 0}},
      {"top edge down", 0, {0, 10}, 10, 50, 0, {0, 10}},
      {"bottom edge refused at depth 5", 1, {0, -55}, 10, 60, 0, {0, 0}},
      {"bottom edge up", 1, {0, -54}, 10, 6, 0, {0, 0}},
      {"top-left corner: both halves", 10, {-3, 4}, 13, 56, 0, {-1.5, 4}},
      {"top-left corner: width half refused", 10, {6, 4}, 10, 56, 0, {0, 4}},
      {"bottom-right corner", 12, {2, 5}, 12, 65, 0, {1, 0}},
      {"steering handle", 14, {10, 0}, 10, 60, atan1060, {0, 0}},
  };
  for (const Case& c : cases) {
    // Each row needs a new geometry because the callbacks change it in place. They act on g
    // itself, so g has to outlive the fan.
    FrameGeometryLinear g = makeLinear({0, 0}, 10, 60);
    FrameGeometry::Fan fan = g.createFan();
    if (c.handle >= 10)
      fan.controlPoints.at(c.handle - 10).onDrag(c.displacement);
    else
      fan.edges.at(c.handle).onDrag(c.displacement);
    EXPECT_NEAR(g.width(), c.width, 1e-12) << c.name;
    EXPECT_NEAR(g.depth(), c.depth, 1e-12) << c.name;
    EXPECT_NEAR(g.steeringAngle(), c.steering, 1e-12) << c.name;
    expectNear(g.offset(), c.offset);
  }
}

// The bottom is shifted sideways by depth * tan(angle), so a new depth with the old angle would
// swing it away. The angle has to be recomputed from the old shift and the new depth.
TEST(FrameGeometryLinearTest, DepthDragsKeepTheBottomShift) {
  // 60 deep at 45 degrees: dragging the top edge down by 10 keeps the bottom corners.
  FrameGeometryLinear g = makeLinear({0, 0}, 20, 60, 45);
  const Eigen::Vector2d bottomLeft = controlPoint(g, 3);
  g.onTopEdgeChanged({0, 10});
  EXPECT_NEAR(g.depth(), 50, 1e-12);
  EXPECT_NEAR(g.offset().y(), 10, 1e-12);
  // The shift is 60 * tan 45 = 60; over the new depth of 50 that gives atan(60 / 50), about 50.19
  // degrees.
  EXPECT_NEAR(g.steeringAngle(), std::atan2(60.0, 50.0) * 180 / M_PI, 1e-9);
  EXPECT_NEAR(g.steeringAngle(), 50.19, 0.005);
  expectNear(controlPoint(g, 3), bottomLeft);

  // The bottom edge keeps the top and the sideways shift of the bottom.
  FrameGeometryLinear h = makeLinear({0, 0}, 20, 60, 45);
  // Point 4 is the bottom centre. If the angle stayed at 45 degrees, depth 80 would put it at x 80
  // instead of 60.
  const double shift = controlPoint(h, 4).x();
  h.onBottomEdgeChanged({0, 20});
  EXPECT_NEAR(h.depth(), 80, 1e-12);
  EXPECT_NEAR(controlPoint(h, 4).x(), shift, 1e-9);
}

TEST(FrameGeometryLinearTest, DragsConvertPixelDisplacementsWithAnisotropicSpacing) {
  // A geometry in millimetres with 0.2 x 0.4 mm pixels: 10 pixels are 2 mm across, 4 mm deep.
  FrameGeometryLinear mm = makeLinear({0, 0}, 20, 30);
  mm.setImgDesc(frameDescriptor(100, 100, 0.2, 0.4));
  mm.onRightEdgeChanged({10, 0});
  mm.onBottomEdgeChanged({0, 10});
  EXPECT_NEAR(mm.width(), 22, 1e-12);
  EXPECT_NEAR(mm.depth(), 34, 1e-12);

  // A bottom-up geometry in pixels gets millimetres: moving the bottom edge down (+y)
  // makes it shallower.
  FrameGeometryLinear px = makeLinear({50, 90}, 20, 30, 0, false, CoordinateSystem::Pixels);
  px.setImgDesc(frameDescriptor(100, 100, 0.5, 0.25));
  // One millimetre is 1 / 0.25 = 4 pixels, so the depth goes from 30 to 26.
  px.onBottomEdgeChanged({0, 1});
  EXPECT_NEAR(px.depth(), 26, 1e-12);
  // One millimetre to the left is 1 / 0.5 = 2 pixels: the width grows to 22 and the offset takes
  // half of that, 50 - 1 = 49.
  px.onLeftEdgeChanged({-1, 0});
  EXPECT_NEAR(px.width(), 22, 1e-12);
  EXPECT_NEAR(px.offset().x(), 49, 1e-12);
}

TEST(FrameGeometryLinearTest, CloneCopiesEveryField) {
  FrameGeometryLinear g = makeLinear({1, 2}, 3, 4, 5, false);
  g.setIndicatorPos(FrameGeometry::OrientationIndicatorPosition::Right);
  g.setImgDescPrescan(frameDescriptor(8, 9));
  auto copy = g.clone();
  EXPECT_TRUE(*copy == g);
  // Equality leaves the prescan descriptor out, so it needs a check of its own to prove that clone
  // copies it.
  EXPECT_TRUE(copy->imgDescPrescan() == g.imgDescPrescan());
  EXPECT_EQ(copy->coordinateSystem(), g.coordinateSystem());
}
