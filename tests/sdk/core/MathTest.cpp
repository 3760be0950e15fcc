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
