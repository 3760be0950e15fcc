/*
 * Wraps one GL buffer object and remembers how many bytes it has, so that uploads and downloads
 * are checked before GL sees them. Storage has to be allocated before any bytes can be
 * transferred, since the size starts at 0. Allocation and download address the buffer by its name
 * and leave bindings alone, while uploads go through a binding point and put the earlier binding
 * back.
 */
#include "sdk/gl/Buffer.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/ErrorCheck.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Velkaron::GL {

namespace {

// Maps a target to the name under which glGetIntegerv reports its current binding. A new target
// must be added here before a Buffer can be made for it.
GLenum bindingQuery(GLenum target) {
  switch (target) {
    case GL_ARRAY_BUFFER: return GL_ARRAY_BUFFER_BINDING;
    case GL_ELEMENT_ARRAY_BUFFER: return GL_ELEMENT_ARRAY_BUFFER_BINDING;
    case GL_SHADER_STORAGE_BUFFER: return GL_SHADER_STORAGE_BUFFER_BINDING;
    case GL_UNIFORM_BUFFER: return GL_UNIFORM_BUFFER_BINDING;
    case GL_PIXEL_PACK_BUFFER: return GL_PIXEL_PACK_BUFFER_BINDING;
    case GL_PIXEL_UNPACK_BUFFER: return GL_PIXEL_UNPACK_BUFFER_BINDING;
    case GL_COPY_READ_BUFFER: return GL_COPY_READ_BUFFER_BINDING;
    case GL_COPY_WRITE_BUFFER: return GL_COPY_WRITE_BUFFER_BINDING;
    case GL_TEXTURE_BUFFER: return GL_TEXTURE_BUFFER_BINDING;
    case GL_DRAW_INDIRECT_BUFFER: return GL_DRAW_INDIRECT_BUFFER_BINDING;
    case GL_DISPATCH_INDIRECT_BUFFER: return GL_DISPATCH_INDIRECT_BUFFER_BINDING;
    case GL_ATOMIC_COUNTER_BUFFER: return GL_ATOMIC_COUNTER_BUFFER_BINDING;
    default: throw std::invalid_argument(fmt::format("Buffer: 0x{:x} is no buffer target", target));
  }
}

}  // namespace

Buffer::Buffer(GLenum target, GLenum usage) : m_target(target), m_usage(usage) {
  bindingQuery(target);  // rejects unknown targets before anything is created
  requireCurrentContext("Buffer creation");
  glCreateBuffers(1, &m_id);
}

Buffer::~Buffer() {
  // Deleting needs a current context; without one no GL call is made.
  if (m_id && ContextManager::hasCurrentContext())
    glDeleteBuffers(1, &m_id);
}

void Buffer::allocateBuffer(size_t bytes, const void* data) {
  // Takes away an error recorded earlier, so that the check below does not blame this allocation
  // for it.
  glGetError();
  glNamedBufferData(m_id, static_cast<GLsizeiptr>(bytes), data, m_usage);
  throwOnGlError(fmt::format("Buffer allocation of {} bytes", bytes));
  // Set after the error check, so a failed allocation does not widen the range that checkRange()
  // admits.
  m_size = bytes;
}

void Buffer::checkRange(size_t offset, size_t bytes, const char* operation) const {
  // Subtracting after the first test avoids a sum that could wrap around. With 16 bytes allocated,
  // offset 8 takes up to 8 bytes; offset 16 passes with 0 bytes only.
  if (offset > m_size || bytes > m_size - offset)
    throw std::out_of_range(fmt::format("Buffer {}: bytes {} to {} lie outside the {} bytes allocated", operation, offset,
                                        offset + bytes, m_size));
}

void Buffer::glBufferSubDataImpl(GLenum target, size_t offset, size_t bytes, const void* data) {
  checkRange(offset, bytes, "upload");
  if (bytes == 0)
    return;
  // The binding is GL state that other code may rely on. It is restored before the error check, so
  // that it is back even when that throws.
  GLint previous = 0;
  glGetIntegerv(bindingQuery(target), &previous);
  glGetError();
  glBindBuffer(target, m_id);
  glBufferSubData(target, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data);
  glBindBuffer(target, static_cast<GLuint>(previous));
  throwOnGlError("Buffer upload");
}

void Buffer::download(size_t offset, size_t bytes, void* data) const {
  checkRange(offset, bytes, "download");
  if (bytes == 0)
    return;
  glGetError();
  glGetNamedBufferSubData(m_id, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data);
  throwOnGlError("Buffer download");
}

void Buffer::bind() const {
  glBindBuffer(m_target, m_id);
}

void Buffer::unbind() const {
  glBindBuffer(m_target, 0);
}

void Buffer::bindBase(GLuint index, GLenum target) const {
  // A target of 0 stands for the buffer's own; the target used must be an indexed one, or GL
  // reports an error.
  glBindBufferBase(target ? target : m_target, index, m_id);
}

}  // namespace Velkaron::GL
