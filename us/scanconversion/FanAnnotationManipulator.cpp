/*
 * Turns mouse events on a view into edits of a fan drawn there. sceneEvent filters the events and
 * converts the mouse position to frame pixels, then hands over to idleEvent or, during a drag, to
 * dragEvent. Hovering records what lies under the mouse, a left press starts a drag of that
 * recorded hit, and each move passes its displacement to the hit's callback before the listeners
 * are told. Hit tests work in world space, drags in image pixels. The cursor is an
 * application-wide override, so it has to be taken back when the mouse leaves or the manipulator
 * goes away.
 */
#include "us/scanconversion/FanAnnotationManipulator.h"

#include "sdk/core/Log.h"
#include "sdk/gui/GlView.h"
#include "sdk/lib/ImageDescriptor.h"
#include "us/scanconversion/GlFanGeometry.h"

#include <Eigen/LU>

#include <QGuiApplication>
#include <QMouseEvent>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace Velkaron::US {

namespace {

const char kFanAnnotationManipulatorCategory[] = "US.FanAnnotationManipulator";

// sceneEvent relies on this filter for its cast to QMouseEvent; a type added here must be
// delivered as that class.
bool isMouseEvent(const QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      return true;
    default:
      return false;
  }
}

Qt::CursorShape shapeOf(FanAnnotationManipulator::CursorMode mode) {
  switch (mode) {
    case FanAnnotationManipulator::SizeHorizontal:
      return Qt::SizeHorCursor;
    case FanAnnotationManipulator::SizeVertical:
      return Qt::SizeVerCursor;
    case FanAnnotationManipulator::Move:
      return Qt::SizeAllCursor;
    case FanAnnotationManipulator::Arrow:
    default:
      return Qt::ArrowCursor;
  }
}

/// Four pixel diagonals at the mouse, in world units.
double tolerance(const GL::ViewState& state, int x, int y) {
  // Measured at the mouse, so the tolerance follows the zoom: if a pixel is 0.1 world units wide
  // and high, its diagonal is 0.141 and the result about 0.57.
  const Eigen::Vector3d a = state.unproject(x, y, 0.5);
  const Eigen::Vector3d b = state.unproject(x + 1, y + 1, 0.5);
  return 4.0 * (b - a).norm();
}

// The end points must differ, or the division is 0 by 0. Clamping t keeps the nearest point on the
// segment: from (0,0,0) to (10,0,0), the point (12,3,0) gives t = 1.2, cut to 1, and a distance of
// about 3.6.
double distanceToSegment(const Eigen::Vector3d& p, const Eigen::Vector3d& s0, const Eigen::Vector3d& s1) {
  const Eigen::Vector3d d = s1 - s0;
  const double t = std::clamp((p - s0).dot(d) / d.squaredNorm(), 0.0, 1.0);
  return (s0 + t * d - p).norm();
}

// Applies the matrix as an affine transform; its bottom row is ignored.
Eigen::Vector3d placed(const Eigen::Matrix4d& matrix, const Eigen::Vector3d& point) {
  return matrix.topLeftCorner<3, 3>() * point + matrix.topRightCorner<3, 1>();
}

}  // namespace

// Only a reference is kept, and the destructor still uses it, so the annotation must outlive the
// manipulator.
FanAnnotationManipulator::FanAnnotationManipulator(GlFanGeometry& annotation) : m_annotation(annotation) {
  m_annotation.setShowControlPoints(true);
}

FanAnnotationManipulator::~FanAnnotationManipulator() {
  m_annotation.setShowControlPoints(false);
  resetCursor();
}

bool FanAnnotationManipulator::requiresFocus() {
  return m_focus;
}

bool FanAnnotationManipulator::sceneEvent(QEvent* event, const GlView& view) {
  // Handled before the visibility and enabled checks, so the cursor is taken back even when
  // editing is off.
  if (event->type() == QEvent::Leave)
    resetCursor();
  if (!m_annotation.isVisible() || !m_enabled)
    return false;
  m_annotation.setView(&view);
  if (!isMouseEvent(event))
    return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  // Qt reports no button for mouse moves, so this catches right presses, releases and double
  // clicks, and passes them on unhandled.
  if (mouse->button() == Qt::RightButton) {
    resetCursor();
    return false;
  }

  // The mouse in pixels of the frame image. The view's world is the fan's image space as the
  // annotation's matrix places it, so the matrix is taken off first.
  const int x = mouse->pos().x();
  const int y = mouse->pos().y();
  Eigen::Vector3d world = view.viewState().unproject(x, y, 0.5);
  const Eigen::Matrix4d& pose = m_annotation.matrix();
  // The inverse is only computed for a pose that changes something; a singular pose leaves the
  // point as unprojected.
  if (!pose.isIdentity()) {
    Eigen::FullPivLU<Eigen::Matrix4d> lu(pose);
    if (lu.isInvertible())
      world = placed(lu.inverse(), world);
  }
  const ImageDescriptor& desc = m_annotation.imgDesc();
  const Eigen::Vector2d spacing = desc.spacing().head<2>();
  const Eigen::Vector2d size(desc.width(), desc.height());
  // The image space has its origin at the image centre, while pixel centres lie at whole numbers.
  // With 640 columns and a spacing of 0.2, x = 0 maps to 319.5 and x = 10 to 50 - 0.5 + 320 =
  // 369.5.
  const Eigen::Vector2d pixel = world.head<2>().cwiseQuotient(spacing) - Eigen::Vector2d::Constant(0.5) + size / 2.0;

  if (m_mode != Idle)
    return dragEvent(event, pixel);
  return idleEvent(event, x, y, pixel, view);
}

bool FanAnnotationManipulator::dragEvent(QEvent* event, const Eigen::Vector2d& pixel) {
  auto* mouse = static_cast<QMouseEvent*>(event);
  // Releasing another button is swallowed and the drag goes on.
  if (event->type() == QEvent::MouseButtonRelease) {
    if (mouse->button() == Qt::LeftButton)
      endDrag();
    return true;
  }
  if (event->type() != QEvent::MouseMove)
    return false;

  // Each step is relative to the previous event, not to the press, so the callbacks receive
  // increments that add up to the whole movement.
  const Eigen::Vector2d d = pixel - m_lastPosition;
  m_lastPosition = pixel;
  if (!(d.norm() > 0.0))
    return true;

  // Fetched anew for each step, as are the bounds checks below, because the fan can change between
  // two moves.
  const FrameGeometry::Fan& fan = m_annotation.fan();
  try {
    // A listener may have rebuilt the fan with another kind of geometry since the press.
    if (m_hitKind == HitEdge) {
      if (m_hitEdgeIndex < 0 || m_hitEdgeIndex >= static_cast<int>(fan.edges.size()))
        throw std::out_of_range("the dragged edge is no longer part of the fan");
      fan.edges[m_hitEdgeIndex].onDrag(d);
    } else {
      if (m_hitPointIndex < 0 || m_hitPointIndex >= static_cast<int>(fan.controlPoints.size()))
        throw std::out_of_range("the dragged control point is no longer part of the fan");
      fan.controlPoints[m_hitPointIndex].onDrag(d);
    }
  } catch (const std::exception& e) {
    // The drag cannot go on; left in drag mode, the manipulator would keep the view's focus
    // and swallow every later event.
    Log::logf(Log::Error, kFanAnnotationManipulatorCategory, "Dragging the fan failed: {}", e.what());
    endDrag();
    resetCursor();
    return true;
  }
  notifyListeners(nullptr);
  return true;
}

bool FanAnnotationManipulator::idleEvent(QEvent* event, int x, int y, const Eigen::Vector2d& pixel,
                                         const GlView& view) {
  // Recorded for every idle event, so the first drag step is measured from the press position.
  m_lastPosition = pixel;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (event->type() == QEvent::MouseButtonPress) {
    // The press uses the hit of the last hover and does no test of its own. As endDrag clears that
    // hit, a mouse move has to come before the next drag can start.
    if (mouse->button() != Qt::LeftButton || m_hitKind == HitNothing)
      return false;
    m_focus = true;
    m_mode = m_hitKind == HitEdge ? DraggingEdge : DraggingControlPoint;
    return true;
  }
  if (event->type() != QEvent::MouseMove)
    return false;
  // Hover moves count as handled even when nothing is hit.
  hover(x, y, view);
  return true;
}

void FanAnnotationManipulator::hover(int x, int y, const GlView& view) {
  const FrameGeometry::Fan& fan = m_annotation.fan();
  const Eigen::Matrix4d& pose = m_annotation.matrix();
  for (size_t i = 0; i < fan.controlPoints.size(); ++i) {
    // Fan points are in image space, so the pose is applied before the test in world space.
    if (hitTestPoint(placed(pose, fan.controlPoints[i].position), x, y, view)) {
      setCursor(Move);
      m_hitKind = HitControlPoint;
      // The edge index is not cleared here and may be left from an earlier hover; m_hitKind
      // decides which index counts.
      m_hitPointIndex = static_cast<int>(i);
      return;
    }
  }
  for (size_t i = 0; i < fan.edges.size(); ++i) {
    std::vector<Eigen::Vector3d> points;
    points.reserve(fan.edges[i].points.size());
    for (const Eigen::Vector3d& p : fan.edges[i].points)
      points.push_back(placed(pose, p));
    if (hitTestEdge(points, x, y, view)) {
      setCursor(fan.edges[i].verticalDrag ? SizeVertical : SizeHorizontal);
      m_hitEdgeIndex = static_cast<int>(i);
      m_hitKind = HitEdge;
      return;
    }
  }
  // This pushes an arrow override rather than removing ours; only resetCursor removes it.
  setCursor(Arrow);
  m_hitKind = HitNothing;
  m_hitPointIndex = -1;
  m_hitEdgeIndex = -1;
}

// Leaves the cursor alone: after a normal release the next hover sets it, and the error path
// resets it itself.
void FanAnnotationManipulator::endDrag() {
  m_focus = false;
  m_mode = Idle;
  m_hitKind = HitNothing;
  m_hitPointIndex = -1;
  m_hitEdgeIndex = -1;
}

void FanAnnotationManipulator::setCursor(CursorMode mode) {
  // The mode alone is not enough, since m_cursorMode is Arrow at the start, before any cursor was
  // pushed.
  if (mode == m_cursorMode && m_cursorPushed)
    return;
  m_cursorMode = mode;
  // One entry of ours at most: a second push would need a second restore that resetCursor
  // could only do by popping blindly, taking other widgets' cursors with it.
  if (m_cursorPushed && QGuiApplication::overrideCursor())
    QGuiApplication::changeOverrideCursor(QCursor(shapeOf(mode)));
  else
    QGuiApplication::setOverrideCursor(QCursor(shapeOf(mode)));
  m_cursorPushed = true;
}

void FanAnnotationManipulator::resetCursor() {
  // The override stack is shared by the application, so it is popped only if we pushed an entry
  // and one is still there.
  if (m_cursorPushed && QGuiApplication::overrideCursor())
    QGuiApplication::restoreOverrideCursor();
  m_cursorPushed = false;
  m_cursorMode = Arrow;
}

bool FanAnnotationManipulator::hitTestPoint(const Eigen::Vector3d& point, int x, int y, const GlView& view) const {
  const GL::ViewState& state = view.viewState();
  const Eigen::Vector3d a = state.unproject(x, y, 0.5);
  const double t = tolerance(state, x, y);
  // The screen's x and y axes in world directions.
  const Eigen::Matrix4d eyeToWorld = state.modelViewMatrix().inverse();
  // A w of 0 makes these directions, so the view's translation drops out; normalising them below
  // removes its scale.
  Eigen::Vector3d u = (eyeToWorld * Eigen::Vector4d(1, 0, 0, 0)).head<3>();
  Eigen::Vector3d v = (eyeToWorld * Eigen::Vector4d(0, 1, 0, 0)).head<3>();
  if (u.norm() > 0.0)
    u.normalize();
  if (v.norm() > 0.0)
    v.normalize();
  const Eigen::Vector3d r = a - point;
  // Only the offsets along the screen axes count, so depth does not matter. With t = 0.57, offsets
  // of 0.5 on both axes hit, although the distance is 0.71.
  return std::abs(r.dot(u)) < t && std::abs(r.dot(v)) < t;
}

bool FanAnnotationManipulator::hitTestEdge(const std::vector<Eigen::Vector3d>& points, int x, int y,
                                           const GlView& view) const {
  if (points.size() < 2)
    return false;
  const GL::ViewState& state = view.viewState();
  const Eigen::Vector3d a = state.unproject(x, y, 0.5);
  const double t = tolerance(state, x, y);
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    // Repeated points would give distanceToSegment a segment without length.
    if (points[i] == points[i + 1])
      continue;
    // Unlike the point test, a distance of exactly t still hits.
    if (distanceToSegment(a, points[i], points[i + 1]) <= t)
      return true;
  }
  return false;
}

}  // namespace Velkaron::US
