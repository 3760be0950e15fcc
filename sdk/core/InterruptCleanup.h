#pragma once

#include "sdk/core/CoreExport.h"

#include <string>

namespace Velkaron {

/// What the process undoes when SIGINT, SIGTERM or SIGHUP ends it (Ctrl-C, a kill, a closed
/// terminal): the temporaries its writers have open are removed, and the files a commit had
/// replaced when it was stopped are put back, so an interrupted run leaves every file as it
/// was. Then the signal ends the process as it would have without this.
///
/// The handler is installed at a registration, for each of the three signals the program has
/// at its default (a program that handles or ignores one keeps its own way). It
/// only calls unlink() and rename(), which a signal handler may call. A process killed outright
/// (SIGKILL) cannot clean up: the next writer into the folder removes what it left
/// (AtomicFileWriter::removeStaleTemporaries).
class VELKARON_CORE_EXPORT InterruptCleanup {
public:
  /// `path` is removed when the process is interrupted, until forget(ticket). Returns the
  /// ticket, or -1 when too many are registered (the file is then left for the next writer to
  /// remove).
  static int removeOnInterrupt(const std::string& path);
  /// `backup` is renamed back over `file` when the process is interrupted, until forget(ticket).
  static int restoreOnInterrupt(const std::string& backup, const std::string& file);
  /// Ends a registration; -1 is ignored.
  static void forget(int ticket);
};

}  // namespace Velkaron
