#pragma once

#include "sdk/gui/GlAnnotation.h"
#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron {
class ImageDescriptor;
namespace GL {
class VertexBuffer;
}
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// Draws the outline (FrameGeometry::Fan) of one frame geometry over an ultrasound frame:
/// its edges as lines and, while editing is on, its control points as dots.
///
/// The annotation keeps its own copy of the geometry in CoordinateSystem::Image, so it draws
/// in a 2D view's world (the frame's image millimetres) whatever system the data holds the
/// geometry in. It shows the geometry of its last updatePoints(); it does not follow the data
/// by itself. Edges and control points are both placed by the annotation's matrix, so a
/// posed fan keeps its dots on its lines.
class VELKARON_US_EXPORT GlFanGeometry : public GlAnnotation {
public:
  /// Shows the sweep's frame geometry.
  explicit GlFanGeometry(UltrasoundSweep& sweep);
  /// Shows `geometry`. Both constructors throw what FrameGeometry::convertTo throws.
  explicit GlFanGeometry(const FrameGeometry& geometry);
  ~GlFanGeometry() override;

  /// Shows `geometry` from now on (converted to CoordinateSystem::Image; the outline is
  /// rebuilt). Throws what FrameGeometry::convertTo throws and then keeps the old geometry.
  void updatePoints(const FrameGeometry& geometry);

  void draw(const GlView& view) override;
  /// The box of the outline's edges in image coordinates (the matrix does not move it).
  Geometry::AlignedBox bounds() const override;
  std::string typeName() const override;

  /// The descriptor of the frame image the geometry lives on.
  const ImageDescriptor& imgDesc() const;

  /// The shown geometry in CoordinateSystem::Image. Drags of the fan change it in place.
  FrameGeometry& imageGeometry() const { return *m_imageGeometry; }
  /// The outline of imageGeometry() as of the last updatePoints().
  const FrameGeometry::Fan& fan() const { return m_fan; }
  /// Positions of fan().controlPoints in single precision, same order.
  const std::vector<Eigen::Vector3f>& controlPointPositions() const { return m_controlPointPositions; }

  /// Control points are drawn only while this is true (a FanAnnotationManipulator switches it
  /// on for its lifetime).
  bool showControlPoints() const { return m_showControlPoints; }
  void setShowControlPoints(bool show) { m_showControlPoints = show; }

  /// An RGBA colour per edge (by index); edges beyond the list take the annotation colour.
  const std::optional<std::vector<Eigen::Vector4d>>& edgeColors() const { return m_edgeColors; }
  void setEdgeColors(std::optional<std::vector<Eigen::Vector4d>> colors) { m_edgeColors = std::move(colors); }

private:
  std::unique_ptr<FrameGeometry> m_imageGeometry;
  bool m_showControlPoints = false;
  std::optional<std::vector<Eigen::Vector4d>> m_edgeColors;
  std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
  FrameGeometry::Fan m_fan;
  std::vector<Eigen::Vector3f> m_controlPointPositions;
};

}  // namespace Velkaron::US
