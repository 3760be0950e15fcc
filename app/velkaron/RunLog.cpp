/*
 * Watches the log for as long as one object lives: a sink counts the entries at Error or above and
 * keeps the first, and the console level is changed for that time.
 */
#include "app/velkaron/RunLog.h"

#include "sdk/core/Log.h"

namespace Velkaron::App {

RunLog::RunLog(bool quiet) : m_previousConsoleLevel(Log::consoleLevel()) {
  if (!Log::levelsFromEnvironment())
    Log::setConsoleLevel(quiet ? Log::Warning : Log::Info);
  m_sink = Log::addSink([this](const Log::Entry& entry) {
    if (entry.level < Log::Error)
      return;
    std::lock_guard lock(m_mutex);
    if (m_errors++ == 0)
      m_firstError = entry.category.empty() ? entry.message : entry.category + ": " + entry.message;
  });
}

RunLog::~RunLog() {
  // The sink's lambda uses this object, so it goes before the members do.
  Log::removeSink(m_sink);
  Log::setConsoleLevel(m_previousConsoleLevel);
}

int RunLog::errors() const {
  std::lock_guard lock(m_mutex);
  return m_errors;
}

std::string RunLog::firstError() const {
  std::lock_guard lock(m_mutex);
  return m_firstError;
}

}  // namespace Velkaron::App
