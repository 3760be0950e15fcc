/*
 * Checks interpolation between two poses against a reference computed another way: the position
 * moves on a straight line while the rotation turns at an even rate about one axis. Position and
 * rotation may have separate fractions, a negative rotation fraction meaning the same as the
 * position's. The parameterised test compares both conventions with the reference; the remaining
 * tests cover the exact ends and the choice of the shorter turn.
 */
#include "sdk/core/Pose.h"

#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <ostream>
#include <string>
#include <vector>

namespace Velkaron {
namespace {

using Convention = Pose::TransformationConvention;

// The rotation part of the way from ra to rb, computed by angle-axis of the relative rotation
// (the slerp of the shorter way, without quaternions).
Eigen::Matrix3d angleAxisPartOfTheWay(const Eigen::Matrix3d& ra, const Eigen::Matrix3d& rb, double fraction) {
  // The relative rotation is expressed in ra's frame. Eigen returns its angle between 0 and pi,
  // which is what makes this the shorter way.
  const Eigen::AngleAxisd relative(Eigen::Matrix3d(ra.transpose() * rb));
  // Only the angle is scaled, the axis stays: fraction 0 gives ra, 1 gives rb, and above 1 the
  // turn goes on past rb.
  return ra * Eigen::AngleAxisd(fraction * relative.angle(), relative.axis()).toRotationMatrix();
}

Eigen::Matrix4d expectedBetween(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double t, double r) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = angleAxisPartOfTheWay(a.topLeftCorner<3, 3>(), b.topLeftCorner<3, 3>(), r);
  m.topRightCorner<3, 1>() = a.topRightCorner<3, 1>() + t * (b.topRightCorner<3, 1>() - a.topRightCorner<3, 1>());
  return m;
}

struct InterpolationCase {
  std::string name;
  double t;
  double rotationFraction;  // negative: the same as t
};

// GoogleTest finds this by argument type and shows the case's name in messages instead of the
// bytes of the struct.
void PrintTo(const InterpolationCase& c, std::ostream* os) { *os << c.name; }

class PoseInterpolationTest : public ::testing::TestWithParam<InterpolationCase> {};

TEST_P(PoseInterpolationTest, LinearMoveAndSlerp) {
  const InterpolationCase& c = GetParam();
  const Eigen::Matrix4d a = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, -20, 30));
  const Eigen::Matrix4d b = Pose::eulerToMat(Eigen::Vector3d(-7, 12, 40), Eigen::Vector3d(-35, 15, 80));
  // The reference knows no negative fraction, so it is resolved here; interpolate gets the raw
  // value and has to resolve it itself.
  const double r = c.rotationFraction < 0 ? c.t : c.rotationFraction;
  EXPECT_TRUE(Velkaron::Test::matricesNear(Pose::interpolate(Convention::SecondToFirst, a, b, c.t, c.rotationFraction),
                                 expectedBetween(a, b, c.t, r), 1e-12));
  // The other convention interpolates the inverses: the same motion seen from the other frame.
  EXPECT_TRUE(Velkaron::Test::matricesNear(Pose::interpolate(Convention::FirstToSecond, a, b, c.t, c.rotationFraction),
                                 expectedBetween(a.inverse(), b.inverse(), c.t, r).inverse(), 1e-12));
}

// A rotation fraction of 0 moves half way with a's rotation kept, t = 0 with fraction 1 takes b's
// rotation at a's position, and 1.5 extrapolates past b. The names become part of the test names,
// so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Fractions, PoseInterpolationTest,
                         ::testing::Values(InterpolationCase{"Quarter", 0.25, -1.0}, InterpolationCase{"Half", 0.5, -1.0},
                                           InterpolationCase{"NinetyPercent", 0.9, -1.0},
                                           InterpolationCase{"HalfKeepingStartTurn", 0.5, 0.0},
                                           InterpolationCase{"OnlyTheTurn", 0.0, 1.0},
                                           InterpolationCase{"Beyond", 1.5, -1.0}),
                         [](const auto& info) { return info.param.name; });

TEST(PoseInterpolationEndsTest, GivesTheEndsExactlyInBothConventions) {
  const Eigen::Matrix4d a = Pose::eulerToMat(Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(33, 44, 55));
  const Eigen::Matrix4d b = Pose::eulerToMat(Eigen::Vector3d(5, 6, 7), Eigen::Vector3d(-12, 8, 170));
  for (Convention convention : {Convention::FirstToSecond, Convention::SecondToFirst}) {
    // Compared without tolerance: the ends must be the given matrices bit for bit in value, which
    // a trip through inverses or an angle would not ensure.
    EXPECT_EQ(Pose::interpolate(convention, a, b, 0.0, -1.0), a);
    EXPECT_EQ(Pose::interpolate(convention, a, b, 1.0, -1.0), b);
    // An explicit rotation fraction of 1 has to reach the same exact end as the negative one
    // above.
    EXPECT_EQ(Pose::interpolate(convention, a, b, 1.0, 1.0), b);
  }
}

TEST(PoseInterpolationEndsTest, TurnsTheShorterWay) {
  // 170 and -170 degrees about z lie 20 degrees apart through 180, not 340 through 0.
  const Eigen::Matrix4d a = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 170));
  const Eigen::Matrix4d b = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, -170));
  // Half of the 20 degrees is 10, and 170 + 10 = 180. Half of the long way would give 0.
  const Eigen::Matrix4d half = Pose::interpolate(Convention::SecondToFirst, a, b, 0.5);
  EXPECT_TRUE(Velkaron::Test::matricesNear(half, Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 180)), 1e-12));
}

}  // namespace
}  // namespace Velkaron
