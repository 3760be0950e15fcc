#pragma once

#include "sdk/gl/Buffer.h"
#include "sdk/gl/GlExport.h"

namespace Velkaron::GL {

/// A buffer bound to GL_SHADER_STORAGE_BUFFER: storage blocks of shaders read and write it.
class VELKARON_GL_EXPORT ShaderStorageBuffer : public Buffer {
public:
  explicit ShaderStorageBuffer(GLenum usage = GL_STATIC_DRAW) : Buffer(GL_SHADER_STORAGE_BUFFER, usage) {}
};

}  // namespace Velkaron::GL
