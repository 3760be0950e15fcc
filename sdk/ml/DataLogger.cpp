/*
 * Keeps a process-wide list of named images behind one mutex, which each method takes before
 * touching the flag or the list. Entries stay until they are cleared, even after logging is
 * switched off.
 */
#include "sdk/ml/DataLogger.h"

#include <mutex>

namespace Velkaron::ML {

namespace {

struct LoggerState {
  std::mutex mutex;
  bool enabled = false;
  std::vector<DataLogger::Entry> entries;
};

LoggerState& state() {
  static LoggerState instance;
  return instance;
}

}  // namespace

void DataLogger::setEnabled(bool enabled) {
  std::lock_guard lock(state().mutex);
  state().enabled = enabled;
}

bool DataLogger::isEnabled() {
  std::lock_guard lock(state().mutex);
  return state().enabled;
}

void DataLogger::addImage(const std::string& name, std::shared_ptr<SharedImageSet> image) {
  std::lock_guard lock(state().mutex);
  if (state().enabled)
    state().entries.push_back({name, std::move(image)});
}

std::vector<DataLogger::Entry> DataLogger::entries() {
  std::lock_guard lock(state().mutex);
  // The copy is made under the lock, so callers can iterate without racing later additions.
  return state().entries;
}

void DataLogger::clear() {
  std::lock_guard lock(state().mutex);
  state().entries.clear();
}

}  // namespace Velkaron::ML
