/*
 * Resamples between prescan and fan images with one shader that serves both directions. The
 * setters only store parameters; compute() turns them, together with the millimetre extents of
 * both images, into uniforms and draws into the output.
 */
#include "sdk/gl/GlPolarToCartesian.h"

#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"

#include <cmath>

namespace Velkaron {

GlPolarToCartesian::GlPolarToCartesian() = default;
GlPolarToCartesian::~GlPolarToCartesian() = default;

void GlPolarToCartesian::setParam(float openingAngle, float radius, float offset) {
  m_openingAngle = openingAngle;
  m_radius = radius;
  m_offset = offset;
}

void GlPolarToCartesian::compute(const GlImage& in, GlImage& out) {
  GL::requireCurrentContext("GlPolarToCartesian::compute");
  if (!m_program)
    m_program = std::make_unique<GL::ImageProgram>("VelkaronGL/PolarToCartesian.frag");
  // Geometry is always described in terms of prescan and fan, so inverse mode swaps their roles
  // here while u_input stays the image being read.
  const GlImage& prescan = m_inverse ? out : in;
  const GlImage& fan = m_inverse ? in : out;
  const Eigen::Vector2d prescanExtent = prescan.descriptor().extent().head<2>();
  const Eigen::Vector2d fanExtent = fan.descriptor().extent().head<2>();
  // Half the opening angle in radians: 60 degrees gives 60 * pi / 360 = 0.524.
  const double halfAngle = m_openingAngle * M_PI / 360.0;
  const double centralStart = m_flat ? m_radius * std::cos(halfAngle) : m_radius;
  // With a fan 200 mm high, a prescan 120 mm deep, a curved radius of 50 and an offset of 5, the
  // apex is at y = 100 - 120 - 50 - 5 = -75, above the image centre.
  const Eigen::Vector2d apex =
    m_apex.value_or(Eigen::Vector2d(0.0, fanExtent.y() / 2 - prescanExtent.y() - centralStart - m_offset));

  GL::Program& program = m_program->program();
  program.setArgument("u_input", in);
  program.setArgument("u_inverse", m_inverse);
  program.setArgument("u_flat", m_flat);
  program.setArgument("u_flipYInput", m_flipYInput);
  program.setArgument("u_nearest", m_interpolationMode == 0);
  program.setArgument("u_halfAngle", halfAngle);
  program.setArgument("u_radius", static_cast<double>(m_radius));
  program.setArgument("u_offset", static_cast<double>(m_offset));
  program.setArgument("u_apex", apex);
  program.setArgument("u_prescanSize", Eigen::Vector2d(prescan.width(), prescan.height()));
  program.setArgument("u_prescanExtent", prescanExtent);
  program.setArgument("u_fanSize", Eigen::Vector2d(fan.width(), fan.height()));
  program.setArgument("u_fanExtent", fanExtent);
  m_program->compute(out);
  program.unbindImages(true);
  GL::throwOnGlError("GlPolarToCartesian::compute");
}

}  // namespace Velkaron
