#pragma once

#include <string>
#include <vector>

class QImage;

namespace Velkaron::App {

/// The picture the screenshot programs (velkaron-screenshot, velkaron-workstation
/// --screenshot) save of their window, written as every file is: through the gate's writer.
class WindowPicture {
public:
  /// Throws std::runtime_error "cannot write 'PATH': REASON (named by NAMEDBY)" when a picture
  /// could not replace `path` (a FIFO, a folder, read-only, a missing folder) or would replace
  /// one of `inputs`, the files the program reads (with the data files of a .mhd header; also
  /// through a link): checked before any work, so that a FIFO never blocks the program and a
  /// wrong name costs nothing.
  static void checkTarget(const std::string& path, const std::string& namedBy, const std::vector<std::string>& inputs);

  /// Encodes `picture` in the format the extension of `path` names (".png") and replaces `path`
  /// with it once it is complete. Throws std::runtime_error "cannot write 'PATH': REASON" (the
  /// system's reason: "No space left on device", "File too large") when it cannot; the earlier
  /// picture then stays as it was.
  static void save(const QImage& picture, const std::string& path);
};

}  // namespace Velkaron::App
