#pragma once

#include <Eigen/Core>

namespace Velkaron::Geometry {

/// An unbounded plane in 3D through a point, with a unit normal. A zero normal makes a
/// degenerate plane: every point lies on it (signed distance 0).
class Plane {
public:
  /// The normal is normalised; a zero normal stays zero.
  Plane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal);

  const Eigen::Vector3d& point() const { return m_point; }
  const Eigen::Vector3d& normal() const { return m_normal; }
  /// Positive on the side the normal points to, in the units of the point.
  double signedDistanceToPoint(const Eigen::Vector3d& p) const;

private:
  Eigen::Vector3d m_point;
  Eigen::Vector3d m_normal;
};

}  // namespace Velkaron::Geometry
