#include "sdk/core/WriteJournal.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/AtomicFileWriter.h"
#include "sdk/core/InterruptCleanup.h"
#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/OutputGate.h"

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
#include <vector>

namespace Velkaron {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader = "velkaron write journal 1\n";
/// A journal larger than this is no journal of ours.
constexpr off_t kMaxJournalBytes = off_t(64) << 20;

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

/// A name as one field of a line: bytes that would end the field or the line, and '%', as %XX.
std::string escapedName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || c == '%' || byte == 0x7f)
      out += fmt::format("%{:02X}", byte);
    else
      out += c;
  }
  return out;
}

/// The bytes of an escaped field; nullopt for a broken escape.
std::optional<std::string> decoded(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size() || !AsciiText::isHexDigit(field[i + 1]) || !AsciiText::isHexDigit(field[i + 2]))
      return std::nullopt;
    out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

/// The name in the journal's folder an escaped field gives; nullopt for one no journal writes
/// (a '/', "..", a broken escape).
std::optional<std::string> unescaped(const std::string& field) {
  std::optional<std::string> name = decoded(field);
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
    return std::nullopt;
  return name;
}

enum class Lock { Taken, Held, Unsupported };

bool lockIsHeld(int error) { return error == EAGAIN || error == EACCES || error == EWOULDBLOCK; }

/// Takes the advisory lock of a journal without waiting: an open file description lock, or
/// flock where the system has none (an old kernel, a file system without that lock service).
/// Both belong to the open file, not to a process number.
Lock takeLock(int fd, bool exclusive) {
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
    return Lock::Taken;
  if (lockIsHeld(errno))
    return Lock::Held;
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
    return Lock::Taken;
  return lockIsHeld(errno) ? Lock::Held : Lock::Unsupported;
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

void appendRecord(const OpenJournal& journal, const std::string& line) {
  if (const int error = writeRecord(journal.fd, line + "\n"); error != 0 || ::fdatasync(journal.fd) != 0)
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
int writeHeader(int fd) {
  if (const int error = writeRecord(fd, kHeader); error != 0)
    return error;
  return ::fdatasync(fd) == 0 ? 0 : errno;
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
    const Lock taken = takeLock(fd, true);
    if (taken != Lock::Taken) {
      ::unlink(path.c_str());
      ::close(fd);
      if (taken == Lock::Held)
        continue;
      return withoutJournal(folder);
    }
    struct stat made {};
    if (const int error = writeHeader(fd); error != 0 || ::fstat(fd, &made) != 0) {
      const int reason = error != 0 ? error : errno;
      ::unlink(path.c_str());
      ::close(fd);
      throw std::runtime_error(OutputGate::temporaryProblem(path, reason));
    }
    syncFolder(folder);
    return remember(folder, {path, fd, ::getpid(), 0, InterruptCleanup::removeRecordOnInterrupt(path, made.st_dev, made.st_ino)});
  }
  throw std::runtime_error(fmt::format("cannot make its record beside it in '{}'", folder));
}

/// A journal made without a name: locked, its header on disk and known to the interrupt's
/// cleanup before it gets its name, so that a journal found in a folder always has its header,
/// and an interrupted process never leaves its journal.
OpenJournal* makeUnnamedJournal(const std::string& folder, int fd) {
  struct stat made {};
  const Lock taken = takeLock(fd, true);
  const int error = taken == Lock::Taken ? writeHeader(fd) : 0;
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
    const int named = AtomicFileWriter::giveName(fd, path);
    if (named == 0) {
      syncFolder(folder);
      return remember(folder, {path, fd, ::getpid(), 0, ticket});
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

/// How another journal names `journal`: its device and inode (a journal made again under the
/// name is another) and its path.
std::string journalReference(const OpenJournal& journal) {
  struct stat st {};
  if (::fstat(journal.fd, &st) != 0)
    throw std::runtime_error(fmt::format("cannot write its record '{}' ({})", journal.path, std::strerror(errno)));
  return fmt::format("{} {} {}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                     escapedName(journal.path));
}

/// A commit's journal in `folder`, joined to the commit with the journals of its other folders
/// named in each, so that whichever is met learns whether the commit reached its commit point.
OpenJournal* commitJournal(int commit, const std::string& folder) {
  OpenCommit& record = commits()[commit];
  OpenJournal* journal = journalIn(folder);
  if (!journal)
    return nullptr;
  for (const std::string& joined : record.folders)
    if (joined == folder)
      return journal;
  ++journal->openEntries;
  try {
    appendRecord(*journal, fmt::format("O {}", commit));
    for (const std::string& other : record.folders) {
      OpenJournal& peer = *journalIn(other);
      appendRecord(*journal, fmt::format("P {} {}", commit, journalReference(peer)));
      appendRecord(peer, fmt::format("P {} {}", commit, journalReference(*journal)));
    }
  } catch (const std::runtime_error&) {
    entryDone(folder);  // not joined: the commit's end does not let it go
    throw;
  }
  record.folders.push_back(folder);
  return journal;
}

// Recovery: what a journal of a dead process says, and putting its files back.

struct RecordedIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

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
/// <generation>"), for a put-back to know that file again.
std::string newContentFields(const std::string& temporary) {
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

/// The content a killed commit brought to a file.
struct NewContent {
  RecordedIdentity identity;
  std::string generation;
};

/// Whether `path` still holds exactly the content a killed commit brought: a file changed or
/// made again since is the user's.
bool holdsNewContent(const std::string& path, const NewContent& content) {
  return isFile(path, content.identity) && generationOf(path) == content.generation;
}

/// The journal of a commit's other folder, as a P record names it.
struct PeerJournal {
  std::string path;
  RecordedIdentity identity;
};

struct JournalRecord {
  struct Temporary {
    std::string name;
    std::optional<RecordedIdentity> identity;
  };
  struct Step {
    std::string file;
    std::string backup;  // "" for a file that was new
    RecordedIdentity kept;       // of the earlier content
    std::string temporary;  // of a new file
    NewContent made;        // what the commit renamed onto `file`
  };
  struct CommitRecord {
    std::vector<Step> steps;
    std::vector<PeerJournal> peers;
    bool committed = false;
    bool closed = false;
  };
  std::vector<Temporary> temporaries;
  std::map<std::string, size_t> temporaryAt;
  std::map<long long, CommitRecord> commits;
};

/// The fields of a line, split at each blank.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  for (size_t at = 0; at <= line.size();) {
    const size_t blank = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  return fields;
}

std::optional<RecordedIdentity> identityAt(const std::vector<std::string>& fields, size_t at) {
  const std::optional<unsigned long long> device = NumberText::parseUnsigned(fields[at]);
  const std::optional<unsigned long long> inode = NumberText::parseUnsigned(fields[at + 1]);
  if (!device || !inode)
    return std::nullopt;
  return RecordedIdentity{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
}

/// The record in `text`; nullopt when it is no journal of ours. A last line without its end
/// (a process killed while it wrote it) was never acted on and is left out.
std::optional<JournalRecord> parseJournal(const std::string& text) {
  if (text.rfind(kHeader, 0) != 0)
    return std::nullopt;
  JournalRecord record;
  size_t at = std::strlen(kHeader);
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::vector<std::string> fields = fieldsOf(text.substr(at, end - at));
    const std::string& kind = fields[0];
    // Each kind with its number of fields: T name; I device inode name; O, C, X commit;
    // P commit device inode journal; B commit device inode backup file device inode generation; N commit file
    // temporary device inode generation (the last three of B and N: what the commit brings).
    static const std::map<std::string, size_t> sizes = {{"T", 2}, {"I", 4}, {"O", 2}, {"C", 2}, {"X", 2},
                                                         {"P", 5}, {"B", 9}, {"N", 7}};
    const auto size = sizes.find(kind);
    if (size == sizes.end() || fields.size() != size->second)
      return std::nullopt;
    if (kind == "T" || kind == "I") {
      const std::optional<std::string> temporary = unescaped(fields.back());
      if (!temporary)
        return std::nullopt;
      if (kind == "T") {
        record.temporaryAt[*temporary] = record.temporaries.size();
        record.temporaries.push_back({*temporary, std::nullopt});
        continue;
      }
      const std::optional<RecordedIdentity> identity = identityAt(fields, 1);
      const auto named = record.temporaryAt.find(*temporary);
      if (!identity || named == record.temporaryAt.end())
        return std::nullopt;
      record.temporaries[named->second].identity = identity;
      continue;
    }
    const std::optional<long long> commit = NumberText::parseInteger(fields[1]);
    if (!commit)
      return std::nullopt;
    JournalRecord::CommitRecord& entry = record.commits[*commit];
    if (kind == "C") {
      entry.committed = true;
    } else if (kind == "X") {
      entry.closed = true;
    } else if (kind == "P") {
      const std::optional<RecordedIdentity> identity = identityAt(fields, 2);
      const std::optional<std::string> peer = decoded(fields[4]);
      if (!identity || !peer)
        return std::nullopt;
      entry.peers.push_back({*peer, *identity});
    } else if (kind == "B") {
      const std::optional<RecordedIdentity> kept = identityAt(fields, 2);
      const std::optional<std::string> backup = unescaped(fields[4]);
      const std::optional<std::string> file = unescaped(fields[5]);
      const std::optional<RecordedIdentity> made = identityAt(fields, 6);
      if (!kept || !backup || !file || !made)
        return std::nullopt;
      entry.steps.push_back({*file, *backup, *kept, "", {*made, fields[8]}});
    } else if (kind == "N") {
      const std::optional<std::string> file = unescaped(fields[2]);
      const std::optional<std::string> temporary = unescaped(fields[3]);
      const std::optional<RecordedIdentity> made = identityAt(fields, 4);
      if (!file || !temporary || !made)
        return std::nullopt;
      entry.steps.push_back({*file, "", {}, *temporary, {*made, fields[6]}});
    }
  }
  return record;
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

/// Whether `name` is a name the writers of process `pid` give beside `file`: a temporary
/// "<file>.tmp-<pid>-<n>" (`marker` "") or a kept earlier content "<file>.tmp-<pid>-old<n>"
/// (`marker` "old"). An empty `file` stands for any.
bool isNameOfProcess(const std::string& name, const std::string& file, const std::string& pid, const char* marker) {
  const std::string middle = ".tmp-" + pid + "-" + marker;
  const size_t at = file.empty() ? name.rfind(middle) : file.size();
  if (at == std::string::npos || at == 0 || name.size() < at + middle.size())
    return false;
  if (!file.empty() && name.compare(0, at, file) != 0)
    return false;
  return name.compare(at, middle.size(), middle) == 0 && allDigits(name.substr(at + middle.size()));
}

/// The first name in `record` that no writer of process `pid` would have made, "" when all are
/// such names: a journal naming any other file is not one of ours, whatever it says.
std::string foreignName(const JournalRecord& record, const std::string& pid) {
  for (const JournalRecord::Temporary& temporary : record.temporaries)
    if (!isNameOfProcess(temporary.name, "", pid, ""))
      return temporary.name;
  for (const auto& [id, commit] : record.commits)
    for (const JournalRecord::Step& step : commit.steps) {
      if (!step.backup.empty() && !isNameOfProcess(step.backup, step.file, pid, "old"))
        return step.backup;
      if (step.backup.empty() && !isNameOfProcess(step.temporary, step.file, pid, ""))
        return step.temporary;
    }
  return "";
}

std::optional<std::string> readJournal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxJournalBytes)
    return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return text;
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
  const std::optional<std::string> text = readJournal(fd);
  ::close(fd);
  const std::optional<JournalRecord> record = text ? parseJournal(*text) : std::nullopt;
  if (!record)
    return false;
  const auto at = record->commits.find(commit);
  return at != record->commits.end() && at->second.committed;
}

/// The open journal at `path` when its lock can be taken (its process has ended) and it is still
/// the file at `path`; -1 otherwise (a live process holds it, or it is gone).
int openDeadJournal(const std::string& path) {
  bool exclusive = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == EACCES) {
    exclusive = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }
  if (fd < 0)
    return -1;
  struct stat opened {};
  struct stat now {};
  if (takeLock(fd, exclusive) != Lock::Taken || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      ::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    ::close(fd);
    return -1;
  }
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
  if (takeLock(fd, true) == Lock::Taken) {
    const std::optional<std::string> text = readJournal(fd);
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

/// Puts back what the dead process's `record` in `folder` names; returns the line that says what
/// was done ("" for nothing the user would see). Throws, naming each file and where its earlier
/// content is, when a file cannot be put back.
std::string recoverJournal(const std::string& folder, const JournalRecord& record, WriteJournal::Purpose purpose,
                           bool& keepJournal) {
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
  std::set<long long> committedIds;
  std::map<std::string, RecordedIdentity> temporaries;
  for (const JournalRecord::Temporary& temporary : record.temporaries)
    if (temporary.identity)
      temporaries[temporary.name] = *temporary.identity;
  for (const auto& [id, commit] : record.commits) {
    if (commit.closed)
      continue;
    bool committed = commit.committed;
    for (const PeerJournal& peer : commit.peers)
      committed = committed || peerCommitted(peer, id);
    if (committed)
      committedIds.insert(id);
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
  // A reader changes nothing: a folder it may not change is read as it is, and the set is put
  // back by the next program that may.
  if (!failures.empty() && onlyDenied && purpose == WriteJournal::Purpose::Reading) {
    keepJournal = true;
    return fmt::format("a run killed while it replaced files in '{}' left them mixed, and they cannot be put back "
                       "from here: {}; they are read as they are",
                       folder, fmt::join(failures, ", "));
  }
  if (!failures.empty())
    throw std::runtime_error(fmt::format(
        "a run killed while it replaced files in '{}' left them mixed, and they could not be put back: {}", folder,
        fmt::join(failures, ", ")));
  for (const auto& [name, identity] : temporaries)
    if (isFile(at(name), identity) && ::unlink(at(name).c_str()) == 0)
      removed.push_back(at(name));
  keepJournal = false;
  for (const auto& [id, commit] : record.commits)
    if (committedIds.count(id))
      for (const PeerJournal& peer : commit.peers)
        keepJournal = !tellPeerCommitted(peer, id) || keepJournal;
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
  return fmt::format("{}", fmt::join(parts, "; "));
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

}  // namespace

void WriteJournal::recordTemporary(const std::string& temporary) {
  const std::lock_guard lock(journalMutex());
  const std::string folder = journalFolderOf(temporary);
  OpenJournal* journal = journalIn(folder);
  if (!journal)
    return;
  ++journal->openEntries;
  try {
    appendRecord(*journal, "T " + escapedName(journalNameOf(temporary)));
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
  const std::string name = escapedName(journalNameOf(temporary));
  try {
    // The identity, as the one written after a named temporary is made, is no condition of the
    // write (a full disk that takes the name and not the identity fails the file's own write):
    // a kill then leaves the temporary, as it would the named one.
    if (const int error = writeRecord(journal->fd, fmt::format("T {}\n", name)); error != 0)
      throw std::runtime_error(fmt::format("cannot write its record '{}' ({})", journal->path, std::strerror(error)));
    writeRecord(journal->fd, fmt::format("I {} {} {}\n", static_cast<unsigned long long>(device),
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
  // Not flushed: a power cut that loses this line loses the new temporary's name with it.
  writeRecord(at->second.fd, fmt::format("I {} {} {}\n", static_cast<unsigned long long>(device),
                                      static_cast<unsigned long long>(inode), escapedName(journalNameOf(temporary))));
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
                                       static_cast<unsigned long long>(inode), escapedName(journalNameOf(backup)),
                                       escapedName(journalNameOf(file)), made));
}

void WriteJournal::recordNew(int commit, const std::string& file, const std::string& temporary) {
  const std::lock_guard lock(journalMutex());
  const std::string made = newContentFields(temporary);
  if (OpenJournal* journal = commitJournal(commit, journalFolderOf(file)))
    appendRecord(*journal, fmt::format("N {} {} {} {}", commit, escapedName(journalNameOf(file)),
                                       escapedName(journalNameOf(temporary)), made));
}

void WriteJournal::recordCommitted(int commit) {
  const std::lock_guard lock(journalMutex());
  const auto at = commits().find(commit);
  if (at == commits().end())
    return;
  // The renames reach the disk before the commit point does: after a power cut a journal never
  // says "committed" over a folder that still holds the earlier names.
  for (const std::string& folder : at->second.folders)
    if (!syncFolder(folder))
      throw std::runtime_error(fmt::format("cannot flush the folder '{}' to disk ({})", folder, std::strerror(errno)));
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
    if (journal != openJournals().end() && journal->second.owner == ::getpid())
      writeRecord(journal->second.fd, fmt::format("X {}\n", commit));
    entryDone(folder);
  }
  commits().erase(at);
}

void WriteJournal::recoverFolder(const std::string& folderPath, Purpose purpose) {
  const std::string folder = journalFolderOf(folderPath + "/x");
  const std::lock_guard lock(recoveryMutex());
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return;
  const FolderState state{st.st_dev, st.st_ino, st.st_ctim};
  if (const auto seen = foldersSeen().find(folder); seen != foldersSeen().end() && seen->second == state &&
                                                     !(purpose == Purpose::Writing && seen->second.journalLeft))
    return;
  bool journalLeft = false;
  std::set<std::string> ours;
  {
    const std::lock_guard journalLock(journalMutex());
    for (const auto& [at, journal] : openJournals())
      if (journal.owner == ::getpid())
        ours.insert(journal.path);
  }
  for (const std::string& name : OutputGate::namesInFolder(folder, kNamePrefix)) {
    const std::string path = folder + "/" + name;
    if (ours.count(path))
      continue;
    const std::string pid = processOfJournal(name);
    if (pid.empty())
      continue;
    const int fd = openDeadJournal(path);
    if (fd < 0)
      continue;
    // Another user's journal is left to that user: it may name only what that user may touch.
    struct stat owner {};
    if (::fstat(fd, &owner) != 0 || owner.st_uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    const std::optional<std::string> text = readJournal(fd);
    const std::optional<JournalRecord> record = text ? parseJournal(*text) : std::nullopt;
    if (record) {
      if (const std::string foreign = foreignName(*record, pid); !foreign.empty()) {
        Log::warning("WriteJournal", fmt::format("the journal '{}' names '{}', which no run of ours makes: it is not "
                                                 "one of ours, and it and the files it names are left as they are",
                                                 path, folder + "/" + foreign));
        ::close(fd);
        continue;
      }
    }
    if (!record) {
      // Not one of ours, or one this program cannot read: left as it is, and said when it is ours.
      if (text && text->rfind(kHeader, 0) == 0)
        Log::warning("WriteJournal", fmt::format("the journal '{}' of a run that ended cannot be read; it and the "
                                                 "files it names are left as they are",
                                                 path));
      ::close(fd);
      continue;
    }
    bool keepJournal = false;
    try {
      if (const std::string line = recoverJournal(folder, *record, purpose, keepJournal); !line.empty())
        Log::warning("WriteJournal", line);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Kept while a journal of the same commit could not learn that it was committed: the next
    // look tells it again.
    if (!keepJournal)
      ::unlink(path.c_str());
    journalLeft = journalLeft || keepJournal;
    ::close(fd);
  }
  // A folder changed within the last two seconds may change again within its clock's tick
  // (a journal made just after this look would leave its time as it is): looked at again.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (::stat(folder.c_str(), &st) == 0 && st.st_ctim.tv_sec + 2 < now.tv_sec)
    foldersSeen()[folder] = {st.st_dev, st.st_ino, st.st_ctim, journalLeft};
  else
    foldersSeen().erase(folder);
}

void WriteJournal::recoverBeside(const std::string& path, Purpose purpose) {
  // recoverFolder resolves the folder as the journals are keyed.
  const fs::path folder = fs::path(path).parent_path();
  recoverFolder(folder.empty() ? "." : folder.string(), purpose);
}

}  // namespace Velkaron
