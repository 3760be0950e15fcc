#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/lib/DataCodes.h"
#include "sdk/lib/ImageDescriptor.h"

#include <Eigen/Core>

#include <memory>

namespace Velkaron {

class MemImage;
class SharedImage;

namespace GL {
class Texture;
}

/// An image on the GPU: a 2D texture (one slice) or a 3D texture (several) of 1-4 channels.
///
/// Pixel types are unsigned 8-bit (PixelType::UByte, 5121), unsigned 16-bit (UShort, 5123),
/// signed 16-bit (Short, 5122) and float (Float, 5126); the unsigned types are stored
/// normalised, so shaders read 0..1, signed 16-bit values as floats of the same values
/// (rounded and clamped on download; see GL::PixelFormat). Data moves in the MemImage layout: channels interleaved, rows
/// tightly packed whatever the width, x fastest, then y, then z.
class VELKARON_GL_EXPORT GlImage {
public:
  /// A new texture of the given size. `internalFormat` 0 takes the default for the type and
  /// channel count; `data`, when not null, holds width * height * slices * channels values of
  /// `type` (contents are undefined without it). Throws std::invalid_argument for a type or
  /// channel count without texture format or sizes below 1, std::runtime_error without a
  /// current context or when GL refuses the texture.
  GlImage(PixelType type, int width, int height, int slices = 1, int channels = 1, GLenum internalFormat = 0,
          const void* data = nullptr);
  /// Uploads a memory image (and takes its spacing); same errors.
  explicit GlImage(const MemImage& image);
  /// Takes over a texture (2D, 3D or 2D array); type and channels follow from its internal
  /// format. Throws std::invalid_argument for null or a format without a client format.
  explicit GlImage(std::unique_ptr<GL::Texture> texture);
  ~GlImage();
  GlImage(const GlImage&) = delete;
  GlImage& operator=(const GlImage&) = delete;

  PixelType type() const { return m_type; }
  int channels() const { return m_channels; }
  int width() const;
  int height() const;
  int slices() const;
  /// 3 for a 3D texture or 2D array, else 2.
  int dimension() const;
  GLenum internalFormat() const;

  /// Millimetres per pixel along x, y, z; (1, 1, 1) and not metric until set. The spacing
  /// belongs to the image, not to its texture: swapTexID() leaves it in place.
  const Eigen::Vector3d& spacing() const { return m_spacing; }
  bool isMetric() const { return m_isMetric; }
  void setSpacing(const Eigen::Vector3d& spacing, bool isMetric);
  void setSpacing(double x, double y, double z, bool isMetric) { setSpacing(Eigen::Vector3d(x, y, z), isMetric); }
  /// Type, size, channels and spacing as an ImageDescriptor.
  ImageDescriptor descriptor() const;

  GL::Texture& texture() { return *m_texture; }
  const GL::Texture& texture() const { return *m_texture; }

  /// Replaces the contents with a memory image of the same size, channels and type; throws
  /// std::invalid_argument when they differ.
  void upload(const MemImage& image);
  /// The contents as a new memory image of the same size, channels, type and spacing.
  std::unique_ptr<MemImage> download() const;
  /// Reads the contents into `image`, which must match in size, channels and type (else
  /// std::invalid_argument). The memory image's spacing is left as it is.
  void download(MemImage& image) const;

  /// Binds the texture to texture unit `unit`.
  void bind(int unit = 0) const;
  /// Binds no texture to the unit of the last bind().
  void unbind() const;

  /// Makes `target` an image whose GL copy matches `reference` in size, slices, channels and
  /// pixel type, with the reference's spacing: a target that already matches is kept as it
  /// is; otherwise a new GPU-only image replaces it (`internalFormat` 0 takes the default; with
  /// `copyContents` the reference's pixels are copied into the new texture). Returns true when
  /// the target was (re)created. Needs a current context.
  static bool makeCompatible(const GlImage& reference, std::unique_ptr<SharedImage>& target, GLenum internalFormat = 0,
                             bool copyContents = false);

  /// Exchanges the textures (and with them size, format, type and channels) with `other`.
  void swapTexID(GlImage& other) noexcept;

private:
  void checkMatches(const MemImage& image, const char* operation) const;
  /// Replaces the contents with `data` in the MemImage layout of the image's type.
  void upload(const void* data);
  size_t valueCount() const;

  std::unique_ptr<GL::Texture> m_texture;
  PixelType m_type = PixelType::UByte;
  int m_channels = 1;
  mutable int m_boundUnit = 0;
  Eigen::Vector3d m_spacing = Eigen::Vector3d::Ones();
  bool m_isMetric = false;
};

}  // namespace Velkaron
