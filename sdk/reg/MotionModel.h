#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron {

/// A smooth rigid motion over a span of frames, given by control points.
///
/// Each control point sits at a position in [0, 1] along the span (frame j of n lies at
/// j / (n - 1)) and holds six pose values (tx, ty, tz, rx, ry, rz in the units of `Pose`).
/// Each of the six values runs along the span on a spline through the control points: cubic
/// from four points on, of degree count - 1 below that; one point gives a constant. The pose
/// of a frame is `Pose::eulerToMat` of its six values, so a frame at a control point's
/// position has exactly that point's pose.
///
/// The first and the last control point carry parameters only while their setting is on;
/// otherwise they hold the identity (all six values 0) and the parameter list skips them. The
/// parameter list holds six values per carrying control point, in control-point order.
///
/// Positions are evenly spaced (0, 1 / (count - 1), ..., 1) until set; a change of the count
/// makes them even again. Euler values are interpolated as numbers: motions whose angles
/// cross +-180 degrees between control points take the long way round.
class VELKARON_REG_EXPORT MotionModel : public Configurable {
public:
  /// A model for `numFrames` frames (at least 0) with two control points, both carrying parameters.
  explicit MotionModel(int numFrames);

  int numFrames() const { return m_numFrames; }

  /// Number of control points ("numberOfControlPoints", at least 0); the parameter emits its
  /// change signal when the value changes.
  Parameter<int> numberOfControlPoints{"numberOfControlPoints", 2, this};
  /// Whether the first control point carries parameters ("firstPointHasParameters").
  Parameter<bool> firstPointHasParameters{"firstPointHasParameters", true, this};
  /// Whether the last control point carries parameters ("lastPointHasParameters").
  Parameter<bool> lastPointHasParameters{"lastPointHasParameters", true, this};

  /// Positions of the control points in [0, 1], ascending.
  const std::vector<double>& controlPointPositions() const { return m_positions; }
  /// Sets the positions: one per control point, strictly ascending, inside [0, 1]; throws
  /// std::invalid_argument otherwise.
  void setControlPointPositions(const std::vector<double>& positions);

  /// Six times the number of control points that carry parameters.
  int numberOfParameters() const;
  /// The parameters of the last `applyParameters` or `fit`.
  const std::vector<double>& parameters() const { return m_parameters; }

  /// Takes `n` values as the parameter list (missing values count as 0, surplus ones are
  /// ignored) and returns one pose per frame, from position 0 to position 1.
  std::vector<Eigen::Matrix4d> applyParameters(int n, const double* values);

  /// Fits the parameters to one pose per frame: the linear least-squares fit of the pose values
  /// (`Pose::matToEuler`) by the splines. With `optimize`, the inner control-point positions
  /// move too (Levenberg-Marquardt on the remaining error); the positions found stay set.
  /// Throws std::invalid_argument when the number of poses is not the frame count.
  void fit(const std::vector<Eigen::Matrix4d>& matrices, bool optimize);

  /// Sum of squared differences between the pose values of `matrices` and those of the
  /// model's current parameters; what `fit` minimises.
  double fitError(const std::vector<Eigen::Matrix4d>& matrices) const;

private:
  void resetPositions();
  std::vector<int> carryingPoints() const;
  Eigen::MatrixXd basis(const std::vector<double>& positions) const;
  Eigen::MatrixXd valuesOfParameters(const std::vector<double>& parameters) const;

  int m_numFrames;
  std::vector<double> m_positions;
  std::vector<double> m_parameters;
};

}  // namespace Velkaron
