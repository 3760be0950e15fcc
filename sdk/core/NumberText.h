#pragma once

#include "sdk/core/CoreExport.h"

#include <optional>
#include <string>
#include <string_view>

namespace Velkaron {

/// The one place where numbers become text and text becomes numbers, for every file the
/// programs write or read and every number on their command line.
///
/// Always the C notation (a point before the decimals, no digit grouping), whatever locale the
/// process runs in: a Qt application takes the user's locale for the C library, under which
/// printf's "%g" writes "0,2" and strtod stops at "0.2"'s point, and a C++ stream follows
/// whatever std::locale::global was given. std::to_chars and std::from_chars depend on no
/// locale; this class is their only caller, and the CTest NumbersMeetTextInOnePlace
/// (tests/CheckNumberText.cmake) refuses locale-dependent conversions anywhere else.
///
/// Messages and logs may format with fmt ("{}", "{:.2f}" and the like, never the "L" option),
/// which depends on no locale either; the workstation shows numbers in its widgets as Qt shows
/// them. What is stored and read back goes through here.
class VELKARON_CORE_EXPORT NumberText {
public:
  /// The shortest text that reads back as the same value ("0.2", "1e-07", "-25.5"); "inf",
  /// "-inf" and "nan" for values that are not finite.
  static std::string format(double value);
  static std::string format(float value);
  static std::string format(long long value);
  static std::string format(unsigned long long value);
  static std::string format(int value) { return format(static_cast<long long>(value)); }
  static std::string format(unsigned value) { return format(static_cast<unsigned long long>(value)); }
  static std::string format(long value) { return format(static_cast<long long>(value)); }
  static std::string format(unsigned long value) { return format(static_cast<unsigned long long>(value)); }

  /// `value` rounded to `digits` significant digits (1 to 17), trailing zeros dropped: what
  /// printf's "%.*g" writes in the C locale ("0.2", "1e+20", "-25.5").
  static std::string significant(double value, int digits);

  /// The whole text as a number: blanks (space, tab, line breaks) around it and a leading '+'
  /// are allowed, nothing else ("0,2", "1.5mm", "" and "0x10" are no number). "inf" and "nan"
  /// read as themselves; callers that need a finite value check it.
  static std::optional<double> parseDouble(std::string_view text);
  static std::optional<float> parseFloat(std::string_view text);
  static std::optional<long long> parseInteger(std::string_view text);
  /// As parseInteger, and never negative: "-1" is no number rather than a wrapped-around one.
  static std::optional<unsigned long long> parseUnsigned(std::string_view text);
};

}  // namespace Velkaron
