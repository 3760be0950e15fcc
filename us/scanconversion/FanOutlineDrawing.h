#pragma once

#include "sdk/gl/StateGuard.h"

#include <Eigen/Core>

namespace Velkaron {
class GlView;
}

namespace Velkaron::US {

/// What the fan outlines (GlFanGeometry, GlFanWireframe) share while they draw: for the
/// lifetime of the object the depth test is on in 3D views only and alpha blending is on; the
/// view's own depth test, blending and program come back afterwards.
class FanOutlineDrawing {
public:
  explicit FanOutlineDrawing(const GlView& view);

  /// A fan point in frame coordinates placed by `pose` into world coordinates.
  static Eigen::Vector3f placed(const Eigen::Matrix4d& pose, const Eigen::Vector3d& point);

private:
  GL::StateGuard m_guard;
};

}  // namespace Velkaron::US
