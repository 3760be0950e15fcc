/*
 * Checks a convex fan whose scan lines leave the short arc at a fixed extra steering angle instead
 * of running radially from the apex. The shared helper gives a fan of depth 50, and the tests map
 * points both ways, derive containment samples from that mapping, convert units and compare
 * instances. With next to no steering the results must be identical to the plain convex geometry,
 * which serves as the reference, although the two count as different kinds. The outline can be
 * drawn, but its drag callbacks leave the geometry as it was.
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

// With these radii a scan line is 60 - 10 = 50 long. The offset marks the middle of the short arc,
// so the apex lies 10 behind it: at (0, -10) for a top-down fan with zero offset.
FrameGeometryConvexSteered makeSteered(double steering, bool topDown = true, Eigen::Vector2d offset = {0, 0}) {
  FrameGeometryConvexSteered g(CoordinateSystem::Image);
  g.setOffset(offset);
  g.setShortRadius(10);
  g.setLongRadius(60);
  g.setOpeningAngle(30);
  g.setSteeringAngle(steering);
  g.setTopDown(topDown);
  g.setImgDesc(frameDescriptor(200, 200));
  return g;
}

}  // namespace

TEST(FrameGeometryConvexSteeredTest, IsNoConvexKind) {
  FrameGeometryConvexSteered g = makeSteered(20);
  const FrameGeometry& base = g;
  EXPECT_EQ(base.asConvexSteered(), &g);
  EXPECT_FALSE(base.isConvex());
  EXPECT_FALSE(base.isLinear() || base.isSector() || base.isCircular());
}

TEST(FrameGeometryConvexSteeredTest, MapsAlongSteeredScanLines) {
  struct Case {
    bool topDown;
    Eigen::Vector2d uv, frame;
  };
  // A line starts on the short arc at its lateral angle and then runs at that angle plus the
  // steering. For uv (1, 0.5) the start is at 30 degrees, (5, -1.34), and half the depth, 25, is
  // added at 30 + 20 = 50 degrees, giving about (24.15, 14.73). For u = 0.5 the start is the
  // offset itself and only the 20 degrees remain.
  const double s20 = std::sin(20 * degree), c20 = std::cos(20 * degree);
  const Case cases[] = {
      {true, {0.5, 0}, {0, 0}},
      {true, {0.5, 1}, {50 * s20, 50 * c20}},
      {false, {0.5, 1}, {50 * s20, -50 * c20}},  // the vertical flip does not mirror x
      {true, {1, 0.5}, {10 * std::sin(30 * degree) + 25 * std::sin(50 * degree),
                        -10 + 10 * std::cos(30 * degree) + 25 * std::cos(50 * degree)}},
  };
  for (const Case& c : cases) {
    const FrameGeometryConvexSteered g = makeSteered(20, c.topDown);
    expectNear(g.transformPoint(c.uv, FrameGeometry::PrescanToFrame), c.frame);
    expectNear(g.transformPoint(c.frame, FrameGeometry::FrameToPrescan), c.uv);
  }
  EXPECT_NEAR(50 * s20, 17.10, 0.005);
  EXPECT_NEAR(50 * c20, 46.98, 0.005);
}

TEST(FrameGeometryConvexSteeredTest, AlmostUnsteeredMapsLikeConvex) {
  // The comparisons below are exact on purpose. Steering by 0.0005 degrees would shift the end of
  // a line by 50 * sin(0.0005 degrees), about 0.0004, so they pass only if such a small angle is
  // handled as no steering.
  const FrameGeometryConvexSteered steered = makeSteered(0.0005, false, {3, 4});
  FrameGeometryConvex convex(CoordinateSystem::Image);
  convex.setOffset({3, 4});
  convex.setTopDown(false);
  convex.setShortRadius(10);
  convex.setLongRadius(60);
  convex.setOpeningAngle(30);
  for (const Eigen::Vector2d& uv : {Eigen::Vector2d(0, 0), Eigen::Vector2d(0.3, 0.7), Eigen::Vector2d(1, 1)}) {
    const Eigen::Vector2d frame = convex.transformPoint(uv, FrameGeometry::PrescanToFrame);
    EXPECT_EQ(steered.transformPoint(uv, FrameGeometry::PrescanToFrame), frame);
    EXPECT_EQ(steered.transformPoint(frame, FrameGeometry::FrameToPrescan),
              convex.transformPoint(frame, FrameGeometry::FrameToPrescan));
  }
}

TEST(FrameGeometryConvexSteeredTest, Containment) {
  const FrameGeometryConvexSteered g = makeSteered(20);
  const Eigen::Vector2d lineStart = g.transformPoint({0.5, 0}, FrameGeometry::PrescanToFrame);
  EXPECT_TRUE(g.contains(lineStart));
  EXPECT_TRUE(g.contains(g.transformPoint({0.2, 0.6}, FrameGeometry::PrescanToFrame)));
  // NaN fails every ordered comparison, so a range check on the mapped coordinates rejects it.
  EXPECT_FALSE(g.contains(g.apex())) << "the apex gives NaN, which is outside";
  EXPECT_FALSE(g.contains(g.transformPoint({0.5, 1.01}, FrameGeometry::PrescanToFrame)));
  EXPECT_FALSE(g.contains(g.transformPoint({1.02, 0.5}, FrameGeometry::PrescanToFrame)));
}

TEST(FrameGeometryConvexSteeredTest, DegenerateOrUnknownMappingsLogAndReturnThePoint) {
  Log::Capture log;
  FrameGeometryConvexSteered flat = makeSteered(20);
  flat.setOpeningAngle(0);
  const Eigen::Vector2d p(1, 2);
  EXPECT_EQ(flat.transformPoint(p, FrameGeometry::FrameToPrescan), p);
  EXPECT_EQ(log.count(Log::Error, "",
                      "FrameGeometryConvexSteered::transformPoint: geometry of opening angle 0 and depth 50 has no "
                      "prescan coordinates"),
            1u);
  // Zero steering and 20 degrees are both tried because almost unsteered fans map like convex
  // ones; the message must name the steered class in either case, hence the count of 2.
  for (double steering : {0.0, 20.0}) {
    EXPECT_EQ(makeSteered(steering).transformPoint(p, static_cast<FrameGeometry::TransformationMode>(2)), p);
  }
  EXPECT_EQ(log.count(Log::Error, "", "FrameGeometryConvexSteered::transformPoint: unknown transformation mode 2"), 2u);
}

TEST(FrameGeometryConvexSteeredTest, ConvertsRadiiAndBothAngles) {
  struct Case {
    double sx, sy, opening, steering;
  };
  // Radii scale with the vertical spacing, and the tangent of each angle with lateral over
  // vertical spacing. Equal spacing leaves the angles alone; 0.2 / 0.4 halves the tangents,
  // turning 30 degrees into about 16.10 and 20 into about 10.31.
  const Case cases[] = {{0.3, 0.3, 30, 20}, {0.2, 0.4, std::atan(std::tan(30 * degree) / 2) / degree,
                                             std::atan(std::tan(20 * degree) / 2) / degree}};
  for (const Case& c : cases) {
    FrameGeometryConvexSteered px = makeSteered(20);
    auto pixels = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixels);
    pixels->setShortRadius(10);
    pixels->setLongRadius(60);
    pixels->setOpeningAngle(30);
    pixels->setSteeringAngle(20);
    pixels->setImgDesc(frameDescriptor(100, 100, c.sx, c.sy));
    auto mm = pixels->convertTo(CoordinateSystem::Image);
    // Refers into the object owned by mm, which must stay alive while g is used.
    const FrameGeometryConvexSteered& g = *mm->asConvexSteered();
    EXPECT_NEAR(g.shortRadius(), 10 * c.sy, 1e-12);
    EXPECT_NEAR(g.longRadius(), 60 * c.sy, 1e-12);
    EXPECT_NEAR(g.openingAngle(), c.opening, 1e-12);
    EXPECT_NEAR(g.steeringAngle(), c.steering, 1e-12);
  }
  EXPECT_NEAR(std::atan(std::tan(20 * degree) / 2) / degree, 10.31, 0.005);
}

TEST(FrameGeometryConvexSteeredTest, EqualityAndSimilarity) {
  const FrameGeometryConvexSteered a = makeSteered(20);
  const FrameGeometryConvexSteered b = makeSteered(20.3);
  EXPECT_TRUE(a == makeSteered(20));
  EXPECT_FALSE(a == b);
  // The steering angles differ by 0.3, which lies between the two tolerances tried.
  EXPECT_TRUE(a.isSimilar(&b, false, 0.5));
  EXPECT_FALSE(a.isSimilar(&b, false, 0.2));
  FrameGeometryConvex convex(CoordinateSystem::Image);
  EXPECT_FALSE(a.isSimilar(&convex, true, 100));
}

TEST(FrameGeometryConvexSteeredTest, OutlineIsForDisplayOnly) {
  FrameGeometryConvexSteered g = makeSteered(20, true, {4, 5});
  const FrameGeometryConvexSteered before = g;
  FrameGeometry::Fan fan = g.createFan();
  ASSERT_EQ(fan.edges.size(), 4u);
  EXPECT_EQ(fan.edges[0].points.size(), 100u);
  EXPECT_EQ(fan.edges[1].points.size(), 100u);
  for (auto& edge : fan.edges) {
    EXPECT_FALSE(edge.verticalDrag);
    for (const auto& p : edge.points)
      EXPECT_EQ(p.z(), 0.0);
    edge.onDrag({7, 7});
  }
  ASSERT_EQ(fan.controlPoints.size(), 1u);
  // The single control point sits on the apex, not on the offset: 5 - 10 = -5 vertically.
  EXPECT_EQ(fan.controlPoints[0].position, Eigen::Vector3d(4, -5, 0));
  fan.controlPoints[0].onDrag({7, 7});
  EXPECT_TRUE(g == before);
  // The long arc ends at its right corner here, while the plain convex outline starts that arc
  // there.
  expectNear(fan.edges[1].points.back().head<2>(), g.transformPoint({1, 1}, FrameGeometry::PrescanToFrame), 1e-6);
  EXPECT_FALSE(fan.bounds.isEmpty());
}
