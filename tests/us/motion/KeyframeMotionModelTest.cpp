/*
 * Checks a motion model that is defined by poses at single frames: it interpolates between
 * neighboring keyframes and holds the first and last pose outside them. The six parameters are an
 * offset at the focus frame, which shows in the motion at once but enters the stored keyframe only
 * through applyFocus. Keyframes are read from and written to "Keyframe" blocks, and fitting is not
 * supported.
 */
#include "us/motion/KeyframeMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

using Velkaron::Test::matricesNear;

const Eigen::Matrix4d kKeyA = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(5, 10, 15));
const Eigen::Matrix4d kKeyB = Pose::eulerToMat(Eigen::Vector3d(11, -2, 8), Eigen::Vector3d(-5, 20, 40));

// A fraction of 0 gives a, 1 gives b. The expected poses use the same convention as the model,
// since another one would take a different path between the keys.
Eigen::Matrix4d betweenKeys(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double t) {
  return Pose::interpolate(Pose::TransformationConvention::SecondToFirst, a, b, t);
}

struct KeyframeCase {
  std::string name;
  int frames;
  // The first key has to be kKeyA, because the test measures the fractions from it.
  std::vector<std::pair<int, Eigen::Matrix4d>> keys;
  // Per frame: the fraction from A to B.
  std::vector<double> fractions;
};

void PrintTo(const KeyframeCase& c, std::ostream* os) { *os << c.name; }

class KeyframeMotionTest : public ::testing::TestWithParam<KeyframeCase> {};

TEST_P(KeyframeMotionTest, HoldsAndInterpolatesTheKeyframes) {
  const KeyframeCase& c = GetParam();
  KeyframeMotionModel model(c.frames);
  for (const auto& [frame, matrix] : c.keys)
    model.addKeyframe(frame, matrix);
  const std::vector<Eigen::Matrix4d> motion = model.defineMotion();
  ASSERT_EQ(motion.size(), c.fractions.size());
  // The last key listed is the far end of the interpolation. With one key, or two equal ones, it
  // is kKeyA itself, and the fractions are all 0.
  const Eigen::Matrix4d b = c.keys.back().second;
  for (size_t i = 0; i < motion.size(); ++i)
    EXPECT_TRUE(matricesNear(motion[i], betweenKeys(kKeyA, b, c.fractions[i]), 1e-12)) << "frame " << i;
}

// In TwoAndSix, frame 3 lies at (3 - 2) / (6 - 2) = 0.25; frames 0 and 1 hold A, frames 7 to 9
// hold B. In LastFrame the second key sits on the last index 4, so nothing is held after it. A key
// at -100 lies outside the sweep and still sets the pose of all three frames.
INSTANTIATE_TEST_SUITE_P(
    Keyframes, KeyframeMotionTest,
    ::testing::Values(KeyframeCase{"OneKeyframe", 8, {{3, kKeyA}}, {0, 0, 0, 0, 0, 0, 0, 0}},
                      KeyframeCase{"TwoAndSix", 10, {{2, kKeyA}, {6, kKeyB}}, {0, 0, 0, 0.25, 0.5, 0.75, 1, 1, 1, 1}},
                      KeyframeCase{"LastFrame", 5, {{1, kKeyA}, {4, kKeyB}}, {0, 0, 1.0 / 3, 2.0 / 3, 1}},
                      KeyframeCase{"SamePose", 6, {{0, kKeyA}, {5, kKeyA}}, {0, 0, 0, 0, 0, 0}},
                      KeyframeCase{"BeforeTheSweep", 3, {{-100, kKeyA}}, {0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(KeyframeMotionModelTest, FocusOffsetActsOnItsKeyframeUntilApplied) {
  KeyframeMotionModel model(10);
  model.addKeyframe(2, kKeyA);
  model.addKeyframe(6, kKeyB);
  model.setFocus(6);
  model.setParameters({0, 0, 5, 0, 0, 0});
  // The offset is multiplied on the right, so 5 is a shift along the z axis of the keyframe, not
  // of the world.
  const Eigen::Matrix4d moved = kKeyB * Velkaron::Test::translationMatrix(0, 0, 5);
  EXPECT_TRUE(matricesNear(model.defineMotion()[6], moved, 1e-12));
  EXPECT_TRUE(matricesNear(model.keyframeMatrix(6), kKeyB, 0.5e-15));
  model.applyFocus();
  EXPECT_TRUE(matricesNear(model.keyframeMatrix(6), moved, 1e-12));
  // Applying moves the offset into the keyframe and sets the parameters back to 0; otherwise the
  // motion checked next would contain the shift twice.
  EXPECT_EQ(model.parameters(), std::vector<double>(6, 0.0));
  EXPECT_TRUE(matricesNear(model.defineMotion()[6], moved, 1e-12));

  model.setParameters({1, 2, 3, 4, 5, 6});
  // Moving the focus discards an offset that was not applied, so it cannot jump to another
  // keyframe.
  model.setFocus(2);
  EXPECT_EQ(model.parameters(), std::vector<double>(6, 0.0));
  // Without a keyframe at the focus nothing changes.
  model.setFocus(4);
  model.setParameters({1, 0, 0, 0, 0, 0});
  model.applyFocus();
  // Applying at frame 4 neither creates a keyframe there nor clears the offset.
  EXPECT_EQ(model.keyframes(), (std::vector<int>{2, 6}));
  EXPECT_EQ(model.parameters(), (std::vector<double>{1, 0, 0, 0, 0, 0}));
}

TEST(KeyframeMotionModelTest, KeyframesAreEditedAndReadAsBlocks) {
  KeyframeMotionModel model(10);
  model.addKeyframe(1, kKeyA);
  Properties p;
  for (const auto& [frame, matrix] : {std::pair{4, kKeyA}, std::pair{8, kKeyB}}) {
    Properties* block = p.addSubProperties("Keyframe");
    block->setParam("frame", frame);
    block->setParam("matrix", matrix);
  }
  p.addSubProperties("Keyframe")->setParam("frame", 9);  // no matrix: skipped
  model.configure(&p);
  // Reading blocks adds to the keyframes already present: frame 1 stays, and the list is sorted by
  // frame.
  EXPECT_EQ(model.keyframes(), (std::vector<int>{1, 4, 8}));
  EXPECT_TRUE(model.isKeyframe(8));
  EXPECT_EQ(model.keyframeMatrix(8), kKeyB);
  model.removeKeyframe(4);
  // Frame 5 is no keyframe, so removing it has no effect, and asking for its matrix below gives
  // identity.
  model.removeKeyframe(5);
  EXPECT_EQ(model.keyframes(), (std::vector<int>{1, 8}));
  EXPECT_EQ(model.keyframeMatrix(5), Eigen::Matrix4d::Identity());

  Properties written;
  model.configuration(&written);
  // Keyframes are written only as blocks, two after the removal, with no parameters beside them.
  EXPECT_EQ(written.paramCount(), 0u);
  ASSERT_EQ(written.subPropertiesAll("Keyframe").size(), 2u);
  EXPECT_EQ(written.subPropertiesAll("Keyframe")[1]->param<int>("frame"), 8);

  Log::Capture log;
  EXPECT_EQ(model.fitMatrices({kKeyA}), Eigen::Matrix4d::Identity());
  EXPECT_EQ(log.count(Log::Warning, "", "KeyframeMotionModel::fitMatrices() is not implemented"), 1u);
}

}  // namespace
}  // namespace Velkaron::US
