#pragma once

#include <memory>

namespace Velkaron {
class TemporaryFolder;
}

namespace Velkaron::App {

/// The runtime folder of a windowed host started without XDG_RUNTIME_DIR (a container, a
/// service, a shell after su). Qt asks for one as the window system starts; without it Qt warns
/// at every start ("QStandardPaths: XDG_RUNTIME_DIR not set") and falls back on a fixed name
/// under /tmp that another user could have made first. Made before the QApplication, this
/// object gives the process a folder of its own instead, a TemporaryFolder (new, made by
/// mkdtemp, open to the process's user alone), set as XDG_RUNTIME_DIR for the process and the
/// programs it starts, and removed with what was left in it when the object dies. Where
/// XDG_RUNTIME_DIR is set (not empty) it is left as it is and nothing is made; where no folder
/// can be made, Qt's own fallback stays.
class PrivateRuntimeFolder {
public:
  PrivateRuntimeFolder();
  ~PrivateRuntimeFolder();
  PrivateRuntimeFolder(const PrivateRuntimeFolder&) = delete;
  PrivateRuntimeFolder& operator=(const PrivateRuntimeFolder&) = delete;

private:
  std::unique_ptr<TemporaryFolder> m_folder;
};

}  // namespace Velkaron::App
