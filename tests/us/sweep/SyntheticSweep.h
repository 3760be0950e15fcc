#pragma once

#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <memory>
#include <vector>

namespace Velkaron::US::Testing {

/// A rigid pose: rotation `r`, translation `t`.
inline Eigen::Matrix4d pose(const Eigen::Matrix3d& r, const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = r;
  m.block<3, 1>(0, 3) = t;
  return m;
}

/// Frame x to world x, frame y to world z, frame normal to world -y: frames standing
/// upright in the world's x-z plane.
inline Eigen::Matrix3d uprightRotation() {
  Eigen::Matrix3d r;
  r << 1, 0, 0,  //
      0, 0, -1,  //
      0, 1, 0;
  return r;
}

/// What a synthetic sweep is made of: frame layout, one pose per frame (used as the raw
/// tracking samples, matched by index, calibration and registration identity) and an
/// optional fan that is set on the sweep.
struct SyntheticSweepSpec {
  int width = 100;
  int height = 80;
  Eigen::Vector2d spacing{0.5, 0.5};
  std::vector<Eigen::Matrix4d> poses;
  std::unique_ptr<FrameGeometry> fan;
};

/// Frames of the given size whose pixels all hold frame index + 1 (so no frame is empty),
/// one tracking sequence "synthetic" with the poses, and the fan when one is given.
inline std::unique_ptr<UltrasoundSweep> makeSyntheticSweep(SyntheticSweepSpec spec) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("synthetic");
  for (size_t i = 0; i < spec.poses.size(); ++i) {
    auto image = std::make_unique<TypedImage<unsigned char>>(spec.width, spec.height);
    image->fill(static_cast<unsigned char>(i + 1));
    image->setSpacing(Eigen::Vector3d(spec.spacing.x(), spec.spacing.y(), 1.0), true);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    tracking->add(spec.poses[i]);
  }
  sweep->addTracking(std::move(tracking));
  if (spec.fan)
    sweep->setFrameGeometry(std::move(spec.fan));
  return sweep;
}

}  // namespace Velkaron::US::Testing
