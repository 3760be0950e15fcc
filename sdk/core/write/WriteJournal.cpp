#include "sdk/core/write/WriteJournal.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/InterruptCleanup.h"
#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/write/TemporaryName.h"
#include "sdk/core/write/WriteJournalRecord.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Velkaron {

namespace {

namespace fs = std::filesystem;

using RecordedIdentity = WriteJournalRecord::Identity;
using NewContent = WriteJournalRecord::NewContent;
using PeerJournal = WriteJournalRecord::PeerJournal;
using JournalRecord = WriteJournalRecord;

constexpr const char* kHeader = WriteJournalRecord::kHeader;
/// A journal larger than this is no journal of ours.
constexpr off_t kMaxJournalBytes = off_t(64) << 20;

/// The byte whose lock a run holds on its journal for as long as it lives.
constexpr off_t kAliveByte = 0;
/// The byte of the folder's set lock: exclusive for a commit's renames and a recovery, shared
/// for a reader of a set.
constexpr off_t kSetByte = 1;

/// The folder a file is in, as the journals are keyed: the folder the system resolves the path
/// to ("link/.." is the folder above the link's target, not the one holding the link).
std::string journalFolderOf(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty())
    folder = ".";
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(folder, error), error);
  return (error ? fs::absolute(folder, error).lexically_normal() : resolved).string();
}

std::string journalNameOf(const std::string& path) { return fs::path(path).filename().string(); }

enum class Lock { Taken, Held, Unsupported };

bool lockIsHeld(int error) { return error == EAGAIN || error == EACCES || error == EWOULDBLOCK; }

/// Takes a lock of `type` on `length` bytes of the journal `fd` from `start` (a length of 0: up
/// to the end of any file), an open file description lock, which belongs to the open file and
/// not to a process number. `wait`: until the lock is free.
Lock lockRange(int fd, short type, off_t start, off_t length, bool wait = false) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  int result = 0;
  while ((result = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock)) != 0 && wait && errno == EINTR) {
  }
  if (result == 0)
    return Lock::Taken;
  return lockIsHeld(errno) ? Lock::Held : Lock::Unsupported;
}

void unlockRange(int fd, off_t start, off_t length) { lockRange(fd, F_UNLCK, start, length); }

/// Takes the lock of a journal's run without waiting; flock, on the whole file, where the system
/// has no open file description locks (an old kernel, a file system without that lock service).
Lock takeAliveLock(int fd, bool exclusive) {
  const Lock taken = lockRange(fd, exclusive ? F_WRLCK : F_RDLCK, kAliveByte, 1);
  if (taken != Lock::Unsupported)
    return taken;
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
    return Lock::Taken;
  return lockIsHeld(errno) ? Lock::Held : Lock::Unsupported;
}

/// Whether another open file holds the lock of the journal `fd`'s run: the run lives, or a
/// recovery puts its set back. Looks without taking the lock, where the system can: a lock taken
/// to look would look to another program like a live run.
bool aliveLockHeld(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kAliveByte;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) == 0)
    return lock.l_type != F_UNLCK;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return lockIsHeld(errno);
}

/// How long a reader or a recovery waits for a set lock, and the tests' looks at each pause and
/// at each recovery.
struct SetWait {
  std::chrono::milliseconds bound{10000};
  std::function<void()> waiting;
  std::function<void(const std::string&)> recovering;
};
SetWait& setWait() {
  static SetWait wait;
  return wait;
}

using Clock = std::chrono::steady_clock;

Clock::time_point setWaitDeadline() { return Clock::now() + setWait().bound; }

/// Pauses before the next try for a set lock, longer with each `attempt` (1 ms up to 50 ms):
/// commits and recoveries take milliseconds. False, without pausing, once `deadline` has passed.
bool pauseBeforeNextTry(Clock::time_point deadline, int& attempt) {
  if (Clock::now() >= deadline)
    return false;
  if (const std::function<void()>& waiting = setWait().waiting)
    waiting();
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempt++, 6), 50)));
  return true;
}

/// Takes a lock of `type` as lockRange() does, trying again while it is held until `deadline`.
Lock pollRange(int fd, short type, off_t start, off_t length, Clock::time_point deadline) {
  for (int attempt = 0;;) {
    const Lock taken = lockRange(fd, type, start, length);
    if (taken != Lock::Held || !pauseBeforeNextTry(deadline, attempt))
      return taken;
  }
}

/// The folders whose file system locks no file: no journal can say there whether its run lives.
std::set<std::string>& foldersWithoutLocks() {
  static std::set<std::string> folders;
  return folders;
}

int writeRecord(int fd, const std::string& text) { return AtomicFileWriter::writeAll(fd, text.data(), text.size()); }

/// A journal this process keeps in one folder.
struct OpenJournal {
  std::string path;
  int fd = -1;
  pid_t owner = 0;
  /// Temporaries not yet done and commits not yet closed that it names.
  int openEntries = 0;
  int interruptTicket = -1;
  /// The length of its whole records: where the next one starts.
  off_t size = 0;
  /// The commits that hold its set lock.
  int setHolds = 0;
};

struct OpenCommit {
  /// The folders whose journals name this commit.
  std::vector<std::string> folders;
};

std::mutex& journalMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, OpenJournal>& openJournals() {
  static std::map<std::string, OpenJournal> byFolder;
  return byFolder;
}
std::map<int, OpenCommit>& commits() {
  static std::map<int, OpenCommit> byId;
  return byId;
}

/// Writes `text` (whole lines) after the last whole record of `journal`; 0 or the errno of the
/// failure. A record written short (a full disk, a file-size limit) is cut off again: the next
/// record starts where it did, and the journal stays readable.
int putRecord(OpenJournal& journal, const std::string& text) {
  int error = ::lseek(journal.fd, journal.size, SEEK_SET) < 0 ? errno : writeRecord(journal.fd, text);
  if (error == 0) {
    journal.size += static_cast<off_t>(text.size());
    return 0;
  }
  if (::ftruncate(journal.fd, journal.size) != 0)
    error = errno;
  return error;
}

void appendRecord(OpenJournal& journal, const std::string& line) {
  if (const int error = putRecord(journal, line + "\n"); error != 0 || ::fdatasync(journal.fd) != 0)
    throw std::runtime_error(fmt::format("cannot write its record '{}' ({})", journal.path,
                                         std::strerror(error != 0 ? error : errno)));
}

/// Flushes the names in `folder` to disk; false when they could not be.
bool syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

/// The name of this process's next journal in `folder`.
std::string nextJournalPath(const std::string& folder) {
  static unsigned counter = 0;
  return fmt::format("{}/{}{}-{}", folder, WriteJournal::kNamePrefix, ::getpid(), counter++);
}

/// Where the folder locks no file: said once, and no journal kept there.
OpenJournal* withoutJournal(const std::string& folder) {
  foldersWithoutLocks().insert(folder);
  Log::warning("WriteJournal", fmt::format("the folder '{}' locks no file: no journal is kept there, and a run "
                                           "killed outright while it writes there cannot be undone by the next",
                                           folder));
  return nullptr;
}

/// Writes the header of a new journal and flushes it; 0 or the errno of the failure.
int writeHeader(OpenJournal& journal) {
  if (const int error = putRecord(journal, kHeader); error != 0)
    return error;
  return ::fdatasync(journal.fd) == 0 ? 0 : errno;
}

OpenJournal* remember(const std::string& folder, const OpenJournal& journal) {
  return &(openJournals()[folder] = journal);
}

/// Where no unnamed file can be made: the journal is made under its name, then locked and
/// written. A process killed outright before its header is written leaves an empty journal that
/// no program takes for one of ours.
OpenJournal* makeNamedJournal(const std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = nextJournalPath(folder);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EEXIST)
      continue;
    if (fd < 0)
      throw std::runtime_error(OutputGate::temporaryProblem(path, errno));
    // Another program may have opened the new, still empty file and hold its lock as it looks:
    // this one is given up then, and another made.
    const Lock taken = takeAliveLock(fd, true);
    if (taken != Lock::Taken) {
      ::unlink(path.c_str());
      ::close(fd);
      if (taken == Lock::Held)
        continue;
      return withoutJournal(folder);
    }
    OpenJournal journal{path, fd, ::getpid(), 0, -1, 0, 0};
    struct stat made {};
    if (const int error = writeHeader(journal); error != 0 || ::fstat(fd, &made) != 0) {
      const int reason = error != 0 ? error : errno;
      ::unlink(path.c_str());
      ::close(fd);
      throw std::runtime_error(OutputGate::temporaryProblem(path, reason));
    }
    syncFolder(folder);
    journal.interruptTicket = InterruptCleanup::removeRecordOnInterrupt(path, made.st_dev, made.st_ino);
    return remember(folder, journal);
  }
  throw std::runtime_error(fmt::format("cannot make its record beside it in '{}'", folder));
}

/// A journal made without a name: locked, its header on disk and known to the interrupt's
/// cleanup before it gets its name, so that a journal found in a folder always has its header,
/// and an interrupted process never leaves its journal.
OpenJournal* makeUnnamedJournal(const std::string& folder, int fd) {
  struct stat made {};
  OpenJournal journal{"", fd, ::getpid(), 0, -1, 0, 0};
  const Lock taken = takeAliveLock(fd, true);
  const int error = taken == Lock::Taken ? writeHeader(journal) : 0;
  if (taken != Lock::Taken || error != 0 || ::fstat(fd, &made) != 0) {
    const int reason = error != 0 ? error : errno;
    ::close(fd);
    if (taken != Lock::Taken)
      return withoutJournal(folder);
    throw std::runtime_error(OutputGate::temporaryProblem(folder + "/" + WriteJournal::kNamePrefix, reason));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = nextJournalPath(folder);
    const int ticket = InterruptCleanup::removeRecordOnInterrupt(path, made.st_dev, made.st_ino);
    const int named = TemporaryName::giveName(fd, path);
    if (named == 0) {
      syncFolder(folder);
      journal.path = path;
      journal.interruptTicket = ticket;
      return remember(folder, journal);
    }
    InterruptCleanup::forget(ticket);
    if (named != EEXIST) {
      ::close(fd);  // it cannot be named here (no /proc, no right to link by descriptor)
      return makeNamedJournal(folder);
    }
  }
  ::close(fd);
  throw std::runtime_error(fmt::format("cannot make its record beside it in '{}'", folder));
}

/// This process's journal in `folder`, made (written, locked and on disk) when missing; null
/// where the folder locks no file (it is written there as before journals, said once). A
/// journal a parent process made before a fork is the parent's: the child makes its own.
OpenJournal* journalIn(const std::string& folder) {
  auto at = openJournals().find(folder);
  if (at != openJournals().end() && at->second.owner == ::getpid())
    return &at->second;
  if (foldersWithoutLocks().count(folder))
    return nullptr;
  if (at != openJournals().end()) {
    ::close(at->second.fd);  // the parent's copy: its lock stays the parent's
    openJournals().erase(at);
  }
  const int unnamed = AtomicFileWriter::openUnnamed(folder, O_RDWR, 0644);
  if (unnamed >= 0)
    return makeUnnamedJournal(folder, unnamed);
  if (!AtomicFileWriter::unnamedRefused(errno))
    throw std::runtime_error(OutputGate::temporaryProblem(folder + "/" + WriteJournal::kNamePrefix, errno));
  return makeNamedJournal(folder);
}

/// One entry of `folder`'s journal is done; the journal goes with its last one.
void entryDone(const std::string& folder) {
  const auto at = openJournals().find(folder);
  if (at == openJournals().end() || at->second.owner != ::getpid())
    return;
  if (--at->second.openEntries > 0)
    return;
  // Removed while it is still locked: a program that opened it meanwhile finds it gone.
  ::unlink(at->second.path.c_str());
  InterruptCleanup::forget(at->second.interruptTicket);
  ::close(at->second.fd);
  openJournals().erase(at);
}

/// Holds the set lock of `journal` exclusively while a commit changes its folder's files: waits
/// for the readers that hold it shared, each over one read of a set. Where the file system has no
/// such lock, readers there read as before.
void holdSetForCommit(OpenJournal& journal) {
  if (journal.setHolds++ == 0)
    lockRange(journal.fd, F_WRLCK, kSetByte, 1, true);
}

void releaseSetAfterCommit(OpenJournal& journal) {
  if (journal.setHolds > 0 && --journal.setHolds == 0)
    unlockRange(journal.fd, kSetByte, 1);
}

/// How another journal names `journal`: its device and inode (a journal made again under the
/// name is another) and its path.
std::string journalReference(const OpenJournal& journal) {
  struct stat st {};
  if (::fstat(journal.fd, &st) != 0)
    throw std::runtime_error(fmt::format("cannot write its record '{}' ({})", journal.path, std::strerror(errno)));
  return fmt::format("{} {} {}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                     WriteJournalRecord::escaped(journal.path));
}

/// A commit's journal in `folder`, joined to the commit with the journals of its other folders
/// named in each, so that whichever is met learns whether the commit reached its commit point.
/// Joining takes the folder's set lock, before the commit changes any of its files.
OpenJournal* commitJournal(int commit, const std::string& folder) {
  OpenCommit& record = commits()[commit];
  OpenJournal* journal = journalIn(folder);
  if (!journal)
    return nullptr;
  for (const std::string& joined : record.folders)
    if (joined == folder)
      return journal;
  ++journal->openEntries;
  holdSetForCommit(*journal);
  try {
    appendRecord(*journal, fmt::format("O {}", commit));
    for (const std::string& other : record.folders) {
      OpenJournal& peer = *journalIn(other);
      appendRecord(*journal, fmt::format("P {} {}", commit, journalReference(peer)));
      appendRecord(peer, fmt::format("P {} {}", commit, journalReference(*journal)));
    }
  } catch (const std::runtime_error&) {
    releaseSetAfterCommit(*journal);
    entryDone(folder);  // not joined: the commit's end does not let it go
    throw;
  }
  record.folders.push_back(folder);
  return journal;
}

// Recovery: what a journal of a dead process says, and putting its files back.

/// What tells a file's content from any other an inode may hold: its birth time where the file
/// system keeps one (an inode reused after the file went is born again), its modification time
/// and size (a file rewritten in place). A file a commit renames was finished before: its time
/// and size stay.
std::optional<std::string> generationOf(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_SIZE, &st) != 0)
    return std::nullopt;
  const std::string born =
      (st.stx_mask & STATX_BTIME) ? fmt::format("b{}.{}", st.stx_btime.tv_sec, st.stx_btime.tv_nsec) : "";
  return fmt::format("{}m{}.{}s{}", born, st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec,
                     static_cast<unsigned long long>(st.stx_size));
}

/// The fields that name the content `temporary` brings to its file ("<device> <inode>
/// <generation>"), for a put-back to know that file again. A removal ("" for `temporary`)
/// brings none: "0 0 -", which no file is, so that a put-back finds its file missing or
/// made again since by someone else.
std::string newContentFields(const std::string& temporary) {
  if (temporary.empty())
    return "0 0 -";
  struct stat st {};
  const std::optional<std::string> generation = generationOf(temporary);
  if (!generation || ::lstat(temporary.c_str(), &st) != 0)
    throw std::runtime_error(fmt::format("cannot record what replaces it ({})", std::strerror(errno)));
  return fmt::format("{} {} {}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                     *generation);
}

/// Whether `path` is the file of `identity`, and this user's: no other user's file is touched.
bool isFile(const std::string& path, const RecordedIdentity& identity) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == identity.device && st.st_ino == identity.inode &&
         st.st_uid == ::geteuid();
}

/// Whether `path` still holds exactly the content a killed commit brought: a file changed or
/// made again since is the user's.
bool holdsNewContent(const std::string& path, const NewContent& content) {
  return isFile(path, content.identity) && generationOf(path) == content.generation;
}

bool allDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), AsciiText::isDigit);
}

/// The process number in a journal's name (".velkaron-journal-<pid>-<n>"); "" for another name.
std::string processOfJournal(const std::string& name) {
  const std::string prefix = WriteJournal::kNamePrefix;
  if (name.rfind(prefix, 0) != 0)
    return "";
  const size_t dash = name.find('-', prefix.size());
  if (dash == std::string::npos || !allDigits(name.substr(prefix.size(), dash - prefix.size())) ||
      !allDigits(name.substr(dash + 1)))
    return "";
  return name.substr(prefix.size(), dash - prefix.size());
}

/// The first name in `record` that no writer of process `pid` would have made, "" when all are
/// such names: a journal naming any other file is not one of ours, whatever it says.
std::string foreignName(const std::string& folder, const JournalRecord& record, const std::string& pid) {
  using Kind = TemporaryName::Kind;
  for (const JournalRecord::Temporary& temporary : record.temporaries)
    if (!TemporaryName::isOfProcess(folder, temporary.name, "", pid, Kind::Temporary))
      return temporary.name;
  for (const auto& [id, commit] : record.commits)
    for (const JournalRecord::Step& step : commit.steps) {
      if (!step.backup.empty() && !TemporaryName::isOfProcess(folder, step.backup, step.file, pid, Kind::KeptContent))
        return step.backup;
      if (step.backup.empty() && !TemporaryName::isOfProcess(folder, step.temporary, step.file, pid, Kind::Temporary))
        return step.temporary;
    }
  return "";
}

/// The text of the journal `fd`, or why it cannot be read (for a warning): one larger than any
/// run writes, no regular file, a read that fails.
struct JournalText {
  std::optional<std::string> text;
  std::string problem;
};

JournalText readJournal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return {std::nullopt, std::strerror(errno)};
  if (!S_ISREG(st.st_mode))
    return {std::nullopt, "it is no regular file"};
  if (st.st_size > kMaxJournalBytes)
    return {std::nullopt, fmt::format("it is larger than the {} MB of any journal a run writes",
                                      NumberText::forPerson(static_cast<double>(kMaxJournalBytes >> 20)))};
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return {std::nullopt, fmt::format("reading failed ({})", std::strerror(errno))};
    if (n == 0)
      return {std::nullopt, "it ended early"};
    done += static_cast<size_t>(n);
  }
  return {text, ""};
}

/// The journal `peer` opened with `flags`; -1 with errno ENOENT when it is gone or another file
/// has its name, -1 with the reason when it cannot be opened. Only a journal's name is opened,
/// and without waiting: a pipe or device under it would block the program for good.
int openPeer(const PeerJournal& peer, int flags) {
  if (fs::path(peer.path).filename().string().rfind(WriteJournal::kNamePrefix, 0) != 0) {
    errno = ENOENT;
    return -1;
  }
  const int fd = ::open(peer.path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_dev != peer.identity.device || st.st_ino != peer.identity.inode) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

/// Whether the journal `peer` says that `commit` reached its commit point.
bool peerCommitted(const PeerJournal& peer, long long commit) {
  const int fd = openPeer(peer, O_RDONLY);
  if (fd < 0)
    return false;
  const JournalText read = readJournal(fd);
  ::close(fd);
  const std::optional<JournalRecord> record = read.text ? WriteJournalRecord::parse(*read.text) : std::nullopt;
  if (!record)
    return false;
  const auto at = record->commits.find(commit);
  return at != record->commits.end() && at->second.committed;
}

/// The open journal at `path` when its process has ended, with the folder's set lock and the
/// run's lock taken (exclusive, or shared where the journal may not be written: a read-only
/// folder or mount), and it is still the file at `path` then; -1 otherwise (a live run holds
/// it, a recovery or a reader held the set lock beyond the wait, or it is gone). The set lock
/// comes first: a reader that holds it shared while it looks whether the run lives sees no
/// recovery as a live run. `unlockable`: -1 because the journal cannot be locked at all.
int openDeadJournal(const std::string& path, bool& unlockable) {
  unlockable = false;
  bool exclusive = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    exclusive = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }
  if (fd < 0)
    return -1;
  const auto fail = [fd] {
    ::close(fd);
    return -1;
  };
  if (aliveLockHeld(fd))
    return fail();
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  if (pollRange(fd, type, kSetByte, 0, setWaitDeadline()) == Lock::Held)
    return fail();
  if (const Lock taken = takeAliveLock(fd, exclusive); taken != Lock::Taken) {
    unlockable = taken == Lock::Unsupported;
    return fail();
  }
  struct stat opened {};
  struct stat now {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || ::lstat(path.c_str(), &now) != 0 ||
      now.st_dev != opened.st_dev || now.st_ino != opened.st_ino)
    return fail();
  return fd;
}

/// Records in the journal `peer` that `commit` reached its commit point, before the journal
/// that knew it goes: its folder, met later, then keeps its files new as well. False when the
/// journal is there but could not be written (the one that knew it must stay).
bool tellPeerCommitted(const PeerJournal& peer, long long commit) {
  const int fd = openPeer(peer, O_RDWR);
  if (fd < 0)
    return errno == ENOENT;
  bool told = false;
  if (takeAliveLock(fd, true) == Lock::Taken) {
    const std::optional<std::string> text = readJournal(fd).text;
    if (text && text->rfind(kHeader, 0) != 0) {
      told = true;  // no journal of ours: it is never acted on, and it is not written to
    } else if (text) {
      // A line the dead process did not end is dropped: the record follows the last whole one.
      const size_t end = text->rfind('\n') + 1;
      const std::string line = fmt::format("C {}\n", commit);
      told = ::ftruncate(fd, static_cast<off_t>(end)) == 0 &&
             ::pwrite(fd, line.data(), line.size(), static_cast<off_t>(end)) == static_cast<ssize_t>(line.size()) &&
             ::fdatasync(fd) == 0;
    }
  }
  ::close(fd);
  return told;
}

std::string quotedPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths)
    names.push_back("'" + path + "'");
  return fmt::format("{}", fmt::join(names, ", "));
}

/// A file a journal names that its readers refuse: the journal could not put it back, and it may
/// be half replaced.
struct Doubt {
  std::string file;
  std::string message;
  /// When the journal last changed: a file changed after it is the user's later work.
  struct timespec journalChanged {};
};

/// The files a journal that cannot act here names, in a commit it does not know to be whole,
/// each with where its earlier content is ("'F' (its earlier content is in 'B')", "'F' (it was
/// new)"), and the doubts its readers are given.
struct FilesInDoubt {
  std::vector<std::string> named;
  std::vector<Doubt> doubts;
};

/// Where the earlier content of the file of `step` is, as far as what is there now tells: its
/// kept content's name only where that name is there; "" for a new file that was not made (there
/// is nothing of it to doubt).
std::string whereTheEarlierContentIs(const std::string& folder, const JournalRecord::Step& step) {
  struct stat st {};
  const std::string file = folder + "/" + step.file;
  if (step.backup.empty())
    return ::lstat(file.c_str(), &st) == 0 ? "it was new" : "";
  if (::lstat((folder + "/" + step.backup).c_str(), &st) == 0)
    return fmt::format("its earlier content is in '{}/{}'", folder, step.backup);
  if (::lstat(file.c_str(), &st) == 0 && st.st_dev == step.kept.device && st.st_ino == step.kept.inode)
    return "it still holds its earlier content: the run was killed before it replaced it";
  return "its earlier content was not found beside it";
}

FilesInDoubt filesInDoubt(const std::string& folder, const JournalRecord& record, const std::string& journal,
                          const std::string& why, const std::set<long long>& committed) {
  FilesInDoubt result;
  for (const auto& [id, commit] : record.commits) {
    if (commit.closed || committed.count(id))
      continue;
    for (const JournalRecord::Step& step : commit.steps) {
      const std::string file = folder + "/" + step.file;
      const std::string earlier = whereTheEarlierContentIs(folder, step);
      if (earlier.empty())
        continue;
      result.named.push_back(fmt::format("'{}' ({})", file, earlier));
      result.doubts.push_back({file,
                               fmt::format("may be half replaced: a run killed while it replaced it left the journal "
                                           "'{}', which {}; {}",
                                           journal, why, earlier),
                               {}});
    }
  }
  return result;
}

/// The names `record` gives that are there in `folder` but are other files than it recorded: its
/// folder was copied, restored from a backup or moved to another file system since the kill.
std::vector<std::string> namesOfOtherFiles(const std::string& folder, const JournalRecord& record) {
  std::vector<std::string> others;
  const auto check = [&](const std::string& name, const RecordedIdentity& identity) {
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) == 0 && (st.st_dev != identity.device || st.st_ino != identity.inode))
      others.push_back(folder + "/" + name);
  };
  for (const JournalRecord::Temporary& temporary : record.temporaries)
    if (temporary.identity)
      check(temporary.name, *temporary.identity);
  for (const auto& [id, commit] : record.commits)
    if (!commit.closed)
      for (const JournalRecord::Step& step : commit.steps)
        if (!step.backup.empty())
          check(step.backup, step.kept);
  return others;
}

/// What a recovery of one journal came to.
struct Recovery {
  /// The line that says what was done ("" for nothing the user would see).
  std::string line;
  /// The journal stays: a later look has to act on it again, or the user removes it.
  bool keepJournal = false;
  std::vector<Doubt> doubts;
};

/// The commits of `record` past their commit point, in this journal or in a peer's.
std::set<long long> committedCommits(const JournalRecord& record) {
  std::set<long long> committed;
  for (const auto& [id, commit] : record.commits) {
    bool past = commit.committed;
    for (const PeerJournal& peer : commit.peers)
      past = past || peerCommitted(peer, id);
    if (!commit.closed && past)
      committed.insert(id);
  }
  return committed;
}

/// A journal copied, restored or moved with its folder: its records name other files than are
/// there. Nothing is touched; its warning names the files it may have left half replaced.
std::optional<Recovery> recoveryOfCopiedJournal(const std::string& folder, const std::string& journal,
                                                const JournalRecord& record, const std::set<long long>& committed) {
  const std::vector<std::string> others = namesOfOtherFiles(folder, record);
  if (others.empty())
    return std::nullopt;
  FilesInDoubt inDoubt = filesInDoubt(folder, record, journal,
                                      "names other files than are there now (its folder was copied, restored or "
                                      "moved since), and acts on none of them",
                                      committed);
  const std::string files = inDoubt.named.empty() ? "none of the files it names is in doubt"
                                                  : fmt::format("these may be half replaced: {}",
                                                                fmt::join(inDoubt.named, ", "));
  return Recovery{fmt::format("the journal '{}' of a killed run names {} as other files than are there now: its "
                              "folder was copied, restored or moved since the kill, and nothing it names is touched; "
                              "{}; once they are checked (the earlier content put back by hand where needed), "
                              "remove the journal",
                              journal, quotedPaths(others), files),
                  true, std::move(inDoubt.doubts)};
}

/// Puts back what the dead process's `record` in `folder` names, as the class comment says.
/// Throws, naming each file and where its earlier content is, when a file cannot be put back,
/// unless only because a reader may not change the folder: then its files are in doubt.
Recovery recoverJournal(const std::string& folder, const std::string& journal, const JournalRecord& record,
                        WriteJournal::Purpose purpose) {
  const std::set<long long> committedIds = committedCommits(record);
  if (std::optional<Recovery> copied = recoveryOfCopiedJournal(folder, journal, record, committedIds))
    return *copied;
  const auto at = [&folder](const std::string& name) { return folder + "/" + name; };
  std::vector<std::string> putBack;
  std::vector<std::string> keptNew;
  std::vector<std::string> removed;
  std::vector<std::string> failures;
  // Whether every failure is a folder this user may not change (read-only, or not theirs).
  bool onlyDenied = true;
  const auto failed = [&failures, &onlyDenied](std::string what, int error) {
    failures.push_back(std::move(what));
    onlyDenied = onlyDenied && (error == EACCES || error == EPERM || error == EROFS);
  };
  std::vector<std::string> keptFiles;
  std::vector<std::string> changedSince;
  std::map<std::string, RecordedIdentity> temporaries;
  for (const JournalRecord::Temporary& temporary : record.temporaries)
    if (temporary.identity)
      temporaries[temporary.name] = *temporary.identity;
  for (const auto& [id, commit] : record.commits) {
    if (commit.closed)
      continue;
    const bool committed = committedIds.count(id) > 0;
    // Latest step first, as the process itself would have put them back.
    for (auto step = commit.steps.rbegin(); step != commit.steps.rend(); ++step) {
      const std::string file = at(step->file);
      if (step->backup.empty()) {
        if (committed || !holdsNewContent(file, step->made))
          continue;
        if (::unlink(file.c_str()) == 0)
          putBack.push_back(file);
        else
          failed(fmt::format("'{}' (it was new; {})", file, std::strerror(errno)), errno);
        continue;
      }
      const std::string backup = at(step->backup);
      if (!isFile(backup, step->kept))
        continue;
      if (committed) {
        if (::unlink(backup.c_str()) == 0)
          keptFiles.push_back(file);
        continue;
      }
      // A file not replaced yet: its backup is a second name of it.
      if (isFile(file, step->kept)) {
        ::unlink(backup.c_str());
        continue;
      }
      // A file changed after the kill is the user's later work: it wins, and the earlier
      // content stays where it is, named. (A folder in its place holds no later file: the put-back
      // waits for the way to be free.)
      struct stat now {};
      const bool missing = ::lstat(file.c_str(), &now) != 0 && errno == ENOENT;
      if (!missing && !S_ISDIR(now.st_mode) && !holdsNewContent(file, step->made)) {
        changedSince.push_back(fmt::format("'{}' (its earlier content stays in '{}')", file, backup));
        continue;
      }
      if (::rename(backup.c_str(), file.c_str()) != 0) {
        failed(fmt::format("'{}' (its earlier content is in '{}': {})", file, backup, std::strerror(errno)), errno);
        continue;
      }
      ::unlink(backup.c_str());
      putBack.push_back(file);
    }
    if (committed)
      for (const JournalRecord::Step& step : commit.steps)
        keptNew.push_back(at(step.file));
  }
  // A reader changes nothing: a folder it may not change (read-only, a read-only mount, another
  // user's) keeps the set as it is for the next program that may, and its files are not read
  // meanwhile.
  if (!failures.empty() && onlyDenied && purpose == WriteJournal::Purpose::Reading) {
    FilesInDoubt inDoubt = filesInDoubt(folder, record, journal, "cannot put it back from here", committedIds);
    return {fmt::format("a run killed while it replaced files in '{}' left them mixed, and they cannot be put back "
                        "from here: {}; they are not read until a program that may change the folder puts them back",
                        folder, fmt::join(failures, ", ")),
            true, std::move(inDoubt.doubts)};
  }
  if (!failures.empty())
    throw std::runtime_error(fmt::format(
        "a run killed while it replaced files in '{}' left them mixed, and they could not be put back: {}", folder,
        fmt::join(failures, ", ")));
  for (const auto& [name, identity] : temporaries)
    if (isFile(at(name), identity) && ::unlink(at(name).c_str()) == 0)
      removed.push_back(at(name));
  Recovery recovery;
  for (const auto& [id, commit] : record.commits)
    if (committedIds.count(id))
      for (const PeerJournal& peer : commit.peers)
        recovery.keepJournal = !tellPeerCommitted(peer, id) || recovery.keepJournal;
  std::vector<std::string> parts;
  if (!putBack.empty())
    parts.push_back(fmt::format("a run killed while it replaced files was undone: {} {} as before it", quotedPaths(putBack),
                                putBack.size() == 1 ? "is" : "are"));
  if (!keptNew.empty())
    parts.push_back(fmt::format("a run killed after it had replaced its files keeps them new: {}; the earlier "
                                "content it kept was removed",
                                quotedPaths(keptNew)));
  if (!changedSince.empty())
    parts.push_back(fmt::format("a file a killed run replaced was changed after it, and the change is kept: {}",
                                fmt::join(changedSince, ", ")));
  if (!removed.empty())
    parts.push_back(fmt::format("removed the temporaries a killed run left: {}", quotedPaths(removed)));
  recovery.line = fmt::format("{}", fmt::join(parts, "; "));
  return recovery;
}

std::mutex& recoveryMutex() {
  static std::mutex mutex;
  return mutex;
}

/// The folders looked at, each as it was then (device, inode, change time): one unchanged
/// since holds no new journal.
struct FolderState {
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec changed {};
  /// A journal left there that a reader could not act on: a writer looks again.
  bool journalLeft = false;
  bool operator==(const FolderState& other) const {
    return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};
std::map<std::string, FolderState>& foldersSeen() {
  static std::map<std::string, FolderState> seen;
  return seen;
}

/// The files in doubt of each folder, as its last look found them.
std::map<std::string, std::vector<Doubt>>& doubtsByFolder() {
  static std::map<std::string, std::vector<Doubt>> doubts;
  return doubts;
}

/// The journals of ended runs a look left where they are (not ours, not readable, not to be acted
/// on here), by device and inode: a reader's hold passes over them, as their runs change nothing
/// any more.
std::set<std::pair<dev_t, ino_t>>& journalsLeft() {
  static std::set<std::pair<dev_t, ino_t>> left;
  return left;
}

/// The folders whose sets this process holds for a reader (SetHold): a look there waits for the
/// hold's end, since its own shared locks would hold a recovery off.
std::map<std::string, int>& heldFolders() {
  static std::map<std::string, int> held;
  return held;
}

/// The journals this process keeps, which no look of its own acts on.
std::set<std::string> ownJournals() {
  std::set<std::string> ours;
  const std::lock_guard journalLock(journalMutex());
  for (const auto& [at, journal] : openJournals())
    if (journal.owner == ::getpid())
      ours.insert(journal.path);
  return ours;
}

/// A journal of an ended run that this program does not act on (`why` it does not: it cannot be
/// locked here, or it is another user's), read as `read`: nothing it names is touched, and the
/// files of its commits not known to be whole are in doubt, named in one warning with where their
/// earlier content is. Returns whether any is.
bool leftInDoubt(const std::string& folder, const std::string& path, const std::string& pid, const JournalText& read,
                 const struct stat& journal, const std::string& why, std::vector<Doubt>& doubts) {
  const std::optional<JournalRecord> record = read.text ? WriteJournalRecord::parse(*read.text) : std::nullopt;
  if (!record || !foreignName(folder, *record, pid).empty())
    return false;
  FilesInDoubt inDoubt = filesInDoubt(folder, *record, path, why, committedCommits(*record));
  if (inDoubt.named.empty())
    return false;
  Log::warning("WriteJournal", fmt::format("the journal '{}' {}: nothing it names is touched, and these are not read "
                                           "while it is there: {}",
                                           path, why, fmt::join(inDoubt.named, ", ")));
  for (Doubt& doubt : inDoubt.doubts) {
    doubt.journalChanged = journal.st_mtim;
    doubts.push_back(std::move(doubt));
  }
  return true;
}

/// A journal that cannot be locked here (a file system that locks no file): whether its run still
/// works cannot be told, so it is left in doubt (this user's only). Returns whether it stays.
bool journalThatCannotBeLocked(const std::string& folder, const std::string& path, const std::string& pid,
                               std::vector<Doubt>& doubts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return false;
  const JournalText read = readJournal(fd);
  struct stat journal {};
  ::fstat(fd, &journal);
  ::close(fd);
  return journal.st_uid == ::geteuid() &&
         leftInDoubt(folder, path, pid, read, journal,
                     "cannot be locked here, so whether its run still works cannot be told", doubts);
}

/// Acts on the journal `name` of a process that has ended, in `folder`, as the class comment
/// says; adds the files it leaves in doubt to `doubts`. Returns whether it stays.
bool recoverJournalAt(const std::string& folder, const std::string& name, WriteJournal::Purpose purpose,
                      std::vector<Doubt>& doubts) {
  const std::string path = folder + "/" + name;
  const std::string pid = processOfJournal(name);
  if (pid.empty())
    return false;
  bool unlockable = false;
  const int fd = openDeadJournal(path, unlockable);
  if (fd < 0)
    return unlockable && journalThatCannotBeLocked(folder, path, pid, doubts);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat journal {};
  ::fstat(fd, &journal);
  const auto leave = [&journal] {
    journalsLeft().insert({journal.st_dev, journal.st_ino});
    return true;
  };
  // Another user's journal is left to that user, who alone may touch what it names: its files
  // are in doubt meanwhile, as in a folder this user may not change.
  if (journal.st_uid != ::geteuid()) {
    leftInDoubt(folder, path, pid, readJournal(fd), journal,
                "belongs to another user's run that ended, and only that user may put its files back", doubts);
    return leave();
  }
  const JournalText read = readJournal(fd);
  if (!read.text) {
    Log::warning("WriteJournal", fmt::format("the journal '{}' of a run that ended cannot be read ({}); it and the "
                                             "files it names are left as they are",
                                             path, read.problem));
    return leave();
  }
  const std::optional<JournalRecord> record = WriteJournalRecord::parse(*read.text);
  if (!record) {
    // Not one of ours, or one this program cannot read: left as it is, and said when it is ours.
    if (read.text->rfind(kHeader, 0) == 0)
      Log::warning("WriteJournal", fmt::format("the journal '{}' of a run that ended cannot be read; it and the "
                                               "files it names are left as they are",
                                               path));
    return leave();
  }
  if (const std::string foreign = foreignName(folder, *record, pid); !foreign.empty()) {
    Log::warning("WriteJournal", fmt::format("the journal '{}' names '{}', which no run of ours makes: it is not "
                                             "one of ours, and it and the files it names are left as they are",
                                             path, folder + "/" + foreign));
    return leave();
  }
  if (const auto& recovering = setWait().recovering)
    recovering(path);
  Recovery recovery = recoverJournal(folder, path, *record, purpose);
  if (!recovery.line.empty())
    Log::warning("WriteJournal", recovery.line);
  for (Doubt& doubt : recovery.doubts) {
    doubt.journalChanged = journal.st_mtim;
    doubts.push_back(std::move(doubt));
  }
  // Kept while a journal of the same commit could not learn that it was committed: the next
  // look tells it again.
  if (!recovery.keepJournal) {
    ::unlink(path.c_str());
    return false;
  }
  return leave();
}

/// recoverFolder() for `folder`, resolved as the journals are keyed.
void recoverResolvedFolder(const std::string& folder, WriteJournal::Purpose purpose) {
  const std::lock_guard lock(recoveryMutex());
  if (purpose == WriteJournal::Purpose::Reading && heldFolders().count(folder))
    return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return;
  const FolderState state{st.st_dev, st.st_ino, st.st_ctim};
  if (const auto seen = foldersSeen().find(folder);
      seen != foldersSeen().end() && seen->second == state &&
      !(purpose != WriteJournal::Purpose::Reading && seen->second.journalLeft))
    return;
  bool journalLeft = false;
  std::vector<Doubt> doubts;
  const std::set<std::string> ours = ownJournals();
  // A commit looks at the journals there now: a run may have been killed since its run's listing.
  const OutputGate::Listing listing =
      purpose == WriteJournal::Purpose::Committing ? OutputGate::Listing::Now : OutputGate::Listing::OncePerRun;
  for (const std::string& name : OutputGate::namesInFolder(folder, WriteJournal::kNamePrefix, listing))
    if (!ours.count(folder + "/" + name))
      journalLeft = recoverJournalAt(folder, name, purpose, doubts) || journalLeft;
  doubtsByFolder()[folder] = std::move(doubts);
  // A folder changed within the last two seconds may change again within its clock's tick
  // (a journal made just after this look would leave its time as it is): looked at again.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (::stat(folder.c_str(), &st) == 0 && st.st_ctim.tv_sec + 2 < now.tv_sec)
    foldersSeen()[folder] = {st.st_dev, st.st_ino, st.st_ctim, journalLeft};
  else
    foldersSeen().erase(folder);
}

/// The names of the journals in `folder` now. A folder unchanged since its last listing, which is
/// older than its clock's tick, is not listed again: a reader in a folder of thousands of files
/// reads each of them without a pass over all.
std::vector<std::string> journalNamesNow(const std::string& folder) {
  struct Listing {
    FolderState state;
    std::vector<std::string> names;
  };
  static std::mutex mutex;
  static std::map<std::string, Listing> listings;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return {};
  const FolderState state{st.st_dev, st.st_ino, st.st_ctim};
  const std::lock_guard lock(mutex);
  if (const auto at = listings.find(folder); at != listings.end() && at->second.state == state)
    return at->second.names;
  std::vector<std::string> names = OutputGate::namesInFolder(folder, WriteJournal::kNamePrefix, OutputGate::Listing::Now);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (st.st_ctim.tv_sec + 2 < now.tv_sec)
    listings[folder] = {state, names};
  return names;
}

/// What one try to hold the sets of a folder came to.
enum class HoldTry { Held, Busy, EndedRun };

/// Takes the shared set lock of every journal in `folder` but this process's own, keeping each in
/// `journals`. Busy when a commit or a recovery holds one; EndedRun when a journal's run has
/// ended and no look acted on it yet (it may have been killed mid-commit): everything taken is
/// let go then. The folder is listed as it is now: a journal made since a run's first look counts.
HoldTry holdSetsOnce(const std::string& folder, std::vector<int>& journals) {
  const std::set<std::string> ours = ownJournals();
  for (const std::string& name : journalNamesNow(folder)) {
    if (ours.count(folder + "/" + name))
      continue;
    const int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
      continue;  // gone, or not ours to read
    struct stat st {};
    const Lock taken = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? lockRange(fd, F_RDLCK, kSetByte, 1)
                                                                     : Lock::Unsupported;
    if (taken == Lock::Unsupported) {
      ::close(fd);
      continue;
    }
    journals.push_back(fd);
    if (taken == Lock::Held)
      return HoldTry::Busy;
    // Holding the set lock, no recovery is under way: a free lock of the run is an ended run.
    if (!aliveLockHeld(fd)) {
      const std::lock_guard lock(recoveryMutex());
      if (!journalsLeft().count({st.st_dev, st.st_ino}))
        return HoldTry::EndedRun;
    }
  }
  return HoldTry::Held;
}

void closeAll(std::vector<int>& fds) {
  for (const int fd : fds)
    ::close(fd);
  fds.clear();
}

}  // namespace

void WriteJournal::recordTemporary(const std::string& temporary) {
  const std::lock_guard lock(journalMutex());
  const std::string folder = journalFolderOf(temporary);
  OpenJournal* journal = journalIn(folder);
  if (!journal)
    return;
  ++journal->openEntries;
  try {
    appendRecord(*journal, "T " + WriteJournalRecord::escaped(journalNameOf(temporary)));
  } catch (const std::runtime_error&) {
    entryDone(folder);  // a journal made for this temporary alone goes with it
    throw;
  }
}

void WriteJournal::recordTemporary(const std::string& temporary, dev_t device, ino_t inode) {
  const std::lock_guard lock(journalMutex());
  const std::string folder = journalFolderOf(temporary);
  OpenJournal* journal = journalIn(folder);
  if (!journal)
    return;
  ++journal->openEntries;
  const std::string name = WriteJournalRecord::escaped(journalNameOf(temporary));
  try {
    // The identity, as the one written after a named temporary is made, is no condition of the
    // write (a full disk that takes the name and not the identity fails the file's own write):
    // a kill then leaves the temporary, as it would the named one. Each record is whole or cut
    // off again, so the journal stays readable either way.
    if (const int error = putRecord(*journal, fmt::format("T {}\n", name)); error != 0)
      throw std::runtime_error(fmt::format("cannot write its record '{}' ({})", journal->path, std::strerror(error)));
    putRecord(*journal, fmt::format("I {} {} {}\n", static_cast<unsigned long long>(device),
                                    static_cast<unsigned long long>(inode), name));
    if (::fdatasync(journal->fd) != 0)
      throw std::runtime_error(fmt::format("cannot write its record '{}' ({})", journal->path, std::strerror(errno)));
  } catch (const std::runtime_error&) {
    entryDone(folder);  // a journal made for this temporary alone goes with it
    throw;
  }
}

void WriteJournal::temporaryMade(const std::string& temporary, dev_t device, ino_t inode) {
  const std::lock_guard lock(journalMutex());
  const auto at = openJournals().find(journalFolderOf(temporary));
  if (at == openJournals().end() || at->second.owner != ::getpid())
    return;
  // Not flushed: a power cut that loses this line loses the new temporary's name with it. Nor is
  // its failure the write's: cut off, the line leaves the temporary unnamed, which stays then.
  putRecord(at->second, fmt::format("I {} {} {}\n", static_cast<unsigned long long>(device),
                                    static_cast<unsigned long long>(inode),
                                    WriteJournalRecord::escaped(journalNameOf(temporary))));
}

void WriteJournal::temporaryDone(const std::string& temporary) {
  const std::lock_guard lock(journalMutex());
  entryDone(journalFolderOf(temporary));
}

int WriteJournal::openCommit() {
  const std::lock_guard lock(journalMutex());
  static int next = 0;
  commits()[next];
  return next++;
}

void WriteJournal::recordBackup(int commit, const std::string& file, const std::string& backup, dev_t device,
                                ino_t inode, const std::string& temporary) {
  const std::lock_guard lock(journalMutex());
  const std::string made = newContentFields(temporary);
  if (OpenJournal* journal = commitJournal(commit, journalFolderOf(file)))
    appendRecord(*journal, fmt::format("B {} {} {} {} {} {}", commit, static_cast<unsigned long long>(device),
                                       static_cast<unsigned long long>(inode),
                                       WriteJournalRecord::escaped(journalNameOf(backup)),
                                       WriteJournalRecord::escaped(journalNameOf(file)), made));
}

void WriteJournal::recordNew(int commit, const std::string& file, const std::string& temporary) {
  const std::lock_guard lock(journalMutex());
  const std::string made = newContentFields(temporary);
  if (OpenJournal* journal = commitJournal(commit, journalFolderOf(file)))
    appendRecord(*journal, fmt::format("N {} {} {} {}", commit, WriteJournalRecord::escaped(journalNameOf(file)),
                                       WriteJournalRecord::escaped(journalNameOf(temporary)), made));
}

void WriteJournal::flushCommit(int commit) {
  const std::lock_guard lock(journalMutex());
  const auto at = commits().find(commit);
  if (at == commits().end())
    return;
  // The renames reach the disk before the commit point does: after a power cut a journal never
  // says "committed" over a folder that still holds the earlier names.
  for (const std::string& folder : at->second.folders)
    if (!syncFolder(folder))
      throw std::runtime_error(fmt::format("cannot flush the folder '{}' to disk ({})", folder, std::strerror(errno)));
}

void WriteJournal::recordCommitted(int commit) {
  const std::lock_guard lock(journalMutex());
  const auto at = commits().find(commit);
  if (at == commits().end())
    return;
  for (const std::string& folder : at->second.folders)
    if (OpenJournal* journal = journalIn(folder))
      appendRecord(*journal, fmt::format("C {}", commit));
}

void WriteJournal::closeCommit(int commit) {
  const std::lock_guard lock(journalMutex());
  const auto at = commits().find(commit);
  if (at == commits().end())
    return;
  for (const std::string& folder : at->second.folders) {
    const auto journal = openJournals().find(folder);
    if (journal != openJournals().end() && journal->second.owner == ::getpid()) {
      putRecord(journal->second, fmt::format("X {}\n", commit));
      releaseSetAfterCommit(journal->second);
    }
    entryDone(folder);
  }
  commits().erase(at);
}

void WriteJournal::recoverFolder(const std::string& folderPath, Purpose purpose) {
  recoverResolvedFolder(journalFolderOf(folderPath + "/x"), purpose);
}

void WriteJournal::recoverBeside(const std::string& path, Purpose purpose) {
  // recoverFolder resolves the folder as the journals are keyed.
  const fs::path folder = fs::path(path).parent_path();
  recoverFolder(folder.empty() ? "." : folder.string(), purpose);
}

std::optional<std::string> WriteJournal::doubtAbout(const std::string& file) {
  const std::string folder = journalFolderOf(file);
  const std::string path = folder + "/" + journalNameOf(file);
  const std::lock_guard lock(recoveryMutex());
  const auto at = doubtsByFolder().find(folder);
  if (at == doubtsByFolder().end())
    return std::nullopt;
  for (const Doubt& doubt : at->second) {
    struct stat st {};
    if (doubt.file != path || ::lstat(path.c_str(), &st) != 0)
      continue;
    const bool changedSince = st.st_mtim.tv_sec > doubt.journalChanged.tv_sec ||
                              (st.st_mtim.tv_sec == doubt.journalChanged.tv_sec &&
                               st.st_mtim.tv_nsec > doubt.journalChanged.tv_nsec);
    if (!changedSince)
      return doubt.message;
  }
  return std::nullopt;
}

WriteJournal::SetHold WriteJournal::holdSetBeside(const std::string& file) {
  const std::string folder = journalFolderOf(file);
  const Clock::time_point deadline = setWaitDeadline();
  SetHold hold;
  for (int attempt = 0;;) {
    recoverResolvedFolder(folder, Purpose::Reading);
    const HoldTry result = holdSetsOnce(folder, hold.m_journals);
    if (result == HoldTry::Held)
      break;
    closeAll(hold.m_journals);
    if (result == HoldTry::EndedRun) {
      const std::lock_guard lock(recoveryMutex());
      foldersSeen().erase(folder);  // the next look acts on it
    }
    if (!pauseBeforeNextTry(deadline, attempt))
      throw std::runtime_error(fmt::format(
          "the files beside it in '{}' are being replaced by a run, or put back after a killed one, and were not "
          "whole within {} seconds; it is not read as they are",
          folder, NumberText::forPerson(std::chrono::duration<double>(setWait().bound).count())));
  }
  hold.m_folder = folder;
  const std::lock_guard lock(recoveryMutex());
  ++heldFolders()[folder];
  return hold;
}

void WriteJournal::SetHold::release() {
  closeAll(m_journals);
  if (m_folder.empty())
    return;
  const std::lock_guard lock(recoveryMutex());
  if (const auto at = heldFolders().find(m_folder); at != heldFolders().end() && --at->second == 0)
    heldFolders().erase(at);
  m_folder.clear();
}

WriteJournal::SetHold::~SetHold() { release(); }

WriteJournal::SetHold::SetHold(SetHold&& other) noexcept
    : m_folder(std::exchange(other.m_folder, {})), m_journals(std::exchange(other.m_journals, {})) {}

WriteJournal::SetHold& WriteJournal::SetHold::operator=(SetHold&& other) noexcept {
  if (this != &other) {
    release();
    m_folder = std::exchange(other.m_folder, {});
    m_journals = std::exchange(other.m_journals, {});
  }
  return *this;
}

void WriteJournal::setWaitForTesting(std::chrono::milliseconds bound, std::function<void()> waiting) {
  setWait().bound = bound.count() > 0 ? bound : std::chrono::milliseconds(10000);
  setWait().waiting = std::move(waiting);
}

void WriteJournal::setRecoveryForTesting(std::function<void(const std::string& journal)> acting) {
  setWait().recovering = std::move(acting);
}

}  // namespace Velkaron
