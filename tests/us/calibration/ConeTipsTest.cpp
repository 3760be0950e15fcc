#include "us/calibration/ConeTipDetection.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "tests/us/calibration/CalibrationTestSupport.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <memory>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Cones;
using namespace Velkaron::US::Testing;
using Geometry::AlignedRectangle2D;

namespace {

/// A sweep of `frames` frames of 100 x 80 pixels of 0.5 mm (which serve as its own label
/// map) under a linear geometry covering the frame.
std::unique_ptr<UltrasoundSweep> tipSweep(int frames) {
  SyntheticSweepSpec spec;
  for (int i = 0; i < frames; ++i)
    spec.poses.push_back(pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, i)));
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  fan->setOffset(Eigen::Vector2d(0.0, -20.0));
  fan->setWidth(50);
  fan->setDepth(40);
  spec.fan = std::move(fan);
  return makeSyntheticSweep(std::move(spec));
}

/// A track over frames 0 .. heights.size() - 1 whose top in frame k is pixel (10 + k, 30).
TrackedCone track(const std::vector<double>& heights, int sweepIndex = 0) {
  const AlignedRectangle2D box({0, 0}, {1, 1});
  TrackedCone cone(sweepIndex, 0, heights[0], box, Eigen::Vector3d(10, 30, 0));
  for (size_t k = 1; k < heights.size(); ++k)
    cone.addFrame(static_cast<int>(k), heights[k], box, Eigen::Vector3d(10.0 + k, 30, 0));
  return cone;
}

Tip tipOf(int sweep, double height) {
  Tip tip;
  tip.sweepIndex = sweep;
  tip.height = height;
  return tip;
}

}  // namespace

TEST(ConeTips, SmoothingWindowsAndLimits) {
  struct Case {
    std::vector<double> heights;
    int smoothing, minFrames;
    int frame;  // -1: skipped
    double height;
  } cases[] = {
      {{20, 20, 20, 20, 20}, 5, 4, 2, 20.0},          // one average, middle of the window
      {{20, 20, 20, 20}, 5, 4, -1, 0.0},              // no average: too low with height 0
      {{10, 20, 20, 10}, 1, 4, 2, 20.0},              // the later of two equal maxima
      {{0, 0, 30, 30, 30, 30, 30, 0}, 5, 4, 4, 30.0}, // offset 2 from the best window's start
      {{0, 0, 30, 30, 30, 30, 0, 0}, 4, 4, 3, 30.0},  // offset 1 with a window of 4
      {std::vector<double>(9, 20.0), 5, 10, -1, 0.0}, // 9 detections are too few
      {std::vector<double>(10, 20.0), 5, 10, 7, 20.0},
      {std::vector<double>(10, 14.9), 1, 10, -1, 0.0},  // below 15 pixels
      {{20, 20, 20, 20}, 0, 4, 3, 20.0},              // smoothing 0 is taken as 1
  };
  const auto sweep = tipSweep(10);
  for (const Case& c : cases) {
    ConeTipDetection detection({c.smoothing, c.minFrames, 1.0});
    std::vector<TrackedCone> accepted;
    const auto tips = detection.detectTips(*sweep, 1, *sweep, {track(c.heights)}, &accepted);
    ASSERT_EQ(tips.size(), c.frame < 0 ? 0u : 1u) << c.heights.size() << " heights, smoothing " << c.smoothing;
    EXPECT_EQ(accepted.size(), tips.size());
    if (tips.empty())
      continue;
    EXPECT_EQ(tips[0].frame, c.frame);
    EXPECT_EQ(tips[0].sweepIndex, 1);
    EXPECT_DOUBLE_EQ(tips[0].height, c.height);
    // Pixel (10 + frame, 30) of a 100 x 80 frame of 0.5 mm, from the image centre.
    EXPECT_TRUE(tips[0].imagePosition.isApprox(Eigen::Vector3d(0.5 * (10 + c.frame - 49.5), 0.5 * (30 - 39.5), 0)));
  }
  // A tip outside the fan (50 mm wide frame, 40 mm fan... pixel column 0 lies inside; move the
  // fan away) is skipped.
  auto narrow = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  narrow->setOffset(Eigen::Vector2d(10.0, -20.0));
  narrow->setWidth(5);
  narrow->setDepth(40);
  sweep->setFrameGeometry(std::move(narrow));
  EXPECT_TRUE(ConeTipDetection({1, 4, 1.0}).detectTips(*sweep, 0, *sweep, {track({20, 20, 20, 20})}).empty());
}

TEST(ConeTips, MessagesNameTheFrameAndSweepAndCountInPlainWords) {
  const std::pair<Tip, const char*> found[] = {
    {tipOf(0, 31.25), "Found tip at [1.5 0 -4] mm on frame 41 of sweep 0 (both counted from 0), 31.25 pixels high, "
                      "from 26 detections"},
    {tipOf(1, 20), "Found tip at [1.5 0 -4] mm on frame 41 of sweep 1 (both counted from 0), 20 pixels high, from 1 "
                   "detection"},
  };
  for (const auto& [tip, text] : found) {
    const int detections = tip.sweepIndex == 0 ? 26 : 1;
    EXPECT_EQ(ConeTipDetection::tipFoundText(Eigen::Vector3d(1.5, -2e-16, -4), tip.height, 41, tip.sweepIndex,
                                             detections),
              text);
  }
  const auto sweep = tipSweep(10);
  Log::Capture log;
  EXPECT_TRUE(ConeTipDetection({1, 4, 1.0}).detectTips(*sweep, 0, *sweep, {track({20})}).empty());
  EXPECT_EQ(log.count(Log::Warning, nullptr, "Skipped cone because it had only 1 detection"), 1u);
  EXPECT_EQ(log.count(Log::Warning, nullptr, "1 detections"), 0u);
}

TEST(ConeTips, MatchingPairsOtherSweepsWithinHeightEps) {
  struct Case {
    std::vector<Tip> tips;
    size_t matches;
  } cases[] = {
      {{tipOf(0, 20), tipOf(0, 20)}, 0},                // same sweep, same height
      {{tipOf(0, 20), tipOf(1, 23)}, 1},                // exactly heightEps apart
      {{tipOf(0, 20), tipOf(1, 23.5)}, 0},
      {{tipOf(0, 20), tipOf(1, 21), tipOf(2, 19)}, 3},  // three sweeps: each pair once
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConeTipDetection::matchTips(c.tips, 3.0).size(), c.matches) << c.tips.size() << " tips";
  const auto three = ConeTipDetection::matchTips(cases[3].tips, 3.0, true);
  EXPECT_EQ(three.firstTips[0].sweepIndex, 0);
  EXPECT_EQ(three.secondTips[0].sweepIndex, 1);
  EXPECT_EQ(three.firstTips[2].sweepIndex, 1);
  EXPECT_EQ(three.secondTips[2].sweepIndex, 2);
}

// Tips of one world point seen in two sweeps with a known calibration: the known calibration
// solves every match's equations. Sweep b takes its poses by time with a temporal offset and
// a reference tracker, so a raw pose looked up at the frame's own time would not fit.
TEST(ConeTips, KnownCalibrationSolvesTheMatchEquations) {
  const Eigen::Matrix4d calibration = skewRigidMatrix(2.0);
  const Eigen::Vector3d point(12.0, -7.0, 30.0);
  const Eigen::Vector3d top(40, 25, 0);  // the tip's pixel in both sweeps
  const Eigen::Vector3d image(0.5 * (40 - 49.5), 0.5 * (25 - 39.5), 0.0);

  std::vector<Tip> tips;
  for (int s = 0; s < 2; ++s) {
    auto sweep = tipSweep(6);
    TrackingSequence& tracking = *sweep->tracking();
    tracking.setCalibration(calibration);
    // Frame-to-sensor rotation R and translation T put the image point on `point`.
    std::vector<Eigen::Matrix4d> raws;
    for (int i = 0; i < 6; ++i) {
      const Eigen::Matrix3d r = Eigen::AngleAxisd(0.2 * i + s, Eigen::Vector3d(s, 1, 2).normalized()).toRotationMatrix();
      raws.push_back(pose(r, point - r * Math::transformPointAffine(calibration, image)));
    }
    TrackingSequence reference("reference");
    if (s == 1) {
      // Samples at frame time + 0.25 s; the reference moves, so raw poses are relative.
      const Eigen::Matrix4d ref = pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(3, 4, 5));
      reference.add(ref, 0.0);
      reference.add(ref, 10.0);
      tracking.clear();
      for (int i = 0; i < 6; ++i)
        tracking.add(ref * raws[static_cast<size_t>(i)], i + 0.25);
      tracking.setTemporalOffset(0.25);
      tracking.setRelativeTracking(&reference);
      for (int i = 0; i < 6; ++i)
        sweep->setTimestamp(i, i);
      sweep->setUseTimestamps(true);
    } else {
      for (int i = 0; i < 6; ++i)
        tracking.setRawMatrix(i, raws[static_cast<size_t>(i)]);
    }
    TrackedCone cone(s, 0, 20.0, AlignedRectangle2D({0, 0}, {1, 1}), top);
    for (int f = 1; f < 6; ++f)
      cone.addFrame(f, f == 3 + s ? 40.0 : 20.0, AlignedRectangle2D({0, 0}, {1, 1}), top);
    const auto found = ConeTipDetection({1, 4, 1.0}).detectTips(*sweep, s, *sweep, {cone});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].frame, 3 + s);
    EXPECT_TRUE(found[0].worldPosition.isApprox(point, 1e-9));
    tips.push_back(found[0]);
    tracking.setRelativeTracking(nullptr);
  }

  const Matches matches = ConeTipDetection::matchTips(tips, 3.0);
  ASSERT_EQ(matches.size(), 1u);
  Eigen::Matrix<double, 9, 1> u;
  u << calibration.block<3, 1>(0, 0), calibration.block<3, 1>(0, 1), calibration.block<3, 1>(0, 3);
  EXPECT_LT((matches.blocks[0] * u - matches.rightHandSides[0]).norm(), 1e-9);
  // Another calibration does not solve them.
  u.tail<3>() += Eigen::Vector3d(1, 0, 0);
  EXPECT_GT((matches.blocks[0] * u - matches.rightHandSides[0]).norm(), 0.1);
}
