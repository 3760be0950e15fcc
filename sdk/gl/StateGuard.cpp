#include "sdk/gl/StateGuard.h"

#include "sdk/gl/ContextManager.h"

namespace Velkaron::GL {

namespace {

void setEnabled(GLenum capability, GLboolean on) {
  if (on)
    glEnable(capability);
  else
    glDisable(capability);
}

}  // namespace

StateGuard::StateGuard(States states) : m_states(states) {
  if (m_states.test(State::Viewport))
    glGetIntegerv(GL_VIEWPORT, m_saved.viewport);
  if (m_states.test(State::Framebuffer)) {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_saved.drawFramebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_saved.readFramebuffer);
  }
  if (m_states.test(State::Program))
    glGetIntegerv(GL_CURRENT_PROGRAM, &m_saved.program);
  if (m_states.test(State::DepthTest)) {
    m_saved.depthTest = glIsEnabled(GL_DEPTH_TEST);
    glGetIntegerv(GL_DEPTH_FUNC, &m_saved.depthFunc);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &m_saved.depthMask);
  }
  if (m_states.test(State::Blend)) {
    m_saved.blend = glIsEnabled(GL_BLEND);
    glGetIntegerv(GL_BLEND_SRC_RGB, &m_saved.blendSrcRgb);
    glGetIntegerv(GL_BLEND_DST_RGB, &m_saved.blendDstRgb);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &m_saved.blendSrcAlpha);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &m_saved.blendDstAlpha);
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &m_saved.blendEquationRgb);
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &m_saved.blendEquationAlpha);
  }
}

StateGuard::StateGuard(StateGuard&& other) noexcept
  : m_states(other.m_states), m_active(other.m_active), m_saved(other.m_saved) {
  other.m_active = false;
}

StateGuard::~StateGuard() {
  if (m_active && ContextManager::hasCurrentContext())
    restoreState();
}

void StateGuard::restoreState() {
  if (!m_active)
    return;
  m_active = false;
  if (m_states.test(State::Viewport))
    glViewport(m_saved.viewport[0], m_saved.viewport[1], m_saved.viewport[2], m_saved.viewport[3]);
  if (m_states.test(State::Framebuffer)) {
    // A framebuffer deleted meanwhile cannot be bound again; the default one takes its place.
    auto usable = [](GLint name) { return name == 0 || glIsFramebuffer(static_cast<GLuint>(name)) ? name : 0; };
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(usable(m_saved.drawFramebuffer)));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(usable(m_saved.readFramebuffer)));
  }
  if (m_states.test(State::Program))
    glUseProgram(m_saved.program == 0 || glIsProgram(static_cast<GLuint>(m_saved.program)) ? static_cast<GLuint>(m_saved.program) : 0);
  if (m_states.test(State::DepthTest)) {
    setEnabled(GL_DEPTH_TEST, m_saved.depthTest);
    glDepthFunc(static_cast<GLenum>(m_saved.depthFunc));
    glDepthMask(m_saved.depthMask);
  }
  if (m_states.test(State::Blend)) {
    setEnabled(GL_BLEND, m_saved.blend);
    glBlendFuncSeparate(static_cast<GLenum>(m_saved.blendSrcRgb), static_cast<GLenum>(m_saved.blendDstRgb),
                        static_cast<GLenum>(m_saved.blendSrcAlpha), static_cast<GLenum>(m_saved.blendDstAlpha));
    glBlendEquationSeparate(static_cast<GLenum>(m_saved.blendEquationRgb), static_cast<GLenum>(m_saved.blendEquationAlpha));
  }
}

}  // namespace Velkaron::GL
