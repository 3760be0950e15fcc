/*
 * Packs positions and an optional second attribute into one GL buffer and draws them through
 * vertex arrays made on demand. The setData overloads share setDataImpl, which raises
 * m_layoutVersion when the vertex count or attribute size changes. A draw fetches the current
 * context's array, and attachTo runs again only if that array was set up for an older version.
 */
#include "sdk/gl/VertexBuffer.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/InstanceManagerBase.h"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace Velkaron::GL {

VertexBuffer::VertexBuffer(GLenum usage) : Buffer(GL_ARRAY_BUFFER, usage) {}

VertexBuffer::~VertexBuffer() {
  // Only the current context's array can be released; the others die with their contexts.
  if (const void* key = InstanceManagerBase::currentContextKey())
    if (const auto it = m_vertexArrays.find(key); it != m_vertexArrays.end())
      glDeleteVertexArrays(1, &it->second);
}

// Builds the whole content in client memory and hands it over in one call. Three positions with
// two-float attributes give 36 + 24 = 60 bytes.
template <typename V>
void VertexBuffer::setDataImpl(const std::vector<Eigen::Vector3f>& positions, const std::vector<V>& attribute1) {
  if (!attribute1.empty() && attribute1.size() != positions.size())
    throw std::invalid_argument(fmt::format("VertexBuffer: {} positions but {} values of attribute 1", positions.size(),
                                            attribute1.size()));
  constexpr int components = V::RowsAtCompileTime;
  const size_t positionBytes = positions.size() * 3 * sizeof(float);
  const size_t attributeBytes = attribute1.size() * components * sizeof(float);
  std::vector<float> data(positions.size() * 3 + attribute1.size() * components);
  for (size_t i = 0; i < positions.size(); ++i)
    std::memcpy(&data[i * 3], positions[i].data(), 3 * sizeof(float));
  // Pointer arithmetic rather than &data[n], because without attribute 1 this points at the end of
  // the vector.
  float* attributes = data.data() + positions.size() * 3;
  for (size_t i = 0; i < attribute1.size(); ++i)
    std::memcpy(attributes + i * components, attribute1[i].data(), components * sizeof(float));
  const size_t bytes = positionBytes + attributeBytes;
  if (bytes != size() || bytes == 0)
    allocateBuffer(bytes, data.data());
  else
    glBufferSubDataImpl(GL_ARRAY_BUFFER, 0, bytes, data.data());
  const int newComponents = attribute1.empty() ? 0 : components;
  // The byte size cannot stand in for this test: 10 bare positions and 6 positions with two-float
  // attributes both take 120 bytes, yet attribute 1 differs.
  if (static_cast<int>(positions.size()) != m_vertexCount || newComponents != m_attribute1Components)
    ++m_layoutVersion;
  m_vertexCount = static_cast<int>(positions.size());
  m_attribute1Components = newComponents;
}

// A call with positions alone lands here, as only this overload has a default for attribute1.
void VertexBuffer::setData(const std::vector<Eigen::Vector3f>& positions, const std::vector<Eigen::Vector2f>& attribute1) {
  setDataImpl(positions, attribute1);
}

void VertexBuffer::setData(const std::vector<Eigen::Vector3f>& positions, const std::vector<Eigen::Vector3f>& attribute1) {
  setDataImpl(positions, attribute1);
}

void VertexBuffer::setData(const std::vector<Eigen::Vector3f>& positions, const std::vector<Eigen::Vector4f>& attribute1) {
  setDataImpl(positions, attribute1);
}

void VertexBuffer::attachTo(GLuint array) const {
  // The arrays of attribute 0 and 1 start at 0 and at the end of the positions.
  glVertexArrayVertexBuffer(array, 0, id(), 0, 3 * sizeof(float));
  glEnableVertexArrayAttrib(array, 0);
  glVertexArrayAttribFormat(array, 0, 3, GL_FLOAT, GL_FALSE, 0);
  glVertexArrayAttribBinding(array, 0, 0);
  if (m_attribute1Components > 0) {
    // Binding point 1 reads the same buffer from the end of the positions, at byte 48 for four
    // vertices, with a stride of 8, 12 or 16 bytes.
    glVertexArrayVertexBuffer(array, 1, id(), static_cast<GLintptr>(attribute1Offset()),
                              static_cast<GLsizei>(m_attribute1Components * sizeof(float)));
    glEnableVertexArrayAttrib(array, 1);
    glVertexArrayAttribFormat(array, 1, m_attribute1Components, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(array, 1, 1);
  } else {
    // The array may still have attribute 1 enabled from an earlier layout.
    glDisableVertexArrayAttrib(array, 1);
  }
}

GLuint VertexBuffer::vertexArrayOfCurrentContext() const {
  // One question for the current context per draw: asking EGL costs a system call (the
  // dispatch library checks for a fork each time), and a sweep's slice takes a draw per strip.
  const void* key = InstanceManagerBase::currentContextKey();
  if (!key)
    throw std::runtime_error("VertexBuffer::draw needs a current OpenGL context");
  // operator[] inserts 0 for a context not seen before, and 0 is never a real vertex array name.
  GLuint& array = m_vertexArrays[key];
  if (!array)
    glCreateVertexArrays(1, &array);
  int& layout = m_vertexArrayLayout[key];
  // Stores the version plus one, so the 0 of a fresh map entry never matches, even while
  // m_layoutVersion is still 0.
  if (layout != m_layoutVersion + 1) {
    attachTo(array);
    layout = m_layoutVersion + 1;
  }
  return array;
}

void VertexBuffer::draw(Primitive primitive) const {
  draw(primitive, 0, m_vertexCount);
}

void VertexBuffer::draw(Primitive primitive, int first, int count) const {
  if (first < 0 || count < 0 || first + count > m_vertexCount)
    throw std::out_of_range(fmt::format("VertexBuffer::draw: vertices {} to {} of {}", first, first + count, m_vertexCount));
  if (count == 0)
    return;
  // Fetched only after the range checks, so an empty draw creates no array and needs no context.
  const GLuint array = vertexArrayOfCurrentContext();
  GLint previous = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
  glBindVertexArray(array);
  glDrawArrays(static_cast<GLenum>(primitive), first, count);
  glBindVertexArray(static_cast<GLuint>(previous));
}

}  // namespace Velkaron::GL
