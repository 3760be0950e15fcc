#pragma once

#include "sdk/gl/OpenGL.h"

#include <string>
#include <string_view>

namespace Velkaron::GL {

/// "GL_INVALID_VALUE" and so on; the hexadecimal code for others.
std::string glErrorName(GLenum code);

/// Drains the GL error flags; when any was set, throws std::runtime_error naming `operation`
/// and every error found.
void throwOnGlError(std::string_view operation);

/// Throws std::runtime_error naming `operation` when no OpenGL context is current.
void requireCurrentContext(std::string_view operation);

}  // namespace Velkaron::GL
