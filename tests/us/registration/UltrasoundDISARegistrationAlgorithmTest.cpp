// The DISA registration: inputs, keys, the learned models it names, the probe-deformation
// toggle and failures (the recovery of known offsets with the project's trained models is shown
// on held-out simulated sweeps in recovery/DisaRegistrationRecoveryTest.cpp).

#include "tests/support/TestHelpers.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/torch/HandMadeArchives.h"
#include "tests/support/torch/ModelCheckSkip.h"
#include "tests/us/registration/DisaTestData.h"
#include "tests/us/registration/FinalTaskLines.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/Repository_VelkaronUSModels.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace Velkaron::US {
namespace {

using Testing::phantomUltrasoundPose;
using Testing::phantomUltrasoundVolume;

/// An ultrasound volume of this many 1.5 mm voxels (54 mm) is thick enough to register at 4 mm
/// without weights: 13 feature voxels, of which the 7 inside its edges count.
constexpr int kRegistrableVoxels = 36;

/// Records the steps of the task "DISA Registration" and how it ended.
class TaskSteps : public Progress {
public:
  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    if (description != "DISA Registration")
      return std::make_unique<ProgressTask>(steps, std::move(description));
    disaSteps.push_back(steps);
    return std::make_unique<RecordedTask>(steps, std::move(description), disaEndings);
  }
  std::vector<int> disaSteps;
  std::vector<std::string> disaEndings;

private:
  class RecordedTask : public ProgressTask {
  public:
    RecordedTask(int steps, std::string description, std::vector<std::string>& endings)
        : ProgressTask(steps, std::move(description)), m_endings(endings) {}
    ~RecordedTask() override { m_endings.push_back(ending()); }

  private:
    std::vector<std::string>& m_endings;
  };
};

TEST(UltrasoundDISARegistrationAlgorithm, AcceptsASweepAndOneVolumeOrAnUltrasoundVolumeAndAnother) {
  auto pair = Testing::makePhantomPair(false, 3);
  auto us = phantomUltrasoundVolume(phantomUltrasoundPose(), 8);
  auto mr = phantomUltrasoundVolume(phantomUltrasoundPose(), 8);
  mr->setModality(DataModality::MRI);
  struct Case {
    std::vector<Data*> inputs;
    bool accepted;
    SharedImageSet* fixed;
  };
  const std::vector<Case> cases = {
      {{pair.sweep.get(), pair.volume.get()}, true, pair.volume.get()},
      {{pair.volume.get(), pair.sweep.get()}, true, pair.volume.get()},
      {{us.get(), pair.volume.get()}, true, pair.volume.get()},
      {{pair.volume.get(), us.get()}, true, pair.volume.get()},
      {{mr.get(), pair.volume.get()}, false, nullptr},
      {{pair.sweep.get(), pair.volume.get(), us.get()}, false, nullptr},
      {{pair.sweep.get()}, false, nullptr},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    DataList data;
    for (Data* d : cases[i].inputs)
      data.add(d);
    Algorithm* created = nullptr;
    EXPECT_EQ(UltrasoundDISARegistrationAlgorithm::createCompatible(data, &created), cases[i].accepted);
    std::unique_ptr<Algorithm> owner(created);
    if (!cases[i].accepted)
      continue;
    auto* disa = dynamic_cast<UltrasoundDISARegistrationAlgorithm*>(created);
    ASSERT_NE(disa, nullptr);
    EXPECT_EQ(&disa->fixedVolume(), cases[i].fixed);
    EXPECT_EQ(disa->sweep() != nullptr, i < 2);
  }
}

TEST(UltrasoundDISARegistrationAlgorithm, KeysDefaultsAndAttributes) {
  auto pair = Testing::makePhantomPair(false, 3);
  UltrasoundDISARegistrationAlgorithm disa(*pair.sweep, *pair.volume, nullptr);
  Properties p;
  disa.configuration(&p);
  double spacing = 0.0;
  int mode = -1, weighting = -1;
  bool deformation = true, points = true;
  ASSERT_TRUE(p.getParam("spacing", spacing));
  ASSERT_TRUE(p.getParam("mode", mode));
  ASSERT_TRUE(p.getParam("weighting", weighting));
  ASSERT_TRUE(p.getParam("probeDeformation", deformation));
  ASSERT_TRUE(p.getParam("considerPointCorrespondences", points));
  EXPECT_EQ(spacing, 1.0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(weighting, 0);
  EXPECT_FALSE(deformation);
  EXPECT_FALSE(points);
  EXPECT_EQ(disa.mode.attribute("values"), "Local Registration, Global Registration");
  EXPECT_EQ(disa.weighting.attribute("values"), "Generic, Abdominal, Brain");
  EXPECT_EQ(disa.mode.kind(), ParameterBase::KindEnumeration);
  EXPECT_EQ(disa.spacing.attribute("suffix"), "mm");
  for (const ParameterBase* path : {static_cast<const ParameterBase*>(&disa.ultrasoundModelPath),
                                    static_cast<const ParameterBase*>(&disa.volumeModelPath),
                                    static_cast<const ParameterBase*>(&disa.weightModel)}) {
    EXPECT_EQ(path->kind(), ParameterBase::KindFilePath);
    EXPECT_EQ(path->attribute("hidden"), "true");
  }
  Properties changed;
  changed.setParam("mode", 1);
  changed.setParam("weighting", 2);
  changed.setParam("spacing", 2.5);
  disa.configure(&changed);
  EXPECT_EQ(disa.mode.value(), 1);
  EXPECT_EQ(disa.weighting.value(), 2);
  EXPECT_EQ(disa.spacing.value(), 2.5);
}

TEST(UltrasoundDISARegistrationAlgorithm, NamesTheTorchConfigurationsOfTheWeightingModels) {
  auto pair = Testing::makePhantomPair(false, 3);
  UltrasoundDISARegistrationAlgorithm disa(*pair.sweep, *pair.volume, nullptr);
  EXPECT_EQ(UltrasoundDISARegistrationAlgorithm::modelExtension(), "-Torch.yaml");
  EXPECT_EQ(disa.weightModelPath(), "");
  disa.weighting = UltrasoundDISARegistrationAlgorithm::Abdominal;
  EXPECT_EQ(disa.weightModelPath(), "Models/DISA/Weighting/Abdomen-Torch.yaml");
  disa.weighting = UltrasoundDISARegistrationAlgorithm::Brain;
  EXPECT_EQ(disa.weightModelPath(), "Models/DISA/Weighting/Brain-Torch.yaml");
  disa.weightModel = "/somewhere/own-weighting.yaml";
  EXPECT_EQ(disa.weightModelPath(), "/somewhere/own-weighting.yaml");
}

TEST(UltrasoundDISARegistrationAlgorithm, ProbeDeformationToggleRestoresTheSameObject) {
  auto pair = Testing::makePhantomPair(false, 3);
  auto deformation = std::make_shared<GlProbeDeformation>();
  pair.volume->setDeformation(deformation, -1);
  UltrasoundDISARegistrationAlgorithm disa(*pair.sweep, *pair.volume, nullptr);
  EXPECT_TRUE(disa.probeDeformation.value());
  disa.probeDeformation = false;
  EXPECT_EQ(pair.volume->deformation(-1), nullptr);
  disa.probeDeformation = true;
  EXPECT_EQ(pair.volume->deformation(-1), deformation);
}

class UltrasoundDISARegistrationRun : public Velkaron::Testing::GlTestContext {
protected:
  // The plug-in's shaders (compounding) and models (the DISA features and weighting).
  static void SetUpTestSuite() {
    phantomCt() = Testing::disaPhantomCt();
    shaders() = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(shaders().get());
    models() = std::make_unique<Repository_VelkaronUSModels>();
    Resource::addRepository(models().get());
  }
  static void TearDownTestSuite() {
    models().reset();
    shaders().reset();
    phantomCt().reset();
  }
  // Built once per suite; every test works on a copy of its own.
  static std::unique_ptr<SharedImageSet>& phantomCt() {
    static std::unique_ptr<SharedImageSet> ct;
    return ct;
  }
  static std::unique_ptr<Repository_VelkaronUS>& shaders() {
    static std::unique_ptr<Repository_VelkaronUS> r;
    return r;
  }
  static std::unique_ptr<Repository_VelkaronUSModels>& models() {
    static std::unique_ptr<Repository_VelkaronUSModels> r;
    return r;
  }

  void SetUp() override {
    GlTestContext::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    if (!ClEnvironment::hasOpenCL())
      VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
    pair.sweep = Velkaron::Testing::makePhantomSweep(false, 21);
    pair.volume = phantomCt()->clone();
  }
  /// The sweep's registration prepared with the weighting model `weightModel`, which cannot be
  /// made: the default weights stand, with one error (and the log says `reason`).
  void expectDefaultWeights(const std::string& weightModel, const std::string& reason = "") {
    Testing::toEchoes(*pair.sweep);
    UltrasoundDISARegistrationAlgorithm weighted(*pair.sweep, *pair.volume, nullptr);
    weighted.spacing = 4.0;
    weighted.weightModel = weightModel;
    Log::Capture log;
    EXPECT_TRUE(weighted.prepare());
    EXPECT_EQ(log.count(Log::Error, UltrasoundDISARegistrationAlgorithm::logCategory,
                        "Error in creating weighting model. Using default weight."),
              1u);
    EXPECT_TRUE(log.contains(reason));
    EXPECT_EQ(weighted.weightSweep(), nullptr);
  }
  Velkaron::Testing::PhantomPair pair;
};

// The search's progress line ends with the report's figures: its evaluations, its best of the
// cost the report gives after the run (not of the smoothed first level or the global search's
// grid, which score lower), and its time, which the report gives beside the whole run's.
TEST_F(UltrasoundDISARegistrationRun, TheReportTellsTheFiguresTheProgressLineEndedWith) {
  Testing::toEchoes(*pair.sweep);
  const struct {
    UltrasoundDISARegistrationAlgorithm::Mode mode;
    const char* line;
  } searches[] = {{UltrasoundDISARegistrationAlgorithm::LocalRegistration, "Refining the pose by feature maps"},
                  {UltrasoundDISARegistrationAlgorithm::GlobalRegistration, "Searching the poses by feature maps"}};
  for (const auto& search : searches) {
    SCOPED_TRACE(search.line);
    pair.sweep->setRegistration(Pose::eulerToMat(Eigen::Vector3d(1, -1, 1), Eigen::Vector3d(0, 0, 0)));
    UltrasoundDISARegistrationAlgorithm disa(*pair.sweep, *pair.volume, nullptr);
    disa.spacing = 3.0;
    disa.mode = search.mode;
    Testing::FinalTaskLines progress;
    disa.setProgress(&progress);
    Log::Capture log;
    disa.compute();
    ASSERT_EQ(disa.status(), Algorithm::Success);
    std::vector<std::string> logged;
    for (const Log::Entry& entry : log.entries())
      logged.push_back(entry.message);
    const int shown = Testing::evaluationsIn(progress.lines, search.line);
    ASSERT_GT(shown, 0) << ::testing::PrintToString(progress.lines);
    const std::string report = "DISA registration result";
    EXPECT_EQ(Testing::evaluationsIn(logged, report), shown);
    const std::string best = Testing::figureIn(progress.lines, search.line, "best ([^,]+),");
    EXPECT_FALSE(best.empty());
    EXPECT_EQ(Testing::figureIn(logged, report, "feature-map cost [^ ]+ -> ([^;]+);"), best);
    const std::string seconds = Testing::figureIn(progress.lines, search.line, ", ([0-9.]+ s)");
    EXPECT_FALSE(seconds.empty());
    EXPECT_EQ(Testing::figureIn(logged, report, "evaluations in ([0-9.]+ s);"), seconds);
    EXPECT_NE(Testing::figureIn(logged, report, "; ([0-9.]+ s) in all"), "");
  }
}

TEST_F(UltrasoundDISARegistrationRun, PointCorrespondencesOnTwoVolumesMakePreparationFail) {
  auto us = phantomUltrasoundVolume(phantomUltrasoundPose(), kRegistrableVoxels);
  UltrasoundDISARegistrationAlgorithm disa(*us, *pair.volume, nullptr);
  disa.spacing = 4.0;
  disa.considerPointCorrespondences = true;
  Log::Capture log;
  EXPECT_FALSE(disa.prepare());
  EXPECT_EQ(log.count(Log::Error, UltrasoundDISARegistrationAlgorithm::logCategory,
                      "Point correspondences only supported for sweeps, not for volumes"),
            1u);
  disa.compute();
  EXPECT_EQ(disa.status(), Algorithm::Error);
}

TEST_F(UltrasoundDISARegistrationRun, LandmarksPullTheSweepAndLeaveWithTheirModule) {
  Testing::toEchoes(*pair.sweep);
  // Landmarks that put the sweep 15 mm further along x than the tissue does.
  const Eigen::Vector3d disagreement(15, 0, 0);
  PointsOnImage& onSweep = PointsOnImage::getOrCreate(*pair.sweep, "SweepPointCorr");
  PointsOnImage& inVolume = PointsOnImage::getOrCreate(*pair.volume, "SweepPointCorr");
  const std::vector<std::pair<Eigen::Vector3d, int>> placed = {
      {{-12, -15, 0}, 2}, {{12, -10, 0}, 10}, {{0, 15, 0}, 18}, {{10, 12, 0}, 5}};
  for (const auto& [position, frame] : placed) {
    onSweep.setSelected(onSweep.addImagePoint(position, frame), true);
    inVolume.setSelected(inVolume.addWorldPoint(onSweep.worldPoint(onSweep.size() - 1) + disagreement, false), true);
  }
  pair.sweep->setRegistration(Pose::eulerToMat(Eigen::Vector3d(1, -1, 1), Eigen::Vector3d(0, 0, 0)));
  auto disa = std::make_unique<UltrasoundDISARegistrationAlgorithm>(*pair.sweep, *pair.volume, nullptr);
  disa->spacing = 3.0;
  disa->considerPointCorrespondences = true;
  disa->compute();
  ASSERT_EQ(disa->status(), Algorithm::Success);
  ASSERT_NE(disa->pointCorrespondences(), nullptr);
  EXPECT_EQ(&disa->pointCorrespondences()->sweepPoints(), &onSweep);
  std::shared_ptr<DescriptorsRegistrationAlgorithm> kept = disa->registrationAlgorithm();
  FeatureMapsRegistrationAlgorithm* features = kept->featureMapsAlgorithm();
  EXPECT_EQ(features->penalty(), disa->pointCorrespondences());
  EXPECT_EQ(disa->pointCorrespondences()->registrationAlgorithm(), features);
  // (How far the landmarks pull depends on what the feature maps leave unexplained: these
  // synthetic maps match almost exactly at the true pose, so the pull is shown on maps with a
  // residual, in the feature-map registration's own test.)
  // A new preparation makes a new feature-map registration, which takes the module over; the
  // sweep goes back where the landmarks were placed, 15 mm from the volume's.
  kept.reset();
  pair.sweep->setRegistration(Pose::eulerToMat(Eigen::Vector3d(1, -1, 1), Eigen::Vector3d(0, 0, 0)));
  ASSERT_TRUE(disa->prepare());
  kept = disa->registrationAlgorithm();
  features = kept->featureMapsAlgorithm();
  EXPECT_EQ(disa->pointCorrespondences()->registrationAlgorithm(), features);
  // Beyond the 10 mm range the landmarks scale the feature cost by distance / range.
  const Eigen::VectorXd here = features->currentParameters();
  const double distance = features->landmarkDistance(here, nullptr);
  EXPECT_NEAR(distance, 15.0, 1.0);
  const double penalised = features->evaluate(here, nullptr);
  // The module goes with the algorithm; the registration that outlives it holds no penalty.
  disa.reset();
  EXPECT_EQ(features->penalty(), nullptr);
  EXPECT_EQ(features->pointCorrespondencesPenalty(), nullptr);
  EXPECT_NEAR(penalised, features->evaluate(here, nullptr) * distance / 10.0, 1e-9 * penalised);
}

TEST_F(UltrasoundDISARegistrationRun, HostileModelConfigurationsEndInOneError) {
  // The model paths name files a user may point anywhere: each hostile one ends the feature
  // maps (status 1) or the weighting (default weight) with one error, never a hang or a crash.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("disa_hostile_models_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream((folder / name).string(), std::ios::binary) << text;
    return (folder / name).string();
  };
  write("garbage.pt", std::string(4096, '\x7f'));
  const std::string fifo = (folder / "fifo.yaml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> hostile = {
      write("truncated.yaml", "engine: torch\nmodel_file: garbage.pt\n"),
      write("nan.yaml", "engine: torch\nmodel_file: garbage.pt\nscale: .nan\n"),
      write("huge.yaml", "engine: torch\nmodel_file: m.pt\nname: " + std::string(8u << 20, 'a') + "\n"),
      write("cut.yaml", "engine: [torch\nmodel_f"), fifo};
  auto us = phantomUltrasoundVolume(phantomUltrasoundPose(), kRegistrableVoxels);
  for (const std::string& path : hostile) {
    SCOPED_TRACE(path);
    UltrasoundDISARegistrationAlgorithm disa(*us, *pair.volume, nullptr);
    disa.spacing = 4.0;
    disa.volumeModelPath = path;
    Log::Capture log;
    disa.compute();
    EXPECT_EQ(disa.status(), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error), 1u);
  }
  expectDefaultWeights(fifo);
  std::filesystem::remove_all(folder);
}

TEST_F(UltrasoundDISARegistrationRun, ModelFilesThatCrashLibtorchEndTheirStepAndTheProcessLives) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // Every model path loads its file in the model check's process first: that process ends,
  // this one goes on. The feature models end the run with the reason; a weighting model that
  // cannot be made leaves the default weights, as it always has.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("disa_crashing_models_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string crashing = Velkaron::Testing::writeModelThatCrashesLibtorch(folder.string());
  const std::string reason =
    "the model file crashing.pt: not a usable model: loading it crashed the model check (Segmentation fault)";
  auto us = phantomUltrasoundVolume(phantomUltrasoundPose(), kRegistrableVoxels);
  // The ultrasound's feature model is taken with a volume model given.
  const std::pair<std::string, std::string> models[] = {{crashing, ""},
                                                        {"Models/DISA/Features/volume-Torch.yaml", crashing}};
  for (const auto& [volumeModel, ultrasoundModel] : models) {
    SCOPED_TRACE(ultrasoundModel.empty() ? "volumeModelPath" : "ultrasoundModelPath");
    UltrasoundDISARegistrationAlgorithm disa(*us, *pair.volume, nullptr);
    disa.spacing = 4.0;
    disa.volumeModelPath = volumeModel;
    disa.ultrasoundModelPath = ultrasoundModel;
    Log::Capture log;
    disa.compute();
    EXPECT_EQ(disa.status(), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error), 1u);
    EXPECT_EQ(log.count(Log::Error, nullptr, reason), 1u);
  }
  expectDefaultWeights(crashing, reason);
  std::filesystem::remove_all(folder);
}

TEST_F(UltrasoundDISARegistrationRun, GenericWeightingPreparesInTwoStepsWithTheProjectsFeatureModels) {
  Testing::toEchoes(*pair.sweep);
  UltrasoundDISARegistrationAlgorithm disa(*pair.sweep, *pair.volume, nullptr);
  disa.spacing = 3.0;
  TaskSteps progress;
  disa.setProgress(&progress);
  ASSERT_TRUE(disa.prepare());
  // The preparation's task counts its steps, compounding and feature maps, and ends at its end.
  EXPECT_EQ(progress.disaSteps, std::vector<int>{2});
  EXPECT_EQ(progress.disaEndings, std::vector<std::string>{"100%"});
  EXPECT_EQ(disa.weightSweep(), nullptr);
  auto registration = disa.registrationAlgorithm();
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->volumeModelPath(), "Models/DISA/Features/volume-Torch.yaml");
  EXPECT_EQ(registration->ultrasoundModelPath(), "Models/DISA/Features/us-Torch.yaml");
  EXPECT_TRUE(registration->weightByIntensity.value());
  EXPECT_EQ(registration->spacing.value(), 3.0);
  ASSERT_NE(registration->featureMapsAlgorithm(), nullptr);
  EXPECT_EQ(registration->fixedFeatures()->mem()->channels(), 2);
  disa.spacing = 4.0;
  EXPECT_EQ(registration->spacing.value(), 4.0);
}

TEST_F(UltrasoundDISARegistrationRun, VolumeModelPathOverridesBothFeatureModels) {
  auto us = phantomUltrasoundVolume(phantomUltrasoundPose(), kRegistrableVoxels);
  UltrasoundDISARegistrationAlgorithm disa(*us, *pair.volume, nullptr);
  disa.spacing = 4.0;
  disa.volumeModelPath = "Models/DISA/Features/volume-Torch.yaml";
  ASSERT_TRUE(disa.prepare());
  EXPECT_EQ(disa.registrationAlgorithm()->volumeModelPath(), "Models/DISA/Features/volume-Torch.yaml");
  EXPECT_EQ(disa.registrationAlgorithm()->ultrasoundModelPath(), "");
}

TEST_F(UltrasoundDISARegistrationRun, WeightsFollowTheWeightSweepAndNeverOutliveIt) {
  Testing::toEchoes(*pair.sweep);
  UltrasoundDISARegistrationAlgorithm disa(*pair.sweep, *pair.volume, nullptr);
  disa.spacing = 3.0;
  disa.weighting = UltrasoundDISARegistrationAlgorithm::Abdominal;
  TaskSteps progress;
  disa.setProgress(&progress);
  ASSERT_TRUE(disa.prepare());
  EXPECT_EQ(progress.disaSteps, std::vector<int>{3});  // the weights first
  EXPECT_EQ(progress.disaEndings, std::vector<std::string>{"100%"});
  ASSERT_NE(disa.weightSweep(), nullptr);
  ASSERT_NE(disa.weights(), nullptr);
  EXPECT_EQ(disa.registrationAlgorithm()->weights(), disa.weights());
  EXPECT_FALSE(disa.registrationAlgorithm()->weightByIntensity.value());
  EXPECT_EQ(disa.registrationAlgorithm()->featureMapsAlgorithm()->minimumWeight.value(), 0.05);
  // Another weighting drops the weight sweep and its compounded volume: nothing may still
  // point at the volume.
  disa.weighting = UltrasoundDISARegistrationAlgorithm::Generic;
  EXPECT_EQ(disa.weightSweep(), nullptr);
  EXPECT_EQ(disa.weights(), nullptr);
  EXPECT_EQ(disa.registrationAlgorithm()->weights(), nullptr);
  // Compounding anew without a weight sweep keeps them empty.
  disa.compoundSweeps();
  EXPECT_EQ(disa.weights(), nullptr);
  EXPECT_EQ(disa.registrationAlgorithm()->weights(), nullptr);
  EXPECT_EQ(&disa.registrationAlgorithm()->movingVolume(), disa.movingVolume());
}

TEST_F(UltrasoundDISARegistrationRun, EmptyGlobalSearchFailsWithStatusOneAndMovesNothing) {
  auto us = phantomUltrasoundVolume(phantomUltrasoundPose(), kRegistrableVoxels);
  auto& image = static_cast<TypedImage<float>&>(*us->mem());
  image.fill(0.0f);  // nothing to weigh: no pose can be scored
  const Eigen::Matrix4d before = us->matrixToWorld();
  UltrasoundDISARegistrationAlgorithm disa(*us, *pair.volume, nullptr);
  disa.spacing = 4.0;
  disa.mode = UltrasoundDISARegistrationAlgorithm::GlobalRegistration;
  Log::Capture log;
  disa.compute();
  EXPECT_EQ(disa.status(), Algorithm::Error);
  EXPECT_EQ(log.count(Log::Error, UltrasoundDISARegistrationAlgorithm::logCategory, "Global search failed"), 1u);
  EXPECT_TRUE(us->matrixToWorld().isApprox(before));
}

TEST_F(UltrasoundDISARegistrationRun, AWeightingModelThatFailsOnTheSweepEndsTheRunWithItsReason) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();  // the weighting model is a file on disk
  // The weighting model loads, but its "Resample" step would make frames of 1e21 bytes: the
  // step fails before allocating, and the registration does not go on without the weights.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("disa_failing_weighting_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream((folder / "weights.pt").string(), std::ios::binary)
    << *Resource::queryText("Models/DISA/Weighting/Abdomen.pt");
  const std::string config = (folder / "tiny.yaml").string();
  std::ofstream(config) << "engine: torch\nmodel_file: weights.pt\npreprocessing:\n"
                           "  - Resample: {resolution: [1e-6, 1e-6, 1e-6]}\n";
  UltrasoundDISARegistrationAlgorithm disa(*pair.sweep, *pair.volume, nullptr);
  disa.spacing = 4.0;
  disa.weightModel = config;
  Log::Capture log;
  EXPECT_FALSE(disa.prepare());
  EXPECT_EQ(log.count(Log::Error, UltrasoundDISARegistrationAlgorithm::logCategory,
                      "The weighting model failed: the preprocessing failed: Resample: the resolution (1e-06, 1e-06, "
                      "1e-06) mm would make frames of"),
            1u);
  EXPECT_EQ(log.count(Log::Error, nullptr, "Using default weight"), 0u);
  EXPECT_EQ(disa.weightSweep(), nullptr);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace Velkaron::US
