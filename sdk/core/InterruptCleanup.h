#pragma once

#include "sdk/core/CoreExport.h"

#include <functional>
#include <string>

namespace Velkaron {

/// What the process undoes when SIGINT, SIGTERM or SIGHUP ends it (Ctrl-C, a kill, a closed
/// terminal): the temporaries its writers have open are removed, and a commit of several files
/// stopped before its commit point is put back, so an interrupted run leaves every file as it
/// was; a commit past its commit point keeps every file new. Then the signal ends the process as
/// it would have without this.
///
/// The handler is installed at a registration, for each of the three signals the program has
/// at its default (a program that handles or ignores one keeps its own way). It only calls
/// unlink() and rename(), which a signal handler may call, and reads what registrations left in
/// memory that is never freed while the process lives: it allocates nothing and takes no lock.
/// There is no limit on the registrations: the table grows as they come. A process killed
/// outright (SIGKILL) cannot clean up: the next writer into the folder removes what it left
/// (AtomicFileWriter::removeStaleTemporaries).
class VELKARON_CORE_EXPORT InterruptCleanup {
public:
  /// `path` is removed when the process is interrupted, until forget(ticket). Returns the
  /// ticket; -1 for an empty path.
  static int removeOnInterrupt(const std::string& path);

  /// Opens a commit that replaces several files (FileReplacement): until markCommitted(), an
  /// interrupt puts back every file registered with undoOnInterrupt(); from then on it puts
  /// none back. Returns its ticket, for forget() once the commit is done.
  static int openCommit();
  /// When the process is interrupted before `commit` is marked committed, `file` gets its
  /// earlier content back from `backup` (a second name of it), or is removed when `backup` is
  /// "" (there was no such file); afterwards only `backup` is removed. Registered before the
  /// backup is made and before the file is replaced. Returns the ticket.
  static int undoOnInterrupt(int commit, const std::string& backup, const std::string& file);
  /// Runs `step` (a rename of `commit`) with the three signals held in this thread, and so that
  /// a handler on another thread waits for it: an interrupt puts back what came before or after
  /// it, never a step half seen. When the process is being interrupted, `step` is not run and
  /// this waits for the process to end. Without a commit (-1), just runs `step`.
  static void runStep(int commit, const std::function<void()>& step);
  /// The commit point, one atomic change after the last step: an interrupt from then on keeps
  /// every file of `commit` new. When an interrupt is putting the commit back already, waits for
  /// the process to end. -1 is ignored.
  static void markCommitted(int commit);

  /// Ends a registration or a commit; -1 is ignored.
  static void forget(int ticket);
};

}  // namespace Velkaron
