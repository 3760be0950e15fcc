/*
 * Checks planes built from a point and a normal, or from the four coefficients of a plane
 * equation, and then the meeting of two such planes. Expected distances come from planes simple
 * enough to work out by hand. Where the result is tilted, points that must lie on the plane are
 * put back into it and their distance must vanish. Zero normals and parallel or coinciding planes
 * are covered as cases with a defined answer.
 */
#include "sdk/core/Plane.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <vector>

using Velkaron::Geometry::Plane;
using Velkaron::Geometry::PlaneIntersection;
using Velkaron::Geometry::intersection;

namespace {

struct PlaneDistanceCase {
  Eigen::Vector3d point;
  double distance;
};

TEST(PlaneTest, SignedDistanceIsPositiveAlongTheNormalAndScaleFree) {
  // Through (1, 2, 3), normal along +y given with length 4: normalised.
  const Plane plane(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 4, 0));
  EXPECT_EQ(plane.normal(), Eigen::Vector3d(0, 1, 0));
  // The second point differs from the plane's own point only in x and z, so it is still on the
  // plane. (0, -1, 0) gives -1 - 2 = -3. Without the normalisation (1, 5, 3) would give 12 instead
  // of 3.
  const std::vector<PlaneDistanceCase> cases = {
      {{1, 2, 3}, 0.0}, {{9, 2, -7}, 0.0}, {{1, 5, 3}, 3.0}, {{0, -1, 0}, -3.0}, {{1, 12, 3}, 10.0}};
  for (const PlaneDistanceCase& c : cases)
    EXPECT_DOUBLE_EQ(plane.signedDistanceToPoint(c.point), c.distance) << c.point.transpose();
}

TEST(PlaneTest, TiltedPlaneAndZeroNormal) {
  const Plane tilted(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 1, 0));
  // (1, 1, 5) projected on (1, 1, 0)/sqrt(2) is 2/sqrt(2) = sqrt(2); the 5 runs within the plane
  // and adds nothing.
  EXPECT_NEAR(tilted.signedDistanceToPoint(Eigen::Vector3d(1, 1, 5)), std::sqrt(2.0), 1e-12);
  // A zero normal has no direction to normalise: the distance must come out as 0, not as the NaN
  // of a division by zero length.
  const Plane degenerate(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d::Zero());
  EXPECT_EQ(degenerate.signedDistanceToPoint(Eigen::Vector3d(7, 8, 9)), 0.0);
}

TEST(PlaneTest, ComputerVisionNormalFormGivesThePlaneOfTheEquation) {
  // 2x + 0y + 0z - 6 = 0: the plane x = 3, its nearest point to the origin (3, 0, 0).
  const Plane plane = Plane::fromComputerVisionNormalForm(Eigen::Vector4d(2, 0, 0, -6));
  EXPECT_TRUE(plane.point().isApprox(Eigen::Vector3d(3, 0, 0)));
  EXPECT_EQ(plane.normal(), Eigen::Vector3d(1, 0, 0));
  // The third row of a world-to-image matrix: the image plane z = 0 of that image in the world.
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 0).normalized()).toRotationMatrix();
  pose.topRightCorner<3, 1>() = Eigen::Vector3d(5, -2, 7);
  // pose takes image points to the world, so its inverse is what yields an image z from a world
  // point.
  const Plane image = Plane::fromComputerVisionNormalForm(pose.inverse().row(2).transpose());
  for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, -3, 0)}) {
    const Eigen::Vector3d world = (pose * p.homogeneous()).head<3>();
    EXPECT_NEAR(image.signedDistanceToPoint(world), 0.0, 1e-12);
  }
  // No point satisfies 0 = -1, so there is no plane to return; a zero normal marks that.
  EXPECT_EQ(Plane::fromComputerVisionNormalForm(Eigen::Vector4d(0, 0, 0, 1)).normal(), Eigen::Vector3d::Zero());
}

TEST(PlaneTest, TwoPlanesMeetInALineOrAreParallelOrEqual) {
  const Plane x3(Eigen::Vector3d(3, 0, 0), Eigen::Vector3d(1, 0, 0));
  const Plane y2(Eigen::Vector3d(0, 2, 0), Eigen::Vector3d(0, -1, 0));
  const PlaneIntersection line = intersection(x3, y2);
  ASSERT_EQ(line.kind, PlaneIntersection::LineOfIntersection);
  // Any z would lie on this line, so the expected 0 also pins which of its points is returned.
  EXPECT_TRUE(line.line->point.isApprox(Eigen::Vector3d(3, 2, 0)));
  // A line has no preferred sense, so the direction may be +z or -z.
  EXPECT_NEAR(std::abs(line.line->direction.z()), 1.0, 1e-12);

  const Plane tilted(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(1, 1, 1));
  const PlaneIntersection cut = intersection(tilted, x3);
  ASSERT_TRUE(cut.line.has_value());
  for (double s : {-50.0, 0.0, 7.0}) {
    const Eigen::Vector3d p = cut.line->point + s * cut.line->direction;
    EXPECT_NEAR(tilted.signedDistanceToPoint(p), 0.0, 1e-9);
    EXPECT_NEAR(x3.signedDistanceToPoint(p), 0.0, 1e-9);
  }

  // The normal is opposite to that of x3 and twice as long: neither sign nor length may hide that
  // the planes are parallel.
  const Plane x5(Eigen::Vector3d(5, 9, 9), Eigen::Vector3d(-2, 0, 0));
  EXPECT_EQ(intersection(x3, x5).kind, PlaneIntersection::Parallel);
  EXPECT_FALSE(intersection(x3, x5).line.has_value());
  // Another point of x = 3 with the normal reversed. Equal means the same set of points, not the
  // same point and normal.
  const Plane sameAsX3(Eigen::Vector3d(3, 7, -1), Eigen::Vector3d(-1, 0, 0));
  EXPECT_EQ(intersection(x3, sameAsX3).kind, PlaneIntersection::Equal);
}

}  // namespace
