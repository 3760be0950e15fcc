#pragma once

#include "us/UsExport.h"

#include <atomic>

namespace Velkaron::US {

/// Counts the occurrences of a condition that can repeat at video frame rate and answers
/// whether this one is to be logged: the first and then every `interval`-th. Safe to share
/// between threads: every occurrence is counted exactly once.
class VELKARON_US_EXPORT RepeatedMessage {
public:
  explicit RepeatedMessage(unsigned interval) : m_interval(interval) {}
  /// Counts one occurrence; true when it is the first or a multiple of the interval after it.
  bool shouldLog() { return m_count.fetch_add(1, std::memory_order_relaxed) % m_interval == 0; }

private:
  const unsigned m_interval;
  std::atomic<unsigned> m_count{0};
};

}  // namespace Velkaron::US
