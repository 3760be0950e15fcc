/*
 * Checks a fan shape with a flat top and a bottom that ranges from a straight line to an arc,
 * against values worked out by hand. makeSector builds it from two radii, an opening angle and a
 * bottom curvature; the tests then read corners and depth, probe containment, map points and drag
 * handles. The radii are measured from an apex that lies one short radius behind the offset. Drag
 * handlers change the geometry in place, so tests that need the start state copy it or read its
 * corners first.
 */
#include "sdk/core/Log.h"
#include "us/geometry/FrameGeometrySector.h"

#include "GeometryTestSupport.h"
#include "tests/us/geometry/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

// r and R are the short and long radius, and R is the distance from the apex to the bottom
// corners. The angle a is in degrees from the axis to one side, so the whole fan opens by 2a. k is
// the bottom curvature, from 0 for straight to 1 for an arc around the apex. The offset is the
// middle of the flat top.
FrameGeometrySector makeSector(double r, double R, double a, double k, bool topDown = true, Eigen::Vector2d offset = {0, 0}) {
  FrameGeometrySector g(CoordinateSystem::Image);
  g.setOffset(offset);
  g.setShortRadius(r);
  g.setLongRadius(R);
  g.setOpeningAngle(a);
  g.setBottomCurvature(k);
  g.setTopDown(topDown);
  g.setImgDesc(frameDescriptor(400, 400));  // unit spacing: a drag displacement is a local one
  return g;
}

}  // namespace

TEST(FrameGeometrySectorTest, ShapeOfTheWorkedExample) {
  // The apex is 10 above the offset. The top corners sit 10 * tan 30 = 5.7735 from the axis; the
  // bottom corners are 100 * sin 30 = 50 across and 100 * cos 30 - 10 = 76.6025 down.
  FrameGeometrySector g = makeSector(10, 100, 30, 0);
  expectNear(g.apex(), {0, -10});
  const double cornerY = 100 * std::cos(30 * degree) - 10;
  expectNear(controlPoint(g, TopLeft), {-10 * std::tan(30 * degree), 0});
  expectNear(controlPoint(g, TopRight), {5.7735, 0}, 1e-4);
  expectNear(controlPoint(g, BottomLeft), {-50, cornerY});
  expectNear(controlPoint(g, BottomRight), {50, 76.6025}, 1e-4);
  EXPECT_NEAR(g.depth(), cornerY, 1e-12);
  EXPECT_TRUE(g.contains({0, 76.6}));
  EXPECT_FALSE(g.contains({0, 76.61}));

  // The bottom now lies on the circle of radius 100 around the apex, so the depth on the axis
  // grows from 76.6025 to 100 - 10 = 90.
  g.setBottomCurvature(1);
  EXPECT_NEAR(g.depth(), 90, 1e-12) << "an arc of radius R around the apex";
  EXPECT_TRUE(g.contains({0, 89.999}));
  EXPECT_FALSE(g.contains({0, 90.001}));
  expectNear(controlPoint(g, BottomCentre), {0, 90});
}

TEST(FrameGeometrySectorTest, ContainmentOnTheBoundaries) {
  const FrameGeometrySector straight = makeSector(10, 100, 30, 0);
  const double cornerY = -10 + 100 * std::cos(30 * degree);
  struct Case {
    const FrameGeometrySector* g;
    Eigen::Vector2d p;
    bool inside;
  };
  const FrameGeometrySector curved = makeSector(10, 100, 30, 0.5);
  const FrameGeometrySector wide = makeSector(10, 100, 45, 0);
  // In the left edge row the point is 25 * sqrt(3) below the apex, where the edge is 25 * sqrt(3)
  // * tan 30 = 25 from the axis, so 25.001 misses by 0.001. In the 45-degree sector, (-20, 10) is
  // 20 below the apex and 20 across, exactly on the edge, and counts as inside.
  const Case cases[] = {
      {&straight, {0, 0}, true},                  // the flat top line
      {&straight, {5.7, 0}, true},
      {&straight, {0, -1e-9}, false},             // beyond the top
      {&straight, {0, cornerY}, false},           // on the straight bottom: outside
      {&straight, {45, cornerY - 1e-6}, true},
      {&straight, {-25.001, -10 + 25 * std::sqrt(3.0)}, false},  // just beside the left edge
      {&wide, {-20, 10}, true},  // exactly on the left edge of a 45-degree sector
      {&wide, {20, 10}, true},
      {&curved, {0, curved.depth() - 1e-9}, true},  // on the curved bottom: inside
      {&curved, {0, curved.depth() + 1e-9}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.g->contains(c.p), c.inside) << c.p.transpose();
}

TEST(FrameGeometrySectorTest, MappingRoundTripsAndBottomUpMirrors) {
  for (double k : {0.0, 0.5, 1.0}) {
    const FrameGeometrySector down = makeSector(10, 100, 30, k, true, {3, 7});
    const FrameGeometrySector up = makeSector(10, 100, 30, k, false, {3, 7});
    for (double u = 0; u <= 1.0; u += 0.25)
      for (double v = 0; v <= 1.0; v += 0.25) {
        const Eigen::Vector2d uv(u, v);
        const Eigen::Vector2d p = down.transformPoint(uv, FrameGeometry::PrescanToFrame);
        expectNear(down.transformPoint(p, FrameGeometry::FrameToPrescan), uv);
        // Bottom-up reflects about the horizontal line through the offset, y = 7, so y becomes 14
        // - y and x stays.
        const Eigen::Vector2d mirrored(p.x(), 2 * 7 - p.y());
        expectNear(up.transformPoint(uv, FrameGeometry::PrescanToFrame), mirrored);
        expectNear(up.transformPoint(mirrored, FrameGeometry::FrameToPrescan), uv);
        // The probes keep u within 0.1 to 0.9 and v within 0.05 to 0.95, because rounding in the
        // mirrored coordinates could flip the answer for a point on the top or side lines. Both
        // geometries have to agree, whether the probe is inside or not.
        const Eigen::Vector2d probe = down.transformPoint({0.1 + 0.8 * u, 0.05 + 0.9 * v}, FrameGeometry::PrescanToFrame);
        EXPECT_EQ(down.contains(probe), up.contains({probe.x(), 14 - probe.y()}));
      }
  }
  // v = 0 lies on the flat top, and every scan line is depth() long beyond it.
  const FrameGeometrySector g = makeSector(10, 100, 30, 0);
  // This is the top-left corner, 10 / cos 30 = 11.547 from the apex. If scan lines started on a
  // circle of radius 10 instead, y would be 10 * cos 30 - 10 = -1.34, above the top.
  EXPECT_NEAR(g.transformPoint({0, 0}, FrameGeometry::PrescanToFrame).y(), 0, 1e-12);
}

// The outermost scan line starts 10 / cos 30 = 11.547 from the apex and ends at the bottom corner,
// 100 away, so it is 88.453 long. The fit picks the curvature that gives the central line the same
// length, which makes 88.453 the depth.
TEST(FrameGeometrySectorTest, FitForUniformScanLines) {
  FrameGeometrySector g = makeSector(10, 100, 30, 0);
  const double k = g.fitBottomCurvatureToUniformScanlines();
  EXPECT_EQ(k, g.bottomCurvature());
  EXPECT_NEAR(g.depth(), 100 - 10 / std::cos(30 * degree), 1e-9);
  EXPECT_NEAR(g.depth(), 88.453, 0.0005);
  // The ends of the central and the outermost scan lines lie on the bottom arc.
  for (const double u : {0.0, 0.5, 1.0}) {
    // A step of 1e-7 towards the apex has to be inside and the same step away from it outside.
    // That pins the end to the arc without testing a point exactly on it.
    const Eigen::Vector2d end = g.transformPoint({u, 1}, FrameGeometry::PrescanToFrame);
    EXPECT_TRUE(g.contains(end + (g.apex() - end).normalized() * 1e-7)) << u;
    EXPECT_FALSE(g.contains(end - (g.apex() - end).normalized() * 1e-7)) << u;
  }
}

// With an opening angle of 0 the width and the chord of the bottom arc vanish, so a division by
// either needs a way out. The depth becomes 100 - 10 = 90, mapping to prescan returns its input,
// the fit keeps the curvature, and both log an error.
TEST(FrameGeometrySectorTest, ASectorWithoutOpeningStaysFinite) {
  Log::Capture log;
  FrameGeometrySector g = makeSector(10, 100, 0, 0.5);
  EXPECT_NEAR(g.depth(), 90, 1e-12) << "the straight bottom is the limit of the arc";
  EXPECT_TRUE(g.contains({0, 50})) << "the fan is the axis itself";
  EXPECT_FALSE(g.contains({1e-9, 50}));
  // allFinite catches NaN as well as infinity, the two results a division by the zero width could
  // leave in the outline.
  for (const auto& edge : g.createFan().edges)
    for (const auto& p : edge.points)
      EXPECT_TRUE(p.allFinite());
  const Eigen::Vector2d p(1, 2);
  EXPECT_EQ(g.transformPoint(p, FrameGeometry::FrameToPrescan), p);
  EXPECT_EQ(log.count(Log::Error, "",
                      "FrameGeometrySector::transformPoint: geometry of opening angle 0 and depth 90 has no prescan "
                      "coordinates"),
            1u);
  EXPECT_EQ(g.fitBottomCurvatureToUniformScanlines(), 0.5);
  EXPECT_EQ(log.count(Log::Error, "", "FrameGeometrySector::fitBottomCurvatureToUniformScanlines: sector of opening "
                                       "angle 0 and long radius 100 has no bottom arc; curvature kept"),
            1u);
  // The copy is taken after the failed fit; side and curvature drags then have to leave the closed
  // sector exactly as it is.
  const FrameGeometrySector before = g;
  g.onBottomCurvatureChanged({0, 5});
  g.onLeftEdgeChanged({-4, 0});
  g.onRightEdgeChanged({4, 0});
  EXPECT_TRUE(g == before);
  EXPECT_EQ(g.transformPoint(p, static_cast<FrameGeometry::TransformationMode>(3)), p);
  EXPECT_EQ(log.count(Log::Error, "", "FrameGeometrySector::transformPoint: unknown transformation mode 3"), 1u);
}

// The long radius has to absorb the change, since the short radius and the angle are kept. With a
// straight bottom, depth 50 means R * cos 30 - 10 = 50, so R becomes 60 / cos 30, about 69.28.
TEST(FrameGeometrySectorTest, SetDepthKeepsShapeAndAngle) {
  for (double k : {0.0, 0.5}) {
    FrameGeometrySector g = makeSector(10, 100, 30, k);
    g.setDepth(50);
    EXPECT_NEAR(g.depth(), 50, 1e-12);
    EXPECT_EQ(g.shortRadius(), 10);
    EXPECT_EQ(g.openingAngle(), 30);
  }
}

TEST(FrameGeometrySectorTest, ConversionEqualityAndSimilarity) {
  FrameGeometrySector px(CoordinateSystem::Pixels);
  px.setOffset({50, 20});
  px.setShortRadius(20);
  px.setLongRadius(120);
  px.setOpeningAngle(45);
  px.setBottomCurvature(0.5);
  px.setImgDesc(frameDescriptor(100, 200, 0.25, 0.5));
  auto mm = px.convertTo(CoordinateSystem::Image);
  const FrameGeometrySector& s = *mm->asSector();
  // Radii scale with the y spacing: 20 * 0.5 = 10 and 120 * 0.5 = 60.
  EXPECT_EQ(s.shortRadius(), 10);
  EXPECT_EQ(s.longRadius(), 60);
  // Unequal spacings change the angle too, because its tangent is a ratio of x to y: tan 45 * 0.25
  // / 0.5 = 0.5, so 45 degrees become about 26.57.
  EXPECT_NEAR(s.openingAngle(), std::atan(0.5) / degree, 1e-12);
  EXPECT_EQ(s.bottomCurvature(), 0.5);
  EXPECT_FALSE(px.isSimilar(&s, true, 1000)) << "no conversion in isSimilar";
  FrameGeometrySector other = px;
  other.setBottomCurvature(0.6);
  EXPECT_FALSE(px == other);
  // The extra 1e-12 leaves room for rounding in the difference between 0.6 and 0.5.
  EXPECT_TRUE(px.isSimilar(&other, false, 0.1 + 1e-12));
  FrameGeometrySector noDesc(CoordinateSystem::Image);
  // The second geometry is in another system and has no descriptor to convert with, so equality
  // answers false instead of throwing.
  EXPECT_FALSE(px == noDesc);
}

TEST(FrameGeometrySectorTest, EdgeDrags) {
  // r 10, R 100, a 30 degrees, straight bottom, offset (0, 0), top-down.
  {
    FrameGeometrySector g = makeSector(10, 100, 30, 0);
    const Eigen::Vector2d apex = g.apex();
    // Moving the top by 5 adds 5 to both the short radius and the offset, which keeps the apex at
    // (0, -10) and the side lines where they were.
    g.onTopEdgeChanged({0, 5});
    EXPECT_EQ(g.shortRadius(), 15);
    EXPECT_EQ(g.offset(), Eigen::Vector2d(0, 5));
    expectNear(g.apex(), apex);
    g.onTopEdgeChanged({0, -15});  // r would be 0
    // The short radius would be 95 and the top corners 95 / cos 30 = 109.7 from the apex, past the
    // long radius of 100, so the drag is refused.
    g.onTopEdgeChanged({0, 80});   // r / cos a would reach R
    EXPECT_EQ(g.shortRadius(), 15);
  }
  {
    FrameGeometrySector g = makeSector(10, 100, 30, 0);
    g.onBottomEdgeChanged({0, -20});
    EXPECT_EQ(g.longRadius(), 80);
    g.onBottomEdgeChanged({0, -200});  // clipped to 0, not beyond the top corners
    EXPECT_EQ(g.longRadius(), 80);
  }
  for (const bool right : {false, true}) {
    FrameGeometrySector g = makeSector(10, 100, 30, 0, true, {5, 0});
    const FanHandle movedTop = right ? TopRight : TopLeft, fixedTop = right ? TopLeft : TopRight;
    const FanHandle movedBottom = right ? BottomRight : BottomLeft, fixedBottom = right ? BottomLeft : BottomRight;
    const Eigen::Vector2d mt = controlPoint(g, movedTop), ft = controlPoint(g, fixedTop);
    const Eigen::Vector2d mb = controlPoint(g, movedBottom), fb = controlPoint(g, fixedBottom);
    // The side moves parallel to itself, with half the step going to the offset and the rest to
    // the radii. On the right, the top half width goes from 5.7735 to 7.2735, so r is 7.2735 / tan
    // 30 = 12.598. The bottom half width goes from 50 to 51.5, so R is 51.5 / sin 30 = 103.
    g.onSideEdgeChanged({3, 0}, right);
    expectNear(controlPoint(g, movedTop), mt + Eigen::Vector2d(3, 0));
    expectNear(controlPoint(g, movedBottom), mb + Eigen::Vector2d(3, 0));
    expectNear(controlPoint(g, fixedTop), ft);
    expectNear(controlPoint(g, fixedBottom), fb);
    EXPECT_EQ(g.openingAngle(), 30);
  }
  {
    FrameGeometrySector g = makeSector(10, 100, 30, 0);
    const FrameGeometrySector before = g;
    // The top is 2 * 5.7735 = 11.547 wide, so a step of 20 would carry the left side past the
    // right one.
    g.onLeftEdgeChanged({20, 0});  // the top would get a negative width
    EXPECT_TRUE(g == before);
  }
}

TEST(FrameGeometrySectorTest, VertexDragsMoveOneCornerAndKeepTheOther) {
  struct Case {
    FanHandle moved, fixed;
    bool topDown;
    Eigen::Vector2d d;
  };
  // In the bottom-up rows a negative y leads deeper into the fan, so (-2, -3) is the mirror image
  // of the first row's drag.
  const Case cases[] = {
      {TopLeft, BottomLeft, true, {-2, 3}},     {TopRight, BottomRight, true, {2, 3}},
      {TopLeft, BottomLeft, false, {-2, -3}},   {BottomLeft, TopLeft, true, {-6, 4}},
      {BottomRight, TopRight, true, {6, 4}},    {BottomRight, TopRight, false, {5, -2}},
  };
  for (const Case& c : cases) {
    FrameGeometrySector g = makeSector(20, 100, 30, 0, c.topDown, {10, 20});
    const Eigen::Vector2d moved = controlPoint(g, c.moved);
    const Eigen::Vector2d fixed = controlPoint(g, c.fixed);
    g.createFan().controlPoints.at(c.moved).onDrag(c.d);
    // The two corners of a side fix its angle. In the first row the side runs 38.453 across and
    // 66.6025 down before the drag, and 36.453 across and 63.6025 down after it, so the angle
    // falls from 30 to about 29.82.
    EXPECT_NE(g.openingAngle(), 30);
    expectNear(controlPoint(g, c.moved), moved + c.d);
    expectNear(controlPoint(g, c.fixed), fixed);
  }
}

TEST(FrameGeometrySectorTest, DragsNeverLeaveTheirRanges) {
  Log::Capture log;
  // The grid reaches three times the short radius in both directions, far more than the shape can
  // follow. Geometries are rebuilt for each displacement so that one result does not become the
  // next start.
  for (double dx = -60; dx <= 60; dx += 7.5)
    for (double dy = -60; dy <= 60; dy += 7.5) {
      FrameGeometrySector g = makeSector(20, 100, 30, 0.5);
      g.onTopVertexChanged({dx, dy});
      // The angle has to stay strictly between 15 and 90 degrees, while the curvature below may
      // reach both 0 and 1.
      EXPECT_GT(g.openingAngle(), 15);
      EXPECT_LT(g.openingAngle(), 90);
      FrameGeometrySector h = makeSector(20, 100, 30, 0.5);
      h.onBottomLeftChanged({dx, dy});
      EXPECT_GT(h.openingAngle(), 15);
      EXPECT_LT(h.openingAngle(), 90);
      FrameGeometrySector k = makeSector(20, 100, 30, 0.5);
      k.onBottomCurvatureChanged({dx, dy});
      EXPECT_GE(k.bottomCurvature(), 0);
      EXPECT_LE(k.bottomCurvature(), 1);
    }
  // The bottom-centre handle moves the deepest point of the arc with the mouse.
  FrameGeometrySector g = makeSector(20, 100, 30, 0.5);
  const double deepest = controlPoint(g, BottomCentre).y();
  g.onBottomCurvatureChanged({0, 2});
  EXPECT_NEAR(controlPoint(g, BottomCentre).y(), deepest + 2, 1e-9);

  // A side parallel to the axis has no angle.
  log.clear();
  // With angle 0 the left side is vertical, and a purely vertical drag keeps it so. The side then
  // spans no width to compute an angle from, so each drag warns once and changes nothing.
  FrameGeometrySector flat = makeSector(20, 100, 0, 0);
  const FrameGeometrySector before = flat;
  flat.onTopVertexChanged({0, 4});
  flat.onBottomLeftChanged({0, 4});
  EXPECT_TRUE(flat == before);
  EXPECT_EQ(log.count(Log::Warning, "FrameGeometrySector", "Can't compute angle for zero width"), 2u);
}
