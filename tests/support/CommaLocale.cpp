/*
 * Finds or compiles the requested locales and puts them into force for tests. Every public call
 * goes through found(), which runs make() once per name and keeps the outcome for the rest of the
 * process. An empty problem text means the locale is usable; a folder means LOCPATH must point
 * there.
 */
#include "tests/support/CommaLocale.h"

#include "sdk/core/TemporaryFolder.h"
#include "tests/support/RunProcess.h"

#include <clocale>
#include <cstdlib>
#include <locale>
#include <map>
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

/// Where a locale was found or made: `folder` is empty when the system has it.
struct Found {
  std::unique_ptr<TemporaryFolder> folder;
  std::string problem;
};

/// The source name localedef takes for "de_DE.UTF-8": "de_DE".
std::string sourceOf(const std::string& name) { return name.substr(0, name.find('.')); }

// A failed build can still return a folder, so callers must judge success by the problem text
// alone.
Found make(const char* name) {
  Found result;
  if (systemHas(name))
    return result;
  try {
    result.folder = std::make_unique<TemporaryFolder>("velkaron-locale-");
  } catch (const std::runtime_error& e) {
    result.problem = e.what();
    return result;
  }
  const std::string target = (result.folder->path() / name).string();
  const ProcessOutcome made = runProcess("localedef -i " + sourceOf(name) + " -f UTF-8 '" + target + "'");
  locale_t locale = nullptr;
  // An exit code of 0 is not enough: the compiled locale must also load. LOCPATH is set just for
  // that lookup.
  if (made.exitCode == 0) {
    setenv("LOCPATH", result.folder->path().c_str(), 1);
    locale = newlocale(LC_ALL_MASK, name, nullptr);
    unsetenv("LOCPATH");
  }
  if (locale) {
    freelocale(locale);
    return result;
  }
  result.problem = std::string("the locale ") + name +
                   " is not installed and localedef could not make it (the Debian package \"locales\" "
                   "holds its sources; scripts/install-deps installs it): " +
                   (made.err.empty() ? "exit code " + std::to_string(made.exitCode) : made.err);
  return result;
}

// The lock is held while compiling, so a second thread waits instead of compiling again. Failures
// are kept too. The returned reference outlives the lock because inserting into a std::map does
// not move its elements.
const Found& found(const char* name) {
  static std::mutex mutex;
  static std::map<std::string, Found> made;
  const std::lock_guard<std::mutex> lock(mutex);
  auto it = made.find(name);
  if (it == made.end())
    it = made.emplace(name, make(name)).first;
  return it->second;
}

}  // namespace

bool CommaLocale::available(const char* name) { return found(name).problem.empty(); }

std::string CommaLocale::problem(const char* name) { return found(name).problem; }

bool CommaLocale::allAvailable() { return problemOfAll().empty(); }

std::string CommaLocale::problemOfAll() {
  std::string problems;
  for (const char* name : kAll)
    if (const std::string problem = CommaLocale::problem(name); !problem.empty())
      problems += (problems.empty() ? "" : "; ") + problem;
  return problems;
}

// The text ends in a space so that the program's name can follow directly.
std::string CommaLocale::environment(const char* name) {
  const Found& where = found(name);
  std::string text = std::string("LC_ALL=") + name + " ";
  if (where.folder)
    text += "LOCPATH='" + where.folder->path().string() + "' ";
  return text;
}

// Throws before changing anything, since no destructor runs after a failed constructor. LOCPATH
// must be set before the two calls that look the locale up.
CommaLocale::Scope::Scope(const char* name) {
  const Found& where = found(name);
  if (!where.problem.empty())
    throw std::runtime_error(where.problem);
  if (where.folder)
    setenv("LOCPATH", where.folder->path().c_str(), 1);
  std::setlocale(LC_ALL, name);
  std::locale::global(std::locale(name));
}

// Restores "C" rather than the previous locale, so an inner scope would end an outer one's effect.
CommaLocale::Scope::~Scope() {
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

}  // namespace Velkaron::Test
