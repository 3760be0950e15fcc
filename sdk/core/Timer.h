#pragma once

#include "sdk/core/CoreExport.h"

#include <chrono>
#include <string>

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
  /// The time since the start for a person (durationText).
  std::string elapsedText() const { return durationText(elapsedSeconds()); }
  /// A duration for a person, in the one unit every line uses: seconds to three significant
  /// digits, no finer than a millisecond ("0.453 s", "0.074 s", "1.46 s", "279 s";
  /// NumberText::forPerson).
  static std::string durationText(double seconds);

private:
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace Velkaron
