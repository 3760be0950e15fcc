#include "us/motion/ParametricMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/motion/MotionTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

TEST(ParametricMotionModelTest, ControlPointsSetTheParameterCount) {
  ParametricMotionModel model(20);
  EXPECT_EQ(model.numberOfParameters(), 12);
  model.setParameters({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  model.setNumberOfControlPoints(3, true);
  EXPECT_EQ(model.parameters(),
            (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(model.optimizeControlPoints());
  model.setNumberOfControlPoints(0, false);
  EXPECT_EQ(model.parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // Without control points the motion is the drift alone.
  EXPECT_EQ(model.defineMotion().size(), 20u);

  Properties p;
  p.setParam("numCtrlPoints", 2);
  p.setParam("parameters", std::vector<double>(12, 0.5));
  model.configure(&p);
  EXPECT_EQ(model.numberOfControlPoints(), 2);
  EXPECT_EQ(model.numberOfParameters(), 12);
}

TEST(ParametricMotionModelTest, BendsActAfterTheDriftAndVanishAtTheEnds) {
  ParametricMotionModel model(9);
  model.setParameters({0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0, 0});
  const std::vector<Eigen::Matrix4d> motion = model.defineMotion();
  // Drift -4 .. +4 mm along z; one bend point in the middle moving 2 mm along x.
  EXPECT_TRUE(Velkaron::Test::matricesNear(motion[0], Velkaron::Test::translationMatrix(0, 0, -4), 1e-12));
  EXPECT_TRUE(Velkaron::Test::matricesNear(motion[4], Velkaron::Test::translationMatrix(2, 0, 0), 1e-12));
  EXPECT_TRUE(Velkaron::Test::matricesNear(motion[8], Velkaron::Test::translationMatrix(0, 0, 4), 1e-12));
}

struct ParametricFitCase {
  std::string name;
  int controlPoints;
  bool optimize;
  double millimetres, degrees;  // the largest distance allowed at any frame
};

void PrintTo(const ParametricFitCase& c, std::ostream* os) { *os << c.name; }

class ParametricFitTest : public ::testing::TestWithParam<ParametricFitCase> {};

TEST_P(ParametricFitTest, ReproducesASmoothSweepMotion) {
  const ParametricFitCase& c = GetParam();
  const std::vector<Eigen::Matrix4d> poses = MotionTest::bentSweepPoses(60);
  ParametricMotionModel model(60);
  model.setNumberOfControlPoints(c.controlPoints, c.optimize);
  const Eigen::Matrix4d base = model.fitMatrices(poses);
  const MotionTest::PoseDistance d =
      MotionTest::largestDistance(MotionTest::posesFromMotion(base, model.defineMotion()), poses);
  EXPECT_LT(d.millimetres, c.millimetres);
  EXPECT_LT(d.degrees, c.degrees);
  // The configuration gives back the same motion (control-point places included).
  Properties p;
  model.configuration(&p);
  ParametricMotionModel copy(60);
  copy.configure(&p);
  EXPECT_LT(MotionTest::largestDistance(copy.defineMotion(), model.defineMotion()).millimetres, 1e-12);
}

// The drift alone leaves the 4 mm / 3 degree bend; each step below is a closer fit. Bounds lie
// about a fifth above the distances measured; moving the three points brings the fit below
// what three even points reach (0.92 mm, 0.69 degrees).
INSTANTIATE_TEST_SUITE_P(ControlPoints, ParametricFitTest,
                         ::testing::Values(ParametricFitCase{"DriftOnly", 0, false, 4.5, 3.5},
                                           ParametricFitCase{"One", 1, false, 2.4, 1.8},
                                           ParametricFitCase{"Three", 3, false, 1.1, 0.85},
                                           ParametricFitCase{"ThreeMoved", 3, true, 0.8, 0.6},
                                           ParametricFitCase{"Seven", 7, false, 0.085, 0.065}),
                         [](const auto& info) { return info.param.name; });

TEST(ParametricMotionModelTest, FitRefusesListsItCannotUse) {
  ParametricMotionModel model(5);
  model.setParameters({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  Log::Capture log;
  EXPECT_EQ(model.fitMatrices({}), Eigen::Matrix4d::Zero());
  EXPECT_EQ(log.count(Log::Error, "SimpleMotionModel", "fitMatrices() was passed an empty vector!"), 1u);
  EXPECT_EQ(model.fitMatrices(std::vector<Eigen::Matrix4d>(3, Eigen::Matrix4d::Identity())), Eigen::Matrix4d::Identity());
  EXPECT_EQ(log.count(Log::Error, "ParametricMotionModel", "3 given for 5 frames"), 1u);
  EXPECT_EQ(model.parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace
}  // namespace Velkaron::US
