/*
 * Measures how far apart two poses are, as a length, an angle in degrees and optionally six pose
 * values, and checks that shear and scale matrices multiply up to the affine form. The second pose
 * is made from the first by a known motion, so the expected relative pose is known in either
 * frame. Each result is also turned back into a matrix, to show that the six values describe the
 * same motion as the two numbers.
 */
#include "sdk/core/Pose.h"

#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <vector>

namespace Velkaron {
namespace {

TEST(PoseDistanceTest, ReportsTheRelativePoseInEitherFrame) {
  const Eigen::Matrix4d a = Pose::eulerToMat(Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, 0, 90));
  // b is a moved by 2 mm along a's own x axis and turned a further 30 degrees about z.
  const Eigen::Matrix4d relative = Pose::eulerToMat(Eigen::Vector3d(2, 0, 0), Eigen::Vector3d(0, 0, 30));
  // Multiplying on the right applies the motion in a's own axes: its x axis points along world y,
  // so b lies at (10, 2, 0).
  const Eigen::Matrix4d b = a * relative;
  struct Case {
    bool worldFrame;
    Eigen::Matrix4d expected;
  };
  // The frame changes the length but not the angle. In a's frame the translation is 2; in the
  // world it is (10, 2, 0) minus (10, 0, 0) turned by 30 degrees, about (1.34, -3, 0), of length
  // 3.29.
  for (const Case& c : {Case{false, relative}, Case{true, Eigen::Matrix4d(b * a.inverse())}}) {
    SCOPED_TRACE(c.worldFrame);
    double translation = 0.0, rotation = 0.0;
    std::vector<double> six;
    Pose::distance(a, b, translation, rotation, &six, c.worldFrame);
    const double expectedLength = c.expected.topRightCorner<3, 1>().norm();
    EXPECT_NEAR(translation, expectedLength, 1e-9);
    EXPECT_NEAR(rotation, 30.0, 1e-9);
    EXPECT_TRUE(Velkaron::Test::matricesNear(Pose::eulerToMat(six), c.expected));
  }
  // Starting at 1 shows that both outputs are written even when the poses are the same and no six
  // values are asked for.
  double translation = 1.0, rotation = 1.0;
  Pose::distance(b, b, translation, rotation, nullptr, false);
  EXPECT_NEAR(translation, 0.0, 1e-12);
  EXPECT_NEAR(rotation, 0.0, 1e-6);
}

TEST(PoseDistanceTest, ShearAndScaleMatricesComposeAsTheAffineLayout) {
  const std::vector<double> affine{1, 2, 3, 10, -20, 30, 2, 0.5, 3, 0.1, -0.2, 0.3};
  const Eigen::Matrix4d expected = Pose::affineToMat(affine, false);
  // With the flag false the scale acts on a point first, then the shear, then the pose.
  const Eigen::Matrix4d composed = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, -20, 30)) *
                                   Pose::shearMat(0.1, -0.2, 0.3) * Pose::scaleMat(Eigen::Vector3d(2, 0.5, 3), false);
  EXPECT_TRUE(Velkaron::Test::matricesNear(composed, expected, 1e-12));
  // The flag true gives the inverse scale. The factors are powers of two, so their reciprocals are
  // exact.
  EXPECT_TRUE(Velkaron::Test::matricesNear(Pose::scaleMat(Eigen::Vector3d(2, 0.5, 4), true) *
                                     Pose::scaleMat(Eigen::Vector3d(2, 0.5, 4), false),
                                 Eigen::Matrix4d::Identity(), 1e-15));
}

}  // namespace
}  // namespace Velkaron
