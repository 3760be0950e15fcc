#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"

namespace Velkaron::GL {

/// A sampler object: filtering and wrapping that override a texture's own when both are bound
/// to the same unit. Starts with linear filtering and clamp-to-edge.
class VELKARON_GL_EXPORT Sampler {
public:
  /// Throws std::runtime_error without a current context.
  Sampler();
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  GLuint id() const { return m_id; }

  /// GL_NEAREST, GL_LINEAR or a mipmap mode for minification; GL_NEAREST or GL_LINEAR for
  /// magnification.
  void setFiltering(GLenum minification, GLenum magnification);
  /// GL_CLAMP_TO_EDGE, GL_CLAMP_TO_BORDER, GL_REPEAT, GL_MIRRORED_REPEAT along s, t and r.
  void setWrapping(GLenum s, GLenum t, GLenum r);
  void setWrapping(GLenum all) { setWrapping(all, all, all); }

  void bind(int unit) const;
  /// Binds no sampler to `unit`, so the texture's own parameters apply again.
  void unbind(int unit) const;

private:
  GLuint m_id = 0;
};

}  // namespace Velkaron::GL
