#pragma once

#include "sdk/core/CoreExport.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

/// Where an entry of an input was given: what its reader calls it ("block 3", "the block
/// 'Label_1'", "Label_02") and the line of its file (Properties::sourceLine() or
/// paramSourceLine(); 0 for an entry not read from a file). Without a name the place is its
/// line ("line 4").
struct VELKARON_CORE_EXPORT InputPlace {
  std::string name;
  int line = 0;
};

// The one wording of entries given more than once and of entries a reader passes over, for
// every reader of keys and rows: those that refuse a key given twice (refuseKeyGivenTwice,
// KeysGivenOnce) and those whose file format defines what counts (they warn, adding what
// they read).

/// "<key> is given twice, by <first> and <second>" ("given 3 times, by A, B and C" for more
/// places), each place with its line when it has one. `times` larger than the places listed
/// (readers keep only the first few places of a key given very often) names the rest by
/// their count ("given 5000 times, by line 1, ..., line 10 and 4990 more").
VELKARON_CORE_EXPORT std::string keyGivenTwiceText(std::string_view key, const std::vector<InputPlace>& places,
                                                   size_t times = 0);

/// "<what> (line 4) is ignored: <why>", or for several lines "<what> (lines 4, 9 and 12) are
/// ignored: <why>"; at most ten lines are listed ("lines 1, 2, ..., 10 and 3 more"). `total`
/// larger than the lines given counts lines not given among the rest.
VELKARON_CORE_EXPORT std::string ignoredText(std::string_view what, const std::vector<int>& lines, std::string_view why,
                                             size_t total = 0);

/// "<key> is given twice, by <first> and <second>, where one is read": why a reader that keeps
/// one entry per key refuses the input.
VELKARON_CORE_EXPORT std::string keyGivenTwiceRefusal(std::string_view key, const InputPlace& first,
                                                      const InputPlace& second);

/// Throws std::runtime_error with keyGivenTwiceRefusal().
[[noreturn]] VELKARON_CORE_EXPORT void refuseKeyGivenTwice(std::string_view key, const InputPlace& first,
                                                           const InputPlace& second);

/// The keys a reader takes from one input, each with the place that gave it. Two entries of one
/// key (two files pasted together, "Label_2" beside "Label_02") are two meanings where the
/// reader keeps one, and neither the first nor the last is known to be the one meant: the second
/// is refused, naming both places. Readers that key entries themselves note every key here
/// before they store anything, so that a refused input changes nothing.
template <typename Key>
class VELKARON_CORE_EXPORT KeysGivenOnce {
public:
  /// Notes `key`, shown as `keyText`, given at `place`; throws (refuseKeyGivenTwice) when an
  /// earlier place gave it.
  void add(const Key& key, std::string_view keyText, const InputPlace& place) {
    const auto [first, isNew] = m_places.try_emplace(key, place);
    if (!isNew)
      refuseKeyGivenTwice(keyText, first->second, place);
  }

private:
  std::map<Key, InputPlace> m_places;
};

}  // namespace Velkaron
