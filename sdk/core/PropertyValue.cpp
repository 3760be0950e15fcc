#include "sdk/core/PropertyValue.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace Velkaron {

namespace Detail {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

namespace {

template <typename T>
std::string toChars(T v) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

/// Parses the whole (trimmed) text as a number; a leading '+' is accepted as people write it.
template <typename T>
std::optional<T> fromChars(std::string_view text) {
  text = trimmed(text);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace

std::string numberToText(double v) { return toChars(v); }
std::string numberToText(float v) { return toChars(v); }
std::string numberToText(long long v) { return toChars(v); }
std::string numberToText(unsigned long long v) { return toChars(v); }

std::optional<double> parseDouble(std::string_view text) { return fromChars<double>(text); }
std::optional<float> parseFloat(std::string_view text) { return fromChars<float>(text); }
std::optional<long long> parseInteger(std::string_view text) { return fromChars<long long>(text); }

std::optional<unsigned long long> parseUnsigned(std::string_view text) {
  // from_chars rejects '-' for unsigned types, so "-1" does not wrap around.
  return fromChars<unsigned long long>(text);
}

std::optional<bool> parseBool(std::string_view text) {
  text = trimmed(text);
  if (text == "1" || text == "true")
    return true;
  if (text == "0" || text == "false")
    return false;
  return std::nullopt;
}

std::vector<std::string_view> splitBlanks(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i]))
      ++i;
    size_t start = i;
    while (i < text.size() && !isBlank(text[i]))
      ++i;
    if (i > start)
      pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

bool holdsNonFiniteNumber(std::string_view text) {
  for (const std::string_view piece : splitBlanks(text))
    if (const std::optional<double> value = parseDouble(piece); value && !std::isfinite(*value))
      return true;
  return false;
}

}  // namespace Detail

// Each element ends with a line break, so an empty list ("") and a list of one empty string
// ("\n") stay distinct. Backslashes and line breaks inside an element are escaped ("\\", "\n")
// so that every element comes back exactly. A last line without its break is still read.
std::string PropertyValue<std::vector<std::string>>::toText(const std::vector<std::string>& v) {
  std::string text;
  for (const std::string& element : v) {
    for (char c : element) {
      if (c == '\\')
        text += "\\\\";
      else if (c == '\n')
        text += "\\n";
      else
        text += c;
    }
    text += '\n';
  }
  return text;
}

std::optional<std::vector<std::string>> PropertyValue<std::vector<std::string>>::fromText(std::string_view t) {
  std::vector<std::string> out;
  std::string current;
  bool pending = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\n') {
      out.push_back(std::move(current));
      current.clear();
      pending = false;
      continue;
    }
    pending = true;
    if (c == '\\' && i + 1 < t.size()) {
      char next = t[i + 1];
      if (next == '\\' || next == 'n') {
        current += next == 'n' ? '\n' : '\\';
        ++i;
        continue;
      }
    }
    current += c;
  }
  if (pending)
    out.push_back(std::move(current));
  return out;
}

}  // namespace Velkaron
