/*
 * Checks a curve through control points: that it meets them, that arc length and its inverse
 * agree, and that the tangent is the derivative. The spline coordinate runs from 0 to 1 over the
 * whole curve, while lengths are in the units of the points; arcLengthToSplineCoord leads from a
 * length back to a coordinate that evaluate takes. Reference values come from evaluate itself,
 * through a dense polyline or a difference quotient.
 */
#include "sdk/core/Spline.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace Velkaron;
using Eigen::Vector3d;

namespace {
/// A bent open curve with unevenly spaced points, so that spline coordinate and arc length differ.
Spline bentCurve() {
  return Spline({Vector3d(0, 0, 0), Vector3d(10, 5, 0), Vector3d(12, 30, 4), Vector3d(40, 31, -3), Vector3d(41, 60, 0)});
}

// Sums chords between evaluated points, independent of getCurveLength. A chord is never longer
// than its arc, so the sum nears the true length from below; the many steps keep the gap within
// the 1e-6 its callers allow.
double densePolylineLength(const Spline& spline, double from, double to) {
  constexpr int steps = 200000;
  double length = 0.0;
  Vector3d previous = spline.evaluate(from);
  for (int k = 1; k <= steps; ++k) {
    const Vector3d next = spline.evaluate(from + (to - from) * k / steps);
    length += (next - previous).norm();
    previous = next;
  }
  return length;
}
}  // namespace

TEST(SplineTest, PassesThroughEveryControlPoint) {
  for (const bool closed : {false, true}) {
    Spline spline = bentCurve();
    spline.setClosed(closed);
    const int n = static_cast<int>(spline.points().size());
    // Five points make four segments when open, so point i lies at i/4 and the last one at 1.
    // Closing adds a segment back to the start: point i moves to i/5, the last one to 0.8, and
    // coordinate 1 is point 0 again.
    const int segments = closed ? n : n - 1;
    for (int i = 0; i < n; ++i)
      EXPECT_LT((spline.evaluate(static_cast<double>(i) / segments) - spline.points()[i]).norm(), 1e-12) << i;
    if (closed) {
      EXPECT_LT((spline.evaluate(1.0) - spline.points()[0]).norm(), 1e-12);
    }
  }
}

TEST(SplineTest, StraightSplineIsSampledEvenlyAlongItsLength) {
  const Spline spline({Vector3d(0, 0, 0), Vector3d(100, 0, 0)});
  EXPECT_NEAR(spline.getCurveLength(0, 1), 100.0, 1e-9);
  std::vector<Vector3d> samples;
  // Both ends are among the samples, so ten of them leave nine gaps of 100/9.
  ASSERT_TRUE(spline.getUniformSamples(10, samples, 1e-10));
  ASSERT_EQ(samples.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_LT((samples[i] - Vector3d(100.0 / 9 * i, 0, 0)).norm(), 1e-8) << i;
}

TEST(SplineTest, ArcLengthMatchesADensePolylineAndInvertsExactly) {
  const Spline spline = bentCurve();
  const double length = spline.getCurveLength(0, 1);
  EXPECT_NEAR(length, densePolylineLength(spline, 0, 1), 1e-6);
  EXPECT_NEAR(spline.getCurveLength(0.2, 0.7), densePolylineLength(spline, 0.2, 0.7), 1e-6);
  // The length is signed like an integral: swapping the limits flips the sign.
  EXPECT_NEAR(spline.getCurveLength(0.7, 0.2), -spline.getCurveLength(0.2, 0.7), 1e-12);
  for (const double s : {0.0, 0.1, 7.5, length / 3, length - 1e-3, length})
    EXPECT_NEAR(spline.getCurveLength(0, spline.arcLengthToSplineCoord(s, 1e-10)), s, 1e-9) << s;
  // Lengths outside the curve are clamped to its ends instead of extrapolated.
  EXPECT_EQ(spline.arcLengthToSplineCoord(-1.0), 0.0);
  EXPECT_EQ(spline.arcLengthToSplineCoord(length + 1.0), 1.0);

  std::vector<Vector3d> samples;
  ASSERT_TRUE(spline.getUniformSamples(7, samples));
  EXPECT_LT((samples.front() - spline.points().front()).norm(), 1e-12);
  EXPECT_LT((samples.back() - spline.points().back()).norm(), 1e-9);
  for (size_t i = 1; i < samples.size(); ++i) {
    // Seven samples leave six gaps of equal arc length. The coordinates are found anew because the
    // samples hold positions only.
    const double u0 = spline.arcLengthToSplineCoord(length * (i - 1) / 6), u1 = spline.arcLengthToSplineCoord(length * i / 6);
    EXPECT_NEAR(spline.getCurveLength(u0, u1), length / 6, 1e-8);
  }
}

TEST(SplineTest, TangentIsTheDerivativeInSplineCoordinate) {
  const Spline spline = bentCurve();
  const double h = 1e-6;
  // The outermost coordinates stay h away from 0 and 1 so that u - h and u + h remain on the
  // curve.
  for (const double u : {0.0 + h, 0.1, 0.33, 0.5, 0.9, 1.0 - h}) {
    const Vector3d numeric = (spline.evaluate(u + h) - spline.evaluate(u - h)) / (2 * h);
    // The tangent is not of unit length but the change of position per unit of coordinate, hence a
    // tolerance relative to its size.
    EXPECT_LT((spline.evaluateTangent(u) - numeric).norm(), 1e-5 * numeric.norm()) << u;
  }
  // Straight two-point spline: the tangent points along it at every coordinate.
  const Spline straight({Vector3d(0, 0, 0), Vector3d(0, 0, 30)});
  for (const double u : {0.0, 0.5, 1.0})
    EXPECT_LT((straight.evaluateTangent(u).normalized() - Vector3d(0, 0, 1)).norm(), 1e-12);
}

TEST(SplineTest, DegenerateSplinesHaveDefinedAnswers) {
  // Starts with an entry so that the failed call below has something to clear.
  std::vector<Vector3d> samples{Vector3d(1, 2, 3)};
  const Spline empty;
  EXPECT_EQ(empty.getCurveLength(0, 1), 0.0);
  EXPECT_FALSE(empty.getUniformSamples(5, samples));
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(empty.evaluateTangent(0.5), Vector3d::Zero());

  const Spline single({Vector3d(4, 5, 6)});
  ASSERT_TRUE(single.getUniformSamples(3, samples));
  EXPECT_EQ(samples, std::vector<Vector3d>(3, Vector3d(4, 5, 6)));
  EXPECT_EQ(single.getCurveLength(0, 1), 0.0);
  EXPECT_EQ(single.evaluateTangent(0.3), Vector3d::Zero());
  // Asking for no samples counts as failure even when the spline has a point.
  EXPECT_FALSE(single.getUniformSamples(0, samples));

  // Repeated control points stop the curve for a moment; the arc length still inverts.
  const Spline stalled({Vector3d(0, 0, 0), Vector3d(10, 0, 0), Vector3d(10, 0, 0), Vector3d(10, 10, 0)});
  // The middle segment joins two equal points, where the speed can drop to zero and a search
  // dividing by it would break down.
  const double length = stalled.getCurveLength(0, 1);
  ASSERT_TRUE(stalled.getUniformSamples(5, samples));
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_NEAR(stalled.getCurveLength(0, stalled.arcLengthToSplineCoord(length * i / 4)), length * i / 4, 1e-9);
}
