/*
 * Runs the bone segmentation over synthetic sweeps whose surface is known by formula, and checks
 * the detected lines, the choice of the best frame, the outlier scores, the exported point clouds
 * and the refusal of bad settings. Settings reach the algorithm through configure() or its public
 * members; compute() then runs the whole chain, while other tests call init() and a single step.
 * The steps share the per-sweep record that results() returns by reference, so several tests write
 * lines or scores straight into it and test the export or outlier step without a prediction.
 * Log::Capture objects are made before the call whose messages they check.
 */
#include "tests/support/FolderTest.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/torch/HandMadeArchives.h"
#include "tests/support/torch/ModelCheckSkip.h"
#include "tests/us/segmentation/BoneTestSweeps.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/segmentation/BoneSegmentationAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace Velkaron;
using namespace Velkaron::US;
using Velkaron::US::Testing::BoneSweep;

namespace {

using Results = BoneSegmentationAlgorithm::SweepDetectionResults;

// A straight line at constant image y with points 0.1 mm apart in x. Its tangent is the x axis and
// its depth is y alone, so the expected normals, thinning and outlier scores can be worked out by
// hand.
BoneSegmentationAlgorithm::Points line(int count, double y = 1.0) {
  BoneSegmentationAlgorithm::Points points;
  for (int i = 0; i < count; ++i)
    points.emplace_back(0.1 * i, y, 0.0);
  return points;
}

// The frames whose probability map is held in the results, in ascending order. As the maps are
// filled when a frame is evaluated, this shows which candidates a search looked at, not just which
// one won.
std::vector<int> cachedFrames(BoneSegmentationAlgorithm& algorithm, UltrasoundSweep* sweep) {
  std::vector<int> frames;
  const Results& r = algorithm.results(sweep);
  for (size_t i = 0; i < r.probabilityMaps.size(); ++i)
    if (r.probabilityMaps[i])
      frames.push_back(static_cast<int>(i));
  return frames;
}

}  // namespace

// The full run on nine frames with the brightest line in frame 5, which is why the best slice must
// be 5. It follows the data from detections to segmentations to the cloud in world coordinates,
// with a tolerance for each stage.
TEST(BoneSegmentationAlgorithmTest, SyntheticSweepGivesTheSurfaceAndACloudOnIt) {
  auto sweep = BoneSweep::make(9, 5);
  BoneSegmentationAlgorithm algorithm({sweep.get()});
  Properties p;
  p.setParam("Export Point Cloud", true);
  // The sweep's flat, speckle-free frames are the fixed shadow filter's pattern exactly (its
  // confidence follows the line's brightness); the trained model is checked in BoneModelTest.
  p.setParam("Prediction Model", std::string("Models/US-Bone/FixedShadowFilter/model.yaml"));
  // The settings the filter was used with: threshold 0.3, no depth weighting, no shadow check.
  p.setParam("Probability Threshold", 0.3f);
  p.setParam("Depth Penalization", 0.0f);
  p.setParam("Shadow Ratio", 0.0f);
  algorithm.configure(&p);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  const Results& r = algorithm.results(sweep.get());
  EXPECT_EQ(r.bestSlice, 5);

  const double px = BoneSweep::spacing;
  for (int f = 0; f < sweep->size(); ++f) {
    ASSERT_GT(r.segmentations[f].size(), 80u) << f;
    for (const auto& p : r.segmentations[f])
      EXPECT_NEAR(p.y(), BoneSweep::surfaceY(p.x()), 0.35) << "frame " << f << " x " << p.x();
  }
  // Detections lie on the line (its centre half a pixel below the surface) within half a
  // pixel, at the centres of their pixels.
  ASSERT_GT(r.detections[5].size(), 80u);
  for (const auto& p : r.detections[5])
    EXPECT_NEAR(p.y(), BoneSweep::surfaceY(p.x()) + 0.5 * px, 0.5 * px + 1e-9) << p.x();

  // The list has to stay in scope for the rest of the test, as cloud is a plain pointer to its
  // first element.
  OwningDataList output = algorithm.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  auto* cloud = dynamic_cast<PointCloud*>(output[0]);
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->name(), "Bone surface points") << "listed by a name, not as unnamed";
  // Points are thinned per frame on export, so the bound is well below the 80 points a frame has:
  // 9 frames of 30 make 270.
  ASSERT_GT(cloud->size(), 9u * 30u);
  ASSERT_TRUE(cloud->hasNormals());
  // Normals are perpendicular to the surface: within 10 degrees each (the ends of a frame's
  // line take one-sided differences of whole-pixel rows), within 3 on average.
  double meanDeviation = 0.0;
  for (size_t i = 0; i < cloud->size(); ++i) {
    const Eigen::Vector3d& p = cloud->points()[i];
    // The sweep's poses put frame i at z = i * frameStep, so the quotient must be a whole number.
    // A point between two frames would mean that a wrong or interpolated pose was used.
    const double frame = p.z() / BoneSweep::frameStep;
    EXPECT_NEAR(frame, std::round(frame), 1e-9);
    EXPECT_NEAR(p.y(), BoneSweep::surfaceY(p.x()), 0.5) << p.transpose();
    // For a unit normal the dot product with the unit tangent is the sine of its deviation from
    // the perpendicular, so the 10 degree limit is about 0.174. The sign of the normal does not
    // matter here; the thinning test below fixes its direction.
    const Eigen::Vector3d tangent = Eigen::Vector3d(1.0, BoneSweep::surfaceSlope(p.x()), 0.0).normalized();
    EXPECT_NEAR(cloud->normals()[i].dot(tangent), 0.0, std::sin(10.0 / 180.0 * M_PI)) << p.transpose();
    EXPECT_NEAR(cloud->normals()[i].norm(), 1.0, 1e-9);
    // The absolute value keeps tilts to opposite sides from cancelling in the mean, which must
    // stay below sin(3 degrees), about 0.052.
    meanDeviation += std::abs(cloud->normals()[i].dot(tangent)) / cloud->size();
  }
  EXPECT_LT(meanDeviation, std::sin(3.0 / 180.0 * M_PI));
}

// The expected lists fit one rule: candidates are multiples of the step, from one step in, with
// more than one step of frames left after them. For 100 frames and step 5 that is 5 to 90, as 95 +
// 5 is no longer below 100; for 2 frames and step 1 nothing is left.
TEST(BoneSegmentationAlgorithmTest, BestSliceCandidates) {
  struct Case {
    int frames, step;
    std::vector<int> candidates;
  };
  std::vector<int> fives;
  for (int i = 5; i <= 90; i += 5)
    fives.push_back(i);
  for (const Case& c : {Case{3, 1, {1}}, Case{2, 1, {}}, Case{100, 5, fives}}) {
    auto sweep = BoneSweep::make(c.frames, 0);
    BoneSegmentationAlgorithm algorithm({sweep.get()});
    Properties p;
    p.setParam("Slice Step", c.step);
    p.setParam("Prediction Model", std::string("Models/US-Bone/FixedShadowFilter/model.yaml"));
    algorithm.configure(&p);
    algorithm.init();
    Log::Capture log;
    const int best = algorithm.findBestSlice();
    EXPECT_EQ(cachedFrames(algorithm, sweep.get()), c.candidates) << c.frames << " frames, step " << c.step;
    // Frame 0 is the brightest but is no candidate itself, so the candidate nearest to it must
    // win. Without candidates the answer is -1, which callers have to check before using it as an
    // index.
    EXPECT_EQ(best, c.candidates.empty() ? -1 : c.candidates.front()) << "the brightest line is at frame 0";
    if (c.candidates.empty()) {
      EXPECT_FALSE(algorithm.automaticDetection());
      EXPECT_TRUE(log.contains("Could not find best slice"));
    }
  }
}

// Six frames with the same picture give candidates 1 to 4 equal confidence. The first must stay
// the best: replacing it on equality as well would answer 4 and make the choice depend on the last
// frame looked at.
TEST(BoneSegmentationAlgorithmTest, EqualConfidencesKeepTheEarlierCandidate) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  for (int i = 0; i < 6; ++i)
    sweep->add(std::make_shared<SharedImage>(BoneSweep::frame(200)));
  BoneSegmentationAlgorithm algorithm({sweep.get()});
  algorithm.init();
  EXPECT_EQ(algorithm.findBestSlice(), 1);
}

TEST(BoneSegmentationAlgorithmTest, PointCloudTakesEveryMthPointOfFramesThatQualify) {
  auto sweep = BoneSweep::make(4, 0);
  // The sweep's own samples go first, so that the poses and qualities added below are the ones the
  // export finds.
  sweep->tracking()->clear();
  for (int i = 0; i < 4; ++i) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(2, 3) = 10.0 * i;
    sweep->tracking()->add(pose, 0.1 * i, i == 2 ? 0.2 : 1.0);  // frame 2 tracked poorly
  }
  BoneSegmentationAlgorithm algorithm({sweep.get()});
  // init() has to run before the results are filled: the segmentations are indexed below without
  // being resized here.
  algorithm.init();
  Results& r = algorithm.results(sweep.get());
  r.segmentations[0] = line(120);
  r.segmentations[1] = line(1);    // one point: too few for a tangent
  r.segmentations[2] = line(120);  // below "Quality Threshold"
  r.segmentations[3] = line(10, 2.0);
  // Scores are per frame. Frame 3 passes the limit of 1.0 in the first export and fails the limit
  // of 0.0 in the last one.
  r.outlierScores = {0.0, 0.0, 0.0, 0.5};

  std::vector<double> scores;
  // The second argument is the highest outlier score a frame may have, that value included: frame
  // 0 with score 0.0 is still exported at a limit of 0.0. The scores vector receives one value per
  // point, taken from the point's frame.
  auto clouds = algorithm.extractPointClouds(0, 1.0, &scores);
  ASSERT_EQ(clouds.size(), 1u);
  const PointCloud& cloud = *clouds[0];
  // The thinning step depends on the length of the line. Frame 0's 120 points keep every third, so
  // point k comes from index 3k and the last one, k = 39, from index 117 at x = 11.7; frame 3's 10
  // points are all kept.
  ASSERT_EQ(cloud.size(), 40u + 10u);
  for (int k = 0; k < 40; ++k)
    EXPECT_TRUE(cloud.points()[k].isApprox(Eigen::Vector3d(0.1 * 3 * k, 1.0, 0.0))) << k;
  // Point 40 is the first after frame 0's forty. Its z of 30 shows that frames 1 and 2 gave
  // nothing and that frame 3's pose was applied.
  EXPECT_NEAR(cloud.points()[40].z(), 30.0, 1e-9);
  EXPECT_DOUBLE_EQ(scores.back(), 0.5);
  // The line runs along +x, so both +y and -y are perpendicular to it. The normal must take -y,
  // towards the top edge of the frame.
  EXPECT_TRUE(cloud.normals()[0].isApprox(Eigen::Vector3d(0, -1, 0)));

  // A limit of 0 leaves out every frame scored above 0.
  EXPECT_EQ(algorithm.extractPointClouds(0, 0.0, nullptr)[0]->size(), 40u);
}

TEST(BoneSegmentationAlgorithmTest, ASweepWithoutTimesIsPlacedAndScoredByItsSamplesInOrder) {
  // Neither the frames nor the tracking samples have times: frame i takes sample i's pose and
  // quality, as its display does, instead of throwing out of the export.
  auto sweep = BoneSweep::make(4, 0);
  sweep->tracking()->clear();
  for (int i = 0; i < 4; ++i) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(2, 3) = 10.0 * i;
    sweep->tracking()->add(pose, std::nan(""), i == 2 ? 0.2 : 1.0);
    sweep->setTimestamp(std::nan(""), i);
  }
  // Both ways of setting the quality limit are run, with a new algorithm each time so that no
  // results carry over. Qualities of 1, 1, 0.2 and 1 have a median of 1, so frame 2 falls out
  // under either rule.
  for (bool medianThreshold : {false, true}) {
    SCOPED_TRACE(medianThreshold);
    BoneSegmentationAlgorithm algorithm({sweep.get()});
    algorithm.medianQualityThreshold = medianThreshold;
    algorithm.init();
    Results& r = algorithm.results(sweep.get());
    for (int i = 0; i < 4; ++i)
      r.segmentations[size_t(i)] = line(10);
    std::vector<std::unique_ptr<PointCloud>> clouds;
    ASSERT_NO_THROW(clouds = algorithm.extractPointClouds(0, 1.0, nullptr));
    ASSERT_EQ(clouds.size(), 1u);
    // Frame i lies at z = 10 * i, so the distinct z values name the frames that were exported. A
    // missing 20 means frame 2 was left out, and a wrong pairing of frames and samples would show
    // as another set.
    std::set<double> depths;
    for (const Eigen::Vector3d& p : clouds[0]->points())
      depths.insert(p.z());
    EXPECT_EQ(depths, (std::set<double>{0.0, 10.0, 30.0})) << "frame 2 is tracked poorly";
  }
}

TEST(BoneSegmentationAlgorithmTest, MedianRuleAndConfigurationKeys) {
  auto sweep = BoneSweep::make(5, 0);
  BoneSegmentationAlgorithm algorithm({sweep.get()});
  algorithm.init();
  Results& r = algorithm.results(sweep.get());
  for (int i = 0; i < 5; ++i)
    r.segmentations[i] = line(3, i == 3 ? 9.0 : 1.0);
  // The depths are 1, 1, 1, 9 and 1 with a median of 1, so frame 3 scores |9 - 1| = 8 and the
  // others 0. Measured from the mean of 2.6, the good frames would have non-zero scores too.
  algorithm.detectOutliers();
  EXPECT_EQ(r.outlierScores, (std::vector<double>{0, 0, 0, 8.0, 0}));

  Properties written;
  algorithm.configuration(&written);
  std::vector<std::string> names = written.paramNames();
  // The count is a lower bound, so parameters can be added, but the order is checked at both ends:
  // a new one must go neither before "Slice Step" nor after "Prediction Model".
  ASSERT_GE(names.size(), 25u);
  EXPECT_EQ(names.front(), "Slice Step");
  EXPECT_EQ(names.back(), "Stats File");
  EXPECT_EQ(names[names.size() - 2], "Prediction Model");
  ASSERT_NE(written.subProperties("Outlier Detection"), nullptr);
  EXPECT_EQ(written.subProperties("Outlier Detection")->param<int>("Smoothing Size"), 15);

  Properties p;
  // Two values that configure() must not take over as they are: a negative step is raised to 1,
  // and the request for the legacy algorithm is turned back to false with a message.
  p.setParam("Slice Step", -4);
  p.setParam("Use Legacy Algorithm", true);
  Log::Capture log;
  algorithm.configure(&p);
  EXPECT_EQ(algorithm.sliceStep.value(), 1);
  EXPECT_FALSE(algorithm.useLegacyAlgorithm.value());
  EXPECT_TRUE(log.contains("Legacy algorithm has not been compiled - falling back to standard algorithm"));
}

TEST(BoneSegmentationAlgorithmTest, AModelThatCannotBeBuiltEndsComputeWithStatusError) {
  auto sweep = BoneSweep::make(3, 1);
  BoneSegmentationAlgorithm algorithm({sweep.get()});
  Properties p;
  p.setParam("Prediction Model", std::string("/nonexistent/model.yaml"));
  algorithm.configure(&p);
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  EXPECT_EQ(log.count(4, "", "ML model could not be generated."), 1u);
  // No such message may appear: the run has to end when the model fails to build, before a
  // prediction is tried on any frame.
  EXPECT_EQ(log.count(-1, nullptr, "Could not compute probabilityMap"), 0u);
}

class BoneSegmentationModelFileTest : public Velkaron::Test::FolderTest {
protected:
  BoneSegmentationModelFileTest() : FolderTest("bone_model_file") {}
};

TEST_F(BoneSegmentationModelFileTest, AModelFileThatCrashesLibtorchEndsComputeWithStatusError) {
  // This must come before the model is used: where the check's separate process cannot run,
  // nothing would keep the crash out of the test program.
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // The file is loaded in the model check's process first: that process ends, this one goes on.
  auto sweep = BoneSweep::make(3, 1);
  BoneSegmentationAlgorithm algorithm({sweep.get()});
  Properties p;
  p.setParam("Prediction Model", Velkaron::Testing::writeModelThatCrashesLibtorch(folder.string()));
  algorithm.configure(&p);
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  EXPECT_TRUE(log.contains("the model file crashing.pt: not a usable model: loading it crashed the model check "
                           "(Segmentation fault)"));
}

TEST(BoneSegmentationAlgorithmTest, AGradientFactorWithoutAnOffsetIsRefusedWithItsReason) {
  // With the default offset of 0 mm a positive factor would leave every frame without points.
  auto sweep = BoneSweep::make(3, 1);
  Properties p;
  p.setParam("Segmentation Gradient Factor", 5.0f);
  p.setParam("Prediction Model", std::string("Models/US-Bone/FixedShadowFilter/model.yaml"));
  BoneSegmentationAlgorithm algorithm({sweep.get()});
  BoneSegmentationBaseAlgorithm base(sweep.get(), nullptr);
  // The sweep algorithm and its base class are both driven through base pointers, as each has its
  // own compute() and both must refuse. The cast gives the two list elements one type, without
  // which the list's type could not be deduced.
  for (BoneSegmentationBaseAlgorithm* a : {static_cast<BoneSegmentationBaseAlgorithm*>(&algorithm), &base}) {
    a->configure(&p);
    Log::Capture log;
    a->compute();
    EXPECT_EQ(a->status(), Algorithm::InvalidInput);
    EXPECT_EQ(log.count(Log::Error, "", "\"Segmentation Gradient Factor\" 5 looks for the rise"), 1u);
    EXPECT_TRUE(a->takeOutput().empty());
  }
  Log::Capture log;
  // Calling a single step directly goes round compute(), so the settings must be refused here too.
  // The segmentations stay without entries, not filled with empty lines.
  algorithm.computeDetection(1);
  EXPECT_TRUE(log.contains("\"Segmentation Offset\""));
  EXPECT_TRUE(algorithm.results(sweep.get()).segmentations.empty());

  // The gradient factor of 5 is still in p, so the offset alone makes the settings usable. The
  // same object is used again to show that a refused run does not block a later one.
  p.setParam("Segmentation Offset", 1.0);
  algorithm.configure(&p);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_FALSE(algorithm.results(sweep.get()).segmentations[1].empty());
}

// A working resolution whose frames cannot be made is refused before the model is built or any
// frame is resampled: 1e-300 gave frames of one pixel and an empty point cloud with success,
// 1e-5 ran out of memory, NaN failed inside the image.
TEST(BoneSegmentationAlgorithmTest, AWorkingResolutionWhoseFramesCannotBeMadeIsRefused) {
  auto sweep = BoneSweep::make(3, 1);
  for (const double resolution : {1e-300, 1e-5, std::numeric_limits<double>::quiet_NaN(), 0.0}) {
    SCOPED_TRACE(resolution);
    BoneSegmentationAlgorithm algorithm({sweep.get()});
    algorithm.exportPointCloud = true;
    BoneSegmentationBaseAlgorithm base(sweep.get(), nullptr);
    for (BoneSegmentationBaseAlgorithm* a : {static_cast<BoneSegmentationBaseAlgorithm*>(&algorithm), &base}) {
      // Set on the member, not through configure(), so the check has to take place in compute().
      // That also covers callers who change a setting after configuring.
      a->workingResolution = resolution;
      Log::Capture log;
      a->compute();
      EXPECT_EQ(a->status(), Algorithm::InvalidInput);
      EXPECT_EQ(log.count(Log::Error, "", "Cannot segment at a \"Working Resolution\" of"), 1u);
      // The message tells two cases apart. At 1e-5 mm the size is still a number, but one square
      // millimetre alone takes 100000 x 100000 = 10^10 pixels; the other values give no usable
      // size at all.
      EXPECT_TRUE(log.contains(resolution == 1e-5 ? "would need" : "which no image can hold"));
      EXPECT_TRUE(a->takeOutput().empty());
    }
  }
}

TEST(BoneSegmentationAlgorithmTest, ASweepWithoutBoneAddsNoPointsAndAloneFailsTheRun) {
  auto bone = BoneSweep::make(5, 2);
  auto tissue = BoneSweep::make(5, 2);
  // A uniform fill wipes out the bright line but leaves poses and frame sizes as they were, so the
  // two sweeps differ in content only. The cast holds as long as BoneSweep makes 8-bit frames.
  for (int i = 0; i < tissue->size(); ++i)
    static_cast<TypedImage<uint8_t>&>(*tissue->mem(i)).fill(40);
  Properties p;
  p.setParam("Export Point Cloud", true);
  p.setParam("Prediction Model", std::string("Models/US-Bone/FixedShadowFilter/model.yaml"));
  p.setParam("Probability Threshold", 0.3f);
  p.setParam("Shadow Ratio", 0.0f);

  BoneSegmentationAlgorithm both({bone.get(), tissue.get()});
  both.configure(&p);
  Log::Capture log;
  both.compute();
  // One sweep with bone is enough for success; the other is reported as a warning, by its position
  // counted from 1.
  EXPECT_EQ(both.status(), Algorithm::Success);
  EXPECT_EQ(log.count(Log::Warning, "", "No bone surface found in sweep 2/2"), 1u);
  EXPECT_TRUE(log.contains("a bone surface scores at least 0.30"));
  EXPECT_GE(both.results(bone.get()).confidences[2], BoneSegmentationAlgorithm::kMinimumBoneScore);
  for (const auto& frame : both.results(tissue.get()).segmentations)
    EXPECT_TRUE(frame.empty());
  OwningDataList clouds = both.takeOutput();
  ASSERT_EQ(clouds.size(), 1u);
  EXPECT_GT(static_cast<PointCloud*>(clouds[0])->size(), 5u * 30u);

  BoneSegmentationAlgorithm alone({tissue.get()});
  alone.configure(&p);
  // A capture of its own keeps the messages of this run apart from those of the first. The same
  // finding is now an error, as no sweep is left to give a surface.
  Log::Capture aloneLog;
  alone.compute();
  EXPECT_EQ(alone.status(), Algorithm::Error);
  EXPECT_EQ(aloneLog.count(Log::Error, "", "No bone surface found in sweep 1/1 ("), 1u);
  EXPECT_TRUE(alone.takeOutput().empty()) << "no surface, not even an empty one";
}

namespace {

// Stands in for the outside sweep analysis: leaves nothing in the sweep.
class SilentSweepAnalysis : public Algorithm {
public:
  // The factory's question whether the data suits this algorithm. With a null out nothing is made
  // and only the answer is given.
  static bool createCompatible(const DataList& data, Algorithm** out) {
    if (out)
      *out = new SilentSweepAnalysis;
    return !data.empty();
  }
  void compute() override {}
};

}  // namespace

TEST(BoneSegmentationAlgorithmTest, AnalysisOutputOfAnEarlierRunIsNotTakenAsThisRuns) {
  // Its address alone matters: it marks the factory as registered by this test, so that exactly
  // this one can be removed again.
  int owner = 0;
  auto factory = std::make_unique<AlgorithmFactory>("Calvett");
  factory->registerAlgorithm<SilentSweepAnalysis>("UltrasoundSweepAnalysis", "Test;Sweep Analysis");
  FactoryRegistry::instance().addAlgorithmFactory(std::move(factory), &owner);

  auto sweep = BoneSweep::make(3, 1);
  // Three values for three frames look like a valid result, so their number alone cannot reveal
  // that they are left from an earlier run.
  sweep->properties().setParam("SweepAnalysisOutput", std::vector<double>{0.2, 0.4, 0.6});
  BoneSegmentationAlgorithm algorithm({sweep.get()});
  algorithm.outlierDetection().setParam("Model Configuration", std::string("analysis.yaml"));
  algorithm.init();
  Log::Capture log;
  algorithm.detectOutliers();
  FactoryRegistry::instance().removeFactoriesOf(&owner);
  EXPECT_EQ(algorithm.results(sweep.get()).outlierScores, (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(log.contains("Problem during analysis of sweep outliers"));
}

TEST(BoneSegmentationAlgorithmTest, RelativeExportSkipsTrackingASweepLacks) {
  // The argument is the total number of tracking sequences. A sweep starts with one, so the loop
  // adds copies from index 1 on. Sequence 0 is then made relative to sequence 1, a state the
  // export has to leave as it found it.
  auto makeTracked = [](int sequences) {
    auto sweep = BoneSweep::make(3, 1);
    for (int t = 1; t < sequences; ++t) {
      auto extra = std::make_unique<TrackingSequence>(*sweep->tracking());
      sweep->addTracking(std::move(extra));
    }
    sweep->tracking(0)->setRelativeTracking(sweep->tracking(1));
    return sweep;
  };
  auto first = makeTracked(3);
  auto second = makeTracked(2);
  BoneSegmentationAlgorithm algorithm({first.get(), second.get()});
  Properties p;
  p.setParam("Export All Relative Point Clouds", true);
  algorithm.configure(&p);
  algorithm.init();
  for (UltrasoundSweep* sweep : {first.get(), second.get()})
    for (auto& segmentation : algorithm.results(sweep).segmentations)
      segmentation = line(4);
  Log::Capture log;
  std::vector<double> lastScores;
  std::vector<std::vector<double>> scores;
  auto clouds = algorithm.extractPointClouds(0, 1.0, &lastScores, &scores);
  ASSERT_EQ(clouds.size(), 2u);  // relative to sequences 1 and 2 of the first sweep
  EXPECT_EQ(log.count(3, nullptr, "has no tracking sequence 2"), 1u);
  // Each cloud has its own scores: the second lacks the second sweep's points.
  ASSERT_EQ(scores.size(), 2u);
  // The first cloud holds both sweeps, the second the first sweep alone. With three frames of four
  // points per sweep, and lines this short kept whole, that is 24 points against 12.
  EXPECT_EQ(clouds[0]->size(), 2 * clouds[1]->size());
  for (size_t k = 0; k < clouds.size(); ++k)
    EXPECT_EQ(scores[k].size(), clouds[k]->size()) << k;
  EXPECT_EQ(lastScores, scores.back());
  // The export switches the relative tracking for each cloud, so the relation set up at the start
  // must be back in place afterwards, even for the sweep that was skipped once.
  EXPECT_EQ(second->tracking(0)->relativeTracking(), second->tracking(1));
}

namespace {

// Compounding the volume needs a GL context, which the base class provides.
class BoneCompoundingTest : public Velkaron::Testing::GlTestContext {};

}  // namespace

TEST_F(BoneCompoundingTest, CompoundedProbabilityLiesWhereTheSweepIs) {
  auto sweep = BoneSweep::make(8, 4);
  // Move the sweep well away from the origin: a volume built from frames without their poses
  // would land around the origin instead.
  for (int i = 0; i < sweep->tracking()->size(); ++i) {
    Eigen::Matrix4d pose = sweep->tracking()->rawMatrix(i);
    // Only the translation changes. The shift is about 175 mm long, far beyond the 5 mm allowed
    // below, so a volume left at the origin cannot pass.
    pose.block<3, 1>(0, 3) += Eigen::Vector3d(150.0, -80.0, 40.0);
    sweep->tracking()->setRawMatrix(i, pose);
  }
  BoneSegmentationAlgorithm algorithm({sweep.get()});
  algorithm.computeCompoundedProbability();
  OwningDataList output = algorithm.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  auto* volume = dynamic_cast<SharedImageSet*>(output[0]);
  ASSERT_NE(volume, nullptr);
  ASSERT_EQ(volume->mem()->pixelType(), PixelType::Float);
  const Geometry::AlignedBox sweepBox = sweep->bounds();
  // An image's own coordinates have their origin at its centre, so mapping (0, 0, 0) through the
  // volume's matrix gives the volume's centre in world coordinates.
  const Eigen::Vector3d centre = (volume->matrix(0) * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
  const Eigen::Vector3d sweepCentre = (sweepBox.min() + sweepBox.max()) / 2.0;
  EXPECT_LT((centre - sweepCentre).norm(), 5.0) << centre.transpose() << " vs " << sweepCentre.transpose();
  // The volume spans the sweep: its extent covers the frames' width and their spread.
  const Eigen::Vector3d extent = volume->get(0)->descriptor().extent();
  // The largest extent is taken because the test does not assume which volume axis runs along the
  // frame's width; a tenth of the width may be lost at the borders.
  EXPECT_GT(extent.maxCoeff(), BoneSweep::width * BoneSweep::spacing * 0.9);
}
