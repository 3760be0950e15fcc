#pragma once

#include "sdk/gui/Manipulator.h"

#include <Eigen/Core>

namespace Velkaron {

class GlPoint;

/// Places or drags a GlPoint in a view with the left mouse button.
///
/// Modes: Off (0) leaves every event to others; Create (1) puts the point where the next
/// left press lands (on the plane a 2D view shows) and tells the listeners; Edit (2) drags the
/// visible point when a left press lands within six pixels of it, telling the listeners after
/// every step. Other buttons and events are left to others.
class PointBasedAnnotationManipulator : public Manipulator {
public:
  enum Mode : int {
    Off = 0,
    Create = 1,
    Edit = 2,
  };

  explicit PointBasedAnnotationManipulator(GlPoint& point, int mode = Edit);
  ~PointBasedAnnotationManipulator() override;

  bool sceneEvent(QEvent* event, const GlView& view) override;
  /// True from the press that starts a drag to the release that ends it.
  bool requiresFocus() override { return m_dragging; }

  GlPoint& point() const { return m_point; }
  int mode() const { return m_mode; }
  /// Leaving Edit ends a drag in progress.
  void setMode(int mode);

private:
  bool press(const Eigen::Vector2d& mouse, const GlView& view);
  /// The mouse position on the plane of the point (of the view's plane while there is none).
  Eigen::Vector3d placeAt(const Eigen::Vector2d& mouse, const GlView& view) const;

  GlPoint& m_point;
  int m_mode;
  bool m_dragging = false;
};

}  // namespace Velkaron
