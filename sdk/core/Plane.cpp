#include "sdk/core/Plane.h"

#include <cmath>

namespace Velkaron::Geometry {

Plane::Plane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal) : m_point(point), m_normal(normal) {
  const double squaredLength = normal.squaredNorm();
  if (squaredLength > 0.0)
    m_normal /= std::sqrt(squaredLength);
}

double Plane::signedDistanceToPoint(const Eigen::Vector3d& p) const {
  return m_normal.dot(p - m_point);
}

}  // namespace Velkaron::Geometry
