/*
 * Turns mouse events in a view into new or moved points of an annotation. sceneEvent goes on with
 * a running drag first, then handles the right click that ends creation, and hands left presses to
 * press, which adds a point in Create mode or picks one to drag in Edit mode. Both ways placeAt
 * converts the mouse position, the points are written back as a whole and the listeners are told.
 */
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

PointBasedAnnotationManipulator::PointBasedAnnotationManipulator(GlPointBasedAnnotation& annotation, int mode)
  : m_annotation(annotation), m_mode(mode) {}
PointBasedAnnotationManipulator::~PointBasedAnnotationManipulator() = default;

void PointBasedAnnotationManipulator::setMode(int mode) {
  m_mode = mode;
  // A drag left running would go on in Create mode and swallow the clicks meant to add points.
  if (m_mode != Edit)
    m_dragging = false;
}

void PointBasedAnnotationManipulator::setCreating(bool creating, int keepPoints) {
  std::vector<Eigen::Vector3d> points = m_annotation.points();
  // With 5 points, 2 keeps the first two; -1 or 7 leaves all five.
  if (keepPoints >= 0 && static_cast<size_t>(keepPoints) < points.size()) {
    points.resize(static_cast<size_t>(keepPoints));
    m_annotation.setPoints(std::move(points));
  }
  setMode(creating ? Create : Edit);
}

bool PointBasedAnnotationManipulator::singlePoint() const { return dynamic_cast<const GlPoint*>(&m_annotation); }

Eigen::Vector3d PointBasedAnnotationManipulator::placeAt(const Eigen::Vector2d& mouse, const GlView& view) const {
  const Eigen::Matrix4d& pose = m_annotation.matrix();
  // A mouse position has no depth, so it is taken from the first point: a point added or dragged
  // later lands at the same window depth as that one.
  const double depth = m_annotation.points().empty()
                           ? viewPlaneDepth(view)
                           : view.viewState().project((pose * m_annotation.points().front().homogeneous()).head<3>()).z();
  const Eigen::Vector3d world = view.viewState().unproject(mouse.x(), mouse.y(), depth);
  // Points are stored in the annotation's own coordinates, so its matrix has to be invertible.
  return (pose.inverse() * world.homogeneous()).head<3>();
}

bool PointBasedAnnotationManipulator::press(const Eigen::Vector2d& mouse, const GlView& view) {
  if (m_mode == Create) {
    // A single-point annotation starts from an empty list, so a new click replaces its point.
    std::vector<Eigen::Vector3d> points = singlePoint() ? std::vector<Eigen::Vector3d>() : m_annotation.points();
    points.push_back(placeAt(mouse, view));
    m_annotation.setPoints(std::move(points));
    notifyListeners();
    return true;
  }
  if (m_mode != Edit || !m_annotation.isVisible() || m_annotation.points().empty())
    return false;
  double nearest = kPointGrabPixels;
  bool found = false;
  for (size_t i = 0; i < m_annotation.points().size(); ++i) {
    const Eigen::Vector3d world = (m_annotation.matrix() * m_annotation.points()[i].homogeneous()).head<3>();
    const double distance = (view.viewState().project(world).head<2>() - mouse).norm();
    // `nearest` shrinks with each hit: points at 5, 3 and 4 pixels pick the second. On a tie the
    // later point wins, and exactly 6 pixels still counts.
    if (distance <= nearest) {
      nearest = distance;
      m_dragged = i;
      found = true;
    }
  }
  m_dragging = found;
  return found;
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
      std::vector<Eigen::Vector3d> points = m_annotation.points();
      // The points may have become fewer since the press, for instance through setCreating with
      // keepPoints.
      if (m_dragged < points.size())
        points[m_dragged] = placeAt(mouse, view);
      m_annotation.setPoints(std::move(points));
      notifyListeners(event);
    } else if (type == QEvent::MouseButtonRelease && mouseEvent->button() == Qt::LeftButton) {
      m_dragging = false;
    }
    // During a drag the other buttons' presses and releases are consumed as well, without ending
    // it.
    return true;
  }
  if (type == QEvent::MouseButtonPress && mouseEvent->button() == Qt::RightButton && m_mode == Create &&
      !singlePoint()) {
    setMode(Edit);  // the last point is placed
    return true;
  }
  if (type != QEvent::MouseButtonPress || mouseEvent->button() != Qt::LeftButton)
    return false;
  return press(mouse, view);
}

}  // namespace Velkaron
