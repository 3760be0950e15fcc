/*
 * Turns a sector geometry's numbers, once at construction, into the radians and single-precision
 * values the shader takes, and hands them to a program as uniforms. The values are copies, so a
 * changed geometry needs a new transform object.
 */
#include "us/geometry/GlScanConversionSectorGeometricTransform.h"

#include "sdk/gl/Program.h"
#include "us/geometry/Angles.h"

namespace Velkaron::US {

// The half angle comes in degrees and is converted here alone: 30 becomes about 0.5236 rad.
// Passing radians would convert twice.
GlScanConversionSectorGeometricTransform::GlScanConversionSectorGeometricTransform(bool isTopDown,
                                                                                   double openingAngle,
                                                                                   Eigen::Vector2d apex, double depth,
                                                                                   double shortRadius,
                                                                                   Eigen::Vector2i prescanSize)
    : GlGeometricTransform("VelkaronUS/ScanConversionSectorGeometricTransform.glh"),
      m_isTopDown(isTopDown),
      m_openingAngleRad(static_cast<float>(degreesToRadians(openingAngle))),
      m_apex(apex.cast<float>()),
      m_depth(static_cast<float>(depth)),
      m_shortRadius(static_cast<float>(shortRadius)),
      m_prescanSize(prescanSize.cast<float>()) {}

// Names must match the shader source exactly; the prefix "transform" gives "u_transformApex". No
// texture is bound, so firstTextureUnit stays free.
int GlScanConversionSectorGeometricTransform::setIncludeArguments(GL::Program& program, const std::string& prefix,
                                                                  int) const {
  const std::string u = "u_" + prefix;
  program.setArgument(u + "IsTopDown", m_isTopDown);
  program.setArgument(u + "OpeningAngleRad", m_openingAngleRad);
  program.setArgument(u + "Apex", m_apex);
  program.setArgument(u + "Depth", m_depth);
  program.setArgument(u + "ShortRadius", m_shortRadius);
  program.setArgument(u + "PrescanSize", m_prescanSize);
  return 0;
}

}  // namespace Velkaron::US
