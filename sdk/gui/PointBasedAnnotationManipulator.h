#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/gui/Manipulator.h"

#include <Eigen/Core>

namespace Velkaron {

class GlPointBasedAnnotation;

/// Places or drags the points of a point-based annotation (a GlPoint, a spline, a line, ...)
/// in a view with the left mouse button.
///
/// Modes: Off (0) leaves every event to others; Create (1) puts a point where the next left
/// press lands (on the plane a 2D view shows) and tells the listeners: a GlPoint's one point
/// moves there, any other annotation gains a point at its end with each press until a right
/// press switches to Edit; Edit (2) drags the nearest visible point when a left press lands
/// within six pixels of it, telling the listeners after every step. Other buttons and events
/// are left to others.
class VELKARON_GUI_EXPORT PointBasedAnnotationManipulator : public Manipulator {
public:
  enum Mode : int {
    Off = 0,
    Create = 1,
    Edit = 2,
  };

  explicit PointBasedAnnotationManipulator(GlPointBasedAnnotation& annotation, int mode = Edit);
  ~PointBasedAnnotationManipulator() override;

  bool sceneEvent(QEvent* event, const GlView& view) override;
  /// True from the press that starts a drag to the release that ends it.
  bool requiresFocus() override { return m_dragging; }

  GlPointBasedAnnotation& annotation() const { return m_annotation; }
  int mode() const { return m_mode; }
  /// Leaving Edit ends a drag in progress.
  void setMode(int mode);
  /// Starts placing points (`creating` true: Create; false: Edit), keeping the first
  /// `keepPoints` points of the annotation (0: it starts empty).
  virtual void setCreating(bool creating, int keepPoints);

private:
  bool press(const Eigen::Vector2d& mouse, const GlView& view);
  /// The mouse position on the plane of the point (of the view's plane while there is none).
  Eigen::Vector3d placeAt(const Eigen::Vector2d& mouse, const GlView& view) const;

  /// Whether a press in Create mode moves the one point (a GlPoint) or adds one.
  bool singlePoint() const;

  GlPointBasedAnnotation& m_annotation;
  int m_mode;
  bool m_dragging = false;
  size_t m_dragged = 0;
};

}  // namespace Velkaron
