#include "app/demosweep/CtPhantom.h"

#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/DataCodes.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometry.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace Velkaron::US {

namespace {

constexpr double kVoxel = 1.0;     // mm
constexpr double kMargin = 20.0;   // mm beyond the sweep's bounds
// Hounsfield units, stored as scanners store them (signed 16-bit).
constexpr int16_t kAir = -1000, kFat = -100, kMuscle = 40, kLiver = 60, kVessel = 250, kBone = 700, kCyst = 0;
/// The scanner's noise: a few HU, seeded so that the file is the same on every run.
constexpr double kNoise = 5.0;
constexpr unsigned kNoiseSeed = 1729u;
/// The skin lies this far above the top of the fan: the fan sees no air, even where the
/// simulation takes differences one voxel around a point.
constexpr double kSkinAboveFan = 4.0;  // mm

/// A straight tube: a vessel or a rib.
struct Tube {
  Eigen::Vector3d through;    // a point of the axis: x, depth below the skin, z (mm)
  Eigen::Vector3d direction;  // not normalised
  double radius;

  double distance(const Eigen::Vector3d& q) const {
    const Eigen::Vector3d d = direction.normalized();
    const Eigen::Vector3d r = q - through;
    return (r - r.dot(d) * d).norm();
  }
};

// The anatomy in the first frame's coordinates, measured from the middle of the sweep's first
// 40 mm (x lateral, depth below the skin, z along the sweep): every structure runs at an angle
// to the sweep and to the others, so none leaves a direction undetermined.
const Tube kRib{{-10.0, 13.0, 20.0}, {0.8, 0.08, 0.59}, 3.5};
const Tube kVessels[] = {{{-4.0, 27.0, 20.0}, {0.5, 0.15, 1.0}, 4.0},
                         {{7.0, 37.0, 20.0}, {1.0, 0.2, -0.45}, 3.0},
                         {{9.0, 20.0, 20.0}, {-0.15, 0.6, 1.0}, 2.5}};
const Eigen::Vector3d kCystCentre(-11.0, 39.0, 31.0), kCystRadii(5.0, 3.5, 6.0);

/// The CT value of a point in the first frame's coordinates (image millimetres, y down).
struct Body {
  double skinY;  // frame y of the skin

  Eigen::Vector3d anatomical(const Eigen::Vector3d& p) const { return {p.x(), p.y() - skinY, p.z()}; }

  int16_t value(const Eigen::Vector3d& p) const {
    const Eigen::Vector3d q = anatomical(p);
    const double x = q.x(), depth = q.y(), z = q.z() - 20.0;
    if (depth < 0)
      return kAir;
    if (kRib.distance(q) < kRib.radius)
      return kBone;
    // Fat over muscle over liver, their boundaries tilted both ways and the liver's curved.
    if (depth < 6.0 + 0.07 * x + 0.05 * z)
      return kFat;
    if (depth < 15.0 + 0.12 * x - 0.004 * x * x + 0.06 * z)
      return kMuscle;
    for (const Tube& vessel : kVessels)
      if (vessel.distance(q) < vessel.radius)
        return kVessel;
    if (((q - kCystCentre).array() / kCystRadii.array()).matrix().squaredNorm() < 1.0)
      return kCyst;
    return kLiver;
  }
};

double fanTopOf(const UltrasoundSweep& sweep) {
  const std::unique_ptr<FrameGeometry> fan = sweep.frameGeometry(CoordinateSystem::Image);
  return fan ? fan->offset().y() : -0.5 * sweep.sizeY();
}

}  // namespace

std::unique_ptr<SharedImageSet> ctPhantomUnder(const UltrasoundSweep& sweep) {
  if (sweep.size() == 0)
    throw std::invalid_argument("the CT phantom needs a sweep with frames");
  // The phantom is laid out in the first frame's coordinates: its frames share one orientation.
  const Eigen::Matrix4d frameToWorld = sweep.matrix(0);
  const Eigen::Matrix4d worldToFrame = frameToWorld.inverse();
  Eigen::Vector3d low = Eigen::Vector3d::Constant(1e300), high = -low;
  for (int i = 0; i < sweep.size(); ++i)
    for (double x : {-0.5, 0.5})
      for (double y : {-0.5, 0.5}) {
        const Eigen::Vector4d corner(x * sweep.sizeX(), y * sweep.sizeY(), 0, 1);
        const Eigen::Vector3d p = (worldToFrame * sweep.matrix(i) * corner).head<3>();
        low = low.cwiseMin(p);
        high = high.cwiseMax(p);
      }
  low.array() -= kMargin;
  high.array() += kMargin;
  const Eigen::Vector3i size = ((high - low) / kVoxel).array().ceil().cast<int>();
  const Body body{fanTopOf(sweep) - kSkinAboveFan};

  auto image = std::make_unique<TypedImage<int16_t>>(size.x(), size.y(), size.z());
  image->setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
  std::mt19937 random(kNoiseSeed);
  std::normal_distribution<double> noise(0.0, kNoise);
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x) {
        const int16_t value = body.value(low + (Eigen::Vector3d(x, y, z).array() + 0.5).matrix() * kVoxel);
        const double measured = value == kAir ? value : value + std::round(noise(random));
        image->at(x, y, z) = static_cast<int16_t>(measured);
      }
  auto volume = std::make_unique<SharedImageSet>();
  volume->setName("CT phantom");
  volume->setModality(Data::Modality::CT);
  volume->add(std::make_shared<SharedImage>(std::move(image)));
  Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
  centre.block<3, 1>(0, 3) = 0.5 * (low + high);
  volume->setMatrixToWorld(frameToWorld * centre, 0);
  return volume;
}

std::vector<Eigen::Vector3d> ctPhantomVesselCentres(const UltrasoundSweep& sweep, int frame) {
  const Body body{fanTopOf(sweep) - kSkinAboveFan};
  const Eigen::Matrix4d toFrame = sweep.matrix(frame).inverse() * sweep.matrix(0);
  const std::unique_ptr<FrameGeometry> fan = sweep.frameGeometry(CoordinateSystem::Image);
  std::vector<Eigen::Vector3d> centres;
  for (const Tube& vessel : kVessels) {
    // The axis in the frame's coordinates, cut with the frame's plane z = 0.
    const Eigen::Vector3d a = (toFrame * (vessel.through + Eigen::Vector3d(0, body.skinY, 0)).homogeneous()).head<3>();
    const Eigen::Vector3d d = toFrame.block<3, 3>(0, 0) * vessel.direction;
    if (std::abs(d.z()) < 1e-9)
      continue;
    const Eigen::Vector3d centre = a - (a.z() / d.z()) * d;
    if (!fan || fan->contains(centre.head<2>()))
      centres.emplace_back(centre.x(), centre.y(), 0.0);
  }
  return centres;
}

void simulateFramesFrom(const SharedImageSet& ct, UltrasoundSweep& sweep) {
  // The simulation's shaders (the repository leaves the resource system when it goes).
  Repository_VelkaronUS shaders;
  Resource::addRepository(&shaders);
  // The simulation reads the volume and the sweep and writes neither.
  UltrasoundSimulation simulation(const_cast<SharedImageSet*>(&ct), &sweep, nullptr);
  const std::unique_ptr<UltrasoundSweep> simulated = simulation.computeSweep();
  if (!simulated || simulated->size() != sweep.size())
    throw std::runtime_error("the ultrasound simulation of the CT phantom failed");
  const std::unique_ptr<FrameGeometry> fan = sweep.frameGeometry(CoordinateSystem::Image);
  for (int f = 0; f < sweep.size(); ++f) {
    auto& frame = static_cast<TypedImage<unsigned char>&>(*sweep.mem(f));
    const MemImage& values = *simulated->mem(f);
    if (values.width() != frame.width() || values.height() != frame.height())
      throw std::runtime_error("the simulated frames differ in size from the sweep's");
    const ImageDescriptor& descriptor = frame.descriptor();
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x) {
        const Eigen::Vector3d p = descriptor.pixelToImage(Eigen::Vector3d(x, y, 0));
        const bool inside = !fan || fan->contains(p.head<2>());
        frame.at(x, y) = inside ? static_cast<unsigned char>(values.valueAsDouble(x, y, 0, 0)) : 0;
      }
  }
}

}  // namespace Velkaron::US
