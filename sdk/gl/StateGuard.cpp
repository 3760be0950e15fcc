/*
 * Reads the selected groups of GL state in the constructor and writes them back once, from
 * restoreState() or the destructor. m_states selects the groups for both directions, so the two
 * chains of tests must stay in step: a value queried in one has to be set in the other. m_active
 * marks the guard that still owes a restore, and moving hands that duty over. Both ends act on
 * whichever context is current, so a guard must be restored under the context it was built in.
 */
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

namespace {

StateGuard::States statesFromBits(unsigned bits) {
  StateGuard::States states;
  // The shift stops after 0x100, the highest single bit within All (0x1ff), so 0x203 gives
  // Viewport and Framebuffer and drops 0x200.
  for (unsigned bit = 1; bit <= static_cast<unsigned>(StateGuard::State::All); bit <<= 1)
    if (bits & bit)
      states |= static_cast<StateGuard::State>(bit);
  return states;
}

}  // namespace

StateGuard::StateGuard(unsigned states) : StateGuard(statesFromBits(states)) {}

StateGuard::StateGuard(States states) : m_states(states) {
  // A group that was not asked for keeps its defaults in m_saved, and these are never sent to GL.
  if (m_states.test(State::Viewport))
    glGetIntegerv(GL_VIEWPORT, m_saved.viewport);
  if (m_states.test(State::Framebuffer)) {
    // Draw and read bindings can differ, as during a blit, so they are saved apart.
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_saved.drawFramebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_saved.readFramebuffer);
  }
  if (m_states.test(State::Program))
    glGetIntegerv(GL_CURRENT_PROGRAM, &m_saved.program);
  if (m_states.test(State::DepthTest)) {
    m_saved.depthTest = glIsEnabled(GL_DEPTH_TEST);
    glGetIntegerv(GL_DEPTH_FUNC, &m_saved.depthFunc);
    // The depth mask also governs glClear, so a leaked value would affect the caller's next depth
    // clear.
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
  if (m_states.test(State::ClearColor))
    glGetFloatv(GL_COLOR_CLEAR_VALUE, m_saved.clearColor);
  if (m_states.test(State::Scissor)) {
    m_saved.scissorTest = glIsEnabled(GL_SCISSOR_TEST);
    glGetIntegerv(GL_SCISSOR_BOX, m_saved.scissorBox);
  }
  if (m_states.test(State::Rasterizer)) {
    m_saved.cullFace = glIsEnabled(GL_CULL_FACE);
    glGetIntegerv(GL_CULL_FACE_MODE, &m_saved.cullFaceMode);
    // Face winding (glFrontFace) is not part of this group; code that changes it must put it back
    // itself.
    glGetBooleanv(GL_COLOR_WRITEMASK, m_saved.colorMask);
  }
  if (m_states.test(State::Bindings)) {
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &m_saved.vertexArray);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &m_saved.arrayBuffer);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &m_saved.activeTexture);
  }
}

StateGuard::StateGuard(StateGuard&& other) noexcept
  : m_states(other.m_states), m_active(other.m_active), m_saved(other.m_saved) {
  // The source's destructor still runs; with the flag cleared it leaves the state alone, and the
  // restore happens once, in the new guard.
  other.m_active = false;
}

StateGuard::~StateGuard() {
  if (m_active && ContextManager::hasCurrentContext())
    restoreState();
}

void StateGuard::restoreState() {
  if (!m_active)
    return;
  // Cleared before restoring, so the destructor does nothing after an early call.
  m_active = false;
  if (m_states.test(State::Viewport))
    glViewport(m_saved.viewport[0], m_saved.viewport[1], m_saved.viewport[2], m_saved.viewport[3]);
  if (m_states.test(State::Framebuffer)) {
    // A framebuffer deleted meanwhile cannot be bound again; the default one takes its place.
    auto usable = [](GLint name) { return name == 0 || glIsFramebuffer(static_cast<GLuint>(name)) ? name : 0; };
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(usable(m_saved.drawFramebuffer)));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(usable(m_saved.readFramebuffer)));
  }
  // glUseProgram with a deleted name raises a GL error and would leave the current program in
  // place, so 0 is used instead.
  if (m_states.test(State::Program))
    glUseProgram(m_saved.program == 0 || glIsProgram(static_cast<GLuint>(m_saved.program)) ? static_cast<GLuint>(m_saved.program) : 0);
  if (m_states.test(State::DepthTest)) {
    setEnabled(GL_DEPTH_TEST, m_saved.depthTest);
    glDepthFunc(static_cast<GLenum>(m_saved.depthFunc));
    glDepthMask(m_saved.depthMask);
  }
  if (m_states.test(State::Blend)) {
    setEnabled(GL_BLEND, m_saved.blend);
    // Colour and alpha factors go back separately; plain glBlendFunc would force one pair on both.
    glBlendFuncSeparate(static_cast<GLenum>(m_saved.blendSrcRgb), static_cast<GLenum>(m_saved.blendDstRgb),
                        static_cast<GLenum>(m_saved.blendSrcAlpha), static_cast<GLenum>(m_saved.blendDstAlpha));
    glBlendEquationSeparate(static_cast<GLenum>(m_saved.blendEquationRgb), static_cast<GLenum>(m_saved.blendEquationAlpha));
  }
  if (m_states.test(State::ClearColor))
    glClearColor(m_saved.clearColor[0], m_saved.clearColor[1], m_saved.clearColor[2], m_saved.clearColor[3]);
  if (m_states.test(State::Scissor)) {
    setEnabled(GL_SCISSOR_TEST, m_saved.scissorTest);
    glScissor(m_saved.scissorBox[0], m_saved.scissorBox[1], m_saved.scissorBox[2], m_saved.scissorBox[3]);
  }
  if (m_states.test(State::Rasterizer)) {
    setEnabled(GL_CULL_FACE, m_saved.cullFace);
    glCullFace(static_cast<GLenum>(m_saved.cullFaceMode));
    glColorMask(m_saved.colorMask[0], m_saved.colorMask[1], m_saved.colorMask[2], m_saved.colorMask[3]);
  }
  if (m_states.test(State::Bindings)) {
    // Objects deleted meanwhile cannot be bound again; nothing is bound in their place.
    const auto vertexArray = static_cast<GLuint>(m_saved.vertexArray);
    glBindVertexArray(vertexArray == 0 || glIsVertexArray(vertexArray) ? vertexArray : 0);
    const auto arrayBuffer = static_cast<GLuint>(m_saved.arrayBuffer);
    // The array buffer binding is not part of the vertex array object, so binding that object
    // above does not bring it back.
    glBindBuffer(GL_ARRAY_BUFFER, arrayBuffer == 0 || glIsBuffer(arrayBuffer) ? arrayBuffer : 0);
    // This restores just the selected unit, not the textures bound to the units.
    glActiveTexture(static_cast<GLenum>(m_saved.activeTexture));
  }
}

}  // namespace Velkaron::GL
