#include "us/calibration/ConeCalibrationRansac.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/core/Random.h"
#include "tests/us/calibration/CalibrationTestSupport.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Cones;
using namespace Velkaron::US::Testing;

namespace {

/// Tips seen under a known calibration: each tip gets a random image position in the image
/// plane and a random raw pose that puts it on the world point asked for.
class MatchBuilder {
public:
  explicit MatchBuilder(uint64_t seed = 5) : m_random(seed) {}

  const Eigen::Matrix4d calibration = skewRigidMatrix(3.0);

  Tip tip(int sweep, const Eigen::Vector3d& world, double imageNoise = 0.0) {
    Tip t;
    t.sweepIndex = sweep;
    t.imagePosition = Eigen::Vector3d(uniform(-20, 20), uniform(0, 40), 0.0);
    const Eigen::Vector3d axis(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
    const Eigen::Matrix3d r = Eigen::AngleAxisd(uniform(-0.8, 0.8), axis.normalized()).toRotationMatrix();
    t.rawPose.setIdentity();
    t.rawPose.topLeftCorner<3, 3>() = r;
    t.rawPose.topRightCorner<3, 1>() = world - r * Math::transformPointAffine(calibration, t.imagePosition);
    t.worldPosition = world;
    // Marks the tip off its true place in the image, as a segmentation would.
    t.imagePosition += Eigen::Vector3d(uniform(-imageNoise, imageNoise), uniform(-imageNoise, imageNoise), 0.0);
    return t;
  }

  Eigen::Vector3d worldPoint() { return Eigen::Vector3d(uniform(-60, 60), uniform(-60, 60), uniform(-60, 60)); }

  /// `right` matches of one cone seen in two sweeps, then `wrong` matches of two different cones.
  Matches matches(int right, int wrong, double imageNoise = 0.0) {
    Matches m;
    for (int k = 0; k < right; ++k) {
      const Eigen::Vector3d world = worldPoint();
      m.add(tip(0, world, imageNoise), tip(1, world, imageNoise));
    }
    for (int k = 0; k < wrong; ++k)
      m.add(tip(0, worldPoint()), tip(1, worldPoint()));
    return m;
  }

  /// A match no calibration explains: one tip seen twice with the same rotation and image
  /// position, the second pose 20 mm away (its equations read 0 = 20 mm).
  static void addUnexplainable(Matches& m, const Tip& a) {
    Tip b = a;
    b.sweepIndex = 1;
    b.rawPose(0, 3) += 20.0;
    m.add(a, b);
  }

private:
  double uniform(double low, double high) { return m_random.getUniformReal(low, high); }
  Random::Generator m_random;
};

ConeCalibrationRansac::Settings settings(int iterations = 2000) {
  ConeCalibrationRansac::Settings s;
  s.iterations = iterations;
  return s;
}

double rotationDegrees(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  const Eigen::Matrix3d d = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  return Eigen::AngleAxisd(d).angle() * 180.0 / M_PI;
}

double translationMm(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm();
}

TEST(ConeRansac, FourExactMatchesGiveTheCalibrationThatJoinsEveryPair) {
  MatchBuilder builder;
  const Matches matches = builder.matches(4, 0);
  const auto candidates = ConeCalibrationRansac(settings(200)).estimate(matches);
  ASSERT_FALSE(candidates.empty());
  const EstimatedCalibration& best = candidates.front();
  EXPECT_EQ(best.ransacScore, 4.0);
  EXPECT_TRUE(best.matrix.isApprox(builder.calibration, 1e-9)) << best.matrix;
  EXPECT_TRUE((best.matrix.topLeftCorner<3, 3>().transpose() * best.matrix.topLeftCorner<3, 3>()).isIdentity(1e-12));
  for (size_t j = 0; j < matches.size(); ++j) {
    const Tip& a = matches.firstTips[j];
    const Tip& b = matches.secondTips[j];
    const Eigen::Vector3d wa = Math::transformPointAffine(a.rawPose * best.matrix, a.imagePosition);
    const Eigen::Vector3d wb = Math::transformPointAffine(b.rawPose * best.matrix, b.imagePosition);
    EXPECT_LT((wa - wb).norm(), 1e-6) << "match " << j;
  }
}

TEST(ConeRansac, HalfTheMatchesWrongStillRanksTheTruthFirst) {
  // Exact tips, and tips marked up to 0.3 mm off in the image.
  for (double noise : {0.0, 0.3}) {
    MatchBuilder builder(11);
    const Matches matches = builder.matches(12, 12, noise);
    const auto candidates = ConeCalibrationRansac(settings()).estimate(matches);
    ASSERT_FALSE(candidates.empty()) << "noise " << noise;
    const EstimatedCalibration& best = candidates.front();
    EXPECT_GE(best.ransacScore, 12.0);
    EXPECT_LT(translationMm(best.matrix, builder.calibration), noise > 0 ? 1.0 : 1e-6) << best.matrix;
    EXPECT_LT(rotationDegrees(best.matrix, builder.calibration), noise > 0 ? 1.0 : 1e-6);
    for (size_t k = 1; k < candidates.size(); ++k)
      EXPECT_LE(candidates[k].ransacScore, candidates[k - 1].ransacScore) << "best first";
  }
}

TEST(ConeRansac, TheSameMatchesGiveTheSameCandidates) {
  MatchBuilder builder(3);
  const Matches matches = builder.matches(6, 10);
  const auto first = ConeCalibrationRansac(settings(500)).estimate(matches);
  const auto second = ConeCalibrationRansac(settings(500)).estimate(matches);
  ASSERT_EQ(first.size(), second.size());
  ASSERT_FALSE(first.empty());
  for (size_t k = 0; k < first.size(); ++k) {
    EXPECT_EQ(first[k].matrix, second[k].matrix);
    EXPECT_EQ(first[k].ransacScore, second[k].ransacScore);
  }
}

// With three matches that the truth explains beside ones nothing explains, the best hypothesis
// has three inliers and is re-fitted on them; with two there is nothing to refine.
TEST(ConeRansac, ThreeInliersAreRefinedTwoAreTooFew) {
  for (int right : {3, 2}) {
    MatchBuilder builder(7);
    Matches matches = builder.matches(right, 0);
    for (int k = right; k < 4; ++k)
      MatchBuilder::addUnexplainable(matches, builder.tip(0, builder.worldPoint()));
    ConeCalibrationRansac::Settings s = settings(300);
    s.optimizationThreshold = 1000.0;
    Log::Capture log;
    const auto candidates = ConeCalibrationRansac(s).estimate(matches);
    const size_t refused = log.count(Log::Error, "UltrasoundConeCalibrationAlgorithm",
                                     "Can't run ransac refinement, not enough inliers");
    if (right == 3) {
      ASSERT_FALSE(candidates.empty());
      EXPECT_EQ(candidates.front().ransacScore, 3.0);
      EXPECT_TRUE(candidates.front().matrix.isApprox(builder.calibration, 1e-9));
      EXPECT_EQ(refused, 0u);
    } else {
      EXPECT_TRUE(candidates.empty());
      EXPECT_EQ(refused, 1u);
    }
  }
}

TEST(ConeRansac, HypothesesMustFitTheirOwnSample) {
  // Four matches, one of them pairing cones 30 mm apart: every sample holds all four.
  MatchBuilder builder(9);
  Matches matches = builder.matches(3, 0);
  const Eigen::Vector3d world = builder.worldPoint();
  matches.add(builder.tip(0, world), builder.tip(1, world + Eigen::Vector3d(30, 0, 0)));
  ConeCalibrationRansac::Settings s = settings(50);
  s.optimizationThreshold = 1.0;
  EXPECT_TRUE(ConeCalibrationRansac(s).estimate(matches).empty()) << "residual above the early-discard threshold";
  s.optimizationThreshold = 1000.0;
  EXPECT_FALSE(ConeCalibrationRansac(s).estimate(matches).empty());
}

TEST(ConeRansac, ArgumentErrorsGiveNoCandidates) {
  MatchBuilder builder;
  const Matches three = builder.matches(3, 0);
  const Matches eight = builder.matches(8, 0);
  ConeCalibrationRansac::Settings noneKept = settings();
  noneKept.keepBest = 0;
  const struct {
    const Matches* matches;
    ConeCalibrationRansac::Settings settings;
    const char* message;
  } cases[] = {{&three, settings(), "Got dataset size 3 < sample size 4"},
               {&eight, noneKept, "keepBest must be greater than zero, got 0"}};
  for (const auto& c : cases) {
    Log::Capture log;
    EXPECT_TRUE(ConeCalibrationRansac(c.settings).estimate(*c.matches).empty());
    EXPECT_EQ(log.count(Log::Error, "RANSAC", c.message), 1u) << c.message;
  }
  // The fit itself refuses fewer than three matches and leaves the model alone.
  Log::Capture log;
  EstimatedCalibration model;
  model.matrix(0, 3) = 5.0;
  EXPECT_FALSE(ConeCalibrationRansac::fit(eight, {0, 1}, model));
  EXPECT_EQ(model.matrix(0, 3), 5.0);
  EXPECT_TRUE(log.contains("Could not compute calibration with less than 3 indices"));
}

}  // namespace
