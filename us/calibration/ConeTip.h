#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US::Cones {

/// The tip of one cone as one sweep sees it: the frame where the cone stands highest above
/// the phantom's base, the tip there, and the tracking pose of that frame.
struct VELKARON_US_EXPORT Tip {
  int sweepIndex = -1;
  int frame = -1;
  /// Millimetres in the frame's image coordinates (origin at the image centre).
  Eigen::Vector3d imagePosition = Eigen::Vector3d::Zero();
  /// imagePosition placed with the sweep's frame-to-world matrix at detection time.
  Eigen::Vector3d worldPosition = Eigen::Vector3d::Zero();
  /// The smoothed greatest height above the base, in label-map pixels.
  double height = 0.0;
  /// The raw tracking pose (without registration and calibration) that the frame's
  /// frame-to-world matrix was made of.
  Eigen::Matrix4d rawPose = Eigen::Matrix4d::Identity();
};

}  // namespace Velkaron::US::Cones
