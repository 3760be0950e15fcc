#include "sdk/gl/MemoryInfo.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/OpenGL.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace Velkaron::GL {

namespace {

// Value of a "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> meminfoValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + ":", 0) != 0)
      continue;
    std::istringstream fields(line.substr(key.size() + 1));
    uint64_t value = 0;
    std::string unit;
    if (!(fields >> value))
      return std::nullopt;
    fields >> unit;
    return unit == "kB" ? value * 1024 : value;
  }
  return std::nullopt;
}

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// cgroup v2 limit and usage of this process's group, when a limit is set.
std::optional<std::pair<uint64_t, uint64_t>> cgroupLimit() {
  std::istringstream maxText(readFile("/sys/fs/cgroup/memory.max"));
  std::istringstream currentText(readFile("/sys/fs/cgroup/memory.current"));
  uint64_t limit = 0, current = 0;
  if (!(maxText >> limit) || !(currentText >> current))
    return std::nullopt;  // absent, or "max"
  return std::make_pair(limit, current);
}

MemoryInfo systemMemory() {
  MemoryInfo info;
  info.source = MemoryInfo::Source::System;
  const std::string meminfo = readFile("/proc/meminfo");
  const auto total = meminfoValue(meminfo, "MemTotal");
  const auto available = meminfoValue(meminfo, "MemAvailable");
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (total) {
    info.totalBytes = *total;
  } else if (const long pages = sysconf(_SC_PHYS_PAGES); pages > 0 && pageSize > 0) {
    info.totalBytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  }
  if (available) {
    info.availableBytes = *available;
  } else if (const long pages = sysconf(_SC_AVPHYS_PAGES); pages > 0 && pageSize > 0) {
    info.availableBytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  }
  if (const auto cgroup = cgroupLimit()) {
    const auto [limit, used] = *cgroup;
    info.totalBytes = info.totalBytes ? std::min(info.totalBytes, limit) : limit;
    const uint64_t left = limit > used ? limit - used : 0;
    info.availableBytes = info.availableBytes ? std::min(info.availableBytes, left) : left;
  }
  return info;
}

}  // namespace

MemoryInfo memoryInfo() {
  if (ContextManager::hasCurrentContext()) {
    if (epoxy_has_gl_extension("GL_NVX_gpu_memory_info")) {
      GLint totalKb = 0, availableKb = 0;
      glGetIntegerv(GL_GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX, &totalKb);
      glGetIntegerv(GL_GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX, &availableKb);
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
