// The ultrasound registration's configuration, weighting volumes and pass settings, without
// running a registration.
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Table.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/ImageRegistration.h"
#include "sdk/reg/ParametricImageRegistration.h"
#include "sdk/reg/OptimizerNL.h"
#include "tests/support/FolderTest.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/ResourceBounds.h"
#include "tests/support/PhantomPair.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/RegistrationSweepCompounding.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <functional>
#include <memory>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

using Algo = UltrasoundRegistrationAlgorithm;

// Builds a set with one cubic single-channel image, by default 4 voxels a side at spacing 1. The
// voxels are not filled here, so the tests using it look at modality, size, pose and settings, not
// at intensities.
std::unique_ptr<SharedImageSet> volume(DataModality modality, int n = 4, PixelType type = PixelType::Float,
                                       Eigen::Vector3d spacing = Eigen::Vector3d::Ones()) {
  auto set = std::make_unique<SharedImageSet>();
  auto image = MemImage::create(ImageDescriptor(type, n, n, n, 1));
  image->setSpacing(spacing, true);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setModality(modality);
  return set;
}

// The default edge of 4 matches that of volume(), so the weights fit such a volume voxel for
// voxel. Another edge gives the mismatch that the custom weighting test needs.
std::unique_ptr<SharedImageSet> constantWeights(float value, int n = 4) {
  auto image = std::make_unique<TypedImage<float>>(n, n, n);
  for (int i = 0; i < n * n * n; ++i)
    image->pointer()[i] = value;
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

// Reads the raw buffer as float, so the set must hold float voxels. For weights made from constant
// volumes the first voxel speaks for the rest.
float firstWeight(const SharedImageSet& set) {
  return static_cast<const float*>(set.get(-1)->mem()->data())[0];
}

}  // namespace

// Runs the factory check over a table of inputs. The float volume and the second CT have the same
// pixel type and size and differ in modality alone, so refusing one and taking the other shows
// that the modality decides.
TEST(UltrasoundRegistrationAlgorithm, AcceptsASweepOrUltrasoundVolumeWithACtOrMrAndAFloatVolume) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  auto ct = volume(DataModality::CT), mr = volume(DataModality::MRI), us = volume(DataModality::Ultrasound);
  auto floatVolume = volume(DataModality::None), ctAsFloat = volume(DataModality::CT);
  auto label = volume(DataModality::Label, 4, PixelType::UByte);
  // The lists hold bare pointers, so the volumes above must outlive the table.
  struct Case {
    const char* name;
    DataList data;
    bool accepted;
  };
  const Case cases[] = {
      {"sweep and CT", DataList({pair.sweep.get(), ct.get()}), true},
      {"sweep and MR", DataList({pair.sweep.get(), mr.get()}), true},
      {"ultrasound volume and CT", DataList({us.get(), ct.get()}), true},
      {"sweep, CT and float volume", DataList({pair.sweep.get(), ct.get(), floatVolume.get()}), true},
      {"a second CT is no float volume", DataList({pair.sweep.get(), ct.get(), ctAsFloat.get()}), false},
      {"two items, one of them a float volume", DataList({pair.sweep.get(), floatVolume.get()}), false},
      {"no ultrasound", DataList({ct.get(), mr.get()}), false},
      {"a label map beside", DataList({pair.sweep.get(), ct.get(), label.get()}), false},
      {"one item", DataList({pair.sweep.get()}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as null so that a refusal can be told from a result. On acceptance the caller owns
    // the new algorithm and deletes it, and deleting null after a refusal does nothing.
    Algorithm* out = nullptr;
    EXPECT_EQ(Algo::createCompatible(c.data, &out), c.accepted);
    EXPECT_EQ(out != nullptr, c.accepted);
    delete out;
  }
}

TEST(UltrasoundRegistrationAlgorithm, KeysDefaultsAndWhatTheInputsSwitchOn) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  Properties p;
  reg.configuration(&p);
  // Compares the whole vector, so a key that is added, dropped or moved fails here as well as a
  // renamed one.
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"targetVolumeSpacing", "relativeSweepSpacingPercent",
                                                        "usIsMoving", "sliceBased", "weightingMode",
                                                        "weightingCombinationMode", "initializationMode",
                                                        "probeCompression", "optimizeGatingOffset",
                                                        "transformationMode", "resultFilename", "caseName"}));
  // The fallback of -1 differs from the expected 0, so a missing key cannot pass for the default.
  EXPECT_EQ(p.param<int>("transformationMode", -1), 0);
  ASSERT_NE(p.subProperties("landmarkWeighting"), nullptr);
  EXPECT_EQ(p.subProperties("landmarkWeighting")->param<double>("landmarkFWHM"), 100.0);
  EXPECT_EQ(p.subProperties("segmentationWeighting")->param<double>("maxDistance"), 20.0);
  EXPECT_EQ(p.subProperties("advanced")->param<int>("lc2PatchRadius"), 3);
  EXPECT_EQ(p.subProperties("segmentationWeighting")->paramAttribute("maxDistance", "suffix"), " mm");
  EXPECT_FALSE(reg.probeCompression);

  // A CT carrying a probe compression switches it on and is written back as its block.
  pair.volume->setDeformation(std::make_shared<GlProbeDeformation>(), -1);
  // A second algorithm is needed because the first one was built before the volume carried a
  // deformation, and the switch is checked on a newly built one.
  Algo compressed(*pair.sweep, *pair.volume, nullptr);
  EXPECT_TRUE(compressed.probeCompression);
  Properties q;
  compressed.configuration(&q);
  EXPECT_NE(q.subProperties("ProbeCompressionModel"), nullptr);
  // Looks like a plain assignment but acts on the volume: switching the parameter off takes the
  // deformation away from the CT.
  compressed.probeCompression = false;  // removes the deformation
  EXPECT_EQ(pair.volume->deformation(-1), nullptr);
}

// The passes' bit set takes 0 to 7: configure() refuses a bit that names no pass, and compute()
// refuses one set directly, before it compounds anything, as it refuses to run without a pass.
TEST(UltrasoundRegistrationAlgorithm, AModeThatNamesNoPassIsRefusedBeforeTheWork) {
  // Tries the bad value by both routes. Three pass bits give 1 + 2 + 4 = 7 as the highest mode, so
  // 8 sets a bit that belongs to no pass.
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  Properties declared = reg.declarations();
  EXPECT_EQ(declared.paramAttribute("transformationMode", "min"), "0");
  EXPECT_EQ(declared.paramAttribute("transformationMode", "max"), "7");
  Properties p;
  p.setParam("transformationMode", 8);
  Log::Capture log;
  reg.configure(&p);
  // The refused value leaves the parameter at its default and is not clamped to 7.
  EXPECT_EQ(reg.transformationMode, 0);
  EXPECT_EQ(log.count(Log::Error, nullptr, "'8' is not allowed for 'transformationMode'"), 1u);
  // Direct assignment goes past the range check in configure(), so compute() has to check again.
  reg.transformationMode = 8;
  const Eigen::Matrix4d ctBefore = pair.volume->matrix(-1);
  reg.compute();
  EXPECT_EQ(reg.status(), Algorithm::InvalidInput);
  EXPECT_EQ(log.count(Log::Error, Algo::logCategory, "transformationMode 8 names no pass"), 1u);
  // No compounding message in the log shows that the refusal came before the expensive work.
  EXPECT_EQ(log.count(Log::Info, nullptr, "Compounding"), 0u);
  // Compared exactly, not approximately, because a refused run must not write the pose at all.
  EXPECT_EQ(pair.volume->matrix(-1), ctBefore);
}

// Each block uses a new algorithm so that settings do not leak between the cases. The log is
// shared by the blocks and keeps adding up, so a count taken in a later block would include
// earlier messages.
TEST(UltrasoundRegistrationAlgorithm, LegacyKeysAndDeprecations) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Log::Capture log;
  {
    Algo reg(*pair.sweep, *pair.volume, nullptr);
    // Mode 6 is 2 + 4, so passes will follow. This decides what the older globalInit key turns
    // into: prediction maps here, DISA in the next block, where the mode is 0.
    reg.transformationMode = 6;
    Properties p;
    p.setParam("usSegModelPath", std::string("model.yaml"));
    p.setParam("dotProductSimilarity", true);
    p.setParam("globalInit", true);
    reg.configure(&p);
    EXPECT_EQ(reg.transformationMode, 6);  // absent key: unchanged
    // The model path alone switches the segmentation weighting on, and strength and distance then
    // take their defaults of 1 and 20.
    EXPECT_EQ(reg.weightingMode.value(), Algo::SegmentationWeighting);
    EXPECT_EQ(reg.segmentationWeighting->modelPath.value(), "model.yaml");
    EXPECT_EQ(reg.segmentationWeighting->strength.value(), 1.0);
    EXPECT_EQ(reg.segmentationWeighting->maxDistance.value(), 20.0);
    EXPECT_EQ(reg.initializationMode.value(), Algo::PredictionMaps);
    EXPECT_EQ(log.count(Log::Error, Algo::logCategory, "Dot product similarity has been deprecated"), 1u);
  }
  {
    Algo reg(*pair.sweep, *pair.volume, nullptr);
    Properties p;
    p.setParam("globalInit", true);
    p.setParam("usSegModelPath", std::string());
    reg.configure(&p);
    EXPECT_EQ(reg.initializationMode.value(), Algo::DisaGlobal);  // no pass: DISA
    EXPECT_EQ(reg.weightingMode.value(), 0);                       // empty model path: nothing
    // Configures again with the same older key, which must fill in an initialisation when none is
    // chosen but not replace one that is.
    reg.initializationMode = Algo::PredictionMaps;
    reg.configure(&p);
    EXPECT_EQ(reg.initializationMode.value(), Algo::PredictionMaps);  // a chosen one stays
  }
  {
    // The older weighting keys keep to the ranges of the keys they stand for.
    Algo reg(*pair.sweep, *pair.volume, nullptr);
    Properties p;
    p.setParam("usSegModelPath", std::string("model.yaml"));
    // 2 lies outside 0 to 1, so the strength stays at 1, while the distance of 5 is still taken.
    // One refused key does not discard the others.
    p.setParam("usSegWeightStrength", 2.0);
    p.setParam("usSegWeightMaxDist", 5.0);
    reg.configure(&p);
    EXPECT_EQ(reg.segmentationWeighting->strength.value(), 1.0);
    EXPECT_EQ(reg.segmentationWeighting->maxDistance.value(), 5.0);
    EXPECT_TRUE(log.contains("'2' is not allowed for 'usSegWeightStrength': it takes a number from 0 to 1"));
  }
}

// The calls build on one another, since each starts from the weighting mode that the previous one
// left. The order of the steps is therefore part of the test.
TEST(UltrasoundRegistrationAlgorithm, SettersCheckTheirArguments) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  Log::Capture log;
  // A refused call must leave the weighting bit off, so the mode stays 0.
  reg.setUseSegmentationWeighting("m.yaml", 0.0, 0.5);
  EXPECT_EQ(reg.weightingMode.value(), 0);
  EXPECT_EQ(log.count(Log::Error, Algo::logCategory, "maxDistance must be non-negative"), 1u);
  reg.setUseSegmentationWeighting("m.yaml", 10.0, 0.5);
  EXPECT_EQ(reg.weightingMode.value(), 1);
  reg.setLandmarkWeighting(0.0);  // landmark bit off: unchanged
  EXPECT_EQ(reg.weightingMode.value(), 1);
  // Sets the mode as a whole: with a width of 0 the segmentation bit from the earlier call goes
  // too, and the mode falls from 1 to 0.
  reg.setUseLandmarkWeighting(0.0);
  EXPECT_EQ(reg.weightingMode.value(), 0);
  // A positive width gives mode 2, the landmark bit alone.
  reg.setUseLandmarkWeighting(12.0);
  EXPECT_EQ(reg.weightingMode.value(), 2);
  EXPECT_EQ(reg.landmarkWeighting->landmarkFWHM.value(), 12.0);
  reg.setKeepZerosDuringDownsampling(false);
  EXPECT_EQ(log.count(Log::Warning, Algo::logCategory, "Keep zeros is always true now."), 1u);
  // No pass is set here, so the switch chooses DISA, just as the older configuration key does
  // without a pass.
  reg.setGlobalInit(true);
  EXPECT_EQ(reg.initializationMode.value(), Algo::DisaGlobal);
  reg.setGlobalInit(false);
  EXPECT_FALSE(reg.globalInit());
  // Switching the weighting on does not count as having landmarks, since no module with points is
  // attached.
  EXPECT_FALSE(reg.hasLandmarks());
}

TEST(UltrasoundRegistrationAlgorithm, WeightingVolumesCombineAsTheTableSays) {
  // In this table 0 stands for a missing volume, both for the inputs and for the result. A real
  // weight of 0 can therefore not be written as a case.
  struct Case {
    const char* name;
    float w;   // 0: none
    float w2;  // 0: none
    int mode;
    double s;
    float expected;  // 0: none
  };
  // With both volumes at s = 0.5, mode 0 gives 0.5 * 0.5 * 0.8 = 0.2, mode 1 gives 0.5 * 0.25^0.5
  // = 0.25 and mode 2 gives 0.5 + 0.5 * 0.8 = 0.9. When the first volume is missing, the second
  // still gets its exponent or factor: 0.25^0.5 = 0.5 and 0.5 * 0.8 = 0.4.
  const Case cases[] = {
      {"W alone", 0.5f, 0.0f, 0, 0.3, 0.5f},
      {"multiplication", 0.5f, 0.8f, 0, 0.5, 0.2f},
      {"geometric mean", 0.5f, 0.25f, 1, 0.5, 0.25f},
      {"arithmetic mean", 0.5f, 0.8f, 2, 0.5, 0.9f},
      {"other mode keeps W", 0.5f, 0.8f, 7, 0.5, 0.5f},
      {"W2 alone, s 1", 0.0f, 0.8f, 1, 1.0, 0.8f},
      {"W2 alone, geometric", 0.0f, 0.25f, 1, 0.5, 0.5f},
      {"W2 alone, scaled", 0.0f, 0.8f, 2, 0.5, 0.4f},
      {"none", 0.0f, 0.0f, 0, 1.0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SharedImageSet> result = Algo::combineWeightingVolumes(
        c.w > 0 ? constantWeights(c.w) : nullptr, c.w2 > 0 ? constantWeights(c.w2) : nullptr, c.mode, c.s);
    // With no input at all the result is null, not a volume of ones or zeros, so callers have to
    // handle null.
    if (c.expected == 0.0f) {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_NEAR(firstWeight(*result), c.expected, 1e-6);
  }
}

// Runs the preprocessing four times on one algorithm: a lone source, two sources, a wrong size and
// an unknown mode. The last two must also clear the volume left by the run before.
TEST(UltrasoundRegistrationAlgorithm, CombinedCustomWeightsNormaliseTheirCoefficients) {
  auto us = volume(DataModality::Ultrasound);
  auto ct = volume(DataModality::CT);
  Algo reg(*us, *ct, nullptr);
  int calls = 0;
  // The weights have 4 voxels a side, the size of the ultrasound volume made above.
  reg.customWeightingFunction = [&](const SharedImageSet&) {
    ++calls;
    return constantWeights(0.8f);
  };
  reg.weightingMode = Algo::CustomWeighting;
  reg.preProcessReferenceWeights();
  ASSERT_NE(reg.ultrasoundWeightingVolume(), nullptr);
  EXPECT_FLOAT_EQ(firstWeight(*reg.ultrasoundWeightingVolume()), 0.8f);
  // Custom plus the landmark source (which has no points here): the arithmetic mean divides
  // by the sum of the coefficients, 3 + 1.
  reg.weightingMode = Algo::CustomWeighting | Algo::LandmarkWeighting;
  reg.weightingCombinationMode = Algo::WeightedArithmeticMean;
  // The landmark source gives no volume, but its coefficient still counts in the divisor: 0.8 * 1
  // / (3 + 1) = 0.2.
  reg.landmarkWeighting->scalingFactor = 3.0;
  reg.preProcessReferenceWeights();
  ASSERT_NE(reg.ultrasoundWeightingVolume(), nullptr);
  EXPECT_NEAR(firstWeight(*reg.ultrasoundWeightingVolume()), 0.8 * 0.25, 1e-6);
  // A volume of another size is refused with its message.
  Log::Capture log;
  reg.weightingMode = Algo::CustomWeighting;
  // 3 voxels a side against 4 in the ultrasound volume, which is the mismatch to be refused.
  reg.customWeightingFunction = [](const SharedImageSet&) { return constantWeights(1.0f, 3); };
  reg.preProcessReferenceWeights();
  // The weights from the earlier run must be gone as well, or a refused volume would leave old
  // weights in use.
  EXPECT_EQ(reg.ultrasoundWeightingVolume(), nullptr);
  EXPECT_EQ(log.count(Log::Warning, Algo::logCategory, "different dimensions"), 1u);
  // Mode 8 is no source.
  reg.weightingMode = 8;
  reg.preProcessReferenceWeights();
  EXPECT_EQ(log.count(Log::Warning, Algo::logCategory, "Unhandled weighting mode. Using default weighting."), 1u);
  EXPECT_EQ(reg.ultrasoundWeightingVolume(), nullptr);
}

// Checks that distance is measured in millimetres, not in voxels. With a full width of 10 the half
// value lies 5 mm from the point on each axis, whatever the voxel size.
TEST(UltrasoundRegistrationAlgorithm, LandmarkWeightsHalveAtHalfTheFullWidthInMillimetres) {
  // A 1 mm grid and an anisotropic one: the weight 5 mm from the point is 0.5 along every axis.
  for (const Eigen::Vector3d& spacing : {Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(1, 2.5, 0.5)}) {
    SCOPED_TRACE(::testing::Message() << spacing.transpose());
    // 41 voxels put the centre on voxel 20. The finest spacing of 0.5 needs 10 voxels for 5 mm,
    // and index 30 is still inside.
    auto v = volume(DataModality::Ultrasound, 41, PixelType::Float, spacing);
    const Eigen::Vector3d centre = Eigen::Vector3d::Zero();  // the image centre in world
    std::unique_ptr<SharedImageSet> w = Algo::landmarkWeights(*v, {centre}, 10.0);
    const MemImage& image = *w->get(-1)->mem();
    EXPECT_NEAR(image.valueAsDouble(20, 20, 20), 1.0, 1e-6);
    // The spacings divide 5 mm into whole voxels, 5 / 1 = 5, 5 / 2.5 = 2 and 5 / 0.5 = 10, so the
    // cast cuts nothing off and the sample sits exactly at the half width.
    EXPECT_NEAR(image.valueAsDouble(20 + static_cast<int>(5.0 / spacing.x()), 20, 20), 0.5, 1e-6);
    EXPECT_NEAR(image.valueAsDouble(20, 20 + static_cast<int>(5.0 / spacing.y()), 20), 0.5, 1e-6);
    EXPECT_NEAR(image.valueAsDouble(20, 20, 20 + static_cast<int>(5.0 / spacing.z())), 0.5, 1e-6);
  }
}

// Looks at the optimisers as they are built, without running them. The first argument is the pass,
// and the second is the parameter count, where 0 leaves the count to the algorithm.
TEST(UltrasoundRegistrationAlgorithm, PassOptimizersNameSelectAndBoundTheirParameters) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  // Mode 3 is 1 + 2: the translation search (pass 0) and the local rigid pass (pass 1).
  reg.transformationMode = 3;
  std::shared_ptr<OptimizerNL> search = reg.createPassOptimizer(0, 0);
  EXPECT_EQ(search->names(), (std::vector<std::string>{"Translation X", "Translation Y", "Translation Z",
                                                         "Rotation X", "Rotation Y", "Rotation Z"}));
  EXPECT_EQ(search->algorithm(), 0);
  // The search has six parameters but frees the three translations alone; the rotations stay fixed
  // until a later pass.
  EXPECT_EQ(search->selection(), (std::vector<bool>{true, true, true, false, false, false}));
  EXPECT_EQ(search->upperBounds(), std::vector<double>(6, 20.0));
  EXPECT_EQ(search->tolerance(), 0.1);
  EXPECT_EQ(search->relativeTolerance(), 0.07);
  EXPECT_EQ(search->maxEval(), 1000);
  EXPECT_EQ(search->stallEvaluations(), 200);  // ends once it stops gaining
  EXPECT_EQ(search->stallGain(), 1e-3);
  EXPECT_EQ(search->reportSummary(), 0);  // a later pass follows

  // Probe compression without a deformation yet counts two deformation parameters.
  reg.probeCompression = true;
  // Takes the deformation away after the switch is on, to reach the case where no model exists to
  // ask for its parameter count. The dimension is then 6 + 2 = 8.
  pair.volume->setDeformation(nullptr, -1);
  reg.setExtendedSearch(3.0, 1);  // a count of 1 is no extended search
  std::shared_ptr<OptimizerNL> rigid = reg.createPassOptimizer(1, 0);
  EXPECT_EQ(rigid->dimension(), 8);
  EXPECT_EQ(rigid->names().back(), "Deformation 2");
  EXPECT_EQ(rigid->algorithm(), 34);
  EXPECT_EQ(rigid->tolerance(), 0.01);
  EXPECT_EQ(rigid->scale(), 2.0);
  EXPECT_EQ(rigid->mode(), 0);
  // The stall limit belongs to the search pass; the local pass runs without it.
  EXPECT_EQ(rigid->stallEvaluations(), 0);
  EXPECT_EQ(rigid->reportSummary(), 1);  // the last pass of mode 3
  // A count of 4 turns the extended mode on, where the count of 1 above left it off.
  reg.setExtendedSearch(3.0, 4);
  EXPECT_EQ(reg.createPassOptimizer(1, 0)->mode(), 1);
  // Its random starts come from a setting, never from the clock: one input, one result.
  EXPECT_EQ(reg.createPassOptimizer(1, 0)->seed(), 0u);
  reg.advanced->extendedSearchSeed = 17;
  EXPECT_EQ(reg.createPassOptimizer(1, 0)->seed(), 17u);

  // More parameters than names (slice-based registrations): the first e and last c selected.
  reg.optimizeGatingOffset = false;
  // 24 parameters are more than the 14 that pass 2 has names for, 12 for the transformation and 2
  // for the deformation, so the optimiser gets no names at all.
  std::shared_ptr<OptimizerNL> wide = reg.createPassOptimizer(2, 24);
  EXPECT_TRUE(wide->names().empty());
  // The first 12 are free for the transformation and the last 2, at 22 and 23, for the
  // deformation. Those in between, 12 to 21, stay fixed.
  for (int j = 0; j < 24; ++j)
    EXPECT_EQ(wide->selection()[static_cast<size_t>(j)], j < 12 || j >= 22) << j;
  EXPECT_EQ(wide->scale(), 1.0);

  // The gating offset is appended after the deformation, which makes 12 + 2 + 1 = 15 names.
  reg.optimizeGatingOffset = true;
  EXPECT_EQ(reg.passParameterNames(2).back(), "Gating Offset");
  EXPECT_EQ(reg.passParameterNames(2).size(), 12u + 2u + 1u);
}

// Repeats the check for both moving sides, since the result is the same relative pose but a
// different image has to be moved.
TEST(UltrasoundRegistrationAlgorithm, InitialPlacementOnlyWhenTheSweepLiesOutsideTheVolume) {
  for (const bool usIsMoving : {false, true}) {
    SCOPED_TRACE(usIsMoving ? "ultrasound moves" : "CT moves");
    Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
    Algo reg(*pair.sweep, *pair.volume, nullptr);
    reg.usIsMoving = usIsMoving;
    const Eigen::Matrix4d ctBefore = pair.volume->matrix(-1);
    reg.initTransform();
    EXPECT_TRUE(pair.volume->matrix(-1).isApprox(ctBefore));  // inside: untouched
    // 500 mm away: the middle frame is brought to the volume's centre.
    pair.sweep->setRegistration(Pose::eulerToMat(Eigen::Vector3d(500, 0, 0), Eigen::Vector3d::Zero()));
    // The same call as before, now with the sweep far outside, so the difference comes from the
    // position alone.
    reg.initTransform();
    // Expresses the pose of frame 1, the middle one of three, in the volume's own coordinates. A
    // translation of zero then means that the frame's origin lies on the volume's centre.
    const Eigen::Matrix4d relation = pair.volume->matrix(-1).inverse() * pair.sweep->matrix(1);
    const double offset = relation.col(3).head<3>().norm();
    EXPECT_NEAR(offset, 0.0, 1e-6);
    // The CT must keep its pose exactly when the ultrasound is the moving side, so one comparison
    // covers both turns of the loop.
    EXPECT_EQ(pair.volume->matrix(-1).isApprox(ctBefore), usIsMoving);
  }
}

// An initialisation that cannot run is logged and the passes go on: the row holds the columns
// of both.
TEST(UltrasoundRegistrationAlgorithm, AfterAFailedInitializationThePassesRunAndTheRowHoldsBoth) {
  auto us = volume(DataModality::Ultrasound, 8);
  auto ct = volume(DataModality::CT, 8);
  Algo reg(*us, *ct, nullptr);
  reg.caseName = "c1";
  reg.initializationMode = Algo::PredictionMaps;  // needs a sweep: logged
  // Mode 2 is the local rigid pass, which gives the run something to do after the initialisation
  // has dropped out.
  reg.transformationMode = 2;
  Log::Capture log;
  reg.compute();
  // The run counts as a success because a pass has registered the data; the failed initialisation
  // shows up as a warning.
  EXPECT_EQ(reg.status(), Algorithm::Success);
  EXPECT_EQ(log.count(Log::Warning, Algo::logCategory, "needs a sweep"), 1u);
  ASSERT_NE(reg.resultTable(), nullptr);
  EXPECT_EQ(reg.resultTable()->columns(),
            (std::vector<std::string>{"Case", "Vol-SX", "Vol-SY", "Vol-SZ", "Inter-RelTrans", "Inter-RelRot",
                                      "RelTrans", "RelRot", "Time"}));
}

// Follows the link between the copies and the inputs in both states, first while the algorithm
// holds the copies and then after they are handed out.
TEST(UltrasoundRegistrationAlgorithm, DownsampledCopiesCarryTheirOriginalsAlongUntilHandedOut) {
  auto us = volume(DataModality::Ultrasound, 8);
  auto ct = volume(DataModality::CT, 8);
  Algo reg(*us, *ct, nullptr);
  // Twice the input spacing of 1, so that prepareData() makes copies instead of using the inputs.
  reg.targetVolumeSpacing = 2.0;
  ASSERT_TRUE(reg.prepareData());
  ASSERT_NE(reg.downsampledUltrasoundVolume(), nullptr);
  ASSERT_NE(reg.downsampledTomographicVolume(), nullptr);
  const Eigen::Matrix4d turn = Pose::eulerToMat(Eigen::Vector3d(4, -2, 7), Eigen::Vector3d(3, 0, -5));
  // A registration moves the copies; the inputs follow by the same change, each on its side.
  reg.downsampledTomographicVolume()->setMatrixToWorld(turn, 0);
  EXPECT_TRUE(ct->matrix(0).isApprox(turn));
  EXPECT_TRUE(us->matrix(0).isIdentity());
  // The inverse gives the ultrasound a pose that differs from the CT's, so mixing up the two sides
  // would show in the checks below.
  reg.downsampledUltrasoundVolume()->setMatrixToWorld(turn.inverse(), 0);
  EXPECT_TRUE(us->matrix(0).isApprox(turn.inverse()));
  EXPECT_TRUE(ct->matrix(0).isApprox(turn));
  // Handed out, the copies are the caller's: moving them leaves the inputs.
  OwningDataList out = reg.outputPreProcessed();
  ASSERT_EQ(out.size(), 2u);
  // Takes the copies out one after another until the list is empty and a null ends the loop. Each
  // copy is owned by the loop variable and destroyed when the next one replaces it.
  for (std::unique_ptr<SharedImageSet> copy = out.extractFirstImage(); copy; copy = out.extractFirstImage())
    copy->setMatrixToWorld(Eigen::Matrix4d::Identity(), 0);
  EXPECT_TRUE(ct->matrix(0).isApprox(turn));
  EXPECT_TRUE(us->matrix(0).isApprox(turn.inverse()));
}

// Compares what the first two passes are given. The search gets coarser copies on both sides,
// while the local pass gets the input volumes, because no target spacing is set.
TEST(UltrasoundRegistrationAlgorithm, TheTranslationSearchComparesCoarserCopiesThatCarryTheInputsAlong) {
  auto us = volume(DataModality::Ultrasound, 16);
  auto ct = volume(DataModality::CT, 16);
  Algo reg(*us, *ct, nullptr);
  reg.transformationMode = 3;
  ASSERT_TRUE(reg.prepareData());
  // Prepares the given pass and returns the registration inside it. Calling it is not a plain
  // read, since it sets the algorithm up for that pass.
  const auto compared = [&](int pass) {
    auto* registration = dynamic_cast<ImageRegistration*>(reg.prepareRegAlgorithm(pass));
    return registration ? registration->parametric() : nullptr;
  };
  // The search: both sides at twice the spacing, patches of half as many voxels (rounded up).
  ParametricImageRegistration* search = compared(0);
  ASSERT_NE(search, nullptr);
  ASSERT_NE(reg.searchUltrasoundVolume(), nullptr);
  ASSERT_NE(reg.searchTomographicVolume(), nullptr);
  EXPECT_EQ(search->image1(), reg.searchUltrasoundVolume());
  EXPECT_EQ(search->image2(), reg.searchTomographicVolume());
  EXPECT_TRUE(search->image1()->descriptor(-1).spacing().isApprox(Eigen::Vector3d::Constant(2.0)));
  EXPECT_TRUE(search->image2()->descriptor(-1).spacing().isApprox(Eigen::Vector3d::Constant(2.0)));
  // The configured patch is 3, and 3 / 2 = 1.5 is rounded up to 2.
  EXPECT_EQ(search->similarityMeasure().patchSize.value(), 2);
  // What the search moves, the inputs follow, each on its side.
  const Eigen::Matrix4d turn = Pose::eulerToMat(Eigen::Vector3d(4, -2, 7), Eigen::Vector3d(3, 0, -5));
  // Each side gets a pose of its own, turn and its inverse, so that an exchange of the two would
  // be noticed.
  reg.searchTomographicVolume()->setMatrixToWorld(turn, 0);
  EXPECT_TRUE(ct->matrix(0).isApprox(turn));
  EXPECT_TRUE(us->matrix(0).isIdentity());
  reg.searchUltrasoundVolume()->setMatrixToWorld(turn.inverse(), 0);
  EXPECT_TRUE(us->matrix(0).isApprox(turn.inverse()));
  // The local pass compares the volumes themselves with the configured patch.
  ParametricImageRegistration* local = compared(1);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->image1(), us.get());
  EXPECT_EQ(local->image2(), ct.get());
  EXPECT_EQ(local->similarityMeasure().patchSize.value(), 3);
  // Downsampling 1: the search runs on the volumes themselves.
  reg.advanced->translationSearchDownsampling = 1;
  // Run again because the changed setting has to reach the prepared data. Afterwards no coarser
  // copy may be left over from the first preparation.
  ASSERT_TRUE(reg.prepareData());
  ASSERT_NE(compared(0), nullptr);
  EXPECT_EQ(compared(0)->image1(), us.get());
  EXPECT_EQ(reg.searchUltrasoundVolume(), nullptr);
}

namespace {
// Gives the slice-based test a GL context and a suite name of its own, without adding any state.
class UltrasoundRegistrationSliceBased : public Velkaron::Testing::GlTestContext {};
}  // namespace

// Walks through the three passes on one algorithm. The frame registration is shared between them,
// while each later pass must bring its own optimiser with its own choice of free parameters.
TEST_F(UltrasoundRegistrationSliceBased, EachPassGetsItsOwnOptimiserFreeingTheStretchWhereTheFramesApplyIt) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  // Mode 7 is 1 + 2 + 4, so passes 0, 1 and 2 are all asked for.
  reg.transformationMode = 7;
  reg.sliceBased = true;
  reg.probeCompression = true;  // slice-based: the sweep's stretch model, two parameters
  ASSERT_NE(reg.deformation(), nullptr);
  ASSERT_EQ(reg.deformation()->numberOfParameters(), 2);

  ASSERT_NE(reg.prepareRegAlgorithm(0), nullptr);
  auto* frames = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(reg.registration());
  ASSERT_NE(frames, nullptr);
  // The two flags describe opposite sides: the volume moves exactly when the ultrasound does not.
  EXPECT_FALSE(frames->moveVolume() == reg.usIsMoving);
  EXPECT_EQ(frames->downsampling(), 2);
  EXPECT_EQ(frames->LC2PatchSize(), 9);
  EXPECT_EQ(frames->maxFrames(), 50);
  // Held as a shared pointer, which keeps the first optimiser alive while the later passes are
  // prepared. Otherwise a new optimiser could land at the freed address and the comparison below
  // would mislead.
  const std::shared_ptr<Optimizer> search = frames->sharedOptimizer();
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(reg.optimizer(), search.get());
  // 21 tracking entries, 2 for the stretch and 1 trailing entry make 24.
  ASSERT_EQ(search->dimension(), 24);
  std::vector<bool> expected(24, false);
  expected[0] = expected[1] = expected[2] = true;
  EXPECT_EQ(search->selection(), expected);

  // The frames apply the stretch right after the 21 tracking entries, before the trailing ones.
  ASSERT_EQ(frames->trailingIndex(24), 23);
  for (const int pass : {1, 2}) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(reg.prepareRegAlgorithm(pass), frames);  // the same registration ...
    Optimizer* local = reg.optimizer();
    EXPECT_NE(local, search.get());  // ... with an optimiser of its own
    // Pass 1 frees entries 0 to 5 and pass 2 frees 0 to 11, and both add the stretch at 21 and 22.
    // Entry 23 stays fixed: taking the last two entries instead would free it and miss 21.
    for (int j = 0; j < 24; ++j)
      EXPECT_EQ(local->selection()[static_cast<size_t>(j)], j < (pass == 2 ? 12 : 6) || j == 21 || j == 22) << j;
  }
}

namespace {
class UltrasoundRegistrationSliceProgress : public Velkaron::US::Testing::PluginShadersTest {};

/// Progress that keeps, for each task, its description when it started, the step it reached,
/// how often it was told of a change and how it ended (ProgressTask::ending).
class RecordingProgress : public Progress {
public:
  // Lives apart from its task, because tasks end during the run and the test reads the records
  // afterwards.
  struct Record {
    std::string description;
    int reached = 0, changes = 0;
    std::string ending;
  };
  // The description is copied into the record before it is moved into the task; the other way
  // round the record could hold an emptied string.
  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    records.push_back(std::make_shared<Record>(Record{description}));
    return std::make_unique<Task>(steps, std::move(description), records.back());
  }
  std::vector<std::shared_ptr<Record>> records;

private:
  class Task : public ProgressTask {
  public:
    Task(int steps, std::string description, std::shared_ptr<Record> record)
        : ProgressTask(steps, std::move(description)), m_record(std::move(record)) {}
    // Reads the ending at the last possible moment. The base part of the task is destroyed after
    // this body, so ending() can still be called here.
    ~Task() override { m_record->ending = ending(); }
    // Notes the latest step and counts the call. A change that does not advance the step raises
    // the count alone, which is why the test expects at least as many changes as steps.
    void changed() override {
      m_record->reached = progress();
      ++m_record->changes;
    }

  private:
    // Shared with the list in the recorder, so the record outlives the task that writes it.
    std::shared_ptr<Record> m_record;
  };
};
}  // namespace

// The slice-based passes run for minutes on a real sweep: each evaluation of each pass reaches
// the run's progress (which a log shows once its line interval has passed), so a long run never
// falls silent. Every task of a run that succeeded ends at its end: an optimiser, which cannot
// know its share, tells none, and ends "done" rather than at a share of its budget.
TEST_F(UltrasoundRegistrationSliceProgress, EveryEvaluationOfThePassesReachesTheRunsProgress) {
  // Runs the first two passes for real on a small phantom and then reads the recorded tasks.
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  reg.transformationMode = 3;
  reg.sliceBased = true;
  RecordingProgress progress;
  reg.setProgress(&progress);
  reg.compute();
  // Drops the pointer before the recorder goes out of scope, since the recorder is declared later
  // and so destroyed before the algorithm.
  reg.setProgress(nullptr);
  ASSERT_EQ(reg.status(), Algorithm::Success);
  for (const char* pass : {"Translation Search", "Local Rigid"}) {
    SCOPED_TRACE(pass);
    // Finds the first task whose description is the name of the pass. The check below guards the
    // dereference when there is none.
    const auto record = std::find_if(progress.records.begin(), progress.records.end(),
                                     [&](const auto& r) { return r->description == pass; });
    ASSERT_NE(record, progress.records.end());
    EXPECT_GE((*record)->reached, 10) << "a step per evaluation";
    EXPECT_GE((*record)->changes, (*record)->reached);
  }
  for (const auto& record : progress.records)
    EXPECT_TRUE(record->ending == "100%" || record->ending == "done") << record->description << ": " << record->ending;
}

namespace {
class UltrasoundRegistrationInitialization : public Velkaron::US::Testing::PluginShadersTest {};
}  // namespace

// With no pass after it, a failed initialisation leaves the run nothing registered: it fails,
// reports no result and leaves the data where they were.
TEST_F(UltrasoundRegistrationInitialization, AFailedInitializationWithNoPassAfterItRegistersNothing) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  // A configured global initialisation that asks for another plug-in's keypoints: it fails.
  Properties p;
  // This block makes configure() build the initialisation with the setting in it, so it can be
  // inspected before the run.
  p.addSubProperties("Sweep Init 3D")->setParam("useKeypoints", true);
  p.setParam("initializationMode", static_cast<int>(Algo::PredictionMaps));
  // No pass is chosen, so nothing can make up for the failed initialisation. With a pass the same
  // failure would be just a warning.
  p.setParam("transformationMode", 0);
  reg.configure(&p);
  SweepGlobalInitAlgorithm* init = reg.globalInitAlgorithm();
  ASSERT_NE(init, nullptr);
  EXPECT_TRUE(init->useKeypoints.value());
  // Compares addresses: the initialisation must work on the given sweep itself and not on a copy.
  EXPECT_EQ(&init->sweep(), pair.sweep.get());
  // Both poses are kept and later compared exactly, because a failed run must leave either side
  // alone.
  const Eigen::Matrix4d ctBefore = pair.volume->matrix(-1), sweepBefore = pair.sweep->matrix(1);
  Log::Capture log;
  reg.compute();
  EXPECT_EQ(init->status(), Algorithm::Error);
  EXPECT_EQ(log.count(Log::Warning, Algo::logCategory, "Initialization failed"), 1u);
  // The warning about the initialisation is followed by an error for the run, so a caller who
  // looks at the status alone still learns of the failure.
  EXPECT_EQ(reg.status(), Algorithm::Error);
  EXPECT_EQ(log.count(Log::Error, Algo::logCategory, "nothing was registered"), 1u);
  EXPECT_EQ(reg.lastRegistration(), nullptr);
  EXPECT_EQ(pair.volume->matrix(-1), ctBefore);
  EXPECT_EQ(pair.sweep->matrix(1), sweepBefore);
  // The run uses the configured initialisation, never a second one.
  EXPECT_EQ(reg.globalInitAlgorithm(), init);
}

namespace {
class UltrasoundRegistrationCompounding : public Velkaron::US::Testing::PluginShadersTest {};
}  // namespace

// Compares the volume prepared for the registration with one compounded directly from the same
// sweep at the same spacing of 2.
TEST_F(UltrasoundRegistrationCompounding, TheRunCompoundsLikeTheRegistrationSweepCompoundingAndGivesTheMasksBack) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 5);
  pair.sweep->setName("phantom sweep");
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  reg.targetVolumeSpacing = 2.0;
  Log::Capture log;
  ASSERT_TRUE(reg.prepareData());
  EXPECT_EQ(log.count(Log::Info, Algo::logCategory, "Cropping top of ultrasound images"), 1u);
  // The preparation crops the images, and the frames had no lasting need of that: after it, no
  // frame may still carry a mask.
  for (int i = 0; i < pair.sweep->size(); ++i)
    EXPECT_EQ(pair.sweep->mask(i), nullptr) << "frame " << i;
  const SharedImageSet* used = reg.ultrasoundVolume();
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(used->name(), "phantom sweep");
  // Called after the masks were checked, so both results start from a sweep in the same state.
  const std::unique_ptr<SharedImageSet> expected = compoundSweep(*pair.sweep, 2.0, 100);
  ASSERT_NE(expected, nullptr);
  const MemImage& a = *used->get(0)->mem();
  const MemImage& b = *expected->get(0)->mem();
  // Has to stop the test on a mismatch, because the comparison below reads the byte size of the
  // first buffer from both.
  ASSERT_EQ(a.descriptor().dimensions(), b.descriptor().dimensions());
  // Byte for byte, with no tolerance: both ways must do the same calculation, not just reach
  // similar values.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.byteSize()), 0);
}

// Attaches two kinds of module in turn to one algorithm and runs the same steps on each: a point
// not selected, then selected, then the module gone.
TEST(UltrasoundRegistrationAlgorithm, LandmarkWeightsComeFromTheSelectedPointsOfTheAttachedModule) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  auto label = volume(DataModality::Label, 4, PixelType::UByte);
  // make() returns the module together with a bare pointer to its points. The pointer is good for
  // as long as the module lives.
  struct Module {
    const char* name;
    std::function<std::pair<std::unique_ptr<Algorithm>, PointsOnImage*>()> make;
  };
  const std::vector<Module> modules = {
      {"point correspondences",
       [&]() -> std::pair<std::unique_ptr<Algorithm>, PointsOnImage*> {
         auto m = std::make_unique<SweepPointCorrAlgorithm>(*pair.sweep, *pair.volume, "");
         // Taken before the module is moved out. Moving the owner does not move the object, so the
         // pointer still holds afterwards.
         PointsOnImage* points = &m->sweepPoints();
         m->setRegistrationAlgorithm(&reg);
         return {std::move(m), points};
       }},
      {"global initialisation",
       [&]() -> std::pair<std::unique_ptr<Algorithm>, PointsOnImage*> {
         auto m = std::make_unique<SweepGlobalInitAlgorithm>(*pair.sweep, *pair.volume, label.get());
         PointsOnImage* points = m->sweepPoints();
         m->setRegistrationAlgorithm(&reg);
         return {std::move(m), points};
       }},
  };
  for (const Module& module : modules) {
    SCOPED_TRACE(module.name);
    auto [owner, points] = module.make();
    ASSERT_NE(points, nullptr);
    // Removes whatever points the module may have brought along, so that the one added next is the
    // only candidate.
    points->clear();
    const size_t i = points->addImagePoint(Eigen::Vector3d(3, -4, 0), 1);
    const Eigen::Vector3d world = points->worldPoint(i);
    // A 1 mm grid centred on the point.
    auto v = volume(DataModality::Ultrasound, 21);
    // Without rotation, and moved to the point, the grid of 21 voxels has its middle voxel 10
    // exactly on the landmark, where the weight must be 1.
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topRightCorner<3, 1>() = world;
    v->setMatrixToWorld(pose, 0);
    {
      Log::Capture log;
      // A point that exists but is not selected does not count, and the warning says so.
      EXPECT_FALSE(reg.hasLandmarks());
      EXPECT_EQ(reg.computeLandmarkWeighting(*v), nullptr);
      EXPECT_EQ(log.count(Log::Warning, Algo::logCategory, "since no point is selected"), 1u);
    }
    points->setSelected(i, true);
    EXPECT_TRUE(reg.hasLandmarks());
    std::unique_ptr<SharedImageSet> w = reg.computeLandmarkWeighting(*v);
    ASSERT_NE(w, nullptr);
    EXPECT_NEAR(w->get(-1)->mem()->valueAsDouble(10, 10, 10), 1.0, 1e-6);
    // Destroyed while the algorithm lives on, so the module has to detach itself. The next module
    // in the loop also relies on finding the algorithm free.
    owner.reset();  // the module goes: nothing refers to it any more
    EXPECT_EQ(reg.penalty(), nullptr);
    Log::Capture log;
    EXPECT_FALSE(reg.hasLandmarks());
    EXPECT_EQ(reg.computeLandmarkWeighting(*v), nullptr);
    // A different message from the one for unselected points, so the log tells a missing module
    // from a missing selection.
    EXPECT_EQ(log.count(Log::Warning, Algo::logCategory, "without sweep points"), 1u);
  }
}

namespace {
// Gives each test a folder for its odd files, which are made there as needed.
class UltrasoundRegistrationHostileFiles : public Velkaron::Test::FolderTest {
protected:
  UltrasoundRegistrationHostileFiles() : FolderTest("us_registration_hostile") {}
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the path is returned to a reader.
    std::ofstream(path(name)) << text;
    return path(name);
  }
};
}  // namespace

// Feeds files that cannot be a model through the weighting, one after another, and expects the
// same plain outcome for each: null and one warning with the path.
TEST_F(UltrasoundRegistrationHostileFiles, ASegmentationModelThatIsNoModelGivesOneWarningAndNoWeights) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  auto v = volume(DataModality::Ultrasound, 8);
  const std::string huge = path("huge.yaml");
  std::ofstream(huge).close();
  // 64u << 20 is 67,108,864 bytes, or 64 MiB.
  std::filesystem::resize_file(huge, 64u << 20);  // sparse: no disk, far over any configuration
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a loader that simply opens the path would hang.
  ASSERT_EQ(::mkfifo(path("fifo.yaml").c_str(), 0600), 0);
  std::filesystem::create_directory(path("folder.yaml"));
  const std::vector<std::string> models = {
      write("truncated.yaml", "engine: torch\nmodelFile: mod"),
      write("nan.yaml", "engine: torch\nmodelFile: model.pt\ninputChannels: nan\nmean: [nan, nan]\n"),
      write("empty.yaml", ""),
      huge,
      path("fifo.yaml"),
      path("folder.yaml"),
      path("missing.yaml"),
  };
  for (const std::string& model : models) {
    SCOPED_TRACE(model);
    reg.segmentationWeighting->modelPath = model;
    // Made anew for each file, so that one expensive case is not hidden among cheap ones.
    Velkaron::Test::ResourceBounds bounds;
    Log::Capture log;
    EXPECT_EQ(reg.computeSegmentationWeighting(pair.sweep.get(), *v), nullptr);
    EXPECT_EQ(log.count(Log::Warning, Algo::logCategory, "Failed to load segmentation model from " + model), 1u);
    bounds.expectWithin(0);
  }
}

TEST_F(UltrasoundRegistrationHostileFiles, AResultFileThatIsAFolderOrAFifoFailsTheRunAtOnce) {
  ASSERT_EQ(::mkfifo(path("fifo.csv").c_str(), 0600), 0);
  // An empty name gives the folder itself, the case of a target that exists but cannot be written
  // as a file.
  for (const std::string& target : {path(""), path("fifo.csv")}) {
    SCOPED_TRACE(target);
    auto us = volume(DataModality::Ultrasound, 8);
    auto ct = volume(DataModality::CT, 8);
    Algo reg(*us, *ct, nullptr);
    reg.resultFilename = target;
    // A valid pass is chosen so that the run would otherwise go ahead and the result file is what
    // stops it.
    reg.transformationMode = 2;
    Velkaron::Test::ResourceBounds bounds;
    Log::Capture log;
    reg.compute();  // would wait for a reader forever on the FIFO
    EXPECT_EQ(reg.status(), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, Algo::logCategory, "Cannot write the result file"), 1u);
    bounds.expectWithin(0);
  }
}

// Covers two routes: values that come in through configure(), and a spacing assigned directly just
// before compute().
TEST_F(UltrasoundRegistrationHostileFiles, ConfiguredSpacingsAndDeformationParametersMustBeFinite) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  Properties p;
  p.setParam("targetVolumeSpacing", std::nan(""));
  // The pass stays set for the runs below, so they are refused for their spacing and not for lack
  // of a pass.
  p.setParam("transformationMode", 2);
  p.addSubProperties("ProbeCompressionModel")
      ->setParam("parameters", std::vector<double>{std::nan(""), std::numeric_limits<double>::infinity()});
  Log::Capture log;
  reg.configure(&p);
  EXPECT_EQ(log.count(Log::Warning, Algo::logCategory, "must be finite numbers"), 1u);
  // The compression is still created although its parameters were refused, and the refused numbers
  // do not reach it.
  auto* compression = dynamic_cast<GlProbeDeformation*>(reg.deformation());
  ASSERT_NE(compression, nullptr);
  EXPECT_EQ(compression->radialAmplitude(), 0.0);  // the new compression keeps its own values
  // One value for each way to slip through a simple check: NaN makes every ordered comparison
  // false, infinity is greater than zero, and 0 and -1 are finite but not positive.
  for (const double spacing : {std::nan(""), 0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(spacing);
    reg.targetVolumeSpacing = spacing;
    // A new capture for each spacing keeps the expected count at one.
    Log::Capture run;
    reg.compute();  // before any compounding or resampling
    EXPECT_EQ(reg.status(), Algorithm::Error);
    EXPECT_EQ(run.count(Log::Error, Algo::logCategory, "The target spacing must be a positive number"), 1u);
  }
}
