/*
 * Converts points between world and window coordinates and builds orthographic projections.
 * project and unproject are inverses built on the same combined matrix and viewport, so a change
 * to the y flip or depth range in one must be mirrored in the other.
 */
#include "sdk/gl/ViewState.h"

#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/OpenGL.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <limits>
#include <stdexcept>

namespace Velkaron::GL {

// Each axis gets a scale and a shift. For left 0 and right 200 these are 0.01 and -1, so x = 50
// maps to -0.5.
Eigen::Matrix4d createOrtho(double left, double right, double bottom, double top, double near, double far) {
  if (left == right || bottom == top || near == far)
    throw std::invalid_argument("createOrtho: a pair of bounds is equal");
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(0, 0) = 2.0 / (right - left);
  m(1, 1) = 2.0 / (top - bottom);
  m(2, 2) = -2.0 / (far - near);
  m(0, 3) = -(right + left) / (right - left);
  m(1, 3) = -(top + bottom) / (top - bottom);
  m(2, 3) = -(far + near) / (far - near);
  return m;
}

ViewState::ViewState(const Eigen::Vector4i& viewport, const Eigen::Matrix4d& projection, const Eigen::Matrix4d& modelView)
  : m_viewport(viewport), m_projection(projection), m_modelView(modelView) {}

ViewState::ViewState(const Eigen::Matrix4d& projection, const Eigen::Matrix4d& modelView)
  : m_projection(projection), m_modelView(modelView) {}

void ViewState::setViewportFromCurrentContext() {
  requireCurrentContext("ViewState::setViewportFromCurrentContext");
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  m_viewport = Eigen::Vector4i(viewport[0], viewport[1], viewport[2], viewport[3]);
}

// Window y runs down from the top of the viewport, normalised device y up.
Eigen::Vector3d ViewState::project(const Eigen::Vector3d& world) const {
  const Eigen::Vector4d clip = modelViewProjectionMatrix() * world.homogeneous();
  // The division by w applies perspective; with an orthographic projection w stays 1.
  const Eigen::Vector3d ndc = clip.head<3>() / clip.w();
  return {m_viewport[0] + (ndc.x() + 1.0) * 0.5 * m_viewport[2], m_viewport[1] + (1.0 - ndc.y()) * 0.5 * m_viewport[3],
          (ndc.z() + 1.0) * 0.5};
}

Eigen::Vector3d ViewState::unproject(double x, double y, double depth) const {
  const Eigen::FullPivLU<Eigen::Matrix4d> lu(modelViewProjectionMatrix());
  // Tested before the divisions below, which need a non-zero width and height.
  if (!lu.isInvertible() || m_viewport[2] == 0 || m_viewport[3] == 0)
    return Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
  const Eigen::Vector4d ndc((x - m_viewport[0]) / m_viewport[2] * 2.0 - 1.0, 1.0 - (y - m_viewport[1]) / m_viewport[3] * 2.0,
                            depth * 2.0 - 1.0, 1.0);
  const Eigen::Vector4d world = lu.solve(ndc);
  // Clip w was taken as 1 above, so the solution is right only up to a factor, which this division
  // removes.
  return world.head<3>() / world.w();
}

// The viewport offset cancels in the differences, so measuring from window point (0, 0, 0) is
// enough.
std::array<Eigen::Vector3d, 3> ViewState::unprojectPixelIncrementOrtho() const {
  const Eigen::Vector3d origin = unproject(0, 0, 0);
  return {unproject(1, 0, 0) - origin, unproject(0, 1, 0) - origin, unproject(0, 0, 1) - origin};
}

}  // namespace Velkaron::GL
