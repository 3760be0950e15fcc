/*
 * Ties a vertex buffer and an optional index buffer to a vertex array and draws from it.
 * setAttributes records the element counts that both draw overloads check against, so it must run
 * before anything can be drawn and again when those counts change.
 */
#include "sdk/gl/VertexArrayObject.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/VertexBuffer.h"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace Velkaron::GL {

VertexArrayObject::VertexArrayObject() {
  requireCurrentContext("VertexArrayObject creation");
  glCreateVertexArrays(1, &m_id);
}

VertexArrayObject::~VertexArrayObject() {
  if (m_id && ContextManager::hasCurrentContext())
    glDeleteVertexArrays(1, &m_id);
}

void VertexArrayObject::setAttributes(const VertexBuffer& vertices, const Buffer* indices) {
  vertices.attachTo(m_id);
  glVertexArrayElementBuffer(m_id, indices ? indices->id() : 0);
  m_vertexCount = vertices.vertexCount();
  // An empty index buffer gives 0, not -1, so draw() then draws nothing instead of falling back to
  // the vertices.
  m_indexCount = indices ? static_cast<int>(indices->size() / sizeof(uint32_t)) : -1;
}

void VertexArrayObject::bind() const {
  glBindVertexArray(m_id);
}

void VertexArrayObject::unbind() const {
  glBindVertexArray(0);
}

void VertexArrayObject::draw(Primitive primitive) const {
  draw(primitive, 0, m_indexCount >= 0 ? m_indexCount : m_vertexCount);
}

void VertexArrayObject::draw(Primitive primitive, int first, int count) const {
  const int available = m_indexCount >= 0 ? m_indexCount : m_vertexCount;
  if (first < 0 || count < 0 || first + count > available)
    throw std::out_of_range(fmt::format("VertexArrayObject::draw: elements {} to {} of {}", first, first + count, available));
  if (count == 0)
    return;
  GLint previous = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
  glBindVertexArray(m_id);
  // With an element buffer attached, the pointer argument is a byte offset: first = 6 becomes 24.
  if (m_indexCount >= 0)
    glDrawElements(static_cast<GLenum>(primitive), count, GL_UNSIGNED_INT,
                   reinterpret_cast<const void*>(static_cast<uintptr_t>(first) * sizeof(uint32_t)));
  else
    glDrawArrays(static_cast<GLenum>(primitive), first, count);
  // Restores the caller's vertex array, which the draw had to replace.
  glBindVertexArray(static_cast<GLuint>(previous));
}

}  // namespace Velkaron::GL
