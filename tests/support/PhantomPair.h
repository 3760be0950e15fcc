#pragma once

// A CT phantom and a tracked sweep cut from it at known poses: the data of ultrasound-to-CT
// tests (probe deformation, registration). Header-only: it builds plug-in sweeps, so only
// tests that link the plug-in include it.

#include "sdk/lib/DataCodes.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>

namespace Velkaron::Testing {

/// World layout (millimetres, the volume's pose is the identity): x lateral, y down into the
/// body, z along the sweep. The body fills |x| <= 100 below the skin plane y = skinY; air (the
/// value airValue) lies above and beside it. Inside, a smooth ramp and a blob at (0, 0, 0)
/// give every point a value of its own.
struct PhantomPair {
  static constexpr double skinY = -60.0;
  static constexpr double halfBodyWidth = 100.0;
  static constexpr float airValue = -1000.0f;

  std::unique_ptr<SharedImageSet> volume;
  std::unique_ptr<US::UltrasoundSweep> sweep;

  static double value(const Eigen::Vector3d& p) {
    if (p.y() < skinY || std::abs(p.x()) > halfBodyWidth)
      return airValue;
    return 100.0 + 0.8 * p.y() + 0.4 * p.x() + 0.2 * p.z() + 60.0 * std::exp(-p.squaredNorm() / 400.0);
  }
};

/// The phantom as a float CT volume of 120 x 100 x 80 voxels of 2 mm, and a sweep of `frames`
/// frames 2 mm apart along z, centred on z = 0, whose probe rests on the skin: linear frames of
/// 40 x 60 mm (0.5 mm pixels) with their top edge on the skin, or with `convex` a convex fan
/// (radii 30 and 90 mm, 35 degrees) whose top arc touches the skin. Frame pixels hold the
/// phantom's value at their centre.
inline std::unique_ptr<US::UltrasoundSweep> makePhantomSweep(bool convex = false, int frames = 11);

inline PhantomPair makePhantomPair(bool convex = false, int frames = 11) {
  PhantomPair pair;
  auto image = std::make_unique<TypedImage<float>>(120, 100, 80);
  image->setSpacing(Eigen::Vector3d(2, 2, 2), true);
  for (int z = 0; z < image->slices(); ++z)
    for (int y = 0; y < image->height(); ++y)
      for (int x = 0; x < image->width(); ++x)
        image->at(x, y, z) = static_cast<float>(
            PhantomPair::value(image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z))));
  pair.volume = std::make_unique<SharedImageSet>();
  pair.volume->add(std::make_shared<SharedImage>(std::move(image)));
  pair.volume->setModality(DataModality::CT);
  pair.volume->setName("phantom CT");
  pair.sweep = makePhantomSweep(convex, frames);
  return pair;
}

/// The sweep of makePhantomPair alone, for tests that bring a volume of their own.
inline std::unique_ptr<US::UltrasoundSweep> makePhantomSweep(bool convex, int frames) {
  const int width = convex ? 200 : 80;
  const int height = convex ? 140 : 120;
  const double frameTopY = convex ? -35.0 : -30.0;  // frame centre below the skin
  auto sweep = std::make_unique<US::UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("phantom probe");
  for (int i = 0; i < frames; ++i) {
    const double z = 2.0 * (i - (frames - 1) / 2.0);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 1>(0, 3) = Eigen::Vector3d(0, PhantomPair::skinY - frameTopY, z);
    auto frame = std::make_unique<TypedImage<float>>(width, height);
    frame->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Eigen::Vector3d p = frame->descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
        frame->at(x, y) = static_cast<float>(PhantomPair::value((pose * p.homogeneous()).head<3>()));
      }
    sweep->add(std::make_shared<SharedImage>(std::move(frame)));
    tracking->add(pose);
  }
  sweep->addTracking(std::move(tracking));
  if (convex) {
    auto fan = std::make_unique<US::FrameGeometryConvex>(US::CoordinateSystem::Image);
    fan->setShortRadius(30);
    fan->setDepth(60);
    fan->setOpeningAngle(35);
    fan->setOffset(Eigen::Vector2d(0, -height * 0.25));
    sweep->setFrameGeometry(std::move(fan));
  }
  sweep->setName("phantom sweep");
  Selection all;
  all.setAll(frames);
  sweep->setSelection(all);
  return sweep;
}

}  // namespace Velkaron::Testing
