#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"

#include <string>
#include <string_view>

namespace Velkaron::GL {

/// "GL_INVALID_VALUE" and so on; the hexadecimal code for others.
VELKARON_GL_EXPORT std::string glErrorName(GLenum code);

/// Drains the GL error flags; when any was set, throws std::runtime_error naming `operation`
/// and every error found.
VELKARON_GL_EXPORT void throwOnGlError(std::string_view operation);

/// Throws std::runtime_error naming `operation` when no OpenGL context is current.
VELKARON_GL_EXPORT void requireCurrentContext(std::string_view operation);

}  // namespace Velkaron::GL
