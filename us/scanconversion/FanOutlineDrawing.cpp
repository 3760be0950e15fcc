#include "us/scanconversion/FanOutlineDrawing.h"

#include "sdk/gl/OpenGL.h"
#include "sdk/gui/GlView.h"

namespace Velkaron::US {

FanOutlineDrawing::FanOutlineDrawing(const GlView& view)
  : m_guard(GL::StateGuard::States(GL::StateGuard::State::DepthTest) | GL::StateGuard::State::Blend |
            GL::StateGuard::State::Program) {
  if (view.viewType() == GlView::View3D)
    glEnable(GL_DEPTH_TEST);
  else
    glDisable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

Eigen::Vector3f FanOutlineDrawing::placed(const Eigen::Matrix4d& pose, const Eigen::Vector3d& point) {
  return (pose.topLeftCorner<3, 3>() * point + pose.topRightCorner<3, 1>()).cast<float>();
}

}  // namespace Velkaron::US
