#pragma once

// Ultrasound-like data of the phantom CT for the DISA registration's tests of keys, steps and
// failures: echoes from the tissue's boundaries (its gradient) on speckle, not a function of
// the CT's values. How well DISA registers is shown on simulated sweeps of bodies the models
// never saw (tests/us/registration/recovery/DisaRegistrationRecoveryTest.cpp).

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

/// B-mode-like value at a world point: the phantom's gradient (HU per mm) on a speckle of
/// 0.7 mm cells, 0 in air.
inline float echoAt(const Eigen::Vector3d& p) {
  if (disaPhantomValue(p) == Velkaron::Testing::PhantomPair::airValue)
    return 0.0f;
  Eigen::Vector3d g;
  for (int k = 0; k < 3; ++k) {
    const Eigen::Vector3d e = Eigen::Vector3d::Unit(k);
    g[k] = 0.5 * (disaPhantomValue(p + e) - disaPhantomValue(p - e));
  }
  const Eigen::Vector3i cell = (p / 0.7).array().floor().cast<int>();
  const uint32_t hash = uint32_t(cell.x()) * 73856093u ^ uint32_t(cell.y()) * 19349663u ^ uint32_t(cell.z()) * 83492791u;
  const double speckle = 0.6 + 0.8 * double(hash % 1000u) / 1000.0;
  return static_cast<float>(std::clamp(speckle * (25.0 + 20.0 * std::min(g.norm(), 10.0)), 1.0, 255.0));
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
            echoAt((toWorld * Eigen::Vector4d(x, y, z, 1)).head<3>());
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

/// The phantom pair's sweep imaging this phantom, echoes as echoAt gives them.
inline void toEchoes(UltrasoundSweep& sweep) {
  for (int i = 0; i < sweep.size(); ++i) {
    auto& frame = static_cast<TypedImage<float>&>(*sweep.mem(i));
    const Eigen::Matrix4d toWorld = sweep.matrix(i) * frame.descriptor().pixelToImageMatrix();
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x)
        frame.at(x, y) = echoAt((toWorld * Eigen::Vector4d(x, y, 0, 1)).head<3>());
    sweep.get(i)->setDirtyMem();
  }
}

}  // namespace Velkaron::US::Testing
