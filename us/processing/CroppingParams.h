#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US {

class FrameGeometry;

/// The rectangle a frame is cropped to: `size` (width, height) in pixels and `offset`, the
/// input pixel that becomes the first pixel of the crop. `valid` is false when the fan lies
/// entirely outside the image and the whole image is used instead.
struct VELKARON_US_EXPORT CroppingParams {
  Eigen::Vector2i size = Eigen::Vector2i::Zero();
  Eigen::Vector2i offset = Eigen::Vector2i::Zero();
  bool valid = false;
};

/// The crop rectangle of a frame around the fan of `geometry` (taken in pixels of its image
/// descriptor), with `extraCrop` margins (left, right, top, bottom) in pixels.
///
/// The fan's bounding box is rounded to whole pixels (halves away from zero). With
/// `absolute` margins the rectangle is that box limited to the margins measured from the
/// image border; otherwise the margins are cut off the box itself. The rectangle never
/// leaves the image: what lies outside is cut and the offset follows (a fan that covers the
/// whole image crops to the whole image). A rectangle left with no pixel has a size of zero
/// or below. A fan entirely outside the image gives the whole image, not valid, and a
/// warning (level 3, "US.ProcessUltrasound", logged at the first and every 50th time).
VELKARON_US_EXPORT CroppingParams getCroppingParams(const FrameGeometry& geometry, const Eigen::Vector4i& extraCrop,
                                                    bool absolute);

}  // namespace Velkaron::US
