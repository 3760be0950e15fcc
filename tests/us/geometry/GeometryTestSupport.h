#pragma once

#include "sdk/lib/ImageDescriptor.h"
#include "us/geometry/FrameGeometry.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <cmath>

namespace Velkaron::US::Testing {

/// One degree in radians.
constexpr double degree = M_PI / 180;

/// The outline handles of the fan kinds, by their index in the control points.
enum FanHandle { TopLeft = 0, TopRight = 1, BottomRight = 2, BottomLeft = 3, BottomCentre = 4 };

/// Expects both coordinates within `tolerance`, printing both points on failure.
inline void expectNear(const Eigen::Vector2d& actual, const Eigen::Vector2d& expected, double tolerance = 1e-9) {
  EXPECT_NEAR(actual.x(), expected.x(), tolerance) << actual.transpose() << " vs " << expected.transpose();
  EXPECT_NEAR(actual.y(), expected.y(), tolerance) << actual.transpose() << " vs " << expected.transpose();
}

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
