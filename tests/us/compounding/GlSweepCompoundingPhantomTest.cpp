// Sweeps of a known phantom compounded by every method: inside the swept region the volume
// holds the phantom, outside it the background.
#include "tests/support/GlTestContext.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/compounding/CompoundingTestSweeps.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryUtils.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

/// How the frames lie: parallel and tilted about two axes, fanned about a line, or parallel
/// with image axes that are not perpendicular (a calibration with shear).
enum class Shape { Parallel, Fanned, Sheared };

struct PhantomCase {
  std::string name;
  int method;
  Shape shape;
  /// Largest difference from the phantom (8-bit values) allowed inside the region. The frames
  /// and the volume each round to whole values; linear sampling of a ramp is exact otherwise.
  /// Nearest-neighbour sampling moves a value by up to half a pixel in the frame and half the
  /// frame gap across frames: at 0.5 mm pixels and the ramp's gradients (1.0, 0.6, 1.4 per mm)
  /// that is up to 0.6 plus the gap's share.
  double tolerance;
};

void PrintTo(const PhantomCase& c, std::ostream* out) {
  *out << c.name;
}

/// A method on a shape, on one device ("device": GPU or CPU).
class GlSweepCompoundingPhantomTest : public CompoundingTest,
                                      public ::testing::WithParamInterface<std::tuple<PhantomCase, int>> {};

/// The devices for the suites that take one parameter.
class OnEveryDevice : public CompoundingTest, public ::testing::WithParamInterface<int> {};

std::string deviceName(int device) {
  return device == GlSweepCompounding::CpuDevice ? "Cpu" : "Gpu";
}

constexpr double kPhantomBackground = 7.0;
constexpr double kMaxAngle = 15.0;

/// Tilted about two axes, so that a box aligned with the world leaves corners outside.
Eigen::Matrix4d tiltedFirstPose() {
  return translation(Eigen::Vector3d(3, -4, 2)) * rotation(30, Eigen::Vector3d::UnitZ()) *
         rotation(20, Eigen::Vector3d::UnitX()) * pose(uprightRotation(), Eigen::Vector3d::Zero());
}

/// The tilted pose with an image y axis leaning 0.4 mm towards image x per mm: a sheared
/// calibration puts the pixels of one column on a slanted line.
Eigen::Matrix4d shearedFirstPose() {
  Eigen::Matrix4d shear = Eigen::Matrix4d::Identity();
  shear(0, 1) = 0.4;
  return tiltedFirstPose() * shear;
}

/// A phantom sweep of the shape and the region it covers. Values near the faces of the region
/// mix frame edges and the background; one voxel of the 0.75 mm automatic spacing and a little
/// more stays out of both checks (measured in frame coordinates, which a shear shortens
/// across the slanted edges by a factor cos(atan(0.4)) = 0.93, hence the wider margin there).
struct PhantomSweep {
  std::unique_ptr<UltrasoundSweep> sweep;
  std::function<Region(const Eigen::Vector3d&)> region;
};

PhantomSweep phantomSweepOfShape(Shape shape) {
  const FrameLayout layout;
  switch (shape) {
    case Shape::Fanned:
      return {makePhantomSweep(layout, fannedPoses(layout, 31, kMaxAngle), rampPhantom),
              fanRegion(layout, kMaxAngle, 1.0)};
    case Shape::Sheared:
      return {makePhantomSweep(layout, parallelPoses(shearedFirstPose(), 25, 0.5), rampPhantom),
              parallelRegion(layout, shearedFirstPose(), 25, 0.5, 1.25)};
    case Shape::Parallel: break;
  }
  return {makePhantomSweep(layout, parallelPoses(tiltedFirstPose(), 25, 0.5), rampPhantom),
          parallelRegion(layout, tiltedFirstPose(), 25, 0.5, 1.0)};
}

std::unique_ptr<SharedImageSet> compoundPhantom(UltrasoundSweep& sweep, int method, Shape shape, int device) {
  GlSweepCompounding compounding(sweep);
  compounding.device = device;
  compounding.mode = method;
  compounding.backgroundIntensity = kPhantomBackground;
  compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
  if (method == GlSweepCompounding::GPU_BACKWARD && shape == Shape::Fanned)
    // The fan's frames are 0.7 mm apart at its far end, more than the automatic thickness
    // (1.75 x their mean gap, taken at the frame centres) covers; half of 1.5 mm reaches
    // beyond the end frames by less than the margin.
    compounding.setFrameThickness(1.5);
  compounding.compute();
  EXPECT_EQ(compounding.status(), 0);
  OwningDataList output = compounding.takeOutput();
  if (output.size() != 1)
    return nullptr;
  return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(output.take(0).release()));
}

// Inside the swept region the volume holds the phantom, outside it the background.
TEST_P(GlSweepCompoundingPhantomTest, HoldsThePhantom) {
  const auto& [c, device] = GetParam();
  if (device == GlSweepCompounding::GpuDevice && c.method == GlSweepCompounding::GPU_BACKWARD &&
      !GL::ContextManager::get().hasOpenGL43())
    VELKARON_SKIP_WITHOUT_DEVICE() << "backward compounding needs OpenGL 4.3";
  const PhantomSweep phantom = phantomSweepOfShape(c.shape);
  const auto volume = compoundPhantom(*phantom.sweep, c.method, c.shape, device);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->modality(), Data::Modality::Ultrasound);
  EXPECT_NEAR(volume->get(0)->descriptor().spacing().x(), 0.75, 1e-12);

  const VolumeComparison result = compareWithPhantom(*volume, rampPhantom, phantom.region, c.tolerance, kPhantomBackground);
  EXPECT_GT(result.inside, 20000);
  EXPECT_EQ(result.insideWrong, 0) << "largest difference " << result.maxError << " of " << result.inside;
  EXPECT_GT(result.outside, 1000);
  EXPECT_EQ(result.outsideWrong, 0) << "of " << result.outside;
}

INSTANTIATE_TEST_SUITE_P(
    Methods, GlSweepCompoundingPhantomTest,
    ::testing::Combine(::testing::Values(PhantomCase{"ParallelLinear", GlSweepCompounding::GPU, Shape::Parallel, 1.5},
                      PhantomCase{"ParallelNearest", GlSweepCompounding::GPU_NEAREST, Shape::Parallel, 2.5},
                      PhantomCase{"ParallelBackward", GlSweepCompounding::GPU_BACKWARD, Shape::Parallel, 1.5},
                      PhantomCase{"FannedLinear", GlSweepCompounding::GPU, Shape::Fanned, 1.5},
                      PhantomCase{"FannedNearest", GlSweepCompounding::GPU_NEAREST, Shape::Fanned, 2.5},
                      PhantomCase{"FannedBackward", GlSweepCompounding::GPU_BACKWARD, Shape::Fanned, 1.5},
                      PhantomCase{"ShearedLinear", GlSweepCompounding::GPU, Shape::Sheared, 1.5},
                      PhantomCase{"ShearedBackward", GlSweepCompounding::GPU_BACKWARD, Shape::Sheared, 1.5}),
                       ::testing::Values(GlSweepCompounding::GpuDevice, GlSweepCompounding::CpuDevice)),
    [](const auto& info) { return std::get<0>(info.param).name + "On" + deviceName(std::get<1>(info.param)); });

using GlSweepCompoundingDevicesTest = CompoundingTest;

// The CPU computes what the GPU draws: on a fan with a fan mask (masked sampling), every
// method gives the same voxels up to one step of 8-bit rounding (the texture unit weighs
// with 8-bit fractions); which voxels are covered differs only along the mask's border, where
// a coverage of exactly one half or the nearer of two equally near pixels is decided by
// rounding (the symmetric fan puts many voxel centres there).
TEST_F(GlSweepCompoundingDevicesTest, CpuAndGpuGiveTheSameVolume) {
  if (!GL::ContextManager::get().hasOpenGL43())
    VELKARON_SKIP_WITHOUT_DEVICE() << "backward compounding needs OpenGL 4.3";
  const FrameLayout layout;
  auto sweep = makePhantomSweep(layout, fannedPoses(layout, 31, kMaxAngle), rampPhantom);
  sweep->setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, sweep->descriptor(0),
                                                           Eigen::Vector2d(49.5, -20), 40, 20, 80, true));
  sweep->setMask(std::make_shared<FanMask>(sweep->frameGeometry()));
  for (const int method : {GlSweepCompounding::GPU, GlSweepCompounding::GPU_NEAREST, GlSweepCompounding::GPU_BACKWARD}) {
    const auto gpu = compoundPhantom(*sweep, method, Shape::Fanned, GlSweepCompounding::GpuDevice);
    const auto cpu = compoundPhantom(*sweep, method, Shape::Fanned, GlSweepCompounding::CpuDevice);
    ASSERT_TRUE(gpu && cpu);
    ASSERT_TRUE(gpu->matrix(0).isApprox(cpu->matrix(0), 1e-12));
    const TypedImage<unsigned char>& a = volumeImage(*gpu);
    const TypedImage<unsigned char>& b = volumeImage(*cpu);
    ASSERT_EQ(a.descriptor().dimensions(), b.descriptor().dimensions());
    size_t covered = 0, coverageDiffers = 0, valueDiffers = 0;
    for (size_t i = 0; i < a.valueCount(); ++i) {
      const int u = a.pointer()[i], v = b.pointer()[i];
      const bool inA = u != kPhantomBackground, inB = v != kPhantomBackground;
      covered += inA;
      if (inA != inB)
        ++coverageDiffers;
      else if (std::abs(u - v) > 1)
        ++valueDiffers;
    }
    EXPECT_GT(covered, 5000u) << "method " << method;
    EXPECT_LE(coverageDiffers, covered / 100) << "method " << method;
    EXPECT_EQ(valueDiffers, 0u) << "method " << method;
  }
}

using GlSweepCompoundingShearTest = OnEveryDevice;

// The backward method finds a frame's pixel by solving for both image coordinates at once, so
// on frames whose image axes are not perpendicular it agrees with the orthogonal method, which
// interpolates along the frame edges, voxel for voxel inside the swept region.
TEST_P(GlSweepCompoundingShearTest, BackwardAgreesWithOrthogonalOnShearedFrames) {
  if (GetParam() == GlSweepCompounding::GpuDevice && !GL::ContextManager::get().hasOpenGL43())
    VELKARON_SKIP_WITHOUT_DEVICE() << "backward compounding needs OpenGL 4.3";
  const PhantomSweep phantom = phantomSweepOfShape(Shape::Sheared);
  const auto orthogonal = compoundPhantom(*phantom.sweep, GlSweepCompounding::GPU, Shape::Sheared, GetParam());
  const auto backward = compoundPhantom(*phantom.sweep, GlSweepCompounding::GPU_BACKWARD, Shape::Sheared, GetParam());
  ASSERT_TRUE(orthogonal && backward);
  ASSERT_TRUE(orthogonal->matrix(0).isApprox(backward->matrix(0))) << "the tilted frames give both one layout";
  const TypedImage<unsigned char>& a = volumeImage(*orthogonal);
  const TypedImage<unsigned char>& b = volumeImage(*backward);
  ASSERT_EQ(a.descriptor().dimensions(), b.descriptor().dimensions());
  int compared = 0, differing = 0;
  double largest = 0;
  for (int z = 0; z < a.slices(); ++z)
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        if (phantom.region(voxelWorld(*orthogonal, x, y, z)) != Region::Inside)
          continue;
        ++compared;
        const double difference = std::abs(double(a.at(x, y, z)) - double(b.at(x, y, z)));
        largest = std::max(largest, difference);
        if (difference > 1.5)
          ++differing;
      }
  EXPECT_GT(compared, 20000);
  EXPECT_EQ(differing, 0) << "largest difference " << largest;
}

using GlSweepCompoundingBlendingTest = OnEveryDevice;

// Border blending fades the volume towards the background near the border of the covered
// region and leaves the rest, and the background, as they were.
TEST_P(GlSweepCompoundingBlendingTest, BlendingFadesTheBorderOnly) {
  const FrameLayout layout;
  const Eigen::Matrix4d first = rotation(30, Eigen::Vector3d::UnitZ()) * pose(uprightRotation(), Eigen::Vector3d::Zero());
  auto sweep = makePhantomSweep(layout, parallelPoses(first, 25, 0.5), rampPhantom);
  const auto compound = [&](std::optional<double> blending) {
    GlSweepCompounding compounding(*sweep);
    compounding.device = GetParam();
    compounding.backgroundIntensity = kPhantomBackground;
    compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
    compounding.maximumBlendingDistance = blending;
    compounding.compute();
    EXPECT_EQ(compounding.status(), 0);
    OwningDataList output = compounding.takeOutput();
    EXPECT_EQ(output.size(), 1u);
    return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(output.take(0).release()));
  };
  const auto plain = compound(std::nullopt);
  const auto blended = compound(3.0);
  ASSERT_TRUE(plain && blended);
  EXPECT_EQ(sweep->mask(-1), nullptr);
  EXPECT_TRUE(blended->matrix(0).isApprox(plain->matrix(0)));
  const TypedImage<unsigned char>& a = volumeImage(*plain);
  const TypedImage<unsigned char>& b = volumeImage(*blended);
  ASSERT_EQ(a.descriptor().dimensions(), b.descriptor().dimensions());

  // Deep inside: at least the blending distance and a voxel from every face of the region.
  const auto deep = parallelRegion(layout, first, 25, 0.5, 3.0 + 1.0);
  int deepCount = 0, deepChanged = 0, faded = 0, outsideRange = 0;
  for (int z = 0; z < a.slices(); ++z)
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        const double original = a.at(x, y, z), result = b.at(x, y, z);
        const double low = std::min(original, kPhantomBackground) - 1, high = std::max(original, kPhantomBackground) + 1;
        if (result < low || result > high)
          ++outsideRange;
        if (std::abs(result - original) > 1 && std::abs(original - kPhantomBackground) > 10)
          ++faded;
        if (deep(voxelWorld(*plain, x, y, z)) == Region::Inside) {
          ++deepCount;
          if (std::abs(result - original) > 1)
            ++deepChanged;
        }
      }
  EXPECT_EQ(outsideRange, 0) << "blended values lie between the value and the background";
  EXPECT_GT(deepCount, 10000);
  EXPECT_EQ(deepChanged, 0);
  EXPECT_GT(faded, 1000);
}

const auto deviceParameterName = [](const ::testing::TestParamInfo<int>& info) { return deviceName(info.param); };
INSTANTIATE_TEST_SUITE_P(Devices, GlSweepCompoundingShearTest,
                         ::testing::Values(GlSweepCompounding::GpuDevice, GlSweepCompounding::CpuDevice),
                         deviceParameterName);
INSTANTIATE_TEST_SUITE_P(Devices, GlSweepCompoundingBlendingTest,
                         ::testing::Values(GlSweepCompounding::GpuDevice, GlSweepCompounding::CpuDevice),
                         deviceParameterName);

}  // namespace
