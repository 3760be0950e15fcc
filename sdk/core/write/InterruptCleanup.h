#pragma once

#include "sdk/core/CoreExport.h"

#include <functional>
#include <string>

namespace Velkaron {

/// What the process undoes when SIGINT, SIGTERM, SIGHUP or SIGXFSZ ends it (Ctrl-C, a kill, a
/// closed terminal, a file-size limit): the temporaries its writers have open are removed, and a
/// commit of several files stopped before its commit point is put back (what it undoes and
/// when the commit point is passed it learns from the commit's CommitRecord, the same record
/// the folder's journal is written from), so an interrupted run
/// leaves every file as it was; a commit past its commit point keeps every file new. The last
/// line on standard error then says so, naming the files (the first eight of each kind) it leaves
/// new, those it leaves as they were, and those that were to be made new and are not there
/// ("interrupted by SIGINT: nothing was written; the earlier files are as they were: 'out.raw',
/// 'out.mhd'", "interrupted by SIGTERM: the files it had completed are kept: 'a.csv'; those it
/// was still writing are as they were: 'out.mha'; these new files were not made: 'b.csv'"): a
/// file is named earlier only when it is there, new only when it was replaced. It is on a line of
/// its own also when a progress bar held the terminal's line open (ConsoleLine), and the signal
/// ends the process as it would have without this.
///
/// The handler is installed by install() and at each registration, for each of the signals the
/// program has at its default (a program that handles or ignores one keeps its own way). It
/// only calls lstat(), unlink(), rename(), write(), strcmp() and strlen(), which a signal
/// handler may call, and
/// reads what registrations left in memory made before the handler was installed and never
/// freed while the process lives: it allocates nothing and takes no lock. A slot being filled
/// on another thread is waited for (its thread holds the signals meanwhile); a registration
/// made while the handler runs waits for the end instead of making its file. A file is only
/// removed or put back while it is the one its registration named (same device and inode):
/// a name someone else took in between stays. There is no limit on the registrations: the table
/// grows as they come. A process killed outright (SIGKILL) cannot clean up: the next program to
/// meet its files does, by its journal (WriteJournal).
class VELKARON_CORE_EXPORT InterruptCleanup {
public:
  /// Installs the handler now (as every registration does), so that an interrupt before the
  /// first file is written still ends with the line that says so.
  static void install();

  /// `path` is removed when the process is interrupted, until forget(ticket): a file that
  /// exists now (`madeYet`) while it is that file; one yet to be made (registered before it is
  /// made, `madeYet` false) once made() identified it. `writing`: the file the temporary is to
  /// replace, which the interrupt's line then names as it was. Returns the ticket; -1 for an
  /// empty path.
  static int removeOnInterrupt(const std::string& path, bool madeYet = true, const std::string& writing = "");
  /// The file of `ticket` has been made, with this device and inode (it may get its name only
  /// after this: a file made unnamed). When the process is being interrupted meanwhile, removes
  /// it when it has its name and waits for the end.
  static void made(int ticket, unsigned long long device, unsigned long long inode);
  /// The journal `path` (WriteJournal), the file of `device` and `inode`, is removed when the
  /// process is interrupted, after every other registration was handled, and only when all of
  /// them were; until forget(ticket). It may be registered before it has its name.
  static int removeRecordOnInterrupt(const std::string& path, unsigned long long device, unsigned long long inode);
  /// That the process has replaced `file` for good: an interrupt's line then names it among the
  /// files it had completed, which are kept.
  static void noteReplaced(const std::string& file);

  /// Runs `step` with the interrupt signals held in this thread: one that comes meanwhile is
  /// handled after it (a file made and registered in `step` is then removed as it should be).
  static void runHeld(const std::function<void()>& step);
  /// Ends a registration or a commit; -1 is ignored.
  static void forget(int ticket);

private:
  /// A commit reaches these only through its CommitRecord, which writes the journal's records
  /// of the same commit with them.
  friend class CommitRecord;

  /// Opens a commit that replaces several files: until commitPoint(), an interrupt puts back
  /// every file registered with undoOnInterrupt(); from then on it puts none back. Returns its
  /// ticket, for forget() once the commit is done.
  static int openCommit();
  /// When the process is interrupted before the commit point of `commit`, `file` gets its
  /// earlier content back from `backup` (a second name of it, while that is the file of
  /// `device` and `inode`), or, when `backup` is "" (there was no such file), is removed while
  /// it is the file of `device` and `inode` (the temporary renamed onto it); afterwards only
  /// `backup` is removed. Registered before the backup is made and before the file is
  /// replaced. Returns the ticket.
  static int undoOnInterrupt(int commit, const std::string& backup, const std::string& file,
                             unsigned long long device, unsigned long long inode);
  /// Runs `step` (a rename of `commit`) with the interrupt signals held in this thread, and so that
  /// a handler on another thread waits for it: an interrupt puts back what came before or after
  /// it, never a step half seen. When the process is being interrupted, `step` is not run and
  /// this waits for the process to end.
  static void runStep(int commit, const std::function<void()>& step);
  /// The commit point: runs `record` (the journal's record of it) held as a step is, then marks
  /// `commit` committed, so that an interrupt from then on keeps every file new and none sees
  /// the one without the other. When an interrupt is putting the commit back already, `record`
  /// is not run and this waits for the process to end.
  static void commitPoint(int commit, const std::function<void()>& record);
};

}  // namespace Velkaron
