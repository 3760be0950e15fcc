/*
 * Passes log lines through one process-wide registry to the console and to registered sinks. A
 * line must first pass the global threshold; the console then applies its own level, while sinks
 * receive whatever passed. Every access to the registry takes its lock, which is held while sinks
 * run. A capture is a sink that lowers the threshold to Trace for its lifetime and puts the
 * earlier one back.
 */
#include "sdk/core/Log.h"

#include "sdk/core/ConsoleLine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace Velkaron::Log {

namespace {

struct Registry {
  // Recursive because sinks run with it held: a sink that calls threshold() would otherwise
  // deadlock on its own thread.
  std::recursive_mutex mutex;
  std::map<int, Sink> sinks;
  // Counts up without reusing handles, so the map also calls sinks in the order they were added.
  int nextHandle = 1;
  int threshold = Info;
  bool consoleEnabled = true;
  int consoleLevel = Warning;
  bool fromEnvironment = false;

  Registry() {
    if (const char* env = std::getenv("VELKARON_LOG_LEVEL")) {
      // Out-of-range numbers are clamped (9 becomes 4), and text that is not a number reads as 0,
      // which lets every level through.
      threshold = std::clamp(std::atoi(env), 0, 4);
      consoleLevel = threshold;
      fromEnvironment = true;
    }
  }
};

Registry& registry() {
  // Never destroyed: destructors of other statics may still log at exit.
  static Registry* instance = new Registry;
  return *instance;
}

const char* levelName(int level) {
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR"};
  return names[std::clamp(level, 0, 4)];
}

}  // namespace

void log(int level, std::string_view category, std::string_view message) {
  level = std::clamp(level, 0, 4);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Checked before the entry is built, so dropped lines copy no strings. It also limits the
  // console: a console level of Debug shows no debug lines while the threshold is Info.
  if (level < r.threshold)
    return;
  Entry entry{level, std::string(category), std::string(message)};
  // On a line of its own, never glued to a progress bar drawn on the same terminal.
  if (r.consoleEnabled && level >= r.consoleLevel)
    ConsoleLine::writeLine(stderr, std::string("[") + levelName(level) + "] " +
                                     (entry.category.empty() ? std::string() : entry.category + ": ") + entry.message);
  for (auto& [handle, sink] : r.sinks)
    sink(entry);
}

int addSink(Sink sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  int handle = r.nextHandle++;
  r.sinks.emplace(handle, std::move(sink));
  return handle;
}

void removeSink(int handle) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.erase(handle);
}

void setThreshold(int level) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.threshold = std::clamp(level, 0, 4);
}

int threshold() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.threshold;
}

void setConsoleEnabled(bool enabled) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.consoleEnabled = enabled;
}

void setConsoleLevel(int level) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.consoleLevel = std::clamp(level, 0, 4);
}

int consoleLevel() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.consoleLevel;
}

bool levelsFromEnvironment() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.fromEnvironment;
}

struct Capture::State {
  // Separate from the registry's lock, since entries(), count() and clear() read or change the
  // list while other threads may be logging.
  mutable std::mutex mutex;
  std::vector<Entry> entries;
};

Capture::Capture() : m_previousThreshold(threshold()), m_state(std::make_unique<State>()) {
  setThreshold(Trace);
  // The sink holds a plain pointer to the heap-allocated state, so it must be removed before that
  // state is freed.
  m_handle = addSink([state = m_state.get()](const Entry& e) {
    std::lock_guard lock(state->mutex);
    state->entries.push_back(e);
  });
}

Capture::~Capture() {
  // Waits for the registry's lock, so no sink call is still running on another thread when
  // `m_state` is destroyed after this body. Overlapping captures must end in reverse order,
  // because each restores the threshold it found.
  removeSink(m_handle);
  setThreshold(m_previousThreshold);
}

std::vector<Entry> Capture::entries() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->entries;
}

size_t Capture::count(int level, const char* category, std::string_view text) const {
  std::lock_guard lock(m_state->mutex);
  return std::count_if(m_state->entries.begin(), m_state->entries.end(), [&](const Entry& e) {
    // A negative level or a null category matches any line, and so does an empty `text`, which is
    // found in every message.
    return (level < 0 || e.level == level) && (!category || e.category == category) &&
           e.message.find(text) != std::string::npos;
  });
}

void Capture::clear() {
  std::lock_guard lock(m_state->mutex);
  m_state->entries.clear();
}

}  // namespace Velkaron::Log
