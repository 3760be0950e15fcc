/*
 * Reads memory figures from /proc and caps the process relative to what it already uses. The
 * status lines count in kB, hence the factor 1024. The constructor lowers just the soft limit, and
 * the destructor restores it only if that happened.
 */
#include "tests/support/ProcessMemoryLimit.h"

#include <sys/resource.h>

#include <fstream>
#include <stdexcept>

namespace Velkaron::Test {

uint64_t processStatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0)
      return std::stoull(line.substr(key.size() + 1)) * 1024;
  throw std::runtime_error("/proc/self/status has no " + key);
}

ProcessMemoryLimit::ProcessMemoryLimit(int resource, uint64_t room) : m_resource(resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0)
    throw std::runtime_error("the process's memory limit cannot be read");
  m_saved = limit.rlim_cur;
  const uint64_t used = processStatusBytes(resource == RLIMIT_AS ? "VmSize" : "VmData");
  m_limit = used + room;
  // A finite limit at or below the target stays in force; m_lowered remains false, so the
  // destructor leaves it alone.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= m_limit) {
    m_limit = limit.rlim_cur;
    return;
  }
  limit.rlim_cur = m_limit;
  if (setrlimit(resource, &limit) != 0)
    throw std::runtime_error("the process's memory limit cannot be lowered");
  m_lowered = true;
}

ProcessMemoryLimit::~ProcessMemoryLimit() {
  if (!m_lowered)
    return;
  // setrlimit writes both limits, so the hard one is read again and passed back unchanged.
  rlimit limit{};
  getrlimit(m_resource, &limit);
  limit.rlim_cur = m_saved;
  setrlimit(m_resource, &limit);
}

}  // namespace Velkaron::Test
