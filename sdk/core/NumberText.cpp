#include "sdk/core/NumberText.h"

#include "sdk/core/AsciiText.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace Velkaron {

namespace {

template <typename T, typename... Format>
std::string toChars(T value, Format... format) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format...);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

template <typename T>
std::optional<T> fromChars(std::string_view text) {
  text = AsciiText::trimmed(text);
  // A leading '+' as people write it; "+-1" stays refused.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace

std::string NumberText::format(double value) { return toChars(value); }
std::string NumberText::format(float value) { return toChars(value); }
std::string NumberText::format(long long value) { return toChars(value); }
std::string NumberText::format(unsigned long long value) { return toChars(value); }

std::string NumberText::significant(double value, int digits) {
  return toChars(value, std::chars_format::general, std::clamp(digits, 1, 17));
}

std::optional<double> NumberText::parseDouble(std::string_view text) { return fromChars<double>(text); }
std::optional<float> NumberText::parseFloat(std::string_view text) { return fromChars<float>(text); }
std::optional<long long> NumberText::parseInteger(std::string_view text) { return fromChars<long long>(text); }
// from_chars refuses '-' for unsigned types, so "-1" does not wrap around.
std::optional<unsigned long long> NumberText::parseUnsigned(std::string_view text) {
  return fromChars<unsigned long long>(text);
}

}  // namespace Velkaron
