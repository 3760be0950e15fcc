#include "sdk/core/Timer.h"

#include "sdk/core/NumberText.h"

#include <algorithm>
#include <cmath>

namespace Velkaron {

std::string Timer::durationText(double seconds) {
  // One unit for every duration a person reads, so that lines side by side compare at a glance:
  // seconds, to three significant digits (all of a whole number's) and no finer than a
  // millisecond, which no timing here resolves.
  if (!std::isfinite(seconds))
    return NumberText::forPerson(seconds) + " s";
  const double milliseconds = std::round(seconds * 1000.0) / 1000.0;
  if (milliseconds == 0.0 && seconds > 0.0)
    return "under 0.001 s";  // not "0 s": the work took time, less than is measured here
  const int wholeDigits = std::abs(milliseconds) >= 1.0 ? static_cast<int>(std::log10(std::abs(milliseconds))) + 1 : 1;
  return NumberText::forPerson(milliseconds, 0.0, std::clamp(wholeDigits, 3, 6)) + " s";
}

}  // namespace Velkaron
