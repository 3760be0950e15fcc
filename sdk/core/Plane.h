#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <optional>

namespace Velkaron::Geometry {

/// An unbounded plane in 3D through a point, with a unit normal. A zero normal makes a
/// degenerate plane: every point lies on it (signed distance 0).
class VELKARON_CORE_EXPORT Plane {
public:
  /// The normal is normalised; a zero normal stays zero.
  Plane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal);
  /// The plane of the points x with n . x + d = 0 for the four values (n, d) (the form in
  /// which the third row of a world-to-camera matrix gives the camera's image plane). The
  /// point is the one nearest the origin; a zero n gives a degenerate plane at the origin.
  static Plane fromComputerVisionNormalForm(const Eigen::Vector4d& form);

  const Eigen::Vector3d& point() const { return m_point; }
  const Eigen::Vector3d& normal() const { return m_normal; }
  /// Positive on the side the normal points to, in the units of the point.
  double signedDistanceToPoint(const Eigen::Vector3d& p) const;

private:
  Eigen::Vector3d m_point;
  Eigen::Vector3d m_normal;
};

/// A straight line through a point along a unit direction.
struct VELKARON_CORE_EXPORT Line {
  Eigen::Vector3d point;
  Eigen::Vector3d direction;
};

/// How two planes meet: in a line, not at all (parallel) or everywhere (equal).
struct VELKARON_CORE_EXPORT PlaneIntersection {
  enum Kind { LineOfIntersection, Parallel, Equal };
  Kind kind = Parallel;
  /// Set for LineOfIntersection only; its point is the one of the line nearest the origin.
  std::optional<Line> line;
};

/// The intersection of two planes. Normals closer than 1e-12 in angle count as parallel;
/// parallel planes closer than 1e-9 (in the points' units) count as equal. A degenerate
/// plane (zero normal) is equal to every plane.
VELKARON_CORE_EXPORT PlaneIntersection intersection(const Plane& a, const Plane& b);

}  // namespace Velkaron::Geometry
