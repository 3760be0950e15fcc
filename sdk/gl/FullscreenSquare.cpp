/*
 * Uploads four corners once and records their layout in a vertex array, which both drawing methods
 * reuse with a different primitive mode. Program, matrices and textures are left to the caller.
 * Attribute locations 0 and 1 match those FixedFunctionPipeline expects.
 */
#include "sdk/gl/FullscreenSquare.h"

#include "sdk/gl/ContextManager.h"

#include <cstddef>

namespace Velkaron::GL {

namespace {

struct Vertex {
  float position[3];
  float texCoord[2];
};

// Counter-clockwise corners; as a fan they make the two triangles of the square.
constexpr Vertex corners[4] = {
    {{-1.f, -1.f, 0.f}, {0.f, 0.f}},
    {{1.f, -1.f, 0.f}, {1.f, 0.f}},
    {{1.f, 1.f, 0.f}, {1.f, 1.f}},
    {{-1.f, 1.f, 0.f}, {0.f, 1.f}},
};

}  // namespace

FullscreenSquare::FullscreenSquare() : m_vertices(GL_ARRAY_BUFFER, GL_STATIC_DRAW) {
  m_vertices.allocateBuffer(sizeof(corners), corners);
  glCreateVertexArrays(1, &m_vertexArray);
  // Both attributes read from binding point 0 with a stride of 20 bytes: the position at offset 0,
  // the texture coordinate at offset 12.
  glVertexArrayVertexBuffer(m_vertexArray, 0, m_vertices.id(), 0, sizeof(Vertex));
  glEnableVertexArrayAttrib(m_vertexArray, 0);
  glVertexArrayAttribFormat(m_vertexArray, 0, 3, GL_FLOAT, GL_FALSE, offsetof(Vertex, position));
  glVertexArrayAttribBinding(m_vertexArray, 0, 0);
  glEnableVertexArrayAttrib(m_vertexArray, 1);
  glVertexArrayAttribFormat(m_vertexArray, 1, 2, GL_FLOAT, GL_FALSE, offsetof(Vertex, texCoord));
  glVertexArrayAttribBinding(m_vertexArray, 1, 0);
}

FullscreenSquare::~FullscreenSquare() {
  if (m_vertexArray && ContextManager::hasCurrentContext())
    glDeleteVertexArrays(1, &m_vertexArray);
}

void FullscreenSquare::draw(GLenum mode) const {
  // The caller's vertex array is saved and bound again afterwards, so drawing the square does not
  // disturb its setup.
  GLint previous = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
  glBindVertexArray(m_vertexArray);
  glDrawArrays(mode, 0, 4);
  glBindVertexArray(static_cast<GLuint>(previous));
}

void FullscreenSquare::drawFilled() const {
  draw(GL_TRIANGLE_FAN);
}

void FullscreenSquare::drawOutline() const {
  draw(GL_LINE_LOOP);
}

}  // namespace Velkaron::GL
