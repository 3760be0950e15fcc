#pragma once

#include "sdk/gl/StateGuard.h"
#include "sdk/gl/ViewState.h"
#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron {
class GlView;
}

namespace Velkaron::US {

/// What the fan outlines (GlFanGeometry, GlFanWireframe) share while they draw: for the
/// lifetime of the object the depth test is on in 3D views only and alpha blending is on; the
/// view's own depth test, blending and program come back afterwards.
///
/// In 3D views an outline lies in the plane of the frame it outlines, which GlSweep3D may
/// have pulled towards the camera: outlines are pulled further (viewStateFor()) and pass the
/// depth test on equal depth, so they show on their frames.
class VELKARON_US_EXPORT FanOutlineDrawing {
public:
  explicit FanOutlineDrawing(const GlView& view);

  /// The camera to draw an outline lying in the frame plane of `pose` with: the view's own in
  /// 2D views, in 3D views one that puts the outline in front of its frame.
  GL::ViewState viewStateFor(const Eigen::Matrix4d& pose) const;

  /// A fan point in frame coordinates placed by `pose` into world coordinates.
  static Eigen::Vector3f placed(const Eigen::Matrix4d& pose, const Eigen::Vector3d& point);

  /// GlSweep3D pulls frames towards the camera by glPolygonOffset(-frameDepthOffset,
  /// -frameDepthOffset) in 3D views seen from the front of the slice plane, so they win
  /// against the slice drawn there; outlines drawn on frames pull themselves one unit further.
  /// The value lives here, below the display, so both sides read one figure.
  static constexpr float frameDepthOffset = 10.0f;

private:
  const GlView& m_view;
  GL::StateGuard m_guard;
};

}  // namespace Velkaron::US
