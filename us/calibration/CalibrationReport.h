#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

#include <string>

namespace Velkaron::US {

/// The lines a calibration run prints about its result, so that every calibration (image-based,
/// needle, cone phantom) reports the same way: the calibration as translation (mm) and angles
/// (degrees), and how far it moved from the one the sweeps held before the run.
namespace CalibrationReport {

/// "translation 3.00 -2.00 15.00 mm, angles 4.00 -6.00 3.00 degrees" (Pose's Euler convention;
/// a calibration that carries a scale is reported by its affine parts' translation and angles).
VELKARON_US_EXPORT std::string describe(const Eigen::Matrix4d& calibration);

/// "changed by 2.31 mm and 1.87 degrees from the calibration before the run"; `from` names
/// another start where the run is a step of another calibration ("the calibration the cone tips
/// gave").
VELKARON_US_EXPORT std::string change(const Eigen::Matrix4d& before, const Eigen::Matrix4d& after,
                                      const std::string& from = "the calibration before the run");

}  // namespace CalibrationReport

}  // namespace Velkaron::US
