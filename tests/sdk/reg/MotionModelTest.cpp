/*
 * Tests a motion model that gives each frame a pose interpolated from a few control points, each
 * with three translations and three Euler angles. Frames lie evenly on positions from 0 to 1, and
 * each of the six values follows its own spline through the points. The model is checked forwards,
 * from parameters to poses, and backwards, where fit() has to find the parameters, and on request
 * the inner positions, from given poses. The number of points has to be set before their
 * positions, because changing it spaces them evenly again.
 */
#include "sdk/reg/MotionModel.h"

#include "sdk/core/Pose.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

namespace Velkaron {
namespace {

// The polynomial of degree count - 1 through (positions, values), evaluated at x. A spline
// through up to four points has no inner knots, so it is this polynomial.
double lagrangeThrough(const std::vector<double>& positions, const std::vector<double>& values, double x) {
  // Each weight is 1 at its own position and 0 at the others, so the sum meets every value. With
  // positions 0 and 1, x = 0.25 gives the weights 0.75 and 0.25. Equal positions would divide by
  // zero.
  double sum = 0.0;
  for (size_t k = 0; k < positions.size(); ++k) {
    double weight = 1.0;
    for (size_t m = 0; m < positions.size(); ++m)
      if (m != k)
        weight *= (x - positions[m]) / (positions[k] - positions[m]);
    sum += weight * values[k];
  }
  return sum;
}

// Six pose values per control point whose every value differs.
std::vector<double> distinctControlValues(int points) {
  // Value c of point k lands at index 6 * k + c. The first three stay within 4 mm and the angles
  // within 6 degrees, so different angles cannot describe the same turn.
  std::vector<double> values;
  for (int k = 0; k < points; ++k)
    for (int c = 0; c < 6; ++c)
      values.push_back(std::sin(1.3 * k + 0.7 * c) * (c < 3 ? 4.0 : 6.0));
  return values;
}

struct SplineCase {
  std::string name;
  std::vector<double> positions;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// the struct. It makes failure messages show the name.
void PrintTo(const SplineCase& c, std::ostream* os) { *os << c.name; }

class MotionModelSplineTest : public ::testing::TestWithParam<SplineCase> {};

TEST_P(MotionModelSplineTest, ValuesFollowThePolynomial) {
  const std::vector<double>& positions = GetParam().positions;
  const int points = static_cast<int>(positions.size());
  // 21 frames make 20 steps, which puts frame j at position j / 20.
  const int frames = 21;
  MotionModel model(frames);
  // Set before the positions, since a list whose length differs from this number is refused.
  model.numberOfControlPoints = points;
  model.setControlPointPositions(positions);
  const std::vector<double> values = distinctControlValues(points);
  const std::vector<Eigen::Matrix4d> poses = model.applyParameters(static_cast<int>(values.size()), values.data());
  ASSERT_EQ(poses.size(), static_cast<size_t>(frames));
  for (int j = 0; j < frames; ++j) {
    std::vector<double> expected(6);
    for (int c = 0; c < 6; ++c) {
      std::vector<double> column;
      for (int k = 0; k < points; ++k)
        column.push_back(values[static_cast<size_t>(6 * k + c)]);
      // The six values are interpolated one by one, and only the result becomes a matrix. Blending
      // the matrices themselves would give a different motion.
      expected[static_cast<size_t>(c)] = lagrangeThrough(positions, column, j / 20.0);
    }
    EXPECT_TRUE(Velkaron::Test::matricesNear(poses[static_cast<size_t>(j)], Pose::eulerToMat(expected), 1e-9)) << "frame " << j;
  }
}

// Two, three and four points give polynomials of degree 1, 2 and 3. The uneven places make sure
// that the positions are used and not just their number.
INSTANTIATE_TEST_SUITE_P(Points, MotionModelSplineTest,
                         ::testing::Values(SplineCase{"TwoLinear", {0.0, 1.0}}, SplineCase{"ThreeQuadratic", {0.0, 0.3, 1.0}},
                                           SplineCase{"FourCubicEven", {0.0, 1.0 / 3, 2.0 / 3, 1.0}},
                                           SplineCase{"FourCubicMoved", {0.0, 0.2, 0.45, 1.0}}),
                         [](const auto& info) { return info.param.name; });

TEST(MotionModelTest, ManyPointsAreMetExactlyAtTheirFrames) {
  // Seven points on 31 frames: every control point sits on a frame (positions k / 6).
  MotionModel model(31);
  model.numberOfControlPoints = 7;
  const std::vector<double> values = distinctControlValues(7);
  const std::vector<Eigen::Matrix4d> poses = model.applyParameters(static_cast<int>(values.size()), values.data());
  // Beyond four points the spline is no longer a single polynomial, so only the points are
  // compared. Point k lies on frame 5 * k, as 5 * k / 30 = k / 6.
  for (int k = 0; k < 7; ++k) {
    const std::vector<double> own(values.begin() + 6 * k, values.begin() + 6 * k + 6);
    EXPECT_TRUE(Velkaron::Test::matricesNear(poses[static_cast<size_t>(5 * k)], Pose::eulerToMat(own), 1e-9)) << "point " << k;
  }
}

TEST(MotionModelTest, OuterPointsWithoutParametersHoldTheIdentity) {
  MotionModel model(11);
  int changes = 0;
  model.numberOfControlPoints.signalValueChanged.connect([&](const int&) { ++changes; });
  model.numberOfControlPoints = 4;
  model.numberOfControlPoints = 4;
  // Assigning the number it already has raises no signal, so two assignments count as one change.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(model.numberOfParameters(), 24);
  model.firstPointHasParameters = false;
  model.lastPointHasParameters = false;
  // Two of the four points remain, with six values each.
  EXPECT_EQ(model.numberOfParameters(), 12);
  // Only the first inner point's values are given: the second counts as 0.
  const std::vector<double> inner = {1, 2, 3, 4, 5, 6};
  const std::vector<Eigen::Matrix4d> poses = model.applyParameters(6, inner.data());
  EXPECT_TRUE(Velkaron::Test::matricesNear(poses.front(), Eigen::Matrix4d::Identity()));
  EXPECT_TRUE(Velkaron::Test::matricesNear(poses.back(), Eigen::Matrix4d::Identity()));
  // The parameters come back at full length, with the values that were not given filled in as 0.
  EXPECT_EQ(model.parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
  // A changed count spaces the points evenly again.
  model.setControlPointPositions({0.0, 0.1, 0.2, 1.0});
  model.numberOfControlPoints = 3;
  EXPECT_EQ(model.controlPointPositions(), (std::vector<double>{0.0, 0.5, 1.0}));
}

TEST(MotionModelTest, RefusesPositionsThatCannotPlaceThePoints) {
  MotionModel model(5);
  model.numberOfControlPoints = 3;
  // In order: too few positions, a repeated one, a descending pair, one below 0 and one above 1.
  for (const std::vector<double>& bad : std::vector<std::vector<double>>{
           {0.0, 1.0}, {0.0, 0.5, 0.5}, {0.0, 0.7, 0.3}, {-0.1, 0.5, 1.0}, {0.0, 0.5, 1.2}})
    EXPECT_THROW(model.setControlPointPositions(bad), std::invalid_argument);
  // Four poses cannot be matched to the model's five frames.
  EXPECT_THROW(model.fit(std::vector<Eigen::Matrix4d>(4, Eigen::Matrix4d::Identity()), false), std::invalid_argument);
}

// Samples the poses from a separate model, so they can be represented exactly and the model under
// test knows nothing of the values behind them.
std::vector<Eigen::Matrix4d> posesFromModel(const std::vector<double>& positions, const std::vector<double>& values,
                                            int frames) {
  MotionModel source(frames);
  source.numberOfControlPoints = static_cast<int>(positions.size());
  source.setControlPointPositions(positions);
  return source.applyParameters(static_cast<int>(values.size()), values.data());
}

TEST(MotionModelTest, FitRecoversTheParametersOfAMotionItCanRepresent) {
  const std::vector<double> values = distinctControlValues(5);
  const std::vector<Eigen::Matrix4d> poses = posesFromModel({0.0, 0.25, 0.5, 0.75, 1.0}, values, 41);
  MotionModel model(41);
  model.numberOfControlPoints = 5;
  // The points keep their even places, which are those the poses were made with. The 41 frames
  // then determine all 5 * 6 = 30 values, so fit() has to return the very same numbers.
  model.fit(poses, false);
  ASSERT_EQ(model.parameters().size(), values.size());
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_NEAR(model.parameters()[i], values[i], 1e-9) << "entry " << i;
  EXPECT_LT(model.fitError(poses), 1e-18);
}

TEST(MotionModelTest, OptimizingMovesInnerPointsTowardsTheMotion) {
  // Poses from points placed unevenly; a fit with even points leaves an error that moving
  // the inner points removes.
  // (Up to four points give one polynomial whatever their places: six are needed here.)
  const std::vector<double> truePositions = {0.0, 0.17, 0.42, 0.57, 0.83, 1.0};
  std::vector<double> values = distinctControlValues(6);
  const std::vector<Eigen::Matrix4d> poses = posesFromModel(truePositions, values, 61);
  MotionModel even(61), moved(61);
  for (MotionModel* model : {&even, &moved})
    model->numberOfControlPoints = 6;
  // Both models get the same poses and number of points; only the second argument differs, so any
  // gain comes from moving the inner points.
  even.fit(poses, false);
  moved.fit(poses, true);
  EXPECT_GT(even.fitError(poses), 1e-2);
  // Measured against the even fit, the error has to shrink at least a million times.
  EXPECT_LT(moved.fitError(poses), 1e-6 * even.fitError(poses));
  // The outer points stay exactly at 0 and 1, so the span still covers every frame.
  EXPECT_EQ(moved.controlPointPositions().front(), 0.0);
  EXPECT_EQ(moved.controlPointPositions().back(), 1.0);
  // Other places may explain the poses as well; they stay ordered inside the span.
  for (size_t k = 1; k < 6; ++k)
    EXPECT_GT(moved.controlPointPositions()[k], moved.controlPointPositions()[k - 1]) << "point " << k;
}

}  // namespace
}  // namespace Velkaron
