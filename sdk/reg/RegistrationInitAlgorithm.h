#pragma once

#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

namespace Velkaron {

class SharedImage;

/// Helpers that place data roughly before a registration.
class VELKARON_REG_EXPORT RegistrationInitAlgorithm {
public:
  /// The intensity-weighted centre of the image's pixels (first channel; negative values count
  /// as 0) in image millimetres (origin at the image centre). The image's centre for an image
  /// without positive values or without pixels in memory.
  static Eigen::Vector3d centerOfMass(const SharedImage& image);
};

}  // namespace Velkaron
