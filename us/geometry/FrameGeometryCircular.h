#pragma once

#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// Frame geometry of a ring (a disc with shortRadius 0) around the offset. It has no
/// prescan mapping, so it cannot be scan-converted.
class VELKARON_US_EXPORT FrameGeometryCircular : public FrameGeometry {
public:
  explicit FrameGeometryCircular(CoordinateSystem coordinateSystem);
  FrameGeometryCircular(const FrameGeometryCircular& other) = default;
  FrameGeometryCircular& operator=(const FrameGeometryCircular& other) = default;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  bool operator==(const FrameGeometry& other) const override;
  std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const override;
  std::unique_ptr<FrameGeometry> clone() const override;
  /// Not available for rings: logs and returns the point unchanged.
  Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const override;
  /// Both circles count as inside.
  bool contains(Eigen::Vector2d point) const override;
  /// The outer diameter.
  double depth() const override { return 2.0 * m_longRadius; }
  Eigen::Vector2d frameCenter() const override { return offset(); }
  void setDepth(double depth) override { m_longRadius = depth / 2.0; }
  FrameGeometryCircular* asCircular() override { return this; }
  bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const override;
  Fan createFanImpl() override;

  double shortRadius() const { return m_shortRadius; }
  void setShortRadius(double radius) { m_shortRadius = radius; }
  double longRadius() const { return m_longRadius; }
  void setLongRadius(double radius) { m_longRadius = radius; }

  /// Drag handler of the eight quarter arcs: grows the outer or inner radius by the
  /// displacement along axis `index` times `sign`, keeping 0 <= shortRadius <= longRadius.
  void onEdgeChanged(const Eigen::Vector2d& d, bool outer, int index, int sign);

private:
  double m_shortRadius = 0.0;
  double m_longRadius = 0.0;
};

}  // namespace Velkaron::US
