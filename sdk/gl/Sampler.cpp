/*
 * Wraps one GL sampler object, edited by name and therefore without binding it first.
 */
#include "sdk/gl/Sampler.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/ErrorCheck.h"

namespace Velkaron::GL {

Sampler::Sampler() {
  requireCurrentContext("Sampler creation");
  // glCreateSamplers yields a complete object at once, which the two setters below need.
  glCreateSamplers(1, &m_id);
  setFiltering(GL_LINEAR, GL_LINEAR);
  setWrapping(GL_CLAMP_TO_EDGE);
}

Sampler::~Sampler() {
  // Deleting needs a current context; without one the call is skipped.
  if (m_id && ContextManager::hasCurrentContext())
    glDeleteSamplers(1, &m_id);
}

void Sampler::setFiltering(GLenum minification, GLenum magnification) {
  glSamplerParameteri(m_id, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minification));
  glSamplerParameteri(m_id, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magnification));
}

void Sampler::setWrapping(GLenum s, GLenum t, GLenum r) {
  glSamplerParameteri(m_id, GL_TEXTURE_WRAP_S, static_cast<GLint>(s));
  glSamplerParameteri(m_id, GL_TEXTURE_WRAP_T, static_cast<GLint>(t));
  glSamplerParameteri(m_id, GL_TEXTURE_WRAP_R, static_cast<GLint>(r));
}

void Sampler::bind(int unit) const {
  // The unit is a plain index: 0 here corresponds to GL_TEXTURE0.
  glBindSampler(static_cast<GLuint>(unit), m_id);
}

void Sampler::unbind(int unit) const {
  glBindSampler(static_cast<GLuint>(unit), 0);
}

}  // namespace Velkaron::GL
