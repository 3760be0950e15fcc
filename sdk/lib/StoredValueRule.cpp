/*
 * Turns a failed finiteness check into a message naming the field and a passed one into an empty
 * string, so callers test the result for emptiness.
 */
#include "sdk/lib/StoredValueRule.h"

#include "sdk/core/NumberText.h"

#include <fmt/format.h>

#include <cmath>

namespace Velkaron {

std::string StoredValueRule::finiteMatrix(const Eigen::Matrix4d& matrix, std::string_view field) {
  return matrix.allFinite() ? std::string() : fmt::format("the {} holds numbers that are not finite", field);
}

std::string StoredValueRule::finiteNumber(double value, std::string_view field) {
  return std::isfinite(value) ? std::string()
                              : fmt::format("the {} is not finite ({})", field, NumberText::format(value));
}

std::string StoredValueRule::givenOrFinite(double value, std::string_view field) {
  // Testing isinf instead of isfinite lets NaN through while refusing both infinities.
  return std::isinf(value) ? fmt::format("the {} is infinite", field) : std::string();
}

}  // namespace Velkaron
