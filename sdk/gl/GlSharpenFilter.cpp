/*
 * Runs a separable blur as two draws of a full-screen square, along x into an intermediate image
 * and then along y into the output. The radius and gain set beforehand are read at each blur. The
 * program, the filter's own framebuffer and the intermediate image are made when first needed and
 * kept for later calls.
 */
#include "sdk/gl/GlSharpenFilter.h"

#include "sdk/core/Log.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/StateGuard.h"

#include <algorithm>
#include <exception>

namespace Velkaron {

GlSharpenFilter::GlSharpenFilter(GL::Framebuffer* framebuffer) : m_framebuffer(framebuffer) {}

GlSharpenFilter::~GlSharpenFilter() = default;

void GlSharpenFilter::setKernel(int size, double gain) {
  // Integer halving gives sizes 4 and 5 the same radius 2, a box 5 wide; 0 or a negative size is
  // first raised to 1 and gives radius 0.
  m_radius = std::max(size, 1) / 2;
  m_gain = gain;
}

bool GlSharpenFilter::ensureProgram() {
  if (m_program)
    return true;
  try {
    m_program = GL::Program::createVertexFragment("VelkaronGL/Fullscreen.vert", "VelkaronGL/SharpenFilterBlur.frag");
  } catch (const std::exception& e) {
    Log::error("GlSharpenFilter", e.what());
  }
  return m_program != nullptr;
}

bool GlSharpenFilter::computeBlurred(const GlImage& input, GlImage& output) {
  // The program comes last in the test, so mismatched sizes return before anything is built.
  if (input.width() != output.width() || input.height() != output.height() || !ensureProgram())
    return false;
  if (!m_framebuffer) {
    m_ownFramebuffer = std::make_unique<GL::Framebuffer>();
    m_framebuffer = m_ownFramebuffer.get();
  }
  // The intermediate image is reused until the size or the output's format changes. It takes the
  // output's format, not the input's.
  if (!m_intermediate || m_intermediate->width() != input.width() || m_intermediate->height() != input.height() ||
      m_intermediate->internalFormat() != output.internalFormat())
    m_intermediate = std::make_unique<GlImage>(output.type(), input.width(), input.height(), 1, output.channels(),
                                               output.internalFormat());

  GL::StateGuard guard(GL::StateGuard::State::Viewport | GL::StateGuard::State::Framebuffer |
                       GL::StateGuard::State::Program | GL::StateGuard::State::Bindings |
                       GL::StateGuard::State::Blend | GL::StateGuard::State::DepthTest);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glViewport(0, 0, input.width(), input.height());
  m_program->enable();
  m_program->setArgument("u_radius", m_radius);
  auto pass = [this](const GlImage& from, GlImage& to, const Eigen::Vector2i& direction, float gain) {
    m_framebuffer->detachAll();
    m_framebuffer->attach(to.texture(), 0);
    m_framebuffer->bind();
    m_framebuffer->setDrawBuffers();
    m_program->setArgument("u_direction", direction);
    m_program->setArgument("u_gain", gain);
    from.bind(0);
    m_program->setArgument("u_input", 0);
    GL::InstanceManagerBase::lookup<GL::FullscreenSquare>().drawFilled();
    from.unbind();
  };
  pass(input, *m_intermediate, Eigen::Vector2i(1, 0), 1.0f);
  // Only this pass carries the gain: applied in both, a gain of 2 would scale the result by 4.
  pass(*m_intermediate, output, Eigen::Vector2i(0, 1), static_cast<float>(m_gain));
  // Leaves no attachment to the caller's output texture behind in the framebuffer.
  m_framebuffer->detachAll();
  m_program->disable();
  return true;
}

}  // namespace Velkaron
