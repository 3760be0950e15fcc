#include "sdk/gl/GlMask.h"

#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/StateGuard.h"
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
  const std::unique_ptr<GL::Program> program = GL::Program::createVertexFragment(
      "VelkaronGL/Fullscreen.vert", "VelkaronGL/ExplicitMask.frag", programDefinition(defaultName));
  setIncludeArguments(*program, defaultName, 0);

  const int width = descriptor.width(), height = descriptor.height(), slices = descriptor.slices();
  auto mask = std::make_unique<GlImage>(PixelType::UByte, width, height, slices, 1);
  {
    using S = GL::StateGuard::State;
    GL::StateGuard guard(GL::StateGuard::States(S::Viewport) | S::Framebuffer | S::Program | S::DepthTest | S::Blend);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    GL::Framebuffer framebuffer;
    const GL::FullscreenSquare square;
    program->enable();
    glViewport(0, 0, width, height);
    for (int z = 0; z < slices; ++z) {
      if (slices > 1)
        framebuffer.attachLayer(mask->texture(), 0, z);
      else
        framebuffer.attach(mask->texture(), 0);
      framebuffer.setDrawBuffers();
      framebuffer.bind();
      framebuffer.checkComplete();
      program->setArgument("u_slice", static_cast<float>(z));
      square.drawFilled();
    }
  }
  GL::throwOnGlError("GlMask::createExplicitMaskGl");
  return mask;
}

}  // namespace Velkaron
