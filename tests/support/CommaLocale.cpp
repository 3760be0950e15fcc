#include "tests/support/CommaLocale.h"

#include "sdk/core/TemporaryFolder.h"
#include "tests/support/RunProcess.h"

#include <clocale>
#include <cstdlib>
#include <locale>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace Velkaron::Test {

namespace {

bool systemHas(const char* name) {
  locale_t locale = newlocale(LC_ALL_MASK, name, nullptr);
  if (!locale)
    return false;
  freelocale(locale);
  return true;
}

/// Where the locale was found or made: `folder` is empty when the system has it.
struct Found {
  std::unique_ptr<TemporaryFolder> folder;
  std::string problem;
};

const Found& found() {
  static Found result;
  static std::once_flag once;
  std::call_once(once, [] {
    if (systemHas(CommaLocale::kName))
      return;
    try {
      result.folder = std::make_unique<TemporaryFolder>("velkaron-locale-");
    } catch (const std::runtime_error& e) {
      result.problem = e.what();
      return;
    }
    const std::string target = (result.folder->path() / CommaLocale::kName).string();
    const ProcessOutcome made = runProcess("localedef -i de_DE -f UTF-8 '" + target + "'");
    locale_t locale = nullptr;
    if (made.exitCode == 0) {
      setenv("LOCPATH", result.folder->path().c_str(), 1);
      locale = newlocale(LC_ALL_MASK, CommaLocale::kName, nullptr);
      unsetenv("LOCPATH");
    }
    if (locale) {
      freelocale(locale);
      return;
    }
    result.problem = std::string("the locale ") + CommaLocale::kName +
                     " is not installed and localedef could not make it (the Debian package \"locales\" "
                     "holds its sources; scripts/install-deps installs it): " +
                     (made.err.empty() ? "exit code " + std::to_string(made.exitCode) : made.err);
  });
  return result;
}

}  // namespace

bool CommaLocale::available() { return found().problem.empty(); }

std::string CommaLocale::problem() { return found().problem; }

std::string CommaLocale::environment() {
  const Found& where = found();
  std::string text = std::string("LC_ALL=") + kName + " ";
  if (where.folder)
    text += "LOCPATH='" + where.folder->path().string() + "' ";
  return text;
}

CommaLocale::Scope::Scope() {
  const Found& where = found();
  if (!where.problem.empty())
    throw std::runtime_error(where.problem);
  if (where.folder)
    setenv("LOCPATH", where.folder->path().c_str(), 1);
  std::setlocale(LC_ALL, kName);
  std::locale::global(std::locale(kName));
}

CommaLocale::Scope::~Scope() {
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

}  // namespace Velkaron::Test
