/*
 * Lets a mask's GLSL include be used in programs under a chosen name, and can render that include
 * into a plain mask image. For the latter it builds a program around the include, sets its
 * uniforms and draws once into a new texture.
 */
#include "sdk/gl/GlMask.h"

#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/lib/ImageDescriptor.h"

#include <stdexcept>

namespace Velkaron {

namespace {
constexpr const char* defaultName = "mask";
}

GlMask::GlMask(std::string includeName)
    : GL::AbstractInclude(GL::multiIncludeDefineFor(defaultName), std::move(includeName)),
      GL::MultiIncludable<GlMask>(defaultName, this) {}

GlMask::~GlMask() = default;

std::unique_ptr<GlImage> GlMask::createExplicitMaskGl(const ImageDescriptor& descriptor) const {
  if (!descriptor.isValid())
    throw std::invalid_argument("GlMask::createExplicitMaskGl: invalid image descriptor");
  GL::requireCurrentContext("GlMask::createExplicitMaskGl");
  // The builtin fragment shader calls the contract's function under the fixed name "mask".
  GL::ImageProgram program("VelkaronGL/ExplicitMask.frag", programDefinition(defaultName));
  // The include may take texture units from 0 on, since this pass binds no textures of its own.
  setIncludeArguments(program.program(), defaultName, 0);
  auto mask = std::make_unique<GlImage>(PixelType::UByte, descriptor.width(), descriptor.height(), descriptor.slices(), 1);
  program.compute(*mask);
  GL::throwOnGlError("GlMask::createExplicitMaskGl");
  return mask;
}

}  // namespace Velkaron
