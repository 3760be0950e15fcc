#include "us/calibration/CalibrationReport.h"

#include "sdk/core/Pose.h"

#include <fmt/format.h>

namespace Velkaron::US::CalibrationReport {

std::string describe(const Eigen::Matrix4d& calibration) {
  // A calibration may carry the pixel size as a scale: the affine split reads its angles anyway.
  Eigen::Vector3d t, angles, scale, shear;
  Pose::matToAffine(calibration, t, angles, scale, shear, false);
  return fmt::format("translation {:.2f} {:.2f} {:.2f} mm, angles {:.2f} {:.2f} {:.2f} degrees", t.x(), t.y(), t.z(),
                     angles.x(), angles.y(), angles.z());
}

std::string change(const Eigen::Matrix4d& before, const Eigen::Matrix4d& after, const std::string& from) {
  double translation = 0.0, rotation = 0.0;
  Pose::distance(before, after, translation, rotation, nullptr, false);
  return fmt::format("changed by {:.2f} mm and {:.2f} degrees from {}", translation, rotation, from);
}

}  // namespace Velkaron::US::CalibrationReport
