// Every penalty of the plug-in attached to every consumer that meets a score with it: a pose the
// penalty judges worse never scores better, whatever the score's direction and sign.
#include "sdk/core/Pose.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/Optimizer.h"
#include "sdk/reg/ParametricImageRegistration.h"
#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "sdk/reg/WorstScore.h"
#include "tests/support/PhantomPair.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

/// A cost that always gives the same score: only the penalty decides between poses.
class ConstantScore : public CostFunction {
public:
  explicit ConstantScore(double score) : m_score(score) {}
  double evaluate(int, const double*, double*) override { return m_score; }

private:
  double m_score;
};

/// An Optimizer's own weighing of a value, which the methods see.
class WeighingOptimizer : public Optimizer {
public:
  WeighingOptimizer(CostFunction* cost, bool minimise) : Optimizer(1, cost) { setMinimize(minimise); }
  double weighed(double value) const { return penalizedValue(value); }

protected:
  void runMethod(std::vector<double>&) override {}
};

/// A float volume of the phantom's values sampled on its own grid, textured, `sign` times; used
/// as ultrasound volume and as its own prediction map.
std::unique_ptr<SharedImageSet> phantomBlock(double sign) {
  auto image = std::make_unique<TypedImage<float>>(20, 18, 16);
  image->setSpacing(Eigen::Vector3d(2, 2, 2), true);
  const Eigen::Matrix4d pose = Pose::eulerToMat(Eigen::Vector3d(4, -20, 6), Eigen::Vector3d(0, 0, 0));
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 18; ++y)
      for (int x = 0; x < 20; ++x) {
        const Eigen::Vector3d p = image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
        const double value = Testing::PhantomPair::value((pose * p.homogeneous()).head<3>());
        // Texture the phantom does not have, so that no score is perfect.
        image->at(x, y, z) = static_cast<float>(sign * (value + 20.0 * std::sin(0.9 * x + 0.4 * y * z)));
      }
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setMatrix(pose);
  return set;
}

/// A penalty of the plug-in with a way to put the sweep where it judges well and where badly.
struct PenaltyCase {
  std::string name;
  ErrorFunction* penalty;
  std::function<void()> goodPose, worsePose;
};

/// A consumer: its score at the current state, with or without the penalty attached.
struct ConsumerCase {
  std::string name;
  std::function<void(ErrorFunction*)> attach;
  std::function<double()> score;
  ScoreDirection direction;
};

bool worse(double a, double b, ScoreDirection direction) {
  return direction == ScoreDirection::Maximised ? a < b : a > b;
}

TEST(PenaltyRuleTest, APoseThePenaltyJudgesWorseNeverScoresBetterInAnyConsumer) {
  Testing::PhantomPair pair = Testing::makePhantomPair();
  const Eigen::Matrix4d sweepAtRest = pair.sweep->registration();
  const auto moveSweep = [&](const Eigen::Matrix4d& motion) { pair.sweep->setRegistration(motion * sweepAtRest); };

  // Landmarks that agree with the sweep where it lies; 40 mm away they are beyond the range.
  SweepPointCorrAlgorithm landmarks(*pair.sweep, *pair.volume, "");
  for (const auto& [position, frame] : std::vector<std::pair<Eigen::Vector3d, int>>{
           {{-10, -20, 0}, 1}, {{12, -5, 0}, 4}, {{0, 15, 0}, 8}}) {
    PointsOnImage& us = landmarks.sweepPoints();
    const size_t i = us.addImagePoint(position, frame);
    us.setSelected(i, true);
    PointsOnImage& volume = landmarks.volumePoints();
    volume.setSelected(volume.addWorldPoint(us.worldPoint(i), true), true);
  }
  // The beam angle of the global initialisation, alone (range 45 degrees): a sweep whose beam
  // points along +y is within it, one turned by 90 degrees beyond.
  SweepGlobalInitAlgorithm globalInit(*pair.sweep, *pair.volume, nullptr);
  for (auto p : {SweepGlobalInitAlgorithm::LandmarkDistance, SweepGlobalInitAlgorithm::SkinDistance,
                 SweepGlobalInitAlgorithm::SkinAngle, SweepGlobalInitAlgorithm::PredictionMap})
    globalInit.setPenaltyEnabled(p, false);
  globalInit.setPenaltyEnabled(SweepGlobalInitAlgorithm::BeamAngle, true);
  const Eigen::Matrix3d rotationAtRest = pair.sweep->matrix().block<3, 3>(0, 0);
  const auto orientSweep = [&](const Eigen::Matrix3d& rotation) {
    Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
    turn.block<3, 3>(0, 0) = rotation * rotationAtRest.transpose();
    moveSweep(turn);
  };

  const std::vector<PenaltyCase> penalties{
      {"point correspondences", &landmarks, [&] { moveSweep(Eigen::Matrix4d::Identity()); },
       [&] { moveSweep(Pose::eulerToMat(Eigen::Vector3d(40, 0, 0), Eigen::Vector3d::Zero())); }},
      {"global initialisation", &globalInit, [&] { orientSweep(Eigen::Matrix3d::Identity()); },
       [&] { orientSweep(Pose::eulerToMat(Eigen::Vector3d(90, 0, 0))); }},
  };

  auto ultrasound = phantomBlock(1.0), inverted = phantomBlock(-1.0);
  std::vector<ConsumerCase> consumers;
  std::vector<std::unique_ptr<ConstantScore>> costs;
  std::vector<std::unique_ptr<WeighingOptimizer>> optimizers;
  for (const bool minimise : {true, false})
    for (const double score : {0.7, -0.3}) {
      costs.push_back(std::make_unique<ConstantScore>(score));
      optimizers.push_back(std::make_unique<WeighingOptimizer>(costs.back().get(), minimise));
      WeighingOptimizer* optimizer = optimizers.back().get();
      consumers.push_back({std::string("optimiser, ") + (minimise ? "minimising " : "maximising ") + std::to_string(score),
                           [optimizer](ErrorFunction* p) { optimizer->setPenalty(p); },
                           [optimizer, score] { return optimizer->weighed(score); },
                           minimise ? ScoreDirection::Minimised : ScoreDirection::Maximised});
    }
  RegistrationFromPredictionMapAlgorithm maps(ultrasound.get(), pair.volume.get(), ultrasound.get(), pair.volume.get());
  consumers.push_back({"prediction maps (a cost)", [&](ErrorFunction* p) { maps.setPenalty(p); },
                       [&] { return maps.evaluate(0, nullptr, nullptr); }, ScoreDirection::Minimised});
  std::vector<std::unique_ptr<ParametricImageRegistration>> registrations;
  for (SharedImageSet* moving : {ultrasound.get(), inverted.get()}) {
    registrations.push_back(std::make_unique<ParametricImageRegistration>(moving, pair.volume.get(), false));
    ParametricImageRegistration* registration = registrations.back().get();
    registration->similarityMeasure().mode = SimilarityMeasureWrapper::NCC;
    registration->similarityMeasure().useGPU = false;
    consumers.push_back({moving == inverted.get() ? "image registration, negative NCC" : "image registration, NCC",
                         [registration](ErrorFunction* p) { registration->setPenalty(p); },
                         [registration] { return registration->currentValue(); }, ScoreDirection::Maximised});
  }

  for (const PenaltyCase& penalty : penalties)
    for (const ConsumerCase& consumer : consumers) {
      SCOPED_TRACE(penalty.name + " on " + consumer.name);
      penalty.goodPose();
      ASSERT_EQ(penalty.penalty->factor(), 1.0) << "the good pose is within every range";
      consumer.attach(nullptr);
      const double unpenalised = consumer.score();
      consumer.attach(penalty.penalty);
      const double good = consumer.score();
      penalty.worsePose();
      ASSERT_LT(penalty.penalty->factor(), 1.0) << "the worse pose is beyond a range";
      const double penalised = consumer.score();
      // Parallel sums may differ in the last bits from one evaluation to the next.
      const double rounding = 1e-9 * std::max(1.0, std::abs(unpenalised));
      EXPECT_NEAR(good, unpenalised, rounding) << "within range the score stays as it is";
      EXPECT_TRUE(worse(penalised, good, consumer.direction))
          << "score " << penalised << " at the worse pose against " << good;
      consumer.attach(nullptr);
      EXPECT_NEAR(consumer.score(), unpenalised, rounding) << "the consumer's own score does not follow the sweep";
    }
  pair.sweep->setRegistration(sweepAtRest);
}

// The rule itself, for both directions and signs: the factor pushes the score towards worse,
// and a factor of 0 rules the pose out.
TEST(PenaltyRuleTest, TheFactorAppliesInTheScoresDirection) {
  const auto max = ScoreDirection::Maximised, min = ScoreDirection::Minimised;
  struct Case {
    double score, factor;
    ScoreDirection direction;
    double expected;
  };
  const Case cases[] = {
      {0.8, 0.5, max, 0.4},   {-0.4, 0.5, max, -0.8}, {0.8, 0.5, min, 1.6},
      {-0.4, 0.5, min, -0.2}, {0.8, 1.0, max, 0.8},   {0.8, 3.0, min, 0.8},
      {0.8, 0.0, max, -WorstScore::magnitude},      {0.8, -1.0, min, WorstScore::magnitude},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(ErrorFunction::applyFactor(c.score, c.factor, c.direction), c.expected)
        << c.score << " with factor " << c.factor;
}

}  // namespace
}  // namespace Velkaron::US
