#pragma once

#include "sdk/core/CoreExport.h"

#include <string>
#include <string_view>

namespace Velkaron::AsciiText {

// The one home of character classes and letter case for names, keys, enumeration values,
// file names and suffixes: ASCII only, the same in every locale. The C library's <cctype>
// functions follow the process's locale (a Qt program runs with the user's): under tr_TR
// tolower('I') is no 'i', so "TIMESTAMPS.CSV" would not be "timestamps.csv". Bytes outside
// ASCII (UTF-8 sequences) are never letters, digits or blanks here and keep their case. The
// CTest LocaleCallsStayInOneHome (tests/CheckLocaleCalls.cmake) refuses the locale-dependent
// calls anywhere else.

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlpha(char c) { return isUpper(c) || isLower(c); }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
/// Space, tab, line feed, vertical tab, form feed or carriage return (what isspace takes in
/// the C locale).
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
/// The one set of blanks of the SDK's files: isSpace's (space, tab, line feed, vertical tab,
/// form feed, carriage return). trimmed() removes them, and readers split words at them. It is
/// the widest set any reader used, so no file a reader took before is refused for a blank: a
/// MetaImage or OBJ line with a form feed reads as before, and C's number parsing skips the
/// same set in front of a number.
constexpr bool isBlank(char c) { return isSpace(c); }

constexpr char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

VELKARON_CORE_EXPORT std::string lower(std::string_view text);
VELKARON_CORE_EXPORT std::string upper(std::string_view text);
/// Whether the texts are the same but for the case of ASCII letters.
VELKARON_CORE_EXPORT bool equalIgnoringCase(std::string_view a, std::string_view b);

/// The text without blanks (isBlank) at either end.
VELKARON_CORE_EXPORT std::string_view trimmed(std::string_view text);

}  // namespace Velkaron::AsciiText
