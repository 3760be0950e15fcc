/*
 * Pins the rules of a 3D axis-aligned box: it starts empty, grows to cover added points and boxes,
 * counts its boundary as inside and can be emptied again.
 */
#include "sdk/core/AlignedBox.h"

#include <gtest/gtest.h>

using Velkaron::Geometry::AlignedBox;

TEST(AlignedBoxTest, StartsEmptyAndHoldsNothing) {
  AlignedBox box;
  EXPECT_TRUE(box.isEmpty());
  EXPECT_FALSE(box.contains(Eigen::Vector3d::Zero()));
  // An empty box reports the same zero extent and centre as a box around the origin alone, so
  // isEmpty is what tells the two apart.
  EXPECT_EQ(box.extent(), Eigen::Vector3d::Zero());
  EXPECT_EQ(box.center(), Eigen::Vector3d::Zero());
  EXPECT_EQ(box, AlignedBox());
}

TEST(AlignedBoxTest, GrowsWithPointsAndBoxes) {
  AlignedBox box;
  box.addPoint({1, 2, 3});
  EXPECT_FALSE(box.isEmpty());
  EXPECT_EQ(box.extent(), Eigen::Vector3d::Zero());
  EXPECT_TRUE(box.contains({1, 2, 3}));
  box.addPoint({-1, 4, 3});
  EXPECT_EQ(box.min(), Eigen::Vector3d(-1, 2, 3));
  EXPECT_EQ(box.max(), Eigen::Vector3d(1, 4, 3));
  EXPECT_EQ(box.center(), Eigen::Vector3d(0, 3, 3));
  EXPECT_DOUBLE_EQ(box.width(), 2);
  EXPECT_DOUBLE_EQ(box.height(), 2);
  EXPECT_DOUBLE_EQ(box.depth(), 0);

  box.addBox(AlignedBox());  // an empty box adds nothing
  // The larger corner is given first, so equality also shows that the constructor sorts the
  // corners.
  EXPECT_EQ(box, AlignedBox({1, 4, 3}, {-1, 2, 3}));
  box.addBox(AlignedBox({0, 0, 0}, {0.5, 0.5, 10}));
  EXPECT_EQ(box.min(), Eigen::Vector3d(-1, 0, 0));
  EXPECT_EQ(box.max(), Eigen::Vector3d(1, 4, 10));
}

TEST(AlignedBoxTest, ContainsIncludesTheBoundary) {
  const AlignedBox box({0, 0, 0}, {2, 1, 1});
  EXPECT_TRUE(box.contains({0, 0, 0}));
  EXPECT_TRUE(box.contains({2, 1, 1}));
  EXPECT_TRUE(box.contains({1, 0.5, 0}));
  EXPECT_FALSE(box.contains({2.0000001, 0.5, 0.5}));
  // There is no tolerance: even 1e-12 beyond a face is outside.
  EXPECT_FALSE(box.contains({1, -1e-12, 0.5}));
}

TEST(AlignedBoxTest, SetEmptyForgetsTheCorners) {
  AlignedBox box({0, 0, 0}, {1, 1, 1});
  box.setEmpty();
  EXPECT_TRUE(box.isEmpty());
  // Had the old corners survived, the minimum would stay at (0, 0, 0).
  box.addPoint({5, 5, 5});
  EXPECT_EQ(box.min(), Eigen::Vector3d(5, 5, 5));
}
