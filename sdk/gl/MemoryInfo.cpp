/*
 * Finds a memory budget by asking the driver's video memory extensions first, NVX before ATI, and
 * falls back to main memory. A source that reports nothing positive is passed over for the next
 * one.
 */
#include "sdk/gl/MemoryInfo.h"

#include "sdk/core/Platform.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/OpenGL.h"

#include <algorithm>

namespace Velkaron::GL {

namespace {

MemoryInfo systemMemory() {
  const Platform::MemoryInfo system = Platform::memoryInfo();
  return {system.totalBytes, system.availableBytes, MemoryInfo::Source::System};
}

}  // namespace

MemoryInfo memoryInfo() {
  // The extension and integer queries below need a current context.
  if (ContextManager::hasCurrentContext()) {
    if (epoxy_has_gl_extension("GL_NVX_gpu_memory_info")) {
      GLint totalKb = 0, availableKb = 0;
      glGetIntegerv(GL_GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX, &totalKb);
      glGetIntegerv(GL_GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX, &availableKb);
      // The total stays 0 if the query writes nothing. Widening to 64 bits before the
      // multiplication matters: 8388608 kB times 1024 is 8589934592 bytes, too large for 32 bits.
      if (totalKb > 0)
        return {static_cast<uint64_t>(totalKb) * 1024, static_cast<uint64_t>(std::max(availableKb, 0)) * 1024,
                MemoryInfo::Source::NvxGpuMemoryInfo};
    }
    if (epoxy_has_gl_extension("GL_ATI_meminfo")) {
      GLint texture[4] = {};  // free kB, largest free block, auxiliary free, largest auxiliary block
      glGetIntegerv(GL_TEXTURE_FREE_MEMORY_ATI, texture);
      if (texture[0] > 0) {
        const uint64_t bytes = static_cast<uint64_t>(texture[0]) * 1024;
        return {bytes, bytes, MemoryInfo::Source::AtiMeminfo};
      }
    }
  }
  return systemMemory();
}

}  // namespace Velkaron::GL
