#pragma once

// Sweeps of a known phantom with known poses, and checks of compounded volumes against it.

#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace Velkaron::US::Testing {

using CompoundingTest = PluginShadersTest;

/// The phantom: a ramp whose gradient differs along every world axis, so that an exchanged or
/// flipped axis, a shifted volume or a wrong spacing all show as wrong values.
inline double rampPhantom(const Eigen::Vector3d& p) {
  return 100.0 + 1.0 * p.x() + 0.6 * p.y() + 1.4 * p.z();
}

inline Eigen::Matrix4d rotation(double degrees, const Eigen::Vector3d& axis) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, axis.normalized()).toRotationMatrix();
  return m;
}

inline Eigen::Matrix4d translation(const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = t;
  return m;
}

/// Frames of 100 x 80 pixels of 0.5 mm (50 x 40 mm) by default.
struct FrameLayout {
  int width = 100;
  int height = 80;
  double pixelSize = 0.5;
  double halfWidth() const { return width * pixelSize / 2; }
  double halfHeight() const { return height * pixelSize / 2; }
};

/// `count` parallel frames: frame k has the pose first * translation(0, 0, k * gap), i.e.
/// each frame is moved by `gap` mm along the frame normal.
inline std::vector<Eigen::Matrix4d> parallelPoses(const Eigen::Matrix4d& first, int count, double gap) {
  std::vector<Eigen::Matrix4d> poses;
  for (int k = 0; k < count; ++k)
    poses.push_back(first * translation(Eigen::Vector3d(0, 0, k * gap)));
  return poses;
}

/// A fan: upright frames (image x to world x, image y to world z) whose top edge lies on the
/// world x axis, tilted about it from -maxAngle to +maxAngle degrees.
inline std::vector<Eigen::Matrix4d> fannedPoses(const FrameLayout& layout, int count, double maxAngle) {
  std::vector<Eigen::Matrix4d> poses;
  const Eigen::Matrix4d upright =
      pose(uprightRotation(), Eigen::Vector3d(0, 0, layout.halfHeight()));  // top edge at z = 0
  for (int k = 0; k < count; ++k) {
    const double angle = -maxAngle + 2.0 * maxAngle * k / (count - 1);
    poses.push_back(rotation(angle, Eigen::Vector3d::UnitX()) * upright);
  }
  return poses;
}

/// Every frame selected, the first one current.
inline Selection allFrames(int count) {
  Selection all = Selection::fromAll(count);
  all.setFocus(0);
  return all;
}

/// A sweep whose frames sample `phantom` (rounded, clamped to 0..255) at the world position of
/// every pixel centre; one tracking sequence with the poses, every frame selected.
inline std::unique_ptr<UltrasoundSweep> makePhantomSweep(const FrameLayout& layout,
                                                        const std::vector<Eigen::Matrix4d>& poses,
                                                        const std::function<double(const Eigen::Vector3d&)>& phantom) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("phantom");
  for (const Eigen::Matrix4d& framePose : poses) {
    auto image = std::make_unique<TypedImage<unsigned char>>(layout.width, layout.height);
    image->setSpacing(Eigen::Vector3d(layout.pixelSize, layout.pixelSize, 1.0), true);
    for (int y = 0; y < layout.height; ++y)
      for (int x = 0; x < layout.width; ++x) {
        const Eigen::Vector3d local = image->descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
        const Eigen::Vector3d world = (framePose * local.homogeneous()).head<3>();
        image->at(x, y) = static_cast<unsigned char>(std::clamp(std::round(phantom(world)), 0.0, 255.0));
      }
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    tracking->add(framePose);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setSelection(allFrames(static_cast<int>(poses.size())));
  return sweep;
}

/// A sweep of constant frames (SyntheticSweep) with every frame selected.
inline std::unique_ptr<UltrasoundSweep> makeSelectedSweep(SyntheticSweepSpec spec) {
  const int count = static_cast<int>(spec.poses.size());
  auto sweep = makeSyntheticSweep(std::move(spec));
  sweep->setSelection(allFrames(count));
  return sweep;
}

/// Where a voxel lies relative to the swept region.
enum class Region { Inside, Outside, Unsure };

/// What a comparison of a volume with the phantom found.
struct VolumeComparison {
  int inside = 0;         ///< voxels well inside the swept region
  int insideWrong = 0;    ///< of those, how many differ from the phantom by more than the tolerance
  double maxError = 0.0;  ///< largest difference inside
  int outside = 0;        ///< voxels well outside
  int outsideWrong = 0;   ///< of those, how many do not hold the background
};

/// The single-channel 8-bit volume of `set` (its first image), read back from the GPU.
inline const TypedImage<unsigned char>& volumeImage(const SharedImageSet& set) {
  const auto* image = dynamic_cast<const TypedImage<unsigned char>*>(set.get(0)->mem());
  if (!image)
    throw std::runtime_error("the volume is not an 8-bit image");
  return *image;
}

/// The world position of the centre of voxel (x, y, z).
inline Eigen::Vector3d voxelWorld(const SharedImageSet& set, int x, int y, int z) {
  const Eigen::Vector3d local = set.get(0)->descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
  return (set.matrix(0) * local.homogeneous()).head<3>();
}

inline VolumeComparison compareWithPhantom(const SharedImageSet& set,
                                           const std::function<double(const Eigen::Vector3d&)>& phantom,
                                           const std::function<Region(const Eigen::Vector3d&)>& region,
                                           double tolerance, double background) {
  const TypedImage<unsigned char>& image = volumeImage(set);
  VolumeComparison result;
  for (int z = 0; z < image.slices(); ++z)
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const Eigen::Vector3d world = voxelWorld(set, x, y, z);
        const double value = image.at(x, y, z);
        switch (region(world)) {
          case Region::Inside: {
            const double error = std::abs(value - phantom(world));
            ++result.inside;
            result.maxError = std::max(result.maxError, error);
            if (error > tolerance)
              ++result.insideWrong;
            break;
          }
          case Region::Outside:
            ++result.outside;
            if (value != background)
              ++result.outsideWrong;
            break;
          case Region::Unsure: break;
        }
      }
  return result;
}

/// The region of parallel frames (parallelPoses from `first`), with a margin of `margin` mm
/// on either side of its faces that counts as unsure.
inline std::function<Region(const Eigen::Vector3d&)> parallelRegion(const FrameLayout& layout,
                                                                   const Eigen::Matrix4d& first, int count, double gap,
                                                                   double margin) {
  const Eigen::Matrix4d toFirst = first.inverse();
  const double depth = (count - 1) * gap;
  return [=](const Eigen::Vector3d& world) {
    const Eigen::Vector3d q = (toFirst * world.homogeneous()).head<3>();
    // Distance outside each pair of faces (negative inside).
    const double dx = std::abs(q.x()) - layout.halfWidth();
    const double dy = std::abs(q.y()) - layout.halfHeight();
    const double dz = std::abs(q.z() - depth / 2) - std::abs(depth) / 2;
    const double out = std::max({dx, dy, dz});
    if (out < -margin)
      return Region::Inside;
    return out > margin ? Region::Outside : Region::Unsure;
  };
}

/// The wedge of fannedPoses, with the same kind of margin.
inline std::function<Region(const Eigen::Vector3d&)> fanRegion(const FrameLayout& layout, double maxAngle,
                                                              double margin) {
  const double limit = maxAngle * std::numbers::pi / 180.0;
  return [=](const Eigen::Vector3d& p) {
    const double r = std::hypot(p.y(), p.z());
    const double angle = std::atan2(p.y(), p.z());  // rotation about x takes (0, 0, r) to (0, -r sin, r cos)
    const double beyondSide = r * std::sin(std::abs(angle) - limit);
    const double dx = std::abs(p.x()) - layout.halfWidth();
    const double dr = r - 2 * layout.halfHeight();
    const double out = std::max({dx, dr, beyondSide, p.z() < 0 ? -p.z() : -r});
    if (out < -margin)
      return Region::Inside;
    return out > margin ? Region::Outside : Region::Unsure;
  };
}

}  // namespace Velkaron::US::Testing
