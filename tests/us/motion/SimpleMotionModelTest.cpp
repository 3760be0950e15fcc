/*
 * Checks how a SimpleMotionModel turns a short list of numbers into one rigid pose per frame, and
 * how it recovers such a list from given poses. The length of the list picks between the
 * shift-and-rotation form and the six-value form, and defineMotion() spreads the described motion
 * over the frame count given at construction. The spread is either centred on zero or starts at
 * the first frame, so the same parameters give different poses under the two settings.
 * fitMatrices() runs the other way: it returns a base pose and stores parameters whose motion,
 * applied to that base, meets the first and last input pose.
 */
#include "us/motion/SimpleMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/motion/MotionTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

using Velkaron::Test::matricesNear;

// values goes into setParameters, while stored and type are what the model must report afterwards.
// For a refused count, stored is the six zeros a new model holds, so {1, 2, 3, 4} leaves {0, 0, 0,
// 0, 0, 0}.
struct ParameterCountCase {
  std::string name;
  std::vector<double> values;
  std::vector<double> stored;
  SimpleMotionType type;
  bool warned;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct.
void PrintTo(const ParameterCountCase& c, std::ostream* os) { *os << c.name; }

class SimpleMotionParameterTest : public ::testing::TestWithParam<ParameterCountCase> {};

TEST_P(SimpleMotionParameterTest, CountChoosesTheFormOrIsRefused) {
  const ParameterCountCase& c = GetParam();
  SimpleMotionModel model(5);
  // The capture has to exist before setParameters runs, because the warning count below is read
  // from it.
  Log::Capture log;
  model.setParameters(c.values);
  EXPECT_EQ(model.parameters(), c.stored);
  EXPECT_EQ(model.motionType(), c.type);
  EXPECT_EQ(log.count(Log::Warning, "SimpleMotionModel",
                      std::to_string(c.values.size()) + " parameters were passed to setParameters; ignoring"),
            c.warned ? 1u : 0u);
}

// Seven values are accepted and kept whole, so parameters() can be longer than the six its form is
// named after.
INSTANTIATE_TEST_SUITE_P(
    Counts, SimpleMotionParameterTest,
    ::testing::Values(ParameterCountCase{"Four", {1, 2, 3, 4}, {0, 0, 0, 0, 0, 0}, SimpleMotionType::SixParameters, true},
                      ParameterCountCase{"Two", {1, 2}, {1, 2}, SimpleMotionType::ShiftRotation, false},
                      ParameterCountCase{"Seven", {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7},
                                         SimpleMotionType::SixParameters, false},
                      ParameterCountCase{"None", {}, {0, 0, 0, 0, 0, 0}, SimpleMotionType::SixParameters, true}),
    [](const auto& info) { return info.param.name; });

TEST(SimpleMotionModelTest, SwitchingTheFormConvertsShiftAndRotation) {
  SimpleMotionModel model(5);
  model.setParameters({1, 2, 3, 4, 5, 6});
  model.setMotionType(SimpleMotionType::ShiftRotation);
  // The shift is the third and the rotation the fourth of the six values, so {1, 2, 3, 4, 5, 6}
  // shrinks to {3, 4}.
  EXPECT_EQ(model.parameters(), (std::vector<double>{3, 4}));
  EXPECT_EQ(model.shift(), 3.0);
  EXPECT_EQ(model.rotation(), 4.0);
  model.setMotionType(SimpleMotionType::SixParameters);
  // The other four values were dropped by the first switch, so they come back as zeros and not as
  // 1, 2, 5 and 6.
  EXPECT_EQ(model.parameters(), (std::vector<double>{0, 0, 3, 4, 0, 0}));
  EXPECT_EQ(model.shift(), 3.0);
  EXPECT_EQ(model.rotation(), 4.0);
  // Both forms describe the same motion.
  SimpleMotionModel twoValues(5);
  twoValues.setParameters({3, 4});
  for (size_t i = 0; i < 5; ++i)
    EXPECT_TRUE(matricesNear(twoValues.defineMotion()[i], model.defineMotion()[i], 1e-12));
}

TEST(SimpleMotionModelTest, SymmetricMotionRunsFromMinusToPlusHalf) {
  SimpleMotionModel model(3);
  model.setParameters({0, 0, 10, 0, 0, 0});
  const std::vector<Eigen::Matrix4d> motion = model.defineMotion();
  ASSERT_EQ(motion.size(), 3u);
  // Three frames sit at the fractions -0.5, 0 and 0.5 of the motion, which turns a z value of 10
  // into -5, 0 and 5.
  const double expectedZ[] = {-5, 0, 5};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(matricesNear(motion[i], Velkaron::Test::translationMatrix(0, 0, expectedZ[i]), 1e-12)) << i;
  // The parameters stay as they are and just the fractions change, now running from 0 to 1.
  model.setDistributeSymmetrically(false);
  EXPECT_TRUE(matricesNear(model.defineMotion()[0], Eigen::Matrix4d::Identity(), 1e-12));
  EXPECT_TRUE(matricesNear(model.defineMotion()[2], Velkaron::Test::translationMatrix(0, 0, 10), 1e-12));
}

TEST(SimpleMotionModelTest, OneFrameSweepGetsTheStartPose) {
  SimpleMotionModel model(1);
  model.setParameters({0, 0, 10, 0, 0, 0});
  // A single frame has no span to divide, so it gets the start of the symmetric range, -0.5 * 10 =
  // -5, and not the middle.
  EXPECT_TRUE(matricesNear(model.defineMotion().at(0), Velkaron::Test::translationMatrix(0, 0, -5), 1e-12));
}

class SimpleMotionFitTest : public ::testing::TestWithParam<bool> {};

TEST_P(SimpleMotionFitTest, FittedMotionOnTheBasePoseGivesBackFirstAndLast) {
  const std::vector<Eigen::Matrix4d> poses = MotionTest::bentSweepPoses(12);
  SimpleMotionModel model(12);
  model.setDistributeSymmetrically(GetParam());
  const Eigen::Matrix4d base = model.fitMatrices(poses);
  EXPECT_EQ(model.motionType(), SimpleMotionType::SixParameters);
  const std::vector<Eigen::Matrix4d> fitted = MotionTest::posesFromMotion(base, model.defineMotion());
  EXPECT_TRUE(matricesNear(fitted.front(), poses.front(), 1e-9));
  EXPECT_TRUE(matricesNear(fitted.back(), poses.back(), 1e-9));
  // Without the symmetric spread the motion of the first frame is the identity, so the base has to
  // be the first pose itself and the parameters the relative transformation from first to last.
  // Both are compared exactly.
  if (!GetParam()) {
    EXPECT_EQ(base, poses.front());
    EXPECT_EQ(model.parameters(), Pose::matToEuler(poses.front().inverse() * poses.back()));
  }
}

INSTANTIATE_TEST_SUITE_P(Distribution, SimpleMotionFitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Symmetric" : "FromTheFirstFrame"; });

TEST(SimpleMotionModelTest, FitOfNoneOrOnePoseIsReported) {
  SimpleMotionModel model(4);
  model.setParameters({1, 2, 3, 4, 5, 6});
  Log::Capture log;
  // An empty list yields the zero matrix, which is no valid pose, and the stored parameters must
  // survive the call.
  EXPECT_EQ(model.fitMatrices({}), Eigen::Matrix4d::Zero());
  EXPECT_EQ(log.count(Log::Error, "SimpleMotionModel", "fitMatrices() was passed an empty vector!"), 1u);
  EXPECT_EQ(model.parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  const Eigen::Matrix4d pose = Velkaron::Test::translationMatrix(1, 2, 3);
  // A single pose is its own base. The values 1 to 6 set above must no longer act afterwards, or
  // defineMotion() would move the frames away from that pose.
  EXPECT_TRUE(matricesNear(model.fitMatrices({pose}), pose, 1e-12));
  EXPECT_EQ(log.count(Log::Warning, "SimpleMotionModel", "a single matrix was passed to fitMatrices()"), 1u);
  for (const Eigen::Matrix4d& m : model.defineMotion())
    EXPECT_TRUE(matricesNear(m, Eigen::Matrix4d::Identity(), 1e-12));
}

TEST(SimpleMotionModelTest, RefusedListFromAConfigurationCountsMissingValuesAsZero) {
  SimpleMotionModel model(3);
  model.setDistributeSymmetrically(false);
  Properties p;
  p.setParam("parameters", std::vector<double>{0, 0, 8, 0});
  Log::Capture log;
  // Unlike setParameters, configure() keeps the four values although it warns about them. Read as
  // six values with zeros at the end, the third one gives the last of the three frames a z of 8.
  model.configure(&p);
  EXPECT_EQ(log.count(Log::Warning, "SimpleMotionModel"), 1u);
  EXPECT_EQ(model.parameters().size(), 4u);
  EXPECT_EQ(model.motionType(), SimpleMotionType::SixParameters);
  EXPECT_TRUE(matricesNear(model.defineMotion()[2], Velkaron::Test::translationMatrix(0, 0, 8), 1e-12));
}

}  // namespace
}  // namespace Velkaron::US
