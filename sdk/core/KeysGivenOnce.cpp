/*
 * Builds the messages for keys given more than once and for input lines a reader passes over.
 * Places or line numbers become short texts, anything unlisted becomes one "N more" item, and a
 * single joining helper puts commas and "and" between them. The refusal text extends the
 * given-twice text, and the throwing function wraps that refusal in an exception.
 */
#include "sdk/core/KeysGivenOnce.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Velkaron {

namespace {

/// Lists beyond this many lines name the rest by their count.
constexpr size_t kMaxListedLines = 10;

std::string placeText(const InputPlace& place) {
  if (place.name.empty())
    return fmt::format("line {}", place.line);
  return place.line > 0 ? fmt::format("{} (line {})", place.name, place.line) : place.name;
}

/// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}

}  // namespace

std::string keyGivenTwiceText(std::string_view key, const std::vector<InputPlace>& places, size_t times) {
  // Raised to the number of places, so the default 0 means "just those listed" and the subtraction
  // below cannot wrap around.
  times = std::max(times, places.size());
  std::vector<std::string> texts;
  for (const InputPlace& place : places)
    texts.push_back(placeText(place));
  if (times > places.size())
    texts.push_back(fmt::format("{} more", times - places.size()));
  // With 10 places and times = 5000 this gives "5000 times", and the list ends in "and 4990 more".
  const std::string count = times == 2 ? "twice" : fmt::format("{} times", times);
  return fmt::format("{} is given {}, by {}", key, count, listed(texts));
}

std::string ignoredText(std::string_view what, const std::vector<int>& lines, std::string_view why, size_t total) {
  total = std::max(total, lines.size());
  // Without lines there is nothing to list, so `total` has no effect here.
  if (lines.empty())
    return fmt::format("{} is ignored: {}", what, why);
  if (total == 1)
    return fmt::format("{} (line {}) is ignored: {}", what, lines.front(), why);
  std::vector<std::string> texts;
  for (size_t i = 0; i < std::min(lines.size(), kMaxListedLines); ++i)
    texts.push_back(std::to_string(lines[i]));
  // 13 lines leave 10 in `texts`, so the last item reads "3 more".
  if (total > texts.size())
    texts.push_back(fmt::format("{} more", total - texts.size()));
  return fmt::format("{} (lines {}) are ignored: {}", what, listed(texts), why);
}

std::string keyGivenTwiceRefusal(std::string_view key, const InputPlace& first, const InputPlace& second) {
  return keyGivenTwiceText(key, {first, second}) + ", where one is read";
}

void refuseKeyGivenTwice(std::string_view key, const InputPlace& first, const InputPlace& second) {
  throw std::runtime_error(keyGivenTwiceRefusal(key, first, second));
}

}  // namespace Velkaron
