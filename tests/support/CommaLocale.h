#pragma once

#include <array>
#include <string>

namespace Velkaron::Test {

/// Locales that write a comma before the decimals, for tests that show the programs write and
/// read numbers and names the same under them as under "C": German (kName, as many clinics'
/// machines are set) and Turkish (kTurkish), whose C library also gives 'I' and 'i' no case
/// pair of single bytes (tolower('I') is 'I'), so names compared by the locale's case differ.
///
/// Taken from the system when it has them; otherwise each is compiled once per test process with
/// localedef from the locale sources of Debian's "locales" package (scripts/install-deps) into a
/// temporary folder, which LOCPATH then names. Tests end with VELKARON_SKIP_WITHOUT_DEVICE() <<
/// problem() when neither works: a failure under VELKARON_REQUIRE_DEVICES, as on CI.
class CommaLocale {
public:
  static constexpr const char* kName = "de_DE.UTF-8";
  static constexpr const char* kTurkish = "tr_TR.UTF-8";
  /// Every locale of the comma-locale test leg.
  static constexpr std::array<const char*, 2> kAll = {kName, kTurkish};

  /// Whether the locale can be used; the first call may compile it (about a second).
  static bool available(const char* name = kName);
  /// Why it cannot ("" when it can).
  static std::string problem(const char* name = kName);
  /// Whether every locale of kAll can be used, and why not ("" when they can).
  static bool allAvailable();
  static std::string problemOfAll();
  /// The environment a shell command line puts before a program to run it under the locale:
  /// "LC_ALL=de_DE.UTF-8 " and LOCPATH when the locale was compiled here.
  static std::string environment(const char* name = kName);

  /// Sets the locale of the C library (as a Qt program does with the user's) and the global C++
  /// locale (as a host may) to this one while it lives; then both are "C" again. The locale
  /// must be available.
  class Scope {
  public:
    explicit Scope(const char* name = kName);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
};

}  // namespace Velkaron::Test
