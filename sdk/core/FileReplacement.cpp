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

int renameOver(const std::string& temporary, const std::string& file) {
  if (const FileReplacement::Rename& seam = renameSeam())
    return seam(temporary, file);
  return ::rename(temporary.c_str(), file.c_str());
}

/// Keeps the content of `file` under a second name beside it and returns that name; "" when
/// there is no such file (a new one: putting it back means removing it). A hard link keeps the
/// file in place meanwhile; where the file system has none, the file is moved aside.
std::string keepEarlierContent(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT)
    return "";
  static std::atomic<unsigned> counter{0};
  const std::string backup = fmt::format("{}.tmp-{}-old{}", file, ::getpid(), counter++);
  if (::link(file.c_str(), backup.c_str()) == 0 || ::rename(file.c_str(), backup.c_str()) == 0)
    return backup;
  throw std::runtime_error(fmt::format("cannot keep its earlier content to put back ({})", std::strerror(errno)));
}

}  // namespace

struct FileReplacement::Step {
  std::string backup;  // the earlier content, "" for a new file
  bool replaced = false;
  int backupTicket = -1;
  int newFileTicket = -1;
};

FileReplacement::FileReplacement() = default;

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::add(File file) { m_files.push_back(std::move(file)); }

void FileReplacement::commit() {
  // One file is replaced by one rename: it has no earlier step to put back.
  const bool keepBackups = m_files.size() > 1;
  std::vector<Step> steps(m_files.size());
  for (size_t i = 0; i < m_files.size(); ++i) {
    const File& file = m_files[i];
    Step& step = steps[i];
    try {
      if (keepBackups) {
        step.backup = keepEarlierContent(file.file);
        if (!step.backup.empty())
          step.backupTicket = InterruptCleanup::restoreOnInterrupt(step.backup, file.file);
      }
      if (renameOver(file.temporary, file.file) != 0)
        throw std::runtime_error(fmt::format("cannot replace it ({})", std::strerror(errno)));
      step.replaced = true;
      if (keepBackups && step.backup.empty())
        step.newFileTicket = InterruptCleanup::removeOnInterrupt(file.file);
    } catch (const std::runtime_error& e) {
      std::string message = fmt::format("cannot write '{}': {}", file.target, e.what());
      std::vector<std::string> notPutBack;
      putBack(steps, i + 1, notPutBack);
      discard();
      if (!notPutBack.empty())
        message += fmt::format("; the files replaced before it could not all be put back: {}",
                               fmt::join(notPutBack, ", "));
      throw std::runtime_error(message);
    }
  }
  for (size_t i = 0; i < m_files.size(); ++i) {
    InterruptCleanup::forget(m_files[i].interruptTicket);
    InterruptCleanup::forget(steps[i].backupTicket);
    InterruptCleanup::forget(steps[i].newFileTicket);
    if (!steps[i].backup.empty())
      ::unlink(steps[i].backup.c_str());
  }
  m_files.clear();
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
    InterruptCleanup::forget(step.backupTicket);
    InterruptCleanup::forget(step.newFileTicket);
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

}  // namespace Velkaron
