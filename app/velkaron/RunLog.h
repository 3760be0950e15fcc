#pragma once

#include <mutex>
#include <string>

namespace Velkaron::App {

/// What the log says while an algorithm runs: it counts the errors (level 4) and keeps the
/// first, and it shows the algorithm's notes and results (level 2) on the terminal, unless
/// `quiet` or VELKARON_LOG_LEVEL chose the levels. Restores the console level when it dies.
class RunLog {
public:
  explicit RunLog(bool quiet);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  int errors() const;
  /// The first error's message ("category: message"), or empty.
  std::string firstError() const;

private:
  int m_sink = 0;
  int m_previousConsoleLevel = 0;
  mutable std::mutex m_mutex;
  int m_errors = 0;
  std::string m_firstError;
};

}  // namespace Velkaron::App
