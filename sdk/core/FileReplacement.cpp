#include "sdk/core/FileReplacement.h"

#include "sdk/core/InterruptCleanup.h"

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
/// when there is no such file (a new one: putting it back means removing it).
std::string backupNameFor(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT)
    return "";
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}.tmp-{}-old{}", file, ::getpid(), counter++);
}

/// Keeps the content of `file` under `backup`. A hard link keeps the file in place meanwhile;
/// where the file system has none, the file is moved aside.
void keepEarlierContent(const std::string& file, const std::string& backup) {
  if (::link(file.c_str(), backup.c_str()) != 0 && ::rename(file.c_str(), backup.c_str()) != 0)
    throw std::runtime_error(fmt::format("cannot keep its earlier content to put back ({})", std::strerror(errno)));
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
  const int commit = m_files.size() > 1 ? InterruptCleanup::openCommit() : -1;
  std::vector<Step> steps(m_files.size());
  for (size_t i = 0; i < m_files.size(); ++i) {
    try {
      replace(m_files[i], steps[i], commit);
    } catch (const std::runtime_error& e) {
      std::string message = fmt::format("cannot write '{}': {}", m_files[i].target, e.what());
      std::vector<std::string> notPutBack;
      putBack(steps, i + 1, notPutBack);
      discard();
      InterruptCleanup::forget(commit);
      if (!notPutBack.empty())
        message += fmt::format("; the files replaced before it could not all be put back: {}",
                               fmt::join(notPutBack, ", "));
      throw std::runtime_error(message);
    }
  }
  // The commit point: from here an interrupt keeps every file new, whatever is let go yet.
  InterruptCleanup::markCommitted(commit);
  for (size_t i = 0; i < m_files.size(); ++i) {
    if (const Release& seam = releaseSeam())
      seam(m_files[i].file);
    InterruptCleanup::forget(m_files[i].interruptTicket);
    InterruptCleanup::forget(steps[i].undoTicket);
    if (!steps[i].backup.empty())
      ::unlink(steps[i].backup.c_str());
  }
  InterruptCleanup::forget(commit);
  m_files.clear();
}

void FileReplacement::replace(const File& file, Step& step, int commit) {
  if (commit >= 0) {
    // What an interrupt undoes is registered before the step it undoes.
    const std::string backup = backupNameFor(file.file);
    step.undoTicket = InterruptCleanup::undoOnInterrupt(commit, backup, file.file);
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
  }
  m_files.clear();
}

void FileReplacement::setRenameForTesting(Rename rename) { renameSeam() = std::move(rename); }

void FileReplacement::setReleaseForTesting(Release release) { releaseSeam() = std::move(release); }

}  // namespace Velkaron
