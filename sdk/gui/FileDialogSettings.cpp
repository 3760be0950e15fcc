#include "sdk/gui/FileDialogSettings.h"

#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/Log.h"
#include "sdk/core/TemporaryFolder.h"

#include <QSettings>
#include <QStandardPaths>

#include <filesystem>
#include <optional>

namespace Velkaron {

namespace {

constexpr const char* category = "FileDialogSettings";
// A file dialog keeps its settings under this organisation: QFileDialog writes
// QSettings(QSettings::UserScope, "QtProject") when it closes.
constexpr const char* kQtOrganization = "QtProject";
// The file holds a history of folders and the view's layout; anything near this is no such file.
constexpr uint64_t kMaxBytes = uint64_t(1) << 20;

bool redirected = false;

// Where Qt keeps the file for the user: the user's configuration folder ($XDG_CONFIG_HOME or
// ~/.config), as QSettings's own default. Not asked of a QSettings, which would read the file at
// once (and wait for ever on a FIFO in its place).
std::string qtSettingsFile() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return (std::filesystem::path(folder.toStdString()) / (std::string(kQtOrganization) + ".conf")).string();
}

std::optional<std::string> readIfThere(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    return std::nullopt;
  return InputFile::readText(path, kMaxBytes);
}

void pointQtAt(const std::filesystem::path& folder) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(folder.string()));
}

}  // namespace

FileDialogSettings::FileDialogSettings() {
  if (redirected)
    return;
  m_userFile = qtSettingsFile();
  m_folder = std::make_unique<TemporaryFolder>("velkaron-file-dialog-");
  m_dialogFile = (m_folder->path() / std::filesystem::path(m_userFile).filename()).string();
  try {
    m_startingCopy = readIfThere(m_userFile);
    if (m_startingCopy)
      AtomicFileWriter::writeFile(m_dialogFile, *m_startingCopy);
    m_startedFromTheUsersFile = true;
  } catch (const std::exception& e) {
    Log::warning(category, "The file dialog starts without its history ('" + m_userFile + "'): " + e.what());
  }
  pointQtAt(m_folder->path());
  redirected = true;
}

FileDialogSettings::~FileDialogSettings() {
  if (!m_folder)
    return;
  pointQtAt(std::filesystem::path(m_userFile).parent_path());
  redirected = false;
  // A file the dialog did not start from (one too large or not readable) is not replaced by
  // what Qt made from nothing.
  if (!m_startedFromTheUsersFile)
    return;
  try {
    // Compared with the copy the dialog started from, not with the user's file now: another
    // program may have changed that meanwhile, and an unchanged dialog must not undo it.
    const std::optional<std::string> written = readIfThere(m_dialogFile);
    if (written && written != m_startingCopy)
      AtomicFileWriter::writeFile(m_userFile, *written);
  } catch (const std::exception& e) {
    Log::warning(category, "The file dialog's history is not kept in '" + m_userFile + "': " + e.what());
  }
}

}  // namespace Velkaron
