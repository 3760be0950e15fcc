#include "sdk/core/PropertyValue.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/NumberText.h"

#include <cmath>

namespace Velkaron {

namespace Detail {

std::optional<bool> parseBool(std::string_view text) {
  text = AsciiText::trimmed(text);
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
    while (i < text.size() && AsciiText::isBlank(text[i]))
      ++i;
    size_t start = i;
    while (i < text.size() && !AsciiText::isBlank(text[i]))
      ++i;
    if (i > start)
      pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

bool holdsNonFiniteNumber(std::string_view text) {
  for (const std::string_view piece : splitBlanks(text))
    if (const std::optional<double> value = NumberText::parseDouble(piece); value && !std::isfinite(*value))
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
