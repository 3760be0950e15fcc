/*
 * Checks a motion model that keeps six pose values for each frame but exposes only those of the
 * focus frame. Fitting takes one pose per frame and returns a base matrix; base and defineMotion
 * together give the poses back. The coordinate mode decides in which axes the six values act, and
 * the trajectory mode needs a successful fit before it gives any motion. The remaining tests cover
 * the window from which the travel direction is taken and the cases where there is no such
 * direction.
 */
#include "us/motion/EveryFrameModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/motion/MotionTestSupport.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <numeric>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

using Velkaron::Test::matricesNear;

TEST(EveryFrameModelTest, ExposesTheSixValuesOfTheFocusFrame) {
  EveryFrameModel model(10, 0);
  EXPECT_EQ(model.numberOfParameters(), 6);
  Properties p;
  model.configuration(&p);
  // The configuration holds the values of all frames, 10 times 6, although parameters() shows only
  // six.
  EXPECT_EQ(p.param<std::vector<double>>("parameters").size(), 60u);

  // Pairs of the focus asked for and the focus expected: with 10 frames, 12 is clamped to the last
  // index 9 and -3 to 0.
  const std::pair<int, int> clamped[] = {{12, 9}, {-3, 0}, {3, 3}};
  for (const auto& [asked, focus] : clamped) {
    model.setFocus(asked);
    EXPECT_EQ(model.focus(), focus) << asked;
  }
  model.setFocus(3);
  model.setParameters({1, 2, 3, 4, 5, 6});
  std::vector<double> all(60, 0.0);
  // Frame 3 starts at value 3 * 6 = 18, so 1 to 6 fill the places 18 to 23 and all other frames
  // stay 0.
  std::iota(all.begin() + 18, all.begin() + 24, 1.0);
  p.clear();
  model.configuration(&p);
  EXPECT_EQ(p.param<std::vector<double>>("parameters"), all);
  EXPECT_EQ(model.parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // Values beyond six run on into the next frames, never past the last.
  model.setFocus(9);
  // The last frame has room for six values, places 54 to 59, so three of the nine are dropped.
  model.setParameters(std::vector<double>(9, 7.0));
  EXPECT_EQ(model.parameters(), std::vector<double>(6, 7.0));
  // Frame 3 still has its own values after the write at frame 9, and matrix() reads it without
  // moving the focus. Index 10 is one past the last frame and gives identity.
  EXPECT_TRUE(matricesNear(model.matrix(3), Pose::eulerToMat(std::vector<double>{1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(model.matrix(10), Eigen::Matrix4d::Identity());
}

std::string coordinateModeName(EveryFrameModel::CoordinateMode mode) {
  switch (mode) {
  case EveryFrameModel::FramePose:
    return "FramePose";
  case EveryFrameModel::FrameCoordinates:
    return "FrameCoordinates";
  case EveryFrameModel::TrajectoryCoordinates:
    return "TrajectoryCoordinates";
  }
  // Reached only for a value outside the listed modes. The returned names become parts of test
  // names, so they must stay unique and free of spaces.
  return "Unknown";
}

class EveryFrameFitTest : public ::testing::TestWithParam<EveryFrameModel::CoordinateMode> {};

// The fit returns the base that the motion refers to, so the poses are rebuilt from both. The mode
// is set before the fit, and each of the three must give back the same poses although it stores
// them in different axes.
TEST_P(EveryFrameFitTest, FitThenMotionGivesBackThePoses) {
  const std::vector<Eigen::Matrix4d> poses = MotionTest::bentSweepPoses(8);
  EveryFrameModel model(8, 0);
  model.coordinateMode = GetParam();
  const Eigen::Matrix4d base = model.fitMatrices(poses);
  const std::vector<Eigen::Matrix4d> fitted = MotionTest::posesFromMotion(base, model.defineMotion());
  ASSERT_EQ(fitted.size(), poses.size());
  for (size_t i = 0; i < poses.size(); ++i)
    EXPECT_TRUE(matricesNear(fitted[i], poses[i], 1e-9)) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryFrameFitTest,
                         ::testing::Values(EveryFrameModel::FramePose, EveryFrameModel::FrameCoordinates,
                                           EveryFrameModel::TrajectoryCoordinates),
                         [](const auto& info) { return coordinateModeName(info.param); });

TEST(EveryFrameModelTest, CorrectionsActInTheirCoordinates) {
  // A sweep travelling along world x whose image y axis points along world z.
  std::vector<Eigen::Matrix4d> poses;
  for (int i = 0; i < 5; ++i)
    poses.push_back(Pose::eulerToMat(Eigen::Vector3d(2.0 * i, 0, 0), Eigen::Vector3d(90, 0, 0)));
  const Eigen::Matrix4d moveAlongZ = Velkaron::Test::translationMatrix(0, 0, 1);
  for (auto mode : {EveryFrameModel::FrameCoordinates, EveryFrameModel::TrajectoryCoordinates}) {
    EveryFrameModel model(5, 2);
    model.coordinateMode = mode;
    // The fit comes first because the corrections act on the fitted poses. Setting the six values
    // afterwards changes only focus frame 2, by 1 along the third axis of the mode.
    model.fitMatrices(poses);
    model.setParameters({0, 0, 1, 0, 0, 0});
    // Multiplying on the right shifts along the axes of the image, multiplying on the left along
    // those of the world, so the two modes give clearly different positions for the same six
    // values.
    const Eigen::Matrix4d moved = model.defineMotion()[2];
    // Frame coordinates: 1 along the image z (world -y); trajectory: 1 along the travel (world x).
    const Eigen::Matrix4d expected = mode == EveryFrameModel::FrameCoordinates
                                         ? poses[2] * moveAlongZ
                                         : Velkaron::Test::translationMatrix(1, 0, 0) * poses[2];
    EXPECT_TRUE(matricesNear(moved, expected, 1e-9)) << mode;
  }
}

TEST(EveryFrameModelTest, TrajectoryWindowsStayInsideTheSweep) {
  // Positions whose differences show which window was used: p_j = (j^2, 0, 0) plus a sideways
  // step at frame 4, so the direction of frame 0 (window 0..2) and frame 4 (2..4) differ.
  std::vector<Eigen::Matrix4d> poses;
  for (int j = 0; j < 5; ++j)
    poses.push_back(Velkaron::Test::translationMatrix(j * j, j == 4 ? 4.0 : 0.0, 0));
  EveryFrameModel model(5, 0);
  // An interval of 1 means one neighbor on each side. At the ends the window is moved inward, not
  // cut, so it still spans three frames.
  model.setAverageInterval(1);
  const Eigen::Vector3d first = model.trajectoryFrame(poses, 0).block<3, 1>(0, 2);
  // From frame 2 at (4, 0, 0) to frame 4 at (16, 4, 0) the step is (12, 4, 0). A window cut to
  // frames 3 and 4 would give (7, 4, 0) instead. The third column holds this direction, the fourth
  // the position of the frame itself.
  const Eigen::Vector3d last = model.trajectoryFrame(poses, 4).block<3, 1>(0, 2);
  EXPECT_TRUE(first.isApprox(Eigen::Vector3d(1, 0, 0), 1e-12));
  EXPECT_TRUE(last.isApprox(Eigen::Vector3d(12, 4, 0).normalized(), 1e-12));
  EXPECT_TRUE(Eigen::Vector3d(model.trajectoryFrame(poses, 4).block<3, 1>(0, 3)).isApprox(Eigen::Vector3d(16, 4, 0)));
}

TEST(EveryFrameModelTest, DegenerateTrajectoryFallsBackToTheFrameItself) {
  const Eigen::Matrix4d still = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, 20, 30));
  EveryFrameModel model(4, 0);
  // Two frames give a window of two; frames that do not move give no direction.
  const std::vector<Eigen::Matrix4d> twoFrames = {still, Velkaron::Test::translationMatrix(5, 0, 0)};
  EveryFrameModel shortModel(2, 0);
  // Exact equality: the pose is returned as it is, not rebuilt from a direction.
  EXPECT_EQ(shortModel.trajectoryFrame(twoFrames, 1), twoFrames[1]);
  const std::vector<Eigen::Matrix4d> standing(4, still);
  EXPECT_EQ(model.trajectoryFrame(standing, 2), still);
  model.coordinateMode = EveryFrameModel::TrajectoryCoordinates;
  model.fitMatrices(standing);
  // Dividing by the zero length of the missing direction would show up here as values that are not
  // finite.
  for (const Eigen::Matrix4d& m : model.defineMotion())
    EXPECT_TRUE(m.allFinite());
}

TEST(EveryFrameModelTest, TrajectoryModeWithoutAFitReportsAndGivesNothing) {
  EveryFrameModel model(5, 0);
  model.coordinateMode = EveryFrameModel::TrajectoryCoordinates;
  Log::Capture log;
  EXPECT_TRUE(model.defineMotion().empty());
  EXPECT_EQ(log.count(Log::Error, "EveryFrameModel", "Trying to use non-default CoordinateMode"), 1u);
  // Three poses for five frames are refused: the call returns identity, reports the mismatch and
  // leaves the model unfitted, so the motion below is still empty.
  EXPECT_EQ(model.fitMatrices(std::vector<Eigen::Matrix4d>(3, Eigen::Matrix4d::Identity())), Eigen::Matrix4d::Identity());
  EXPECT_EQ(log.count(Log::Error, "EveryFrameModel", "3 given for 5 frames"), 1u);
  EXPECT_TRUE(model.defineMotion().empty());
}

}  // namespace
}  // namespace Velkaron::US
