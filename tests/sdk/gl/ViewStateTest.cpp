/*
 * Checks the projection arithmetic behind a view without needing a GL context. An orthographic
 * matrix is tested on its own first, then combined with a camera and a viewport to take points
 * from world to window and back. Results are compared with positions worked out by hand, and
 * matrices without an inverse must give NaN.
 */
#include "sdk/gl/ViewState.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

using namespace Velkaron;

namespace {

TEST(ViewStateTest, CreateOrthoMatchesGlOrtho) {
  const Eigen::Matrix4d m = GL::createOrtho(-2, 6, -1, 3, 0.5, 10.5);
  // Corners of the box land on the corners of the normalised cube.
  const Eigen::Vector4d nearLowerLeft = m * Eigen::Vector4d(-2, -1, -0.5, 1);
  // Near and far are distances along the negative z axis, so 10.5 means z = -10.5. For x the
  // matrix computes 6 * 0.25 - 0.5 = 1.
  const Eigen::Vector4d farUpperRight = m * Eigen::Vector4d(6, 3, -10.5, 1);
  EXPECT_TRUE(nearLowerLeft.isApprox(Eigen::Vector4d(-1, -1, -1, 1), 1e-12)) << nearLowerLeft.transpose();
  EXPECT_TRUE(farUpperRight.isApprox(Eigen::Vector4d(1, 1, 1, 1), 1e-12)) << farUpperRight.transpose();
  // Left equals right, so the box has no width to divide by.
  EXPECT_THROW(GL::createOrtho(1, 1, 0, 1, -1, 1), std::invalid_argument);
}

TEST(ViewStateTest, ProjectsWithWindowYDownAndUnprojectsBack) {
  // 1 mm per pixel, world origin at the viewport centre, a translated and rotated camera.
  const Eigen::Matrix4d projection = GL::createOrtho(-50, 50, -25, 25, -100, 100);
  Eigen::Affine3d camera = Eigen::Translation3d(3, -4, 5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized());
  GL::ViewState view(Eigen::Vector4i(10, 20, 100, 50), projection, camera.matrix());

  // The world point that the camera maps to the eye's origin. It must land in the middle of the
  // viewport: x = 10 + 100 / 2 = 60, y = 20 + 50 / 2 = 45, at half depth.
  const Eigen::Vector3d origin = camera.inverse() * Eigen::Vector3d::Zero();
  const Eigen::Vector3d centre = view.project(origin);
  EXPECT_NEAR(centre.x(), 60, 1e-9);
  EXPECT_NEAR(centre.y(), 45, 1e-9);
  EXPECT_NEAR(centre.z(), 0.5, 1e-9);
  // Eye-space up (+y) is towards smaller window y.
  const Eigen::Vector3d up = view.project(camera.inverse() * Eigen::Vector3d(0, 10, 0));
  // Ten units up at one pixel per unit: 45 - 10 = 35.
  EXPECT_NEAR(up.y(), 35, 1e-9);
  EXPECT_NEAR(up.x(), 60, 1e-9);

  for (const Eigen::Vector3d& world : {Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-20, 7, 0.5)}) {
    const Eigen::Vector3d back = view.unproject(view.project(world));
    EXPECT_TRUE(back.isApprox(world, 1e-9)) << back.transpose();
  }

  const auto steps = view.unprojectPixelIncrementOrtho();
  // Steps are directions, so only the camera's linear part applies and its translation drops out.
  const Eigen::Matrix3d toWorld = camera.inverse().linear();
  EXPECT_TRUE(steps[0].isApprox(toWorld * Eigen::Vector3d(1, 0, 0), 1e-9)) << steps[0].transpose();
  EXPECT_TRUE(steps[1].isApprox(toWorld * Eigen::Vector3d(0, -1, 0), 1e-9)) << steps[1].transpose();
  // A full step in window depth from 0 to 1 crosses the whole range from -100 to 100, looking
  // along negative z.
  EXPECT_TRUE(steps[2].isApprox(toWorld * Eigen::Vector3d(0, 0, -200), 1e-9)) << steps[2].transpose();
}

TEST(ViewStateTest, SingularMatricesUnprojectToNaN) {
  GL::ViewState view(Eigen::Matrix4d::Zero());
  EXPECT_TRUE(std::isnan(view.unproject(1, 1, 0.5).x()));
  GL::ViewState empty(Eigen::Vector4i(0, 0, 0, 0), Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
  EXPECT_TRUE(std::isnan(empty.unproject(1, 1, 0.5).x()));
  // The default and projection-only forms: unit viewport, clip matrix = projection * model-view.
  const GL::ViewState plain(GL::createOrtho(-1, 1, -1, 1, -1, 1), Eigen::Matrix4d::Identity() * 2);
  EXPECT_EQ(plain.viewport(), Eigen::Vector4i(0, 0, 1, 1));
  EXPECT_TRUE(plain.modelViewProjectionMatrix().isApprox(plain.projectionMatrix() * 2));
}

}  // namespace
