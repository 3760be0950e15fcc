#pragma once

#include "sdk/core/CoreExport.h"

#include <cstdio>
#include <string_view>

namespace Velkaron {

/// The line a terminal's cursor stands on, shared by everything that writes to the stream:
/// a progress bar is drawn in place on a line it leaves open (no line break), and a line
/// written meanwhile (a log line) must not be glued to it. The one record of which stream holds
/// an open line and what it shows: the log's console and TerminalProgress both write through
/// here. Every member may be called from any thread.
class VELKARON_CORE_EXPORT ConsoleLine {
public:
  /// Draws `text` in place of the open line of `stream` (a terminal) and leaves it open; an
  /// empty text erases the open line and closes it.
  static void drawOpen(FILE* stream, std::string_view text);
  /// Writes `line` and a line break to `stream` on a line of its own: an open line there is
  /// erased first and drawn again below the line, where it stays open.
  static void writeLine(FILE* stream, std::string_view line);
  /// Replaces the open line of `stream` by `line` and ends it with a line break: what the open
  /// line showed last stays on the screen as a line, and no line is open any more.
  static void closeWith(FILE* stream, std::string_view line);
  /// Whether a line is open on standard error (where the programs draw their progress bars): a
  /// signal handler's last line there (InterruptCleanup) then starts on a line of its own.
  /// Async-signal-safe (a lock-free read).
  static bool lineOpenOnStandardError();
};

}  // namespace Velkaron
