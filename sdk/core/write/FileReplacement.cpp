#include "sdk/core/write/FileReplacement.h"

#include "sdk/core/write/CommitRecord.h"
#include "sdk/core/write/InterruptCleanup.h"
#include "sdk/core/write/TemporaryName.h"
#include "sdk/core/write/WriteJournal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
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

/// Whether link() failed because the file system makes no hard links here, where moving the
/// file aside keeps its content as well; never for a name that exists (EEXIST).
bool hardLinksRefused(int error) {
  return error == EPERM || error == EXDEV || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK ||
         error == ENOSYS;
}

/// A name no file has beside `file`, under which a commit keeps its earlier content (a name some
/// file has already is someone else's, and passed over). Throws, naming the name and why, where no
/// name can be made there (a folder that cannot be searched, a path longer than the system takes):
/// a bounded number of names is tried, and a look that fails ends the search at once.
std::string keptContentNameFor(const std::string& file) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryName::keptContent(file, counter++);
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0)
      continue;
    if (errno == ENOENT)
      return name;
    throw std::runtime_error(
        fmt::format("cannot keep its earlier content under the name '{}' ({})", name, std::strerror(errno)));
  }
  throw std::runtime_error("cannot keep its earlier content: every name tried beside it is taken");
}

/// The earlier content of a file a commit replaces, opened as the step begins (O_PATH: no right
/// to read it is needed), so that the content kept aside is the very one the step records,
/// whatever the name holds by the time it is kept. None for a file that is not there: it is new.
class EarlierContent {
public:
  explicit EarlierContent(const std::string& file) {
    m_fd = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if ((m_fd < 0 && errno != ENOENT) || (m_fd >= 0 && ::fstat(m_fd, &m_identity) != 0))
      throw std::runtime_error(fmt::format("cannot look at it ({})", std::strerror(errno)));
  }
  ~EarlierContent() {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  EarlierContent(const EarlierContent&) = delete;
  EarlierContent& operator=(const EarlierContent&) = delete;

  bool exists() const { return m_fd >= 0; }
  dev_t device() const { return m_identity.st_dev; }
  ino_t inode() const { return m_identity.st_ino; }

  /// Keeps the content under `name`, beside `file`: a hard link of the opened file, which leaves
  /// `file` in place meanwhile. Where the file system makes no hard link, `file` is moved aside,
  /// only while it is still this content.
  void keepAs(const std::string& name, const std::string& file) const {
    const int linkError = TemporaryName::giveName(m_fd, name);
    if (linkError == 0)
      return;
    if (!hardLinksRefused(linkError))
      throw std::runtime_error(fmt::format("cannot keep its earlier content to put back ({})", std::strerror(linkError)));
    struct stat now {};
    if (::lstat(file.c_str(), &now) != 0 || now.st_dev != device() || now.st_ino != inode())
      throw std::runtime_error("cannot keep its earlier content to put back: another file took its name meanwhile");
    if (::rename(file.c_str(), name.c_str()) != 0)
      throw std::runtime_error(fmt::format("cannot keep its earlier content to put back ({})", std::strerror(errno)));
  }

private:
  int m_fd = -1;
  struct stat m_identity {};
};

}  // namespace

struct FileReplacement::Step {
  bool kept = false;  // its earlier content is kept under the record's backup name
  bool replaced = false;
};

FileReplacement::FileReplacement() = default;

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::add(File file) { m_files.push_back(std::move(file)); }

void FileReplacement::commit() {
  std::vector<std::string> keptNames;
  try {
    prepare(keptNames);
  } catch (const std::runtime_error&) {
    discard();
    throw;
  }
  // One file is replaced by one rename: it has no earlier step to put back, and no record.
  std::optional<CommitRecord> record;
  if (m_files.size() > 1)
    record.emplace();
  std::vector<Step> steps(m_files.size());
  for (size_t i = 0; i < m_files.size(); ++i) {
    try {
      replace(m_files[i], keptNames[i], steps[i], record ? &*record : nullptr);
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
  // is let go yet. (A single file was noted as it was renamed.)
  if (record) {
    record->setCommitPoint();
    for (const File& file : m_files)
      InterruptCleanup::noteReplaced(file.file);
  }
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

void FileReplacement::prepare(std::vector<std::string>& keptNames) {
  // What runs killed outright left half replaced in these folders is put back first (each folder
  // looked at once): replaced over, a killed run's set would look changed since the kill, and
  // the earlier content that run kept would stay for good.
  std::set<std::string> folders;
  for (const File& file : m_files) {
    const std::string folder = std::filesystem::path(file.file).parent_path().string();
    try {
      if (folders.insert(folder).second)
        WriteJournal::recoverFolder(folder.empty() ? "." : folder, WriteJournal::Purpose::Committing);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("cannot write '{}': {}", file.target, e.what()));
    }
  }
  // A file to remove that is gone already has nothing to remove and nothing to put back.
  std::erase_if(m_files, [](const File& file) { return file.isRemoval() && !exists(file.file); });
  // The name each kept earlier content takes is found before the first rename: a name that
  // cannot be made fails the commit with nothing replaced.
  keptNames.assign(m_files.size(), "");
  for (size_t i = 0; i < m_files.size() && m_files.size() > 1; ++i) {
    try {
      if (EarlierContent(m_files[i].file).exists())
        keptNames[i] = keptContentNameFor(m_files[i].file);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("cannot write '{}': {}", m_files[i].target, e.what()));
    }
  }
}

void FileReplacement::replace(const File& file, const std::string& keptName, Step& step, CommitRecord* record) {
  const char* what = file.isRemoval() ? "remove" : "replace";
  if (!record) {
    // An interrupt meanwhile is handled after the step: it names the file new once it is.
    int error = 0;
    InterruptCleanup::runHeld([&] {
      if (takeStep(file) != 0)
        error = errno;
      else
        InterruptCleanup::noteReplaced(file.file);
    });
    if (error != 0)
      throw std::runtime_error(fmt::format("cannot {} it ({})", what, std::strerror(error)));
    step.replaced = true;
    return;
  }
  // What a kill or an interrupt undoes is recorded before the step it undoes, and the content
  // kept aside is the very one recorded, whatever another program does with the name meanwhile:
  // the next program can always prove it the run's and remove it. A file made since the names
  // were found gets its kept content's name now.
  const EarlierContent earlier(file.file);
  if (earlier.exists()) {
    const std::string backup = keptName.empty() ? keptContentNameFor(file.file) : keptName;
    record->recordKeptContent(file.file, backup, file.temporary, earlier.device(), earlier.inode());
    earlier.keepAs(backup, file.file);
    step.kept = true;
  } else if (file.isRemoval()) {
    throw std::runtime_error("cannot remove it (another program removed it while this commit ran)");
  } else {
    record->recordNewFile(file.file, file.temporary);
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
