#pragma once

#include "sdk/lib/TrackingSequence.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "tests/us/sweep/SyntheticSweep.h"

#include <Eigen/Geometry>

#include <memory>
#include <vector>

namespace Velkaron::US::Testing {

/// A sweep recorded with a known calibration and a tracked needle whose tip crosses every
/// frame: frame f's needle tip lies in the frame's plane at `tips[f]` (image millimetres).
struct NeedleSweep {
  std::unique_ptr<UltrasoundSweep> sweep;
  Eigen::Matrix4d trueCalibration;
  std::vector<Eigen::Vector3d> tips;
};

/// The calibration the needle sweeps are recorded with: a turn of about 25 degrees about a
/// skew axis and a translation of some centimetres.
inline Eigen::Matrix4d needleTrueCalibration() {
  return pose(Eigen::AngleAxisd(0.45, Eigen::Vector3d(1, -2, 3).normalized()).toRotationMatrix(),
              Eigen::Vector3d(12.5, -31.0, 47.25));
}

/// `frames` frames of 50 x 40 mm whose probe poses turn and move from frame to frame; the tips
/// are spread over the image on a 4-column grid. The main stream holds a wrong calibration
/// (skewRigidMatrix) until a calibration replaces it.
inline NeedleSweep makeNeedleSweep(int frames = 16) {
  NeedleSweep result;
  result.trueCalibration = needleTrueCalibration();
  SyntheticSweepSpec spec;
  std::vector<Eigen::Matrix4d> needlePoses;
  for (int f = 0; f < frames; ++f) {
    const Eigen::Matrix4d probe =
      pose(Eigen::AngleAxisd(0.08 * f, Eigen::Vector3d(0.3, 1, 0.2).normalized()).toRotationMatrix(),
           Eigen::Vector3d(100 + 2.0 * f, -50 + 0.5 * f, 200 - 1.5 * f));
    spec.poses.push_back(probe);
    const Eigen::Vector3d tip(-18.0 + 12.0 * (f % 4), -15.0 + 10.0 * ((f / 4) % 4), 0.0);
    result.tips.push_back(tip);
    const Eigen::Vector3d tipInWorld = (probe * result.trueCalibration * tip.homogeneous()).head<3>();
    // The needle comes in from varying directions; only its tip counts.
    needlePoses.push_back(pose(Eigen::AngleAxisd(0.2 * f, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(),
                               tipInWorld));
  }
  result.sweep = makeSyntheticSweep(std::move(spec));
  result.sweep->tracking(-1)->setCalibration(skewRigidMatrix(2.0));
  auto needle = std::make_unique<TrackingSequence>("needle");
  for (const Eigen::Matrix4d& m : needlePoses)
    needle->add(m);
  result.sweep->addTracking(std::move(needle));
  return result;
}

/// Angle in degrees of the rotation between two poses.
inline double rotationDifferenceDegrees(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  const Eigen::Matrix3d r = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  return Eigen::AngleAxisd(r).angle() * 180.0 / 3.14159265358979323846;
}

}  // namespace Velkaron::US::Testing
