/*
 * Checks two pieces of 2D geometry: the intersection of axis-aligned rectangles, by a table of
 * cases tried in both argument orders, and a line shape built from points that turns image
 * positions into distances along and across the line.
 */
#include "sdk/core/AlignedRectangle2D.h"
#include "sdk/core/Line2DReferenceShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace Velkaron;
using Geometry::AlignedRectangle2D;

TEST(AlignedRectangle2D, IntersectionTable) {
  struct Case {
    AlignedRectangle2D a, b;
    bool meets;
    double area;
  };
  const AlignedRectangle2D box({0, 0}, {4, 2});
  // In the first case the overlap spans x from 2 to 4 and y from 1 to 2, so its area is 2 * 1 = 2.
  // A shared edge counts as meeting with area 0, while a gap gives no result at all.
  const Case cases[] = {
      {box, AlignedRectangle2D({2, 1}, {6, 5}), true, 2.0},   // overlapping corner
      {box, AlignedRectangle2D({1, 0.5}, {2, 1}), true, 0.5},  // inside
      {box, AlignedRectangle2D({4, 0}, {5, 2}), true, 0.0},   // touching edge
      {box, AlignedRectangle2D({4.5, 0}, {5, 2}), false, 0.0},
      {box, AlignedRectangle2D({0, 3}, {4, 5}), false, 0.0},
  };
  for (const Case& c : cases) {
    for (const auto& result : {Geometry::intersection(c.a, c.b), Geometry::intersection(c.b, c.a)}) {
      ASSERT_EQ(result.has_value(), c.meets) << c.b.min().transpose();
      // The assertion above also passes when no result was expected, so presence is tested before
      // the area is read.
      if (result) {
        EXPECT_DOUBLE_EQ(result->area(), c.area);
      }
    }
  }
  // Corners given in any order.
  const AlignedRectangle2D swapped({4, 2}, {0, 0});
  EXPECT_EQ(swapped, box);
  EXPECT_DOUBLE_EQ(swapped.width(), 4.0);
  EXPECT_DOUBLE_EQ(swapped.height(), 2.0);
}

TEST(Line2DReferenceShape, SignedOffsetPositiveBelowARowLine) {
  // Points along a slightly tilted line y = 50 + 0.1 x, given right to left.
  std::vector<Eigen::Vector2d> points;
  for (int x = 40; x >= 0; --x)
    points.emplace_back(x, 50 + 0.1 * x);
  const Seg::Line2DReferenceShape line(points);
  // The points run from x = 40 down to 0, yet the direction has to point towards growing x;
  // otherwise the sign of the offset would depend on the order of the points.
  EXPECT_GT(line.direction().x(), 0.0);
  // Length of the direction (1, 0.1). The line is at y = 52 for x = 20, so a vertical gap of 3 is
  // a perpendicular distance of 3 / norm.
  const double norm = std::sqrt(1.0 + 0.01);
  const Eigen::Vector3d below = line.toReference({20, 55, 0});
  const Eigen::Vector3d above = line.toReference({20, 45, 0});
  EXPECT_NEAR(below.y(), 3.0 / norm, 1e-9);  // 3 rows below the line at x = 20
  EXPECT_NEAR(above.y(), -7.0 / norm, 1e-9);
  EXPECT_NEAR(line.toReference({20, 52, 0}).y(), 0.0, 1e-9);
  // Ten columns cover 10 * norm along the line. Taking a difference keeps the check independent of
  // where the shape puts its origin.
  EXPECT_NEAR(line.toReference({30, 53, 0}).x() - line.toReference({20, 52, 0}).x(), 10.0 * norm, 1e-9);
  EXPECT_EQ(below.z(), 0.0);

  // Coinciding points, or none, give no direction, so construction is refused.
  EXPECT_THROW(Seg::Line2DReferenceShape({{1, 1}, {1, 1}}), std::invalid_argument);
  EXPECT_THROW(Seg::Line2DReferenceShape({}), std::invalid_argument);
}
