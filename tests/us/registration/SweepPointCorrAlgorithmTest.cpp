/*
 * Tests the placing of an ultrasound sweep on a volume by landmark pairs. A mark on a sweep frame
 * and a point in the volume form a pair through their position in two point sets, which are stored
 * on the sweep and the volume themselves; compute() then moves one of the two until the pairs
 * meet. Further tests follow the pairs into stored settings, ranges per landmark, the penalty for
 * an attached registration and the start value of a sweep motion. The module works on references
 * to the image data, so sweep and volume have to outlive it.
 */
#include "us/registration/SweepPointCorrAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "sdk/reg/PointCorrespondences.h"
#include "sdk/reg/RegistrationInitAlgorithm.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "us/motion/SweepMotion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace SweepPointCorrAlgorithmTestFile {

using Velkaron::Test::matricesNear;

const Eigen::Matrix4d knownOffset = Pose::eulerToMat(Eigen::Vector3d(6, -4, 9), Eigen::Vector3d(5, -8, 12));

// A registration that takes penalties, as the image registrations do.
struct PenalisedRegistration : Algorithm, PenaltyConsumer {
  void compute() override {}
};

// The order of the members matters: the module takes references to the sweep and the volume, so
// pair has to be built first and destroyed last. The module sits in a unique_ptr so that a test
// can destroy it early.
class SweepPointCorrTest : public testing::Test {
protected:
  Testing::PhantomPair pair = Testing::makePhantomPair();
  std::unique_ptr<SweepPointCorrAlgorithm> algorithm =
      std::make_unique<SweepPointCorrAlgorithm>(*pair.sweep, *pair.volume, "");

  // Four landmarks on four frames; the volume's landmarks lie where the sweep's would be after
  // moving the sweep by `offset`.
  void addPairs(const Eigen::Matrix4d& offset = knownOffset) {
    // The marks lie in the planes of their frames (z = 0) and on frames 1, 3, 6 and 9, so the four
    // points are also spread along the sweep and do not lie on one line, which would leave a
    // rotation open.
    const std::vector<std::pair<Eigen::Vector3d, int>> marks{
        {{-10, -20, 0}, 1}, {{12, -5, 0}, 3}, {{0, 15, 0}, 6}, {{-15, 25, 0}, 9}};
    for (const auto& [position, frame] : marks) {
      PointsOnImage& us = algorithm->sweepPoints();
      const size_t i = us.addImagePoint(position, frame);
      us.setSelected(i, true);
      PointsOnImage& volume = algorithm->volumePoints();
      // The sweep's point is taken in world coordinates, carried by the offset and added to the
      // volume's set; the index that comes back is used to select it. Pairing rests on the order
      // of adding, so each pass has to add one point to each set.
      volume.setSelected(volume.addWorldPoint((offset * us.worldPoint(i).homogeneous()).head<3>(), true), true);
    }
  }
  double largestPairDistance() const {
    double largest = 0.0;
    for (size_t i = 0; i < algorithm->correspondences().size(); ++i)
      largest = std::max(largest, algorithm->landmarkError(int(i)));
    return largest;
  }
};

TEST_F(SweepPointCorrTest, RegistersTheSweepOntoTheVolumeLandmarks) {
  addPairs();
  const Eigen::Matrix4d frame4 = pair.sweep->matrix(4), volumePose = pair.volume->matrix(0);
  algorithm->compute();
  EXPECT_EQ(algorithm->status(), Algorithm::Success);
  EXPECT_LT(largestPairDistance(), 1e-6);
  EXPECT_TRUE(matricesNear(pair.sweep->matrix(4), knownOffset * frame4, 1e-9));
  EXPECT_EQ(pair.volume->matrix(0), volumePose);
}

// Pairs no rigid move fits exactly leave distances of different sizes: the log's "error after
// registration" is their mean, the report's measure their root mean square, and each says so.
TEST_F(SweepPointCorrTest, TheLogGivesTheMeanAndTheReportTheRmsOfTheSameFit) {
  addPairs();
  // The displacements are 1.5, 0.5, 0.2 and about 1.41 mm long. No rigid move undoes them all, and
  // the distances that remain differ, which the test needs to tell the two measures apart.
  const std::vector<Eigen::Vector3d> misplaced{{1.5, 0, 0}, {0, -0.5, 0}, {0, 0, 0.2}, {-1, 1, 0}};
  for (size_t i = 0; i < misplaced.size(); ++i)
    algorithm->volumePoints().setWorldPoint(algorithm->volumePoints().worldPoint(i) + misplaced[i], i);
  Log::Capture log;
  algorithm->compute();
  double sum = 0.0, squares = 0.0;
  for (size_t i = 0; i < misplaced.size(); ++i) {
    sum += algorithm->landmarkError(int(i));
    squares += std::pow(algorithm->landmarkError(int(i)), 2);
  }
  // Mean and root mean square agree only if all distances are equal: 1 and 3 give 2 and about
  // 2.24.
  const double mean = sum / 4.0, rms = std::sqrt(squares / 4.0);
  ASSERT_GT(rms - mean, 0.01) << "distances of one size cannot tell the two apart";
  std::string lines;
  for (const Log::Entry& entry : log.entries())
    lines += entry.message + "\n";
  std::smatch logged, reported;
  ASSERT_TRUE(std::regex_search(lines, logged, std::regex("4 point correspondences, error after registration ([0-9.e-]+) "
                                                          "mm \\(mean landmark distance\\)")))
      << lines;
  // Told to three digits ("0.846 mm"), as the log's other figures are, not to the last bit.
  EXPECT_NEAR(std::stod(logged[1]), mean, 0.0005);
  EXPECT_LE(logged[1].length(), 5u) << logged[1];
  ASSERT_TRUE(std::regex_search(lines, reported, std::regex("RMS landmark distance \\(mm\\) [0-9.]+ -> ([0-9.]+)"))) << lines;
  EXPECT_NEAR(std::stod(reported[1]), rms, 1e-4);
}

TEST_F(SweepPointCorrTest, WithTheUltrasoundStillTheVolumeCarriesTheInverse) {
  addPairs();
  const Eigen::Matrix4d frame4 = pair.sweep->matrix(4), volumePose = pair.volume->matrix(0);
  algorithm->usIsMoving.setValue(false);
  algorithm->compute();
  EXPECT_LT(largestPairDistance(), 1e-6) << "the volume's landmarks move with the volume";
  EXPECT_TRUE(matricesNear(pair.sweep->matrix(4), frame4, 1e-9)) << "the sweep keeps its pose";
  // A sweep mark p has its partner at offset * p. With the sweep still, the volume must move by
  // the inverse, which brings the partner to inverse * offset * p = p.
  EXPECT_TRUE(matricesNear(pair.volume->matrix(0), knownOffset.inverse() * volumePose, 1e-9));
}

TEST_F(SweepPointCorrTest, WithoutPairsTheSweepGoesToTheCentreOfMass) {
  algorithm->compute();
  const Eigen::Vector3d centre = RegistrationInitAlgorithm::centerOfMass(*pair.volume->get(-1));
  EXPECT_TRUE(matricesNear(pair.sweep->matrix(), Velkaron::Test::translationMatrix(centre.x(), centre.y(), centre.z())));
}

TEST(SweepPointCorrAbdominalTest, WithoutPairsAnAbdominalSweepGoesToTheLiverCentre) {
  Testing::PhantomPair pair = Testing::makePhantomPair(true, 5);
  // The phantom has 120 x 100 x 80 voxels (300 / 2.5, 250 / 2.5, 200 / 2.5). The spacing is set
  // before the module is created, so that the volume has its abdominal extent by the time the
  // module sees it.
  pair.volume->mem(0)->setSpacing(Eigen::Vector3d(2.5, 2.5, 2.5), true);  // 300 x 250 x 200 mm
  const Eigen::Matrix4d volumePose = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 30));
  pair.volume->setMatrixToWorld(volumePose, 0);
  SweepPointCorrAlgorithm algorithm(*pair.sweep, *pair.volume, "");
  algorithm.compute();
  // The liver centre (-65, 0, 35) is counted in the volume's own coordinates. The volume's pose is
  // applied on the left, so the sweep takes over its rotation too, which a volume without a pose
  // would not show.
  EXPECT_TRUE(matricesNear(pair.sweep->matrix(), volumePose * Velkaron::Test::translationMatrix(-65, 0, 35), 1e-9));
}

TEST(SweepPointCorrNamesTest, TheSetNameFollowsWhatTheSweepHolds) {
  struct Case {
    std::string given, existing, expected;
  };
  // With no name given and nothing stored, the default name is used; a SweepInit3D set already on
  // the sweep is taken up if no name is given; a given name wins over the stored one.
  for (const Case& c : {Case{"", "", "SweepPointCorr"}, Case{"", "SweepInit3D", "SweepInit3D"},
                        Case{"Mine", "SweepInit3D", "Mine"}}) {
    Testing::PhantomPair pair = Testing::makePhantomPair(false, 3);
    if (!c.existing.empty())
      PointsOnImage::getOrCreate(*pair.sweep, c.existing);
    SweepPointCorrAlgorithm algorithm(*pair.sweep, *pair.volume, c.given);
    const auto* storage = pair.volume->components().get<PointsStorageComponent>();
    ASSERT_NE(storage, nullptr);
    EXPECT_TRUE(storage->contains(c.expected)) << c.expected;
    EXPECT_EQ(&algorithm.sweepPoints(), pair.sweep->components().get<PointsStorageComponent>()->get(c.expected));
  }
}

TEST(SweepPointCorrNamesTest, TheSweepsVolumePointsAreImportedAndPairsNamed) {
  Testing::PhantomPair pair = Testing::makePhantomPair(false, 3);
  PointsOnImage& us = PointsOnImage::getOrCreate(*pair.sweep, "SweepPointCorr");
  us.addImagePoint(Eigen::Vector3d(0, 0, 0), 0);
  us.addImagePoint(Eigen::Vector3d(1, 0, 0), 1);
  // Six numbers are two points, read as x, y, z in turn, so point 1 is (4, 5, 6). The constructor
  // imports them, so they have to be set before it runs.
  pair.sweep->properties().setParam("volumePoints", std::vector<double>{1, 2, 3, 4, 5, 6});
  SweepPointCorrAlgorithm algorithm(*pair.sweep, *pair.volume, "");
  ASSERT_EQ(algorithm.volumePoints().size(), 2u);
  EXPECT_TRUE(algorithm.volumePoints().worldPoint(1).isApprox(Eigen::Vector3d(4, 5, 6)));
  EXPECT_EQ(algorithm.correspondences().name(0), "Correspondence 1");
  EXPECT_EQ(algorithm.correspondences().name(1), "Correspondence 2");
}

TEST_F(SweepPointCorrTest, KeysRoundTripAndOlderFlatKeysAreRead) {
  addPairs();
  algorithm->correspondences().setName(2, "apex");
  algorithm->usIsMoving.setValue(false);
  Properties stored;
  algorithm->configuration(&stored);
  EXPECT_FALSE(stored.param<bool>("usIsMoving", true));
  ASSERT_NE(stored.subProperties("pointCorrespondences"), nullptr);
  ASSERT_NE(stored.subProperties("pointCorrespondences")->subProperties("usPoints"), nullptr);

  // A second phantom, because the point sets stay on the sweep and the volume: a reader on the
  // first pair would find the four marks without reading a key.
  Testing::PhantomPair other = Testing::makePhantomPair();
  SweepPointCorrAlgorithm reader(*other.sweep, *other.volume, "");
  reader.configure(&stored);
  EXPECT_FALSE(reader.usIsMoving);
  ASSERT_EQ(reader.correspondences().size(), 4u);
  EXPECT_EQ(reader.correspondences().name(2), "apex") << "stored names stay";
  EXPECT_EQ(reader.correspondences().numSelected(), 4u);

  // The older flat keys: as many sweep points as frames are given, pairs named by order.
  Properties flat;
  // Nine numbers would be three points, but only two frames follow, so the third point (2, 2, 0)
  // is dropped.
  flat.setParam("sweepCoords", std::vector<double>{0, 0, 0, 1, 1, 0, 2, 2, 0});
  flat.setParam("sweepFrames", std::vector<int>{2, 4});
  flat.setParam("volumePoints", std::vector<double>{5, 5, 5, 6, 6, 6});
  Testing::PhantomPair old = Testing::makePhantomPair();
  SweepPointCorrAlgorithm legacy(*old.sweep, *old.volume, "");
  legacy.configure(&flat);
  EXPECT_EQ(legacy.sweepPoints().size(), 2u);
  EXPECT_EQ(legacy.sweepPoints().imagePoint(1).frame, 4);
  ASSERT_EQ(legacy.correspondences().size(), 2u);
  EXPECT_EQ(legacy.correspondences().name(1), "Correspondence 2");
  EXPECT_EQ(legacy.correspondences().numSelected(), 2u);
}

TEST_F(SweepPointCorrTest, HostileFlatKeysAreRefusedWithAMessage) {
  Properties flat;
  // Six numbers for two frames, so the count is right and only the nan is wrong. The whole key is
  // refused: the second point (1, 1, 0) is not kept either.
  flat.setParamText("sweepCoords", "0 0 nan 1 1 0");
  flat.setParamText("sweepFrames", "0 1");
  flat.setParamText("volumePoints", "1 2 3 4");  // not three per point
  Properties frames;
  frames.setParam("sweepCoords", std::vector<double>{0, 0, 0});
  frames.setParam("sweepFrames", std::vector<int>{99999});
  Log::Capture capture;
  algorithm->configure(&flat);
  algorithm->configure(&frames);
  EXPECT_TRUE(algorithm->sweepPoints().empty());
  EXPECT_TRUE(algorithm->volumePoints().empty());
  EXPECT_TRUE(capture.contains("Ignoring \"sweepCoords\""));
  EXPECT_TRUE(capture.contains("Ignoring \"volumePoints\""));
  EXPECT_TRUE(capture.contains("the sweep has no frame 99999"));
}

TEST_F(SweepPointCorrTest, PerLandmarkRangesGrowWithZerosAndRefuseBadInput) {
  // Setting index 5 on an empty list makes six entries, with zeros at 0 to 4. Index 6 lies behind
  // the end and also reads as 0, the value that stands for no range of its own.
  algorithm->setPerLandmarkRange(5, 2.0);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(algorithm->perLandmarkRange(i), 0.0);
  EXPECT_EQ(algorithm->perLandmarkRange(5), 2.0);
  EXPECT_EQ(algorithm->perLandmarkRange(6), 0.0);
  Log::Capture capture;
  algorithm->setPerLandmarkRange(-1, 3.0);
  algorithm->setPerLandmarkRange(1, -3.0);
  EXPECT_EQ(algorithm->perLandmarkRange(1), 0.0);
  EXPECT_EQ(capture.count(Log::Warning, SweepPointCorrAlgorithm::logCategory,
                          "Could not set range for landmark -1, invalid index"), 1u);
  EXPECT_EQ(capture.count(Log::Warning, SweepPointCorrAlgorithm::logCategory, "Negative landmark range provided, ignoring"),
            1u);

  addPairs(Velkaron::Test::translationMatrix(0, 0, 4));  // every landmark 4 mm off
  bool exceeds = true;
  EXPECT_NEAR(algorithm->landmarkError(1, &exceeds), 4.0, 1e-9);
  EXPECT_FALSE(exceeds) << "the default range 10 applies where none is set";
  EXPECT_EQ(algorithm->landmarkError(5, &exceeds), 0.0) << "no landmark 5";
  EXPECT_FALSE(exceeds);
  algorithm->setPerLandmarkRange(1, 2.0);
  algorithm->landmarkError(1, &exceeds);
  EXPECT_TRUE(exceeds);
  // Index -1 is accepted here, unlike in setPerLandmarkRange(): it gives 4, where the missing
  // landmark 5 gave 0.
  EXPECT_NEAR(algorithm->landmarkError(-1), 4.0, 1e-9);
}

TEST_F(SweepPointCorrTest, TheErrorFunctionFace) {
  std::vector<double> errors;
  algorithm->evaluateError(errors);
  EXPECT_EQ(errors, std::vector<double>{0.0}) << "no correspondence";
  EXPECT_EQ(algorithm->penalize(-0.5, {}), -0.5);

  addPairs(Velkaron::Test::translationMatrix(0, 0, 20));  // 20 mm off, twice the range
  // The value is scaled by range over distance: 0.8 * 10 / 20 = 0.4.
  EXPECT_NEAR(algorithm->penalize(0.8, {}), 0.4, 1e-12);
  // The evaluation is pending: moving the landmarks does not change what comes next.
  algorithm->volumePoints().setWorldPoint(Eigen::Vector3d(0, 0, 500), 0, false);
  // penalize() has kept the errors it computed; this call hands out those 20 mm and uses them up.
  // The second call then measures landmark 0 at its new place.
  algorithm->evaluateError(errors);
  EXPECT_NEAR(errors.at(0), 20.0, 1e-9);
  algorithm->evaluateError(errors);
  EXPECT_GT(errors.at(0), 20.0) << "evaluated afresh once the pending errors were handed out";
  EXPECT_EQ(algorithm->lastErrors(), errors);
}

// The link is held at both ends, by the registration as its penalty and by the module as its
// registration. Several ways of ending it are tried, and the other end must follow each time:
// attaching elsewhere, detaching, destroying either side, and replacing the penalty.
TEST_F(SweepPointCorrTest, AttachingNeverLeavesARegistrationPointingAtAGoneModule) {
  PenalisedRegistration first, second;
  algorithm->setRegistrationAlgorithm(&first);
  EXPECT_EQ(first.penalty(), algorithm.get());
  EXPECT_EQ(algorithm->registrationAlgorithm(), &first);
  algorithm->setRegistrationAlgorithm(&second);
  EXPECT_EQ(first.penalty(), nullptr) << "the registration it left";
  EXPECT_EQ(second.penalty(), algorithm.get());
  algorithm->setRegistrationAlgorithm(nullptr);
  EXPECT_EQ(second.penalty(), nullptr) << "detaching clears the registration's penalty";
  algorithm->setRegistrationAlgorithm(&second);
  algorithm.reset();
  EXPECT_EQ(second.penalty(), nullptr) << "a destroyed module";

  auto module = std::make_unique<SweepPointCorrAlgorithm>(*pair.sweep, *pair.volume, "");
  {
    PenalisedRegistration shortLived;
    module->setRegistrationAlgorithm(&shortLived);
  }
  EXPECT_EQ(module->registrationAlgorithm(), nullptr) << "a registration that is gone";
  module->setRegistrationAlgorithm(nullptr);  // touches nothing of it
  PenalisedRegistration plain;
  PenalisedRegistration* other = &plain;
  module->setRegistrationAlgorithm(other);
  other->setPenalty(nullptr);  // a panel gave the registration another penalty
  EXPECT_EQ(module->registrationAlgorithm(), nullptr);
}

TEST_F(SweepPointCorrTest, ResidualAndCollinearity) {
  struct Case {
    std::string name;
    std::vector<Eigen::Vector3d> sweepPositions;  // on frames 1, 2, 3, ...
    int collinearity;                             // -1: above 0
  };
  for (const Case& c : {Case{"OnePoint", {{0, 0, 0}}, 0}, Case{"OneSpot", {{3, 3, 0}, {3, 3, 0}}, 0},
                        Case{"OnALine", {{0, -20, 0}, {0, -10, 0}, {0, 0, 0}}, -1},
                        Case{"Triangle", {{-15, -20, 0}, {15, -20, 0}, {0, 25, 0}}, -1}}) {
    Testing::PhantomPair local = Testing::makePhantomPair();
    SweepPointCorrAlgorithm module(*local.sweep, *local.volume, "");
    for (size_t i = 0; i < c.sweepPositions.size(); ++i) {
      module.sweepPoints().setSelected(module.sweepPoints().addImagePoint(c.sweepPositions[i], 5), true);
      // The volume's point sits at the very place of the sweep's, so the residual is 0 in every
      // case and the collinearity alone can tell the cases apart.
      module.volumePoints().setSelected(module.volumePoints().addWorldPoint(module.sweepPoints().worldPoint(i)), true);
    }
    double residual = -1.0;
    int collinearity = -1;
    SweepPointCorrAlgorithm::pointCorrResidual(module.correspondences(), residual, collinearity);
    EXPECT_NEAR(residual, 0.0, 1e-9) << c.name;
    // Three points off one line fix the rotation. A single point, two coinciding ones and three in
    // a row leave it open, and all of these give 0.
    if (c.name == "Triangle")
      EXPECT_GT(collinearity, 10) << c.name;
    else
      EXPECT_EQ(collinearity, 0) << c.name;
  }
}

class SweepMotionSeed : public SweepPointCorrTest {
protected:
  SweepMotion motion{*pair.sweep};
  // Zero parameters are the unset state that computeSweepMotion() asks for; it refuses a motion
  // with the parameters 1 and 0, as the second test shows.
  SweepMotionSeed() { motion.setSweepMotion(0.0, 0.0, false); }
  // Two landmarks on frames 2 and 8, 6 mm apart in the frame; the volume's pair `spatial` apart
  // along z (and 6 mm in x).
  void addTwo(double zSpan) {
    algorithm->sweepPoints().addImagePoint(Eigen::Vector3d(0, 0, 0), 2);
    algorithm->sweepPoints().addImagePoint(Eigen::Vector3d(6, 0, 0), 8);
    algorithm->volumePoints().addWorldPoint(Eigen::Vector3d(0, 0, 0), false);
    algorithm->volumePoints().addWorldPoint(Eigen::Vector3d(6, 0, zSpan), false);
  }
  std::vector<double> parameters() const {
    std::vector<double> p;
    motion.parameters(p);
    return p;
  }
};

TEST_F(SweepMotionSeed, TheLandmarksTravelSetsTheShift) {
  // The volume's points are sqrt(6 * 6 + 8 * 8) = 10 mm apart and the sweep's marks 6 mm within
  // the frame, which leaves sqrt(100 - 36) = 8 mm of travel across the frames.
  addTwo(8.0);
  ASSERT_TRUE(algorithm->computeSweepMotion(&motion));
  // Travel 8 mm over 6 frames, so 8 * 10 / 6 over the sweep's 11 frames.
  EXPECT_NEAR(parameters().at(0), 8.0 * 10.0 / 6.0, 1e-9);
  EXPECT_EQ(parameters().at(1), 0.0);
}

TEST_F(SweepMotionSeed, RefusesWhatCannotBeSeededAndChangesNothing) {
  EXPECT_FALSE(algorithm->computeSweepMotion(nullptr));
  EXPECT_FALSE(algorithm->computeSweepMotion(&motion)) << "no landmarks";
  addTwo(-3.0);
  // The volume's pair is 6.7 mm apart, the frame's pair 6 mm: fine; make the frame's wider.
  algorithm->sweepPoints().setImagePoint(Eigen::Vector3d(20, 0, 0), 8, 1);
  // 6.7 squared less 20 squared is negative, so no travel along the sweep could explain the
  // distances and there is no real root to take.
  EXPECT_FALSE(algorithm->computeSweepMotion(&motion)) << "in-plane distance beyond the 3D one";
  EXPECT_EQ(parameters(), (std::vector<double>{0.0, 0.0}));
  // Both marks on frame 2 leave 0 frames between them, and travel per frame would be a division by
  // zero.
  algorithm->sweepPoints().setImagePoint(Eigen::Vector3d(6, 0, 0), 2, 1);
  EXPECT_FALSE(algorithm->computeSweepMotion(&motion)) << "both on one frame";
  algorithm->sweepPoints().setImagePoint(Eigen::Vector3d(6, 0, 0), 8, 1);
  motion.setParameters({1.0, 0.0});
  EXPECT_FALSE(algorithm->computeSweepMotion(&motion)) << "a motion already set";
  motion.setParameters({0.0, 0.0});
  motion.setAddMotion(true);
  EXPECT_FALSE(algorithm->computeSweepMotion(&motion)) << "an added motion";
  motion.setAddMotion(false);
  motion.setSweepMotion(0.0, 0.0, false);  // switching the added motion drops the model
  ASSERT_TRUE(algorithm->computeSweepMotion(&motion));
  // The travel is sqrt(45 - 36) = 3 mm. A root carries no direction, so the sign has to come from
  // the order of the volume's points along z.
  EXPECT_LT(parameters().at(0), 0.0) << "the volume's pair runs towards -z";
  EXPECT_TRUE(std::isfinite(parameters().at(0)));
}

}  // namespace SweepPointCorrAlgorithmTestFile
}  // namespace Velkaron::US
