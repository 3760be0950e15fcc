/*
 * Turns a linear geometry's numbers, once at construction, into the radians and single-precision
 * vectors the shader takes, and hands them to a program as uniforms. The values are copies that
 * nothing here changes afterwards, so a changed geometry needs a new transform object.
 */
#include "us/geometry/GlScanConversionLinearGeometricTransform.h"

#include "sdk/gl/Program.h"
#include "us/geometry/Angles.h"

namespace Velkaron::US {

GlScanConversionLinearGeometricTransform::GlScanConversionLinearGeometricTransform(bool isTopDown,
                                                                                   double steeringAngle,
                                                                                   Eigen::Vector2d offset,
                                                                                   Eigen::Vector2d size,
                                                                                   Eigen::Vector2i prescanSize)
    : GlGeometricTransform("VelkaronUS/ScanConversionLinearGeometricTransform.glh"),
      m_isTopDown(isTopDown),
      m_steeringAngleRad(static_cast<float>(degreesToRadians(steeringAngle))),
      m_offset(offset.cast<float>()),
      m_size(size.cast<float>()),
      m_prescanSize(prescanSize.cast<float>()) {}

// The prefix keeps several inclusions in one program apart: "transform" gives "u_transformOffset".
// Returning 0 tells the caller that firstTextureUnit is still free for the next include.
int GlScanConversionLinearGeometricTransform::setIncludeArguments(GL::Program& program, const std::string& prefix,
                                                                  int) const {
  const std::string u = "u_" + prefix;
  program.setArgument(u + "IsTopDown", m_isTopDown);
  program.setArgument(u + "SteeringAngleRad", m_steeringAngleRad);
  program.setArgument(u + "Offset", m_offset);
  program.setArgument(u + "ImageSize", m_size);
  program.setArgument(u + "PrescanSize", m_prescanSize);
  return 0;
}

}  // namespace Velkaron::US
