#pragma once

#include <sys/resource.h>

#include <csignal>

namespace Velkaron::Test {

// A full disk, as the file-size limit gives it: writes beyond the limit fail (EFBIG, once the
// signal the kernel sends with them is ignored) as ENOSPC fails them. Both are restored when it
// goes.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_previous);
    m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = m_previous;
    limited.rlim_cur = bytes;
    m_applied = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_previous);
    std::signal(SIGXFSZ, m_previousHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool applied() const { return m_applied; }

private:
  rlimit m_previous{};
  void (*m_previousHandler)(int) = SIG_DFL;
  bool m_applied = false;
};

/// The shell's words for the same limit on a program it starts ("ulimit -f 1" is 1024 bytes),
/// to put before the program in a command line that runProcess runs.
inline const char* kShellFileSizeLimit = "ulimit -f 1 && trap '' XFSZ && ";

}  // namespace Velkaron::Test
