/*
 * Cuts the outline to two points; a shorter list passes unchanged.
 */
#include "sdk/gui/GlLine.h"

namespace Velkaron {

std::vector<Eigen::Vector3d> GlLine::outline() const {
  if (points().size() < 2)
    return points();
  return {points()[0], points()[1]};
}

}  // namespace Velkaron
