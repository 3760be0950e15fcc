#pragma once

#include "sdk/core/CoreExport.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron::Log {

/// Severity of a log line. Failures are logged at Error (4), warnings at Warning (3).
enum Level : int { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4 };

/// One line of the log as sinks and captures see it.
struct VELKARON_CORE_EXPORT Entry {
  int level = Info;
  std::string category;  ///< as a rule "US.ClassName", "ClassName", or empty
  std::string message;
};

/// Receives every line at or above the global threshold; called under the log's lock,
/// in the thread that logged, so it must not log itself.
using Sink = std::function<void(const Entry&)>;

/// Writes one line. Levels outside 0..4 are clamped.
VELKARON_CORE_EXPORT void log(int level, std::string_view category, std::string_view message);

inline void error(std::string_view category, std::string_view message) { log(Error, category, message); }
inline void warning(std::string_view category, std::string_view message) { log(Warning, category, message); }
inline void info(std::string_view category, std::string_view message) { log(Info, category, message); }
inline void debug(std::string_view category, std::string_view message) { log(Debug, category, message); }

template <typename... Args>
void logf(int level, std::string_view category, fmt::format_string<Args...> format, Args&&... args) {
  log(level, category, fmt::format(format, std::forward<Args>(args)...));
}

/// Adds a sink; returns a handle for removeSink.
VELKARON_CORE_EXPORT int addSink(Sink sink);
VELKARON_CORE_EXPORT void removeSink(int handle);

/// Lines below this level reach no sink. Default: Info, or the value of VELKARON_LOG_LEVEL.
VELKARON_CORE_EXPORT void setThreshold(int level);
VELKARON_CORE_EXPORT int threshold();

/// Whether the built-in console sink (stderr, warnings and errors only by default) is active.
/// Its lines go through ConsoleLine: on a terminal a progress bar's open line is never glued
/// to them.
VELKARON_CORE_EXPORT void setConsoleEnabled(bool enabled);
/// Lines at or above this level reach the console sink (as long as they pass the threshold).
/// Default: Warning, or the value of VELKARON_LOG_LEVEL.
VELKARON_CORE_EXPORT void setConsoleLevel(int level);
VELKARON_CORE_EXPORT int consoleLevel();
/// Whether VELKARON_LOG_LEVEL chose the levels; a program that picks its own console level
/// leaves them alone then.
VELKARON_CORE_EXPORT bool levelsFromEnvironment();

/// Collects every line logged while it lives (any level, any thread). Meant for tests.
class VELKARON_CORE_EXPORT Capture {
public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> entries() const;
  /// Number of lines with this level (-1: any) whose category equals `category`
  /// (nullptr: any) and whose message contains `text`.
  size_t count(int level = -1, const char* category = nullptr, std::string_view text = {}) const;
  bool contains(std::string_view text) const { return count(-1, nullptr, text) > 0; }
  void clear();

private:
  int m_handle;
  int m_previousThreshold;
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace Velkaron::Log
