#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/torch/ModelCheckSkip.h"
#include "tests/us/calibration/CalibrationPhantom.h"
#include "app/demosweep/ConeSweeps.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "us/plugin/Repository_VelkaronUSModels.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
using Demo::ConeSweepLayout;

const Eigen::Matrix4d kConeTruth = Pose::eulerToMat(Eigen::Vector3d(4, -3, 12), Eigen::Vector3d(5, -8, 20));
/// What the sweeps hold before the run: off by several millimetres and degrees.
const Eigen::Matrix4d kConeStart = Pose::eulerToMat(Eigen::Vector3d(0, 0, 5), Eigen::Vector3d(0, 0, 0));

/// Two sweeps of the cone phantom from crossing directions, recorded through the true
/// calibration, with their exact label maps; the sweeps start from a wrong calibration.
struct ConeRecording {
  std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
  std::vector<std::unique_ptr<SharedImageSet>> labels;

  explicit ConeRecording(double noise = 4.0) {
    const auto phantom = Velkaron::Test::ConePhantom::standard();
    for (int i = 0; i < 2; ++i) {
      ConeSweepLayout layout;
      layout.heading = 90.0 * i;
      layout.noise = noise;
      layout.seed = 11u + uint32_t(i);
      std::unique_ptr<SharedImageSet> map;
      sweeps.push_back(Demo::coneSweep(phantom, layout, kConeTruth, &map));
      sweeps.back()->tracking(-1)->setCalibration(kConeStart);
      labels.push_back(std::move(map));
    }
  }
  std::vector<UltrasoundSweep*> sweepPointers() const {
    std::vector<UltrasoundSweep*> list;
    for (const auto& s : sweeps)
      list.push_back(s.get());
    return list;
  }
  std::vector<SharedImageSet*> labelPointers() const {
    std::vector<SharedImageSet*> list;
    for (const auto& l : labels)
      list.push_back(l.get());
    return list;
  }
};

void expectCalibrated(const std::vector<UltrasoundSweep*>& sweeps, const std::string& what) {
  for (size_t i = 0; i < sweeps.size(); ++i) {
    double translation = 0, rotation = 0;
    CalibrationTest::calibrationError(sweeps[i]->tracking(-1)->calibration(), kConeTruth, translation, rotation);
    EXPECT_LT(translation, 1.0) << what << ", sweep " << i;
    EXPECT_LT(rotation, 1.0) << what << ", sweep " << i;
  }
}

class UltrasoundConeCalibrationRecoveryTest : public Testing::PluginShadersTest {
protected:
  static void SetUpTestSuite() {
    PluginShadersTest::SetUpTestSuite();
    models() = std::make_unique<Repository_VelkaronUSModels>();
    Resource::addRepository(models().get());
  }
  static void TearDownTestSuite() {
    models().reset();
    PluginShadersTest::TearDownTestSuite();
  }

private:
  static std::unique_ptr<Repository_VelkaronUSModels>& models() {
    static std::unique_ptr<Repository_VelkaronUSModels> repository;
    return repository;
  }
};

}  // namespace

TEST_F(UltrasoundConeCalibrationRecoveryTest, SuppliedLabelMapsGiveTheTrueCalibrationAndAreKeptBetweenRuns) {
  ConeRecording recording;
  UltrasoundConeCalibrationAlgorithm algorithm(recording.sweepPointers());
  ASSERT_TRUE(algorithm.setSegmentations(recording.labelPointers()));
  algorithm.imageFrames = 15;  // half the frames compare as well on these sweeps, in half the time
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  EXPECT_EQ(algorithm.tips().size(), 10u);  // five cones in each sweep
  EXPECT_FALSE(algorithm.candidates().empty());
  expectCalibrated(recording.sweepPointers(), "supplied label maps");
  EXPECT_EQ(algorithm.modelSegmentations(), 0);
  // Each label map lies where its own sweep's frames lie.
  for (int i = 0; i < 2; ++i)
    for (int f : {0, 77, 149})
      EXPECT_TRUE(algorithm.labelMap(i)->matrix(f).isApprox(recording.sweeps[size_t(i)]->matrix(f), 1e-9)) << i;

  // A second run with other matching settings works on the same label maps (the tips alone:
  // the image-based refinement was shown above).
  const SharedImageSet* kept = algorithm.labelMap(1);
  algorithm.heightEps = 2.5;
  algorithm.imageBasedRepeats = 0;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  EXPECT_EQ(algorithm.labelMap(1), kept);
  expectCalibrated(recording.sweepPointers(), "second run");
}

TEST_F(UltrasoundConeCalibrationRecoveryTest, TheTrainedModelSegmentsTheSweepsOnceUntilTheModelChanges) {
  ConeRecording recording;
  UltrasoundConeCalibrationAlgorithm algorithm(recording.sweepPointers());
  algorithm.imageBasedRepeats = 1;  // one image-based refinement brings the tips within a degree
  algorithm.imageFrames = 15;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  EXPECT_EQ(algorithm.modelSegmentations(), 2);
  expectCalibrated(recording.sweepPointers(), "model");
  const SharedImageSet* map = algorithm.labelMap(0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->mem(0)->pixelType(), PixelType::UByte);
  EXPECT_EQ(map->size(), recording.sweeps[0]->size());

  algorithm.imageBasedRepeats = 0;  // the runs below are about the label maps only
  algorithm.compute();
  EXPECT_EQ(algorithm.modelSegmentations(), 2);  // reused
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();  // a model file on disk goes through the check
  // The same model under another name is another model: the sweeps are segmented again.
  const fs::path folder = fs::temp_directory_path() / ("cone-model-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (const char* name : {"ConesCalibration.yaml", "ConesCalibration.pt"}) {
    auto bytes = Resource::query(std::string("Models/") + name);
    ASSERT_TRUE(bytes);
    Velkaron::Test::writeTextFile((folder / name).string(), std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  algorithm.modelPath = (folder / "ConesCalibration.yaml").string();
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  EXPECT_EQ(algorithm.modelSegmentations(), 4);
  fs::remove_all(folder);
}

TEST_F(UltrasoundConeCalibrationRecoveryTest, WithoutAFeasibleCandidateTheSweepsKeepTheirCalibrations) {
  // Blank frames: the tips come from the label maps, but no candidate makes the images agree.
  ConeRecording recording;
  for (auto& sweep : recording.sweeps)
    for (int f = 0; f < sweep->size(); ++f) {
      auto* pixels = static_cast<uint8_t*>(sweep->mem(f)->data());
      std::fill(pixels, pixels + sweep->mem(f)->byteSize(), uint8_t(0));
    }
  UltrasoundConeCalibrationAlgorithm algorithm(recording.sweepPointers());
  ASSERT_TRUE(algorithm.setSegmentations(recording.labelPointers()));
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 1);
  EXPECT_EQ(log.count(4, "UltrasoundConeCalibrationAlgorithm", "All found calibrations are unfeasible"), 1u);
  EXPECT_FALSE(algorithm.candidates().empty());
  for (const auto& sweep : recording.sweeps)
    EXPECT_TRUE(sweep->tracking(-1)->calibration().isApprox(kConeStart, 1e-12));
}

TEST_F(UltrasoundConeCalibrationRecoveryTest, AMissingModelFailsWithItsMessage) {
  ConeRecording recording(0.0);
  UltrasoundConeCalibrationAlgorithm algorithm(recording.sweepPointers());
  algorithm.modelPath = "/no/such/ConesCalibration.yaml";
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 1);
  EXPECT_EQ(log.count(4, "UltrasoundConeCalibrationAlgorithm", "Could not create model"), 2u);
  EXPECT_EQ(algorithm.labelMap(0), nullptr);
  for (const auto& sweep : recording.sweeps)
    EXPECT_TRUE(sweep->tracking(-1)->calibration().isApprox(kConeStart, 1e-12));
}

TEST_F(UltrasoundConeCalibrationRecoveryTest, TheCommandLineCalibratesSavedSweepsWithTheModel) {
  const fs::path root = fs::temp_directory_path() / ("cone-command-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  USAlgorithmFactory factory;  // reads sweeps from the native data file
  ConeRecording recording;
  std::string files[2];
  for (int i = 0; i < 2; ++i) {
    recording.sweeps[size_t(i)]->setName(i == 0 ? "first" : "second");
    files[i] = (root / (recording.sweeps[size_t(i)]->name() + ".vkf")).string();
    VelkaronFile(files[i]).save({recording.sweeps[size_t(i)].get()});
  }
  const std::string output = (root / "calibrated.vkf").string();
  const auto outcome = Velkaron::Test::runVelkaron(root, "run US.UltrasoundConeCalibration '" + files[0] + "' '" + files[1] +
                                                   "' --set imageBasedRepeats=1 --set imageFrames=15 --in-place -o '" + output + "'");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // The refinement's line says from what it moved the calibration: the tips' calibration, not
  // the one before the run, which the cone calibration's own line gives.
  const std::string said = outcome.out + outcome.err;
  const auto times = [&said](const std::string& text) {
    size_t count = 0;
    for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(times("from the calibration the cone tips gave"), 1u) << said;
  EXPECT_EQ(times("from the calibration before the run"), 1u) << said;
  OwningDataList items = VelkaronFile(output).load();
  ASSERT_EQ(items.size(), 2u);
  std::vector<UltrasoundSweep*> loaded;
  for (size_t i = 0; i < 2; ++i) {
    loaded.push_back(dynamic_cast<UltrasoundSweep*>(items[i]));
    ASSERT_NE(loaded.back(), nullptr);
  }
  expectCalibrated(loaded, "command line");
  fs::remove_all(root);
}

}  // namespace Velkaron::US
