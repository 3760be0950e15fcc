/*
 * Runs the cone calibration on two small synthetic sweeps whose true calibration and exact label
 * maps are known, without the trained model. The tests go through the stages in turn: parameters,
 * the choice of input data, supplied label maps, tip detection, and a run that has to give up. Tip
 * detection uses the supplied label maps when they were accepted and otherwise turns to the model
 * file, so a test picks the route by calling setSegmentations or leaving it out. Failures are read
 * from the status, the tip count and the captured log.
 */
#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "app/demosweep/ConeSweeps.h"
#include "tests/support/FolderTest.h"
#include "tests/support/torch/HandMadeArchives.h"
#include "tests/support/torch/ModelCheckSkip.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

// The calibration both sweeps are recorded through. Tips land on the phantom's apexes only while
// the sweeps still hold it.
const Eigen::Matrix4d kRecorded = Pose::eulerToMat(Eigen::Vector3d(4, -3, 12), Eigen::Vector3d(5, -8, 20));

// Owns the sweeps and their label maps, index i of one belonging to index i of the other. The
// algorithm gets raw pointers, so each test declares this before the algorithm and it is destroyed
// after it.
struct TwoConeSweeps {
  std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
  std::vector<std::unique_ptr<SharedImageSet>> labels;
  TwoConeSweeps() {
    const auto phantom = Velkaron::Test::ConePhantom::standard();
    for (int i = 0; i < 2; ++i) {
      Demo::ConeSweepLayout layout;
      // Headings 0 and 90 degrees: the two sweeps cross over the same phantom.
      layout.heading = 90.0 * i;
      std::unique_ptr<SharedImageSet> map;
      sweeps.push_back(Demo::coneSweep(phantom, layout, kRecorded, &map));
      labels.push_back(std::move(map));
    }
  }
  std::vector<UltrasoundSweep*> sweepPointers() const { return {sweeps[0].get(), sweeps[1].get()}; }
  std::vector<SharedImageSet*> labelPointers() const { return {labels[0].get(), labels[1].get()}; }
};

}  // namespace

TEST(UltrasoundConeCalibrationTest, ParametersKeepTheirKeysDefaultsAndLabels) {
  UltrasoundConeCalibrationAlgorithm algorithm({});
  Properties p;
  algorithm.configuration(&p);
  // Listed in the order the algorithm reports them, since the loop compares by index: moving a
  // parameter fails the test as renaming one does.
  const std::vector<std::pair<std::string, std::string>> defaults{
      {"modelPath", "Models/ConesCalibration.yaml"}, {"phantomScale", "1"}, {"heightEps", "3"}, {"imageFrames", "30"},
      {"imageBasedRepeats", "2"}, {"smoothing", "5"}, {"minFrames", "10"}, {"eps", "10"},
      {"ransacIterations", "50000"}, {"ransacKeepBest", "5"}, {"optimizationThreshold", "10"}, {"debugMode", "0"}};
  // Must stop the test on a mismatch, as the loop indexes paramNames() by the size of this list.
  ASSERT_EQ(p.paramNames().size(), defaults.size());
  for (size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ(p.paramNames()[i], defaults[i].first);
    // A key without a value reads as "?", which equals none of the defaults.
    EXPECT_EQ(p.paramText(defaults[i].first).value_or("?"), defaults[i].second) << defaults[i].first;
  }
  EXPECT_EQ(algorithm.modelPath.label(), "Model");
  EXPECT_EQ(algorithm.modelPath.kind(), ParameterBase::KindFilePath);
  EXPECT_EQ(algorithm.heightEps.attribute("suffix").value_or(""), "mm");
  EXPECT_EQ(algorithm.phantomScale.attribute("step").value_or(""), "0.1");
  EXPECT_EQ(algorithm.optimizationThreshold.label(), "RANSAC early discard threshold");
  EXPECT_TRUE(algorithm.smoothing.label().empty());

  // Without sweeps nothing happens, and the run counts as failed.
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 1);
}

TEST(UltrasoundConeCalibrationTest, CompatibleWithTwoOrMoreTrackedSweeps) {
  TwoConeSweeps data;
  DataList one({data.sweeps[0].get()});
  DataList two({data.sweeps[0].get(), data.sweeps[1].get()});
  // Two items but one sweep: a label map does not stand in for the second sweep.
  DataList withLabels({data.sweeps[0].get(), data.labels[0].get()});
  EXPECT_FALSE(UltrasoundConeCalibrationAlgorithm::createCompatible(one, nullptr));
  EXPECT_FALSE(UltrasoundConeCalibrationAlgorithm::createCompatible(withLabels, nullptr));
  Algorithm* made = nullptr;
  ASSERT_TRUE(UltrasoundConeCalibrationAlgorithm::createCompatible(two, &made));
  // Takes ownership before the type check, so the created algorithm is freed whatever that check
  // finds.
  std::unique_ptr<Algorithm> owned(made);
  EXPECT_NE(dynamic_cast<UltrasoundConeCalibrationAlgorithm*>(made), nullptr);
}

TEST(UltrasoundConeCalibrationTest, SegmentationsAreTakenOnlyOnePerSweepWithItsFrames) {
  TwoConeSweeps data;
  UltrasoundConeCalibrationAlgorithm algorithm(data.sweepPointers());
  // One frame fewer than its sweep, so a list with it has the right number of maps but the wrong
  // number of frames.
  auto shorter = data.labels[1]->clone();
  shorter->remove(0);
  // In order: a map too few, a null map, a map with a missing frame, and three maps for two
  // sweeps.
  const std::vector<std::vector<SharedImageSet*>> refused{
      {data.labels[0].get()}, {data.labels[0].get(), nullptr}, {data.labels[0].get(), shorter.get()},
      {data.labels[0].get(), data.labels[1].get(), data.labels[1].get()}};
  for (const auto& list : refused)
    EXPECT_FALSE(algorithm.setSegmentations(list)) << list.size();
  // Nothing was taken: the learned model would be asked, and it is missing here.
  algorithm.modelPath = "/no/such/model.yaml";
  Log::Capture log;
  EXPECT_EQ(algorithm.detectTips(0), 0);
  EXPECT_EQ(log.count(4, "UltrasoundConeCalibrationAlgorithm", "Could not create model"), 1u);

  ASSERT_TRUE(algorithm.setSegmentations(data.labelPointers()));
  // The model path still points nowhere, so these five tips, one for each cone, can come only from
  // the supplied maps.
  EXPECT_EQ(algorithm.detectTips(0), 5);
  EXPECT_NE(algorithm.labelMap(0), data.labels[0].get());  // a copy, the given map stays as it is
}

TEST(UltrasoundConeCalibrationTest, TooFewMatchesLeaveTheCalibrationsAsTheyWere) {
  TwoConeSweeps data;
  // Differs from the recorded calibration, so a result written despite the failure would show.
  const Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
  for (auto& sweep : data.sweeps)
    sweep->tracking(-1)->setCalibration(start);
  UltrasoundConeCalibrationAlgorithm algorithm(data.sweepPointers());
  // The first sweep's map serves both sweeps: it is accepted because the frame counts agree,
  // whatever the maps show.
  ASSERT_TRUE(algorithm.setSegmentations({data.labels[0].get(), data.labels[0].get()}));  // only sizes match
  algorithm.minFrames = 100000;  // no cone qualifies
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 1);
  EXPECT_EQ(log.count(4, "UltrasoundConeCalibrationAlgorithm", "Insufficient number of matches"), 1u);
  EXPECT_TRUE(algorithm.tips().empty());
  for (auto& sweep : data.sweeps)
    EXPECT_TRUE(sweep->tracking(-1)->calibration().isApprox(start));
}

TEST(UltrasoundConeCalibrationTest, TipsOfTheExactLabelMapsLieOnTheConeApexes) {
  TwoConeSweeps data;
  UltrasoundConeCalibrationAlgorithm algorithm(data.sweepPointers());
  ASSERT_TRUE(algorithm.setSegmentations(data.labelPointers()));
  // Tips of both calls gather in tips(), 5 + 5 = 10. C++ leaves open which operand runs first, so
  // the loop below relies on each tip's sweepIndex and not on its position.
  ASSERT_EQ(algorithm.detectTips(0) + algorithm.detectTips(1), 10);
  const auto phantom = Velkaron::Test::ConePhantom::standard();
  for (const auto& tip : algorithm.tips()) {
    // Starts above any real distance and shrinks to that of the closest apex, so tips need not be
    // paired with cones beforehand.
    double nearest = 1e9;
    for (size_t c = 0; c < phantom.cones.size(); ++c)
      nearest = std::min(nearest, (tip.worldPosition - phantom.apex(c)).norm());
    EXPECT_LT(nearest, 2.0) << "sweep " << tip.sweepIndex << " frame " << tip.frame;
  }
}

class UltrasoundConeCalibrationModelFileTest : public Velkaron::Test::FolderTest {
protected:
  UltrasoundConeCalibrationModelFileTest() : FolderTest("cone_model_file") {}
};

TEST_F(UltrasoundConeCalibrationModelFileTest, AModelFileThatCrashesLibtorchGivesNoTipsAndTheProcessLives) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // The file is loaded in the model check's process first: that process ends, this one goes on.
  TwoConeSweeps data;
  UltrasoundConeCalibrationAlgorithm algorithm(data.sweepPointers());
  // No label maps are set in this test, so detectTips has to go to this model file.
  algorithm.modelPath = Velkaron::Testing::writeModelThatCrashesLibtorch(folder.string(), "output: labels\n");
  Log::Capture log;
  EXPECT_EQ(algorithm.detectTips(0), 0);
  EXPECT_EQ(log.count(4, "UltrasoundConeCalibrationAlgorithm", "Could not create model"), 1u);
  // The message must name the model file and how the checking process ended, so a plain load error
  // would not pass.
  EXPECT_TRUE(log.contains("the model file crashing.pt: not a usable model: loading it crashed the model check "
                           "(Segmentation fault)"));
}

}  // namespace Velkaron::US
