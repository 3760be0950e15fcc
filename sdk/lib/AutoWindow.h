#pragma once

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::Utils {

/// Sets a display window on `set` from its values: level and window span the values between
/// the `lowerFraction` and 1 - `upperFraction` quantiles of the finite values of every frame
/// (`allFrames`) or of the focus frame, leaving out zeros when `ignoreZero`. The result is
/// stored as the set's properties "window" and "level" (in the values' own units). False,
/// and nothing stored, when there is no value to take.
bool autoWindow(SharedImageSet& set, bool allFrames, bool ignoreZero, double lowerFraction, double upperFraction);

}  // namespace Velkaron::Utils
