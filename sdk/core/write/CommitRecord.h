#pragma once

#include "sdk/core/CoreExport.h"

#include <functional>
#include <string>
#include <vector>

namespace Velkaron {

/// The one record of a commit of several files (FileReplacement): its identity, its steps and
/// its one commit point. The two that undo a commit stopped before its commit point learn of it
/// only from here: the interrupt's cleanup (InterruptCleanup, for SIGINT, SIGTERM, SIGHUP,
/// SIGXFSZ) and the folder's journal (WriteJournal, for the next program after a kill). Each
/// step is written to both before it is taken, and the commit point is set in one call, so
/// that no caller can mark one committed without the other.
///
/// The journal numbers its commits for as long as it lives, while the interrupt's tickets are
/// reused once forgotten: the record keeps both and maps one to the other.
///
/// The commit point (setCommitPoint) goes in one order: the renamed files' folders are flushed
/// to disk; then, with the interrupt signals held in this thread (and a handler on another
/// thread waiting for it), the journal's "C" record is written and flushed, and the handler's
/// flag is set. A signal that comes meanwhile is handled after the flag: it keeps every file
/// new, as the journal then says. One that comes before (up to the folders' flush) puts the
/// commit back, as the journal then does after a kill.
class VELKARON_CORE_EXPORT CommitRecord {
public:
  /// One file the commit replaces, as recorded before it is replaced.
  struct Step {
    std::string file;
    std::string backup;  ///< where its earlier content is kept; "" for a new file
    /// The file an undo may touch: `file` now (the backup will be a second name of it), or, for
    /// a new file, the temporary that will be renamed onto it.
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int undoTicket = -1;
  };

  /// Opens the commit in the interrupt's cleanup and the journal.
  CommitRecord();
  /// A record left open (an exception the commit did not expect) stays open in both: an
  /// interrupt, or the next program after the process ends, puts the commit back.
  ~CommitRecord() = default;
  CommitRecord(const CommitRecord&) = delete;
  CommitRecord& operator=(const CommitRecord&) = delete;

  /// Records that `file` is about to be replaced by `temporary` (removed, for a `temporary` of
  /// ""), its earlier content (the file of `device` and `inode`, as the caller opened it) to be
  /// kept under `backup`: in the journal ("B"), then in the interrupt's cleanup. Throws
  /// std::runtime_error when it cannot be recorded: the step is not to be taken.
  void recordKeptContent(const std::string& file, const std::string& backup, const std::string& temporary,
                         unsigned long long device, unsigned long long inode);
  /// The same for a `file` that is not there yet: `temporary` makes it new ("N").
  void recordNewFile(const std::string& file, const std::string& temporary);
  const std::vector<Step>& steps() const { return m_steps; }

  /// Runs `rename`, a step of this commit, so that an interrupt sees it done or not begun.
  void runStep(const std::function<void()>& rename);

  /// The commit point, after the last step, as the class comment says: from here both keep
  /// every file new. A journal that cannot take it (a full disk) leaves only the interrupt's
  /// flag set: the files are all new already.
  void setCommitPoint();

  /// The step at `index` is finished with (put back, or its backup removed): an interrupt no
  /// longer undoes it.
  void forgetStep(size_t index);
  /// After the commit point: removes the kept earlier content of step `index`, while its name is
  /// still the file this record kept (a name someone else took meanwhile stays).
  void removeBackup(size_t index) const;

  /// Ends the commit in both: done, or put back by this process itself. Called once.
  void close();

  /// Test seam: called as the commit point is about to be set (the folders flushed), so that a
  /// test can kill or interrupt the process at that moment.
  static void setCommitPointForTesting(std::function<void()> reached);

private:
  /// Registers `step`, recorded in the journal, with the interrupt's cleanup.
  void addStep(Step step);

  int m_interruptCommit = -1;
  int m_journalCommit = -1;
  std::vector<Step> m_steps;
  bool m_closed = false;
};

}  // namespace Velkaron
