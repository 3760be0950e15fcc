#include "sdk/core/Timer.h"

#include "sdk/core/NumberText.h"

#include <cmath>

namespace Velkaron {

std::string Timer::durationText(double seconds) {
  if (std::abs(seconds) < 1.0)
    return NumberText::forPerson(seconds * 1000.0) + " ms";
  return NumberText::forPerson(seconds) + " s";
}

}  // namespace Velkaron
