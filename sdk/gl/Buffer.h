#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"

#include <cstddef>

namespace Velkaron::GL {

/// A buffer object of GL memory with a default binding target (GL_ARRAY_BUFFER,
/// GL_SHADER_STORAGE_BUFFER, ...) and a usage hint (GL_STATIC_DRAW, ...).
class VELKARON_GL_EXPORT Buffer {
public:
  /// Creates the buffer object without storage. Throws std::runtime_error without a current
  /// context.
  Buffer(GLenum target, GLenum usage = GL_STATIC_DRAW);
  virtual ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  GLuint id() const { return m_id; }
  GLenum target() const { return m_target; }
  GLenum usage() const { return m_usage; }
  /// Bytes of storage allocated.
  size_t size() const { return m_size; }

  /// (Re)allocates `bytes` of storage, filled from `data` when given (undefined otherwise).
  void allocateBuffer(size_t bytes, const void* data = nullptr);
  /// Writes `bytes` from `data` at `offset`, going through the binding point `target` (whose
  /// previous binding is kept). Throws std::out_of_range when the range exceeds the storage.
  void glBufferSubDataImpl(GLenum target, size_t offset, size_t bytes, const void* data);
  /// Reads `bytes` at `offset` into `data`; throws std::out_of_range outside the storage.
  void download(size_t offset, size_t bytes, void* data) const;

  /// Binds to the default target.
  void bind() const;
  /// Binds no buffer to the default target.
  void unbind() const;
  /// Binds to index `index` of an indexed target (storage, uniform blocks); the default
  /// target when `target` is 0.
  void bindBase(GLuint index, GLenum target = 0) const;

private:
  void checkRange(size_t offset, size_t bytes, const char* operation) const;

  GLuint m_id = 0;
  GLenum m_target = 0;
  GLenum m_usage = 0;
  size_t m_size = 0;
};

}  // namespace Velkaron::GL
