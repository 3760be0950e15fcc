#pragma once

#include "sdk/core/CoreExport.h"

#include <cstdint>

namespace Velkaron::Platform {

/// Main memory of the machine as this process may use it.
struct VELKARON_CORE_EXPORT MemoryInfo {
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
};

/// MemTotal and MemAvailable of /proc/meminfo, else sysconf, both capped by the process's
/// cgroup memory limit when one is set. Zero figures when nothing can be read.
VELKARON_CORE_EXPORT MemoryInfo memoryInfo();

}  // namespace Velkaron::Platform
