#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron {

/// A smooth curve through 3D control points: a uniform Catmull-Rom spline, which passes
/// through every control point and whose tangent at a point is half the chord between its
/// neighbours. At the ends of an open spline the end point stands in for the missing
/// neighbour; a closed spline wraps around and its last segment returns to the first point.
///
/// The spline coordinate u runs from 0 (first control point) to 1 (the last point, or the
/// first again when closed); the n − 1 segments of an open spline (n of a closed one) each take
/// an equal share of it. Arc lengths are in the units of the points (millimetres in the
/// plug-in). A spline without points has length 0 and no samples; one with a single point is
/// that point everywhere.
class VELKARON_CORE_EXPORT Spline {
public:
  Spline() = default;
  explicit Spline(std::vector<Eigen::Vector3d> points, bool closed = false);

  const std::vector<Eigen::Vector3d>& points() const { return m_points; }
  void setPoints(std::vector<Eigen::Vector3d> points);
  bool closed() const { return m_closed; }
  void setClosed(bool closed);

  /// The point at spline coordinate u (clamped to [0, 1]); the origin for an empty spline.
  Eigen::Vector3d evaluate(double u) const;
  /// The derivative dP/du at u (clamped to [0, 1]), not normalised: its length is the speed
  /// at which the curve moves per unit of u. Zero for fewer than two points.
  Eigen::Vector3d evaluateTangent(double u) const;

  /// The arc length of the curve between the spline coordinates `from` and `to` (each clamped
  /// to [0, 1]); negative when `to` lies before `from`.
  double getCurveLength(double from = 0.0, double to = 1.0) const;
  /// The spline coordinate at which the arc length from the start reaches `arcLength` (clamped
  /// to the curve's length), to within `tolerance` of arc length.
  double arcLengthToSplineCoord(double arcLength, double tolerance = 1e-10) const;
  /// `count` points evenly spaced in arc length from the start to the end of the curve (a single
  /// point: the start). A spline with one control point gives `count` copies of it. Returns false,
  /// leaving `samples` empty, for a spline without points or a count below 1.
  bool getUniformSamples(int count, std::vector<Eigen::Vector3d>& samples, double tolerance = 1e-10) const;

  /// The curve as a polyline with `stepsPerSegment` straight pieces per segment, for drawing.
  /// Fewer than three points give the points themselves (a dot or a straight line).
  std::vector<Eigen::Vector3d> polyline(int stepsPerSegment) const;

private:
  int segmentCount() const;
  const Eigen::Vector3d& controlPoint(int index) const;
  /// The segment holding u and the local coordinate s in [0, 1] within it.
  void locate(double u, int& segment, double& s) const;
  double speed(double u) const;
  /// Arc length from u = a to u = b (a ≤ b, both in one table interval) by Gauss-Legendre.
  double integrate(double a, double b) const;
  /// Arc length from the start of the curve to u.
  double lengthTo(double u) const;
  void rebuildLengthTable();

  std::vector<Eigen::Vector3d> m_points;
  bool m_closed = false;
  /// Arc length from the start to each of the evenly spaced table coordinates.
  std::vector<double> m_cumulativeLength;
};

}  // namespace Velkaron
