/*
 * Checks the geometry of a slice, a rectangle placed in space by a 4x4 pose and two half extents:
 * its corners and normal, where a segment crosses its plane, the axis nearest its normal, and the
 * poses of the anatomical planes. The poses are simple enough to work out the expected coordinates
 * by hand. A pose whose third column is zero comes back in three tests as the slice without a
 * normal.
 */
#include "sdk/core/Slice.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <stdexcept>

using Velkaron::Slice;

TEST(SliceTest, CornersGoAroundTheRectangleFromItsPose) {
  // Frame x to world x, frame y to world z, normal to world -y, centre at (10, 20, 5).
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // Eigen fills the block row by row, so the frame axes are its columns: x is (1, 0, 0), y is (0,
  // 0, 1) and the normal is (0, -1, 0).
  pose.block<3, 3>(0, 0) << 1, 0, 0, 0, 0, -1, 0, 1, 0;
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 5);
  // The sizes are half extents: corner 0 is the centre minus 3 along x and 2 along y, (10 - 3, 20,
  // 5 - 2) = (7, 20, 3).
  const Slice slice(pose, 3, 2);
  EXPECT_EQ(slice.corner(0), Eigen::Vector3d(7, 20, 3));
  EXPECT_EQ(slice.corner(1), Eigen::Vector3d(13, 20, 3));
  EXPECT_EQ(slice.corner(2), Eigen::Vector3d(13, 20, 7));
  EXPECT_EQ(slice.corner(3), Eigen::Vector3d(7, 20, 7));
  EXPECT_EQ(slice.center(), Eigen::Vector3d(10, 20, 5));
  EXPECT_EQ(slice.normal(), Eigen::Vector3d(0, -1, 0));
  EXPECT_THROW(slice.corner(4), std::out_of_range);
  EXPECT_THROW(slice.corner(-1), std::out_of_range);

  // Clearing this one entry makes the whole third column zero. The normal must then be exactly
  // zero, not the NaN that dividing by its length would give.
  Eigen::Matrix4d flat = Eigen::Matrix4d::Identity();
  flat(2, 2) = 0;
  EXPECT_EQ(Slice(flat, 1, 1).normal(), Eigen::Vector3d::Zero());
}

TEST(SliceTest, IntersectFindsWhereASegmentCrossesThePlane) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose(2, 3) = 2.0;  // the plane z = 2
  const Slice slice(pose, 1, 1);
  Eigen::Vector3d p(-9, -9, -9);
  double t = -1;

  // Crossing far outside the rectangle still counts: the plane is unbounded.
  ASSERT_TRUE(slice.intersect({50, 0, 0}, {50, 0, 8}, p, t));
  // t is the fraction of the way from the first end to the second: z climbs from 0 to 8 and meets
  // 2 after 2/8. The next segment falls from 8 to 0, so t is (8 - 2)/8 and y is 0.75 * 4 = 3.
  EXPECT_DOUBLE_EQ(t, 0.25);
  EXPECT_EQ(p, Eigen::Vector3d(50, 0, 2));
  ASSERT_TRUE(slice.intersect({0, 0, 8}, {0, 4, 0}, p, t));
  EXPECT_DOUBLE_EQ(t, 0.75);
  EXPECT_TRUE(p.isApprox(Eigen::Vector3d(0, 3, 2)));

  // An end on the plane is the crossing itself, exactly.
  ASSERT_TRUE(slice.intersect({0.1, 0.2, 2}, {5, 5, 7}, p, t));
  // Compared without tolerance on purpose: interpolating with 0.1 and 0.2 could be off in the last
  // bits.
  EXPECT_EQ(t, 0.0);
  EXPECT_EQ(p, Eigen::Vector3d(0.1, 0.2, 2));
  ASSERT_TRUE(slice.intersect({5, 5, 7}, {0.1, 0.2, 2}, p, t));
  EXPECT_EQ(t, 1.0);
  EXPECT_EQ(p, Eigen::Vector3d(0.1, 0.2, 2));

  // Both ends on one side, a segment lying in the plane, a slice without normal: nothing,
  // and the outputs stay as they were.
  p = Eigen::Vector3d(-9, -9, -9);
  // The successful calls above overwrote both outputs, so they need known values again before the
  // test can tell that a failed call leaves them alone.
  t = -1;
  EXPECT_FALSE(slice.intersect({0, 0, 3}, {1, 1, 5}, p, t));
  EXPECT_FALSE(slice.intersect({0, 0, 1}, {1, 1, -5}, p, t));
  EXPECT_FALSE(slice.intersect({0, 0, 2}, {1, 1, 2}, p, t));
  Eigen::Matrix4d flat = Eigen::Matrix4d::Identity();
  flat(2, 2) = 0;
  EXPECT_FALSE(Slice(flat, 1, 1).intersect({0, 0, -1}, {0, 0, 1}, p, t));
  EXPECT_EQ(p, Eigen::Vector3d(-9, -9, -9));
  EXPECT_EQ(t, -1);
}

TEST(SliceTest, AxisClosestIsTheLargestComponentOfTheNormal) {
  const auto tilted = [](double degrees, const Eigen::Vector3d& axis) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // Turning about x by an angle takes the normal from (0, 0, 1) to (0, -sin, cos), so y
    // overtakes z beyond 45 degrees.
    pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * EIGEN_PI / 180.0, axis).toRotationMatrix();
    return Slice(pose, 1, 1);
  };
  EXPECT_EQ(tilted(0, Eigen::Vector3d::UnitX()).axisClosest(), 2);
  EXPECT_EQ(tilted(40, Eigen::Vector3d::UnitX()).axisClosest(), 2);   // normal (0, -0.64, 0.77)
  EXPECT_EQ(tilted(-60, Eigen::Vector3d::UnitX()).axisClosest(), 1);  // normal (0, 0.87, 0.5)
  EXPECT_EQ(tilted(100, Eigen::Vector3d::UnitY()).axisClosest(), 0);  // normal (0.98, 0, -0.17)
  Eigen::Matrix4d flat = Eigen::Matrix4d::Identity();
  flat(2, 2) = 0;
  EXPECT_EQ(Slice(flat, 1, 1).axisClosest(), 2) << "no normal";
}

TEST(SliceTest, AnatomicalPlanesAreRightHandedWithTheirNormalAlongOneAxis) {
  struct PlaneCase {
    Slice::AnatomicalPlane plane;
    Eigen::Vector3d x, y, normal;
  };
  const PlaneCase cases[] = {
    {Slice::Axial, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    {Slice::Sagittal, {0, 1, 0}, {0, 0, -1}, {-1, 0, 0}},
    {Slice::Coronal, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
  };
  for (const PlaneCase& c : cases) {
    const Slice slice(c.plane);
    EXPECT_EQ(Eigen::Vector3d(slice.pose().block<3, 1>(0, 0)), c.x) << c.plane;
    EXPECT_EQ(Eigen::Vector3d(slice.pose().block<3, 1>(0, 1)), c.y) << c.plane;
    EXPECT_EQ(slice.normal(), c.normal) << c.plane;
    // A determinant of +1 rules out a mirrored frame, which unit axes alone would not: the normal
    // has to be x cross y, as in (0, 1, 0) x (0, 0, -1) = (-1, 0, 0) for the sagittal plane.
    const Eigen::Matrix3d rotation = slice.pose().block<3, 3>(0, 0);
    EXPECT_NEAR(rotation.determinant(), 1.0, 1e-12) << c.plane;
    EXPECT_EQ(slice.center(), Eigen::Vector3d::Zero());
    EXPECT_EQ(slice.halfWidth(), 100.0);
  }
  EXPECT_EQ(Slice::planePose(7), Eigen::Matrix4d::Identity()) << "unknown planes are axial";
}
