#pragma once

#include "sdk/core/CoreExport.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
/// makes new, and the commit point, each as the commit's CommitRecord writes it (the record the
/// interrupt's cleanup is set from as well). Each record is written whole or not at all: a record written
/// short (a full disk) is cut off again and the write that needed it fails, so that the records
/// after it never run on from a broken line. The journal goes when nothing it names is open any
/// more.
///
/// Two advisory locks (open file description locks) are kept on a journal's bytes. Byte 0 is its
/// process's for as long as it lives: a journal whose byte 0 is free belongs to a process that has
/// ended, in whatever PID namespace it ran. On a network folder whose locks the server keeps this
/// holds for every machine that shares it; where each machine keeps its locks to itself (NFS
/// mounted with nolock or local_lock, some FUSE and CIFS mounts) a run on another machine looks
/// ended and its files are put back under it. Byte 1 is the lock of the folder's sets: held
/// exclusively while a commit renames its files and keeps or lets go their earlier content, and
/// while a recovery puts a killed run's set back; held shared by a reader over the whole read of a
/// set of files (holdSetBeside: a MetaImage header and its data file, a recording folder). Readers
/// and writers of a folder's sets so exclude each other only while a set changes; a run's
/// lifelong lock never makes a reader wait.
///
/// recoverFolder() is what the next program does on meeting a folder: for each journal of a
/// dead process, a commit stopped before its commit point is put back (earlier contents into
/// place, files it made new removed), one past it keeps its new files and loses only the
/// earlier contents kept; its temporaries are removed. Only a file whose identity the journal
/// recorded is touched, and only this user's: a file that merely looks like a temporary stays.
/// Another user's journal, or one naming a file that is no temporary or kept earlier content of
/// the process its own name gives, is not one of ours and is left as it is (named in a warning).
/// A journal whose files are there under their names but are other files than it recorded (its
/// folder was copied, restored from a backup or moved to another file system since the kill) is
/// named in a warning with the files it may have left half replaced and where their earlier
/// content is: nothing is touched, and it stays until the user removes it. So is one that cannot
/// be locked (whether its run still works cannot be told). A journal that cannot be read, or is
/// larger than any run writes, is named in a warning and left.
/// A file changed after the kill wins over its earlier content, which stays, named. It says in
/// one warning what it did, naming the files, and throws std::runtime_error naming each file and
/// where its earlier content is when it cannot put the set back (the journal then stays for a
/// later try). A file a journal could not put back or act on is in doubt (doubtAbout): its
/// readers refuse it rather than read a possible mix.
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

  /// Who meets the folder: where the set cannot be put back only because the folder may not be
  /// changed (read-only, a read-only mount, or another user's), a reader goes on with a warning
  /// that names each file and where its earlier content is, and those files are in doubt; a
  /// writer is refused. Committing: a writer about to rename its files there (FileReplacement),
  /// which looks at the journals there now rather than at its run's one listing of the folder.
  enum class Purpose { Reading, Writing, Committing };

  /// Undoes what dead processes' journals in `folder` name, as the class comment says; a
  /// folder unchanged since its last look is not listed again.
  static void recoverFolder(const std::string& folder, Purpose purpose = Purpose::Writing);
  /// recoverFolder() for the folder holding `path`.
  static void recoverBeside(const std::string& path, Purpose purpose = Purpose::Writing);

  /// Why `file` may not be read whole: a journal of a killed run names it in a commit it could
  /// not put back here (a folder the reader may not change, a copied folder's journal), and the
  /// file has not been changed since; the text says so and where its earlier content is ("may be
  /// half replaced: ..."). nullopt otherwise. Looks only at what recoverFolder() found.
  static std::optional<std::string> doubtAbout(const std::string& file);

  /// The shared set locks of the journals of the other runs writing in one folder, held over a
  /// reader's whole read of a set of files there; let go when destroyed.
  class VELKARON_CORE_EXPORT SetHold {
  public:
    SetHold() = default;
    ~SetHold();
    SetHold(SetHold&& other) noexcept;
    SetHold& operator=(SetHold&& other) noexcept;

  private:
    friend class WriteJournal;
    void release();
    std::string m_folder;
    std::vector<int> m_journals;
  };
  /// Puts back what killed runs left beside `file` (as a reader), then holds the sets of its
  /// folder: waits while a commit renames its files there or a recovery puts a set back (they
  /// take milliseconds), a few seconds at most. Throws std::runtime_error naming the folder when
  /// its sets did not become whole within that time. `file` is the file behind its links.
  static SetHold holdSetBeside(const std::string& file);

  /// Test seam: how long holdSetBeside() and a recovery wait for a set lock (10 seconds when
  /// zero), and what is called each time they pause, so that a test can let a held writer go
  /// once a reader waits for it.
  static void setWaitForTesting(std::chrono::milliseconds bound, std::function<void()> waiting);
  /// Test seam: called by a recovery with the journal it is about to act on, once it has read it
  /// and holds its locks, so that a test can hold the recovery there.
  static void setRecoveryForTesting(std::function<void(const std::string& journal)> acting);

private:
  /// A commit is recorded only through its CommitRecord, which sets the interrupt's cleanup
  /// from the same record: the "C" record and the handler's flag are set in one call there.
  friend class CommitRecord;

  /// Opens a commit of several files; returns its id, unique for as long as the process lives
  /// (a journal names each commit by it until the journal goes).
  static int openCommit();
  /// Before `file` is kept under `backup` (a hard link, or the file moved aside) for `commit`:
  /// the identity of `file` as it is now, which the backup will have, and the finished
  /// `temporary` that will replace it: putting the commit back moves the backup over `file`
  /// only while `file` is missing or still exactly that temporary's content. A `temporary` of
  /// "" records a removal: the backup goes back only while `file` is missing.
  static void recordBackup(int commit, const std::string& file, const std::string& backup, dev_t device, ino_t inode,
                           const std::string& temporary);
  /// Before the finished `temporary` is renamed onto `file`, which had no earlier content:
  /// putting the commit back removes `file` only while it is still exactly that content.
  static void recordNew(int commit, const std::string& file, const std::string& temporary);
  /// Flushes the folders of `commit` to disk after its last rename, before its commit point is
  /// recorded; throws std::runtime_error naming a folder that cannot be.
  static void flushCommit(int commit);
  /// The commit point of `commit`, written and flushed: from here its files stay new.
  static void recordCommitted(int commit);
  /// Ends the commit: done, or put back by this process itself (a rename that failed).
  static void closeCommit(int commit);
};

}  // namespace Velkaron
