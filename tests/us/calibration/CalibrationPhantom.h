#pragma once

#include "sdk/core/Pose.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace Velkaron::US::CalibrationTest {

/// A textured phantom: smooth blobs of different brightness and size on a mid-grey
/// background, everywhere at least 20 (so that no inside pixel reads as the masked zero).
class BlobPhantom {
public:
  explicit BlobPhantom(int blobs = 140, uint32_t seed = 7) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> position(-35.0, 35.0), radius(2.0, 5.0), weight(-70.0, 90.0);
    for (int i = 0; i < blobs; ++i)
      m_blobs.push_back({Eigen::Vector3d(position(random), position(random), position(random) * 0.8), radius(random),
                         weight(random)});
  }

  double value(const Eigen::Vector3d& p) const {
    double v = 110.0;
    for (const Blob& b : m_blobs) {
      const double d2 = (p - b.center).squaredNorm();
      if (d2 < 16.0 * b.radius * b.radius)
        v += b.weight * std::exp(-d2 / (2.0 * b.radius * b.radius));
    }
    return std::clamp(v, 20.0, 250.0);
  }

private:
  struct Blob {
    Eigen::Vector3d center;
    double radius;
    double weight;
  };
  std::vector<Blob> m_blobs;
};

enum class Fan { Convex, Linear };

struct SweepLayout {
  int frames = 40;
  int width = 96;
  int height = 80;
  double spacing = 0.5;
  Fan fan = Fan::Convex;
  /// Turn of the whole sweep about the world's vertical axis (degrees): 0 and 90 cross.
  double heading = 0.0;
  /// Fanning about the frames' top edge, from -fanning to +fanning degrees over the sweep.
  double fanning = 25.0;
  /// Travel along the frame normal (mm) over the sweep, and a side tilt growing to `tilt`.
  double travel = 16.0;
  double tilt = 6.0;
};

/// The image pose (image-centre millimetres to world) of frame k of a sweep: frames stand
/// upright (image x along the heading, image y downwards), fanned about their top edge.
inline Eigen::Matrix4d framePose(const SweepLayout& layout, int k) {
  const double s = layout.frames > 1 ? static_cast<double>(k) / (layout.frames - 1) : 0.5;
  const double halfHeight = layout.height * layout.spacing / 2;
  Eigen::Matrix4d upright = Eigen::Matrix4d::Identity();
  upright.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;  // image y -> world -z
  const Eigen::Matrix4d heading = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, layout.heading));
  const Eigen::Matrix4d fan =
      Pose::eulerToMat(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(layout.fanning * (2 * s - 1), 0, layout.tilt * s));
  const Eigen::Matrix4d travel = Pose::eulerToMat(Eigen::Vector3d(0, layout.travel * (s - 0.5), halfHeight), Eigen::Vector3d::Zero());
  Eigen::Matrix4d toEdge = Eigen::Matrix4d::Identity();
  toEdge(2, 3) = -halfHeight;  // the frame centre hangs below the fanning axis
  return heading * travel * fan * toEdge * upright;
}

/// A sweep of the phantom recorded through the calibration `trueCalibration`: the tracker
/// reports pose * trueCalibration^-1, the frames show the phantom at the image poses (zero
/// outside a convex fan). The sweep's calibration is set to `trueCalibration`; every frame is
/// selected, timestamps 0, 40, 80, ... ms.
inline std::unique_ptr<UltrasoundSweep> phantomSweep(const BlobPhantom& phantom, const SweepLayout& layout,
                                                     const Eigen::Matrix4d& trueCalibration) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("phantom");
  ImageDescriptor desc(PixelType::UByte, layout.width, layout.height);
  desc.setSpacing(Eigen::Vector3d(layout.spacing, layout.spacing, 1.0), true);
  std::unique_ptr<FrameGeometry> geometry;
  const double w = layout.width * layout.spacing, h = layout.height * layout.spacing;
  if (layout.fan == Fan::Convex)
    geometry = FrameGeometryUtils::createConvex(CoordinateSystem::Image, desc, {0.0, -h / 2 - 6.0}, 60.0, 8.0,
                                                h + 4.0, true);
  else
    geometry = FrameGeometryUtils::createLinear(CoordinateSystem::Image, desc, {0.0, -h / 2}, w, h, 0.0, true);
  const FanMask fan(*geometry);
  const Eigen::Matrix4d calibrationInverse = trueCalibration.inverse();
  for (int k = 0; k < layout.frames; ++k) {
    const Eigen::Matrix4d pose = framePose(layout, k);
    auto image = std::make_unique<TypedImage<unsigned char>>(layout.width, layout.height);
    image->setSpacing(desc.spacing(), true);
    unsigned char* pixels = image->pointer();
    for (int y = 0; y < layout.height; ++y)
      for (int x = 0; x < layout.width; ++x) {
        unsigned char v = 0;
        if (fan.maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero()) != 0) {
          const Eigen::Vector4d p((x - (layout.width - 1) / 2.0) * layout.spacing,
                                  (y - (layout.height - 1) / 2.0) * layout.spacing, 0.0, 1.0);
          v = static_cast<unsigned char>(std::lround(phantom.value((pose * p).head<3>())));
        }
        pixels[y * layout.width + x] = v;
      }
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    sweep->setTimestamp(40.0 * k, k);
    tracking->add(pose * calibrationInverse, 40.0 * k);
  }
  tracking->setCalibration(trueCalibration);
  sweep->addTracking(std::move(tracking));
  sweep->setFrameGeometry(std::move(geometry));
  Selection all;
  all.setAll(layout.frames);
  sweep->setSelection(all);
  return sweep;
}

/// Translation (mm) and rotation (degrees) between two calibrations.
inline void calibrationError(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double& translation,
                             double& rotation) {
  const Eigen::Matrix4d d = a.inverse() * b;
  translation = (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm();
  const double c = std::clamp((d.topLeftCorner<3, 3>().trace() - 1.0) / 2.0, -1.0, 1.0);
  rotation = std::acos(c) * 180.0 / 3.14159265358979323846;
}

}  // namespace Velkaron::US::CalibrationTest
