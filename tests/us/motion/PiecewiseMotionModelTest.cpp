/*
 * Checks a motion model that joins control points at chosen frames by pieces, with the bent sweep
 * as known input. A selection must be set before the fit, which puts two control points on its
 * ends and returns the pose of its first frame as base. After that, addPiece reaches further out
 * in either direction and updates the active piece and the selection. Parameters come six to a
 * control point, either for the two ends of the active piece or for all points.
 */
#include "us/motion/PiecewiseMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/motion/MotionTestSupport.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <vector>

namespace Velkaron::US {
namespace {

using Velkaron::Test::matricesNear;

// Copies the entries from `from` up to but not including `to`, which must lie within the list.
// Control point k holds entries 6k to 6k + 5, so the range 6 to 18 covers points 1 and 2.
std::vector<double> entries(const std::vector<double>& list, size_t from, size_t to) {
  return std::vector<double>(list.begin() + static_cast<std::ptrdiff_t>(from), list.begin() + static_cast<std::ptrdiff_t>(to));
}

// A model fitted to the bent sweep of 61 frames on the selection 10 to 30.
struct FittedPiecewise {
  std::vector<Eigen::Matrix4d> poses = MotionTest::bentSweepPoses(61);
  PiecewiseMotionModel model{61};
  Eigen::Matrix4d base;
  FittedPiecewise() {
    model.setSelection(Selection::fromFirstLastSkip(10, 30, 0));
    base = model.fitMatrices(poses);
  }
  // Pose of a frame seen from frame 10, the base of the fit, so base * relative(frame) gives back
  // the sweep's pose.
  Eigen::Matrix4d relative(int frame) const { return poses[10].inverse() * poses[static_cast<size_t>(frame)]; }
};

TEST(PiecewiseMotionModelTest, FitPlacesTheFirstPieceOnTheSelection) {
  FittedPiecewise f;
  EXPECT_EQ(f.base, f.poses[10]);
  ASSERT_EQ(f.model.controlPoints().size(), 2u);
  EXPECT_EQ(f.model.controlPoints()[0].first, 10);
  EXPECT_EQ(f.model.controlPoints()[0].second, Eigen::Matrix4d::Identity());
  EXPECT_EQ(f.model.controlPoints()[1].first, 30);
  EXPECT_TRUE(matricesNear(f.model.controlPoints()[1].second, f.relative(30), 1e-12));
  EXPECT_EQ(f.model.activePiece(), 0);
  EXPECT_EQ(f.model.numberOfParameters(), 12);
  EXPECT_EQ(f.model.parameters().size(), 12u);
  // The motion holds the ends outside the pieces and meets the control points.
  const std::vector<Eigen::Matrix4d> motion = f.model.defineMotion();
  EXPECT_TRUE(matricesNear(motion[0], Eigen::Matrix4d::Identity(), 1e-12));
  EXPECT_TRUE(matricesNear(motion[9], Eigen::Matrix4d::Identity(), 1e-12));
  for (int i = 30; i < 61; ++i)
    EXPECT_TRUE(matricesNear(motion[static_cast<size_t>(i)], f.relative(30), 1e-9)) << i;
}

TEST(PiecewiseMotionModelTest, PiecesAreAddedForwardsAndBackwards) {
  FittedPiecewise forwards;
  const std::vector<double> before = forwards.model.parameters();
  ASSERT_TRUE(forwards.model.addPiece(Selection::fromFirstLastSkip(0, 60, 0), 15));
  EXPECT_EQ(forwards.model.controlPoints().back().first, 45);
  EXPECT_TRUE(matricesNear(forwards.model.controlPoints().back().second, forwards.relative(45), 1e-12));
  EXPECT_EQ(forwards.model.activePiece(), 1);
  EXPECT_EQ(forwards.model.selection().firstSelected(), 10);
  EXPECT_EQ(forwards.model.selection().lastSelected(), 45);
  // 10 plus half of 15, rounded down, is 17.
  EXPECT_EQ(forwards.model.selection().focus(), 17);
  forwards.model.setExposeAllParameters(true);
  const std::vector<double> all = forwards.model.parameters();
  ASSERT_EQ(all.size(), 18u);
  // Adding a piece leaves the two older points as they were; the new one follows as entries 12 to
  // 17.
  EXPECT_EQ(entries(all, 0, 12), before);
  forwards.model.setExposeAllParameters(false);
  EXPECT_EQ(forwards.model.parameters(), entries(all, 6, 18));

  FittedPiecewise backwards;
  // 10 - 15 would be frame -5, so the new point stops at frame 0, the start of the range. It goes
  // in front, which makes the new piece number 0.
  ASSERT_TRUE(backwards.model.addPiece(Selection::fromFirstLastSkip(0, 60, 0), -15));
  EXPECT_EQ(backwards.model.controlPoints().front().first, 0);
  EXPECT_EQ(backwards.model.activePiece(), 0);
  EXPECT_EQ(backwards.model.selection().firstSelected(), 0);
  EXPECT_EQ(backwards.model.selection().lastSelected(), 30);
  // The focus stays inside the pieces (half the reach in), not before their first frame.
  EXPECT_EQ(backwards.model.selection().focus(), 7);
  backwards.model.setExposeAllParameters(true);
  const std::vector<double> allBackwards = backwards.model.parameters();
  backwards.model.setExposeAllParameters(false);
  EXPECT_EQ(backwards.model.parameters(), entries(allBackwards, 0, 12));
}

TEST(PiecewiseMotionModelTest, NothingIsAddedAtTheEndOrWithoutControlPoints) {
  FittedPiecewise f;
  const std::vector<double> before = f.model.parameters();
  // The range ends where the control points already stand, so there is no frame left to reach
  // either way.
  EXPECT_FALSE(f.model.addPiece(Selection::fromFirstLastSkip(10, 30, 0), 15));
  EXPECT_FALSE(f.model.addPiece(Selection::fromFirstLastSkip(10, 30, 0), -15));
  EXPECT_EQ(f.model.controlPoints().size(), 2u);
  EXPECT_EQ(f.model.parameters(), before);

  PiecewiseMotionModel empty(20);
  Log::Capture log;
  EXPECT_FALSE(empty.addPiece(Selection::fromAll(20), 5));
  EXPECT_EQ(log.count(Log::Warning, "", "There are no control points yet."), 1u);
  EXPECT_EQ(empty.fitMatrices({}), Eigen::Matrix4d::Identity());
  EXPECT_EQ(log.count(Log::Error, "", "The vector of matrices is empty!"), 1u);
  // The list has a matrix for each of the 20 frames, but no selection was set, so the fit returns
  // the identity and adds no control points.
  EXPECT_EQ(empty.fitMatrices(std::vector<Eigen::Matrix4d>(20, Eigen::Matrix4d::Identity())), Eigen::Matrix4d::Identity());
  EXPECT_EQ(log.count(Log::Error, "", "Cannot fit PiecewiseMotionModel with empty selection!"), 1u);
  EXPECT_EQ(empty.numberOfParameters(), 0);
  EXPECT_TRUE(empty.parameters().empty());
}

TEST(PiecewiseMotionModelTest, ExposingAllCountsEveryControlPoint) {
  FittedPiecewise f;
  const Selection whole = Selection::fromAll(61);
  // Points at 10 and 30 gain 45 and then 5: four points of six values make 24, whichever piece is
  // active.
  ASSERT_TRUE(f.model.addPiece(whole, 15));
  ASSERT_TRUE(f.model.addPiece(whole, -5));
  f.model.setExposeAllParameters(true);
  EXPECT_EQ(f.model.numberOfParameters(), 24);
}

TEST(PiecewiseMotionModelTest, RefitStartsFromTheIdentityOfItsFirstControlPoint) {
  FittedPiecewise f;
  // The backward piece puts a point at frame 0 that is not the identity, so a refit that kept it
  // in front would show in the first six parameters.
  ASSERT_TRUE(f.model.addPiece(Selection::fromAll(61), -10));
  f.model.setSelection(Selection::fromFirstLastSkip(20, 40, 0));
  f.model.fitMatrices(f.poses);
  EXPECT_EQ(entries(f.model.parameters(), 0, 6), std::vector<double>(6, 0.0));
  EXPECT_TRUE(matricesNear(f.model.defineMotion()[20], Eigen::Matrix4d::Identity(), 1e-12));
}

// Pieces of `step` frames from the selection 20 to 20 + 2 step outwards, until they cover the
// whole bent sweep; the largest distance of the fitted motion from the sweep.
MotionTest::PoseDistance piecewiseDistance(int step) {
  FittedPiecewise f;
  f.model.setSelection(Selection::fromFirstLastSkip(20, 20 + 2 * step, 0));
  const Eigen::Matrix4d base = f.model.fitMatrices(f.poses);
  const Selection whole = Selection::fromAll(61);
  // Forward pieces come first, since || tries the other side only once forward fails; the loop
  // ends when both do. A step of 10 starts with points at 20 and 40, adds 50 and 60, then 10 and
  // 0.
  while (f.model.addPiece(whole, step) || f.model.addPiece(whole, -step)) {
  }
  EXPECT_EQ(f.model.controlPoints().front().first, 0);
  EXPECT_EQ(f.model.controlPoints().back().first, 60);
  return MotionTest::largestDistance(MotionTest::posesFromMotion(base, f.model.defineMotion()), f.poses);
}

TEST(PiecewiseMotionModelTest, PiecesFollowASmoothSweepCloserWhenShorter) {
  const MotionTest::PoseDistance coarse = piecewiseDistance(10), fine = piecewiseDistance(5);
  // Bounds about a fifth above the distances measured (0.45 mm, 0.34 degrees with pieces of
  // ten frames).
  EXPECT_LT(coarse.millimetres, 0.55);
  EXPECT_LT(coarse.degrees, 0.41);
  // Measured against the coarse result: if that is 0.45 mm, the run with a step of five must stay
  // below 0.225 mm.
  EXPECT_LT(fine.millimetres, 0.5 * coarse.millimetres);
  EXPECT_LT(fine.degrees, 0.5 * coarse.degrees);
}

}  // namespace
}  // namespace Velkaron::US
