/*
 * Maps between image value types with channel counts and the GL formats that store and transfer
 * them. One table serves both directions: forImage() searches it by value type and
 * forInternalFormat() by storage format, and both take the channel layout from channelFormat().
 * Unsupported input throws in these three, while channelCount() and typeSize() answer 0, so their
 * callers must check before dividing or allocating by the result.
 */
#include "sdk/gl/PixelFormat.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace Velkaron::GL {

namespace {

struct Row {
  GLenum type;                            // the image's value type
  GLenum clientType;                      // the type that travels to and from the texture
  // Index i holds the format for i + 1 channels; both lookups rely on this order.
  std::array<GLenum, 4> internalFormats;  // for 1..4 channels
};

// Float textures read back as floats: the float row comes before the signed 16-bit one, whose
// textures are float textures too.
constexpr std::array<Row, 4> rows = {{
    {GL_UNSIGNED_BYTE, GL_UNSIGNED_BYTE, {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8}},
    {GL_UNSIGNED_SHORT, GL_UNSIGNED_SHORT, {GL_R16, GL_RG16, GL_RGB16, GL_RGBA16}},
    {GL_FLOAT, GL_FLOAT, {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}},
    {GL_SHORT, GL_FLOAT, {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}},
}};

}  // namespace

GLenum PixelFormat::channelFormat(int channels) {
  switch (channels) {
    case 1: return GL_RED;
    case 2: return GL_RG;
    case 3: return GL_RGB;
    case 4: return GL_RGBA;
    default: throw std::invalid_argument(fmt::format("No texture format has {} channels (1 to 4 are possible)", channels));
  }
}

int PixelFormat::channelCount(GLenum format) {
  switch (format) {
    case GL_RED: return 1;
    case GL_RG: return 2;
    case GL_RGB: return 3;
    case GL_RGBA: return 4;
    default: return 0;
  }
}

size_t PixelFormat::typeSize(GLenum type) {
  switch (type) {
    case GL_UNSIGNED_BYTE:
    case GL_BYTE: return 1;
    case GL_UNSIGNED_SHORT:
    case GL_SHORT: return 2;
    case GL_UNSIGNED_INT:
    case GL_INT:
    case GL_FLOAT: return 4;
    default: return 0;
  }
}

PixelFormat PixelFormat::forImage(GLenum type, int channels) {
  // Runs before the table is indexed, so a channel count outside 1 to 4 throws here and channels -
  // 1 stays within 0 to 3. GL_SHORT with 2 channels gives GL_RG32F, GL_RG and GL_FLOAT.
  const GLenum format = channelFormat(channels);
  for (const Row& row : rows)
    if (row.type == type)
      return {row.internalFormats[static_cast<size_t>(channels - 1)], format, row.clientType};
  throw std::invalid_argument(fmt::format("Pixel type {} has no texture format (unsigned 8-bit 5121, signed 16-bit "
                                          "5122, unsigned 16-bit 5123 and float 5126 do)",
                                          type));
}

PixelFormat PixelFormat::forInternalFormat(GLenum internalFormat) {
  // The first match wins. GL_RG16 is found at index 1 of its row, which gives GL_RG and
  // GL_UNSIGNED_SHORT.
  for (const Row& row : rows)
    for (size_t i = 0; i < row.internalFormats.size(); ++i)
      if (row.internalFormats[i] == internalFormat)
        return {internalFormat, channelFormat(static_cast<int>(i) + 1), row.clientType};
  throw std::invalid_argument(fmt::format("Texture internal format 0x{:x} has no client format here", internalFormat));
}

}  // namespace Velkaron::GL
