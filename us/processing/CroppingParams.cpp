/*
 * Computes the pixel rectangle to which an ultrasound image is cropped, from the bounds of its
 * frame geometry and optional extra margins. The bounds are tested against the image, rounded,
 * tightened by the margins and clamped, in that order.
 */
#include "us/processing/CroppingParams.h"

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Log.h"
#include "us/geometry/FrameGeometry.h"
#include "us/processing/RepeatedMessage.h"
#include "us/scanconversion/SweepCroppingAlgorithm.h"

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

namespace {

RepeatedMessage g_fanOutsideImageMessage(50);

int roundHalfAwayFromZero(double value) { return static_cast<int>(std::lround(value)); }

bool boxTouchesImage(const Geometry::AlignedBox& box, int width, int height, int slices) {
  // Pixel centres lie on whole numbers, so a width of 640 spans -0.5 to 639.5. Merely touching the
  // edge counts.
  const Eigen::Vector3d low(-0.5, -0.5, 0.0), high(width - 0.5, height - 0.5, slices);
  return !box.isEmpty() && (box.min().array() <= high.array()).all() && (box.max().array() >= low.array()).all();
}

}  // namespace

// Returns size, offset and whether to crop; a geometry outside the image yields the full size, a
// zero offset and false.
CroppingParams getCroppingParams(const FrameGeometry& geometry, const Eigen::Vector4i& extraCrop, bool absolute) {
  const ImageDescriptor& image = geometry.imgDesc();
  const int width = image.width(), height = image.height();
  const Geometry::AlignedBox box = SweepCroppingAlgorithm::cropBounds(geometry);
  if (!boxTouchesImage(box, width, height, image.slices())) {
    if (g_fanOutsideImageMessage.shouldLog())
      Log::warning("US.ProcessUltrasound", "The geometry is fully outside the image; not cropping");
    return {Eigen::Vector2i(width, height), Eigen::Vector2i::Zero(), false};
  }
  Eigen::Vector2i low(roundHalfAwayFromZero(box.min().x()), roundHalfAwayFromZero(box.min().y()));
  Eigen::Vector2i high(roundHalfAwayFromZero(box.max().x()), roundHalfAwayFromZero(box.max().y()));
  const int left = extraCrop[0], right = extraCrop[1], top = extraCrop[2], bottom = extraCrop[3];
  const bool anyMargin = extraCrop != Eigen::Vector4i::Zero();
  if (anyMargin && absolute) {
    // Absolute margins count from the image edge and can only tighten the box: with its left side
    // at 50, a margin of 30 changes nothing, while a relative one moves it to 80.
    low = Eigen::Vector2i(std::max(left, low.x()), std::max(top, low.y()));
    high = Eigen::Vector2i(std::min(width - right, high.x()), std::min(height - bottom, high.y()));
  } else if (anyMargin) {
    low += Eigen::Vector2i(left, top);
    high -= Eigen::Vector2i(right, bottom);
  }
  // The rounded box of a fan that fills the image reaches half a pixel beyond it: keep the
  // rectangle, and with it the offset, on the pixels that exist.
  low = low.cwiseMax(0);
  high = high.cwiseMin(Eigen::Vector2i(width - 1, height - 1));
  // Both corners are inclusive, hence the added one: 10 to 19 is 10 pixels.
  return {high - low + Eigen::Vector2i::Ones(), low, true};
}

}  // namespace Velkaron::US
