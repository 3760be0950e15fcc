/*
 * Builds 4x4 calibration matrices with a known scale, rounding, shear or bad column and checks how
 * CalibrationScale takes them apart into a per-axis scale and a remaining matrix. The inputs
 * derive from one rigid matrix, so the expected remainder is known in advance. Acceptance by a
 * SweepCalibrationData store serves as the independent test of whether a matrix is rigid.
 */
#include "us/calibration/CalibrationScale.h"

#include "sdk/core/Pose.h"
#include "us/calibration/ProbeTrackerPair.h"
#include "us/calibration/SweepCalibrationData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Velkaron::US {
namespace CalibrationScaleTestFile {

Eigen::Matrix4d rotation() { return Pose::eulerToMat(Eigen::Vector3d(12, -7, 30), Eigen::Vector3d(10, -20, 30)); }

// Multiplies the first three columns, which equals m * diag(scale): the scale acts on the input
// axes before the rotation. The translation column and the bottom row stay as they are.
Eigen::Matrix4d scaled(const Eigen::Matrix4d& m, const Eigen::Vector3d& scale) {
  Eigen::Matrix4d out = m;
  for (int c = 0; c < 3; ++c)
    out.col(c).head<3>() *= scale[c];
  return out;
}

/// The matrix with six significant digits in every entry, as calibration files write it.
Eigen::Matrix4d rounded(const Eigen::Matrix4d& m) {
  Eigen::Matrix4d out = m;
  for (int i = 0; i < 16; ++i) {
    const double v = m(i / 4, i % 4);
    // Zero is skipped because log10(0) is minus infinity, which would turn the entry into NaN.
    if (v != 0.0) {
      // For 0.0123456789 the floor of log10 is -2, so magnitude is 1e7 and the entry becomes
      // 123457 / 1e7 = 0.0123457.
      const double magnitude = std::pow(10.0, 5 - std::floor(std::log10(std::abs(v))));
      out(i / 4, i % 4) = std::round(v * magnitude) / magnitude;
    }
  }
  return out;
}

bool storeAccepts(const Eigen::Matrix4d& m) {
  // A new store for each call, so no earlier entry under the same key can influence the answer.
  SweepCalibrationData store;
  return store.checkAndAddMatrix(m, ProbeTrackerPair("L12", "A"));
}

TEST(CalibrationScaleTest, RotationTimesScaleBecomesRigidWithTheScaleApart) {
  const Eigen::Vector3d pixel(0.2, 0.3, 0.25);
  const CalibrationScale split(scaled(rotation(), pixel));
  ASSERT_TRUE(split.valid());
  EXPECT_TRUE(split.scalesImageAxes());
  EXPECT_TRUE(split.scale().isApprox(pixel, 1e-12));
  EXPECT_TRUE(split.snapped());
  EXPECT_FALSE(split.sheared());
  EXPECT_TRUE(split.matrix().isApprox(rotation(), 1e-12));
  EXPECT_TRUE(storeAccepts(split.matrix()));
  EXPECT_FALSE(storeAccepts(scaled(rotation(), pixel)));
}

// A matrix written with six decimals is rigid only to about 1e-6: snapped to the nearest
// rotation, which the store's far tighter check accepts, moving no point by more than that.
TEST(CalibrationScaleTest, NearlyRigidMatrixIsSnappedToTheNearestRotation) {
  const Eigen::Matrix4d written = rounded(rotation());
  // Guards the test's premise: if the store took the rounded matrix, its acceptance after the
  // split would prove nothing.
  ASSERT_FALSE(storeAccepts(written));
  const CalibrationScale split(written);
  EXPECT_FALSE(split.scalesImageAxes());
  EXPECT_TRUE(split.snapped());
  EXPECT_LE(split.distanceFromRigid(), CalibrationScale::kSnapTolerance);
  EXPECT_TRUE(storeAccepts(split.matrix()));
  EXPECT_LT((split.matrix() - rotation()).cwiseAbs().maxCoeff(), 1e-5);
  EXPECT_EQ(split.matrix().col(3), written.col(3)) << "the translation is kept";
}

TEST(CalibrationScaleTest, ShearIsKeptAndMeasured) {
  // Unit columns, the y axis leaning 0.01 towards x: 0.5 degrees of shear.
  Eigen::Matrix4d sheared = Eigen::Matrix4d::Identity();
  // Normalizing keeps the column at length 1, so the lean cannot leak into the expected scale of
  // 0.2, 0.2, 1.
  sheared.col(1).head<3>() = Eigen::Vector3d(0.01, 1.0, 0.0).normalized();
  const CalibrationScale split(rotation() * scaled(sheared, Eigen::Vector3d(0.2, 0.2, 1.0)));
  EXPECT_TRUE(split.sheared());
  EXPECT_FALSE(split.snapped());
  // The nearest rotation shares the lean of 0.01 between the x and y axes, which leaves about
  // 0.005 on each.
  EXPECT_NEAR(split.distanceFromRigid(), 0.005, 1e-4);
  EXPECT_TRUE(split.scale().isApprox(Eigen::Vector3d(0.2, 0.2, 1.0), 1e-12));
  EXPECT_TRUE(split.matrix().isApprox(rotation() * sheared, 1e-12)) << "the remainder is kept as it is";
}

TEST(CalibrationScaleTest, DegenerateColumnsAreLeftAlone) {
  for (const double bad : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
    const Eigen::Matrix4d given = scaled(rotation(), Eigen::Vector3d(0.2, bad, 1.0));
    const CalibrationScale split(given);
    EXPECT_FALSE(split.valid()) << bad;
    EXPECT_FALSE(split.scalesImageAxes());
    // Compared entry by entry because NaN is unequal to itself, so a whole-matrix comparison would
    // fail even on an unchanged matrix.
    for (int i = 0; i < 16; ++i) {
      const double kept = split.matrix()(i / 4, i % 4), was = given(i / 4, i % 4);
      EXPECT_TRUE(kept == was || (std::isnan(kept) && std::isnan(was))) << "entry " << i;
    }
  }
}

}  // namespace CalibrationScaleTestFile
}  // namespace Velkaron::US
