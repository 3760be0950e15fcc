/*
 * Turns an existing tracked sweep into a needle recording by painting an echo into its frames and
 * adding a second tracking stream. For each frame one tip position in image millimetres drives
 * both: the echo is drawn there directly, and the needle's world pose comes from the same point
 * through the frame's matrix under the true calibration.
 */
#include "app/demosweep/NeedleSweep.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>

namespace Velkaron::US {

namespace {

constexpr double kShaftLength = 15.0;   // mm of shaft shown from the tip
constexpr double kShaftRadius = 0.35;   // mm
constexpr double kTipRadius = 0.7;      // mm
constexpr double kShaftDegrees = 35.0;  // off the image's vertical

// Unit vector from the tip into the shaft, about (-0.57, -0.82, 0): image y points down, so
// negative y leads up towards the skin.
Eigen::Vector3d shaftDirection() {
  const double a = kShaftDegrees * M_PI / 180.0;
  return Eigen::Vector3d(-std::sin(a), -std::cos(a), 0.0);
}

double distanceToShaft(const Eigen::Vector2d& p, const Eigen::Vector2d& tip) {
  const Eigen::Vector2d axis = shaftDirection().head<2>();
  // The axis has unit length, so the dot product is in millimetres. Clamping measures to the
  // nearer end beyond the shaft: a point 20 mm along the axis is 5 mm away.
  const double along = std::clamp((p - tip).dot(axis), 0.0, kShaftLength);
  return (p - (tip + along * axis)).norm();
}

void drawEcho(TypedImage<unsigned char>& frame, const FrameGeometry& fan, const Eigen::Vector2d& tip) {
  const ImageDescriptor& descriptor = frame.descriptor();
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x) {
      const Eigen::Vector2d p = descriptor.pixelToImage(Eigen::Vector3d(x, y, 0)).head<2>();
      if (!fan.contains(p))
        continue;
      // The tip's disc is twice as wide as the shaft, so the tip stands out as a blob.
      if ((p - tip).norm() < kTipRadius || distanceToShaft(p, tip) < kShaftRadius)
        frame.at(x, y) = 250;
    }
}

/// The needle's pose when its tip is at `tip` of the frame whose image-to-world matrix is `frameToWorld`.
Eigen::Matrix4d needlePose(const Eigen::Matrix4d& frameToWorld, const Eigen::Vector3d& tip) {
  const Eigen::Matrix3d r = frameToWorld.topLeftCorner<3, 3>();
  const Eigen::Vector3d shaft = (r * shaftDirection()).normalized();
  const Eigen::Vector3d across = (r * Eigen::Vector3d::UnitZ()).normalized();
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 1>(0, 0) = across;
  // This order makes the axes right-handed, as across x (shaft x across) = shaft; the shaft lies
  // in the image plane, so it is perpendicular to across.
  pose.block<3, 1>(0, 1) = shaft.cross(across);
  pose.block<3, 1>(0, 2) = shaft;
  pose.topRightCorner<3, 1>() = (frameToWorld * tip.homogeneous()).head<3>();
  return pose;
}

}  // namespace

Eigen::Vector3d demoNeedleTip(int frame) {
  // Golden-ratio steps spread the tips evenly without a visible pattern.
  const double u = std::fmod(0.618034 * frame + 0.3, 1.0);
  const double v = std::fmod(0.381966 * frame + 0.5, 1.0);
  // For frames from 0 on, x stays in -8 to 8 mm and y in -2 to 14 mm; frame 0 has u = 0.3 and v =
  // 0.5, giving (-3.2, 6, 0).
  return Eigen::Vector3d(-8.0 + 16.0 * u, -2.0 + 16.0 * v, 0.0);
}

Eigen::Matrix4d demoNeedleCalibration() {
  return Pose::eulerToMat(Eigen::Vector3d(1.5, -2.0, 1.0), Eigen::Vector3d(2.0, -1.5, 1.0));
}

void addTrackedNeedle(UltrasoundSweep& sweep) {
  // The sweep must already have a tracking stream; its calibration is read before the needle's
  // stream joins.
  const TrackingSequence& probe = *sweep.tracking(-1);
  // The frames' true placement: the sweep's matrices with its calibration swapped for the true one.
  const Eigen::Matrix4d toTrue = probe.calibration().inverse() * demoNeedleCalibration();
  auto needle = std::make_unique<TrackingSequence>("Needle");
  for (int f = 0; f < sweep.size(); ++f) {
    const Eigen::Vector3d tip = demoNeedleTip(f);
    // Taking the frame's own timestamp keeps needle sample f paired with frame f.
    needle->add(needlePose(sweep.matrix(f) * toTrue, tip), sweep.timestamp(f));
    drawEcho(static_cast<TypedImage<unsigned char>&>(*sweep.mem(f)), sweep.frameGeometry(), tip.head<2>());
  }
  sweep.addTracking(std::move(needle));
}

}  // namespace Velkaron::US
