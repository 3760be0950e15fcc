/*
 * Checks the geometry, colour, conversion and correlation helpers against values worked out by
 * hand. The rigid fit is tested by a round trip: a known pose moves the points, and the fit has to
 * find that pose again from both sets. Much of the rest pins down the edges: zero vectors, NaN,
 * infinities, empty input and ranges of no width. Input that has no answer gives an empty result,
 * NaN or a fixed value, while arguments that contradict each other throw std::invalid_argument.
 */
#include "sdk/core/Math.h"

#include "sdk/core/CorrelationSums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

using Velkaron::Math::angleBetweenVectors;

// Counter-clockwise from the first vector to the second is positive. Opposite vectors give +pi,
// not -pi, and the last case turns a vector 0.3 past the y axis back onto it, hence -0.3.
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

// A zero vector has no direction, so the angle is defined as 0 instead of becoming NaN.
TEST(MathTest, ZeroVectorGivesZeroAngle) {
  EXPECT_EQ(angleBetweenVectors({0, 0}, {0, 1}), 0.0);
  EXPECT_EQ(angleBetweenVectors({1, 1}, {0, 0}), 0.0);
}

TEST(MathTest, TransformPointAffineIgnoresTheBottomRow) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  m.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 2;
  m.topRightCorner<3, 1>() = Eigen::Vector3d(10, 20, 30);
  m.row(3) << 7, 7, 7, 7;  // not a projective divide
  // The rows give -2 + 10 = 8, 1 + 20 = 21 and 6 + 30 = 36. A projective transform would divide
  // these by 7 * (1 + 2 + 3 + 1) = 49.
  EXPECT_EQ(Velkaron::Math::transformPointAffine(m, Eigen::Vector3d(1, 2, 3)), Eigen::Vector3d(8, 21, 36));
}

namespace {

std::vector<Eigen::Vector3d> transformed(const Eigen::Matrix4d& m, const std::vector<Eigen::Vector3d>& points) {
  std::vector<Eigen::Vector3d> out;
  for (const Eigen::Vector3d& p : points)
    out.push_back(Velkaron::Math::transformPointAffine(m, p));
  return out;
}

// The axis used below, (1, -2, 0.5), is not of unit length. rotationMatrix has to normalise it, or
// the matrix would not be a rotation and no rigid fit could match it.
Eigen::Matrix4d rigid(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Velkaron::Math::rotationMatrix(axis, angle);
  m.topRightCorner<3, 1>() = t;
  return m;
}

}  // namespace

TEST(MathTest, FitRigidTransformRecoversAPoseWithoutScaling) {
  const Eigen::Matrix4d truth = rigid(2.5, {1, -2, 0.5}, {40, -7, 12});
  // Three points already fix the pose; a plane of four and a spread cloud too.
  const std::vector<std::vector<Eigen::Vector3d>> sets = {
      {{0, 0, 0}, {10, 0, 0}, {0, 5, 0}},
      {{-10, -20, 0}, {10, -20, 0}, {10, 20, 0}, {-10, 20, 0}},
      {{1, 2, 3}, {-4, 8, 1}, {9, -3, 7}, {0, 0, -5}, {6, 6, 6}},
  };
  for (const auto& from : sets) {
    const auto fit = Velkaron::Math::fitRigidTransform(from, transformed(truth, from));
    ASSERT_TRUE(fit) << from.size() << " points";
    EXPECT_TRUE(fit->isApprox(truth, 1e-10)) << *fit;
    // A determinant of +1 rules out a mirrored solution, which would fit the flat sets just as
    // well. The extra parentheses are needed because the macro would otherwise split its arguments
    // at the comma in the template arguments.
    EXPECT_NEAR((fit->topLeftCorner<3, 3>().determinant()), 1.0, 1e-12);
  }
  // Targets twice as far apart: a rigid fit keeps its unit scale, a similarity fit would not.
  const std::vector<Eigen::Vector3d> from = sets[2];
  std::vector<Eigen::Vector3d> scaled;
  for (const Eigen::Vector3d& p : from)
    scaled.push_back(2.0 * p);
  const auto fit = Velkaron::Math::fitRigidTransform(from, scaled);
  ASSERT_TRUE(fit);
  // A similarity fit would scale by 2 and give a determinant of 2 * 2 * 2 = 8.
  EXPECT_NEAR((fit->topLeftCorner<3, 3>().determinant()), 1.0, 1e-12);
  EXPECT_TRUE((fit->topLeftCorner<3, 3>().transpose() * fit->topLeftCorner<3, 3>()).isIdentity(1e-12));
}

TEST(MathTest, FitRigidTransformRefusesUndeterminedFits) {
  using Points = std::vector<Eigen::Vector3d>;
  const Points line = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {5, 5, 5}};
  const Points spot = {{3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}};
  const Points plane = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}};
  const Points withNaN = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {std::nan(""), 10, 0}};
  // Points on one line leave the turn about that line open, and points on one spot leave every
  // turn open. It does not matter which side is degenerate, so the spot is tried as source and as
  // target.
  EXPECT_FALSE(Velkaron::Math::fitRigidTransform(line, line));
  EXPECT_FALSE(Velkaron::Math::fitRigidTransform(spot, plane));
  EXPECT_FALSE(Velkaron::Math::fitRigidTransform(plane, spot));
  EXPECT_FALSE(Velkaron::Math::fitRigidTransform(plane, withNaN));
  EXPECT_FALSE(Velkaron::Math::fitRigidTransform(Points(plane.begin(), plane.begin() + 2), Points(plane.begin(), plane.begin() + 2)));
  // Four points against three cannot be paired. That is a wrong call rather than an undetermined
  // fit, so it throws instead of returning an empty result.
  EXPECT_THROW(Velkaron::Math::fitRigidTransform(plane, Points(3)), std::invalid_argument);
}

TEST(MathTest, ScalarsBecomeColoursFromBlueOverGreenToRed) {
  using Velkaron::Math::convertScalarsToColors;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Between the stops the colours blend linearly: 0.25 is halfway from blue to green, (0, 0.5,
  // 0.5). Values outside the range, infinities included, take the colour of the nearer end, and
  // NaN becomes grey so that it cannot pass for a value.
  const std::vector<double> scalars{0.0, 0.25, 0.5, 0.75, 1.0, -3.0, 7.0, nan, inf, -inf};
  const std::vector<Eigen::Vector3d> expected{{0, 0, 1},   {0, 0.5, 0.5}, {0, 1, 0}, {0.5, 0.5, 0},   {1, 0, 0},
                                              {0, 0, 1},   {1, 0, 0},     {0.5, 0.5, 0.5},
                                              {1, 0, 0},   {0, 0, 1}};
  const auto colors = convertScalarsToColors(scalars, 0.0, 1.0);
  ASSERT_EQ(colors.size(), scalars.size());
  for (size_t i = 0; i < scalars.size(); ++i)
    EXPECT_TRUE(colors[i].isApprox(expected[i], 1e-12)) << i << ": " << colors[i].transpose();
  // Another range scales the same way; a range of one value splits at it.
  EXPECT_TRUE(convertScalarsToColors({15.0}, 10.0, 20.0)[0].isApprox(Eigen::Vector3d(0, 1, 0)));
  // With equal ends there is no width to divide by: values up to 2 are blue and values above it
  // red.
  const auto flat = convertScalarsToColors({1.0, 2.0, 3.0}, 2.0, 2.0);
  EXPECT_EQ(flat[0], Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(flat[1], Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(flat[2], Eigen::Vector3d(1, 0, 0));
  EXPECT_TRUE(convertScalarsToColors({}, 0.0, 1.0).empty());
  // A range that runs backwards or has a NaN end is refused.
  EXPECT_THROW(convertScalarsToColors({1.0}, 1.0, 0.0), std::invalid_argument);
  EXPECT_THROW(convertScalarsToColors({1.0}, nan, 1.0), std::invalid_argument);
}

// Byte conversion of simulated frames: clamped, rounded, and a NaN never turns into garbage.
TEST(MathTest, CastClampRoundClampsRoundsAndMapsNaNToZero) {
  using Velkaron::Math::castClampRound;
  struct Case {
    double value;
    int expected;
  };
  // Halves round up here, so 127.5 gives 128, and 254.6 rounds to 255 without passing the limit.
  for (const Case& c : {Case{-3.0, 0}, Case{0.49, 0}, Case{0.5, 1}, Case{127.5, 128}, Case{254.6, 255},
                        Case{1e9, 255}, Case{-INFINITY, 0}, Case{INFINITY, 255}, Case{NAN, 0}})
    EXPECT_EQ(castClampRound<unsigned char>(c.value), c.expected) << c.value;
  EXPECT_EQ(castClampRound<short>(-40000.0), -32768);
  // Halves round away from zero, so a negative half goes down to -3.
  EXPECT_EQ(castClampRound<int>(-2.5), -3);
  // A value too large for float becomes the largest finite float, not infinity.
  EXPECT_FLOAT_EQ(castClampRound<float>(1e300), std::numeric_limits<float>::max());
}

TEST(MathTest, CorrelationFromSumsIsPearsonAndNoNumberWithoutSpread) {
  const auto correlation = [](const std::vector<double>& a, const std::vector<double>& b) {
    Velkaron::CorrelationSums sums;
    // Both sides have to be equally long, as b is read at the indices of a.
    for (size_t i = 0; i < a.size(); ++i)
      sums.add(a[i], b[i]);
    return sums.correlation();
  };
  EXPECT_NEAR(correlation({1, 2, 3}, {10, 20, 30}), 1.0, 1e-12);
  EXPECT_NEAR(correlation({1, 2, 3}, {3, 2, 1}), -1.0, 1e-12);
  // The deviations are (-1, 0, 1) and (0, -1, 1). Their products sum to 1 and their squares to 2
  // each, so the result is 1 / sqrt(2 * 2) = 0.5.
  EXPECT_NEAR(correlation({1, 2, 3}, {2, 1, 3}), 0.5, 1e-12);
  // A large offset leaves the result as it is; constant sides, one pair and none give NaN.
  EXPECT_NEAR(correlation({1e6 + 1, 1e6 + 2, 1e6 + 3}, {2, 1, 3}), 0.5, 1e-12);
  EXPECT_TRUE(std::isnan(correlation({4, 4, 4}, {1, 2, 3})));
  // The squares sum to 3e12 here, and the spread still has to come out as none rather than as a
  // rounding remainder.
  EXPECT_TRUE(std::isnan(correlation({1e6, 1e6, 1e6}, {1, 2, 3})));
  EXPECT_TRUE(std::isnan(correlation({1}, {2})));
  EXPECT_TRUE(std::isnan(correlation({}, {})));
}
