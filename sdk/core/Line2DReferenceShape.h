#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron::Seg {

/// A straight line fitted to 2D points (least squares, total distance) that serves as a
/// reference for other points: `toReference` gives (position along the line, signed offset
/// from the line, 0).
///
/// The line runs through the points' centroid. Its direction points towards growing x (for a
/// line along the y axis, towards growing y); the offset is positive on the side the
/// direction turned by +90 degrees points to, so for a line along the rows of an image
/// (x = column, y = row) points below the line (larger rows) have positive offsets and points
/// above it negative ones. Throws std::invalid_argument for fewer than two distinct points.
class VELKARON_CORE_EXPORT Line2DReferenceShape {
public:
  explicit Line2DReferenceShape(const std::vector<Eigen::Vector2d>& points);

  Eigen::Vector3d toReference(const Eigen::Vector3d& point) const;

  const Eigen::Vector2d& origin() const { return m_origin; }
  const Eigen::Vector2d& direction() const { return m_direction; }

private:
  Eigen::Vector2d m_origin;
  Eigen::Vector2d m_direction;
};

}  // namespace Velkaron::Seg
