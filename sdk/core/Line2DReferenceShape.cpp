/*
 * Fits a line through the centroid of 2D points along their main direction of spread, then
 * expresses other points in that line's frame by projecting onto the direction and its normal.
 */
#include "sdk/core/Line2DReferenceShape.h"

#include "sdk/core/PrincipalAxes.h"

#include <stdexcept>

namespace Velkaron::Seg {

Line2DReferenceShape::Line2DReferenceShape(const std::vector<Eigen::Vector2d>& points) {
  Eigen::Vector2d sum = Eigen::Vector2d::Zero();
  for (const Eigen::Vector2d& p : points)
    sum += p;
  m_origin = points.empty() ? sum : Eigen::Vector2d(sum / static_cast<double>(points.size()));
  Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
  for (const Eigen::Vector2d& p : points)
    scatter += (p - m_origin) * (p - m_origin).transpose();
  // A zero trace means every point lies on the centroid, which leaves no direction to compute.
  if (points.size() < 2 || scatter.trace() <= 0.0)
    throw std::invalid_argument("Line2DReferenceShape: needs at least two distinct points");

  m_direction = Geometry::principalDirection(scatter);
  if (m_direction.x() < 0.0 || (m_direction.x() == 0.0 && m_direction.y() < 0.0))
    m_direction = -m_direction;
}

Eigen::Vector3d Line2DReferenceShape::toReference(const Eigen::Vector3d& point) const {
  // The input's z is dropped; with direction (1, 0), a point at origin + (2, 3) gives (2, 3, 0).
  const Eigen::Vector2d d = point.head<2>() - m_origin;
  const Eigen::Vector2d normal(-m_direction.y(), m_direction.x());
  return {d.dot(m_direction), d.dot(normal), 0.0};
}

}  // namespace Velkaron::Seg
