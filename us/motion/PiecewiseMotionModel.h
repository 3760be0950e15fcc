#pragma once

#include "sdk/lib/Selection.h"
#include "us/motion/MotionTrajectoryModel.h"
#include "us/UsExport.h"

#include <utility>

namespace Velkaron::US {

/// A motion built piece by piece from control points (frame, pose) ("PiecewiseMotion").
///
/// A fit over a frame selection places control points at its first and last frame (poses
/// relative to the first selected pose, which `fitMatrices` returns); each `addPiece` adds
/// one before the first or after the last. A `MotionModel` interpolates the control-point
/// poses smoothly over the frames they span; frames outside hold the nearest end. The
/// parameters are the six pose values of every control point; unless exposeAllParameters is
/// set, the interface reaches the two control points of the active (newest) piece only.
/// Configuration: the base's keys ("parameters", "relShift").
class VELKARON_US_EXPORT PiecewiseMotionModel : public MotionTrajectoryModel {
public:
  using ControlPoint = std::pair<int, Eigen::Matrix4d>;

  explicit PiecewiseMotionModel(int numFrames);
  ~PiecewiseMotionModel() override;

  std::string name() const override { return "PiecewiseMotion"; }
  int numberOfParameters() const override;
  std::vector<double> parameters() const override;
  void setParameters(const std::vector<double>& values) override;
  std::vector<Eigen::Matrix4d> defineMotion() const override;
  /// Places the first piece on the selection (see the class comment) and returns the pose of
  /// its first frame. Errors (logged, nothing changes, identity returned): no matrices, an
  /// empty selection, a selection reaching past the matrices.
  Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

  void setSelection(const Selection& selection) { m_selection = selection; }
  Selection& selection() { return m_selection; }
  const Selection& selection() const { return m_selection; }
  void setExposeAllParameters(bool expose) { m_exposeAllParameters = expose; }
  bool exposeAllParameters() const { return m_exposeAllParameters; }

  /// Adds a control point up to |a| frames before the first (a < 0) or after the last one
  /// (a >= 0), not beyond `selection`; the new piece becomes the active one and the model's
  /// selection covers it and its neighbour, its focus inside that range. False (nothing
  /// changes) without control points or when the selection's end is already reached.
  bool addPiece(const Selection& selection, int a);

  const std::vector<ControlPoint>& controlPoints() const { return m_controlPoints; }
  int activePiece() const { return m_activePiece; }

private:
  Eigen::Matrix4d newControlPointMatrix(int frame, bool backwards) const;

  Selection m_selection;
  bool m_exposeAllParameters = false;
  std::vector<ControlPoint> m_controlPoints;
  int m_activePiece = 0;
  std::vector<Eigen::Matrix4d> m_fittedMatrices;
};

}  // namespace Velkaron::US
