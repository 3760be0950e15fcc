/*
 * Replaces the outline by a long segment centred on the first point.
 */
#include "sdk/gui/GlInfiniteLine.h"

namespace Velkaron {

namespace {
constexpr double kInfiniteLineReach = 1e4;  // mm: past any view
}

std::vector<Eigen::Vector3d> GlInfiniteLine::outline() const {
  // Coinciding points give no direction to normalise, so nothing is drawn.
  if (points().size() < 2 || (points()[1] - points()[0]).norm() == 0.0)
    return {};
  const Eigen::Vector3d direction = (points()[1] - points()[0]).normalized();
  return {points()[0] - kInfiniteLineReach * direction, points()[0] + kInfiniteLineReach * direction};
}

}  // namespace Velkaron
