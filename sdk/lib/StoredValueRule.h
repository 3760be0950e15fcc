#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <string>
#include <string_view>

namespace Velkaron {

/// What a number must be to be stored in a native file: the one rule that the readers apply
/// to what they read and the writers to what they are given, so that no program writes a file
/// its own reader refuses. Each function says why the value cannot be stored as `field`
/// ("the calibration holds numbers that are not finite"), or gives an empty string when it can;
/// the caller adds where the value sits (the frame, the tracking sequence, the line).
class VELKARON_LIB_EXPORT StoredValueRule {
public:
  /// A pose, calibration or registration: every number finite, since one that is not carries
  /// NaN into every point placed with it.
  static std::string finiteMatrix(const Eigen::Matrix4d& matrix, std::string_view field);
  /// A number that every lookup uses (a temporal offset): finite.
  static std::string finiteNumber(double value, std::string_view field);
  /// A time or quality: NaN says "not given"; an infinite one is refused.
  static std::string givenOrFinite(double value, std::string_view field);
};

}  // namespace Velkaron
