#include "sdk/gui/GlPoint.h"

namespace Velkaron {

std::vector<Eigen::Vector3d> GlPoint::outline() const {
  if (points().empty())
    return {};
  return {points().front()};
}

}  // namespace Velkaron
