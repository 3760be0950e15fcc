/*
 * Recovers a known sweep motion by minimising an image cost, for two motion models and two search
 * methods. Each case draws the frames at the true poses, puts the tracking back to the start
 * parameters and lets the optimiser look for the difference. SweepOptimization holds the start as
 * its reference, so the search vector contains offsets and begins at zero. The result is judged by
 * the poses left in the sweep, not by the vector found.
 */
#include "sdk/core/Log.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/OptimizerNL.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "tests/us/motion/PhantomRecoveryTestSupport.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepOptimization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

constexpr int kRecoveryFrames = 16;

using MotionTest::PhantomDifferenceCost;

struct RecoveryCase {
  std::string name;
  // Runs before the start parameters are read, because the model decides how many there are and
  // trueParameters must have the same count.
  std::function<void(SweepMotion&)> selectModel;
  std::vector<double> trueParameters;
  /// The library's method: 34 local BOBYQA, 0 the global DIRECT search within +-6.
  int algorithm = 34;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class SweepMotionRecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(SweepMotionRecoveryTest, FindsTheMotion) {
  const RecoveryCase& c = GetParam();
  auto sweep = MotionTest::straightPhantomSweep(kRecoveryFrames);
  SweepMotion motion(*sweep);
  motion.setReplace(1.0, -1.0);
  c.selectModel(motion);
  std::vector<double> start;
  motion.parameters(start);
  ASSERT_EQ(start.size(), c.trueParameters.size());

  // Frames drawn at the true motion; the tracking then reports the start motion.
  motion.setParameters(c.trueParameters);
  const std::vector<Eigen::Matrix4d> truePoses = MotionTest::currentPoses(*sweep);
  MotionTest::drawPhantomAtPoses(*sweep, truePoses);
  motion.setParameters(start);
  const std::vector<Eigen::Matrix4d> offPoses = MotionTest::currentPoses(*sweep);
  // The start has to be clearly wrong, or the 0.1 mm check at the end could pass without any
  // search.
  ASSERT_GT(MotionTest::largestDistance(truePoses, offPoses).millimetres, 1.0);

  SweepOptimization state(sweep.get());
  state.setMotion(&motion);
  // The motion is set first because its parameters belong to the reference. The tracking is
  // already back at the start here; a reference taken at the true motion would make the zero
  // vector the solution.
  state.defineReferenceState();
  PhantomDifferenceCost cost(*sweep, state);
  OptimizerNL optimizer(static_cast<int>(start.size()), c.algorithm, &cost);
  optimizer.setTolerance(1e-4);
  optimizer.setStepSize(0.5);
  optimizer.setMaxEval(c.algorithm == 0 ? 4000 : 2000);
  // The offsets looked for in the global case, 3 and 4 from a start at 0 and 0, lie inside these
  // bounds.
  if (c.algorithm == 0)
    optimizer.setBounds(6.0);
  std::vector<double> x(start.size(), 0.0);
  optimizer.optimize(x);

  const MotionTest::PoseDistance d = MotionTest::largestDistance(truePoses, MotionTest::currentPoses(*sweep));
  EXPECT_LT(d.millimetres, 0.1) << "after " << optimizer.numberOfEvaluations() << " evaluations";
  EXPECT_LT(d.degrees, 0.1);
  RecordProperty("evaluations", optimizer.numberOfEvaluations());
}

INSTANTIATE_TEST_SUITE_P(
    Models, SweepMotionRecoveryTest,
    ::testing::Values(
        RecoveryCase{"ShiftRotationBobyqa", [](SweepMotion& m) { m.setSweepMotion(0.0, 0.0, true); }, {3.0, 4.0}},
        RecoveryCase{"ShiftRotationDirect", [](SweepMotion& m) { m.setSweepMotion(0.0, 0.0, true); },
                     {3.0, 4.0}, 0},
        RecoveryCase{"SixValueDriftBobyqa", [](SweepMotion& m) { m.setRigidMotion(true); },
                     {0.8, -0.5, 1.0, 1.0, -0.8, 1.2}}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Velkaron::US
