/*
 * Turns numbers into text and back with std::to_chars and std::from_chars, so the decimal point
 * does not depend on the locale. The format functions write text that reads back to the same
 * value, while the forPerson family rounds away digits that mean nothing beside a common scale,
 * taken from a list or a matrix column. Parsing accepts a text only as a whole and otherwise gives
 * nullopt.
 */
#include "sdk/core/NumberText.h"

#include "sdk/core/AsciiText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

namespace Velkaron {

namespace {

template <typename T, typename... Format>
std::string toChars(T value, Format... format) {
  // A text longer than this buffer comes back as an empty string, not as an exception.
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format...);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// Surrounding blanks are allowed, other leftovers are not: " +5 " gives 5, while "5 mm" and a
// value out of T's range give nullopt.
template <typename T>
std::optional<T> fromChars(std::string_view text) {
  text = AsciiText::trimmed(text);
  // A leading '+' as people write it; "+-1" stays refused.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

/// The largest finite magnitude among the values and `scale`: the size the figures stand at.
double largestFiniteMagnitude(const double* values, size_t count, double scale) {
  // Infinities and NaN are left out, as one of them would spoil the scale for all the other
  // values.
  double largest = std::isfinite(scale) ? std::abs(scale) : 0.0;
  for (size_t i = 0; i < count; ++i)
    if (std::isfinite(values[i]))
      largest = std::max(largest, std::abs(values[i]));
  return largest;
}

}  // namespace

// Gives 0 for a column without a finite entry, which forPerson takes as no scale to round against.
double NumberText::columnScale(const double* rowMajor, int rows, int columns, int column) {
  double largest = 0.0;
  for (int row = 0; row < rows; ++row) {
    // Widened before multiplying, so a large matrix does not overflow int.
    const size_t index = static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
    const double entry = rowMajor[index];
    if (std::isfinite(entry))
      largest = std::max(largest, std::abs(entry));
  }
  return largest;
}

std::string NumberText::format(double value) { return toChars(value); }
// Kept apart from the double form: 0.1f is written "0.1", whereas widened to double it would show
// the digits of its binary error.
std::string NumberText::format(float value) { return toChars(value); }
std::string NumberText::format(long long value) { return toChars(value); }
std::string NumberText::format(unsigned long long value) { return toChars(value); }

std::string NumberText::decimal(double value) {
  // Infinity and NaN have no decimal form and keep the words of format.
  if (!std::isfinite(value))
    return format(value);
  if (value == 0.0)
    return "0";  // never "-0"
  // The shortest fixed form of the smallest subnormal has 324 decimals.
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return error == std::errc() ? std::string(buffer, end) : format(value);
}

// 17 digits are enough to tell any two doubles apart, so more would add nothing; the general form
// also drops trailing zeros.
std::string NumberText::significant(double value, int digits) {
  return toChars(value, std::chars_format::general, std::clamp(digits, 1, 17));
}

// Rounds twice: first to the decimal place that `scale` allows, when the value is smaller than it,
// then to `digits` significant figures. A scale of 0 or one that is not finite leaves only the
// second.
std::string NumberText::forPerson(double value, double scale, int digits) {
  if (!std::isfinite(value))
    return format(value);
  digits = std::clamp(digits, 1, 6);
  const double magnitude = std::isfinite(scale) ? std::abs(scale) : 0.0;
  if (std::abs(value) < magnitude) {
    // The last digit kept is the last of `digits` figures of the scale's order (six decimals
    // beside a rotation's 1 or 0.99): a computation's rounding below it (-0.0600001 beside
    // 0.992099, 3.55e-15 beside 40) is no figure.
    const int last = static_cast<int>(std::ceil(std::log10(magnitude))) - digits;
    // Beside 0.992099 with 6 digits, last is 0 - 6 = -6 and unit 1000000, so -0.0600001 becomes
    // -0.06. The power is kept positive and divided by, because 0.000001 has no exact binary form.
    const double unit = std::pow(10.0, std::abs(last));
    if (std::isfinite(unit))  // not beyond the range of doubles (a subnormal scale)
      value = last < 0 ? std::round(value * unit) / unit : std::round(value / unit) * unit;
  }
  // Tested after the rounding, which can itself produce a zero or a negative zero.
  if (value == 0.0)
    return "0";  // never "-0"
  return significant(value, digits);
}

std::string NumberText::fixedForPerson(double value, int decimals) {
  if (!std::isfinite(value))
    return format(value);
  // A small negative value can round to "-0.00"; a text of only zeros loses its sign below.
  std::string text = toChars(value, std::chars_format::fixed, std::clamp(decimals, 0, 6));
  if (!text.empty() && text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos)
    text.erase(0, 1);
  return text;
}

// All values share one scale, so rounding noise beside a real figure vanishes: 1 and 3.55e-15 with
// 6 digits become "1" and "0".
std::string NumberText::forPerson(const double* values, size_t count, std::string_view separator, double scale,
                                  int digits) {
  const double common = largestFiniteMagnitude(values, count, scale);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0)
      text += separator;
    text += forPerson(values[i], common, digits);
  }
  return text;
}

// Formats every entry against the scale of its own column, then pads all of them on the left to
// the widest entry of the whole matrix. Rows are joined by line breaks, with none after the last.
std::string NumberText::rowsForPerson(const double* rowMajor, int rows, int columns, std::string_view indent,
                                      int digits) {
  // Negative sizes count as 0, so without columns neither loop runs and the remainder by `columns`
  // never divides by zero.
  const size_t count = static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(columns, 0));
  std::vector<std::string> entries;
  size_t width = 0;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back(forPerson(rowMajor[i], columnScale(rowMajor, rows, columns, int(i % size_t(columns))), digits));
    width = std::max(width, entries.back().size());
  }
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const bool rowStart = i % static_cast<size_t>(columns) == 0;
    if (rowStart)
      text += (i == 0 ? std::string() : std::string("\n")) + std::string(indent);
    // At a width of 5, "1" gets four blanks, and two more as the gap unless it starts a row.
    text += std::string(width - entries[i].size() + (rowStart ? 0 : 2), ' ') + entries[i];
  }
  return text;
}

// Also reads "inf" and "nan", which from_chars accepts, so a caller needing a finite number must
// test for it.
std::optional<double> NumberText::parseDouble(std::string_view text) { return fromChars<double>(text); }
std::optional<float> NumberText::parseFloat(std::string_view text) { return fromChars<float>(text); }
// "1.5" is refused, not cut to 1, because the text behind the digits is left over.
std::optional<long long> NumberText::parseInteger(std::string_view text) { return fromChars<long long>(text); }
// from_chars refuses '-' for unsigned types, so "-1" does not wrap around.
std::optional<unsigned long long> NumberText::parseUnsigned(std::string_view text) {
  return fromChars<unsigned long long>(text);
}

}  // namespace Velkaron
