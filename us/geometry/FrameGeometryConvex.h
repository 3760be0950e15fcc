#pragma once

#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// Frame geometry of a curved-array transducer: the part of a ring between the short and
/// the long radius around a virtual apex above the transducer face, within
/// +-openingAngle of the vertical axis. The offset is the centre of the top arc; the apex
/// lies shortRadius before it. Both radii count rows in pixel coordinates.
class VELKARON_US_EXPORT FrameGeometryConvex : public FrameGeometry {
public:
  explicit FrameGeometryConvex(CoordinateSystem coordinateSystem);
  FrameGeometryConvex(const FrameGeometryConvex& other) = default;
  FrameGeometryConvex& operator=(const FrameGeometryConvex& other) = default;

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
  /// Both arcs and both side lines count as inside.
  bool contains(Eigen::Vector2d point) const override;
  double depth() const override { return m_longRadius - m_shortRadius; }
  void setDepth(double depth) override { m_longRadius = m_shortRadius + depth; }
  FrameGeometryConvex* asConvex() override { return this; }
  bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const override;
  Fan createFanImpl() override;

  double shortRadius() const { return m_shortRadius; }
  void setShortRadius(double radius) { m_shortRadius = radius; }
  double longRadius() const { return m_longRadius; }
  void setLongRadius(double radius) { m_longRadius = radius; }
  /// Half the opening of the fan, in degrees.
  double openingAngle() const { return m_openingAngle; }
  void setOpeningAngle(double degrees) { m_openingAngle = degrees; }
  Eigen::Vector2d apex() const;

  // Drag handlers of the outline (displacement in the other coordinate system). Steps
  // that would give an opening outside (15, 90) degrees, a short radius of 5 or less or a
  // short radius not below the long one are ignored.
  void onTopEdgeChanged(const Eigen::Vector2d& d);
  void onBottomEdgeChanged(const Eigen::Vector2d& d);
  void onLeftEdgeChanged(const Eigen::Vector2d& d);
  void onRightEdgeChanged(const Eigen::Vector2d& d);
  void onTopLeftChanged(const Eigen::Vector2d& d);
  void onTopRightChanged(const Eigen::Vector2d& d);
  void onBottomRightChanged(const Eigen::Vector2d& d);
  void onBottomLeftChanged(const Eigen::Vector2d& d);

private:
  void onSideChanged(const Eigen::Vector2d& d, double sign);

  double m_shortRadius = 0.0;
  double m_longRadius = 0.0;
  double m_openingAngle = 0.0;
};

}  // namespace Velkaron::US
