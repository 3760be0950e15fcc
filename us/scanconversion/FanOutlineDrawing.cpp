/*
 * Sets up blended drawing that is depth-tested in 3D views only, and supplies the camera and world
 * points for outlines; m_guard is built before the constructor body changes any state.
 */
#include "us/scanconversion/FanOutlineDrawing.h"

#include "sdk/gl/OpenGL.h"
#include "sdk/gl/PlaneDepthOffset.h"
#include "sdk/gui/GlView.h"

namespace Velkaron::US {

FanOutlineDrawing::FanOutlineDrawing(const GlView& view)
  : m_view(view),
    m_guard(GL::StateGuard::States(GL::StateGuard::State::DepthTest) | GL::StateGuard::State::Blend |
            GL::StateGuard::State::Program) {
  if (view.viewType() == GlView::View3D) {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
  } else
    glDisable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

GL::ViewState FanOutlineDrawing::viewStateFor(const Eigen::Matrix4d& pose) const {
  if (m_view.viewType() != GlView::View3D)
    return m_view.viewState();
  // With frameDepthOffset at 10 this is 11, one unit nearer than the frame, which settles the
  // depth test for the outline.
  const double pull = frameDepthOffset + 1.0;
  return GL::pulledTowardsCamera(m_view.viewState(), pose, pull, pull);
}

Eigen::Vector3f FanOutlineDrawing::placed(const Eigen::Matrix4d& pose, const Eigen::Vector3d& point) {
  return (pose.topLeftCorner<3, 3>() * point + pose.topRightCorner<3, 1>()).cast<float>();
}

}  // namespace Velkaron::US
