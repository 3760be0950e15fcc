/*
 * Builds planes with unit or zero normals and classifies how two of them meet. The normal form
 * also ends in the constructor, so its normalisation covers both ways of making a plane. The
 * distance and the intersection rely on it: a dot product with the normal is a length, and the
 * cross product's length is the sine of the angle.
 */
#include "sdk/core/Plane.h"

#include <Eigen/Geometry>

#include <cmath>

namespace Velkaron::Geometry {

Plane::Plane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal) : m_point(point), m_normal(normal) {
  const double squaredLength = normal.squaredNorm();
  if (squaredLength > 0.0)
    m_normal /= std::sqrt(squaredLength);
}

Plane Plane::fromComputerVisionNormalForm(const Eigen::Vector4d& form) {
  const Eigen::Vector3d n = form.head<3>();
  const double squaredLength = n.squaredNorm();
  if (squaredLength == 0.0)
    return Plane(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  // For (0, 0, 2, -6) this gives the point 6 * (0, 0, 2) / 4 = (0, 0, 3).
  return Plane(-form.w() * n / squaredLength, n);
}

double Plane::signedDistanceToPoint(const Eigen::Vector3d& p) const {
  return m_normal.dot(p - m_point);
}

PlaneIntersection intersection(const Plane& a, const Plane& b) {
  PlaneIntersection result;
  const Eigen::Vector3d& na = a.normal();
  const Eigen::Vector3d& nb = b.normal();
  // Must come before the sine test: a zero nb makes the sine 0 too, and b's point may lie off a,
  // which would give Parallel.
  if (na.isZero() || nb.isZero()) {
    result.kind = PlaneIntersection::Equal;
    return result;
  }
  const Eigen::Vector3d direction = na.cross(nb);
  const double sine = direction.norm();
  // Opposite normals also have a sine near 0, so the facing of the planes does not matter here.
  if (sine < 1e-12) {
    result.kind = std::abs(a.signedDistanceToPoint(b.point())) < 1e-9 ? PlaneIntersection::Equal
                                                                         : PlaneIntersection::Parallel;
    return result;
  }
  // The point of the line nearest the origin: on both planes and orthogonal to the direction.
  const double da = na.dot(a.point());
  const double db = nb.dot(b.point());
  const Eigen::Vector3d point = (da * nb.cross(direction) + db * direction.cross(na)) / direction.squaredNorm();
  result.kind = PlaneIntersection::LineOfIntersection;
  result.line = Line{point, direction / sine};
  return result;
}

}  // namespace Velkaron::Geometry
