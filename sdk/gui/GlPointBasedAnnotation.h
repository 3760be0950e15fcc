#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/GlAnnotation.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {
namespace GL {
class VertexBuffer;
}

/// An annotation given by points in world coordinates (a point, a line, a polyline, ...).
/// signalPointsChanged fires with the annotation whenever its points are set.
class GlPointBasedAnnotation : public GlAnnotation {
public:
  GlPointBasedAnnotation();
  ~GlPointBasedAnnotation() override;

  const std::vector<Eigen::Vector3d>& points() const { return m_points; }
  void setPoints(std::vector<Eigen::Vector3d> points);

  void draw(const GlView& view) override;
  Geometry::AlignedBox bounds() const override;

  Signal<const GlPointBasedAnnotation*> signalPointsChanged;

protected:
  /// The vertices to draw and how they join; the default draws the points as dots.
  virtual std::vector<Eigen::Vector3d> outline() const { return m_points; }
  virtual bool drawsDots() const { return true; }
  virtual bool closedOutline() const { return false; }

private:
  std::vector<Eigen::Vector3d> m_points;
  std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
};

}  // namespace Velkaron
