#pragma once

#include "sdk/gui/GuiExport.h"

#include <memory>
#include <optional>
#include <string>

namespace Velkaron {

class TemporaryFolder;

/// Qt's file dialogs keep their history and view in Qt's own settings file ("QtProject.conf" in
/// the user's configuration folder), which a dialog writes itself when it closes. While an
/// object of this class lives, Qt reads and writes that file in a temporary folder of the
/// process's own, which starts with a copy of the user's; when the object goes, the file Qt left
/// there replaces the user's through the output gate's writer, all or nothing, when it differs
/// from the copy the object started from: a dialog that changed nothing leaves the user's file
/// alone, also when another program (a second workstation) changed it meanwhile. A user's file
/// that could not be read at the start is kept as it is. A file the gate refuses (a file the open session loaded, a read-only file) stays as it
/// was, with a warning. Dialogs::getOpenFileName and its kin hold one around every Qt dialog.
/// For the GUI thread; the outermost of nested objects does the work.
class VELKARON_GUI_EXPORT FileDialogSettings {
public:
  FileDialogSettings();
  ~FileDialogSettings();
  FileDialogSettings(const FileDialogSettings&) = delete;
  FileDialogSettings& operator=(const FileDialogSettings&) = delete;

private:
  std::string m_userFile;    ///< Qt's settings file where Qt keeps it for the user
  std::string m_dialogFile;  ///< the same file in the temporary folder, where the dialog writes it
  /// The user's file as the dialog started from it; none when there was none.
  std::optional<std::string> m_startingCopy;
  bool m_startedFromTheUsersFile = false;  ///< false when the user's file could not be read
  std::unique_ptr<TemporaryFolder> m_folder;  ///< none for an object inside another
};

}  // namespace Velkaron
