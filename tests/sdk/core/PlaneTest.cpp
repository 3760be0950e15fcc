#include "sdk/core/Plane.h"

#include <gtest/gtest.h>

#include <vector>

using Velkaron::Geometry::Plane;

namespace {

struct PlaneDistanceCase {
  Eigen::Vector3d point;
  double distance;
};

TEST(PlaneTest, SignedDistanceIsPositiveAlongTheNormalAndScaleFree) {
  // Through (1, 2, 3), normal along +y given with length 4: normalised.
  const Plane plane(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 4, 0));
  EXPECT_EQ(plane.normal(), Eigen::Vector3d(0, 1, 0));
  const std::vector<PlaneDistanceCase> cases = {
      {{1, 2, 3}, 0.0}, {{9, 2, -7}, 0.0}, {{1, 5, 3}, 3.0}, {{0, -1, 0}, -3.0}, {{1, 12, 3}, 10.0}};
  for (const PlaneDistanceCase& c : cases)
    EXPECT_DOUBLE_EQ(plane.signedDistanceToPoint(c.point), c.distance) << c.point.transpose();
}

TEST(PlaneTest, TiltedPlaneAndZeroNormal) {
  const Plane tilted(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 1, 0));
  EXPECT_NEAR(tilted.signedDistanceToPoint(Eigen::Vector3d(1, 1, 5)), std::sqrt(2.0), 1e-12);
  const Plane degenerate(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d::Zero());
  EXPECT_EQ(degenerate.signedDistanceToPoint(Eigen::Vector3d(7, 8, 9)), 0.0);
}

}  // namespace
