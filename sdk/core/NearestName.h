#pragma once

#include "sdk/core/CoreExport.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// The name a user probably meant: messages about a name nothing declares suggest the nearest
/// one that is declared ("StopDepht": "StopDepth").
namespace Velkaron::NearestName {

/// How many single-character edits (insert, delete, replace, or swap of two neighbours: "--crosisng"
/// is one from "--crossing"), ASCII letter case ignored, turn `a` into `b`.
VELKARON_CORE_EXPORT size_t editDistance(std::string_view a, std::string_view b);

/// The name of `names` nearest to `given` (the first of equally near ones); empty without names.
VELKARON_CORE_EXPORT std::string among(std::string_view given, const std::vector<std::string>& names);

/// The name of `names` nearest to `given` when at most `maxEdits` edits away; empty otherwise.
VELKARON_CORE_EXPORT std::string within(std::string_view given, const std::vector<std::string>& names, size_t maxEdits);

/// What a mistyped word on a command line probably meant, for "(did you mean ...?)": the
/// nearest of `names` when a slip of the keys could have made `given` of it (at most a third of
/// its characters edited, at least one), else the one name `given` abbreviates; empty when
/// neither ("--xyz" among "--ct" and "--bone", or "--alpha" beginning "--alpha-one" and
/// "--alpha-two").
VELKARON_CORE_EXPORT std::string suggestion(std::string_view given, const std::vector<std::string>& names);

/// suggestion() as the programs append it to an "unknown option" message: " (did you mean
/// --crossing?)", or "" when there is none.
VELKARON_CORE_EXPORT std::string didYouMean(std::string_view given, const std::vector<std::string>& names);

/// The words of both for a name found otherwise (a file name found in its folder, the folder put
/// back in front): " (did you mean sweep.vkf?)", or "" when `meant` is empty.
VELKARON_CORE_EXPORT std::string meantText(std::string_view meant);

/// The same words for a name read from a file, where a reader names only what is clearly a slip:
/// " (did you mean StopDepth?)" for the nearest of `names` at most `maxEdits` edits away (within),
/// else "".
VELKARON_CORE_EXPORT std::string didYouMeanWithin(std::string_view given, const std::vector<std::string>& names,
                                                  size_t maxEdits);

}  // namespace Velkaron::NearestName
