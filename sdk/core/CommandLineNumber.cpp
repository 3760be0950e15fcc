/*
 * Parses a program's numeric arguments and checks their range, reporting unreadable text and
 * out-of-range values through the same exception type and message.
 */
#include "sdk/core/CommandLineNumber.h"

#include "sdk/core/NumberText.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace Velkaron {

unsigned long long CommandLineNumber::wholeNumber(std::string_view name, std::string_view text,
                                                  unsigned long long minimum, unsigned long long maximum) {
  const std::optional<unsigned long long> value = NumberText::parseUnsigned(text);
  // An empty optional is caught before it is dereferenced. Both bounds are allowed: from 1 to
  // 1000, 1000 passes and 1001 throws.
  if (!value || *value < minimum || *value > maximum)
    throw std::invalid_argument(
        fmt::format("'{}' expects a whole number from {} to {}, got '{}'", name, minimum, maximum, text));
  return *value;
}

// Both ends belong to the range; a minimum above the maximum refuses every value.
double CommandLineNumber::number(std::string_view name, std::string_view text, double minimum, double maximum) {
  const std::optional<double> value = NumberText::parseDouble(text);
  // The comparisons refuse NaN as well; infinities fall outside any finite range.
  if (!value || !std::isfinite(*value) || !(*value >= minimum && *value <= maximum))
    throw std::invalid_argument(
        fmt::format("'{}' expects a number from {:g} to {:g}, got '{}'", name, minimum, maximum, text));
  return *value;
}

}  // namespace Velkaron
