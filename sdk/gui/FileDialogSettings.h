#pragma once

#include "sdk/gui/GuiExport.h"

#include <memory>
#include <string>

namespace Velkaron {

class TemporaryFolder;

/// Qt's file dialogs keep their history and view in Qt's own settings file ("QtProject.conf" in
/// the user's configuration folder), which a dialog writes itself when it closes. While an
/// object of this class lives, Qt reads and writes that file in a temporary folder of the
/// process's own, which starts with a copy of the user's; when the object goes, the file Qt left
/// there replaces the user's through the output gate's writer, all or nothing (a changed file
/// only). A file the gate refuses (a file the open session loaded, a read-only file) stays as it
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
  std::unique_ptr<TemporaryFolder> m_folder;  ///< none for an object inside another
};

}  // namespace Velkaron
