#pragma once

#include "sdk/core/CoreExport.h"

#include <sys/types.h>

#include <string>

namespace Velkaron {

/// What a writing process records beside the files it stages, so that the next program can
/// prove which files a process killed outright (SIGKILL, the out-of-memory killer, a power
/// cut) made, and put its set back.
///
/// Each process keeps one journal per folder it writes into (".velkaron-journal-<pid>-<n>"),
/// written and flushed to disk, folder included, before its first temporary exists. It is made
/// without a name (O_TMPFILE) and named once its header is on disk, so a journal in a folder
/// always has its header; where the file system makes no unnamed file it is made under its name
/// and written then (a process killed between the two leaves an empty file, which is no journal
/// of ours to any program). It names
/// every temporary before the temporary is made (and then its device and inode), every kept
/// earlier content of a commit with the identity of the file it keeps, every file a commit
/// makes new, and the commit point. The process holds an advisory lock on it (an open file
/// description lock) for as long as it lives: a journal whose lock can be taken belongs to a
/// process that has ended, in whatever PID namespace or on whatever machine it ran. The
/// journal goes when nothing it names is open any more.
///
/// recoverFolder() is what the next program does on meeting a folder: for each journal of a
/// dead process, a commit stopped before its commit point is put back (earlier contents into
/// place, files it made new removed), one past it keeps its new files and loses only the
/// earlier contents kept; its temporaries are removed. Only a file whose identity the journal
/// recorded is touched, and only this user's: a file that merely looks like a temporary stays.
/// Another user's journal, or one naming a file that is no temporary or kept earlier content of
/// the process its own name gives, is not one of ours and is left as it is (named in a warning).
/// A file changed after the kill wins over its earlier content, which stays, named. It says in
/// one warning what it did, naming the files, and throws std::runtime_error naming each file and
/// where its earlier content is when it cannot put the set back (the journal then stays for a
/// later try; a reader that may not change the folder is warned instead, see Purpose).
class VELKARON_CORE_EXPORT WriteJournal {
public:
  /// The start of every journal's name.
  static constexpr const char* kNamePrefix = ".velkaron-journal-";

  /// Records that `temporary` is about to be made; called before it exists. Throws
  /// std::runtime_error when the journal cannot be written (then the temporary is not made).
  static void recordTemporary(const std::string& temporary);
  /// Records `temporary`, made without a name with this device and inode, before it is given
  /// its name (AtomicFileWriter), flushed to disk once. Throws as above when its name cannot be
  /// written; an identity that cannot be (a full disk) is left out, as for a named temporary.
  static void recordTemporary(const std::string& temporary, dev_t device, ino_t inode);
  /// Records the identity of the temporary just made (by the writer that created it).
  static void temporaryMade(const std::string& temporary, dev_t device, ino_t inode);
  /// The temporary has been renamed over its file or removed: the journal no longer needs it.
  static void temporaryDone(const std::string& temporary);

  /// Opens a commit of several files (FileReplacement); returns its id.
  static int openCommit();
  /// Before `file` is kept under `backup` (a hard link, or the file moved aside) for `commit`:
  /// the identity of `file` as it is now, which the backup will have, and the finished
  /// `temporary` that will replace it: putting the commit back moves the backup over `file`
  /// only while `file` is missing or still exactly that temporary's content.
  static void recordBackup(int commit, const std::string& file, const std::string& backup, dev_t device, ino_t inode,
                           const std::string& temporary);
  /// Before the finished `temporary` is renamed onto `file`, which had no earlier content:
  /// putting the commit back removes `file` only while it is still exactly that content.
  static void recordNew(int commit, const std::string& file, const std::string& temporary);
  /// The commit point, after the last rename of `commit`: from here its files stay new.
  static void recordCommitted(int commit);
  /// Ends the commit: done, or put back by this process itself (a rename that failed).
  static void closeCommit(int commit);

  /// Who meets the folder: a reader goes on where the set cannot be put back only because the
  /// folder may not be changed (read-only, or another user's), saying so in a warning that names
  /// each file and where its earlier content is; a writer is refused.
  enum class Purpose { Reading, Writing };

  /// Undoes what dead processes' journals in `folder` name, as the class comment says; a
  /// folder unchanged since its last look is not listed again.
  static void recoverFolder(const std::string& folder, Purpose purpose = Purpose::Writing);
  /// recoverFolder() for the folder holding `path`.
  static void recoverBeside(const std::string& path, Purpose purpose = Purpose::Writing);
};

}  // namespace Velkaron
