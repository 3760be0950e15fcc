#pragma once

#include "sdk/gui/Manipulator.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron::US {

class GlFanGeometry;

/// Edits the fan of one GlFanGeometry with the mouse: hovering a control point or an edge
/// shows a cursor, a left-button drag moves it by calling its onDrag callback with the mouse
/// displacement in pixels of the frame image, and the listeners are told after every step.
///
/// Hover priority: control points before edges, lower indices before higher ones. Hit tests
/// take a square (points) or a distance (edges) of four pixel diagonals around the mouse.
///
/// A drag callback that throws ends the drag: the error is logged, the manipulator goes back
/// to idle and the event counts as handled, so nothing reaches the event loop. The
/// manipulator keeps at most one override cursor of its own on the application's stack and
/// resetCursor() takes back only that one.
class VELKARON_US_EXPORT FanAnnotationManipulator : public Manipulator {
public:
  /// Cursor shapes: arrow, horizontal resize, vertical resize, move.
  enum CursorMode : int { Arrow = 0, SizeHorizontal = 1, SizeVertical = 2, Move = 3 };
  /// What lies under the mouse.
  enum HitKind : int { HitControlPoint = 0, HitEdge = 1, HitNothing = 2 };
  /// interactionMode() values.
  enum Mode : int { Idle = 0, DraggingEdge = 2, DraggingControlPoint = 4 };

  /// Switches the annotation's control points on; the destructor switches them off.
  explicit FanAnnotationManipulator(GlFanGeometry& annotation);
  ~FanAnnotationManipulator() override;

  bool sceneEvent(QEvent* event, const GlView& view) override;
  /// True from the press that starts a drag to the release that ends it.
  bool requiresFocus() override;
  int interactionMode() const { return m_mode; }

  GlFanGeometry& annotation() const { return m_annotation; }
  /// When false every event is left unhandled (a panel switches editing off).
  bool enabled() const { return m_enabled; }
  void setEnabled(bool enabled) { m_enabled = enabled; }

  int hitKind() const { return m_hitKind; }
  int hitPointIndex() const { return m_hitPointIndex; }
  int hitEdgeIndex() const { return m_hitEdgeIndex; }
  CursorMode cursorMode() const { return m_cursorMode; }

  /// Shows cursor `mode` through the manipulator's override cursor.
  void setCursor(CursorMode mode);
  /// Takes back the manipulator's override cursor (others' stay) and goes back to Arrow.
  void resetCursor();

  /// Whether world point `point` lies in the screen-aligned square of half side t (four
  /// pixel diagonals) around view pixel (x, y); strict.
  bool hitTestPoint(const Eigen::Vector3d& point, int x, int y, const GlView& view) const;
  /// Whether the polyline `points` (world) passes within t of view pixel (x, y). Fewer than
  /// two points, or only repeated points, never hit.
  bool hitTestEdge(const std::vector<Eigen::Vector3d>& points, int x, int y, const GlView& view) const;

private:
  bool dragEvent(QEvent* event, const Eigen::Vector2d& pixel);
  bool idleEvent(QEvent* event, int x, int y, const Eigen::Vector2d& pixel, const GlView& view);
  void hover(int x, int y, const GlView& view);
  void endDrag();

  int m_mode = Idle;
  GlFanGeometry& m_annotation;
  bool m_enabled = true;
  bool m_focus = false;
  int m_hitPointIndex = -1;
  int m_hitEdgeIndex = -1;
  int m_hitKind = HitNothing;
  Eigen::Vector2d m_lastPosition = Eigen::Vector2d::Zero();
  CursorMode m_cursorMode = Arrow;
  /// Whether an override cursor of ours is on the application's stack.
  bool m_cursorPushed = false;
};

}  // namespace Velkaron::US
