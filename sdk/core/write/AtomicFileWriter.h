#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/write/FileReplacement.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace Velkaron {

/// Writes a file so that readers only ever see the old or the complete new content: the bytes
/// go to a temporary file beside the target, which commit() flushes to disk and renames over
/// the target. A writer destroyed without commit() removes its temporary and leaves the target
/// as it was, so a failed or interrupted save never destroys the previous file.
///
/// It is the writer of OutputGate, which every writer asks before it creates its temporary:
/// a target that is no regular file (a folder, FIFO, device or socket, also behind a
/// symbolic link: the rename would put a regular file in its place) or is read-only is
/// refused before anything is written, and so is an input of the run the gate has open. A
/// symbolic link as the target stays a link: the file it names is replaced. An output the
/// open run listed is renamed by the run when it succeeds (OutputGate::commit).
///
/// The temporary is made without a name (O_TMPFILE), recorded with its identity in the
/// process's journal of the folder (WriteJournal) and in the interrupt's cleanup
/// (InterruptCleanup), and only then given its name: whenever the process ends, a temporary in
/// the folder is one its journal proves its own. Where the file system makes no unnamed file
/// (EOPNOTSUPP, EISDIR, EINVAL: an old kernel, some network shares), the temporary is named in
/// the journal, then made under its name, then identified: a process killed outright between
/// the last two leaves a temporary no program removes. What a process killed outright left in
/// the folder is put back by its journal before a writer makes its temporary there. A file that merely looks like a temporary ("volume.mha.tmp-2024-05-01")
/// is never touched. The temporary gets the permissions of the file it replaces, or those of a
/// plain new file.
/// Errors throw std::runtime_error with the reason; callers add the file they were saving.
/// The files of one result are written together with AtomicFileSet.
class VELKARON_CORE_EXPORT AtomicFileWriter {
public:
  /// Creates the temporary beside `target` (beside the file it names, when it is a symbolic
  /// link); throws when the gate refuses the target or the folder cannot take the temporary.
  explicit AtomicFileWriter(std::string target);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  const std::string& target() const { return m_target; }
  const std::string& temporaryPath() const { return m_temporary; }
  /// Whether a write failed: such a temporary never replaces the target.
  bool failed() const { return m_failed; }

  void write(const void* data, size_t count);
  void write(std::string_view text) { write(text.data(), text.size()); }

  /// A buffered stream onto the temporary for code that writes to std::ostream. Write errors
  /// on it surface in finish() or commit().
  std::ostream& stream();

  /// Hands what stream() holds to the temporary; throws the reason ("writing failed (No space
  /// left on device)") when a write through it failed. Code that stops at the stream's bad state
  /// calls it to learn why.
  void flush();

  /// Flushes everything to disk and closes the temporary; further writes are refused.
  /// Useful to finish several files before the first one replaces its target.
  void finish();
  /// Finishes when not done yet, then renames the temporary over the target (or hands it to
  /// the open run that stages the target).
  void commit();
  /// Finishes when not done yet, then hands the temporary to the open run that stages the
  /// target, or else to `replacement`, which renames it with the other files of a result.
  void handOver(FileReplacement& replacement);

  /// Replaces `target` with `content` through a writer. Throws std::runtime_error with the
  /// reason ("it is a FIFO (named pipe), not a regular file").
  static void writeFile(const std::string& target, std::string_view content);
  /// The same for content that `write` streams out: the target is replaced only when `write`
  /// returns and everything reached the disk; an exception from it leaves the target as it was.
  static void writeFile(const std::string& target, const std::function<void(std::ostream&)>& write);

  /// Writes all `count` bytes to `fd`, resuming after signals; returns 0 or the errno of the
  /// failure. The one write loop of the gate's layer: temporaries and the journal's records.
  static int writeAll(int fd, const char* data, size_t count);

  /// Opens a new file without a name in `folder` (O_TMPFILE; `access` O_WRONLY or O_RDWR) with
  /// `mode` less the umask: it vanishes with the process unless TemporaryName::giveName() names
  /// it. -1 with errno
  /// set when it cannot be made (unnamedRefused() says whether a named file may stand in).
  static int openUnnamed(const std::string& folder, int access, unsigned mode);
  /// Whether openUnnamed() failed because the kernel or the file system makes no unnamed file.
  static bool unnamedRefused(int error);

private:
  class Buffer;

  /// Records the unnamed temporary `unnamed` under the name m_temporary in the interrupt's cleanup
  /// and the journal, then gives it that name; leaves m_fd -1 when the name was taken. False
  /// when it cannot be named at all (no /proc, no right to link by descriptor).
  bool nameTemporary(int unnamed);
  /// Where no unnamed file can be made: names the temporary in the interrupt's cleanup and the
  /// journal, then makes it; leaves m_fd -1 when its name was taken meanwhile.
  void openTemporary();
  /// Registers m_temporary, not made yet, with the interrupt's cleanup (which then names the file
  /// it replaces as it was), then runs `inJournal`, which records it in the folder's journal; an
  /// exception from it ends the registration.
  void recordTemporary(const std::function<void()>& inJournal);
  /// Finishes; hands the temporary to the open run that stages the target: true then.
  bool handToRun();
  FileReplacement::File replacementFile() const;

  std::string m_target;
  std::string m_file;  // the file replaced: the target, or the file its symbolic links name
  std::string m_temporary;
  int m_fd = -1;
  int m_interruptTicket = -1;
  bool m_committed = false;
  bool m_failed = false;
  std::unique_ptr<Buffer> m_buffer;
  std::unique_ptr<std::ostream> m_stream;
};

}  // namespace Velkaron
