#include "sdk/core/write/FileReplacement.h"

#include "sdk/core/write/InterruptCleanup.h"
#include "sdk/core/write/WriteJournal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace Velkaron {

namespace {

FileReplacement::Rename& renameSeam() {
  static FileReplacement::Rename rename;
  return rename;
}

FileReplacement::Release& releaseSeam() {
  static FileReplacement::Release release;
  return release;
}

int renameOver(const std::string& temporary, const std::string& file) {
  if (const FileReplacement::Rename& seam = renameSeam())
    return seam(temporary, file);
  return ::rename(temporary.c_str(), file.c_str());
}

/// The second name under which the content of `file` is kept while a commit replaces it; ""
/// when there is no such file (a new one: putting it back means removing it). A name some file
/// has already is passed over: that file is someone else's.
std::string backupNameFor(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT)
    return "";
  static std::atomic<unsigned> counter{0};
  for (;;) {
    std::string backup = fmt::format("{}.tmp-{}-old{}", file, ::getpid(), counter++);
    if (::lstat(backup.c_str(), &st) != 0 && errno == ENOENT)
      return backup;
  }
}

/// Whether link() failed because the file system makes no hard links here, where moving the
/// file aside keeps its content as well; never for a name that exists (EEXIST).
bool hardLinksRefused(int error) {
  return error == EPERM || error == EXDEV || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK ||
         error == ENOSYS;
}

/// Keeps the content of `file` under `backup`. A hard link keeps the file in place meanwhile;
/// where the file system has none, the file is moved aside.
void keepEarlierContent(const std::string& file, const std::string& backup) {
  if (::link(file.c_str(), backup.c_str()) == 0)
    return;
  if (!hardLinksRefused(errno) || ::rename(file.c_str(), backup.c_str()) != 0)
    throw std::runtime_error(fmt::format("cannot keep its earlier content to put back ({})", std::strerror(errno)));
}

struct KeptIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

KeptIdentity keptIdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw std::runtime_error(fmt::format("cannot replace it ({})", std::strerror(errno)));
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace

struct FileReplacement::Step {
  std::string backup;  // the earlier content, once kept; "" for a new file
  bool replaced = false;
  int undoTicket = -1;
};

FileReplacement::FileReplacement() = default;

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::add(File file) { m_files.push_back(std::move(file)); }

void FileReplacement::commit() {
  // One file is replaced by one rename: it has no earlier step to put back.
  const bool several = m_files.size() > 1;
  const int commit = several ? InterruptCleanup::openCommit() : -1;
  const int journalCommit = several ? WriteJournal::openCommit() : -1;
  std::vector<Step> steps(m_files.size());
  for (size_t i = 0; i < m_files.size(); ++i) {
    try {
      replace(m_files[i], steps[i], commit, journalCommit);
    } catch (const std::runtime_error& e) {
      std::string message = fmt::format("cannot write '{}': {}", m_files[i].target, e.what());
      std::vector<std::string> notPutBack;
      putBack(steps, i + 1, notPutBack);
      discard();
      InterruptCleanup::forget(commit);
      // Put back by this process (or said where the earlier content is): the journal's next
      // reader leaves it.
      WriteJournal::closeCommit(journalCommit);
      if (!notPutBack.empty())
        message += fmt::format("; the files replaced before it could not all be put back: {}",
                               fmt::join(notPutBack, ", "));
      throw std::runtime_error(message);
    }
  }
  // The commit point: from here an interrupt keeps every file new, whatever is let go yet; the
  // journal says so after it (a process killed before has its commit put back by the next).
  InterruptCleanup::markCommitted(commit);
  if (several) {
    try {
      WriteJournal::recordCommitted(journalCommit);
    } catch (const std::runtime_error&) {
      // Every file is new already; only a kill before the backups go would have them put back.
    }
  }
  for (const File& file : m_files)
    InterruptCleanup::noteReplaced(file.file);
  for (size_t i = 0; i < m_files.size(); ++i) {
    if (const Release& seam = releaseSeam())
      seam(m_files[i].file);
    InterruptCleanup::forget(m_files[i].interruptTicket);
    // The backup goes before its undo registration: an interrupt in between would leave it.
    if (!steps[i].backup.empty())
      ::unlink(steps[i].backup.c_str());
    InterruptCleanup::forget(steps[i].undoTicket);
    WriteJournal::temporaryDone(m_files[i].temporary);
  }
  InterruptCleanup::forget(commit);
  WriteJournal::closeCommit(journalCommit);
  m_files.clear();
}

void FileReplacement::replace(const File& file, Step& step, int commit, int journalCommit) {
  if (commit >= 0) {
    // What a kill or an interrupt undoes is recorded before the step it undoes, with the file
    // the undo may touch: the file now (the backup will be a second name of it), or, for a file
    // that had none, the temporary that will be renamed onto it.
    const std::string backup = backupNameFor(file.file);
    const KeptIdentity identity = keptIdentityOf(backup.empty() ? file.temporary : file.file);
    if (backup.empty())
      WriteJournal::recordNew(journalCommit, file.file, file.temporary);
    else
      WriteJournal::recordBackup(journalCommit, file.file, backup, static_cast<dev_t>(identity.device),
                                 static_cast<ino_t>(identity.inode), file.temporary);
    step.undoTicket = InterruptCleanup::undoOnInterrupt(commit, backup, file.file, identity.device, identity.inode);
    if (!backup.empty()) {
      keepEarlierContent(file.file, backup);
      step.backup = backup;
    }
  }
  int result = 0;
  int error = 0;
  InterruptCleanup::runStep(commit, [&] {
    result = renameOver(file.temporary, file.file);
    error = errno;
  });
  if (result != 0)
    throw std::runtime_error(fmt::format("cannot replace it ({})", std::strerror(error)));
  step.replaced = true;
}

void FileReplacement::putBack(std::vector<Step>& steps, size_t count, std::vector<std::string>& notPutBack) const {
  for (size_t i = count; i-- > 0;) {
    const File& file = m_files[i];
    Step& step = steps[i];
    if (!step.backup.empty()) {
      // A hard link of an unreplaced file is the file itself: rename leaves both names then.
      if (::rename(step.backup.c_str(), file.file.c_str()) == 0)
        ::unlink(step.backup.c_str());
      else
        notPutBack.push_back(fmt::format("'{}' (its earlier content is in '{}')", file.target, step.backup));
    } else if (step.replaced && ::unlink(file.file.c_str()) != 0) {
      notPutBack.push_back(fmt::format("'{}' (it was new)", file.target));
    }
    InterruptCleanup::forget(step.undoTicket);
  }
}

void FileReplacement::discard() {
  for (const File& file : m_files) {
    ::unlink(file.temporary.c_str());
    InterruptCleanup::forget(file.interruptTicket);
    WriteJournal::temporaryDone(file.temporary);
  }
  m_files.clear();
}

void FileReplacement::setRenameForTesting(Rename rename) { renameSeam() = std::move(rename); }

void FileReplacement::setReleaseForTesting(Release release) { releaseSeam() = std::move(release); }

}  // namespace Velkaron
