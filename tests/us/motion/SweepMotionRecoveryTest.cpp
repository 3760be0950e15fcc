#include "sdk/core/Log.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/OptimizerNL.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "tests/us/sweep/SyntheticSweep.h"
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
constexpr int kRecoveryWidth = 32;
constexpr int kRecoveryHeight = 24;

/// A smooth intensity field that changes along every world axis, so that frames sense
/// in-plane and out-of-plane motion alike.
double recoveryPhantom(const Eigen::Vector3d& p) {
  return 128.0 + 55.0 * std::sin(0.21 * p.x() + 0.3) * std::cos(0.17 * p.y()) + 50.0 * std::sin(0.23 * p.z() + 0.07 * p.x());
}

Eigen::Vector3d recoveryPixelToWorld(const Eigen::Matrix4d& pose, int x, int y) {
  const Eigen::Vector4d image(x - (kRecoveryWidth - 1) / 2.0, y - (kRecoveryHeight - 1) / 2.0, 0.0, 1.0);
  return (pose * image).head<3>();
}

/// A straight sweep along z at 1 mm per frame, 1 mm pixels.
std::unique_ptr<UltrasoundSweep> straightRecoverySweep() {
  Testing::SyntheticSweepSpec spec;
  spec.width = kRecoveryWidth;
  spec.height = kRecoveryHeight;
  spec.spacing = Eigen::Vector2d(1.0, 1.0);
  for (int i = 0; i < kRecoveryFrames; ++i)
    spec.poses.push_back(Pose::eulerToMat(Eigen::Vector3d(0, 0, 1.0 * i), Eigen::Vector3d(90, 0, 0)));
  return Testing::makeSyntheticSweep(std::move(spec));
}

void drawPhantomAtCurrentPoses(UltrasoundSweep& sweep) {
  for (int i = 0; i < sweep.size(); ++i) {
    unsigned char* pixels = sweep.typed(i)->pointer();
    const Eigen::Matrix4d pose = sweep.matrix(i);
    for (int y = 0; y < kRecoveryHeight; ++y)
      for (int x = 0; x < kRecoveryWidth; ++x)
        pixels[y * kRecoveryWidth + x] = static_cast<unsigned char>(
            std::clamp(std::lround(recoveryPhantom(recoveryPixelToWorld(pose, x, y))), 0L, 255L));
  }
}

/// Squared difference of the frames and the phantom at the sweep's current poses, with the
/// motion parameters applied as offsets from the reference.
class PhantomDifferenceCost : public CostFunction {
public:
  PhantomDifferenceCost(UltrasoundSweep& sweep, SweepOptimization& state) : m_sweep(sweep), m_state(state) {}
  double evaluate(int n, const double* x, double*) override {
    m_state.applyMotionPars(n, x);
    double sum = 0.0;
    for (int i = 0; i < m_sweep.size(); ++i) {
      const unsigned char* pixels = m_sweep.typed(i)->pointer();
      const Eigen::Matrix4d pose = m_sweep.matrix(i);
      for (int y = 0; y < kRecoveryHeight; ++y)
        for (int x0 = 0; x0 < kRecoveryWidth; ++x0)
          sum += std::pow(pixels[y * kRecoveryWidth + x0] - recoveryPhantom(recoveryPixelToWorld(pose, x0, y)), 2);
    }
    return sum;
  }

private:
  UltrasoundSweep& m_sweep;
  SweepOptimization& m_state;
};

struct RecoveryCase {
  std::string name;
  std::function<void(SweepMotion&)> selectModel;
  std::vector<double> trueParameters;
  /// The library's method: 34 local BOBYQA, 0 the global DIRECT search within +-6.
  int algorithm = 34;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class SweepMotionRecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(SweepMotionRecoveryTest, FindsTheMotion) {
  const RecoveryCase& c = GetParam();
  auto sweep = straightRecoverySweep();
  SweepMotion motion(*sweep);
  motion.setReplace(1.0, -1.0);
  c.selectModel(motion);
  std::vector<double> start;
  motion.parameters(start);
  ASSERT_EQ(start.size(), c.trueParameters.size());

  // Frames drawn at the true motion; the tracking then reports the start motion.
  motion.setParameters(c.trueParameters);
  std::vector<Eigen::Matrix4d> truePoses;
  for (int i = 0; i < sweep->size(); ++i)
    truePoses.push_back(sweep->matrix(i));
  drawPhantomAtCurrentPoses(*sweep);
  motion.setParameters(start);
  std::vector<Eigen::Matrix4d> offPoses;
  for (int i = 0; i < sweep->size(); ++i)
    offPoses.push_back(sweep->matrix(i));
  ASSERT_GT(MotionTest::largestDistance(truePoses, offPoses).millimetres, 1.0);

  SweepOptimization state(sweep.get());
  state.setMotion(&motion);
  state.defineReferenceState();
  PhantomDifferenceCost cost(*sweep, state);
  OptimizerNL optimizer(static_cast<int>(start.size()), c.algorithm, &cost);
  optimizer.setTolerance(1e-4);
  optimizer.setStepSize(0.5);
  optimizer.setMaxEval(c.algorithm == 0 ? 4000 : 2000);
  if (c.algorithm == 0)
    optimizer.setBounds(6.0);
  std::vector<double> x(start.size(), 0.0);
  optimizer.optimize(x);

  std::vector<Eigen::Matrix4d> found;
  for (int i = 0; i < sweep->size(); ++i)
    found.push_back(sweep->matrix(i));
  const MotionTest::PoseDistance d = MotionTest::largestDistance(truePoses, found);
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
