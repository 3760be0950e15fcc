#include "sdk/core/Slice.h"

#include <gtest/gtest.h>

#include <stdexcept>

using Velkaron::Slice;

TEST(SliceTest, CornersGoAroundTheRectangleFromItsPose) {
  // Frame x to world x, frame y to world z, normal to world -y, centre at (10, 20, 5).
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 3>(0, 0) << 1, 0, 0, 0, 0, -1, 0, 1, 0;
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 5);
  const Slice slice(pose, 3, 2);
  EXPECT_EQ(slice.corner(0), Eigen::Vector3d(7, 20, 3));
  EXPECT_EQ(slice.corner(1), Eigen::Vector3d(13, 20, 3));
  EXPECT_EQ(slice.corner(2), Eigen::Vector3d(13, 20, 7));
  EXPECT_EQ(slice.corner(3), Eigen::Vector3d(7, 20, 7));
  EXPECT_EQ(slice.center(), Eigen::Vector3d(10, 20, 5));
  EXPECT_EQ(slice.normal(), Eigen::Vector3d(0, -1, 0));
  EXPECT_THROW(slice.corner(4), std::out_of_range);
  EXPECT_THROW(slice.corner(-1), std::out_of_range);

  Eigen::Matrix4d flat = Eigen::Matrix4d::Identity();
  flat(2, 2) = 0;
  EXPECT_EQ(Slice(flat, 1, 1).normal(), Eigen::Vector3d::Zero());
}
