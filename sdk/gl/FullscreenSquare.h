#pragma once

#include "sdk/gl/Buffer.h"
#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"

namespace Velkaron::GL {

/// The square covering the whole viewport, drawn as two triangles.
///
/// Vertex attribute 0 is the position (x, y, 0) with x, y in -1..1 (normalised device
/// coordinates: the full viewport with identity matrices); attribute 1 is the texture
/// coordinate (0, 0) at the lower left to (1, 1) at the upper right. Its vertex array belongs
/// to the context that created it; InstanceManagerBase::lookup<FullscreenSquare>() gives the
/// one shared by every caller of the current context.
class VELKARON_GL_EXPORT FullscreenSquare {
public:
  /// Throws std::runtime_error without a current context.
  FullscreenSquare();
  ~FullscreenSquare();
  FullscreenSquare(const FullscreenSquare&) = delete;
  FullscreenSquare& operator=(const FullscreenSquare&) = delete;

  /// Draws the filled square with the program in use.
  void drawFilled() const;
  /// Draws the square's outline (a line loop through the four corners) with the program in
  /// use.
  void drawOutline() const;

private:
  void draw(GLenum mode) const;

  Buffer m_vertices;
  GLuint m_vertexArray = 0;
};

}  // namespace Velkaron::GL
