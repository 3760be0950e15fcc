#pragma once

#include <cstdint>
#include <string>

namespace Velkaron::Test {

/// A "Vm...:  1234 kB" figure of /proc/self/status, in bytes; throws std::runtime_error when
/// the file has no such line.
uint64_t processStatusBytes(const std::string& key);

/// Lowers one of the process's own memory limits for its lifetime, as "ulimit -v" (RLIMIT_AS,
/// against VmSize) or "ulimit -d" (RLIMIT_DATA, against VmData) would have: to what the process
/// uses now plus `room`. The former limit comes back when it goes. A process that already runs
/// under a lower limit keeps it.
class ProcessMemoryLimit {
public:
  ProcessMemoryLimit(int resource, uint64_t room);
  ~ProcessMemoryLimit();
  ProcessMemoryLimit(const ProcessMemoryLimit&) = delete;
  ProcessMemoryLimit& operator=(const ProcessMemoryLimit&) = delete;

  /// Whether the limit was lowered (false: the process already had a lower one).
  bool lowered() const { return m_lowered; }
  /// The limit in force while this lives, in bytes.
  uint64_t limit() const { return m_limit; }

private:
  int m_resource;
  uint64_t m_saved = 0;
  uint64_t m_limit = 0;
  bool m_lowered = false;
};

}  // namespace Velkaron::Test
