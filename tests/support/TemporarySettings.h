#pragma once

#include <string>

namespace Velkaron::Test {

/// Points the global settings and the application's QSettings at a fresh temporary folder for
/// the lifetime of the object, so a test neither reads nor changes the user's settings.
/// Afterwards the default locations are used again and the folder is removed. Not nestable.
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
};

}  // namespace Velkaron::Test
