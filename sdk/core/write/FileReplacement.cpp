#include "sdk/core/write/FileReplacement.h"

#include "sdk/core/write/CommitRecord.h"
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
#include <optional>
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

/// The step that puts `file` in its new state: its temporary renamed over it, or, for a
/// removal, its name removed (already gone when its earlier content had to be moved aside).
int takeStep(const FileReplacement::File& file) {
  if (!file.isRemoval())
    return renameOver(file.temporary, file.file);
  return ::unlink(file.file.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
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

}  // namespace

struct FileReplacement::Step {
  bool kept = false;  // its earlier content is kept under the record's backup name
  bool replaced = false;
};

FileReplacement::FileReplacement() = default;

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::add(File file) { m_files.push_back(std::move(file)); }

void FileReplacement::commit() {
  // A file to remove that is gone already has nothing to remove and nothing to put back.
  std::erase_if(m_files, [](const File& file) { return file.isRemoval() && !exists(file.file); });
  // One file is replaced by one rename: it has no earlier step to put back, and no record.
  std::optional<CommitRecord> record;
  if (m_files.size() > 1)
    record.emplace();
  std::vector<Step> steps(m_files.size());
  for (size_t i = 0; i < m_files.size(); ++i) {
    try {
      replace(m_files[i], steps[i], record ? &*record : nullptr);
    } catch (const std::runtime_error& e) {
      std::string message = fmt::format("cannot write '{}': {}", m_files[i].target, e.what());
      std::vector<std::string> notPutBack;
      if (record)
        putBack(*record, steps, notPutBack);
      discard();
      // Put back by this process (or said where the earlier content is): the journal's next
      // reader leaves it.
      if (record)
        record->close();
      if (!notPutBack.empty())
        message += fmt::format("; the files replaced before it could not all be put back: {}",
                               fmt::join(notPutBack, ", "));
      throw std::runtime_error(message);
    }
  }
  // The commit point: from here an interrupt and the journal both keep every file new, whatever
  // is let go yet.
  if (record)
    record->setCommitPoint();
  for (const File& file : m_files)
    InterruptCleanup::noteReplaced(file.file);
  for (size_t i = 0; i < m_files.size(); ++i) {
    if (const Release& seam = releaseSeam())
      seam(m_files[i].file);
    InterruptCleanup::forget(m_files[i].interruptTicket);
    if (record) {
      // The backup goes before its undo registration: an interrupt in between would leave it.
      if (steps[i].kept)
        record->removeBackup(i);
      record->forgetStep(i);
    }
    if (!m_files[i].isRemoval())
      WriteJournal::temporaryDone(m_files[i].temporary);
  }
  if (record)
    record->close();
  m_files.clear();
}

void FileReplacement::replace(const File& file, Step& step, CommitRecord* record) {
  const char* what = file.isRemoval() ? "remove" : "replace";
  if (!record) {
    if (takeStep(file) != 0)
      throw std::runtime_error(fmt::format("cannot {} it ({})", what, std::strerror(errno)));
    step.replaced = true;
    return;
  }
  // What a kill or an interrupt undoes is recorded before the step it undoes.
  const std::string backup = backupNameFor(file.file);
  if (file.isRemoval() && backup.empty())
    throw std::runtime_error("cannot remove it (another program removed it while this commit ran)");
  record->recordStep(file.file, backup, file.temporary);
  if (!backup.empty()) {
    keepEarlierContent(file.file, backup);
    step.kept = true;
  }
  int result = 0;
  int error = 0;
  record->runStep([&] {
    result = takeStep(file);
    error = errno;
  });
  if (result != 0)
    throw std::runtime_error(fmt::format("cannot {} it ({})", what, std::strerror(error)));
  step.replaced = true;
}

void FileReplacement::putBack(CommitRecord& record, const std::vector<Step>& steps,
                              std::vector<std::string>& notPutBack) const {
  // The steps recorded: those taken, and the one that failed.
  for (size_t i = record.steps().size(); i-- > 0;) {
    const File& file = m_files[i];
    const std::string& backup = record.steps()[i].backup;
    if (steps[i].kept) {
      // A hard link of an unreplaced file is the file itself: rename leaves both names then.
      if (::rename(backup.c_str(), file.file.c_str()) == 0)
        ::unlink(backup.c_str());
      else
        notPutBack.push_back(fmt::format("'{}' (its earlier content is in '{}')", file.target, backup));
    } else if (backup.empty() && steps[i].replaced && ::unlink(file.file.c_str()) != 0) {
      notPutBack.push_back(fmt::format("'{}' (it was new)", file.target));
    }
    record.forgetStep(i);
  }
}

void FileReplacement::discard() {
  for (const File& file : m_files) {
    if (file.isRemoval())
      continue;  // no temporary: the file stays as it is
    ::unlink(file.temporary.c_str());
    InterruptCleanup::forget(file.interruptTicket);
    WriteJournal::temporaryDone(file.temporary);
  }
  m_files.clear();
}

void FileReplacement::setRenameForTesting(Rename rename) { renameSeam() = std::move(rename); }

void FileReplacement::setReleaseForTesting(Release release) { releaseSeam() = std::move(release); }

}  // namespace Velkaron
