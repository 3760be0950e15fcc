#pragma once

// Ultrasound of the phantom CT for the DISA registration's tests: B-mode values follow the
// DISA models' convention (tissue of h HU shows as 128 + (h - 100) / 2, clamped to 0..255), so
// that the project's feature models see the same tissue in both.

#include "sdk/core/Pose.h"
#include "sdk/lib/DataCodes.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/PhantomPair.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace Velkaron::US::Testing {

inline float bModeOf(double hounsfield) {
  return static_cast<float>(std::clamp(128.0 + (hounsfield - 100.0) / 2.0, 0.0, 255.0));
}

/// The phantom with three more blobs, bright and dark, placed without symmetry, so that
/// every rigid degree of freedom shows in the tissue.
inline double disaPhantomValue(const Eigen::Vector3d& p) {
  const double base = Velkaron::Testing::PhantomPair::value(p);
  if (base == Velkaron::Testing::PhantomPair::airValue)
    return base;
  return base + 50.0 * std::exp(-(p - Eigen::Vector3d(15, -20, 10)).squaredNorm() / 150.0) -
         40.0 * std::exp(-(p - Eigen::Vector3d(-12, -35, -8)).squaredNorm() / 250.0) +
         30.0 * std::exp(-(p - Eigen::Vector3d(5, -10, -18)).squaredNorm() / 100.0);
}

/// The phantom as a CT volume (80 x 70 x 70 voxels of 2 mm at the identity pose): the part
/// of the body the sweeps and ultrasound volumes of the tests see, with 20 mm to spare on every
/// side for the global search, and air above the skin.
inline std::unique_ptr<SharedImageSet> disaPhantomCt() {
  auto image = std::make_unique<TypedImage<float>>(80, 70, 70);
  image->setSpacing(Eigen::Vector3d(2, 2, 2), true);
  for (int z = 0; z < image->slices(); ++z)
    for (int y = 0; y < image->height(); ++y)
      for (int x = 0; x < image->width(); ++x)
        image->at(x, y, z) =
            static_cast<float>(disaPhantomValue(image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z))));
  auto volume = std::make_unique<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::move(image)));
  volume->setModality(DataModality::CT);
  volume->setName("phantom CT");
  return volume;
}

/// A 3D ultrasound volume of the phantom, 1.5 mm voxels, truly at `pose` (its centre there).
inline std::unique_ptr<SharedImageSet> phantomUltrasoundVolume(const Eigen::Matrix4d& pose, int size = 48) {
  auto image = std::make_unique<TypedImage<float>>(size, size, size);
  image->setSpacing(Eigen::Vector3d::Constant(1.5), true);
  const Eigen::Matrix4d toWorld = pose * image->descriptor().pixelToImageMatrix();
  for (int z = 0; z < size; ++z)
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        image->at(x, y, z) =
            bModeOf(disaPhantomValue((toWorld * Eigen::Vector4d(x, y, z, 1)).head<3>()));
  auto volume = std::make_unique<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::move(image)));
  volume->setModality(DataModality::Ultrasound);
  volume->setMatrixToWorld(pose);
  volume->setName("phantom ultrasound");
  return volume;
}

/// Where the ultrasound volume truly lies: below the skin, around the blobs.
inline Eigen::Matrix4d phantomUltrasoundPose() {
  return Pose::eulerToMat(Eigen::Vector3d(3, -20, 2), Eigen::Vector3d(4, -3, 6));
}

/// The phantom pair's sweep imaging this phantom, in B-mode values.
inline void toBMode(UltrasoundSweep& sweep) {
  for (int i = 0; i < sweep.size(); ++i) {
    auto& frame = static_cast<TypedImage<float>&>(*sweep.mem(i));
    const Eigen::Matrix4d toWorld = sweep.matrix(i) * frame.descriptor().pixelToImageMatrix();
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x)
        frame.at(x, y) = bModeOf(disaPhantomValue((toWorld * Eigen::Vector4d(x, y, 0, 1)).head<3>()));
    sweep.get(i)->setDirtyMem();
  }
}

}  // namespace Velkaron::US::Testing
