#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US {

/// What ProcessUltrasound does to every frame; copied in and out as a whole.
struct VELKARON_US_EXPORT ProcessUltrasoundParameters {
  bool applyCrop = false;   ///< crop every frame to the bounding box of the fan
  bool applyMask = false;   ///< zero the pixels outside the fan (and colour pixels when colour is removed)
  bool applyDepth = false;  ///< derive the pixel spacing from `depth`
  double depth = 0.0;       ///< imaging depth in millimetres; used when above 1e-4
  /// Below 1: frames become one grey channel; 1 and above: colour pixels (channels differing
  /// by more than this) are removed.
  int removeColorThreshold = 0;
  bool inpaint = false;  ///< fill removed colour pixels by inpainting instead of masking them
  /// Crop margins in pixels: left, right, top, bottom.
  Eigen::Vector4i extraCrop = Eigen::Vector4i::Zero();
  /// True: margins are measured from the image border; false: taken off the fan's box.
  bool extraCropAbsolute = false;

  bool operator==(const ProcessUltrasoundParameters& other) const = default;
};

}  // namespace Velkaron::US
