#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/gui/Manipulator.h"

#include <Eigen/Core>

namespace Velkaron {

class GlBox;

/// Edits a GlBox with the left mouse button: a press within four pixel diagonals of an edge
/// drags that edge (of a corner both edges), a press inside the box moves it; the listeners
/// are told after every step of a drag. Other buttons and events are left to others. With
/// editing off (setEnabled(false)) every event is left unhandled.
class VELKARON_GUI_EXPORT BoxAnnotationManipulator : public Manipulator {
public:
  explicit BoxAnnotationManipulator(GlBox& box);
  ~BoxAnnotationManipulator() override;

  bool sceneEvent(QEvent* event, const GlView& view) override;
  /// True from the press that starts a drag to the release that ends it.
  bool requiresFocus() override { return m_dragging; }

  GlBox& box() const { return m_box; }
  bool enabled() const { return m_enabled; }
  void setEnabled(bool enabled) { m_enabled = enabled; }

private:
  /// The mouse in the box's own coordinates, and the hit tolerance there.
  Eigen::Vector3d boxPoint(int x, int y, const GlView& view, double& tolerance) const;
  void drag(const Eigen::Vector3d& point);

  GlBox& m_box;
  bool m_enabled = true;
  bool m_dragging = false;
  /// Which sides move: -1 the low side, +1 the high side, 0 none; both 0 moves the whole box.
  Eigen::Vector2i m_sides = Eigen::Vector2i::Zero();
  Eigen::Vector3d m_last = Eigen::Vector3d::Zero();
};

}  // namespace Velkaron
