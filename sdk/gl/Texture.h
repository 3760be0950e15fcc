#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"

#include <cstddef>
#include <memory>

namespace Velkaron::GL {

/// A texture object: 2D, 3D or 2D array, owning its GL name.
///
/// New textures get immutable storage and sample with linear filtering and clamp-to-edge
/// (a sampler bound to the same unit overrides both). Uploads and downloads move whole mip
/// levels of tightly packed rows (alignment 1), whatever the pixel store state of the
/// context; a bound pixel buffer is ignored for the duration.
class VELKARON_GL_EXPORT Texture {
public:
  /// Allocates `levels` mip levels of `internalFormat`. `depth` is the number of slices of a
  /// 3D texture or of layers of a 2D array, and must be 1 for 2D. Throws std::invalid_argument
  /// for a target other than GL_TEXTURE_2D/3D/2D_ARRAY or sizes below 1, std::runtime_error
  /// without a current context or when the driver refuses the storage.
  Texture(GLenum target, GLenum internalFormat, int width, int height, int depth = 1, int levels = 1);
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  /// Adopts the existing texture `name` (deleted with this object); size, format and levels
  /// are read back from GL. Throws std::invalid_argument when `name` is no texture or its
  /// target is not `target`.
  static std::unique_ptr<Texture> createFromExisting(GLenum target, GLuint name);

  GLuint id() const { return m_id; }
  GLenum target() const { return m_target; }
  GLenum internalFormat() const { return m_internalFormat; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  /// Slices (3D), layers (2D array), 1 for 2D.
  int depth() const { return m_depth; }
  int levels() const { return m_levels; }
  /// Size of mip level `level` along x, y and z (layers do not shrink).
  int width(int level) const;
  int height(int level) const;
  int depth(int level) const;

  /// Binds the texture to texture unit `unit` (0, 1, ...).
  void bind(int unit) const;
  /// Binds no texture to unit `unit`.
  void unbind(int unit) const;

  /// Bytes a whole level takes in the given client format and type.
  size_t byteSize(GLenum format, GLenum type, int level = 0) const;
  /// Replaces a whole level with `data` (`bytes` long, at least byteSize(format, type, level)).
  /// Throws std::invalid_argument for a short buffer or an unknown format/type, and
  /// std::runtime_error when GL refuses the upload.
  void upload(GLenum format, GLenum type, const void* data, size_t bytes, int level = 0);
  /// Reads a whole level into `data` (`bytes` long); same errors as upload().
  void download(GLenum format, GLenum type, void* data, size_t bytes, int level = 0) const;

  /// Exchanges the GL names and everything known about them with `other`.
  void swap(Texture& other) noexcept;

private:
  Texture() = default;
  void checkLevel(int level) const;
  size_t checkedByteSize(GLenum format, GLenum type, size_t bytes, int level, const char* operation) const;

  GLuint m_id = 0;
  GLenum m_target = 0;
  GLenum m_internalFormat = 0;
  int m_width = 0;
  int m_height = 0;
  int m_depth = 0;
  int m_levels = 0;
};

}  // namespace Velkaron::GL
