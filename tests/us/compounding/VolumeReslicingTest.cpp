// A phantom volume cut along the frames of a sweep: every resliced pixel holds the phantom at
// that pixel's world position.
#include "tests/support/ProcessMemoryLimit.h"
#include "tests/us/compounding/CompoundingTestSweeps.h"
#include "us/compounding/VolumeReslicingAlgorithm.h"
#include "us/plugin/USAlgorithmFactory.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

class VolumeReslicingTest : public CompoundingTest {};

/// 80 x 100 x 80 float voxels of 1.0 x 0.8 x 1.25 mm (80 x 80 x 100 mm, every axis scaled
/// differently), turned and shifted so that an axis mix-up or a wrong pose shows.
Eigen::Matrix4d reslicingVolumePose() {
  return translation(Eigen::Vector3d(2, -3, -15)) * rotation(12, Eigen::Vector3d(1, 1, 0));
}

std::unique_ptr<SharedImageSet> reslicingPhantomVolume(Data::Modality modality = Data::Modality::CT) {
  auto image = std::make_unique<TypedImage<float>>(80, 100, 80);
  image->setSpacing(Eigen::Vector3d(1.0, 0.8, 1.25), true);
  const Eigen::Matrix4d toWorld = reslicingVolumePose();
  for (int z = 0; z < 80; ++z)
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 80; ++x) {
        const Eigen::Vector3d local = image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
        image->at(x, y, z) = static_cast<float>(rampPhantom((toWorld * local.homogeneous()).head<3>()));
      }
  auto shared = std::make_shared<SharedImage>(std::move(image));
  shared->setMatrix(toWorld);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::move(shared));
  set->setModality(modality);
  return set;
}

/// A volume set of constant volumes (value 10, 20, ...), one per heart phase.
std::unique_ptr<SharedImageSet> reslicingPhaseVolumes(int count) {
  auto set = std::make_unique<SharedImageSet>();
  for (int k = 0; k < count; ++k) {
    auto image = std::make_unique<TypedImage<float>>(20, 20, 20);
    image->setSpacing(Eigen::Vector3d(5, 5, 5), true);
    image->fill(10.0f * (k + 1));
    set->add(std::make_shared<SharedImage>(std::move(image)));
  }
  set->setModality(Data::Modality::MRI);
  return set;
}

/// Where pixel (x, y) of `image` lies when the image has the pose `toWorld`.
Eigen::Vector3d reslicedPixelWorld(const SharedImage& image, const Eigen::Matrix4d& toWorld, int x, int y, int z = 0) {
  const Eigen::Vector3d local = image.descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
  return (toWorld * local.homogeneous()).head<3>();
}

/// Whether `world` lies at least one voxel inside the phantom volume (1 when inside, -1 when
/// at least one voxel outside, 0 near the border).
int reslicingInside(const SharedImage& volume, const Eigen::Vector3d& world) {
  const Eigen::Vector3d local = (volume.matrix().inverse() * world.homogeneous()).head<3>();
  const Eigen::Vector3d half = volume.descriptor().extent() / 2;
  const Eigen::Vector3d margin = volume.descriptor().spacing();
  const Eigen::Vector3d distanceInside = half - local.cwiseAbs();
  if ((distanceInside.array() > margin.array()).all())
    return 1;
  if ((distanceInside.array() < -margin.array()).any())
    return -1;
  return 0;
}

struct ReslicedDifference {
  double largest = 0.0;
  int compared = 0;
  int wrongBackground = 0;
};

/// Compares a resliced image placed at `toWorld` with the phantom (inside) and the
/// background (outside).
ReslicedDifference compareResliced(const SharedImage& resliced, const Eigen::Matrix4d& toWorld,
                                   const SharedImage& volume, float background) {
  ReslicedDifference d;
  const auto& pixels = dynamic_cast<const TypedImage<float>&>(*resliced.mem());
  for (int z = 0; z < resliced.slices(); ++z)
    for (int y = 0; y < resliced.height(); ++y)
      for (int x = 0; x < resliced.width(); ++x) {
        const Eigen::Vector3d world = reslicedPixelWorld(resliced, toWorld, x, y, z);
        const int inside = reslicingInside(volume, world);
        if (inside == 1) {
          d.largest = std::max(d.largest, std::abs(pixels.at(x, y, z) - rampPhantom(world)));
          ++d.compared;
        } else if (inside == -1 && pixels.at(x, y, z) != background) {
          ++d.wrongBackground;
        }
      }
  return d;
}

// Linear sampling of a linear ramp is exact in float; what remains is the texture unit's
// fixed-point weights (8 bits on software renderers: 1/256 of a voxel step of at most
// 1.0 * 1.0 + 0.6 * 0.8 + 1.4 * 1.25 = 3.2) and float rounding.
constexpr double kReslicingTolerance = 0.02;

TEST_F(VolumeReslicingTest, FannedSweepShowsThePhantomAtEveryPixel) {
  const FrameLayout layout;
  auto sweep = makePhantomSweep(layout, fannedPoses(layout, 9, 25.0), rampPhantom);
  auto volume = reslicingPhantomVolume();
  VolumeReslicingAlgorithm reslicing(volume.get(), sweep.get());
  reslicing.backgroundIntensity = 0.25;
  reslicing.compute();
  ASSERT_EQ(reslicing.status(), Algorithm::Success);
  OwningDataList out = reslicing.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* resliced = dynamic_cast<UltrasoundSweep*>(out[0]);
  ASSERT_NE(resliced, nullptr);
  ASSERT_EQ(resliced->size(), 9);
  int compared = 0;
  for (int i = 0; i < resliced->size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(resliced->matrix(i), sweep->matrix(i));
    EXPECT_EQ(resliced->get(i)->descriptor().dimensions(), Eigen::Vector3i(100, 80, 1));
    const ReslicedDifference d = compareResliced(*resliced->get(i), resliced->matrix(i), *volume->get(0), 0.25f);
    EXPECT_LT(d.largest, kReslicingTolerance);
    EXPECT_EQ(d.wrongBackground, 0);
    compared += d.compared;
  }
  // Most of the fan lies inside the phantom; the check ran on real pixels.
  EXPECT_GT(compared, 9 * 100 * 80 / 2);
  // Every frame has an image of its own.
  EXPECT_NE(resliced->get(0)->mem(), resliced->get(1)->mem());
}

TEST_F(VolumeReslicingTest, StacksHoldSlicesAtHalfMillimetreSteps) {
  const FrameLayout layout;
  auto sweep = makePhantomSweep(layout, fannedPoses(layout, 5, 10.0), rampPhantom);
  Selection some({1, 3}, 1);
  sweep->setSelection(some);
  auto volume = reslicingPhantomVolume();
  VolumeReslicingAlgorithm reslicing(volume.get(), sweep.get());
  reslicing.slicesPerFrame = 3;
  reslicing.sliceSpacing = 0.5;
  reslicing.compute();
  ASSERT_EQ(reslicing.status(), Algorithm::Success);
  OwningDataList out = reslicing.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* stacks = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(stacks, nullptr);
  ASSERT_EQ(stacks->size(), 2);
  for (int k = 0; k < 2; ++k) {
    const SharedImage& stack = *stacks->get(k);
    const int frame = some.selectedIndices()[static_cast<size_t>(k)];
    SCOPED_TRACE("stack of frame " + std::to_string(frame));
    EXPECT_EQ(stack.descriptor().dimensions(), Eigen::Vector3i(100, 80, 3));
    EXPECT_EQ(stack.descriptor().spacing(), Eigen::Vector3d(0.5, 0.5, 0.5));
    EXPECT_TRUE(stack.matrix().isApprox(sweep->matrix(frame)));
    // Slice j of the stack lies at z = (j - 1) * 0.5 mm in frame coordinates: -0.5, 0, +0.5.
    const ReslicedDifference d = compareResliced(stack, stack.matrix(), *volume->get(0), 0.0f);
    EXPECT_LT(d.largest, kReslicingTolerance);
    EXPECT_GT(d.compared, 3 * 100 * 80 / 2);
  }
}

struct ReslicingStatusCase {
  std::string name;
  bool withVolume;
  bool emptySweep;
  int slicesPerFrame;
  double sliceSpacing;
  int status;
  std::string message;
};

void PrintTo(const ReslicingStatusCase& c, std::ostream* out) { *out << c.name; }

class VolumeReslicingStatusTest : public CompoundingTest,
                                  public ::testing::WithParamInterface<ReslicingStatusCase> {};

const char* const kReslicingCountMessage = "Number of slices per frame must be odd and positive";

TEST_P(VolumeReslicingStatusTest, StatusAndMessage) {
  const ReslicingStatusCase& c = GetParam();
  const FrameLayout layout;
  auto sweep = c.emptySweep ? std::make_unique<UltrasoundSweep>()
                            : makePhantomSweep(layout, fannedPoses(layout, 3, 10.0), rampPhantom);
  auto volume = reslicingPhantomVolume();
  VolumeReslicingAlgorithm reslicing(c.withVolume ? volume.get() : nullptr, sweep.get());
  reslicing.slicesPerFrame = c.slicesPerFrame;
  reslicing.sliceSpacing = c.sliceSpacing;
  Log::Capture log;
  reslicing.compute();
  EXPECT_EQ(reslicing.status(), c.status);
  if (!c.message.empty()) {
    EXPECT_EQ(log.count(4, "", c.message), 1u);
  }
  EXPECT_EQ(reslicing.takeOutput().empty(), c.status != Algorithm::Success);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VolumeReslicingStatusTest,
    ::testing::Values(
        ReslicingStatusCase{"NoVolume", false, false, 1, 1.0, 3, "VolumeReslicingAlgorithm: Input missing."},
        ReslicingStatusCase{"SweepWithoutFrames", true, true, 1, 1.0, 3, "VolumeReslicingAlgorithm: Input missing."},
        ReslicingStatusCase{"TwoSlices", true, false, 2, 1.0, 2, kReslicingCountMessage},
        ReslicingStatusCase{"NoSlices", true, false, 0, 1.0, 2, kReslicingCountMessage},
        ReslicingStatusCase{"NegativeSlices", true, false, -3, 1.0, 2, kReslicingCountMessage},
        ReslicingStatusCase{"ZeroSpacing", true, false, 3, 0.0, 2, kReslicingCountMessage},
        ReslicingStatusCase{"OneSlice", true, false, 1, 1.0, 0, ""},
        ReslicingStatusCase{"ThreeSlices", true, false, 3, 0.5, 0, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(VolumeReslicingTest, EachComputeReplacesBothOutputs) {
  const FrameLayout layout;
  auto sweep = makePhantomSweep(layout, fannedPoses(layout, 3, 10.0), rampPhantom);
  auto volume = reslicingPhantomVolume();
  VolumeReslicingAlgorithm reslicing(volume.get(), sweep.get());
  reslicing.compute();
  reslicing.slicesPerFrame = 3;
  reslicing.compute();
  OwningDataList out = reslicing.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(dynamic_cast<UltrasoundSweep*>(out[0]), nullptr);  // the stacks only
  // A failed run leaves nothing of the one before.
  reslicing.slicesPerFrame = 1;
  reslicing.compute();
  reslicing.sliceSpacing = 0;
  reslicing.compute();
  EXPECT_TRUE(reslicing.takeOutput().empty());
}

// Slices that need more memory than the process may use are refused before the first one is
// rendered, naming the setting and the memory: 2001 slices of the three 100 x 80 float frames
// (320 MB) under a limit of 256 MB ran on until the allocation failed half-way, 100000001 slices
// (3 PB) ran on at a gigabyte and more.
TEST_F(VolumeReslicingTest, SlicesBeyondTheMemoryAvailableAreRefusedBeforeRendering) {
  const FrameLayout layout;
  auto sweep = makePhantomSweep(layout, fannedPoses(layout, 3, 10.0), rampPhantom);
  auto volume = reslicingPhantomVolume();
  VolumeReslicingAlgorithm reslicing(volume.get(), sweep.get());
  reslicing.slicesPerFrame = 3;
  reslicing.compute();  // the GL context and its threads start before the limit
  ASSERT_EQ(reslicing.status(), Algorithm::Success);

  for (const int slices : {2001, 100000001}) {
    SCOPED_TRACE(slices);
    reslicing.slicesPerFrame = slices;
    Log::Capture log;
    {
      const Velkaron::Test::ProcessMemoryLimit limit(RLIMIT_AS, 256ull << 20);
      if (!limit.lowered())
        GTEST_SKIP() << "the test runs under a lower limit of its own";
      reslicing.compute();
    }
    EXPECT_EQ(reslicing.status(), Algorithm::InvalidInput);
    const std::string setting = "Cannot reslice with a \"Slices per frame\" of " + std::to_string(slices) +
                                ": the slice stacks (5 images of up to 100 x 80 x ";
    EXPECT_EQ(log.count(Log::Error, "", setting), 1u);
    EXPECT_EQ(log.count(Log::Error, "", " pixels) would need "), 1u);
    EXPECT_TRUE(reslicing.takeOutput().empty());
  }
}

TEST_F(VolumeReslicingTest, VolumeWithoutTextureFormatFailsCleanly) {
  const FrameLayout layout;
  auto sweep = makePhantomSweep(layout, fannedPoses(layout, 3, 10.0), rampPhantom);
  SharedImageSet volume;
  volume.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<double>>(8, 8, 8)));
  volume.setModality(Data::Modality::Label);
  VolumeReslicingAlgorithm reslicing(&volume, sweep.get());
  Log::Capture log;
  reslicing.compute();
  EXPECT_EQ(reslicing.status(), Algorithm::Error);
  EXPECT_EQ(log.count(4, "", "VolumeReslicingAlgorithm: "), 1u);
  EXPECT_TRUE(reslicing.takeOutput().empty());
  EXPECT_EQ(volume.modality(), Data::Modality::Label);
}

TEST_F(VolumeReslicingTest, LabelVolumesComeOutAsLabelSetsAndKeepTheirModality) {
  const FrameLayout layout;
  auto sweep = makePhantomSweep(layout, fannedPoses(layout, 4, 10.0), rampPhantom);
  auto volume = reslicingPhantomVolume(Data::Modality::Label);
  for (const bool asImageSets : {true, false}) {
    SCOPED_TRACE(asImageSets ? "labels as image sets" : "labels as a sweep");
    VolumeReslicingAlgorithm reslicing(volume.get(), sweep.get());
    reslicing.labelsAsImageSets = asImageSets;
    reslicing.compute();
    EXPECT_EQ(volume->modality(), Data::Modality::Label);
    OwningDataList out = reslicing.takeOutput();
    ASSERT_EQ(out.size(), 1u);
    auto* set = dynamic_cast<SharedImageSet*>(out[0]);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(dynamic_cast<UltrasoundSweep*>(set) != nullptr, !asImageSets);
    ASSERT_EQ(set->size(), 4);
    if (asImageSets) {
      EXPECT_EQ(set->modality(), Data::Modality::Label);
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(set->matrixToWorld(i), sweep->matrixToWorld(i));
    }
  }
}

TEST_F(VolumeReslicingTest, GatedSweepCutsEachFrameFromItsPhase) {
  const FrameLayout layout;
  auto sweep = makePhantomSweep(layout, fannedPoses(layout, 5, 10.0), rampPhantom);
  // Phases 0.1 and 0.2 fall into the first of two volumes, 0.6 and 0.7 into the second.
  sweep->components().add(std::make_unique<GatingMetadata>(std::vector<double>{0.1, 0.6, 0.2, 0.7, 0.1}));
  // A partial selection: the phase follows the frame's index in the sweep, not in the output.
  sweep->setSelection(Selection({1, 2, 3}, 1));
  auto volumes = reslicingPhaseVolumes(2);
  VolumeReslicingAlgorithm reslicing(volumes.get(), sweep.get());
  reslicing.compute();
  ASSERT_EQ(reslicing.status(), Algorithm::Success);
  OwningDataList out = reslicing.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* resliced = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_EQ(resliced->size(), 3);
  const float expected[] = {20.0f, 10.0f, 20.0f};
  for (int i = 0; i < 3; ++i) {
    const auto& pixels = dynamic_cast<const TypedImage<float>&>(*resliced->get(i)->mem());
    EXPECT_FLOAT_EQ(pixels.at(50, 40), expected[i]) << "output frame " << i;
  }
}

TEST_F(VolumeReslicingTest, LegacyNearestNeighbourKeyAndConfigurationRoundTrip) {
  VolumeReslicingAlgorithm reslicing(nullptr, nullptr);
  Properties legacyOff;
  legacyOff.setParam("Nearest neighbor interpolation", false);
  reslicing.configure(&legacyOff);
  EXPECT_EQ(reslicing.interpolationMode.value(), VolumeReslicingAlgorithm::Linear);
  Properties legacyOn;
  legacyOn.setParam("Nearest neighbor interpolation", true);
  legacyOn.setParam("Slices per frame", 5);
  legacyOn.setParam("Slice spacing", 0.25);
  legacyOn.setParam("Labels as SharedImageSets", false);
  reslicing.configure(&legacyOn);
  EXPECT_EQ(reslicing.interpolationMode.value(), VolumeReslicingAlgorithm::Nearest);

  Properties written;
  reslicing.configuration(&written);
  EXPECT_FALSE(written.hasParam("Nearest neighbor interpolation"));
  EXPECT_EQ(written.param<int>("Interpolation mode"), 0);
  EXPECT_EQ(written.param<int>("Slices per frame"), 5);
  EXPECT_EQ(written.param<double>("Slice spacing"), 0.25);
  EXPECT_FALSE(written.param<bool>("Labels as SharedImageSets", true));
  EXPECT_EQ(written.paramAttribute("Background Intensity", "max"), "1.0");
}

// Both algorithms of this folder in the plug-in's registry: ids, menu paths, no attributes,
// and their places in the order of the menus.
TEST(CompoundingRegistration, LabelCompoundingAndVolumeReslicingRows) {
  USAlgorithmFactory factory;
  const auto* compounding = factory.algorithmDescriptor("US.GlSweepCompounding");
  const auto* labels = factory.algorithmDescriptor("US.LabelCompounding");
  const auto* scan = factory.algorithmDescriptor("US.ScanConversion");
  const auto* reslicing = factory.algorithmDescriptor("US.VolumeReslicing");
  ASSERT_TRUE(compounding && labels && scan && reslicing);
  EXPECT_EQ(labels->menuPath, "Ultrasound;Label Compounding");
  EXPECT_EQ(reslicing->menuPath, "Ultrasound;Volume Reslicing");
  EXPECT_EQ(labels->attributes.value(), 0u);
  EXPECT_EQ(reslicing->attributes.value(), 0u);
  const auto all = factory.algorithmDescriptors();
  const auto at = [&](const AlgorithmFactory::Descriptor* d) { return std::find(all.begin(), all.end(), d); };
  EXPECT_LT(at(compounding), at(labels));
  EXPECT_LT(at(labels), at(scan));
  EXPECT_LT(at(scan), at(reslicing));
}

}  // namespace
