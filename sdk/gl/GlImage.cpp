/*
 * Keeps a texture together with the pixel type, channel count and spacing that the texture alone
 * does not give in MemImage terms. Pixels enter through the two upload() overloads and leave
 * through download(); the MemImage forms check the layout first, then the client format follows
 * from type and channels. Signed 16-bit images take a detour through a float buffer in both
 * directions. Size and internal format are always asked of the texture, so m_texture must not be
 * null.
 */
#include "sdk/gl/GlImage.h"

#include "sdk/gl/PixelFormat.h"
#include "sdk/gl/Texture.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Velkaron {

namespace {

// Works by a plain cast because the PixelType values are the GL type codes themselves, for example
// 5121 for GL_UNSIGNED_BYTE.
GLenum glType(PixelType type) {
  return static_cast<GLenum>(type);
}

/// Signed 16-bit values as the floats their texture holds.
std::vector<float> shortsToFloats(const void* data, size_t count) {
  const auto* values = static_cast<const int16_t*>(data);
  // A float represents every 16-bit integer exactly, so an upload and download without shader work
  // in between keeps the values.
  return std::vector<float>(values, values + count);
}

void floatsToShorts(const std::vector<float>& floats, void* data) {
  auto* values = static_cast<int16_t*>(data);
  // Rounds before clamping, and clamps before the cast, because converting an out-of-range float
  // to int16_t is undefined: 40000.0 becomes 32767, and 12.6 becomes 13.
  for (size_t i = 0; i < floats.size(); ++i)
    values[i] = static_cast<int16_t>(std::clamp(std::nearbyint(floats[i]), -32768.0f, 32767.0f));
}

}  // namespace

GlImage::GlImage(PixelType type, int width, int height, int slices, int channels, GLenum internalFormat,
                 const void* data)
  : m_type(type), m_channels(channels) {
  if (width < 1 || height < 1 || slices < 1)
    throw std::invalid_argument(fmt::format("GlImage: invalid size {}x{}x{}", width, height, slices));
  const GL::PixelFormat format = GL::PixelFormat::forImage(glType(type), channels);
  // The slice count picks the target: one slice gives a 2D texture, two or more a 3D one.
  m_texture = std::make_unique<GL::Texture>(slices > 1 ? GL_TEXTURE_3D : GL_TEXTURE_2D,
                                            internalFormat ? internalFormat : format.internalFormat, width, height,
                                            slices);
  if (data)
    upload(data);
}

GlImage::GlImage(const MemImage& image)
  : GlImage(image.pixelType(), image.width(), image.height(), image.slices(), image.channels(), 0, nullptr) {
  // The delegated constructor got null data and only allocated the texture, so the pixels are
  // filled here.
  upload(image);
  setSpacing(image.descriptor().spacing(), image.descriptor().isMetric());
}

GlImage::GlImage(std::unique_ptr<GL::Texture> texture) : m_texture(std::move(texture)) {
  if (!m_texture)
    throw std::invalid_argument("GlImage: no texture");
  // Type and channels are derived from the texture, as upload() and download() choose their client
  // format from them. Spacing stays at its default until setSpacing().
  const GL::PixelFormat format = GL::PixelFormat::forInternalFormat(m_texture->internalFormat());
  m_type = static_cast<PixelType>(format.type);
  m_channels = GL::PixelFormat::channelCount(format.format);
}

// Defined here because the header only forward-declares GL::Texture, and unique_ptr needs the
// complete type to delete it.
GlImage::~GlImage() = default;

int GlImage::width() const {
  return m_texture->width();
}

int GlImage::height() const {
  return m_texture->height();
}

int GlImage::slices() const {
  return m_texture->depth();
}

int GlImage::dimension() const {
  return m_texture->target() == GL_TEXTURE_2D ? 2 : 3;
}

GLenum GlImage::internalFormat() const {
  return m_texture->internalFormat();
}

void GlImage::setSpacing(const Eigen::Vector3d& spacing, bool isMetric) {
  m_spacing = spacing;
  m_isMetric = isMetric;
}

ImageDescriptor GlImage::descriptor() const {
  ImageDescriptor descriptor(m_type, width(), height(), slices(), m_channels);
  descriptor.setSpacing(m_spacing, m_isMetric);
  return descriptor;
}

// Guards the raw copies below, which trust the buffer to hold valueCount() values of m_type.
// Spacing is not compared, as it does not affect the memory layout.
void GlImage::checkMatches(const MemImage& image, const char* operation) const {
  if (image.width() != width() || image.height() != height() || image.slices() != slices() ||
      image.channels() != m_channels || image.pixelType() != m_type)
    throw std::invalid_argument(fmt::format(
        "GlImage {}: the memory image is {}x{}x{} with {} channels of type {}, the GL image {}x{}x{} with {} of type {}",
        operation, image.width(), image.height(), image.slices(), image.channels(), static_cast<int>(image.pixelType()),
        width(), height(), slices(), m_channels, static_cast<int>(m_type)));
}

void GlImage::upload(const MemImage& image) {
  checkMatches(image, "upload");
  upload(image.data());
}

size_t GlImage::valueCount() const {
  // Each factor is widened before multiplying: 2048 x 2048 x 1024 is already 2^32 and would
  // overflow int.
  return static_cast<size_t>(width()) * static_cast<size_t>(height()) * static_cast<size_t>(slices()) *
         static_cast<size_t>(m_channels);
}

void GlImage::upload(const void* data) {
  const GL::PixelFormat format = GL::PixelFormat::forImage(glType(m_type), m_channels);
  // The texture holds floats here, so the byte count is that of the converted buffer: 100 x 100
  // single-channel shorts go up as 40000 bytes, not 20000.
  if (m_type == PixelType::Short) {
    const std::vector<float> floats = shortsToFloats(data, valueCount());
    m_texture->upload(format.format, GL_FLOAT, floats.data(), floats.size() * sizeof(float));
    return;
  }
  m_texture->upload(format.format, format.type, data, m_texture->byteSize(format.format, format.type));
}

std::unique_ptr<MemImage> GlImage::download() const {
  // Built from this image's own descriptor, so the check in the other overload passes and the
  // spacing comes along.
  auto image = MemImage::create(descriptor());
  download(*image);
  return image;
}

void GlImage::download(MemImage& image) const {
  checkMatches(image, "download");
  const GLenum format = GL::PixelFormat::channelFormat(m_channels);
  if (m_type == PixelType::Short) {
    std::vector<float> floats(valueCount());
    m_texture->download(format, GL_FLOAT, floats.data(), floats.size() * sizeof(float));
    floatsToShorts(floats, image.data());
    return;
  }
  m_texture->download(format, glType(m_type), image.data(), image.byteSize());
}

void GlImage::bind(int unit) const {
  m_texture->bind(unit);
  // Remembered for unbind(), hence mutable. Only the latest unit is kept: after bind(0) and
  // bind(1), unbind() addresses unit 1.
  m_boundUnit = unit;
}

void GlImage::unbind() const {
  m_texture->unbind(m_boundUnit);
}

void GlImage::swapTexID(GlImage& other) noexcept {
  // No pixels are copied. Type and channels must travel with the texture, or later transfers would
  // use the wrong client format.
  std::swap(m_texture, other.m_texture);
  std::swap(m_type, other.m_type);
  std::swap(m_channels, other.m_channels);
}

bool GlImage::makeCompatible(const GlImage& reference, std::unique_ptr<SharedImage>& target, GLenum internalFormat,
                             bool copyContents) {
  if (target && target->hasGl()) {
    const GlImage& current = *target->gl();
    const bool fits = current.width() == reference.width() && current.height() == reference.height() &&
                      current.slices() == reference.slices() && current.channels() == reference.channels() &&
                      current.type() == reference.type() &&
                      (internalFormat == 0 || current.internalFormat() == internalFormat);
    // A kept target retains its pixels and spacing, even when copyContents is set.
    if (fits)
      return false;
  }
  auto image = std::make_shared<GlImage>(reference.type(), reference.width(), reference.height(), reference.slices(),
                                         reference.channels(), internalFormat);
  image->setSpacing(reference.spacing(), reference.isMetric());
  // Copies level 0 on the GPU without conversion, so GL requires the two internal formats to be
  // copy-compatible. This runs before target is replaced, while an old image that reference may
  // point to still exists.
  if (copyContents)
    glCopyImageSubData(reference.texture().id(), reference.texture().target(), 0, 0, 0, 0, image->texture().id(),
                       image->texture().target(), 0, 0, 0, 0, reference.width(), reference.height(),
                       reference.slices());
  target = std::make_unique<SharedImage>(std::move(image));
  return true;
}

}  // namespace Velkaron
