#include "sdk/core/Platform.h"

#include "sdk/core/NumberText.h"
#include "sdk/core/PropertyValue.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Velkaron::Platform {

namespace {

// Value of a "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> meminfoValue(const std::string& text, const std::string& key) {
  for (std::string_view rest(text); !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(key + ":"))
      continue;
    const std::vector<std::string_view> fields = Detail::splitBlanks(line.substr(key.size() + 1));
    const std::optional<unsigned long long> value = fields.empty() ? std::nullopt : NumberText::parseUnsigned(fields[0]);
    if (!value)
      return std::nullopt;
    return fields.size() > 1 && fields[1] == "kB" ? *value * 1024 : *value;
  }
  return std::nullopt;
}

std::string readSystemFile(const char* path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// cgroup v2 limit and usage of this process's group, when a limit is set.
std::optional<std::pair<uint64_t, uint64_t>> cgroupLimit() {
  const std::optional<unsigned long long> limit = NumberText::parseUnsigned(readSystemFile("/sys/fs/cgroup/memory.max"));
  const std::optional<unsigned long long> current =
    NumberText::parseUnsigned(readSystemFile("/sys/fs/cgroup/memory.current"));
  if (!limit || !current)
    return std::nullopt;  // absent, or "max"
  return std::make_pair(*limit, *current);
}

// The process's own limit of `resource` (setrlimit, "ulimit -v" or "-d") and its use, the
// figure of /proc/self/status that the kernel checks against it, when a limit is set.
std::optional<std::pair<uint64_t, uint64_t>> processLimit(int resource, const std::string& statusKey,
                                                          const std::string& status) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return std::make_pair(static_cast<uint64_t>(limit.rlim_cur), meminfoValue(status, statusKey).value_or(0));
}

// Lowers the figures to what a limit of `limit` bytes leaves when `used` are taken.
void capBy(MemoryInfo& info, const std::pair<uint64_t, uint64_t>& limitAndUse) {
  const auto [limit, used] = limitAndUse;
  info.totalBytes = info.totalBytes ? std::min(info.totalBytes, limit) : limit;
  const uint64_t left = limit > used ? limit - used : 0;
  info.availableBytes = info.availableBytes ? std::min(info.availableBytes, left) : left;
}

MemoryInfo readSystemMemory() {
  MemoryInfo info;
  const std::string meminfo = readSystemFile("/proc/meminfo");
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
  if (const auto cgroup = cgroupLimit())
    capBy(info, *cgroup);
  // The process's own limits refuse an allocation long before the machine runs short.
  const std::string status = readSystemFile("/proc/self/status");
  if (const auto addressSpace = processLimit(RLIMIT_AS, "VmSize", status))
    capBy(info, *addressSpace);
  if (const auto data = processLimit(RLIMIT_DATA, "VmData", status))
    capBy(info, *data);
  return info;
}

}  // namespace

MemoryInfo memoryInfo() { return readSystemMemory(); }

void keepFreedMemoryInTheHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  });
}

}  // namespace Velkaron::Platform
