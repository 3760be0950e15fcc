#pragma once

#include "sdk/gl/GlExport.h"

#include <cstdint>
#include <string>

namespace Velkaron::GL {

/// How much memory GPU work may use.
struct VELKARON_GL_EXPORT MemoryInfo {
  /// Where the figures come from.
  enum class Source {
    NvxGpuMemoryInfo,  ///< the driver's GL_NVX_gpu_memory_info
    AtiMeminfo,        ///< the driver's GL_ATI_meminfo (available only; total = available)
    System,            ///< main memory: software renderers and drivers that tell nothing
  };

  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
  Source source = Source::System;
};

/// The memory budget of the current context's renderer. With a context whose driver reports
/// its video memory (GL_NVX_gpu_memory_info, GL_ATI_meminfo) those figures; otherwise (software
/// rendering, no current context) main memory: MemTotal and MemAvailable of /proc/meminfo,
/// else sysconf, both capped by the process's cgroup memory limit when one is set.
VELKARON_GL_EXPORT MemoryInfo memoryInfo();

}  // namespace Velkaron::GL
