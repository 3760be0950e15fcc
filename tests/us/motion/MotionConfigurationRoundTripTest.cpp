/*
 * Checks that a motion model written to properties and read back gives exactly the same motion,
 * for seven kinds of model. Each kind first gets a motion of its own, whose result is the expected
 * value. The configuration then takes two ways: through XML text into a fresh model, and as a
 * block of a composed model that is itself written and read again. State that the test does not
 * take from the configuration, such as gating phases and the piecewise selection, is set on each
 * copy by hand.
 */
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/GatingMetadata.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "us/motion/ComposedMotionModel.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/KeyframeMotionModel.h"
#include "us/motion/MotionTrajectoryModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Velkaron::US {
namespace {

// The gating phases in the test are listed one per frame, so their number has to change along with
// this one.
constexpr int kRoundTripFrames = 12;

// Gives a model of each kind a motion of its own: every parameter differs from its default.
void giveAMotion(MotionTrajectoryModel& model) {
  const std::vector<Eigen::Matrix4d> poses = MotionTest::bentSweepPoses(kRoundTripFrames);
  const std::string name = model.name();
  if (name == "SimpleMotion" || name == "GatingMotion") {
    model.setParameters({1, -2, 3, 4, -5, 6});
    // The cast works for both names because the gating model is also a SimpleMotionModel.
    dynamic_cast<SimpleMotionModel&>(model).setDistributeSymmetrically(false);
    if (name == "GatingMotion")
      dynamic_cast<GatingMotionModel&>(model).setGatingConfig({0.4, 0.3, 0.1});
  } else if (name == "ParametricMotion") {
    dynamic_cast<ParametricMotionModel&>(model).setNumberOfControlPoints(3, true);
    model.fitMatrices(poses);
  } else if (name == "EveryFrame") {
    model.fitMatrices(poses);
  } else if (name == "PiecewiseMotion") {
    auto& piecewise = dynamic_cast<PiecewiseMotionModel&>(model);
    // Selection, fit and exposing all parameters follow in this order, and sameStartingPoint
    // repeats the same three steps on the copies. Keep both in step, or the written parameters no
    // longer match the control points that receive them.
    piecewise.setSelection(Selection::fromAll(kRoundTripFrames));
    model.fitMatrices(poses);
    piecewise.setExposeAllParameters(true);
  } else if (name == "KeyframeMotion") {
    auto& keyframes = dynamic_cast<KeyframeMotionModel&>(model);
    keyframes.addKeyframe(2, poses[2]);
    keyframes.addKeyframe(9, poses[9]);
  } else if (name == "ComposedMotion") {
    Properties p;
    p.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{0, 0, 3, 0, 10, 0});
    p.addSubProperties("KeyframeMotion");
    model.configure(&p);
    // The keyframe is added after configure because the sub-model does not exist earlier. Using
    // pose 7 at frame 4 keeps it distinct from the pose of that frame in the sweep.
    dynamic_cast<KeyframeMotionModel&>(*dynamic_cast<ComposedMotionModel&>(model).model(1)).addKeyframe(4, poses[7]);
  }
  if (name != "KeyframeMotion" && name != "ComposedMotion" && name != "PiecewiseMotion")
    model.setRelativeShiftMatrix(Pose::eulerToMat(Eigen::Vector3d(0, 30, 0), Eigen::Vector3d(0, 0, 20)));
}

class MotionConfigurationRoundTripTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MotionConfigurationRoundTripTest, GivesTheSameMotion) {
  const GatingMetadata gating(std::vector<double>{0, 0.05, 0.1, 0.2, 0.3, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.98});
  std::unique_ptr<MotionTrajectoryModel> original = MotionTrajectoryModel::create(GetParam(), kRoundTripFrames);
  ASSERT_NE(original, nullptr);
  giveAMotion(*original);
  // Piecewise control points live only as parameters: a fresh model needs its fit first.
  auto sameStartingPoint = [&](MotionTrajectoryModel& model) {
    if (auto* g = dynamic_cast<GatingMotionModel*>(&model))
      g->setGatingData(&gating);
    if (auto* piecewise = dynamic_cast<PiecewiseMotionModel*>(&model)) {
      piecewise->setSelection(Selection::fromAll(kRoundTripFrames));
      // Fitting to identity poses creates the control points but not the expected motion, so a
      // match can only come from the values read afterwards.
      model.fitMatrices(std::vector<Eigen::Matrix4d>(kRoundTripFrames, Eigen::Matrix4d::Identity()));
      piecewise->setExposeAllParameters(true);
    }
  };
  if (auto* g = dynamic_cast<GatingMotionModel*>(original.get()))
    g->setGatingData(&gating);
  const std::vector<Eigen::Matrix4d> expected = original->defineMotion();

  // Alone, through an XML file's text, and as a block of a composed model.
  Properties alone;
  original->configuration(&alone);
  const std::unique_ptr<Properties> fromXml = PropertiesXml::fromXml(PropertiesXml::toXml(alone));
  std::unique_ptr<MotionTrajectoryModel> copy = MotionTrajectoryModel::create(GetParam(), kRoundTripFrames);
  // This has to come before configure, since the fit inside would overwrite the values just read.
  sameStartingPoint(*copy);
  copy->configure(fromXml.get());
  // Compared without a tolerance, so the XML text must keep each number exactly.
  EXPECT_EQ(copy->defineMotion(), expected);

  Properties chain;
  original->configuration(chain.addSubProperties(original->name()));
  ComposedMotionModel composed(kRoundTripFrames);
  // The first configure only serves to create the sub-model, which sameStartingPoint can then
  // prepare. As that may replace its parameters, the second call reads the same block again; it
  // adds no further model.
  composed.configure(&chain);
  ASSERT_EQ(composed.numberOfModels(), 1);
  sameStartingPoint(*composed.model(0));
  composed.configure(&chain);
  Properties written;
  composed.configuration(&written);
  ComposedMotionModel again(kRoundTripFrames);
  again.configure(&written);
  sameStartingPoint(*again.model(0));
  again.configure(&written);
  // A chain of one sub-model moves exactly like that sub-model alone, so the motion of the
  // original is still the expected value after two passes.
  EXPECT_EQ(again.defineMotion(), expected);
}

// The strings serve as names for create and as test names. A new kind also needs a branch in
// giveAMotion, or it would be tested with little more than its default motion.
INSTANTIATE_TEST_SUITE_P(Kinds, MotionConfigurationRoundTripTest,
                         ::testing::Values("SimpleMotion", "ParametricMotion", "EveryFrame", "PiecewiseMotion",
                                           "ComposedMotion", "KeyframeMotion", "GatingMotion"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace Velkaron::US
