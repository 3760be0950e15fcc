#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/GlAnnotation.h"
#include "sdk/gui/GuiExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {
namespace GL {
class VertexBuffer;
}

/// An annotation given by points in world coordinates (a point, a line, a polyline, ...).
/// signalPointsChanged fires with the annotation whenever its points are set.
class VELKARON_GUI_EXPORT GlPointBasedAnnotation : public GlAnnotation {
public:
  GlPointBasedAnnotation();
  ~GlPointBasedAnnotation() override;

  const std::vector<Eigen::Vector3d>& points() const { return m_points; }
  void setPoints(std::vector<Eigen::Vector3d> points);

  /// Marks the points that define the annotation (the handles a user drags) with dots: the
  /// ends of a line, the points of a polyline, the control points of a spline or infinite
  /// line. On by default; an annotation that only follows another one shows none. A point
  /// marker is its dot and is drawn either way.
  bool showHandles() const { return m_showHandles; }
  void setShowHandles(bool show);
  /// Diameter in pixels of the dots (handles, or the dot of a point marker); 6 until set.
  /// Sizes below one pixel are drawn as one pixel.
  double pointSize() const { return m_pointSize; }
  void setPointSize(double pixels);

  void draw(const GlView& view) override;
  Geometry::AlignedBox bounds() const override;

  Signal<const GlPointBasedAnnotation*> signalPointsChanged;

protected:
  /// The vertices to draw and how they join. When drawsDots() the outline's vertices are
  /// the handles; otherwise the handles are the points themselves.
  virtual std::vector<Eigen::Vector3d> outline() const { return m_points; }
  virtual bool drawsDots() const { return true; }
  /// Whether the dots are the annotation itself (a point marker), drawn without handles too.
  virtual bool dotsAreTheShape() const { return false; }
  virtual bool closedOutline() const { return false; }

private:
  std::vector<Eigen::Vector3d> m_points;
  bool m_showHandles = true;
  double m_pointSize = 6.0;
  std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
};

}  // namespace Velkaron
