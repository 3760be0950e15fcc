#include "sdk/core/KeysGivenOnce.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Velkaron {

namespace {

std::string placeText(const InputPlace& place) {
  return place.line > 0 ? fmt::format("{} (line {})", place.name, place.line) : place.name;
}

}  // namespace

void refuseKeyGivenTwice(std::string_view key, const InputPlace& first, const InputPlace& second) {
  throw std::runtime_error(
    fmt::format("{} is given twice, by {} and {}, where one is read", key, placeText(first), placeText(second)));
}

}  // namespace Velkaron
