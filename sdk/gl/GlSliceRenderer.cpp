/*
 * Supplies the default pose and extent for slice renderers, both derived from the world bounds of
 * an image set, with fixed fallbacks for data that have none.
 */
#include "sdk/gl/GlSliceRenderer.h"

#include "sdk/core/AlignedBox.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Core>

namespace Velkaron {

namespace {

/// The world bounds of image sets; other data have none.
Geometry::AlignedBox worldBoundsOf(const Data& data) {
  if (const auto* set = dynamic_cast<const SharedImageSet*>(&data))
    return set->bounds();
  return {};
}

// The absolute value makes the sign irrelevant: (0.1, -0.9, 0.2) gives axis 1.
int dominantAxis(const Eigen::Vector3d& direction) {
  int axis = 0;
  direction.cwiseAbs().maxCoeff(&axis);
  return axis;
}

}  // namespace

GlSliceRenderer::~GlSliceRenderer() = default;

Eigen::Matrix4d GlSliceRenderer::defaultPose(const Data& data, Slice::AnatomicalPlane plane) const {
  Eigen::Matrix4d pose = Slice::planePose(plane);
  const Geometry::AlignedBox box = worldBoundsOf(data);
  if (!box.isEmpty())
    pose.block<3, 1>(0, 3) = box.center();
  return pose;
}

Eigen::Vector2d GlSliceRenderer::extent(const Slice& slice, const Data& data) const {
  const Geometry::AlignedBox box = worldBoundsOf(data);
  if (box.isEmpty())
    return {100.0, 100.0};
  const Eigen::Vector3d size = box.max() - box.min();
  // For bounds of 200 x 180 x 90 mm, a slice with x along world y and y along world z gets 180 x
  // 90.
  return {size[dominantAxis(slice.pose().block<3, 1>(0, 0))], size[dominantAxis(slice.pose().block<3, 1>(0, 1))]};
}

}  // namespace Velkaron
