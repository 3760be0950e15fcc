/*
 * Turns sensor poses recorded during simple probe movements into a starting calibration matrix.
 * Two straight sweeps each yield one axis through computeDisplacementSweep(), and whichever comes
 * second also builds the up axis and squares the forward axis to the side. Pivoting sweeps yield
 * the translation independently, so their order relative to the straight ones is free. The results
 * gather in optional members, which matrix() assembles and flipImage() can turn once all three
 * axes exist.
 */
#include "us/calibration/UltrasoundCalibrationInit.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/core/PivotCalibration.h"
#include "sdk/core/PrincipalAxes.h"
#include "sdk/lib/TrackingSequence.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <numbers>

namespace Velkaron::US {

namespace {
constexpr const char* kCalibrationInitCategory = "UltrasoundCalibrationInit";

std::string vectorText(const Eigen::Vector3d& v) {
  return fmt::format("{},{},{}", v.x(), v.y(), v.z());
}

Eigen::Vector3d normalisedIfNonZero(const Eigen::Vector3d& v) {
  return v.norm() > 0.0 ? v.normalized() : v;
}
}  // namespace

bool UltrasoundCalibrationInit::computeForwardSweep(const TrackingSequence& tracking) {
  return computeDisplacementSweep(tracking, m_forwardAxis, m_forwardAxisWorld);
}

bool UltrasoundCalibrationInit::computeSideSweep(const TrackingSequence& tracking) {
  return computeDisplacementSweep(tracking, m_sideAxis, m_sideAxisWorld);
}

std::vector<Eigen::Matrix4d> UltrasoundCalibrationInit::sequenceToMatrices(const TrackingSequence& tracking) const {
  std::vector<Eigen::Matrix4d> poses;
  poses.reserve(static_cast<size_t>(tracking.size()));
  for (int i = 0; i < tracking.size(); ++i)
    poses.push_back(tracking.matrix(i));
  return poses;
}

bool UltrasoundCalibrationInit::computeLinearAxis(const std::vector<Eigen::Matrix4d>& poses,
                                                  Eigen::Vector3d& axis) const {
  if (poses.size() < 2) {
    Log::log(Log::Warning, kCalibrationInitCategory, "Linear sweep should contain at least two frames.");
    return false;
  }
  std::vector<Eigen::Vector3d> points;
  Eigen::Vector3d low = poses.front().block<3, 1>(0, 3);
  Eigen::Vector3d high = low;
  for (const Eigen::Matrix4d& pose : poses) {
    points.push_back(pose.block<3, 1>(0, 3));
    low = low.cwiseMin(points.back());
    high = high.cwiseMax(points.back());
  }
  // The middle of the bounding box, seen from the first point, tells which way the sweep set off.
  // A sweep from x = 0 to 100 and back to 0 still gives 50 and so +x, where last minus first would
  // give zero.
  const Eigen::Vector3d direction = normalisedIfNonZero((low + high) / 2.0 - points.front());
  Log::log(Log::Debug, kCalibrationInitCategory, "Directional vector: " + vectorText(direction));
  Eigen::Vector3d centroid;
  std::array<Eigen::Vector3d, 3> axes;
  Eigen::Vector3d values;
  Geometry::fitAxesPCA(points, centroid, axes, &values);
  // The vector is either of unit length or exactly zero, so this catches a sensor that stayed put
  // or began exactly in the middle of its range.
  if ((direction.array().abs() <= 1e-12).all())
    return false;
  // The spread across the line may be at most a tenth of that along it: values 900 and 50 pass,
  // 900 and 100 do not.
  if (values(1) > 0.1 * values(0)) {
    Log::log(Log::Warning, kCalibrationInitCategory, "Linear movement is not straight enough.");
    return false;
  }
  // A fitted axis has no preferred sign, so the projection sets it: axis (-1,0,0) with direction
  // (1,0,0) has dot -1 and yields (1,0,0).
  axis = normalisedIfNonZero(axes[0] * axes[0].dot(direction));
  return true;
}

bool UltrasoundCalibrationInit::computeDisplacementSweep(const TrackingSequence& tracking, OptionalVector& axis,
                                                         OptionalVector& axisWorld) {
  const std::vector<Eigen::Matrix4d> poses = sequenceToMatrices(tracking);
  Eigen::Vector3d direction;
  if (!computeLinearAxis(poses, direction))
    return false;
  axisWorld = direction;
  // The transposed rotation of the first frame takes the world direction into the sensor frame, so
  // the probe must keep its orientation during the sweep. The two sweep methods pass their member
  // as axis, so the test below already sees the new value.
  axis = Eigen::Vector3d(poses.front().topLeftCorner<3, 3>().transpose() * direction);
  Log::log(Log::Debug, kCalibrationInitCategory, "Axis in tracker coords: " + vectorText(*axis));
  if (!m_forwardAxis || !m_sideAxis)
    return true;
  const double projection = m_forwardAxis->dot(*m_sideAxis);
  // 0.3 is the cosine of about 72.5 degrees, so the sweeps may miss a right angle by about 17
  // degrees.
  if (std::abs(projection) > 0.3) {
    Log::log(Log::Warning, kCalibrationInitCategory,
             fmt::format("Forward and Side sweeps should be orthogonal. Proj: {}", projection));
    return false;
  }
  m_upAxis = normalisedIfNonZero(m_forwardAxis->cross(*m_sideAxis));
  // The side axis is kept as measured and the forward axis gives way: side (1,0,0) and forward
  // (0.2,0,0.98) give up (0,1,0) and forward (0,0,1). A side sweep repeated later is tested
  // against this adjusted axis.
  m_forwardAxis = Eigen::Vector3d(m_sideAxis->cross(*m_upAxis));
  if (m_forwardAxisWorld && m_sideAxisWorld)
    m_upAxisWorld = normalisedIfNonZero(m_forwardAxisWorld->cross(*m_sideAxisWorld));
  Log::log(Log::Debug, kCalibrationInitCategory, "Forward: " + vectorText(*m_forwardAxis));
  Log::log(Log::Debug, kCalibrationInitCategory, "Side: " + vectorText(*m_sideAxis));
  Log::log(Log::Debug, kCalibrationInitCategory, "Up: " + vectorText(*m_upAxis));
  return true;
}

bool UltrasoundCalibrationInit::computeSphereSweep(const TrackingSequence& a, const TrackingSequence& b,
                                                   const TrackingSequence& c) {
  std::vector<Eigen::Matrix4d> poses;
  for (const TrackingSequence* sequence : {&a, &b, &c})
    for (const Eigen::Matrix4d& pose : sequenceToMatrices(*sequence))
      poses.push_back(pose);
  // A failed or degenerate fit must not become the tip: the calibration would hold NaN or
  // an arbitrary point.
  std::optional<Geometry::PivotFit> fit = Geometry::fitSpherePivotingPoses(poses);
  if (!fit) {
    Log::log(Log::Warning, kCalibrationInitCategory, "Sphere sweep fit failed.");
    return false;
  }
  Log::log(Log::Debug, kCalibrationInitCategory, "Sphere sweep radial translation: " + vectorText(fit->radialTranslation));
  Log::log(Log::Debug, kCalibrationInitCategory, "Sphere sweep center: " + vectorText(fit->center));
  Log::log(Log::Debug, kCalibrationInitCategory, fmt::format("Sphere sweep result mean: {}", fit->mean));
  // Assigned only after a successful fit; a failed one leaves the earlier translation in place.
  m_translation = fit->radialTranslation;
  return true;
}

bool UltrasoundCalibrationInit::flipImage() {
  if (!isRotationReady()) {
    Log::log(Log::Warning, kCalibrationInitCategory, "The rotation must be ready in order to flip the image.");
    return false;
  }
  // Forward and side are perpendicular to up, so half a turn negates both and the matrix stays a
  // right-handed rotation. The world axes and the translation are not turned.
  const Eigen::Matrix3d turn = Math::rotationMatrix(*m_upAxis, std::numbers::pi);
  m_forwardAxis = Eigen::Vector3d(turn * *m_forwardAxis);
  m_sideAxis = Eigen::Vector3d(turn * *m_sideAxis);
  return true;
}

Eigen::Matrix4d UltrasoundCalibrationInit::matrix() const {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  if (isRotationReady()) {
    m.block<3, 1>(0, 0) = *m_sideAxis;
    m.block<3, 1>(0, 1) = *m_upAxis;
    m.block<3, 1>(0, 2) = *m_forwardAxis;
  }
  if (m_translation)
    m.block<3, 1>(0, 3) = *m_translation;
  return m;
}

}  // namespace Velkaron::US
