#pragma once

#include "sdk/core/CoreExport.h"

#include <string_view>

namespace Velkaron {

/// Numbers a program takes from its command line, read whole and checked against their range.
///
/// std::atoi reads "abc" as 0 and std::stod takes "inf" and "nan", so a program that uses them
/// goes on with a value nobody meant, or throws where nothing catches it. These refuse such
/// text with one message that names the argument and what it takes; programs print it with
/// their usage and exit 2.
class VELKARON_CORE_EXPORT CommandLineNumber {
public:
  /// `text` as a whole number from `minimum` to `maximum` (a leading '+' and blanks around it
  /// allowed, a sign '-' never). Throws std::invalid_argument, e.g. "'FRAMES' expects a whole
  /// number from 1 to 1000, got 'abc'".
  static unsigned long long wholeNumber(std::string_view name, std::string_view text, unsigned long long minimum,
                                        unsigned long long maximum);

  /// `text` as a finite number from `minimum` to `maximum`. Throws std::invalid_argument, e.g.
  /// "'--spacing' expects a number from 0.05 to 5, got 'inf'".
  static double number(std::string_view name, std::string_view text, double minimum, double maximum);
};

}  // namespace Velkaron
