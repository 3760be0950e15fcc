#pragma once

#include "sdk/gl/GlExport.h"

#include <utility>

namespace Velkaron {

class ImageDescriptor;

/// Conversions between an image's own values and the values shaders read from its texture.
///
/// Integer pixel types are stored normalised on the GPU: a shader reads value / M, with M the
/// type's largest value (255 for unsigned 8-bit, 65535 for unsigned 16-bit, 127, 32767,
/// 2147483647 and 4294967295 for the other integer types); float and double are read as they
/// are (M = 1).
class VELKARON_GL_EXPORT GlUtils {
public:
  /// The factor M above for the descriptor's pixel type.
  static double normalizationFactor(const ImageDescriptor& descriptor);
  /// Window and level in the image's values to the values a shader reads: (w / M, l / M).
  static std::pair<double, double> windowLevelOriginalToNormalized(const ImageDescriptor& descriptor, double window,
                                                                   double level);
  /// The inverse: (w * M, l * M).
  static std::pair<double, double> windowLevelNormalizedToOriginal(const ImageDescriptor& descriptor, double window,
                                                                   double level);
  /// Blending for drawing over what the framebuffer holds (colour by source alpha, alpha
  /// accumulated), or no blending: the state slice renderers draw with. Needs a current context.
  static void setBlendOver(bool blend);
};

}  // namespace Velkaron
