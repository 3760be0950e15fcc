/*
 * Checks the linked reslice planes of a sweep against matrices worked out by hand.
 * getLinkedMprViewMatrix() has to build a plane's start pose from the frame pose, the fan centre
 * and the plane index, and isLinkedMprViewMatrixAllowed() has to decide whether a plane still
 * passes a convex fan's apex. The helpers supply an upright one-pose sweep and a plane across it,
 * so the expected results follow from simple offsets.
 */
#include "sdk/core/Pose.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/geometry/FrameGeometryConvex.h"

#include <gtest/gtest.h>

#include <string>

namespace Velkaron::US {
namespace {

using Testing::makeSyntheticSweep;
using Testing::pose;
using Testing::uprightRotation;

const Eigen::Vector3d kLinkedSweepOrigin(10, 20, 30);

/// 100 x 80 frames of 0.2 x 0.5 mm standing upright at kLinkedSweepOrigin, with a convex fan
/// (radii 10 and 20 mm, apex 10 mm above the image centre) or the default linear one.
std::unique_ptr<UltrasoundSweep> makeLinkedPoseSweep(bool convex, double rotationScale = 1.0) {
  Testing::SyntheticSweepSpec spec;
  spec.spacing = {0.2, 0.5};
  // The scale multiplies the rotation block alone; the translation stays at kLinkedSweepOrigin, so
  // scaled and unscaled sweeps stand in the same place.
  spec.poses = {pose(rotationScale * uprightRotation(), kLinkedSweepOrigin)};
  if (convex) {
    auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
    fan->setShortRadius(10);
    fan->setLongRadius(20);
    fan->setOpeningAngle(30);
    fan->setTopDown(true);
    spec.fan = std::move(fan);
  }
  return makeSyntheticSweep(std::move(spec));
}

/// A plane whose normal is world x (across the upright frames), through `origin`.
Eigen::Matrix4d planeAcrossFrames(const Eigen::Vector3d& origin, double normalLength = 1.0) {
  Eigen::Matrix3d r;
  // The columns are the plane's axes: world y, world z, then the normal along world x. A
  // normalLength other than 1 stretches the normal and leaves the in-plane axes at unit length.
  r << 0, 0, normalLength,  //
      1, 0, 0,              //
      0, 1, 0;
  return pose(r, origin);
}

TEST(LinkedMprViewMatrixTest, PlanesStartAtTheFanCentreWithTheirRotations) {
  const auto sweep = makeLinkedPoseSweep(true);
  // Fan centre in image millimetres: halfway down the 10 mm depth below the offset, (0, 5).
  const Eigen::Matrix4d framePose =
      pose(uprightRotation(), kLinkedSweepOrigin + uprightRotation() * Eigen::Vector3d(0, 5, 0));
  struct Case {
    int index;
    bool sagittal;
    Eigen::Vector3d angles;
  };
  // Index 7 expects the plain frame orientation. The sagittal flag changes the angles of plane 2
  // but not those of plane 3.
  const Case cases[] = {{1, false, {0, 0, 0}},    {0, true, {0, 0, 0}},  {7, false, {0, 0, 0}},
                        {2, false, {0, -90, 0}},  {2, true, {-90, 0, 90}}, {3, false, {-90, 0, 0}},
                        {3, true, {-90, 0, 0}}};
  for (const Case& c : cases) {
    // Multiplying from the right turns the plane about the frame's own axes, so its origin stays
    // at the fan centre.
    const Eigen::Matrix4d expected = framePose * Pose::eulerToMat(Eigen::Vector3d::Zero(), c.angles);
    const Eigen::Matrix4d linked = SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, c.index, c.sagittal);
    EXPECT_TRUE(linked.isApprox(expected, 1e-9)) << "plane " << c.index << (c.sagittal ? " sagittal" : "");
  }
}

TEST(LinkedMprViewMatrixTest, ScaledFramePosesGiveRotationsWithTheirTranslation) {
  const auto sweep = makeLinkedPoseSweep(false, 2.0);
  const Eigen::Matrix4d linked = SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, 1, false);
  const Eigen::Vector2d center = sweep->frameGeometry(CoordinateSystem::Image)->frameCenter();
  // The unscaled rotation is expected here, so a factor of 2 left in the linked rotation block
  // would fail the comparison.
  const Eigen::Matrix4d expected =
      pose(uprightRotation(), kLinkedSweepOrigin + uprightRotation() * Eigen::Vector3d(center.x(), center.y(), 0));
  EXPECT_TRUE(linked.isApprox(expected, 1e-9)) << linked;
}

TEST(LinkedMprViewMatrixTest, PlanesMustPassTheApexWithinOnePixel) {
  const auto convex = makeLinkedPoseSweep(true);
  const auto linear = makeLinkedPoseSweep(false);
  // The apex lies 10 mm above the image centre, in the frame plane: world z rises by 10.
  const Eigen::Vector3d apex = kLinkedSweepOrigin + uprightRotation() * Eigen::Vector3d(0, -10, 0);
  struct Case {
    const char* name;
    const UltrasoundSweep* sweep;
    Eigen::Matrix4d plane;
    bool allowed;
  };
  // Accepting 0.1 mm and refusing 0.3 mm brackets the 0.2 mm pixel width, not the 0.5 mm height.
  // The shift (0, 40, -7) has no x part, so the distance along the normal stays 0, and a linear
  // fan has no apex to miss.
  const Case cases[] = {
      {"through the apex", convex.get(), planeAcrossFrames(apex), true},
      {"0.1 mm off", convex.get(), planeAcrossFrames(apex + Eigen::Vector3d(0.1, 0, 0)), true},
      {"0.3 mm off", convex.get(), planeAcrossFrames(apex + Eigen::Vector3d(0.3, 0, 0)), false},
      {"0.3 mm off, unnormalised normal", convex.get(), planeAcrossFrames(apex + Eigen::Vector3d(0.3, 0, 0), 5), false},
      {"off along the plane", convex.get(), planeAcrossFrames(apex + Eigen::Vector3d(0, 40, -7)), true},
      {"linear, far off", linear.get(), planeAcrossFrames(apex + Eigen::Vector3d(50, 0, 0)), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SweepDisplayDataController::isLinkedMprViewMatrixAllowed(*c.sweep, c.plane), c.allowed) << c.name;
}

TEST(LinkedMprViewMatrixTest, SweepWithoutFramesHasNothingToLinkTo) {
  const UltrasoundSweep empty;
  // An empty sweep yields identity as a fallback, yet that same identity is refused as a linked
  // plane.
  EXPECT_TRUE(SweepDisplayDataController::getLinkedMprViewMatrix(empty, 2, true).isIdentity());
  EXPECT_FALSE(SweepDisplayDataController::isLinkedMprViewMatrixAllowed(empty, Eigen::Matrix4d::Identity()));
}

}  // namespace
}  // namespace Velkaron::US
