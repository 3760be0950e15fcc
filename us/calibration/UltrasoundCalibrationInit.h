#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Velkaron {
class TrackingSequence;
}

namespace Velkaron::US {

/// A first probe calibration from tracking alone: the image axes in the sensor frame from a
/// straight forward sweep (perpendicular to the image plane, the image z axis) and a
/// straight side sweep (along the transducer, the image x axis), and the probe tip in the
/// sensor frame from sweeps pivoting the probe about a fixed point.
class VELKARON_US_EXPORT UltrasoundCalibrationInit {
public:
  using OptionalVector = std::optional<Eigen::Vector3d>;

  bool computeForwardSweep(const TrackingSequence& tracking);
  bool computeSideSweep(const TrackingSequence& tracking);
  /// The direction of a straight sweep, in world and sensor coordinates; once forward and
  /// side axes exist, builds the up axis and makes the forward axis orthogonal to the side.
  bool computeDisplacementSweep(const TrackingSequence& tracking, OptionalVector& axis, OptionalVector& axisWorld);
  /// The pivot point of the three pivoting sweeps together; false when the fit fails.
  bool computeSphereSweep(const TrackingSequence& a, const TrackingSequence& b, const TrackingSequence& c);
  /// Turns the image by pi about the up axis (mirrors x and z); needs the rotation.
  bool flipImage();
  bool isRotationReady() const { return m_forwardAxis && m_sideAxis && m_upAxis; }

  const OptionalVector& forwardAxis() const { return m_forwardAxis; }
  const OptionalVector& sideAxis() const { return m_sideAxis; }
  const OptionalVector& upAxis() const { return m_upAxis; }
  const OptionalVector& forwardAxisWorld() const { return m_forwardAxisWorld; }
  const OptionalVector& sideAxisWorld() const { return m_sideAxisWorld; }
  const OptionalVector& upAxisWorld() const { return m_upAxisWorld; }
  const OptionalVector& translation() const { return m_translation; }

  /// Columns side, up, forward and the tip; identity parts for what is missing.
  Eigen::Matrix4d matrix() const;
  void clearSideSweep() { m_sideAxis.reset(); }
  void clearSphereSweep() { m_translation.reset(); }

  std::vector<Eigen::Matrix4d> sequenceToMatrices(const TrackingSequence& tracking) const;
  /// The principal direction of the sensor positions, pointed the way the sweep moved.
  bool computeLinearAxis(const std::vector<Eigen::Matrix4d>& poses, Eigen::Vector3d& axis) const;

private:
  OptionalVector m_forwardAxis;
  OptionalVector m_sideAxis;
  OptionalVector m_upAxis;
  OptionalVector m_translation;
  OptionalVector m_forwardAxisWorld;
  OptionalVector m_sideAxisWorld;
  OptionalVector m_upAxisWorld;
};

}  // namespace Velkaron::US
