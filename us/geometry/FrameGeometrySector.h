#pragma once

#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// Sector frame geometry: scan lines fan out from a virtual apex shortRadius above the
/// flat top through the offset; the side edges lie at +-openingAngle from the axis and
/// end longRadius from the apex; the bottom is straight (bottomCurvature <= 0) or the
/// circular arc through the bottom corners whose half angle is bottomCurvature *
/// openingAngle (1: the arc around the apex).
class VELKARON_US_EXPORT FrameGeometrySector : public FrameGeometry {
public:
  explicit FrameGeometrySector(CoordinateSystem coordinateSystem);
  FrameGeometrySector(const FrameGeometrySector& other) = default;
  FrameGeometrySector& operator=(const FrameGeometrySector& other) = default;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  bool operator==(const FrameGeometry& other) const override;
  std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const override;
  std::unique_ptr<FrameGeometry> clone() const override;
  /// Logs and returns the point unchanged for an unknown mode, and for `FrameToPrescan`
  /// on a geometry of zero opening angle or depth (which has no prescan coordinates).
  Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const override;
  /// Null, logged, when the prescan descriptor is invalid.
  std::unique_ptr<GlGeometricTransform> glGeometricTransform() const override;
  /// The top line and the side edges count as inside; a straight bottom as outside, a
  /// curved one as inside.
  bool contains(Eigen::Vector2d point) const override;
  /// Distance along the axis from the flat top to the bottom.
  double depth() const override;
  /// Changes the long radius so that depth() becomes `depth`; logs and changes nothing
  /// when the shape has no depth along the axis to scale.
  void setDepth(double depth) override;
  FrameGeometrySector* asSector() override { return this; }
  bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const override;
  Fan createFanImpl() override;

  double shortRadius() const { return m_shortRadius; }
  void setShortRadius(double radius) { m_shortRadius = radius; }
  double longRadius() const { return m_longRadius; }
  void setLongRadius(double radius) { m_longRadius = radius; }
  double openingAngle() const { return m_openingAngle; }
  void setOpeningAngle(double degrees) { m_openingAngle = degrees; }
  double bottomCurvature() const { return m_bottomCurvature; }
  void setBottomCurvature(double curvature) { m_bottomCurvature = curvature; }
  Eigen::Vector2d apex() const;

  /// Sets and returns the curvature whose bottom arc ends every scan line at the same
  /// length R - r / cos a beyond the flat top (not clamped). A sector without opening
  /// (zero angle or long radius) has no such arc: it logs and keeps the curvature.
  double fitBottomCurvatureToUniformScanlines();

  // Drag handlers of the outline (displacement in the other coordinate system). A step
  // that a handler rejects changes nothing.
  void onTopEdgeChanged(const Eigen::Vector2d& d);
  void onBottomEdgeChanged(const Eigen::Vector2d& d);
  void onLeftEdgeChanged(const Eigen::Vector2d& d);
  void onRightEdgeChanged(const Eigen::Vector2d& d);
  void onSideEdgeChanged(const Eigen::Vector2d& d, bool right);
  void onTopLeftChanged(const Eigen::Vector2d& d);
  void onTopRightChanged(const Eigen::Vector2d& d);
  void onTopVertexChanged(const Eigen::Vector2d& d);
  void onBottomLeftChanged(const Eigen::Vector2d& d);
  void onBottomRightChanged(const Eigen::Vector2d& d);
  void onBottomCurvatureChanged(const Eigen::Vector2d& d);

private:
  /// Whether the bottom is an arc. A curvature on a sector without opening has no arc
  /// (its radius would be 0 / 0); the straight bottom is the limit of the arc there.
  bool hasCurvedBottom() const;
  /// depth() = R * depthFactor() - r.
  double depthFactor() const;

  double m_shortRadius = 0.0;
  double m_longRadius = 0.0;
  double m_openingAngle = 0.0;
  double m_bottomCurvature = 0.0;
};

}  // namespace Velkaron::US
