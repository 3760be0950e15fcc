/*
 * Turns GL error flags and a missing context into exceptions that begin with the caller's
 * operation. GL keeps a flag set until it is read, so a caller that wants only its own errors
 * reported has to clear older ones first.
 */
#include "sdk/gl/ErrorCheck.h"

#include "sdk/gl/ContextManager.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Velkaron::GL {

std::string glErrorName(GLenum code) {
  switch (code) {
    case GL_NO_ERROR: return "GL_NO_ERROR";
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
    case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
    default: return fmt::format("GL error 0x{:04x}", code);
  }
}

void throwOnGlError(std::string_view operation) {
  std::string errors;
  // A lost context keeps reporting errors; a few are enough to name the fault.
  for (int i = 0; i < 8; ++i) {
    // Each call returns one flag and clears it, so several calls may be needed to collect them
    // all.
    const GLenum code = glGetError();
    if (code == GL_NO_ERROR)
      break;
    // Two flags read as "GL_INVALID_ENUM, GL_INVALID_VALUE".
    errors += (errors.empty() ? "" : ", ") + glErrorName(code);
  }
  if (!errors.empty())
    throw std::runtime_error(fmt::format("{} failed: {}", operation, errors));
}

void requireCurrentContext(std::string_view operation) {
  if (!ContextManager::hasCurrentContext())
    throw std::runtime_error(fmt::format("{} needs a current OpenGL context", operation));
}

}  // namespace Velkaron::GL
