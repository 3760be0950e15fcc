/*
 * Checks how a calibration is put together from short tracker recordings: a forward and a side
 * sweep give the rotation, and three pivoting recordings give the translation. The tests build
 * synthetic poses whose answer is known, pass them to a fresh object and read the axes, the vector
 * and the combined matrix back. The forward sweep goes first, since the side sweep is judged
 * against the forward axis. Results are optional values, so a refused or cleared step shows as an
 * empty one.
 */
#include "us/calibration/UltrasoundCalibrationInit.h"

#include "sdk/core/Log.h"
#include "sdk/lib/TrackingSequence.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <vector>

namespace Velkaron::US {
namespace {

// Maps sensor coordinates to world coordinates: the columns of `rotation` are the sensor axes seen
// in the world. Starting from the identity leaves the bottom row at 0 0 0 1.
Eigen::Matrix4d initTestPose(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& position) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = rotation;
  m.topRightCorner<3, 1>() = position;
  return m;
}

/// Poses of a sensor with a fixed orientation whose position follows `path(i)`, i = 0 .. n-1.
TrackingSequence straightSweep(const Eigen::Matrix3d& rotation, int n, const std::function<Eigen::Vector3d(int)>& path) {
  TrackingSequence tracking("straight");
  for (int i = 0; i < n; ++i)
    tracking.add(initTestPose(rotation, path(i)));
  return tracking;
}

// An empty optional counts as not near, and the short circuit keeps it from being dereferenced. A
// plain vector converts to the optional, so the same helper serves matrix columns.
bool vectorNear(const std::optional<Eigen::Vector3d>& actual, const Eigen::Vector3d& expected, double tolerance = 1e-9) {
  return actual && (*actual - expected).norm() < tolerance;
}

TEST(UltrasoundCalibrationInit, StraightSweepDirections) {
  // `axis` has no usable value in rejected cases, so the loop may read it only when `accepted` is
  // true.
  struct Case {
    const char* name;
    std::function<Eigen::Vector3d(int)> path;
    int frames;
    bool accepted;
    Eigen::Vector3d axis;
  };
  // For the curved path x runs from -10 to 10 with variance 36.67, while z has 0.0829² * 1068 =
  // 7.34. The ratio of a fifth is therefore one of variances; in standard deviations it is about
  // 0.45.
  const std::vector<Case> cases{
    {"two poses along x", [](int i) { return Eigen::Vector3d(i * 5.0, 0, 0); }, 2, true, {1, 0, 0}},
    {"along -x", [](int i) { return Eigen::Vector3d(-i * 1.0, 2, 3); }, 10, true, {-1, 0, 0}},
    {"one pose", [](int) { return Eigen::Vector3d::Zero(); }, 1, false, {}},
    // A parabola whose sideways spread is a fifth of the spread along it.
    {"curved", [](int i) { return Eigen::Vector3d(i - 10.0, 0.0, 0.0829 * (i - 10.0) * (i - 10.0)); }, 21, false, {}},
  };
  for (const Case& c : cases) {
    UltrasoundCalibrationInit init;
    const TrackingSequence tracking = straightSweep(Eigen::Matrix3d::Identity(), c.frames, c.path);
    EXPECT_EQ(init.computeForwardSweep(tracking), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_TRUE(vectorNear(init.forwardAxis(), c.axis)) << c.name;
      EXPECT_TRUE(vectorNear(init.forwardAxisWorld(), c.axis)) << c.name;
    } else {
      EXPECT_FALSE(init.forwardAxis()) << c.name;
    }
  }
}

TEST(UltrasoundCalibrationInit, AxesInTheSensorFrameBuildTheRotation) {
  // The sensor is turned by 90 degrees about world z: sensor x is world y.
  const Eigen::Matrix3d turned = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  UltrasoundCalibrationInit init;
  EXPECT_EQ(init.matrix(), Eigen::Matrix4d::Identity());
  ASSERT_TRUE(init.computeForwardSweep(straightSweep(turned, 5, [](int i) { return Eigen::Vector3d(0, i, 0); })));
  EXPECT_TRUE(vectorNear(init.forwardAxis(), {1, 0, 0}));
  ASSERT_TRUE(init.computeSideSweep(straightSweep(turned, 5, [](int i) { return Eigen::Vector3d(-i, 0, 0); })));
  EXPECT_TRUE(vectorNear(init.sideAxis(), {0, 1, 0}));
  EXPECT_TRUE(vectorNear(init.upAxis(), {0, 0, 1}));
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  // The columns are side, up and forward, in that order: (0, 1, 0), (0, 0, 1) and (1, 0, 0). Side
  // cross up equals forward, which makes this a proper rotation.
  expected.topLeftCorner<3, 3>() << 0, 0, 1,  //
    1, 0, 0,                                  //
    0, 1, 0;
  EXPECT_TRUE(init.matrix().isApprox(expected, 1e-12));

  // Negating forward and side together is a half turn about up, so the determinant stays +1.
  // Negating one alone would mirror the image.
  ASSERT_TRUE(init.flipImage());
  EXPECT_TRUE(vectorNear(init.forwardAxis(), {-1, 0, 0}));
  EXPECT_TRUE(vectorNear(init.sideAxis(), {0, -1, 0}));
  EXPECT_TRUE(vectorNear(init.upAxis(), {0, 0, 1}));
  const Eigen::Matrix3d flipped = init.matrix().topLeftCorner<3, 3>();
  EXPECT_NEAR(flipped.determinant(), 1.0, 1e-12);
}

TEST(UltrasoundCalibrationInit, SideSweepMustBeNearlyOrthogonal) {
  struct Case {
    double projection;
    bool accepted;
  };
  // Both signs of 0.5 are tried because the size of the projection decides, not its direction.
  for (const Case& c : {Case{0.5, false}, Case{-0.5, false}, Case{0.2, true}}) {
    UltrasoundCalibrationInit init;
    ASSERT_TRUE(init.computeForwardSweep(
      straightSweep(Eigen::Matrix3d::Identity(), 3, [](int i) { return Eigen::Vector3d(i, 0, 0); })));
    const Eigen::Vector3d side(c.projection, std::sqrt(1 - c.projection * c.projection), 0);
    Log::Capture log;
    EXPECT_EQ(init.computeSideSweep(straightSweep(Eigen::Matrix3d::Identity(), 3, [&](int i) { return side * i; })),
              c.accepted)
      << c.projection;
    EXPECT_TRUE(vectorNear(init.sideAxis(), side)) << "stored either way";
    EXPECT_EQ(init.isRotationReady(), c.accepted) << c.projection;
    if (c.accepted) {
      // The side axis is kept as measured and the forward axis gives way: it began as (1, 0, 0)
      // with projection 0.2 and must end perpendicular to side, still of unit length.
      EXPECT_NEAR(init.forwardAxis()->dot(side), 0.0, 1e-12);
      EXPECT_NEAR(init.forwardAxis()->norm(), 1.0, 1e-12);
    } else {
      EXPECT_TRUE(log.contains("Forward and Side sweeps should be orthogonal. Proj: "));
    }
  }
  UltrasoundCalibrationInit notReady;
  EXPECT_FALSE(notReady.flipImage());
}

TEST(UltrasoundCalibrationInit, PivotAboutAKnownTip) {
  const Eigen::Vector3d tip(3.0, -40.0, 12.5);        // in the sensor frame
  const Eigen::Vector3d pivot(100.0, 200.0, -50.0);   // in the world
  // Each pose satisfies r * tip + position = pivot, apart from the jitter. Turning about one axis
  // leaves the tip's component along that axis open, hence three recordings about different axes.
  // The angles run from -0.3 to 0.4 radians.
  auto pivoting = [&](const Eigen::Vector3d& axis, double noise) {
    TrackingSequence tracking("pivot");
    for (int i = 0; i < 15; ++i) {
      const Eigen::Matrix3d r = Eigen::AngleAxisd(0.05 * i - 0.3, axis.normalized()).toRotationMatrix();
      // A little jitter of the sensor's reported position, as trackers have.
      const Eigen::Vector3d jitter = noise * Eigen::Vector3d(std::sin(7.0 * i), std::cos(5.0 * i), std::sin(3.0 * i));
      tracking.add(initTestPose(r, pivot - r * tip + jitter));
    }
    return tracking;
  };
  UltrasoundCalibrationInit init;
  ASSERT_TRUE(init.computeSphereSweep(pivoting({1, 0, 0}, 0.02), pivoting({0, 1, 0}, 0.02), pivoting({1, 1, 1}, 0.02)));
  EXPECT_TRUE(vectorNear(init.translation(), tip, 0.1));
  EXPECT_TRUE(vectorNear(Eigen::Vector3d(init.matrix().topRightCorner<3, 1>()), tip, 0.1));

  // Poses that never turn do not fix the tip: no translation rather than a wrong one.
  UltrasoundCalibrationInit degenerate;
  // With the identity as rotation the pivot equation holds only the difference of pivot and tip,
  // so the tip cannot be separated from it, however far the sensor travels.
  const TrackingSequence still = straightSweep(Eigen::Matrix3d::Identity(), 4, [](int i) { return Eigen::Vector3d(i, 0, 0); });
  EXPECT_FALSE(degenerate.computeSphereSweep(still, still, still));
  EXPECT_FALSE(degenerate.translation());
  init.clearSphereSweep();
  EXPECT_FALSE(init.translation());
}

}  // namespace
}  // namespace Velkaron::US
