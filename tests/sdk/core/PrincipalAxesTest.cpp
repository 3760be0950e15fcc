/*
 * Checks the fit of a centroid and three perpendicular axes to a set of points, and the direction
 * of largest spread of a 2 x 2 scatter matrix. Both are tested on data built from known directions
 * and variances, which must come back in order of falling variance. As an axis has no natural
 * sign, directions are compared by the size of their dot product.
 */
#include "sdk/core/PrincipalAxes.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

using Velkaron::Geometry::fitAxesPCA;

TEST(PrincipalAxesTest, FindsCentroidAxesAndVariances) {
  // Points spread along (1, 1, 0)/sqrt(2) at distances -2..2 (variance 2) and along z at
  // +-0.5 (variance 0.25), centred on (1, 2, 3).
  const Eigen::Vector3d c(1, 2, 3);
  const Eigen::Vector3d u = Eigen::Vector3d(1, 1, 0).normalized();
  std::vector<Eigen::Vector3d> points;
  // Ten points. Along u the squares sum to 2 * (4 + 1 + 0 + 1 + 4) = 20, and 20 / 10 = 2: the
  // variance divides by the number of points; by one less it would be 2.22.
  for (int i = -2; i <= 2; ++i)
    for (double z : {-0.5, 0.5})
      points.push_back(c + i * u + Eigen::Vector3d(0, 0, z));

  Eigen::Vector3d centroid;
  std::array<Eigen::Vector3d, 3> axes;
  Eigen::Vector3d values;
  fitAxesPCA(points, centroid, axes, &values);
  EXPECT_LT((centroid - c).norm(), 1e-12);
  EXPECT_NEAR(std::abs(axes[0].dot(u)), 1.0, 1e-12);
  EXPECT_NEAR(std::abs(axes[1].z()), 1.0, 1e-12);
  EXPECT_NEAR(values(0), 2.0, 1e-12);
  EXPECT_NEAR(values(1), 0.25, 1e-12);
  // The points lie in the plane of u and z, so nothing is left for the third axis.
  EXPECT_NEAR(values(2), 0.0, 1e-12);
  for (const auto& a : axes)
    EXPECT_NEAR(a.norm(), 1.0, 1e-12);
  EXPECT_NEAR(axes[0].cross(axes[1]).dot(axes[2]), 1.0, 1e-12) << "right-handed";
}

TEST(PrincipalAxesTest, NoPointsGiveTheWorldAxes) {
  // The outputs start with other values, so an early return that left them unset would show.
  Eigen::Vector3d centroid(9, 9, 9);
  std::array<Eigen::Vector3d, 3> axes;
  Eigen::Vector3d values(1, 1, 1);
  fitAxesPCA({}, centroid, axes, &values);
  EXPECT_EQ(centroid, Eigen::Vector3d::Zero());
  EXPECT_EQ(axes[0], Eigen::Vector3d::UnitX());
  EXPECT_EQ(axes[2], Eigen::Vector3d::UnitZ());
  EXPECT_EQ(values, Eigen::Vector3d::Zero());

  // The variances are optional. A single point has no spread but is still its own centroid.
  fitAxesPCA({Eigen::Vector3d(1, 2, 3)}, centroid, axes);
  EXPECT_EQ(centroid, Eigen::Vector3d(1, 2, 3));
}

// The direction of largest spread of 2 x 2 scatters built from known eigenvectors: along the
// axes, across them either way, nearly isotropic, and a flat spread with no spread across.
TEST(PrincipalAxesTest, PrincipalDirectionOfTwoByTwoScatters) {
  const double pi = std::acos(-1.0);
  for (double angle : {0.0, pi / 2, pi / 6, -pi / 3, 0.7, -1e-9})
    for (const auto& [along, across] : {std::pair{4.0, 1.0}, std::pair{1.0 + 1e-6, 1.0}, std::pair{2.5, 0.0}}) {
      const Eigen::Vector2d direction(std::cos(angle), std::sin(angle));
      const Eigen::Vector2d normal(-direction.y(), direction.x());
      // The sum of the two outer products has the eigenvalue along for direction and across for
      // normal, so the expected answer is known without solving anything.
      const Eigen::Matrix2d scatter = along * direction * direction.transpose() + across * normal * normal.transpose();
      const Eigen::Vector2d found = Velkaron::Geometry::principalDirection(scatter);
      EXPECT_NEAR(found.norm(), 1.0, 1e-12);
      // Of the two opposite unit vectors the one with x not negative is returned; without such a
      // rule the sign could flip between nearly equal inputs.
      EXPECT_GE(found.x(), 0.0);
      EXPECT_NEAR(std::abs(found.dot(direction)), 1.0, 1e-9) << "angle " << angle << ", spread " << along << " / " << across;
    }
  // Equal spread in every direction leaves no largest one; the x axis is the agreed answer.
  EXPECT_EQ(Velkaron::Geometry::principalDirection(Eigen::Matrix2d::Identity()), Eigen::Vector2d(1, 0));
}
