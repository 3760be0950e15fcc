/*
 * Checks what motion models share: how rigidMotion spreads two end poses over a frame range, when
 * a relative shift is written to the configuration, and what the table of model kinds holds. Rigid
 * motion is compared with Pose::interpolate as the reference, first plainly and then seen through
 * a shift. The catalogue tests create each kind through its factory and ask for the table from two
 * threads.
 */
#include "us/motion/MotionTrajectoryModel.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "tests/support/TestHelpers.h"
#include "us/motion/SimpleMotionModel.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Velkaron::US {
namespace {

using Velkaron::Test::matricesNear;

// The ends differ in all three shifts and angles, so blending only part of the pose would fail at
// the frames between.
const Eigen::Matrix4d kRigidStart = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, 0, -5));
const Eigen::Matrix4d kRigidEnd = Pose::eulerToMat(Eigen::Vector3d(9, -4, 7), Eigen::Vector3d(-20, 15, 25));

Eigen::Matrix4d betweenRigidEnds(double t) {
  return Pose::interpolate(Pose::TransformationConvention::SecondToFirst, kRigidStart, kRigidEnd, t);
}

// One call of rigidMotion with the pose wanted at each frame. A last of -1 stands for the final
// frame, so five frames from 0 to -1 step by 1/4 and give 0, 25, 50, 75, 100.
struct RigidMotionCase {
  std::string name;
  int frames, first, last;
  // Per frame: -1 start, -2 end, otherwise the fraction times 100.
  std::vector<int> expected;
};

void PrintTo(const RigidMotionCase& c, std::ostream* os) { *os << c.name; }

class RigidMotionTest : public ::testing::TestWithParam<RigidMotionCase> {};

TEST_P(RigidMotionTest, HoldsEndsInterpolatesBetween) {
  const RigidMotionCase& c = GetParam();
  const SimpleMotionModel model(c.frames);
  const std::vector<Eigen::Matrix4d> motion = model.rigidMotion(kRigidStart, kRigidEnd, c.first, c.last);
  ASSERT_EQ(motion.size(), c.expected.size());
  for (size_t i = 0; i < motion.size(); ++i) {
    const int e = c.expected[i];
    const Eigen::Matrix4d expected = e == -1 ? kRigidStart : e == -2 ? kRigidEnd : betweenRigidEnds(e / 100.0);
    EXPECT_TRUE(matricesNear(motion[i], expected, 1e-12)) << "frame " << i;
  }
}

// Frames before first take the start even when they also lie after last: with first 3 and last 1,
// frame 2 keeps the start and frame 3 is the first to get the end.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RigidMotionTest,
    ::testing::Values(RigidMotionCase{"WholeSweepInQuarters", 5, 0, -1, {0, 25, 50, 75, 100}},
                      RigidMotionCase{"LastBeforeFirst", 6, 3, 1, {-1, -1, -1, -2, -2, -2}},
                      RigidMotionCase{"InnerRange", 6, 1, 3, {-1, 0, 50, 100, -2, -2}},
                      // One frame: first = last gives it the start, never 0/0.
                      RigidMotionCase{"OneFrameSweep", 1, 0, -1, {-1}},
                      RigidMotionCase{"FirstEqualsLast", 4, 2, 2, {-1, -1, -1, -2}},
                      RigidMotionCase{"NoFrames", 0, 0, -1, {}}),
    [](const auto& info) { return info.param.name; });

TEST(RigidMotionShiftTest, InterpolatesInTheShiftedFrame) {
  SimpleMotionModel model(3);
  const Eigen::Matrix4d shift = Pose::eulerToMat(Eigen::Vector3d(0, 50, 0), Eigen::Vector3d(0, 0, 90));
  model.setRelativeShiftMatrix(shift);
  const std::vector<Eigen::Matrix4d> motion = model.rigidMotion(kRigidStart, kRigidEnd, 0, -1);
  EXPECT_TRUE(matricesNear(motion[0], kRigidStart, 1e-12));
  EXPECT_TRUE(matricesNear(motion[2], kRigidEnd, 1e-12));
  // Both ends are taken out of the shift on the right, interpolated, and put back. At the end
  // frames shift.inverse() * shift cancels, so only a frame between them can show the effect of
  // the shift.
  const Eigen::Matrix4d middle = Pose::interpolate(Pose::TransformationConvention::SecondToFirst,
                                                   kRigidStart * shift.inverse(), kRigidEnd * shift.inverse(), 0.5) *
                                 shift;
  EXPECT_TRUE(matricesNear(motion[1], middle, 1e-12));
  // Makes sure that the chosen shift matters: were both middles equal, the check above would also
  // pass with the shift ignored.
  EXPECT_FALSE(matricesNear(motion[1], betweenRigidEnds(0.5), 1e-3));
}

struct ShiftWritingCase {
  std::string name;
  double offset;
  bool written;
};

void PrintTo(const ShiftWritingCase& c, std::ostream* os) { *os << c.name; }

class RelativeShiftConfigurationTest : public ::testing::TestWithParam<ShiftWritingCase> {};

TEST_P(RelativeShiftConfigurationTest, IsWrittenOnlyWhenItDiffersFromTheIdentity) {
  SimpleMotionModel model(4);
  Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
  // Moves only the y translation. 1e-7 still counts as the identity and 1e-5 does not, so the
  // tolerance lies between them.
  shift(1, 3) += GetParam().offset;
  model.setRelativeShiftMatrix(shift);
  Properties p;
  model.configuration(&p);
  EXPECT_TRUE(p.hasParam("parameters"));
  EXPECT_EQ(p.hasParam("relShift"), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Offsets, RelativeShiftConfigurationTest,
                         ::testing::Values(ShiftWritingCase{"Identity", 0.0, false}, ShiftWritingCase{"TenToMinus7", 1e-7, false},
                                           ShiftWritingCase{"TenToMinus5", 1e-5, true}),
                         [](const auto& info) { return info.param.name; });

TEST(MotionModelCatalogueTest, ListsEveryKindInOrderAndCreatesIt) {
  const std::vector<std::string> expected = {"SimpleMotion",  "ParametricMotion", "EveryFrame",  "PiecewiseMotion",
                                             "ComposedMotion", "KeyframeMotion",   "GatingMotion"};
  const MotionModelCatalogue& catalogue = MotionTrajectoryModel::supportedModels();
  EXPECT_EQ(&catalogue, &MotionTrajectoryModel::supportedModels());
  ASSERT_EQ(catalogue.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(catalogue[i].first, expected[i]);
    // The second half of an entry is a factory that takes the frame count.
    const std::unique_ptr<MotionTrajectoryModel> model = catalogue[i].second(10);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->name(), expected[i]);
    EXPECT_EQ(model->numFrames(), 10);
    EXPECT_EQ(model->defineMotion().size(), 10u) << expected[i];
  }
  EXPECT_EQ(MotionTrajectoryModel::create("NoSuchMotion", 10), nullptr);
}

TEST(MotionModelCatalogueTest, FirstCallsFromTwoThreadsShareOneTable) {
  // Run under the tsan preset this also shows the first build is free of races.
  const MotionModelCatalogue* seen[2] = {nullptr, nullptr};
  // Each thread writes its own element, so the test adds no race of its own; both are read only
  // after the joins.
  std::thread a([&] { seen[0] = &MotionTrajectoryModel::supportedModels(); });
  std::thread b([&] { seen[1] = &MotionTrajectoryModel::supportedModels(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->size(), 7u);
}

}  // namespace
}  // namespace Velkaron::US
