/*
 * Converts window and level between stored pixel values and the values shaders read from textures,
 * and sets up blending for the slice renderers.
 */
#include "sdk/gl/GlUtils.h"

#include "sdk/gl/OpenGL.h"
#include "sdk/lib/ImageDescriptor.h"

namespace Velkaron {

double GlUtils::normalizationFactor(const ImageDescriptor& descriptor) {
  switch (descriptor.pixelType()) {
    case PixelType::Byte:
      return 127.0;
    case PixelType::UByte:
      return 255.0;
    case PixelType::Short:
      return 1.0;  // its textures hold the values themselves (GL::PixelFormat)
    case PixelType::UShort:
      return 65535.0;
    case PixelType::Int:
      return 2147483647.0;
    case PixelType::UInt:
      return 4294967295.0;
    default:
      return 1.0;
  }
}

std::pair<double, double> GlUtils::windowLevelOriginalToNormalized(const ImageDescriptor& descriptor, double window,
                                                                   double level) {
  // Both numbers are divided by the same factor, so their ratio stays. For UByte, window 255 and
  // level 127.5 become 1 and 0.5.
  const double m = normalizationFactor(descriptor);
  return {window / m, level / m};
}

std::pair<double, double> GlUtils::windowLevelNormalizedToOriginal(const ImageDescriptor& descriptor, double window,
                                                                   double level) {
  const double m = normalizationFactor(descriptor);
  return {window * m, level * m};
}

void GlUtils::setBlendOver(bool blend) {
  if (!blend) {
    glDisable(GL_BLEND);
    return;
  }
  glEnable(GL_BLEND);
  // Alpha has its own source factor of one: drawing alpha 0.5 over an opaque target keeps 0.5 +
  // 0.5 = 1, where GL_SRC_ALPHA would leave 0.75.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

}  // namespace Velkaron
