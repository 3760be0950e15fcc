#pragma once

#include <string>

class QImage;

namespace Velkaron::App {

/// The picture the screenshot programs (velkaron-screenshot, velkaron-workstation
/// --screenshot) save of their window, written as every file is: through the gate's writer.
class WindowPicture {
public:
  /// Throws std::runtime_error "cannot write 'PATH': REASON" when a picture could not replace
  /// `path` (a FIFO, a folder, read-only, a missing folder): checked before any work, so that
  /// a FIFO never blocks the program and a wrong name costs nothing.
  static void checkTarget(const std::string& path);

  /// Encodes `picture` in the format the extension of `path` names (".png") and replaces `path`
  /// with it once it is complete. Throws std::runtime_error "cannot write 'PATH': REASON" (the
  /// system's reason: "No space left on device", "File too large") when it cannot; the earlier
  /// picture then stays as it was.
  static void save(const QImage& picture, const std::string& path);
};

}  // namespace Velkaron::App
