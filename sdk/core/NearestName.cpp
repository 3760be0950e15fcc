#include "sdk/core/NearestName.h"

#include "sdk/core/AsciiText.h"

#include <algorithm>
#include <limits>

namespace Velkaron::NearestName {

size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the table (the optimal string alignment distance): a swap of neighbours
  // looks two rows back.
  const auto same = [&](size_t i, size_t j) { return AsciiText::toLower(a[i]) == AsciiText::toLower(b[j]); };
  std::vector<size_t> twoBack(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    twoBack.swap(previous);
    previous.swap(row);
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (same(i - 1, j - 1) ? 0 : 1)});
      if (i > 1 && j > 1 && same(i - 1, j - 2) && same(i - 2, j - 1))
        row[j] = std::min(row[j], twoBack[j - 2] + 1);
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

std::string suggestion(std::string_view given, const std::vector<std::string>& names) {
  if (given.empty())
    return {};
  const std::string nearest = among(given, names);
  if (!nearest.empty() && editDistance(given, nearest) <= std::max<size_t>(1, nearest.size() / 3))
    return nearest;
  std::string abbreviated;
  for (const std::string& name : names)
    if (name.size() > given.size() && AsciiText::lower(name.substr(0, given.size())) == AsciiText::lower(given)) {
      if (!abbreviated.empty())
        return {};  // the start of several names says none of them
      abbreviated = name;
    }
  return abbreviated;
}

std::string meantText(std::string_view meant) {
  return meant.empty() ? std::string() : " (did you mean " + std::string(meant) + "?)";
}

std::string didYouMean(std::string_view given, const std::vector<std::string>& names) {
  return meantText(suggestion(given, names));
}

std::string didYouMeanWithin(std::string_view given, const std::vector<std::string>& names, size_t maxEdits) {
  return meantText(within(given, names, maxEdits));
}

}  // namespace Velkaron::NearestName
