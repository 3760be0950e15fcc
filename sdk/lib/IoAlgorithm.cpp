/*
 * Holds what file-reading and file-writing algorithms share: the location parameter, loading of
 * user defaults, the list of files to be written and a cheap test of whether a path can be read.
 * The direction and the accepted kinds of location are fixed at construction, and the other
 * methods branch on them.
 */
#include "sdk/lib/IoAlgorithm.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/GlobalSettings.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace Velkaron {

IoAlgorithm::IoAlgorithm(IoMode mode, int supportedLocations)
    : m_ioMode(mode), m_supportedLocations(supportedLocations) {
  m_location.setAttributes(mode == IoMode::Read
                               ? "label: 'Location', description: 'the file or folder to read'"
                               : "label: 'Location', description: 'the file or folder to write'");
}

IoAlgorithm::~IoAlgorithm() = default;

void IoAlgorithm::configureFromGlobalSettings() {
  if (factoryInfo().id.empty())
    return;
  GlobalSettings::load(factoryInfo().id, *this);
}

std::vector<OutputGate::Target> IoAlgorithm::filesToWrite() const {
  if (ioMode() != IoMode::Write)
    return {};
  return OutputGate::namedBySetting("location", location());
}

bool IoAlgorithm::canLoad(const std::string& path) const {
  if (m_ioMode != IoMode::Read || path.empty())
    return false;
  namespace fs = std::filesystem;
  // With an error code, status() reports failure without throwing; a missing path ends in false
  // here or at the file type checks below.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error)
    return false;
  if (fs::is_directory(status))
    return (m_supportedLocations & Folder) != 0;
  if (!fs::is_regular_file(status) || (m_supportedLocations & File) == 0)
    return false;
  const std::vector<std::string> extensions = supportedFileExtensions();
  if (extensions.empty())
    return true;
  std::string extension = fs::path(path).extension().string();
  // extension() includes the dot, while the supported list does not: "scan.PNG" gives ".PNG", then
  // "PNG", then "png".
  if (!extension.empty())
    extension.erase(0, 1);
  extension = AsciiText::lower(extension);
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

}  // namespace Velkaron
