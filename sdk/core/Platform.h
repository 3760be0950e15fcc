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
/// cgroup memory limit and by its own limits of address space and data (RLIMIT_AS against
/// VmSize, RLIMIT_DATA against VmData) when they are set. Zero figures when nothing can be read.
VELKARON_CORE_EXPORT MemoryInfo memoryInfo();

/// Keeps memory blocks up to 32 MiB (glibc's largest threshold) in the process's heap, and up
/// to 256 MiB of freed memory there (glibc's mmap and trim thresholds), for work that frees and
/// allocates the same blocks over and over: a learned model's intermediate tensors (a CT
/// described at 2 mm passes tensors of 23 and 26 MB), a software renderer's buffers of each
/// draw. With glibc's defaults every block above 128 KiB is mapped afresh, or freed memory at
/// the heap's top goes back to the kernel, and each page is then faulted in again (12 to 90 us
/// a page on a virtual machine). Set once per process; later calls change nothing.
VELKARON_CORE_EXPORT void keepFreedMemoryInTheHeap();

}  // namespace Velkaron::Platform
