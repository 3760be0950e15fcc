/*
 * Synthesises two tracked ultrasound recordings of one computed phantom, seen from headings 90
 * degrees apart. A seeded list of Gaussian blobs gives a grey value at any world point, and each
 * frame samples it by carrying its pixels inside the fan through the frame's pose. The pixels
 * depend on the true pose alone, whereas the tracking stream holds that pose with the true
 * calibration divided out and carries the stored calibration. A gap between the two calibrations
 * thus misplaces the frames against what they show.
 */
#include "app/demosweep/CrossingSweeps.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace Velkaron::US {

namespace {

constexpr int kPixels = 128;
constexpr double kPixelSize = 0.4;  // mm: frames of 51.2 x 51.2 mm

// The radius is the Gaussian's standard deviation in mm, not an edge: that far from the centre,
// 61% of the weight remains. Weights are grey levels, negative for dark blobs.
struct Blob {
  Eigen::Vector3d centre;
  double radius;
  double weight;
};

/// Smooth blobs within 30 mm of the origin: every plane through them cuts a different pattern.
std::vector<Blob> phantomBlobs() {
  std::mt19937 random(424242u);
  std::uniform_real_distribution<double> position(-30.0, 30.0), radius(2.5, 6.0), weight(-70.0, 90.0);
  std::vector<Blob> blobs(60);
  // The factor 0.8 keeps centres within 24 mm vertically, inside the 25.6 mm half height of an
  // upright frame.
  for (Blob& b : blobs)
    b = {Eigen::Vector3d(position(random), position(random), position(random) * 0.8), radius(random), weight(random)};
  return blobs;
}

double phantomValue(const std::vector<Blob>& blobs, const Eigen::Vector3d& p) {
  double v = 110.0;
  for (const Blob& b : blobs)
    v += b.weight * std::exp(-(p - b.centre).squaredNorm() / (2.0 * b.radius * b.radius));
  // The floor of 20 keeps tissue distinct from the 0 written outside the fan, and the ceiling lets
  // the rounded value fit a byte.
  return std::clamp(v, 20.0, 250.0);
}

/// Pose (image millimetres to world) of frame k of sweep `index`: the image hangs below the
/// probe tip, tilted about the tip line from -20 to 20 degrees over the sweep; the second
/// sweep is turned 90 degrees about the vertical.
Eigen::Matrix4d framePose(int index, int k, int frames) {
  // A single frame takes the middle, untilted position, which avoids 0/0. With 5 frames, k = 1
  // gives s = 0.25 and a tilt of -10 degrees.
  const double s = frames > 1 ? static_cast<double>(k) / (frames - 1) : 0.5;
  const double halfHeight = kPixels * kPixelSize / 2;
  Eigen::Matrix4d upright = Eigen::Matrix4d::Identity();
  upright.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;  // image y points down in the world
  Eigen::Matrix4d toTip = Eigen::Matrix4d::Identity();
  // Brings the image's upper edge, at z = 25.6 after the upright turn, down to z = 0 so that the
  // tilt turns about it.
  toTip(2, 3) = -halfHeight;
  const Eigen::Matrix4d fan = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(-20.0 + 40.0 * s, 0, 0));
  const Eigen::Matrix4d lift = Pose::eulerToMat(Eigen::Vector3d(0, 0, halfHeight), Eigen::Vector3d::Zero());
  const Eigen::Matrix4d heading = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 90.0 * index));
  // Applied from right to left; tilting before the shift to the tip would swing the image about
  // its centre instead.
  return heading * lift * fan * toTip * upright;
}

std::unique_ptr<UltrasoundSweep> crossingSweep(int index, int frames, const std::vector<Blob>& blobs,
                                               const Eigen::Matrix4d& trueCalibration,
                                               const Eigen::Matrix4d& storedCalibration) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  sweep->setName("Crossing sweep " + std::to_string(index + 1));
  auto tracking = std::make_unique<TrackingSequence>("Crossing tracking " + std::to_string(index + 1));
  ImageDescriptor descriptor(PixelType::UByte, kPixels, kPixels);
  descriptor.setSpacing(Eigen::Vector3d(kPixelSize, kPixelSize, 1.0), true);
  const double height = kPixels * kPixelSize;
  // The tip 2 mm below the upper edge, 48 mm deep, 30 degrees to each side.
  std::unique_ptr<FrameGeometry> fan =
    FrameGeometryUtils::createConvex(CoordinateSystem::Image, descriptor, {0.0, -height / 2 - 6.0}, 60.0, 8.0, height + 4.0, true);
  const Eigen::Matrix4d fromTracker = trueCalibration.inverse();
  for (int k = 0; k < frames; ++k) {
    const Eigen::Matrix4d pose = framePose(index, k, frames);
    auto image = std::make_unique<TypedImage<unsigned char>>(kPixels, kPixels);
    image->setSpacing(descriptor.spacing(), true);
    for (int y = 0; y < kPixels; ++y)
      for (int x = 0; x < kPixels; ++x) {
        const Eigen::Vector3d p = descriptor.pixelToImage(Eigen::Vector3d(x, y, 0));
        const bool inside = fan->contains(p.head<2>());
        image->at(x, y) = inside ? static_cast<unsigned char>(std::lround(phantomValue(blobs, (pose * Eigen::Vector4d(p.x(), p.y(), p.z(), 1.0)).head<3>()))) : 0;
      }
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    sweep->setTimestamp(0.04 * k, k);
    // Multiplying by the true calibration gives the pose back; with the stored one the frame lands
    // at pose * trueCalibration^-1 * storedCalibration.
    tracking->add(pose * fromTracker, 0.04 * k);
  }
  tracking->setCalibration(storedCalibration);
  sweep->addTracking(std::move(tracking));
  Selection all = Selection::fromAll(frames);
  all.setFocus(frames / 2);
  sweep->setSelection(all);
  // Ownership of the fan passes on only here, since the pixel loop still needs it.
  sweep->setFrameGeometry(std::move(fan));
  auto* metadata = sweep->components().getOrCreate<UltrasoundMetadata>();
  metadata->device = "Synthetic";
  metadata->probe = "C5-2 (synthetic)";
  return sweep;
}

}  // namespace

std::vector<std::unique_ptr<UltrasoundSweep>> crossingSweeps(int frames, const Eigen::Matrix4d& trueCalibration,
                                                             const Eigen::Matrix4d& storedCalibration) {
  // Made once and shared, so both sweeps cut the same phantom.
  const std::vector<Blob> blobs = phantomBlobs();
  std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
  for (int index = 0; index < 2; ++index)
    sweeps.push_back(crossingSweep(index, frames, blobs, trueCalibration, storedCalibration));
  return sweeps;
}

}  // namespace Velkaron::US
