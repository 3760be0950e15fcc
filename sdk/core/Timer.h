#pragma once

#include "sdk/core/CoreExport.h"

#include <chrono>

namespace Velkaron {

/// Measures elapsed wall-clock time on a steady clock from construction or the last reset().
class VELKARON_CORE_EXPORT Timer {
public:
  Timer() { reset(); }
  void reset() { m_start = std::chrono::steady_clock::now(); }
  /// Milliseconds since the start, with fractions.
  double elapsedMilliseconds() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
  }
  double elapsedSeconds() const { return elapsedMilliseconds() / 1000.0; }

private:
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace Velkaron
