#pragma once

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron::US {

class UltrasoundSweep;

/// Two sweeps of one convex probe that cross at right angles over a phantom of smooth bright
/// and dark blobs, each fanning the probe about its tip: the recording an image-based
/// calibration needs. Frames are sampled through the calibration `trueCalibration` (the
/// tracker reports pose * trueCalibration^-1); the sweeps carry `storedCalibration`, so that a
/// calibration run has the difference to find.
std::vector<std::unique_ptr<UltrasoundSweep>> crossingSweeps(int frames, const Eigen::Matrix4d& trueCalibration,
                                                             const Eigen::Matrix4d& storedCalibration);

}  // namespace Velkaron::US
