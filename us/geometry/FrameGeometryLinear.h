#pragma once

#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// Frame geometry of a linear-array transducer: a rectangle below the transducer face,
/// sheared sideways by the steering angle. The offset is the centre of the top edge;
/// the bottom edge is shifted by depth * tan(steeringAngle) towards +x.
class VELKARON_US_EXPORT FrameGeometryLinear : public FrameGeometry {
public:
  explicit FrameGeometryLinear(CoordinateSystem coordinateSystem);
  FrameGeometryLinear(const FrameGeometryLinear& other) = default;
  FrameGeometryLinear& operator=(const FrameGeometryLinear& other) = default;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  bool operator==(const FrameGeometry& other) const override;
  std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const override;
  std::unique_ptr<FrameGeometry> clone() const override;
  /// Logs and returns the point unchanged for an unknown mode, and for `FrameToPrescan`
  /// on a geometry of zero width or depth (which has no prescan coordinates).
  Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const override;
  /// Null, logged, when the prescan descriptor is invalid.
  std::unique_ptr<GlGeometricTransform> glGeometricTransform() const override;
  /// Top and bottom lines count as inside, the side lines as outside.
  bool contains(Eigen::Vector2d point) const override;
  double depth() const override { return m_depth; }
  /// Centre of the sheared rectangle.
  Eigen::Vector2d frameCenter() const override;
  void setDepth(double depth) override { m_depth = depth; }
  FrameGeometryLinear* asLinear() override { return this; }
  bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const override;
  Fan createFanImpl() override;

  double width() const { return m_width; }
  void setWidth(double width) { m_width = width; }
  double steeringAngle() const { return m_steeringAngle; }
  void setSteeringAngle(double degrees) { m_steeringAngle = degrees; }

  // Drag handlers of the outline; each takes the mouse displacement in the coordinate
  // system other than the geometry's. Width and depth never drop to 5 or less.
  void onTopEdgeChanged(const Eigen::Vector2d& d);
  void onBottomEdgeChanged(const Eigen::Vector2d& d);
  void onLeftEdgeChanged(const Eigen::Vector2d& d);
  void onRightEdgeChanged(const Eigen::Vector2d& d);
  void onTopLeftChanged(const Eigen::Vector2d& d);
  void onTopRightChanged(const Eigen::Vector2d& d);
  void onBottomRightChanged(const Eigen::Vector2d& d);
  void onBottomLeftChanged(const Eigen::Vector2d& d);
  void onSteeringAngleChanged(const Eigen::Vector2d& d);

private:
  /// Keeps the sideways shift of the bottom edge when the depth changes from `oldDepth`.
  void keepBottomShift(double oldDepth, double oldTan);

  double m_width = 0.0;
  double m_depth = 0.0;
  double m_steeringAngle = 0.0;
};

}  // namespace Velkaron::US
