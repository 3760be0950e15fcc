#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Primitive.h"

namespace Velkaron::GL {

class Buffer;
class VertexBuffer;

/// A vertex array: which buffers feed the vertex attributes of a draw. It belongs to the
/// context that created it (vertex arrays are not shared between contexts).
class VELKARON_GL_EXPORT VertexArrayObject {
public:
  /// Throws std::runtime_error without a current context.
  VertexArrayObject();
  ~VertexArrayObject();
  VertexArrayObject(const VertexArrayObject&) = delete;
  VertexArrayObject& operator=(const VertexArrayObject&) = delete;

  GLuint id() const { return m_id; }

  /// Feeds attribute 0 (and attribute 1 when the buffer has it) from `vertices` as
  /// VertexBuffer::setData laid them out; `indices`, when given, is an element buffer of
  /// unsigned 32-bit indices that draw() then goes through. Call again after the vertex
  /// buffer's layout changed (another vertex count or attribute-1 size).
  void setAttributes(const VertexBuffer& vertices, const Buffer* indices = nullptr);

  void bind() const;
  void unbind() const;

  /// Draws every vertex (every index with an element buffer) with the program in use; the
  /// context's vertex array binding is kept.
  void draw(Primitive primitive) const;
  /// Draws `count` vertices (or indices) from `first`. Throws std::out_of_range beyond them.
  void draw(Primitive primitive, int first, int count) const;

private:
  GLuint m_id = 0;
  int m_vertexCount = 0;
  int m_indexCount = -1;  // -1: no element buffer
};

}  // namespace Velkaron::GL
