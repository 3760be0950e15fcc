#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"

#include <cstddef>

namespace Velkaron::GL {

/// How an image of a pixel type (a GL type code) and 1-4 channels lives in a texture and
/// travels to and from it.
///
/// 8- and 16-bit unsigned values are stored normalised (GL_R8, GL_RG16, ...), so shaders read
/// them as 0..1; floats are stored as 32-bit floats (GL_R32F ...). Signed 16-bit values are
/// stored as 32-bit floats holding the values themselves (GL would normalise them to -1..1
/// and lose -32768, the fill value of signed frames): they travel as floats (`type` GL_FLOAT),
/// GlImage converts them. Channel counts map to GL_RED, GL_RG, GL_RGB and GL_RGBA.
struct VELKARON_GL_EXPORT PixelFormat {
  GLenum internalFormat = 0;  ///< texture storage format
  GLenum format = 0;          ///< client channel layout (GL_RED ... GL_RGBA)
  GLenum type = 0;            ///< client value type (GL_UNSIGNED_BYTE, GL_UNSIGNED_SHORT, GL_FLOAT)

  /// Throws std::invalid_argument naming the type or channel count that has no texture format.
  static PixelFormat forImage(GLenum type, int channels);
  /// GL_RED ... GL_RGBA for 1-4 channels; throws std::invalid_argument otherwise.
  static GLenum channelFormat(int channels);
  /// Channels of a client format (GL_RED 1 ... GL_RGBA 4); 0 for others.
  static int channelCount(GLenum format);
  /// Bytes of one value of a client type; 0 for types this SDK does not move.
  static size_t typeSize(GLenum type);
  /// The client format and type that read back a texture of `internalFormat` without loss;
  /// throws std::invalid_argument for internal formats textures of this SDK do not use.
  static PixelFormat forInternalFormat(GLenum internalFormat);
};

}  // namespace Velkaron::GL
