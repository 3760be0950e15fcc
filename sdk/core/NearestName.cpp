#include "sdk/core/NearestName.h"

#include "sdk/core/AsciiText.h"

#include <algorithm>
#include <limits>

namespace Velkaron::NearestName {

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (AsciiText::toLower(a[i - 1]) == AsciiText::toLower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string among(std::string_view given, const std::vector<std::string>& names) {
  std::string nearest;
  size_t best = std::numeric_limits<size_t>::max();
  for (const std::string& name : names)
    if (const size_t distance = editDistance(given, name); distance < best) {
      best = distance;
      nearest = name;
    }
  return nearest;
}

std::string within(std::string_view given, const std::vector<std::string>& names, size_t maxEdits) {
  // Names whose length differs by more than maxEdits are farther than that: leaving them out
  // keeps the search cheap when a reader asks for each of thousands of keys.
  std::vector<std::string> nearLength;
  for (const std::string& name : names)
    if (std::max(name.size(), given.size()) - std::min(name.size(), given.size()) <= maxEdits)
      nearLength.push_back(name);
  const std::string nearest = among(given, nearLength);
  return !nearest.empty() && editDistance(given, nearest) <= maxEdits ? nearest : std::string();
}

}  // namespace Velkaron::NearestName
