#include "sdk/gui/PointBasedAnnotationManipulator.h"

#include "sdk/gui/GlPoint.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/ImageView2D.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <QMouseEvent>

namespace Velkaron {

namespace {

constexpr double kPointGrabPixels = 6.0;

/// Window depth of the plane a 2D view shows (its origin lies on it); mid-depth elsewhere.
double viewPlaneDepth(const GlView& view) {
  const auto* view2D = dynamic_cast<const ImageView2D*>(&view);
  if (!view2D)
    return 0.5;
  const Eigen::Vector3d origin =
      view2D->isMpr() ? Eigen::Vector3d(view2D->matrix().topRightCorner<3, 1>()) : Eigen::Vector3d::Zero();
  return view.viewState().project(origin).z();
}

}  // namespace

PointBasedAnnotationManipulator::PointBasedAnnotationManipulator(GlPoint& point, int mode)
  : m_point(point), m_mode(mode) {}
PointBasedAnnotationManipulator::~PointBasedAnnotationManipulator() = default;

void PointBasedAnnotationManipulator::setMode(int mode) {
  m_mode = mode;
  if (m_mode != Edit)
    m_dragging = false;
}

Eigen::Vector3d PointBasedAnnotationManipulator::placeAt(const Eigen::Vector2d& mouse, const GlView& view) const {
  const Eigen::Matrix4d& pose = m_point.matrix();
  const double depth = m_point.points().empty()
                           ? viewPlaneDepth(view)
                           : view.viewState().project((pose * m_point.points().front().homogeneous()).head<3>()).z();
  const Eigen::Vector3d world = view.viewState().unproject(mouse.x(), mouse.y(), depth);
  return (pose.inverse() * world.homogeneous()).head<3>();
}

bool PointBasedAnnotationManipulator::press(const Eigen::Vector2d& mouse, const GlView& view) {
  if (m_mode == Create) {
    m_point.setPoints({placeAt(mouse, view)});
    notifyListeners();
    return true;
  }
  if (m_mode != Edit || !m_point.isVisible() || m_point.points().empty())
    return false;
  const Eigen::Vector3d world = (m_point.matrix() * m_point.points().front().homogeneous()).head<3>();
  const Eigen::Vector3d window = view.viewState().project(world);
  if ((window.head<2>() - mouse).norm() > kPointGrabPixels)
    return false;
  m_dragging = true;
  return true;
}

bool PointBasedAnnotationManipulator::sceneEvent(QEvent* event, const GlView& view) {
  const QEvent::Type type = event->type();
  if (m_mode == Off || (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
                        type != QEvent::MouseButtonRelease))
    return false;
  auto* mouseEvent = static_cast<QMouseEvent*>(event);
  const Eigen::Vector2d mouse(mouseEvent->localPos().x(), mouseEvent->localPos().y());
  if (m_dragging) {
    if (type == QEvent::MouseMove) {
      m_point.setPoints({placeAt(mouse, view)});
      notifyListeners(event);
    } else if (type == QEvent::MouseButtonRelease && mouseEvent->button() == Qt::LeftButton) {
      m_dragging = false;
    }
    return true;
  }
  if (type != QEvent::MouseButtonPress || mouseEvent->button() != Qt::LeftButton)
    return false;
  return press(mouse, view);
}

}  // namespace Velkaron
