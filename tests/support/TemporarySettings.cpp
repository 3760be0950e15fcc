/*
 * Redirects settings to a temporary folder and undoes it at the end of the object's life. The
 * constructor creates the folder, saves the former environment values and Qt's default format, and
 * then points everything into the folder. The destructor puts these back and deletes the folder
 * last. The environment and Qt's paths belong to the whole process, so a second live object would
 * overwrite the first one's places.
 */
#include "tests/support/TemporarySettings.h"

#include "sdk/core/GlobalSettings.h"

#include <QLibraryInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace Velkaron::Test {

namespace {

std::string makeTemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velkaron-settings-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so afterwards the pattern holds the real folder
  // name.
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("TemporarySettings: cannot create a temporary folder");
  return pattern;
}

// The old value is copied before setenv, which may invalidate the pointer from getenv. An empty
// optional means the variable was unset, which differs from set but empty.
std::optional<std::string> replaceEnvironment(const char* name, const std::string& value) {
  std::optional<std::string> previous;
  if (const char* old = std::getenv(name))
    previous = old;
  ::setenv(name, value.c_str(), 1);
  return previous;
}

void restoreEnvironment(const char* name, const std::optional<std::string>& previous) {
  if (previous)
    ::setenv(name, previous->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

TemporarySettings::TemporarySettings()
  : m_folder(makeTemporaryFolder()), m_previousQtFormat(static_cast<int>(QSettings::defaultFormat())) {
  GlobalSettings::setFilePath(settingsFile());
  m_previousSettingsFile = replaceEnvironment("VELKARON_SETTINGS_FILE", settingsFile());
  m_previousConfigHome = replaceEnvironment("XDG_CONFIG_HOME", qtFolder());  // QSettings of child processes
  QSettings::setDefaultFormat(QSettings::IniFormat);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(qtFolder()));
  // The system scope is a fallback of every QSettings; an empty folder keeps /etc/xdg out.
  QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, QString::fromStdString(m_folder + "/qt-system"));
}

TemporarySettings::~TemporarySettings() {
  GlobalSettings::setFilePath({});
  restoreEnvironment("VELKARON_SETTINGS_FILE", m_previousSettingsFile);
  restoreEnvironment("XDG_CONFIG_HOME", m_previousConfigHome);
  QSettings::setDefaultFormat(static_cast<QSettings::Format>(m_previousQtFormat));
  // Qt's own defaults for both scopes.
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                     QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
  QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, QLibraryInfo::location(QLibraryInfo::SettingsPath));
  // The error_code form does not throw for file system errors, which would end the program from a
  // destructor; a folder that cannot be removed is left behind.
  std::error_code ec;
  std::filesystem::remove_all(m_folder, ec);
}

}  // namespace Velkaron::Test
