#pragma once

#include "sdk/lib/LibExport.h"

namespace Velkaron {
class SharedImageSet;
}

#include <optional>
#include <utility>

namespace Velkaron::Utils {

/// The window (first) and level (second) that span the values of `set` between the
/// `lowerFraction` and 1 - `upperFraction` quantiles, as autoWindow takes them; none when
/// there is no value to take. Nothing is stored.
VELKARON_LIB_EXPORT std::optional<std::pair<double, double>> windowOfValues(const SharedImageSet& set, bool allFrames,
                                                                            bool ignoreZero,
                                                                            double lowerFraction, double upperFraction);

/// Sets a display window on `set` from its values: level and window span the values between
/// the `lowerFraction` and 1 - `upperFraction` quantiles of the finite values of every frame
/// (`allFrames`) or of the focus frame, leaving out zeros when `ignoreZero`. The result is
/// stored as the set's properties "window" and "level" (in the values' own units). False,
/// and nothing stored, when there is no value to take.
VELKARON_LIB_EXPORT bool autoWindow(SharedImageSet& set, bool allFrames, bool ignoreZero, double lowerFraction,
                                    double upperFraction);

}  // namespace Velkaron::Utils
