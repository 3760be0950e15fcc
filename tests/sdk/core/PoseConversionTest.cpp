/*
 * Checks the conversions between 4x4 matrices and their translation, angles, scale and shear.
 * Single turns with known results fix the angle convention first; the other tests then build
 * matrices from chosen values, split them and compare either the values or the matrix rebuilt from
 * them. Vectors of six or twelve values carry the same parts in a fixed order, and a vector of
 * another length is refused with an exception.
 */
#include "sdk/core/Pose.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <stdexcept>
#include <vector>

namespace Velkaron {
namespace {

Eigen::Vector3d rotate(const Eigen::Vector3d& angles, const Eigen::Vector3d& v) { return Pose::eulerToMat(angles) * v; }

TEST(PoseConversionTest, ATurnAboutACentreKeepsTheCentreAndThenMoves) {
  const Eigen::Vector3d centre(10, -4, 7), t(1, 2, -3), angles(20, -35, 50);
  const Eigen::Matrix4d m = Pose::aboutCentre(t, angles, centre);
  // The turn leaves the centre where it is, so only the translation can move it: (10, -4, 7) goes
  // to (11, -2, 4).
  EXPECT_TRUE((m * centre.homogeneous()).head<3>().isApprox(centre + t, 1e-12));
  const Eigen::Vector3d p(3, 5, -2);
  EXPECT_TRUE((m * p.homogeneous()).head<3>().isApprox(rotate(angles, p - centre) + centre + t, 1e-12));
  // With the centre at the origin the result must be the ordinary pose, so both functions have to
  // apply the translation after the turn.
  EXPECT_TRUE(Pose::aboutCentre(t, angles, Eigen::Vector3d::Zero()).isApprox(Pose::eulerToMat(t, angles), 1e-12));
}

TEST(PoseConversionTest, AnglesAreDegreesAboutFixedAxesXThenYThenZ) {
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(), z = Eigen::Vector3d::UnitZ();
  // Right-handed turns by each angle alone.
  EXPECT_TRUE(rotate({90, 0, 0}, y).isApprox(z, 1e-12));
  EXPECT_TRUE(rotate({0, 90, 0}, z).isApprox(x, 1e-12));
  EXPECT_TRUE(rotate({0, 0, 90}, x).isApprox(y, 1e-12));
  // The x turn comes first: x stays x under it, then z turns it onto y. (Turning about z
  // first would give z.)
  EXPECT_TRUE(rotate({90, 0, 90}, x).isApprox(y, 1e-12));
  // y first turned onto z by x, then z onto x by y.
  EXPECT_TRUE(rotate({90, 90, 0}, y).isApprox(x, 1e-12));
}

TEST(PoseConversionTest, TheSixValueFormIsTranslationThenAngles) {
  const Eigen::Matrix4d m = Pose::eulerToMat(std::vector<double>{1, 2, 3, 10, 20, 30});
  EXPECT_TRUE(m.isApprox(Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, 20, 30)), 1e-15));
  EXPECT_EQ(Eigen::Vector3d(m.topRightCorner<3, 1>()), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(m.row(3), Eigen::RowVector4d(0, 0, 0, 1));
  EXPECT_THROW(Pose::eulerToMat(std::vector<double>{1, 2, 3}), std::invalid_argument);
}

TEST(PoseConversionTest, MatToEulerGivesBackThePose) {
  // Besides ordinary angles the list holds y angles of exactly 90 and -90 degrees, one close to
  // -90, and turns near or at 180, where angles wrap.
  const std::vector<Eigen::Vector3d> angles = {
      {0, 0, 0}, {10, 20, 30}, {-170, 80, 179}, {45, -89.9, -45}, {0, 90, 30}, {25, -90, 0}, {180, 0, 0}};
  for (const Eigen::Vector3d& a : angles) {
    SCOPED_TRACE(a.transpose());
    const Eigen::Matrix4d m = Pose::eulerToMat(Eigen::Vector3d(4, -5, 6), a);
    const std::vector<double> v = Pose::matToEuler(m);
    ASSERT_EQ(v.size(), 6u);
    // The matrices are compared and not the angles: with y at 90 or -90 degrees the x and z turns
    // act about the same axis, so many triples describe one rotation.
    EXPECT_TRUE(Pose::eulerToMat(v).isApprox(m, 1e-9));
    // Element 4 is the y angle. Every rotation can be written with it between -90 and 90 degrees,
    // which removes the second triple that describes the same rotation.
    EXPECT_GE(v[4], -90.0);
    EXPECT_LE(v[4], 90.0);
  }
  // Away from gimbal lock the angles themselves come back.
  Eigen::Vector3d t, a;
  Pose::matToEuler(Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, -20, 30)), t, a);
  EXPECT_TRUE(a.isApprox(Eigen::Vector3d(10, -20, 30), 1e-12));
  EXPECT_TRUE(t.isApprox(Eigen::Vector3d(1, 2, 3)));
}

TEST(PoseConversionTest, MatToAffineSplitsTranslationRotationScaleAndShear) {
  const Eigen::Vector3d t(7, -8, 9), angles(15, -25, 35), scale(0.5, 2, 3), shear(0.1, -0.2, 0.3);
  // Shear is an upper triangle with a unit diagonal, its three values in the order xy, xz, yz.
  Eigen::Matrix3d sh = Eigen::Matrix3d::Identity();
  sh(0, 1) = shear[0];
  sh(0, 2) = shear[1];
  sh(1, 2) = shear[2];
  const Eigen::Matrix3d s = scale.asDiagonal();
  for (bool shearAfterScale : {false, true}) {
    SCOPED_TRACE(shearAfterScale);
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The order changes the matrix: s * sh scales rows, giving 0.5 * 0.1 = 0.05 at (0, 1), while
    // sh * s scales columns and gives 0.1 * 2 = 0.2. Splitting and rebuilding therefore need the
    // same flag. The Matrix3d conversions give both branches of the conditional one type.
    m.topLeftCorner<3, 3>() = Pose::eulerToMat(angles) * (shearAfterScale ? Eigen::Matrix3d(s * sh) : Eigen::Matrix3d(sh * s));
    m.topRightCorner<3, 1>() = t;
    Eigen::Vector3d t2, a2, s2, sh2;
    Pose::matToAffine(m, t2, a2, s2, sh2, shearAfterScale);
    EXPECT_TRUE(t2.isApprox(t, 1e-12));
    EXPECT_TRUE(a2.isApprox(angles, 1e-9)) << a2.transpose();
    EXPECT_TRUE(s2.isApprox(scale, 1e-9)) << s2.transpose();
    EXPECT_TRUE(sh2.isApprox(shear, 1e-9)) << sh2.transpose();
    // The twelve values run translation, angles, scale, shear; affineToMat reads them by position.
    const std::vector<double> twelve = {t2[0], t2[1], t2[2], a2[0], a2[1], a2[2], s2[0], s2[1], s2[2], sh2[0], sh2[1], sh2[2]};
    EXPECT_TRUE(Pose::affineToMat(twelve, shearAfterScale).isApprox(m, 1e-9));
  }
  EXPECT_THROW(Pose::affineToMat(std::vector<double>(11, 0.0), false), std::invalid_argument);
}

TEST(PoseConversionTest, AReflectionIsCarriedByTheZScale) {
  Eigen::Matrix4d m = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 30));
  // A negative factor on one column makes the determinant negative (-2 here). No rotation can do
  // that, so one scale has to take the sign, and the 30 degrees must come back untouched.
  m.col(2) *= -2.0;
  Eigen::Vector3d t, a, s, sh;
  Pose::matToAffine(m, t, a, s, sh, false);
  EXPECT_TRUE(s.isApprox(Eigen::Vector3d(1, 1, -2), 1e-12)) << s.transpose();
  EXPECT_TRUE(a.isApprox(Eigen::Vector3d(0, 0, 30), 1e-9)) << a.transpose();
  EXPECT_TRUE(Pose::affineToMat({t[0], t[1], t[2], a[0], a[1], a[2], s[0], s[1], s[2], sh[0], sh[1], sh[2]}, false)
                  .isApprox(m, 1e-12));
}

}  // namespace
}  // namespace Velkaron
