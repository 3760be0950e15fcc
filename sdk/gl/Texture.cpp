/*
 * Creates or adopts GL textures and moves whole mip levels between them and client memory. Its GL
 * calls address the texture by name, so only bind and unbind change what the texture units hold.
 * The constructor and createFromExisting fill the same fields, from which level sizes and byte
 * counts are later computed without asking GL. upload and download first go through
 * checkedByteSize, then transfer under a PixelStoreGuard, and look for GL errors once the guard
 * has restored the context.
 */
#include "sdk/gl/Texture.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/PixelFormat.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Velkaron::GL {

namespace {

bool isSupportedTarget(GLenum target) {
  return target == GL_TEXTURE_2D || target == GL_TEXTURE_3D || target == GL_TEXTURE_2D_ARRAY;
}

// Sets tightly packed rows for one transfer and puts the context's own settings back after.
class PixelStoreGuard {
public:
  // Saves six pixel store values and the pixel buffer binding of one direction, unpack for uploads
  // and pack for downloads. The constructor and destructor walk the same index order, and store[0]
  // must stay the alignment because it alone is set to 1 instead of 0.
  explicit PixelStoreGuard(bool unpack)
    : m_names(unpack ? Names{GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH, GL_UNPACK_IMAGE_HEIGHT, GL_UNPACK_SKIP_PIXELS,
                             GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_IMAGES, GL_PIXEL_UNPACK_BUFFER,
                             GL_PIXEL_UNPACK_BUFFER_BINDING}
                     : Names{GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH, GL_PACK_IMAGE_HEIGHT, GL_PACK_SKIP_PIXELS,
                             GL_PACK_SKIP_ROWS, GL_PACK_SKIP_IMAGES, GL_PIXEL_PACK_BUFFER,
                             GL_PIXEL_PACK_BUFFER_BINDING}) {
    for (size_t i = 0; i < 6; ++i)
      glGetIntegerv(m_names.store[i], &m_saved[i]);
    glGetIntegerv(m_names.bufferBinding, &m_savedBuffer);
    glPixelStorei(m_names.store[0], 1);
    // Zero row length and image height make GL derive both from the transferred size.
    for (size_t i = 1; i < 6; ++i)
      glPixelStorei(m_names.store[i], 0);
    // With a pixel buffer bound, GL would read the data pointer as an offset into that buffer
    // instead of a client address.
    glBindBuffer(m_names.bufferTarget, 0);
  }
  ~PixelStoreGuard() {
    for (size_t i = 0; i < 6; ++i)
      glPixelStorei(m_names.store[i], m_saved[i]);
    glBindBuffer(m_names.bufferTarget, static_cast<GLuint>(m_savedBuffer));
  }
  PixelStoreGuard(const PixelStoreGuard&) = delete;
  PixelStoreGuard& operator=(const PixelStoreGuard&) = delete;

private:
  struct Names {
    GLenum store[6];
    GLenum bufferTarget;
    GLenum bufferBinding;
  };
  Names m_names;
  GLint m_saved[6] = {};
  GLint m_savedBuffer = 0;
};

}  // namespace

Texture::Texture(GLenum target, GLenum internalFormat, int width, int height, int depth, int levels) {
  if (!isSupportedTarget(target))
    throw std::invalid_argument(fmt::format("Texture: target 0x{:x} is not 2D, 3D or 2D array", target));
  // glTextureStorage2D takes no depth, so any other depth for a 2D target is rejected here.
  if (width < 1 || height < 1 || depth < 1 || levels < 1 || (target == GL_TEXTURE_2D && depth != 1))
    throw std::invalid_argument(fmt::format("Texture: invalid size {}x{}x{} with {} levels", width, height, depth, levels));
  requireCurrentContext("Texture creation");
  glGetError();  // errors of earlier calls are not ours
  m_target = target;
  m_internalFormat = internalFormat;
  m_width = width;
  m_height = height;
  m_depth = depth;
  m_levels = levels;
  glCreateTextures(target, 1, &m_id);
  if (target == GL_TEXTURE_2D)
    glTextureStorage2D(m_id, levels, internalFormat, width, height);
  else
    glTextureStorage3D(m_id, levels, internalFormat, width, height, depth);
  // The mipmap filter blends neighbouring levels. Nothing here generates mipmaps, so each level
  // needs its own upload before sampling reaches it.
  glTextureParameteri(m_id, GL_TEXTURE_MIN_FILTER, levels > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  glTextureParameteri(m_id, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTextureParameteri(m_id, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTextureParameteri(m_id, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTextureParameteri(m_id, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  // The destructor does not run for an object whose constructor throws, so the name has to be
  // deleted here.
  try {
    throwOnGlError(fmt::format("Texture storage {}x{}x{} of format 0x{:x}", width, height, depth, internalFormat));
  } catch (...) {
    glDeleteTextures(1, &m_id);
    throw;
  }
}

Texture::~Texture() {
  // Without a current context the name cannot be released; leaking it beats crashing.
  if (m_id && ContextManager::hasCurrentContext())
    glDeleteTextures(1, &m_id);
}

// Ownership passes only on success: after an exception the caller still owns the name.
std::unique_ptr<Texture> Texture::createFromExisting(GLenum target, GLuint name) {
  requireCurrentContext("Texture::createFromExisting");
  if (!isSupportedTarget(target))
    throw std::invalid_argument(fmt::format("Texture: target 0x{:x} is not 2D, 3D or 2D array", target));
  // glIsTexture also rejects a name that was generated but never bound, as it has no target yet.
  if (name == 0 || !glIsTexture(name))
    throw std::invalid_argument(fmt::format("Texture::createFromExisting: {} is no texture name", name));
  glGetError();
  GLint actualTarget = 0;
  glGetTextureParameteriv(name, GL_TEXTURE_TARGET, &actualTarget);
  if (static_cast<GLenum>(actualTarget) != target)
    throw std::invalid_argument(fmt::format("Texture::createFromExisting: texture {} has target 0x{:x}, not 0x{:x}", name,
                                            actualTarget, target));
  // The object keeps m_id 0 until the queries have passed the error check, so an earlier throw
  // destroys it without deleting the caller's texture. The default constructor is private, which
  // rules out std::make_unique.
  std::unique_ptr<Texture> texture(new Texture());
  GLint width = 0, height = 0, depth = 0, format = 0;
  glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_WIDTH, &width);
  glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_HEIGHT, &height);
  glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_DEPTH, &depth);
  glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  // Counts levels by asking for the width of the next one until GL answers 0. For a width of 4
  // with three levels the answers are 2, 1 and 0, which leaves levels at 3. The bound of 32 ends
  // the loop in any case.
  int levels = 0;
  for (GLint w = width; levels < 32 && w > 0; ++levels)
    glGetTextureLevelParameteriv(name, levels + 1, GL_TEXTURE_WIDTH, &w);
  throwOnGlError("Texture::createFromExisting");
  texture->m_id = name;
  texture->m_target = target;
  texture->m_internalFormat = static_cast<GLenum>(format);
  texture->m_width = width;
  texture->m_height = height;
  texture->m_depth = std::max(depth, 1);
  texture->m_levels = std::max(levels, 1);
  return texture;
}

// Halves once per level, rounding down, and stops at 1: a width of 5 gives 5, 2, 1, 1. The level
// must not be negative; the transfers run checkLevel before they get here.
int Texture::width(int level) const {
  return std::max(1, m_width >> level);
}

int Texture::height(int level) const {
  return std::max(1, m_height >> level);
}

// Ten slices of a 3D texture become two at level 2 (10 >> 2), while ten layers of a 2D array
// remain ten.
int Texture::depth(int level) const {
  return m_target == GL_TEXTURE_3D ? std::max(1, m_depth >> level) : m_depth;
}

void Texture::bind(int unit) const {
  glBindTextureUnit(static_cast<GLuint>(unit), m_id);
}

// Name 0 clears every texture target of the unit, whichever texture was bound there.
void Texture::unbind(int unit) const {
  glBindTextureUnit(static_cast<GLuint>(unit), 0);
}

void Texture::checkLevel(int level) const {
  if (level < 0 || level >= m_levels)
    throw std::invalid_argument(fmt::format("Texture: level {} does not exist ({} levels)", level, m_levels));
}

// Assumes rows without padding, which is what PixelStoreGuard sets up. Four channels of 4 bytes on
// an 8x8x1 level take 1024 bytes.
size_t Texture::byteSize(GLenum format, GLenum type, int level) const {
  const size_t channels = static_cast<size_t>(PixelFormat::channelCount(format));
  return channels * PixelFormat::typeSize(type) * static_cast<size_t>(width(level)) *
         static_cast<size_t>(height(level)) * static_cast<size_t>(depth(level));
}

size_t Texture::checkedByteSize(GLenum format, GLenum type, size_t bytes, int level, const char* operation) const {
  // Has to come first, since the size computation shifts by the level.
  checkLevel(level);
  const size_t needed = byteSize(format, type, level);
  // Level dimensions are at least 1, so a zero here stems from the channel count or type size.
  if (needed == 0)
    throw std::invalid_argument(
        fmt::format("Texture {}: client format 0x{:x} with type 0x{:x} is not supported", operation, format, type));
  if (bytes < needed)
    throw std::invalid_argument(fmt::format("Texture {}: the buffer holds {} bytes, level {} of {}x{}x{} needs {}",
                                            operation, bytes, level, width(level), height(level), depth(level), needed));
  return needed;
}

void Texture::upload(GLenum format, GLenum type, const void* data, size_t bytes, int level) {
  checkedByteSize(format, type, bytes, level, "upload");
  if (!data)
    throw std::invalid_argument("Texture upload: no data");
  glGetError();
  {
    // The inner scope puts the caller's settings back before throwOnGlError can throw.
    PixelStoreGuard guard(true);
    if (m_target == GL_TEXTURE_2D)
      glTextureSubImage2D(m_id, level, 0, 0, width(level), height(level), format, type, data);
    else
      glTextureSubImage3D(m_id, level, 0, 0, 0, width(level), height(level), depth(level), format, type, data);
  }
  throwOnGlError("Texture upload");
}

void Texture::download(GLenum format, GLenum type, void* data, size_t bytes, int level) const {
  checkedByteSize(format, type, bytes, level, "download");
  if (!data)
    throw std::invalid_argument("Texture download: no buffer");
  glGetError();
  {
    PixelStoreGuard guard(false);
    // GL takes the buffer size as a signed 32-bit value, so larger sizes are capped at its maximum
    // rather than turning negative.
    glGetTextureImage(m_id, level, format, type, static_cast<GLsizei>(std::min<size_t>(bytes, 0x7fffffff)), data);
  }
  throwOnGlError("Texture download");
}

// Every field moves together, so a name never parts from its size and format. No GL call is made,
// so no context is needed.
void Texture::swap(Texture& other) noexcept {
  std::swap(m_id, other.m_id);
  std::swap(m_target, other.m_target);
  std::swap(m_internalFormat, other.m_internalFormat);
  std::swap(m_width, other.m_width);
  std::swap(m_height, other.m_height);
  std::swap(m_depth, other.m_depth);
  std::swap(m_levels, other.m_levels);
}

}  // namespace Velkaron::GL
