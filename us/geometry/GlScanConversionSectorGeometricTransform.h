#pragma once

#include "us/geometry/GlGeometricTransform.h"
#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US {

/// GL transform of a sector geometry ("VelkaronUS/ScanConversionSectorGeometricTransform.glh").
/// Uniforms: "IsTopDown" (bool), "OpeningAngleRad" (float), "Apex" (vec2), "Depth",
/// "ShortRadius" (float), "PrescanSize" (vec2), each after "u_" + prefix. A curved bottom
/// enters only through the depth: every scan line is depth long beyond the flat top.
class VELKARON_US_EXPORT GlScanConversionSectorGeometricTransform : public GlGeometricTransform {
public:
  /// Angles in degrees (the opening angle is the half angle); lengths in the geometry's unit.
  GlScanConversionSectorGeometricTransform(bool isTopDown, double openingAngle, Eigen::Vector2d apex, double depth,
                                           double shortRadius, Eigen::Vector2i prescanSize);

  int setIncludeArguments(GL::Program& program, const std::string& prefix, int firstTextureUnit = 0) const override;

private:
  bool m_isTopDown;
  float m_openingAngleRad;
  Eigen::Vector2f m_apex;
  float m_depth;
  float m_shortRadius;
  Eigen::Vector2f m_prescanSize;
};

}  // namespace Velkaron::US
