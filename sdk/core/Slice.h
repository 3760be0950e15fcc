#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

namespace Velkaron {

/// A rectangle placed in 3D: its pose maps local coordinates (x, y in the rectangle's plane,
/// z along its normal, origin at its centre) to the world, and it reaches halfWidth along
/// local x and halfHeight along local y on either side of the centre.
///
/// Corners, in order (local coordinates): 0 (-w, -h), 1 (+w, -h), 2 (+w, +h), 3 (-w, +h).
class VELKARON_CORE_EXPORT Slice {
public:
  /// The planes a slice view starts on, by the world axis along their normal. The local axes
  /// (columns of the pose's rotation) are: Axial x = (1, 0, 0), y = (0, 1, 0), normal +z;
  /// Sagittal x = (0, 1, 0), y = (0, 0, -1), normal -x; Coronal x = (1, 0, 0), y = (0, 0, -1),
  /// normal +y. So sagittal and coronal views show +z upwards.
  enum AnatomicalPlane : int {
    Axial = 0,
    Sagittal = 1,
    Coronal = 2,
  };

  Slice(const Eigen::Matrix4d& pose, double halfWidth, double halfHeight);
  /// The plane through the origin, 100 mm to either side.
  explicit Slice(AnatomicalPlane plane);
  /// The rotation of `plane` (translation zero); any other value gives the axial one.
  static Eigen::Matrix4d planePose(int plane);

  const Eigen::Matrix4d& pose() const { return m_pose; }
  double halfWidth() const { return m_halfWidth; }
  double halfHeight() const { return m_halfHeight; }

  /// Corner k (0 .. 3) in world coordinates; throws std::out_of_range for another k.
  Eigen::Vector3d corner(int k) const;
  /// The centre in world coordinates.
  Eigen::Vector3d center() const { return m_pose.block<3, 1>(0, 3); }
  /// The image of the local z axis, normalised (zero when the pose flattens it).
  Eigen::Vector3d normal() const;

  /// Whether the segment a-b crosses the slice's plane (the unbounded plane through the
  /// centre, normal to normal()); then `point` is the crossing and `t` in [0, 1] its position
  /// along a -> b. An end on the plane counts as a crossing; a segment lying in the plane,
  /// or a slice without normal, crosses nothing. Outputs are left alone when false.
  bool intersect(const Eigen::Vector3d& a, const Eigen::Vector3d& b, Eigen::Vector3d& point, double& t) const;

  /// The world axis (0 x, 1 y, 2 z) closest to the normal: the one with the largest absolute
  /// component, the first of equal ones; 2 for a slice without normal.
  int axisClosest() const;

private:
  Eigen::Matrix4d m_pose;
  double m_halfWidth;
  double m_halfHeight;
};

}  // namespace Velkaron
