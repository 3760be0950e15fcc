#pragma once

#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// Frame geometry of a curved-array transducer with steered beams: every scan line starts
/// on the top arc like a convex fan's but runs at `steeringAngle` against the radius
/// through its start point. It is no `FrameGeometryConvex`. Its outline is for display
/// only: dragging it changes nothing.
class VELKARON_US_EXPORT FrameGeometryConvexSteered : public FrameGeometry {
public:
  explicit FrameGeometryConvexSteered(CoordinateSystem coordinateSystem);
  FrameGeometryConvexSteered(const FrameGeometryConvexSteered& other) = default;
  FrameGeometryConvexSteered& operator=(const FrameGeometryConvexSteered& other) = default;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  bool operator==(const FrameGeometry& other) const override;
  std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const override;
  std::unique_ptr<FrameGeometry> clone() const override;
  /// Below 0.001 degrees of steering the convex mapping. `FrameToPrescan` gives values
  /// outside [0, 1] or NaN for points no scan line reaches (the apex, for one); it logs
  /// and returns the point unchanged on a geometry of zero opening angle or depth.
  Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const override;
  /// Null, logged, when the prescan descriptor is invalid.
  std::unique_ptr<GlGeometricTransform> glGeometricTransform() const override;
  /// Whether the point's prescan coordinates lie in [0, 1]^2.
  bool contains(Eigen::Vector2d point) const override;
  double depth() const override { return m_longRadius - m_shortRadius; }
  void setDepth(double depth) override { m_longRadius = m_shortRadius + depth; }
  FrameGeometryConvexSteered* asConvexSteered() override { return this; }
  bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const override;
  /// Edges in frame coordinates and one control point on the apex, none of which edits.
  Fan createFan() override;
  /// The outline built in frame coordinates through the prescan mapping.
  Fan createFanImpl() override;

  double shortRadius() const { return m_shortRadius; }
  void setShortRadius(double radius) { m_shortRadius = radius; }
  double longRadius() const { return m_longRadius; }
  void setLongRadius(double radius) { m_longRadius = radius; }
  double openingAngle() const { return m_openingAngle; }
  void setOpeningAngle(double degrees) { m_openingAngle = degrees; }
  double steeringAngle() const { return m_steeringAngle; }
  void setSteeringAngle(double degrees) { m_steeringAngle = degrees; }
  Eigen::Vector2d apex() const;

private:
  double m_shortRadius = 0.0;
  double m_longRadius = 0.0;
  double m_openingAngle = 0.0;
  double m_steeringAngle = 0.0;
};

}  // namespace Velkaron::US
