/*
 * Checks three fits on points whose answer is known beforehand: a 2D line among outliers, a circle
 * through an arc, and a 3D line through a cloud. Tables of named cases feed the parameterised
 * tests, which build or take the points, call the fit and compare its output arguments and its
 * error value. Separate tests cover input that determines no line or circle, where the outputs are
 * either reset or left alone, depending on the fit. The expected values are derived by hand from
 * how the points are made, so changing a point generator means changing the tables too.
 */
#include "sdk/core/CircleFit.h"
#include "sdk/core/LineFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace Velkaron::Geometry {
namespace LineAndCircleFitTestFile {

using Points = std::vector<Eigen::Vector2d>;

// Points on y = slope * x + 5 for x = 0..29, every `outlierEvery`-th moved 40 away.
Points noisyLine(double slope, int outlierEvery) {
  Points points;
  for (int x = 0; x < 30; ++x) {
    double y = slope * x + 5.0;
    // The test for a positive outlierEvery comes first, as it keeps 0 out of the remainder. With
    // 3, the points x = 0, 3, ..., 27 are moved: 10 of 30, which leaves 20 inliers.
    if (outlierEvery > 0 && x % outlierEvery == 0)
      y += 40.0;
    points.emplace_back(x, y);
  }
  return points;
}

struct LineCase {
  std::string name;
  Points points;
  double slope;       // expected -a / b (infinite for a vertical line)
  size_t inliers;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase. Failures then show the case name instead of raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class LineFitRansac : public testing::TestWithParam<LineCase> {};

// The moved points are far beyond the inlier distance of 4: at slope -0.5 a shift of 40 in y is 40
// / sqrt(1.25), about 35.8, across the line.
TEST_P(LineFitRansac, FindsTheLineOfTheMajority) {
  const LineCase& c = GetParam();
  Eigen::Vector3d line;
  std::vector<int> inliers;
  const double fit = fitLineRANSAC(c.points, line, inliers, 4.0);
  // The line is (a, b, c) with a unit normal (a, b), so a * x + b * y + c is a distance.
  EXPECT_NEAR(line.head<2>().norm(), 1.0, 1e-12);
  EXPECT_EQ(inliers.size(), c.inliers);
  EXPECT_LT(fit, 1e-9) << "the inliers lie on the line";
  // A vertical line has b = 0, so b is checked itself rather than divided by. In the other cases
  // the quotient -a / b is the same for either sign of the normal.
  if (std::isinf(c.slope))
    EXPECT_NEAR(line.y(), 0.0, 1e-12);
  else
    EXPECT_NEAR(-line.x() / line.y(), c.slope, 1e-9);
  // Exactly the same result for the same points.
  Eigen::Vector3d again;
  std::vector<int> againInliers;
  // Compared exactly, not within a tolerance: whatever samples the fit draws have to be the same
  // on each call.
  EXPECT_EQ(fitLineRANSAC(c.points, again, againInliers, 4.0), fit);
  EXPECT_EQ(again, line);
  EXPECT_EQ(againInliers, inliers);
}

Points verticalLine() {
  Points points;
  for (int y = 0; y < 20; ++y)
    points.emplace_back(7.0, y);
  return points;
}

INSTANTIATE_TEST_SUITE_P(Table, LineFitRansac,
                         testing::Values(LineCase{"Clean", noisyLine(2.0, 0), 2.0, 30},
                                         LineCase{"EveryThirdAnOutlier", noisyLine(-0.5, 3), -0.5, 20},
                                         LineCase{"Vertical", verticalLine(), std::numeric_limits<double>::infinity(), 20},
                                         LineCase{"TwoPoints", {{0, 0}, {2, 2}}, 1.0, 2}),
                         [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(LineFitTest, SpreadPointsGiveALargeFitValueAndTooFewNoLine) {
  Eigen::Vector3d line;
  std::vector<int> inliers;
  Points spread;
  for (int x = 0; x < 30; ++x)
    spread.emplace_back(x, (x % 3) * 3.0);  // rows 0, 3, 6: all within 4 of the middle one
  // Seen from the row y = 3 the points lie 3, 0 and 3 away, a root mean square of sqrt(6), about
  // 2.45. Being inliers does not make the value small.
  EXPECT_GT(fitLineRANSAC(spread, line, inliers, 4.0), 2.0);
  // No point, one point and two equal points fix no direction. The outputs still hold the line and
  // inliers of the spread points at first, so these checks show that they are reset and not just
  // left empty.
  for (const Points& few : {Points{}, Points{{1, 1}}, Points{{1, 1}, {1, 1}}}) {
    EXPECT_TRUE(std::isinf(fitLineRANSAC(few, line, inliers, 4.0)));
    EXPECT_EQ(line, Eigen::Vector3d::Zero());
    EXPECT_TRUE(inliers.empty());
  }
}

struct CircleCase {
  std::string name;
  Eigen::Vector2d centre;
  double radius;
  double fromDegrees, toDegrees;  // the arc the points cover
};

void PrintTo(const CircleCase& c, std::ostream* os) {
  *os << c.name;
}

class CircleFitArcs : public testing::TestWithParam<CircleCase> {};

TEST_P(CircleFitArcs, CentreAndRadiusOfAnArc) {
  const CircleCase& c = GetParam();
  Points points;
  // There are 41 points, both ends of the arc included. From 60 to 120 degrees they are 1.5
  // degrees apart, and i = 20 lies at 90.
  for (int i = 0; i <= 40; ++i) {
    const double a = (c.fromDegrees + (c.toDegrees - c.fromDegrees) * i / 40.0) * std::numbers::pi / 180.0;
    // Alternating 0.3 in and out: a residual of 0.3.
    const double r = c.radius + (i % 2 == 0 ? 0.3 : -0.3);
    points.push_back(c.centre + r * Eigen::Vector2d(std::cos(a), std::sin(a)));
  }
  // The same points are fitted without and with refinement. The unrefined result may be off by
  // 3.0, the refined one by 0.5, while the residual has to be near 0.3 in both.
  for (const bool refine : {false, true}) {
    Eigen::Vector2d centre;
    double radius = 0.0, residual = 0.0;
    bool ok = false;
    fitCircle(points, centre, radius, ok, residual, refine);
    ASSERT_TRUE(ok);
    EXPECT_NEAR((centre - c.centre).norm(), 0.0, refine ? 0.5 : 3.0);
    EXPECT_NEAR(radius, c.radius, refine ? 0.5 : 3.0);
    EXPECT_NEAR(residual, 0.3, 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CircleFitArcs,
                         testing::Values(CircleCase{"FullCircle", {3, -4}, 10, 0, 360},
                                         CircleCase{"BottomArcFarFromTheOrigin", {500, 40}, 300, 60, 120}),
                         [](const testing::TestParamInfo<CircleCase>& info) { return info.param.name; });

TEST(CircleFitTest, NoCircleThroughFewOrCollinearPoints) {
  for (const Points& points : {Points{}, Points{{0, 0}, {1, 1}}, Points{{0, 0}, {1, 1}, {2, 2}, {5, 5}}}) {
    // The outputs start with values no fit here would give, and ok starts as true, so the checks
    // tell a cleared flag from an untouched one.
    Eigen::Vector2d centre(7, 7);
    double radius = 3.0, residual = -1.0;
    bool ok = true;
    fitCircle(points, centre, radius, ok, residual, true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(centre, Eigen::Vector2d(7, 7)) << "left as it was";
    EXPECT_EQ(radius, 3.0);
    EXPECT_EQ(residual, -1.0);
  }
}

struct Line3Case {
  std::string name;
  std::vector<Eigen::Vector3d> points;
  double error;  // root mean square distance to the fitted line
  // False if the points do not span a line, as with none, one or several on one spot; the
  // direction is then the zero vector.
  bool hasDirection;
};

class LineFit3D : public testing::TestWithParam<Line3Case> {};

TEST_P(LineFit3D, GivesTheLineThroughTheCentroidAndItsErrorNeverNaN) {
  const Line3Case& c = GetParam();
  // Neither vector starts at zero, so a direction that is never written would fail the cases
  // without one.
  Eigen::Vector3d point(9, 9, 9), direction(9, 9, 9);
  const double error = fitLine(c.points, point, direction);
  // The error is the square root of the variances across the line, so rounding in the
  // eigen-decomposition (about 1e-15) shows as about 1e-8 on points exactly on a line.
  EXPECT_NEAR(error, c.error, 1e-6);
  EXPECT_EQ(!direction.isZero(), c.hasDirection);
  if (c.hasDirection) {
    EXPECT_NEAR(direction.norm(), 1.0, 1e-12);
    for (const Eigen::Vector3d& p : c.points) {
      const Eigen::Vector3d offset = p - point;
      // Subtracting the part of the offset along the unit direction leaves the distance across the
      // line. For TwoRows the centroid is (5, 0, 0) and the direction runs along x, so each point
      // is 1 away, within the bound of 2.
      EXPECT_LE((offset - offset.dot(direction) * direction).norm(), 2.0 + 1e-9);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineFit3D,
    testing::Values(Line3Case{"NoPoints", {}, 0.0, false}, Line3Case{"OnePoint", {{1, 2, 3}}, 0.0, false},
                    Line3Case{"OneSpot", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, 0.0, false},
                    Line3Case{"TwoPoints", {{0, 0, 0}, {3, 4, 0}}, 0.0, true},
                    Line3Case{"OnALine", {{1, 1, 1}, {2, 2, 2}, {5, 5, 5}, {-3, -3, -3}}, 0.0, true},
                    // Two parallel rows 2 apart along x: every point lies 1 from the middle line.
                    Line3Case{"TwoRows", {{0, 1, 0}, {10, 1, 0}, {0, -1, 0}, {10, -1, 0}}, 1.0, true}),
    [](const testing::TestParamInfo<Line3Case>& info) { return info.param.name; });

TEST(LineFit3DTest, APointThatIsNotFiniteGivesNoLine) {
  Eigen::Vector3d point, direction;
  // Infinity sets this apart from too few points, which give the error 0 with a zero direction.
  EXPECT_EQ(fitLine({{0, 0, 0}, {1, 0, 0}, {std::nan(""), 0, 0}}, point, direction), INFINITY);
  EXPECT_TRUE(point.isZero());
  EXPECT_TRUE(direction.isZero());
}

}  // namespace LineAndCircleFitTestFile
}  // namespace Velkaron::Geometry
