#pragma once

#include "us/motion/MotionTrajectoryModel.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// A linear drift with smooth bends ("ParametricMotion").
///
/// Parameters 0 to 5 are a symmetric simple motion (the drift); six more per control point
/// shape a smooth motion (`MotionModel` with numCtrlPoints + 2 control points whose first and
/// last hold the identity) that is applied after the drift: frame i = drift_i * bend_i.
/// Fitting with optimizeControlPoints also moves the control points along the sweep; the
/// positions found are kept for the motion and stored as "ctrlPointPositions" (only when they
/// differ from the even spacing). Configuration: "parameters", "relShift", "numCtrlPoints".
class VELKARON_US_EXPORT ParametricMotionModel : public MotionTrajectoryModel {
public:
  explicit ParametricMotionModel(int numFrames);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  std::string name() const override { return "ParametricMotion"; }

  std::vector<Eigen::Matrix4d> defineMotion() const override;
  /// Fits the drift to the first and last pose and the bends to what the drift leaves, one
  /// pose per frame expected; returns the drift's base pose. An empty list logs an error and
  /// returns the zero matrix, a list of another length than the frame count an error and the
  /// identity; neither changes the parameters.
  Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

  /// Sets the number of control points (at least 0) and whether fitting moves them; the
  /// parameter list becomes 6 n + 6 long (new entries 0) and the positions even.
  void setNumberOfControlPoints(int n, bool optimize);
  int numberOfControlPoints() const { return m_numCtrlPoints; }
  bool optimizeControlPoints() const { return m_optimizeControlPoints; }
  /// Positions in [0, 1] of the inner control points (empty: evenly spaced).
  const std::vector<double>& controlPointPositions() const { return m_innerPositions; }

private:
  std::vector<double> allPositions() const;

  int m_numCtrlPoints = 1;
  bool m_optimizeControlPoints = false;
  std::vector<double> m_innerPositions;
};

}  // namespace Velkaron::US
