#include "sdk/gl/ImageProgram.h"

#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"

namespace Velkaron::GL {

ImageProgram::ImageProgram(const std::string& fragmentName, const std::string& defines)
  : m_program(Program::createVertexFragment("VelkaronGL/Fullscreen.vert", fragmentName, defines)) {}

ImageProgram::~ImageProgram() = default;

void ImageProgram::compute(GlImage& output) {
  StateGuard state(StateGuard::State::Viewport | StateGuard::State::Program | StateGuard::State::DepthTest |
                   StateGuard::State::Blend);
  Framebuffer framebuffer;
  StateGuard binding = framebuffer.guardedBind();
  glViewport(0, 0, output.width(), output.height());
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  m_program->enable();
  const FullscreenSquare& square = InstanceManagerBase::lookup<FullscreenSquare>();
  const bool layered = output.texture().target() != GL_TEXTURE_2D;
  for (int layer = 0; layer < output.slices(); ++layer) {
    if (layered)
      framebuffer.attachLayer(output.texture(), 0, layer, 0);
    else
      framebuffer.attach(output.texture(), 0, 0);
    if (layer == 0) {
      framebuffer.setDrawBuffers();
      framebuffer.checkComplete();
    }
    m_program->setArgument("u_slice", static_cast<float>(layer));
    square.drawFilled();
  }
  framebuffer.detachAll();
}

}  // namespace Velkaron::GL
