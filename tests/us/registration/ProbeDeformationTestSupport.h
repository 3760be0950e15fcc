#pragma once

// Sweeps and volumes of known size for the probe deformation's tests.

#include "sdk/lib/DataCodes.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/sweep/SyntheticSweep.h"

#include <Eigen/Geometry>

#include <cmath>
#include <memory>

namespace Velkaron::US::Testing {

using Velkaron::Test::translationMatrix;
using Velkaron::Testing::makePhantomPair;
using Velkaron::Testing::PhantomPair;

/// `frames` upright frames of `widthMm` x `heightMm` (0.5 mm pixels), 1 mm apart along world y,
/// with a linear fan covering them.
inline std::unique_ptr<UltrasoundSweep> linearSweep(double widthMm, double heightMm, int frames) {
  SyntheticSweepSpec spec;
  spec.width = static_cast<int>(std::lround(widthMm / 0.5));
  spec.height = static_cast<int>(std::lround(heightMm / 0.5));
  for (int i = 0; i < frames; ++i)
    spec.poses.push_back(pose(uprightRotation(), Eigen::Vector3d(0, i * 1.0, 0)));
  return makeSyntheticSweep(std::move(spec));
}

/// `frames` upright frames of 100 x 80 pixels with a convex fan (radii 20 and 60 mm, 30
/// degrees), 1 mm apart.
inline std::unique_ptr<UltrasoundSweep> convexSweep(int frames) {
  SyntheticSweepSpec spec;
  for (int i = 0; i < frames; ++i)
    spec.poses.push_back(pose(uprightRotation(), Eigen::Vector3d(0, i * 1.0, 0)));
  auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
  fan->setShortRadius(20);
  fan->setDepth(40);
  fan->setOpeningAngle(30);
  fan->setOffset(Eigen::Vector2d(0, -20));
  spec.fan = std::move(fan);
  return makeSyntheticSweep(std::move(spec));
}

/// A one-slice-per-mm volume of 2 x 2 x 2 voxels whose spacing gives it `extent`.
inline std::unique_ptr<SharedImageSet> volumeOfExtent(const Eigen::Vector3d& extent, DataModality modality) {
  auto image = std::make_unique<TypedImage<short>>(2, 2, 2);
  image->setSpacing(extent / 2.0, true);
  auto volume = std::make_unique<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::move(image)));
  volume->setModality(modality);
  return volume;
}

}  // namespace Velkaron::US::Testing
