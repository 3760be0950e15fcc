// The compounding's choices and contracts: spacing, memory and texture limits, bounding boxes,
// input errors, refused methods, the lent fan mask, configuration, several sweeps, containers,
// point sets, progress and the registry row.
#include "tests/support/GlTestContext.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/compounding/CompoundingTestSweeps.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/plugin/USAlgorithmFactory.h"

#include "sdk/core/Log.h"
#include "sdk/core/Platform.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/MemoryInfo.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/lib/ExplicitMask.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/ProcessMemoryLimit.h"
#include "tests/support/ResourceBounds.h"

#include <gmock/gmock.h>

#include <sys/resource.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;
using ::testing::HasSubstr;

namespace {

/// Every volume-producing contract holds on both devices: the test's parameter is the
/// compounding's "device" (GPU or CPU).
class GlSweepCompoundingTest : public CompoundingTest, public ::testing::WithParamInterface<int> {
protected:
  bool onCpu() const { return GetParam() == GlSweepCompounding::CpuDevice; }
};
using GlSweepCompoundingSettingsTest = CompoundingTest;

std::string compoundingDeviceName(const ::testing::TestParamInfo<int>& info) {
  return info.param == GlSweepCompounding::CpuDevice ? "Cpu" : "Gpu";
}

/// `count` upright frames of constant value, `gap` mm apart along world y.
SyntheticSweepSpec uprightSpec(int width, int height, double pixelSize, int count, double gap) {
  SyntheticSweepSpec spec;
  spec.width = width;
  spec.height = height;
  spec.spacing = Eigen::Vector2d(pixelSize, pixelSize);
  spec.poses = parallelPoses(pose(uprightRotation(), Eigen::Vector3d::Zero()), count, gap);
  return spec;
}

/// The one volume of a successful compute.
std::unique_ptr<SharedImageSet> computeVolume(GlSweepCompounding& compounding) {
  compounding.compute();
  EXPECT_EQ(compounding.status(), 0);
  OwningDataList output = compounding.takeOutput();
  if (output.size() != 1)
    return nullptr;
  std::unique_ptr<Data> item = output.take(0);
  return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(item.release()));
}

double spacingOf(const SharedImageSet& volume) {
  return volume.get(0)->descriptor().spacing().x();
}

Eigen::Vector3d extentOf(const SharedImageSet& volume) {
  return volume.get(0)->descriptor().extent();
}

Eigen::Matrix3d volumeAxes(const SharedImageSet& volume) {
  return volume.matrix(0).block<3, 3>(0, 0);
}

/// Whether every column of `axes` is parallel to one column of `reference`.
bool axesAlignedWith(const Eigen::Matrix3d& axes, const Eigen::Matrix3d& reference) {
  for (int i = 0; i < 3; ++i)
    if ((reference.transpose() * axes.col(i)).cwiseAbs().maxCoeff() < 1.0 - 1e-6)
      return false;
  return true;
}

// -- spacing, memory, texture and degenerate sizes ------------------------------------------

TEST_P(GlSweepCompoundingTest, AutomaticSpacingIsOneAndAHalfPixelsRoundedUpToHundredths) {
  struct Case {
    double pixelSize;
    double spacing;
  };
  // 1.5 x 0.2 is slightly above 0.3 in double arithmetic, so it rounds up to 0.31; sizes of
  // 0.008 mm and below are not rounded.
  for (const Case c : {Case{0.25, 0.38}, Case{0.1753, 0.27}, Case{0.2, 0.31}, Case{0.003, 0.0045}}) {
    auto sweep = makeSelectedSweep(uprightSpec(20, 16, c.pixelSize, 4, 4 * c.pixelSize));
    GlSweepCompounding compounding(*sweep);
    compounding.device = GetParam();
    const auto volume = computeVolume(compounding);
    ASSERT_TRUE(volume) << c.pixelSize;
    EXPECT_NEAR(spacingOf(*volume), c.spacing, 1e-15) << c.pixelSize;
  }
}

TEST_P(GlSweepCompoundingTest, MemoryLimitCoarsensTheSpacingByTheCubeRootOfTheOvershoot) {
  // 50 x 40 mm frames over 19.5 mm: at 0.25 mm about 2.4 MB of 8-bit voxels.
  auto sweep = makeSelectedSweep(uprightSpec(100, 80, 0.5, 40, 0.5));
  const Eigen::Vector3d extent = sweep->boundingBox(true, true).extent();
  const double neededAtQuarter = (extent / 0.25).prod() / 1024.0 / 1024.0;
  ASSERT_GT(neededAtQuarter, 2.0);
  struct Case {
    double spacing;
    int limit;
    double expected;
  };
  // The budget is the whole megabytes of 99 % of the limit: 1 MB of 2, none of 1; without a
  // limit an explicit spacing stands and the automatic one (0.75) has 512 MB.
  for (const Case c : {Case{0.25, 0, 0.25}, Case{0.25, 1, 0.25}, Case{0.25, 2, 0.25 * std::cbrt(neededAtQuarter)},
                       Case{0.25, 100, 0.25}, Case{0.0, 0, 0.75}}) {
    GlSweepCompounding compounding(*sweep);
    compounding.device = GetParam();
    compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
    compounding.spacing = c.spacing;
    compounding.setMemoryLimit(c.limit);
    const auto volume = computeVolume(compounding);
    ASSERT_TRUE(volume);
    EXPECT_NEAR(spacingOf(*volume), c.expected, 1e-12) << c.spacing << " mm, limit " << c.limit;
    const Eigen::Vector3d size = volume->get(0)->descriptor().dimensions().cast<double>();
    EXPECT_TRUE(size.isApprox((extent / c.expected).array().ceil().matrix())) << size.transpose();
  }
}

TEST_P(GlSweepCompoundingTest, VolumeLargerThanTheTextureLimitGetsACoarserSpacing) {
  if (onCpu())
    GTEST_SKIP() << "a limit of GPU textures";
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxSize);
  ASSERT_GT(maxSize, 16);
  // 50 x 2 mm frames, 2 mm apart: at a spacing giving twice the limit along x the volume
  // stays small across.
  auto sweep = makeSelectedSweep(uprightSpec(100, 4, 0.5, 2, 2.0));
  GlSweepCompounding compounding(*sweep);
  compounding.device = GetParam();
  compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
  compounding.spacing = 50.0 / (2 * maxSize);
  Log::Capture log;
  const auto volume = computeVolume(compounding);
  ASSERT_TRUE(volume);
  EXPECT_EQ(log.count(Log::Info, "", "Clamped volume dimension to maximum texture size"), 1u);
  const Eigen::Vector3i size = volume->get(0)->descriptor().dimensions();
  EXPECT_EQ(size.maxCoeff(), maxSize);
  EXPECT_NEAR(spacingOf(*volume), 50.0 / maxSize, 1e-9);
}

TEST_P(GlSweepCompoundingTest, ThinBoxIsADegenerateVolume) {
  // Frames 1 mm high: the box is 1 mm thick along z, one layer at 1 mm spacing.
  auto sweep = makeSelectedSweep(uprightSpec(100, 2, 0.5, 21, 1.0));
  GlSweepCompounding compounding(*sweep);
  compounding.device = GetParam();
  compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
  compounding.spacing = 1.0;
  Log::Capture log;
  compounding.compute();
  EXPECT_EQ(compounding.status(), 2);
  EXPECT_TRUE(compounding.takeOutput().empty());
  EXPECT_EQ(log.count(Log::Error, "", "Cannot compound into degenerate volume of size 50 x 20 x 1"), 1u);
}

TEST_P(GlSweepCompoundingTest, ExplicitSpacingIsRefusedWhenTheMachineCannotHoldTheVolume) {
  // Four float channels per voxel, voxels of 50 mm / the texture limit across 50 x 40 x 40 mm:
  // some 90 GB with the usual limit of 2048.
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>();
  for (const Eigen::Matrix4d& p : parallelPoses(pose(uprightRotation(), Eigen::Vector3d::Zero()), 2, 40.0)) {
    auto frame = std::make_unique<TypedImage<float>>(100, 80, 1, 4);
    frame->fill(0.5f);
    frame->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
    sweep->add(std::make_shared<SharedImage>(std::move(frame)));
    tracking->add(p);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setSelection(allFrames(2));
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxSize);
  const double spacing = 50.0 / maxSize;
  const double bytes = std::ceil(50 / spacing) * std::ceil(40 / spacing) * std::ceil(40 / spacing) * 16;
  if (bytes <= static_cast<double>(GL::memoryInfo().availableBytes))
    GTEST_SKIP() << "this machine holds " << bytes << " bytes";

  GlSweepCompounding compounding(*sweep);
  compounding.device = GetParam();
  compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
  compounding.spacing = spacing;
  Log::Capture log;
  compounding.compute();
  EXPECT_EQ(compounding.status(), Algorithm::OutOfMemoryGpu);
  EXPECT_TRUE(compounding.takeOutput().empty());
  EXPECT_EQ(log.count(Log::Error, "", "MB of memory available; choose a larger spacing or a memory limit"), 1u);
}

TEST_P(GlSweepCompoundingTest, SpacingTooFineForOneTextureIsRefusedBeforeAllocation) {
  if (onCpu())
    GTEST_SKIP() << "a limit of GPU textures";
  // 8-bit voxels of 0.0245 mm across 50 x 40 x 40 mm: 2041 x 1633 x 1633, some 5.1 GB in one
  // texture, within the 3D texture limit of 2048 but beyond what drivers allocate at once.
  auto sweep = makeSelectedSweep(uprightSpec(100, 80, 0.5, 2, 40.0));
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxSize);
  glTexImage3D(GL_PROXY_TEXTURE_3D, 0, GL_R8, 2041, 1633, 1633, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  GLint proxyWidth = 0;
  glGetTexLevelParameteriv(GL_PROXY_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &proxyWidth);
  glGetError();
  if (maxSize < 2041 || proxyWidth != 0)
    GTEST_SKIP() << "this driver takes such a texture (or limits sizes below it)";

  GlSweepCompounding compounding(*sweep);
  compounding.device = GetParam();
  compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
  compounding.spacing = 0.0245;
  Log::Capture log;
  compounding.compute();
  EXPECT_EQ(compounding.status(), Algorithm::OutOfMemoryGpu);
  EXPECT_TRUE(compounding.takeOutput().empty());
  EXPECT_EQ(log.count(Log::Error, "", "Cannot compound into a volume of size 2041 x 1633 x 1633 at spacing 0.0245 mm: "),
            1u);
  EXPECT_EQ(log.count(-1, nullptr, "choose a larger spacing or a memory limit"), 1u);
  EXPECT_FALSE(log.contains("GL_OUT_OF_MEMORY"));
}

// The CPU has no driver to refuse a volume beyond its largest texture: one beyond
// CpuSweepCompounding::kMaxVolumeBytes is refused before anything is allocated, naming what it
// would take, however much memory the machine has (a recorded sweep at 0.02 mm ran for
// minutes through 21 GB).
TEST_F(GlSweepCompoundingSettingsTest, CpuRefusesAVolumeBeyondItsLargestBeforeAllocation) {
  // 50 x 40 x 40 mm at 0.033 mm: 1516 x 1213 x 1213 8-bit voxels, 2127 MB.
  if (Platform::memoryInfo().availableBytes < (2128ull << 20))
    GTEST_SKIP() << "the machine has not the memory for the volume: that refusal comes first";
  auto sweep = makeSelectedSweep(uprightSpec(100, 80, 0.5, 2, 40.0));
  GlSweepCompounding compounding(*sweep);
  compounding.device = GlSweepCompounding::CpuDevice;
  compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
  compounding.spacing = 0.033;
  Log::Capture log;
  const Velkaron::Test::ResourceBounds bounds;
  compounding.compute();
  EXPECT_EQ(compounding.status(), Algorithm::OutOfMemoryGpu);
  EXPECT_TRUE(compounding.takeOutput().empty());
  EXPECT_EQ(log.count(Log::Error, "",
                      "Cannot compound into a volume of size 1516 x 1213 x 1213 at spacing 0.033 mm: the volume takes "
                      "2127 MB, more than the 2048 MB the CPU compounds at most; choose a larger spacing or a memory "
                      "limit"),
            1u);
  EXPECT_LT(bounds.peakGrowth(), Velkaron::Test::ResourceBounds::slackBytes());
}

// A process started with a memory limit of its own ("ulimit -v") is refused the volume and
// what its border blending needs (15 bytes a voxel on the CPU) with the size it would take,
// however much memory the machine has; it failed half-way instead.
TEST_F(GlSweepCompoundingSettingsTest, CpuStaysWithinTheProcessMemoryLimit) {
  // 50 x 40 x 40 mm at 0.12 mm: 417 x 334 x 334 voxels, 44 MB alone, 665 MB with blending.
  auto sweep = makeSelectedSweep(uprightSpec(100, 80, 0.5, 2, 40.0));
  const auto compound = [&](double spacing, bool blending) {
    auto compounding = std::make_unique<GlSweepCompounding>(*sweep);
    compounding->device = GlSweepCompounding::CpuDevice;
    compounding->boundingBoxMode = GlSweepCompounding::WorldCoordinates;
    compounding->spacing = spacing;
    if (blending)
      compounding->maximumBlendingDistance = 2.0;
    return compounding;
  };
  // The OpenMP threads take address space of their own, a stack per core: a coarse volume
  // starts them before the limit, as a long-running process would have.
  auto coarse = compound(2.0, false);
  coarse->compute();
  ASSERT_EQ(coarse->status(), Algorithm::Success);

  for (const bool blending : {true, false}) {
    SCOPED_TRACE(blending ? "with blending" : "without blending");
    auto compounding = compound(0.12, blending);
    Log::Capture log;
    {
      const Velkaron::Test::ProcessMemoryLimit limit(RLIMIT_AS, 512ull << 20);
      if (!limit.lowered())
        GTEST_SKIP() << "the test runs under a lower limit of its own";
      compounding->compute();
    }
    if (!blending) {
      EXPECT_EQ(compounding->status(), Algorithm::Success);
      EXPECT_EQ(compounding->takeOutput().size(), 1u);
      continue;
    }
    EXPECT_EQ(compounding->status(), Algorithm::OutOfMemoryGpu);
    EXPECT_TRUE(compounding->takeOutput().empty());
    EXPECT_EQ(log.count(Log::Error, "",
                        "Cannot compound into a volume of size 417 x 334 x 334 at spacing 0.12 mm: it needs 665 MB, "
                        "more than the "),
              1u);
    EXPECT_EQ(log.count(Log::Error, "", "MB of memory available; choose a larger spacing or a memory limit"), 1u);
  }
}

TEST_P(GlSweepCompoundingTest, PosesFarOutGiveNoVolumeSize) {
  // One frame at the origin, the other 1e300 mm (or beyond any number) away: the box has no
  // size a volume can have, whatever the orientation or spacing.
  struct Case {
    const char* name;
    double offset;
    int boxMode;
    double spacing;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  for (const Case c : {Case{"1e300 world axes", 1e300, GlSweepCompounding::WorldCoordinates, 0.5},
                       Case{"1e300 world axes, automatic spacing", 1e300, GlSweepCompounding::WorldCoordinates, 0.0},
                       Case{"1e300 heuristic", 1e300, GlSweepCompounding::Heuristic, 0.0},
                       Case{"1e300 minimal fit", 1e300, GlSweepCompounding::MinimalFit, 0.5},
                       Case{"1e20 world axes", 1e20, GlSweepCompounding::WorldCoordinates, 0.5},
                       Case{"infinity frame normal", infinity, GlSweepCompounding::FrameNormal, 0.5}}) {
    SyntheticSweepSpec spec = uprightSpec(40, 30, 0.5, 2, 1.0);
    spec.poses[1](0, 3) = c.offset;
    auto sweep = makeSelectedSweep(std::move(spec));
    GlSweepCompounding compounding(*sweep);
    compounding.device = GetParam();
    compounding.boundingBoxMode = c.boxMode;
    compounding.spacing = c.spacing;
    Log::Capture log;
    compounding.compute();
    const std::string name = c.name;
    EXPECT_EQ(compounding.status(), 2) << name;
    EXPECT_TRUE(compounding.takeOutput().empty()) << name;
    EXPECT_EQ(log.count(Log::Error, "", "has no representable volume size; check the frame poses"), 1u) << name;
    EXPECT_FALSE(log.contains("-9223372036854775808")) << name;
  }
}

// -- input errors and refused methods -------------------------------------------------------

TEST_P(GlSweepCompoundingTest, InputErrorsAndRefusedMethodsGiveNoVolume) {
  struct Case {
    std::string name;
    std::function<void(UltrasoundSweep&, GlSweepCompounding&)> setup;
    int status;
    std::string message;
  };
  const std::string fewFrames = "Can not compute sweep compounding because less than two frames are selected!";
  const std::string noTracking = "Can not compute sweep compounding because tracking information is missing.";
  const std::vector<Case> cases = {
      {"one frame selected", [](UltrasoundSweep& s, GlSweepCompounding&) { s.setSelection(Selection({3}, 0)); }, 2,
       fewFrames},
      {"no frame selected", [](UltrasoundSweep& s, GlSweepCompounding&) { s.setSelection(Selection()); }, 2,
       fewFrames},
      {"no tracking", [](UltrasoundSweep& s, GlSweepCompounding&) { s.removeTracking(0); }, 2, noTracking},
      {"CPU mode 2", [](UltrasoundSweep&, GlSweepCompounding& c) { c.mode = 2; }, 1,
       "CPU compounding is not supported anymore."},
      {"CPU mode 7", [](UltrasoundSweep&, GlSweepCompounding& c) { c.mode = 7; }, 1,
       "CPU compounding is not supported anymore."},
      // Values that name no method are refused like the former ones, not run as mode 0.
      {"undefined mode 9", [](UltrasoundSweep&, GlSweepCompounding& c) { c.mode = 9; }, 1,
       "CPU compounding is not supported anymore."},
      {"undefined mode -1", [](UltrasoundSweep&, GlSweepCompounding& c) { c.mode = -1; }, 1,
       "CPU compounding is not supported anymore."},
      {"undefined mode 100", [](UltrasoundSweep&, GlSweepCompounding& c) { c.mode = 100; }, 1,
       "CPU compounding is not supported anymore."},
      // Without OpenGL 4.3 the renderer keeps its orthogonal mode; that result is not the
      // method asked for, so there is none. (The CPU needs no OpenGL and computes it.)
      {"backward without OpenGL 4.3",
       [](UltrasoundSweep&, GlSweepCompounding& c) {
         c.mode = GlSweepCompounding::GPU_BACKWARD;
         GL::ContextManager::get().forceOpenGL43(false);
       },
       1, "On-the-fly backward compounding not supported on this device. Required: OpenGL 4.3 or greater."},
  };
  for (const Case& c : cases) {
    auto sweep = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
    GlSweepCompounding compounding(*sweep);
    compounding.device = GetParam();
    c.setup(*sweep, compounding);
    Log::Capture log;
    compounding.compute();
    GL::ContextManager::get().forceOpenGL43(std::nullopt);
    if (onCpu() && c.name == "backward without OpenGL 4.3") {
      EXPECT_EQ(compounding.status(), 0) << c.name;
      EXPECT_EQ(compounding.takeOutput().size(), 1u) << c.name;
      continue;
    }
    EXPECT_EQ(compounding.status(), c.status) << c.name;
    EXPECT_TRUE(compounding.takeOutput().empty()) << c.name;
    EXPECT_EQ(log.count(Log::Error, nullptr, c.message), 1u) << c.name;
  }
}

TEST_P(GlSweepCompoundingTest, ConstructionDropsNullSweepsAndRefusesNone) {
  auto sweep = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
  EXPECT_NO_THROW(GlSweepCompounding(std::vector<UltrasoundSweep*>{nullptr, sweep.get(), nullptr}));
  try {
    GlSweepCompounding compounding(std::vector<UltrasoundSweep*>{nullptr, nullptr});
    compounding.device = GetParam();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "No valid sweep pointers provided");
  }
  // The remaining sweep is compounded alone.
  GlSweepCompounding compounding(std::vector<UltrasoundSweep*>{nullptr, sweep.get()});
  compounding.device = GetParam();
  EXPECT_TRUE(computeVolume(compounding));
}

// -- the lent fan mask ------------------------------------------------------------------------

TEST_P(GlSweepCompoundingTest, BorderBlendingLendsAFanMaskOnlyForTheRun) {
  const auto fannedSweep = [] {
    auto sweep = makeSelectedSweep(uprightSpec(60, 40, 0.5, 10, 0.5));
    sweep->setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, sweep->descriptor(0),
                                                             Eigen::Vector2d(29.5, -10), 30, 12, 48, true));
    return sweep;
  };
  {  // success: the sweep has no mask afterwards
    auto sweep = fannedSweep();
    GlSweepCompounding compounding(*sweep);
    compounding.device = GetParam();
    compounding.maximumBlendingDistance = 2.0;
    EXPECT_TRUE(computeVolume(compounding));
    EXPECT_EQ(sweep->mask(-1), nullptr);
  }
  {  // a mask of its own stays untouched
    auto sweep = fannedSweep();
    auto own = std::make_shared<FanMask>(sweep->frameGeometry());
    sweep->setMask(own);
    GlSweepCompounding compounding(*sweep);
    compounding.device = GetParam();
    compounding.maximumBlendingDistance = 2.0;
    EXPECT_TRUE(computeVolume(compounding));
    for (int i = 0; i < sweep->size(); ++i)
      EXPECT_EQ(sweep->get(i)->sharedMask(), own);
  }
  {  // failure while the mask is lent (a fan kind without a fan mask): no mask afterwards
    auto sweep = makeSelectedSweep(uprightSpec(60, 40, 0.5, 10, 0.5));
    auto steered = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixels);
    steered->setOffset(Eigen::Vector2d(29.5, -10));
    steered->setShortRadius(12);
    steered->setLongRadius(48);
    steered->setOpeningAngle(30);
    steered->setSteeringAngle(5);
    sweep->setFrameGeometry(std::move(steered));
    GlSweepCompounding compounding(*sweep);
    compounding.device = GetParam();
    compounding.maximumBlendingDistance = 2.0;
    Log::Capture log;
    compounding.compute();
    EXPECT_EQ(compounding.status(), 1);
    EXPECT_EQ(log.count(Log::Error, "", "FanMask: FrameGeometry type not supported"), 1u);
    EXPECT_EQ(sweep->mask(-1), nullptr);
  }
}

TEST_P(GlSweepCompoundingTest, BorderBlendingMasksJoinedSweepsLikeOneSweep) {
  // Frames 30 x 20 mm (x in [-15, 15], z in [-10, 10]) whose fan is only x in [-7.5, 7.5]: with
  // border blending the lent fan mask keeps the strips beside the fan out of the volume, for
  // one sweep and for two sweeps joined alike. (The nearest-neighbour method's box holds the
  // whole frames, so the strips lie inside the volume.)
  const auto fannedSweepAt = [](double y) {
    auto sweep = makeSelectedSweep({.width = 60, .height = 40, .spacing = {0.5, 0.5},
                                    .poses = parallelPoses(pose(uprightRotation(), Eigen::Vector3d(0, y, 0)), 10, 0.5),
                                    .fan = nullptr});
    sweep->setFrameGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Image, sweep->descriptor(0),
                                                             Eigen::Vector2d(0, -10), 15, 20, 0, true));
    return sweep;
  };
  constexpr double background = 200;
  for (const bool joined : {false, true}) {
    auto a = fannedSweepAt(0);
    auto b = fannedSweepAt(-10);
    GlSweepCompounding compounding(joined ? std::vector<UltrasoundSweep*>{a.get(), b.get()}
                                          : std::vector<UltrasoundSweep*>{a.get()});
    compounding.device = GetParam();
    compounding.mode = GlSweepCompounding::GPU_NEAREST;
    compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
    compounding.backgroundIntensity = background;
    compounding.maximumBlendingDistance = 1.0;
    const auto volume = computeVolume(compounding);
    ASSERT_TRUE(volume) << (joined ? "joined" : "one sweep");
    EXPECT_EQ(a->mask(-1), nullptr);
    const TypedImage<unsigned char>& image = volumeImage(*volume);
    int beside = 0, besideCovered = 0;
    for (int z = 0; z < image.slices(); ++z)
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
          const Eigen::Vector3d p = voxelWorld(*volume, x, y, z);
          if (std::abs(p.x()) < 9 || std::abs(p.x()) > 14 || std::abs(p.z()) > 9 || p.y() > -0.5 || p.y() < -4)
            continue;
          ++beside;
          if (image.at(x, y, z) != background)
            ++besideCovered;
        }
    EXPECT_GT(beside, 500);
    EXPECT_EQ(besideCovered, 0) << (joined ? "joined" : "one sweep") << ", of " << beside;
  }
}

// -- configuration ------------------------------------------------------------------------------

TEST_F(GlSweepCompoundingSettingsTest, ConfigurationRoundTripKeepsEveryParameterInEveryMode) {
  for (const int mode : {GlSweepCompounding::GPU, GlSweepCompounding::GPU_NEAREST, GlSweepCompounding::GPU_BACKWARD}) {
    auto sweep = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
    GlSweepCompounding original(*sweep);
    original.mode = mode;
    original.backgroundIntensity = 12.5;
    original.spacing = 0.4;
    original.boundingBoxMode = GlSweepCompounding::MinimalFit;
    original.setIndividualCompoundings(true);
    original.setFrameThickness(2.5);
    original.maximumBlendingDistance = 4.0;
    original.device = GlSweepCompounding::CpuDevice;
    Properties written;
    original.configuration(&written);

    auto other = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
    GlSweepCompounding copy(*other);
    copy.configure(&written);
    EXPECT_EQ(copy.mode.value(), mode);
    EXPECT_EQ(copy.backgroundIntensity.value(), 12.5) << "mode " << mode;
    EXPECT_EQ(copy.spacing.value(), 0.4);
    EXPECT_EQ(copy.boundingBoxMode.value(), GlSweepCompounding::MinimalFit);
    EXPECT_TRUE(copy.individualCompoundings());
    EXPECT_EQ(copy.maximumBlendingDistance, std::optional<double>(4.0));
    EXPECT_EQ(copy.device.value(), GlSweepCompounding::CpuDevice);
    // The frame thickness matters to the backward method only and is written for it only.
    EXPECT_EQ(written.hasParam("frameThickness"), mode == GlSweepCompounding::GPU_BACKWARD);
    EXPECT_EQ(copy.frameThickness(), mode == GlSweepCompounding::GPU_BACKWARD ? 2.5 : 0.0);
    Properties again;
    copy.configuration(&again);
    EXPECT_EQ(again, written) << "mode " << mode;
  }
}

TEST_F(GlSweepCompoundingSettingsTest, ConfigurationOfDefaultsAndOfAPartialSelection) {
  auto sweep = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
  GlSweepCompounding compounding(*sweep);
  Properties defaults;
  compounding.configuration(&defaults);
  EXPECT_EQ(defaults.paramNames(), (std::vector<std::string>{"mode", "backgroundIntensity", "boundingBox",
                                                             "individualCompoundings", "maximumBlendingDistance"}));
  EXPECT_EQ(defaults.param<double>("maximumBlendingDistance", -1), 0.0);
  EXPECT_EQ(defaults.subProperties("Selection"), nullptr);
  compounding.configure(&defaults);
  EXPECT_FALSE(compounding.maximumBlendingDistance.has_value()) << "0 reads back as no blending";

  sweep->setSelection(Selection({1, 2, 5}, 2));
  Properties partial;
  compounding.configuration(&partial);
  ASSERT_NE(partial.subProperties("Selection"), nullptr);
  auto other = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
  GlSweepCompounding copy(*other);
  copy.configure(&partial);
  EXPECT_EQ(other->selection(), sweep->selection());

  // A selection beyond the frames is not applied.
  Properties beyond;
  beyond.addSubProperties("Selection")->setParam("indices", std::vector<int>{1, 20});
  Log::Capture log;
  copy.configure(&beyond);
  EXPECT_EQ(other->selection(), sweep->selection());
  EXPECT_EQ(log.count(Log::Error, "GlSweepCompounding", "Selection not applied"), 1u);
}

TEST_F(GlSweepCompoundingSettingsTest, SettersRefuseWhatCannotWorkTogether) {
  auto a = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
  auto b = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
  SharedImageSet container;
  Log::Capture log;
  GlSweepCompounding compounding(std::vector<UltrasoundSweep*>{a.get(), b.get()});
  compounding.setFrameThickness(1.5);
  EXPECT_EQ(log.count(Log::Warning, "GlSweepCompounding",
                      "Setting frame thickness has no effect if mode is not GPU_BACKWARD."),
            1u);
  EXPECT_EQ(compounding.frameThickness(), 1.5);
  compounding.setIndividualCompoundings(true);
  compounding.setContainerImage(&container);
  EXPECT_EQ(compounding.containerImage(), nullptr);
  EXPECT_EQ(log.count(Log::Error, "GlSweepCompounding",
                      "Can not set a container image if individual compounding mode is enabled."),
            1u);
  compounding.setIndividualCompoundings(false);
  compounding.setContainerImage(&container);
  EXPECT_EQ(compounding.containerImage(), &container);
  compounding.setIndividualCompoundings(true);
  EXPECT_FALSE(compounding.individualCompoundings());
  EXPECT_EQ(log.count(Log::Error, "GlSweepCompounding",
                      "Can not enable individual compounding mode when a container image is set."),
            1u);
}

// -- orientation ----------------------------------------------------------------------------

TEST_P(GlSweepCompoundingTest, BoundingBoxModesOrientTheVolume) {
  const FrameLayout layout;
  const Eigen::Matrix4d first = rotation(30, Eigen::Vector3d::UnitZ()) * rotation(20, Eigen::Vector3d::UnitX()) *
                                pose(uprightRotation(), Eigen::Vector3d(5, 0, 0));
  auto sweep = makePhantomSweep(layout, parallelPoses(first, 21, 0.5), rampPhantom);
  const Eigen::Matrix3d frameAxes = first.block<3, 3>(0, 0);
  Eigen::Vector3d tight(50, 40, 10);
  std::sort(tight.data(), tight.data() + 3);

  double worldVolume = 0;
  for (const int boxMode : {0, 1, 2, 3}) {
    GlSweepCompounding compounding(*sweep);
    compounding.device = GetParam();
    compounding.boundingBoxMode = boxMode;
    const auto volume = computeVolume(compounding);
    ASSERT_TRUE(volume) << boxMode;
    Eigen::Vector3d extent = extentOf(*volume);
    if (boxMode == GlSweepCompounding::WorldCoordinates) {
      EXPECT_TRUE(axesAlignedWith(volumeAxes(*volume), Eigen::Matrix3d::Identity())) << volumeAxes(*volume);
      worldVolume = extent.prod();
      continue;
    }
    // The other modes follow the frames: their box is the sweep's own, up to a voxel.
    EXPECT_TRUE(axesAlignedWith(volumeAxes(*volume), frameAxes)) << boxMode << "\n" << volumeAxes(*volume);
    std::sort(extent.data(), extent.data() + 3);
    EXPECT_TRUE(((extent - tight).array().abs() <= spacingOf(*volume) + 1e-9).all()) << extent.transpose();
    EXPECT_LT(extent.prod(), worldVolume / 1.5);
  }
}

TEST_P(GlSweepCompoundingTest, OrthogonalMethodsTurnAVolumeWhoseLayersWouldHoldTheFrames) {
  // Frames lying flat (normal along world z), stacked along z: the volume's layers would be
  // parallel to the frames. The orthogonal methods turn the volume a quarter (its z axis to
  // world x); the backward method keeps it.
  const FrameLayout layout;
  auto sweep = makePhantomSweep(layout, parallelPoses(Eigen::Matrix4d::Identity(), 21, 0.5), rampPhantom);
  for (const int mode : {GlSweepCompounding::GPU, GlSweepCompounding::GPU_BACKWARD}) {
    if (mode == GlSweepCompounding::GPU_BACKWARD && !GL::ContextManager::get().hasOpenGL43())
      continue;
    GlSweepCompounding compounding(*sweep);
    compounding.device = GetParam();
    compounding.mode = mode;
    compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
    const auto volume = computeVolume(compounding);
    ASSERT_TRUE(volume);
    const Eigen::Vector3d dataZ = volumeAxes(*volume).col(2);
    EXPECT_NEAR(std::abs(dataZ.dot(mode == GlSweepCompounding::GPU ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitZ())),
                1.0, 1e-12)
        << "mode " << mode << ": " << dataZ.transpose();
    const VolumeComparison result = compareWithPhantom(
        *volume, rampPhantom, parallelRegion(layout, Eigen::Matrix4d::Identity(), 21, 0.5, 1.0), 1.5, 0);
    EXPECT_GT(result.inside, 10000);
    EXPECT_EQ(result.insideWrong, 0) << "mode " << mode << ", largest difference " << result.maxError;
  }
}

// -- several sweeps ---------------------------------------------------------------------------

TEST_P(GlSweepCompoundingTest, SweepsOfOneRegistrationAreCompoundedTogether) {
  const auto sweepAt = [](double y) {
    return makeSelectedSweep(
        {.width = 40, .height = 30, .spacing = {0.5, 0.5},
         .poses = parallelPoses(pose(uprightRotation(), Eigen::Vector3d(0, y, 0)), 6, 0.5), .fan = nullptr});
  };
  for (const bool sameRegistration : {true, false}) {
    auto a = sweepAt(0);
    auto b = sweepAt(-20);  // poses run towards -y
    if (!sameRegistration) {
      Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
      registration(2, 3) = 1e-9;
      // One element differs, even by a hair: the second sweep is dropped.
      b->tracking(-1)->setRegistration(registration);
    }
    GlSweepCompounding compounding(std::vector<UltrasoundSweep*>{a.get(), b.get()});
    compounding.device = GetParam();
    compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
    Log::Capture log;
    const auto volume = computeVolume(compounding);
    ASSERT_TRUE(volume);
    EXPECT_EQ(log.count(Log::Warning, "", "Sweeps have different registration, using first only"),
              sameRegistration ? 0u : 1u);
    const double depth = extentOf(*volume).y();
    if (sameRegistration)
      EXPECT_NEAR(depth, 22.5, 0.75);  // from y = -22.5 to 0
    else
      EXPECT_NEAR(depth, 2.5, 0.75);
  }
}

TEST_P(GlSweepCompoundingTest, OneVolumePerSweepKeepsTheFirstFailure) {
  auto failing = makeSelectedSweep(uprightSpec(40, 30, 0.5, 6, 0.5));
  failing->setSelection(Selection({2}, 0));
  auto good = makeSelectedSweep(uprightSpec(40, 30, 0.5, 6, 0.5));
  auto other = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
  PointsOnImage::getOrCreate(*good, "Landmarks").addWorldPoint(Eigen::Vector3d(1, -1, 2));
  good->setName("good");
  other->setName("other");

  GlSweepCompounding compounding(std::vector<UltrasoundSweep*>{failing.get(), good.get(), other.get()});
  compounding.device = GetParam();
  compounding.setIndividualCompoundings(true);
  compounding.compute();
  // The last sweep succeeded, but the run did not.
  EXPECT_EQ(compounding.status(), 2);
  OwningDataList output = compounding.takeOutput();
  ASSERT_EQ(output.size(), 2u);
  // Volume per sweep: no point sets are carried over in this mode.
  for (size_t i = 0; i < output.size(); ++i)
    EXPECT_EQ(dynamic_cast<SharedImageSet&>(*output[i]).components().get<PointsStorageComponent>(), nullptr);
  // Each volume is named after its sweep.
  EXPECT_EQ(output[0]->name(), "good compounded");
  EXPECT_EQ(output[1]->name(), "other compounded");
  // The list is whole again: one volume of all sweeps now fails on the first one.
  compounding.setIndividualCompoundings(false);
  compounding.compute();
  EXPECT_EQ(compounding.status(), 2);
  EXPECT_TRUE(compounding.takeOutput().empty());
  failing->setSelection(allFrames(6));
  compounding.compute();
  EXPECT_EQ(compounding.status(), 0);
  EXPECT_EQ(compounding.takeOutput().size(), 1u);
}

// -- container, point sets, progress ----------------------------------------------------------

TEST_P(GlSweepCompoundingTest, ContainerIsFilledInItsOwnLayoutAndPose) {
  const FrameLayout layout;
  const Eigen::Matrix4d first = pose(uprightRotation(), Eigen::Vector3d::Zero());
  auto sweep = makePhantomSweep(layout, parallelPoses(first, 21, 0.5), rampPhantom);

  // A container tilted against the world, 1 mm voxels, partly outside the sweep.
  auto containerImage = std::make_unique<TypedImage<unsigned char>>(40, 20, 30);
  containerImage->fill(3);
  containerImage->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  SharedImageSet container;
  container.add(std::make_shared<SharedImage>(std::move(containerImage)));
  const Eigen::Matrix4d containerPose = translation(Eigen::Vector3d(4, -5, 1)) * rotation(10, Eigen::Vector3d::UnitZ());
  container.setMatrixToWorld(containerPose, 0);

  GlSweepCompounding compounding(*sweep);
  compounding.device = GetParam();
  compounding.setContainerImage(&container);
  compounding.backgroundIntensity = 9;
  Log::Capture log;
  compounding.compute();
  // A container lives on the GPU: the CPU leaves it to the GPU, and says so.
  EXPECT_EQ(log.count(Log::Warning, "", "the CPU cannot compound here (a container is filled on the GPU)"),
            onCpu() ? 1u : 0u);
  EXPECT_EQ(compounding.status(), 0);
  EXPECT_TRUE(compounding.takeOutput().empty());
  EXPECT_EQ(compounding.containerImage(), nullptr) << "takeOutput forgets the container";
  EXPECT_TRUE(container.matrix(0).isApprox(containerPose, 1e-12));
  EXPECT_EQ(container.get(0)->descriptor().dimensions(), Eigen::Vector3i(40, 20, 30));
  EXPECT_EQ(container.modality(), Data::Modality::Ultrasound);
  const VolumeComparison result = compareWithPhantom(
      container, rampPhantom, parallelRegion(layout, first, 21, 0.5, 1.5), 1.5, 9);
  EXPECT_GT(result.inside, 1000);
  EXPECT_EQ(result.insideWrong, 0) << "largest difference " << result.maxError;
  EXPECT_GT(result.outside, 1000);
  EXPECT_EQ(result.outsideWrong, 0);
}

TEST_P(GlSweepCompoundingTest, NamedPointSetsAreCopiedToTheVolume) {
  auto sweep = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
  PointsOnImage& landmarks = PointsOnImage::getOrCreate(*sweep, "Landmarks");
  landmarks.addWorldPoint(Eigen::Vector3d(1, -2, 3));
  landmarks.addWorldPoint(Eigen::Vector3d(-4, -1, 0.5));
  landmarks.setName("tip", 0);
  landmarks.setName("base", 1);
  PointsOnImage::getOrCreate(*sweep, "Empty");
  // A set of another type is read as it is and stays on the sweep.
  auto plain = std::make_unique<PointsOnData>();
  plain->addPoint(Eigen::Vector3d(2, -3, 1), "plain point");
  sweep->components().get<PointsStorageComponent>()->set("Plain", std::move(plain));

  GlSweepCompounding compounding(*sweep);
  compounding.device = GetParam();
  const auto volume = computeVolume(compounding);
  ASSERT_TRUE(volume);
  const auto* storage = volume->components().get<PointsStorageComponent>();
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->names(), (std::vector<std::string>{"Landmarks", "Plain"}));
  const PointsOnData* copied = storage->get("Landmarks");
  ASSERT_EQ(copied->size(), 2u);
  EXPECT_TRUE(copied->worldPoint(0).isApprox(Eigen::Vector3d(1, -2, 3)));
  EXPECT_TRUE(copied->worldPoint(1).isApprox(Eigen::Vector3d(-4, -1, 0.5)));
  EXPECT_EQ(copied->name(0), "tip");
  EXPECT_EQ(copied->name(1), "base");
  EXPECT_EQ(storage->get("Plain")->name(0), "plain point");
  const PointsOnData* kept = sweep->components().get<PointsStorageComponent>()->get("Plain");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->size(), 1u);
}

class RecordingProgress : public Progress {
public:
  struct Task : ProgressTask {
    Task(int steps, std::string description, std::vector<int>& record)
      : ProgressTask(steps, std::move(description)), record(record) {}
    void changed() override { record.push_back(progress()); }
    std::vector<int>& record;
  };
  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    this->steps = steps;
    this->description = description;
    return std::make_unique<Task>(steps, std::move(description), record);
  }
  int steps = 0;
  std::string description;
  std::vector<int> record;
};

TEST_P(GlSweepCompoundingTest, ProgressCountsTheLayers) {
  auto sweep = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
  GlSweepCompounding compounding(*sweep);
  compounding.device = GetParam();
  RecordingProgress progress;
  compounding.setProgress(&progress);
  const auto volume = computeVolume(compounding);
  ASSERT_TRUE(volume);
  const int layers = volume->get(0)->descriptor().slices();
  EXPECT_EQ(progress.steps, layers);
  ASSERT_FALSE(progress.record.empty());
  EXPECT_EQ(progress.record.back(), layers);
  EXPECT_TRUE(std::is_sorted(progress.record.begin(), progress.record.end()));
}

// -- registry ------------------------------------------------------------------------------------

TEST_F(GlSweepCompoundingSettingsTest, RegisteredAsSweepCompoundingForSweepsOnly) {
  USAlgorithmFactory factory;
  const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor("US.GlSweepCompounding");
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->menuPath, "Ultrasound;Sweep Compounding");
  EXPECT_EQ(descriptor->attributes.value(), 4u);
  EXPECT_EQ(factory.algorithmDescriptor("GlSweepCompounding"), nullptr);

  auto a = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
  auto b = makeSelectedSweep(uprightSpec(40, 30, 0.5, 8, 0.5));
  SharedImageSet plain;
  plain.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 4)));
  plain.setModality(Data::Modality::Ultrasound);
  EXPECT_TRUE(descriptor->isCompatible(DataList{a.get()}));
  EXPECT_TRUE(descriptor->isCompatible(DataList{a.get(), b.get()}));
  EXPECT_FALSE(descriptor->isCompatible(DataList{}));
  EXPECT_FALSE(descriptor->isCompatible(DataList{a.get(), &plain}));
  EXPECT_FALSE(descriptor->isCompatible(DataList{&plain}));

  const std::unique_ptr<Algorithm> created = factory.instantiateAlgorithm("US.GlSweepCompounding", DataList{a.get(), b.get()});
  ASSERT_NE(dynamic_cast<GlSweepCompounding*>(created.get()), nullptr);
  EXPECT_EQ(created->factoryInfo().name, "Sweep Compounding");
}

INSTANTIATE_TEST_SUITE_P(Devices, GlSweepCompoundingTest,
                         ::testing::Values(GlSweepCompounding::GpuDevice, GlSweepCompounding::CpuDevice), compoundingDeviceName);

}  // namespace
