#pragma once

#include "sdk/core/Pose.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace Velkaron::US::MotionTest {

/// A sweep's poses: a drift of 0.5 mm per frame along y with a slow turn about z, plus one
/// smooth bend a third of the way (4 mm sideways, 3 degrees about x), all after a base pose that is
/// not the identity. Every axis moves differently, so swapped or mirrored values show.
inline std::vector<Eigen::Matrix4d> bentSweepPoses(int frames) {
  const Eigen::Matrix4d base = Pose::eulerToMat(Eigen::Vector3d(20, -15, 40), Eigen::Vector3d(5, -10, 30));
  std::vector<Eigen::Matrix4d> poses;
  for (int i = 0; i < frames; ++i) {
    const double s = frames > 1 ? static_cast<double>(i) / (frames - 1) : 0.0;
    const double bend = std::exp(-std::pow((s - 0.35) / 0.2, 2));
    const Eigen::Vector3d t(4.0 * bend, 0.5 * i, 0.2 * s);
    const Eigen::Vector3d angles(3.0 * bend, 0.0, 6.0 * s);
    poses.push_back(base * Pose::eulerToMat(t, angles));
  }
  return poses;
}

/// Largest distance of two pose lists: translation (mm) and rotation angle (degrees).
struct PoseDistance {
  double millimetres = 0.0;
  double degrees = 0.0;
};

inline PoseDistance largestDistance(const std::vector<Eigen::Matrix4d>& a, const std::vector<Eigen::Matrix4d>& b) {
  PoseDistance d;
  if (a.size() != b.size())
    return {INFINITY, INFINITY};
  for (size_t i = 0; i < a.size(); ++i) {
    d.millimetres =
        std::max(d.millimetres, (a[i].topRightCorner<3, 1>() - b[i].topRightCorner<3, 1>()).norm());
    const Eigen::Matrix3d relative = a[i].topLeftCorner<3, 3>().transpose() * b[i].topLeftCorner<3, 3>();
    d.degrees = std::max(d.degrees, Eigen::AngleAxisd(relative).angle() * 180.0 / std::numbers::pi);
  }
  return d;
}

/// base * motion[i] for every frame: the poses a fitted model gives back.
inline std::vector<Eigen::Matrix4d> posesFromMotion(const Eigen::Matrix4d& base,
                                                    const std::vector<Eigen::Matrix4d>& motion) {
  std::vector<Eigen::Matrix4d> poses;
  for (const Eigen::Matrix4d& m : motion)
    poses.push_back(base * m);
  return poses;
}

}  // namespace Velkaron::US::MotionTest
