#include "sdk/core/Math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using Velkaron::Math::angleBetweenVectors;

TEST(MathTest, AngleBetweenVectorsIsSignedAndIgnoresLength) {
  struct Case {
    Eigen::Vector2d from, to;
    double expected;
  };
  const double pi = std::numbers::pi;
  const Case cases[] = {
      {{1, 0}, {0, 1}, pi / 2},
      {{0, 1}, {1, 0}, -pi / 2},
      {{1, 0}, {3, 3}, pi / 4},
      {{2, 0}, {-1, 0}, pi},
      {{0, 1}, {0, 5}, 0.0},
      {{-std::sin(0.3), std::cos(0.3)}, {0, 1}, -0.3},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(angleBetweenVectors(c.from, c.to), c.expected, 1e-15) << c.from.transpose() << " -> " << c.to.transpose();
}

TEST(MathTest, ZeroVectorGivesZeroAngle) {
  EXPECT_EQ(angleBetweenVectors({0, 0}, {0, 1}), 0.0);
  EXPECT_EQ(angleBetweenVectors({1, 1}, {0, 0}), 0.0);
}

TEST(MathTest, TransformPointAffineIgnoresTheBottomRow) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  m.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 2;
  m.topRightCorner<3, 1>() = Eigen::Vector3d(10, 20, 30);
  m.row(3) << 7, 7, 7, 7;  // not a projective divide
  EXPECT_EQ(Velkaron::Math::transformPointAffine(m, Eigen::Vector3d(1, 2, 3)), Eigen::Vector3d(8, 21, 36));
}
