#include "us/motion/GatingMotionModel.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/GatingMetadata.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

using Velkaron::Test::matricesNear;

// Phases chosen so that the default ramps (0.28 before, 0.12 after the peak at 0) give the
// weights 1, 0.5 (halfway down), none, and 0.5 (halfway up: 0.86 = 1 - 0.28 + 0.14).
const std::vector<double> kGatingPhases = {0.0, 0.06, 0.2, 0.86};

struct GatingCase {
  std::string name;
  std::vector<double> parameters;
  std::vector<double> weights;  // per frame, of the six pose values
};

void PrintTo(const GatingCase& c, std::ostream* os) { *os << c.name; }

class GatingMotionTest : public ::testing::TestWithParam<GatingCase> {};

TEST_P(GatingMotionTest, WeightsTheMotionByThePhase) {
  const GatingCase& c = GetParam();
  const GatingMetadata gating(kGatingPhases);
  GatingMotionModel model(4, &gating);
  model.setParameters(c.parameters);
  const std::vector<Eigen::Matrix4d> motion = model.defineMotion();
  ASSERT_EQ(motion.size(), 4u);
  std::vector<double> pose = {0, 0, 0, 0, 0, 0};
  if (c.parameters.size() == 2)
    pose = {0, 0, c.parameters[0], c.parameters[1], 0, 0};
  else
    std::copy_n(c.parameters.begin(), 6, pose.begin());
  for (size_t i = 0; i < 4; ++i) {
    std::vector<double> weighted = pose;
    for (double& v : weighted)
      v *= c.weights[i];
    EXPECT_TRUE(matricesNear(motion[i], Pose::eulerToMat(weighted), 1e-12)) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GatingMotionTest,
    ::testing::Values(GatingCase{"SixValues", {1, 2, 10, 4, 5, 6}, {1, 0.5, 0, 0.5}},
                      // The two-value form moves like the simple model's: shift along z, turn about x.
                      GatingCase{"TwoValues", {10, 4}, {1, 0.5, 0, 0.5}},
                      // Values 7 to 9 (times 0.1) are the ramps and the peak: (0.1, 0.2, 0.2) here,
                      // so phase 0 lies on the rising ramp, 0.2 is the peak, 0.06 lies outside.
                      GatingCase{"NineValues", {1, 2, 10, 4, 5, 6, 1.0, 2.0, 2.0}, {0, 0, 1, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(GatingMotionModelTest, NineValuesOverrideTheConfigurationForTheCallOnly) {
  // 2.8, 1.2, 0.5 give (0.28, 0.12, 0.05): a phase of 0.05 is then the peak.
  const GatingMetadata gating(std::vector<double>{0.05, 0.5});
  GatingMotionModel model(2, &gating);
  model.setParameters({0, 0, 10, 0, 0, 0, 2.8, 1.2, 0.5});
  EXPECT_TRUE(matricesNear(model.defineMotion()[0], Velkaron::Test::translationMatrix(0, 0, 10), 1e-12));
  EXPECT_EQ(model.gatingConfig(), Eigen::Vector3d(0.28, 0.12, 0.0));
}

TEST(GatingMotionModelTest, TwelveValuesAreReadAsAnAffineMotion) {
  const GatingMetadata gating(std::vector<double>{0.0, 0.06});
  GatingMotionModel model(2, &gating);
  // Values 7 to 9 (the scales) also give the ramps: (0.1, 0.12, 0.0) keeps phase 0.06 at 0.5.
  const std::vector<double> values = {1, 2, 3, 10, 20, 30, 1.0, 1.2, 0.0, 0.1, 0.2, 0.3};
  model.setParameters(values);
  std::vector<double> half = values;
  for (double& v : half)
    v *= 0.5;
  EXPECT_TRUE(matricesNear(model.defineMotion()[0], Pose::affineToMat(values, false), 1e-12));
  EXPECT_TRUE(matricesNear(model.defineMotion()[1], Pose::affineToMat(half, false), 1e-12));
}

TEST(GatingMotionModelTest, WithoutPhasesEveryFrameStaysStill) {
  const GatingMetadata tooFew(std::vector<double>{0.0});
  for (const GatingMetadata* data : {static_cast<const GatingMetadata*>(nullptr), &tooFew}) {
    GatingMotionModel model(3, data);
    model.setParameters({1, 2, 3, 4, 5, 6});
    for (const Eigen::Matrix4d& m : model.defineMotion())
      EXPECT_EQ(m, Eigen::Matrix4d::Identity());
    EXPECT_EQ(model.fitMatrices({Eigen::Matrix4d::Zero()}), Eigen::Matrix4d::Identity());
    EXPECT_EQ(model.parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  }
}

}  // namespace
}  // namespace Velkaron::US
