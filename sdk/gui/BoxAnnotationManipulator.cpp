/*
 * Turns mouse events in a view into new corners for a box. sceneEvent maps the mouse into box
 * coordinates with boxPoint; a left press that hits the box fixes m_sides and m_last, and each
 * move until the release goes to drag. Only the x and y ranges are edited, the z range is passed
 * on as it was.
 */
#include "sdk/gui/BoxAnnotationManipulator.h"

#include "sdk/gui/GlBox.h"
#include "sdk/gui/GlView.h"

#include <Eigen/LU>

#include <QMouseEvent>

#include <cmath>

namespace Velkaron {

BoxAnnotationManipulator::BoxAnnotationManipulator(GlBox& box) : m_box(box) {}
BoxAnnotationManipulator::~BoxAnnotationManipulator() = default;

// Unprojects the pixel at depth 0.5 and applies the inverse of the box's matrix, which must
// therefore be invertible. If one pixel is 0.5 box units on both axes, the diagonal is 0.707 and
// the tolerance 2.83.
Eigen::Vector3d BoxAnnotationManipulator::boxPoint(int x, int y, const GlView& view, double& tolerance) const {
  const Eigen::Matrix4d fromWorld = m_box.matrix().inverse();
  auto local = [&](double px, double py) {
    const Eigen::Vector3d w = view.viewState().unproject(px, py, 0.5);
    return Eigen::Vector3d(fromWorld.topLeftCorner<3, 3>() * w + fromWorld.topRightCorner<3, 1>());
  };
  const Eigen::Vector3d p = local(x, y);
  tolerance = 4.0 * (local(x + 1, y + 1) - p).head<2>().norm();
  return p;
}

bool BoxAnnotationManipulator::sceneEvent(QEvent* event, const GlView& view) {
  if (!m_enabled || !m_box.isVisible())
    return false;
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
    return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  double tolerance = 0.0;
  const Eigen::Vector3d p = boxPoint(mouse->pos().x(), mouse->pos().y(), view, tolerance);
  if (m_dragging) {
    if (type == QEvent::MouseMove)
      drag(p);
    else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton)
      m_dragging = false;
    // During a drag other buttons are consumed too, though they change nothing.
    return true;
  }
  if (type != QEvent::MouseButtonPress || mouse->button() != Qt::LeftButton)
    return false;
  const Eigen::Vector2d low = (m_box.center() - m_box.extent() / 2).head<2>();
  const Eigen::Vector2d high = (m_box.center() + m_box.extent() / 2).head<2>();
  const Eigen::Vector2d q = p.head<2>();
  // The tolerance widens the box: with low 10, high 50 and tolerance 3, positions from 7 to 53
  // count as hits.
  if ((q.array() < low.array() - tolerance).any() || (q.array() > high.array() + tolerance).any())
    return false;
  // With the same numbers 12 gives -1, 48 gives 1 and 30 gives 0. The low side is tested first, so
  // it wins when a narrow box has both sides within reach.
  for (int axis = 0; axis < 2; ++axis)
    m_sides[axis] = std::abs(q[axis] - low[axis]) <= tolerance ? -1 : std::abs(q[axis] - high[axis]) <= tolerance ? 1 : 0;
  m_last = p;
  m_dragging = true;
  return true;
}

void BoxAnnotationManipulator::drag(const Eigen::Vector3d& point) {
  const Eigen::Vector2d d = (point - m_last).head<2>();
  // Each step is measured from the previous point; without this update earlier movement would be
  // added again.
  m_last = point;
  Eigen::Vector3d low = m_box.center() - m_box.extent() / 2;
  Eigen::Vector3d high = m_box.center() + m_box.extent() / 2;
  for (int axis = 0; axis < 2; ++axis) {
    const bool moveAll = m_sides.isZero();
    if (moveAll || m_sides[axis] < 0)
      low[axis] += d[axis];
    if (moveAll || m_sides[axis] > 0)
      high[axis] += d[axis];
  }
  m_box.setCorners(low, high);
  notifyListeners();
}

}  // namespace Velkaron
