#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US::Cones {

/// A calibration proposed from tip matches: [R t; 0 0 0 1] mapping image millimetres into
/// the probe sensor's frame.
struct VELKARON_US_EXPORT EstimatedCalibration {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  /// The unknowns of the match equations: (R[:,0], R[:,1], t).
  Eigen::Matrix<double, 9, 1> parameters = Eigen::Matrix<double, 9, 1>::Zero();
  /// The number of matches the calibration explains within the inlier distance.
  double ransacScore = 0.0;
  /// How well the sweeps' images agree under the calibration; set by the image-based ranking.
  double imageScore = 0.0;
};

}  // namespace Velkaron::US::Cones
