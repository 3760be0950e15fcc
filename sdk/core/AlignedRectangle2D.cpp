/*
 * Builds rectangles from unordered corners and intersects them axis by axis.
 */
#include "sdk/core/AlignedRectangle2D.h"

namespace Velkaron::Geometry {

AlignedRectangle2D::AlignedRectangle2D(const Eigen::Vector2d& a, const Eigen::Vector2d& b)
    : m_min(a.cwiseMin(b)), m_max(a.cwiseMax(b)) {}

std::optional<AlignedRectangle2D> intersection(const AlignedRectangle2D& a, const AlignedRectangle2D& b) {
  const Eigen::Vector2d low = a.min().cwiseMax(b.min());
  const Eigen::Vector2d high = a.max().cwiseMin(b.max());
  // Tested before constructing, since the constructor would reorder crossed corners, such as low 2
  // and high 1, into a rectangle.
  if ((low.array() > high.array()).any())
    return std::nullopt;
  return AlignedRectangle2D(low, high);
}

}  // namespace Velkaron::Geometry
