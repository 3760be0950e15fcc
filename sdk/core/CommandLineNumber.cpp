#include "sdk/core/CommandLineNumber.h"

#include "sdk/core/PropertyValue.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace Velkaron {

long long CommandLineNumber::wholeNumber(std::string_view name, std::string_view text, long long minimum,
                                         long long maximum) {
  const std::optional<long long> value = Detail::parseInteger(text);
  if (!value || *value < minimum || *value > maximum)
    throw std::invalid_argument(
        fmt::format("{} must be a whole number from {} to {}, not '{}'", name, minimum, maximum, text));
  return *value;
}

double CommandLineNumber::number(std::string_view name, std::string_view text, double minimum, double maximum) {
  const std::optional<double> value = Detail::parseDouble(text);
  // The comparisons refuse NaN as well; infinities fall outside any finite range.
  if (!value || !std::isfinite(*value) || !(*value >= minimum && *value <= maximum))
    throw std::invalid_argument(fmt::format("{} must be a number from {:g} to {:g}, not '{}'", name, minimum, maximum, text));
  return *value;
}

}  // namespace Velkaron
