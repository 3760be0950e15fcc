/*
 * Evaluates a Catmull-Rom curve and measures it by arc length. locate() turns the global
 * coordinate into a segment and a local coordinate, from which four neighbouring control points
 * give position and tangent. The tangent's norm is integrated into a table of cumulative lengths;
 * lookups in either direction start from that table and integrate only within one interval. The
 * table depends on the points and on the closed flag, so it has to be rebuilt after a change to
 * either.
 */
#include "sdk/core/Spline.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Velkaron {

namespace {
/// Table intervals per segment: the speed varies smoothly within one, so a 5-point
/// Gauss-Legendre rule per interval gives the length to near double precision.
constexpr int kIntervalsPerSegment = 16;
constexpr std::array<double, 5> kGaussNodes = {-0.9061798459386640, -0.5384693101056831, 0.0,
                                               0.5384693101056831, 0.9061798459386640};
constexpr std::array<double, 5> kGaussWeights = {0.2369268850561891, 0.4786286704993665, 0.5688888888888889,
                                                 0.4786286704993665, 0.2369268850561891};
}  // namespace

Spline::Spline(std::vector<Eigen::Vector3d> points, bool closed) : m_points(std::move(points)), m_closed(closed) {
  rebuildLengthTable();
}

void Spline::setPoints(std::vector<Eigen::Vector3d> points) {
  m_points = std::move(points);
  rebuildLengthTable();
}

void Spline::setClosed(bool closed) {
  m_closed = closed;
  rebuildLengthTable();
}

int Spline::segmentCount() const {
  const int n = static_cast<int>(m_points.size());
  if (n < 2)
    return 0;
  // With two points the closed flag has no effect, here and in controlPoint(), which must agree on
  // this. Four points make 3 segments when open and 4 when closed.
  return m_closed && n > 2 ? n : n - 1;
}

const Eigen::Vector3d& Spline::controlPoint(int index) const {
  const int n = static_cast<int>(m_points.size());
  // Adding n before the second remainder makes negative indices wrap: with n = 4, index -1 gives
  // (-1 + 4) % 4 = 3. An open curve clamps instead, which repeats its end point.
  if (m_closed && n > 2)
    return m_points[((index % n) + n) % n];
  return m_points[std::clamp(index, 0, n - 1)];
}

void Spline::locate(double u, int& segment, double& s) const {
  const int segments = segmentCount();
  const double scaled = std::clamp(u, 0.0, 1.0) * segments;
  // At u = 1 the floor equals the segment count, so it is held at the last segment and s becomes
  // 1. With 4 segments, u = 0.6 gives scaled 2.4, segment 2 and s = 0.4. Callers must rule out a
  // curve without segments first, as it would give segment -1.
  segment = std::min(static_cast<int>(std::floor(scaled)), segments - 1);
  s = scaled - segment;
}

Eigen::Vector3d Spline::evaluate(double u) const {
  if (m_points.empty())
    return Eigen::Vector3d::Zero();
  if (segmentCount() == 0)
    return m_points.front();
  int i = 0;
  double s = 0.0;
  locate(u, i, s);
  const Eigen::Vector3d &p0 = controlPoint(i - 1), &p1 = controlPoint(i), &p2 = controlPoint(i + 1),
                        &p3 = controlPoint(i + 2);
  const double s2 = s * s, s3 = s2 * s;
  // At s = 0 this reduces to p1 and at s = 1 to p2, so neighbouring segments meet at their shared
  // control point.
  return 0.5 * ((2.0 * p1) + (p2 - p0) * s + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * s2 +
                (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * s3);
}

Eigen::Vector3d Spline::evaluateTangent(double u) const {
  const int segments = segmentCount();
  if (segments == 0)
    return Eigen::Vector3d::Zero();
  int i = 0;
  double s = 0.0;
  locate(u, i, s);
  const Eigen::Vector3d &p0 = controlPoint(i - 1), &p1 = controlPoint(i), &p2 = controlPoint(i + 1),
                        &p3 = controlPoint(i + 2);
  // The derivative by s of the cubic in evaluate(); the two must change together, or the arc
  // lengths no longer fit the curve.
  const Eigen::Vector3d perSegment = 0.5 * ((p2 - p0) + 2.0 * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * s +
                                            3.0 * (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * s * s);
  return perSegment * segments;  // ds/du = number of segments
}

double Spline::speed(double u) const { return evaluateTangent(u).norm(); }

double Spline::integrate(double a, double b) const {
  const double half = 0.5 * (b - a), middle = 0.5 * (a + b);
  double sum = 0.0;
  // The nodes lie in [-1, 1] and are mapped onto [a, b]. The weights add up to 2, so a constant
  // speed v gives 2v * half = v * (b - a).
  for (size_t k = 0; k < kGaussNodes.size(); ++k)
    sum += kGaussWeights[k] * speed(middle + half * kGaussNodes[k]);
  return sum * half;
}

void Spline::rebuildLengthTable() {
  // The leading 0 makes entry k the length up to u = k / intervals: 3 segments give 48 intervals
  // and 49 entries. Without segments the 0 stands alone.
  m_cumulativeLength.assign(1, 0.0);
  const int intervals = segmentCount() * kIntervalsPerSegment;
  for (int k = 0; k < intervals; ++k)
    m_cumulativeLength.push_back(m_cumulativeLength.back() +
                                 integrate(static_cast<double>(k) / intervals, static_cast<double>(k + 1) / intervals));
}

double Spline::lengthTo(double u) const {
  // A default-constructed spline has an empty table, which gives -1 here; a curve without segments
  // gives 0.
  const int intervals = static_cast<int>(m_cumulativeLength.size()) - 1;
  if (intervals <= 0)
    return 0.0;
  const double scaled = std::clamp(u, 0.0, 1.0) * intervals;
  const int k = std::min(static_cast<int>(std::floor(scaled)), intervals - 1);
  const double start = static_cast<double>(k) / intervals;
  return m_cumulativeLength[k] + integrate(start, std::clamp(u, 0.0, 1.0));
}

double Spline::getCurveLength(double from, double to) const { return lengthTo(to) - lengthTo(from); }

double Spline::arcLengthToSplineCoord(double arcLength, double tolerance) const {
  const int intervals = static_cast<int>(m_cumulativeLength.size()) - 1;
  if (intervals <= 0 || arcLength <= 0.0)
    return 0.0;
  if (arcLength >= m_cumulativeLength.back())
    return 1.0;
  // The checks above leave a length strictly between the first and last entries, so the entry
  // found is neither the first nor past the end, and k is a valid interval.
  const auto after = std::upper_bound(m_cumulativeLength.begin(), m_cumulativeLength.end(), arcLength);
  const int k = static_cast<int>(after - m_cumulativeLength.begin()) - 1;
  // Bisection: the length grows monotonically in u, even where the speed drops to zero
  // (repeated control points), which would stall a Newton step.
  double low = static_cast<double>(k) / intervals, high = static_cast<double>(k + 1) / intervals;
  // The cap is needed because neighbouring doubles in the upper half of [0, 1] lie about 1.1e-16
  // apart, so the width test alone might never end the loop.
  for (int iteration = 0; iteration < 200 && high - low > 1e-16; ++iteration) {
    const double middle = 0.5 * (low + high);
    const double length = m_cumulativeLength[k] + integrate(static_cast<double>(k) / intervals, middle);
    if (std::abs(length - arcLength) <= tolerance)
      return middle;
    (length < arcLength ? low : high) = middle;
  }
  return 0.5 * (low + high);
}

bool Spline::getUniformSamples(int count, std::vector<Eigen::Vector3d>& samples, double tolerance) const {
  samples.clear();
  if (count < 1 || m_points.empty())
    return false;
  const double length = getCurveLength(0.0, 1.0);
  samples.reserve(count);
  for (int i = 0; i < count; ++i) {
    // A single sample would divide by zero, so it takes the start. Five samples ask for 0, 0.25,
    // 0.5, 0.75 and 1 of the length.
    const double fraction = count == 1 ? 0.0 : static_cast<double>(i) / (count - 1);
    samples.push_back(evaluate(arcLengthToSplineCoord(length * fraction, tolerance)));
  }
  return true;
}

std::vector<Eigen::Vector3d> Spline::polyline(int stepsPerSegment) const {
  if (m_points.size() < 3 || stepsPerSegment < 1)
    return m_points;
  const int steps = segmentCount() * stepsPerSegment;
  std::vector<Eigen::Vector3d> curve;
  curve.reserve(steps + 1);
  for (int k = 0; k < steps; ++k)
    curve.push_back(evaluate(static_cast<double>(k) / steps));
  // The loop stops one step before the end. With 4 points and 10 steps an open curve gets 30
  // points plus its exact end point, a closed one 40 without a repeat of its start.
  if (!m_closed)
    curve.push_back(m_points.back());
  return curve;
}

}  // namespace Velkaron
