#pragma once

#include "sdk/core/Flags.h"
#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"

namespace Velkaron::GL {

/// Saves groups of GL state of the current context and puts them back when it goes out of
/// scope, or earlier on restoreState(). Movable, so functions can hand one to their caller.
class VELKARON_GL_EXPORT StateGuard {
public:
  /// State groups.
  enum class State : unsigned {
    Viewport = 1u << 0,     ///< glViewport rectangle
    Framebuffer = 1u << 1,  ///< draw and read framebuffer bindings
    Program = 1u << 2,      ///< the program in use
    DepthTest = 1u << 3,    ///< depth test on/off, depth function, depth mask
    Blend = 1u << 4,        ///< blending on/off, functions, equations
    ClearColor = 1u << 5,   ///< glClearColor value
    Scissor = 1u << 6,      ///< scissor test on/off and box
    Rasterizer = 1u << 7,   ///< face culling on/off and mode, colour write mask
    Bindings = 1u << 8,     ///< vertex array, array buffer, active texture unit
    All = 0x1ff,
  };
  using States = Flags<State>;

  [[nodiscard]] explicit StateGuard(States states);
  /// The groups as bits of State (0x1ff: all); unknown bits are ignored.
  [[nodiscard]] explicit StateGuard(unsigned states);
  ~StateGuard();
  StateGuard(StateGuard&& other) noexcept;
  StateGuard& operator=(StateGuard&&) = delete;
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

  /// Restores the saved state now; the guard does nothing more afterwards.
  void restoreState();

private:
  struct Saved {
    GLint viewport[4] = {};
    GLint drawFramebuffer = 0;
    GLint readFramebuffer = 0;
    GLint program = 0;
    GLboolean depthTest = GL_FALSE;
    GLint depthFunc = GL_LESS;
    GLboolean depthMask = GL_TRUE;
    GLboolean blend = GL_FALSE;
    GLint blendSrcRgb = GL_ONE, blendDstRgb = GL_ZERO, blendSrcAlpha = GL_ONE, blendDstAlpha = GL_ZERO;
    GLint blendEquationRgb = GL_FUNC_ADD, blendEquationAlpha = GL_FUNC_ADD;
    GLfloat clearColor[4] = {};
    GLboolean scissorTest = GL_FALSE;
    GLint scissorBox[4] = {};
    GLboolean cullFace = GL_FALSE;
    GLint cullFaceMode = GL_BACK;
    GLboolean colorMask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    GLint vertexArray = 0;
    GLint arrayBuffer = 0;
    GLint activeTexture = GL_TEXTURE0;
  };

  States m_states;
  bool m_active = true;
  Saved m_saved;
};

constexpr StateGuard::States operator|(StateGuard::State a, StateGuard::State b) {
  return StateGuard::States(a) | b;
}

}  // namespace Velkaron::GL
