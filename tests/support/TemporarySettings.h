#pragma once

#include <optional>
#include <string>

namespace Velkaron::Test {

/// Points the global settings and the application's QSettings at a fresh temporary folder for
/// the lifetime of the object, so a test neither reads nor changes the user's settings.
/// Child processes started meanwhile (the command-line host in its tests) inherit the same
/// places through VELKARON_SETTINGS_FILE and XDG_CONFIG_HOME. Afterwards the default
/// locations and the environment are restored and the folder is removed. Not nestable.
class TemporarySettings {
public:
  TemporarySettings();
  ~TemporarySettings();
  TemporarySettings(const TemporarySettings&) = delete;
  TemporarySettings& operator=(const TemporarySettings&) = delete;

  /// The temporary folder.
  const std::string& folder() const { return m_folder; }
  /// The global settings file inside it (it does not exist until something is stored).
  std::string settingsFile() const { return m_folder + "/settings.xml"; }
  /// The folder QSettings writes its user-scope INI files to.
  std::string qtFolder() const { return m_folder + "/qt"; }

private:
  std::string m_folder;
  int m_previousQtFormat;
  std::optional<std::string> m_previousSettingsFile;
  std::optional<std::string> m_previousConfigHome;
};

}  // namespace Velkaron::Test
