#pragma once

#include <string>

namespace Velkaron::Test {

/// A locale that writes a comma before the decimals (German, as many clinics' machines are set),
/// for tests that show the programs write and read numbers the same under it as under "C".
///
/// Taken from the system when it has it; otherwise compiled once per test process with
/// localedef from the locale sources of Debian's "locales" package (scripts/install-deps) into a
/// temporary folder, which LOCPATH then names. Tests end with VELKARON_SKIP_WITHOUT_DEVICE() <<
/// problem() when neither works: a failure under VELKARON_REQUIRE_DEVICES, as on CI.
class CommaLocale {
public:
  static constexpr const char* kName = "de_DE.UTF-8";

  /// Whether the locale can be used; the first call may compile it (about a second).
  static bool available();
  /// Why it cannot ("" when it can).
  static std::string problem();
  /// The environment a shell command line puts before a program to run it under the locale:
  /// "LC_ALL=de_DE.UTF-8 " and LOCPATH when the locale was compiled here.
  static std::string environment();

  /// Sets the locale of the C library (as a Qt program does with the user's) and the global C++
  /// locale (as a host may) to this one while it lives; then both are "C" again. The locale
  /// must be available.
  class Scope {
  public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
};

}  // namespace Velkaron::Test
