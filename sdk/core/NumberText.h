#pragma once

#include "sdk/core/CoreExport.h"

#include <cstddef>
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

  /// The shortest text in plain decimal notation, without an exponent, that reads back as the
  /// same value, and "0", never "-0", for zero ("0.0002", "-0.5", "1230000"): for files whose
  /// other readers take numbers as a recorder writes them. Up to some 330 characters at the far
  /// ends of the range (1e-300); "inf", "-inf" and "nan" as format() writes them.
  static std::string decimal(double value);

  /// `value` rounded to `digits` significant digits (1 to 17), trailing zeros dropped: what
  /// printf's "%.*g" writes in the C locale ("0.2", "1e+20", "-25.5").
  static std::string significant(double value, int digits);

  /// A number meant for a person (log and status lines, messages, labels drawn in a view): at
  /// most `digits` significant digits (1 to 6), and "0", never "-0", for zero. A value smaller
  /// than `scale`, the size of the figures it stands among (a matrix column's largest entry, a
  /// volume's extent), keeps no digit below the last of those figures: -0.0600001 beside
  /// 0.992099 reads "-0.06", and 3.55e-15 beside 40 reads "0", a computation's rounding being
  /// no figure. "inf", "-inf" and "nan" as format() writes them. What is stored or read back
  /// (files, tables) keeps every digit: format().
  static std::string forPerson(double value, double scale = 0.0, int digits = 6);
  /// `value` for a person with a fixed number of decimals (0 to 6): "12.30" for 12.3 with 2,
  /// and "0.00", never "-0.00", for a value that rounds to zero.
  static std::string fixedForPerson(double value, int decimals);
  /// The values for a person, joined by `separator`, each at the scale of the largest of
  /// them and `scale` ("0.5 0 -1" for 0.5, -2e-17, -1).
  static std::string forPerson(const double* values, size_t count, std::string_view separator = " ",
                               double scale = 0.0, int digits = 6);
  /// A matrix for a person, given row by row: one line per row (no line break after the last),
  /// each starting with `indent`, its entries for a person at the scale of their column
  /// (columnScale: a pose's rotation to six decimals, its translation to the digits of its
  /// largest shift) and right-aligned in columns two blanks apart.
  static std::string rowsForPerson(const double* rowMajor, int rows, int columns, std::string_view indent = "",
                                   int digits = 6);
  /// The largest finite magnitude in a column of a matrix given row by row: the scale its
  /// entries are shown at.
  static double columnScale(const double* rowMajor, int rows, int columns, int column);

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
