#pragma once

#include "sdk/lib/ImageDescriptor.h"
#include "us/geometry/FrameGeometry.h"

#include <Eigen/Core>

namespace Velkaron::US::Testing {

/// A single-channel 8-bit frame descriptor of w x h pixels with the given spacing.
inline ImageDescriptor frameDescriptor(int w, int h, double sx = 1.0, double sy = 1.0, bool metric = true) {
  ImageDescriptor desc(PixelType::UByte, w, h);
  desc.setSpacing(Eigen::Vector3d(sx, sy, 1.0), metric);
  return desc;
}

/// Control point i of a fresh outline, in frame coordinates.
inline Eigen::Vector2d controlPoint(FrameGeometry& g, size_t i) {
  return g.createFan().controlPoints.at(i).position.head<2>();
}

}  // namespace Velkaron::US::Testing
