#pragma once

#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/GlExport.h"
#include "sdk/gl/MultiIncludable.h"

#include <memory>
#include <string>

namespace Velkaron {

class GlImage;
class ImageDescriptor;

/// The GPU side of a Mask: a GLSL include that answers, inside any program, what the mask's
/// maskValue answers on the CPU. A Mask that has one returns it from Mask::glMask().
///
/// Include contract. Included under a name N (default "mask"; the program sees the define
/// "IMAGE_" + upper-case N), the source offers
///
///     float N_maskValue(vec3 pixel, vec4 value);
///
/// `pixel` is a position in pixels of the image the mask applies to, with the centre of
/// pixel (x, y, z) at (x + 0.5, y + 0.5, z + 0.5): gl_FragCoord's convention when a pass
/// renders the image's size. `value` holds the pixel's channels (zeros for a mask that does
/// not look at them). The result is the mask value (0 outside). The include's uniforms are
/// named by the prefix its setIncludeArguments is given followed directly by the include's
/// own names; a program passes the inclusion name as the prefix.
class VELKARON_GL_EXPORT GlMask : public GL::AbstractInclude, public GL::MultiIncludable<GlMask> {
public:
  /// `includeName` is the resource name of the include source.
  explicit GlMask(std::string includeName);
  ~GlMask() override;

  /// The mask for an image laid out as `descriptor`, rendered on the GPU with the include:
  /// an unsigned 8-bit single-channel image of the descriptor's size (a 3D texture for
  /// several slices) holding the mask value of every pixel. Needs a current context.
  /// Throws std::invalid_argument for an invalid descriptor, std::runtime_error when the
  /// program cannot be built or GL fails.
  virtual std::unique_ptr<GlImage> createExplicitMaskGl(const ImageDescriptor& descriptor) const;
};

}  // namespace Velkaron
