/*
 * Decides whether a pixel lies in the box left after the borders are cut off, on the CPU in
 * maskValue and for shaders as two corner uniforms computed from the same borders and dimensions.
 */
#include "sdk/gl/CroppingMask.h"

#include "sdk/gl/Program.h"
#include "sdk/lib/SharedImage.h"

namespace Velkaron {

CroppingMask::CroppingMask(int width, int height, int slices)
    : GlMask("VelkaronGL/CroppingMask.glh"), m_dimensions(width, height, slices) {}

CroppingMask::~CroppingMask() = default;

void CroppingMask::setBorder(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper) {
  // Clamping keeps the box from reaching outside the image.
  m_lower = lower.cwiseMax(0);
  m_upper = upper.cwiseMax(0);
}

uint8_t CroppingMask::maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f&) const {
  // The end is exclusive: width 100 with borders 10 and 5 gives end 95, so x from 10 to 94 passes.
  const Eigen::Vector3i end = m_dimensions - m_upper;
  for (int axis = 0; axis < 3; ++axis)
    if (pixel[axis] < m_lower[axis] || pixel[axis] >= end[axis])
      return 0;
  return 1;
}

bool CroppingMask::isCompatible(const SharedImage* image) const {
  if (!image)
    return false;
  const ImageDescriptor& d = image->descriptor();
  return d.width() == m_dimensions.x() && d.height() == m_dimensions.y() && d.slices() == m_dimensions.z();
}

int CroppingMask::setIncludeArguments(GL::Program& program, const std::string& prefix, int) const {
  program.setArgument(prefix + "CropLower", Eigen::Vector3f(m_lower.cast<float>()));
  program.setArgument(prefix + "CropUpper", Eigen::Vector3f((m_dimensions - m_upper).cast<float>()));
  return 0;
}

}  // namespace Velkaron
