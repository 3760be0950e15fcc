#include "app/demosweep/CtPhantom.h"

#include "sdk/lib/DataCodes.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <stdexcept>

namespace Velkaron::US {

namespace {

constexpr double kVoxel = 1.0;     // mm
constexpr double kMargin = 20.0;   // mm beyond the sweep's bounds
// Hounsfield units, stored as scanners store them (signed 16-bit): air, subcutaneous fat, two
// layers of soft tissue and the contrast-filled vessels.
constexpr int16_t kAir = -1000, kFat = -100, kTissue = 40, kDeepTissue = 60, kVessel = 250;
/// The skin lies this far above the top of the fan: the fan sees no air, even where the
/// simulation takes differences one voxel around a point.
constexpr double kSkinAboveFan = 4.0;  // mm

/// Depth below the skin (mm) of a point given in the first frame's image coordinates.
struct Body {
  double skinY;  // frame y of the skin (image millimetres, y down)

  /// The demo sweep's two round structures, as frame f of it draws them (main.cpp): centres
  /// drifting 0.3 mm a frame, frames 0.5 mm apart, so 0.6 mm per mm along z.
  static bool inVessel(const Eigen::Vector3d& p) {
    const Eigen::Vector2d a(-6.0 + 0.6 * p.z(), 5.0), b(8.0, 14.0 - 0.6 * p.z());
    return (p.head<2>() - a).norm() < 5.0 || (p.head<2>() - b).norm() < 3.5;
  }

  int16_t value(const Eigen::Vector3d& p) const {
    const double depth = p.y() - skinY;
    if (depth < 0)
      return kAir;
    if (inVessel(p))
      return kVessel;
    if (depth < 5.0)
      return kFat;
    return depth < 12.0 ? kTissue : kDeepTissue;
  }
};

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
  const std::unique_ptr<FrameGeometry> fan = sweep.frameGeometry(CoordinateSystem::Image);
  const double fanTop = fan ? fan->offset().y() : -0.5 * sweep.sizeY();
  const Body body{fanTop - kSkinAboveFan};

  auto image = std::make_unique<TypedImage<int16_t>>(size.x(), size.y(), size.z());
  image->setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x)
        image->at(x, y, z) = body.value(low + (Eigen::Vector3d(x, y, z).array() + 0.5).matrix() * kVoxel);
  auto volume = std::make_unique<SharedImageSet>();
  volume->setName("CT phantom");
  volume->setModality(Data::Modality::CT);
  volume->add(std::make_shared<SharedImage>(std::move(image)));
  Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
  centre.block<3, 1>(0, 3) = 0.5 * (low + high);
  volume->setMatrixToWorld(frameToWorld * centre, 0);
  return volume;
}

}  // namespace Velkaron::US
