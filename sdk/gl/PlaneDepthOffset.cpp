#include "sdk/gl/PlaneDepthOffset.h"

#include <algorithm>
#include <cmath>

namespace Velkaron::GL {

namespace {

// The smallest resolvable depth step of a 24-bit depth buffer.
constexpr double kDepthBufferStep = 1.0 / 16777216.0;
constexpr double kLargestDepthPull = 1e-3;

/// The largest change of window depth per pixel across the plane (the slope polygon offset
/// scales its factor by).
double windowDepthSlope(const ViewState& view, const Eigen::Matrix4d& planePose) {
  const Eigen::Vector3d origin = planePose.col(3).head<3>();
  const Eigen::Vector3d o = view.project(origin);
  const Eigen::Vector3d a = view.project(origin + planePose.col(0).head<3>().normalized()) - o;
  const Eigen::Vector3d b = view.project(origin + planePose.col(1).head<3>().normalized()) - o;
  // Depth is linear in window x and y across a plane: dz = gx dx + gy dy for both steps.
  const double det = a.x() * b.y() - a.y() * b.x();
  if (std::abs(det) < 1e-12)
    return kLargestDepthPull;
  const double gx = (a.z() * b.y() - b.z() * a.y()) / det;
  const double gy = (a.x() * b.z() - b.x() * a.z()) / det;
  return std::max(std::abs(gx), std::abs(gy));
}

}  // namespace

ViewState pulledTowardsCamera(const ViewState& view, const Eigen::Matrix4d& planePose, double factor, double units) {
  const Eigen::Vector4d clip = view.modelViewProjectionMatrix() * planePose.col(3);
  if (clip.w() <= 0.0)
    return view;
  const double pull =
      std::min(factor * windowDepthSlope(view, planePose) + units * kDepthBufferStep, kLargestDepthPull);
  // Window depth is (ndc z + 1) / 2: clip z - 2 pull w moves it by -pull everywhere.
  Eigen::Matrix4d pullDepth = Eigen::Matrix4d::Identity();
  pullDepth(2, 3) = -2.0 * pull;
  ViewState pulled = view;
  pulled.setProjectionMatrix(pullDepth * view.projectionMatrix());
  return pulled;
}

}  // namespace Velkaron::GL
