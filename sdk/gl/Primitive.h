#pragma once

#include "sdk/gl/OpenGL.h"

namespace Velkaron::GL {

/// What a draw call makes of its vertices; the values are the GL mode codes.
enum class Primitive : GLenum {
  Points = GL_POINTS,                // 0
  Lines = GL_LINES,                  // 1
  LineLoop = GL_LINE_LOOP,           // 2
  LineStrip = GL_LINE_STRIP,         // 3
  Triangles = GL_TRIANGLES,          // 4
  TriangleStrip = GL_TRIANGLE_STRIP, // 5
  TriangleFan = GL_TRIANGLE_FAN,     // 6
};

}  // namespace Velkaron::GL
