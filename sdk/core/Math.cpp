#include "sdk/core/Math.h"

#include <cmath>

namespace Velkaron::Math {

double angleBetweenVectors(const Eigen::Vector2d& from, const Eigen::Vector2d& to) {
  // atan2 of cross and dot products stays accurate near 0 and pi, unlike acos of the dot product.
  const double cross = from.x() * to.y() - from.y() * to.x();
  const double dot = from.dot(to);
  return std::atan2(cross, dot);
}

}  // namespace Velkaron::Math
