#pragma once

#include "sdk/gl/GlExport.h"

#include <Eigen/Core>

#include <array>

namespace Velkaron::GL {

/// The camera of a view: viewport, projection and model-view matrix.
///
/// Window coordinates are those of mouse events: x to the right and y down from the top-left
/// corner of the viewport, in pixels (the centre of pixel (i, j) is (i + 0.5, j + 0.5)); z is
/// the depth 0 (near) .. 1 (far). OpenGL's own window y runs up; project and unproject turn
/// it over, so callers never do.
class VELKARON_GL_EXPORT ViewState {
public:
  /// Viewport (0, 0, 1, 1), identity matrices.
  ViewState() = default;
  ViewState(const Eigen::Vector4i& viewport, const Eigen::Matrix4d& projection, const Eigen::Matrix4d& modelView);
  /// Viewport (0, 0, 1, 1) until set: for drawing into a target, where only the matrices count.
  explicit ViewState(const Eigen::Matrix4d& projection, const Eigen::Matrix4d& modelView = Eigen::Matrix4d::Identity());

  /// x, y, width, height in pixels.
  const Eigen::Vector4i& viewport() const { return m_viewport; }
  void setViewport(const Eigen::Vector4i& viewport) { m_viewport = viewport; }
  void setViewport(int x, int y, int width, int height) { m_viewport = Eigen::Vector4i(x, y, width, height); }
  int width() const { return m_viewport[2]; }
  int height() const { return m_viewport[3]; }

  const Eigen::Matrix4d& projectionMatrix() const { return m_projection; }
  void setProjectionMatrix(const Eigen::Matrix4d& projection) { m_projection = projection; }
  /// World to eye coordinates.
  const Eigen::Matrix4d& modelViewMatrix() const { return m_modelView; }
  void setModelViewMatrix(const Eigen::Matrix4d& modelView) { m_modelView = modelView; }
  /// Projection times model-view: world to clip coordinates.
  Eigen::Matrix4d modelViewProjectionMatrix() const { return m_projection * m_modelView; }
  /// Takes the current context's viewport (glGetIntegerv(GL_VIEWPORT)); needs a context.
  void setViewportFromCurrentContext();

  /// World point to window coordinates (see the class comment).
  Eigen::Vector3d project(const Eigen::Vector3d& world) const;
  /// Window coordinates (x, y, depth) to the world point there; NaN when the matrices cannot
  /// be inverted or the viewport is empty.
  Eigen::Vector3d unproject(double x, double y, double depth) const;
  Eigen::Vector3d unproject(const Eigen::Vector3d& window) const { return unproject(window.x(), window.y(), window.z()); }
  /// The world step of one window pixel along x, along y (downwards) and of one unit of depth,
  /// for orthographic projections (where they are the same everywhere).
  std::array<Eigen::Vector3d, 3> unprojectPixelIncrementOrtho() const;

private:
  Eigen::Vector4i m_viewport{0, 0, 1, 1};
  Eigen::Matrix4d m_projection = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d m_modelView = Eigen::Matrix4d::Identity();
};

/// An orthographic projection (as glOrtho): eye x in [left, right] to -1..1, y in
/// [bottom, top] to -1..1, depth -near .. -far to -1..1. Passing bottom > top turns y over.
VELKARON_GL_EXPORT Eigen::Matrix4d createOrtho(double left, double right, double bottom, double top, double near,
                                               double far);

}  // namespace Velkaron::GL
