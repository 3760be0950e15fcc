/*
 * Finds frame times that contradict each other and words the warnings about them. Two searches
 * return the first conflict with a count, or nothing; the text functions turn such a result into a
 * sentence, and storedPosesText() runs both searches and joins their sentences into one warning.
 */
#include "us/io/FrameTimeConflicts.h"

#include "sdk/core/NumberText.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

// Sorts indices by time, so that equal times become neighbours even when the items lie far apart
// in the recording.
std::optional<FrameTimeConflicts::SharedTime> FrameTimeConflicts::firstSharedTime(const std::vector<double>& times) {
  std::vector<int> order;
  // Times that are not finite must stay out: a NaN breaks the ordering the sort relies on.
  for (size_t i = 0; i < times.size(); ++i)
    if (std::isfinite(times[i]))
      order.push_back(static_cast<int>(i));
  // A stable sort keeps items of equal time in index order, so `first` is below `second` in the
  // pair reported.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return times[a] < times[b]; });
  std::optional<SharedTime> shared;
  for (size_t k = 1; k < order.size(); ++k) {
    // Counts neighbouring pairs, not items: the times 0, 1, 1, 1 give the pair 1 and 2 with
    // `pairs` 2.
    if (times[order[k]] != times[order[k - 1]])
      continue;
    if (!shared)
      shared = SharedTime{order[k - 1], order[k], times[order[k]], 0};
    ++shared->pairs;
  }
  return shared;
}

std::optional<FrameTimeConflicts::TimeBefore> FrameTimeConflicts::firstTimeBeforePrevious(
    const std::vector<double>& times) {
  std::optional<TimeBefore> before;
  for (size_t i = 1; i < times.size(); ++i) {
    // Looks only at the direct predecessor: of the times 0, 5, 1, 2 just item 2 counts, since 2 is
    // not before 1.
    if (!std::isfinite(times[i - 1]) || !std::isfinite(times[i]) || times[i] >= times[i - 1])
      continue;
    if (!before)
      before = TimeBefore{static_cast<int>(i), times[i], times[i - 1], 0};
    ++before->count;
  }
  return before;
}

std::string FrameTimeConflicts::text(const SharedTime& shared, std::string_view items) {
  // Counted from 0, as the sweep counts its frames; a file may number its rows otherwise, so the
  // base is said with the numbers.
  return fmt::format("{} {} and {} (counted from 0) share the time {} s{}", items, shared.first, shared.second,
                     NumberText::format(shared.time),
                     shared.pairs > 1 ? fmt::format(" ({} pairs of {} share a time)", shared.pairs, items)
                                      : std::string());
}

std::string FrameTimeConflicts::text(const TimeBefore& before, std::string_view item) {
  return fmt::format("{} {} (counted from 0) has the time {} s, before {} {}'s {} s{}", item, before.item, NumberText::format(before.time),
                     item, before.item - 1, NumberText::format(before.previousTime),
                     before.count > 1
                         ? fmt::format(" ({} {}s have a time before the previous {}'s)", before.count, item, item)
                         : std::string());
}

std::string FrameTimeConflicts::storedPosesText(const std::vector<double>& times, std::string_view store) {
  const std::optional<SharedTime> shared = firstSharedTime(times);
  const std::optional<TimeBefore> before = firstTimeBeforePrevious(times);
  if (!shared)
    return before ? text(*before) + ": each frame takes the pose at its own time" : std::string();
  // Found by frame, every frame keeps its own pose: one consequence for both contradictions.
  return fmt::format("{}{}: each frame takes the pose {} stores for it, by frame rather than by time", text(*shared),
                     before ? ", and " + text(*before) : std::string(), store);
}

}  // namespace Velkaron::US
