#pragma once

#include "us/geometry/GlGeometricTransform.h"
#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US {

/// GL transform of a linear geometry ("VelkaronUS/ScanConversionLinearGeometricTransform.glh").
/// Uniforms: "IsTopDown" (bool), "SteeringAngleRad" (float), "Offset", "ImageSize" (the
/// fan's width and depth) and "PrescanSize" (vec2 each), each after "u_" + prefix.
class VELKARON_US_EXPORT GlScanConversionLinearGeometricTransform : public GlGeometricTransform {
public:
  /// Angles in degrees; lengths in the geometry's unit.
  GlScanConversionLinearGeometricTransform(bool isTopDown, double steeringAngle, Eigen::Vector2d offset,
                                           Eigen::Vector2d size, Eigen::Vector2i prescanSize);

  int setIncludeArguments(GL::Program& program, const std::string& prefix, int firstTextureUnit = 0) const override;

private:
  bool m_isTopDown;
  float m_steeringAngleRad;
  Eigen::Vector2f m_offset;
  Eigen::Vector2f m_size;
  Eigen::Vector2f m_prescanSize;
};

}  // namespace Velkaron::US
