#pragma once

#include "us/geometry/GlGeometricTransform.h"
#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US {

/// GL transform of convex and steered convex geometries
/// ("VelkaronUS/ScanConversionConvexGeometricTransform.glh"). Uniforms: "IsTopDown" (bool),
/// "OpeningAngleRad" (float), "Apex" (vec2), "Depth", "ShortRadius" (float), "PrescanSize"
/// (vec2), "Steering" (float, radians; 0 for an unsteered fan), each after "u_" + prefix.
class VELKARON_US_EXPORT GlScanConversionConvexGeometricTransform : public GlGeometricTransform {
public:
  /// Angles in degrees (the opening angle is the half angle); lengths in the geometry's unit.
  GlScanConversionConvexGeometricTransform(bool isTopDown, double openingAngle, Eigen::Vector2d apex, double depth,
                                           double shortRadius, Eigen::Vector2i prescanSize, double steeringAngle);

  int setIncludeArguments(GL::Program& program, const std::string& prefix, int firstTextureUnit = 0) const override;

private:
  bool m_isTopDown;
  float m_openingAngleRad;
  Eigen::Vector2f m_apex;
  float m_depth;
  float m_shortRadius;
  Eigen::Vector2f m_prescanSize;
  float m_steeringAngleRad;
};

}  // namespace Velkaron::US
