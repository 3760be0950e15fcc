#include "sdk/core/write/CommitRecord.h"

#include "sdk/core/write/InterruptCleanup.h"
#include "sdk/core/write/WriteJournal.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace Velkaron {

namespace {

std::function<void()>& commitPointSeam() {
  static std::function<void()> reached;
  return reached;
}

struct StepIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

StepIdentity stepIdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw std::runtime_error(fmt::format("cannot replace it ({})", std::strerror(errno)));
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace

CommitRecord::CommitRecord()
    : m_interruptCommit(InterruptCleanup::openCommit()), m_journalCommit(WriteJournal::openCommit()) {}

void CommitRecord::recordKeptContent(const std::string& file, const std::string& backup, const std::string& temporary,
                                     unsigned long long device, unsigned long long inode) {
  // The journal first: a step the next program could not undo after a kill is not taken.
  WriteJournal::recordBackup(m_journalCommit, file, backup, static_cast<dev_t>(device), static_cast<ino_t>(inode),
                             temporary);
  addStep({file, backup, device, inode});
}

void CommitRecord::recordNewFile(const std::string& file, const std::string& temporary) {
  const StepIdentity identity = stepIdentityOf(temporary);
  WriteJournal::recordNew(m_journalCommit, file, temporary);
  addStep({file, "", identity.device, identity.inode});
}

void CommitRecord::addStep(Step step) {
  step.undoTicket =
      InterruptCleanup::undoOnInterrupt(m_interruptCommit, step.backup, step.file, step.device, step.inode);
  m_steps.push_back(std::move(step));
}

void CommitRecord::runStep(const std::function<void()>& rename) { InterruptCleanup::runStep(m_interruptCommit, rename); }

void CommitRecord::setCommitPoint() {
  // The renames reach the disk before the commit point does: after a power cut a journal never
  // says "committed" over a folder that still holds the earlier names. A folder that cannot be
  // flushed gets no "C": the interrupt's flag alone keeps the files new then.
  bool flushed = true;
  try {
    WriteJournal::flushCommit(m_journalCommit);
  } catch (const std::runtime_error&) {
    flushed = false;
  }
  if (const std::function<void()>& seam = commitPointSeam())
    seam();
  InterruptCleanup::commitPoint(m_interruptCommit, [&] {
    if (!flushed)
      return;
    try {
      WriteJournal::recordCommitted(m_journalCommit);
    } catch (const std::runtime_error&) {
      // Every file is new already; only a kill before the backups go would have them put back.
    }
  });
}

void CommitRecord::removeBackup(size_t index) const {
  const Step& step = m_steps.at(index);
  struct stat st {};
  if (!step.backup.empty() && ::lstat(step.backup.c_str(), &st) == 0 && st.st_dev == step.device &&
      st.st_ino == step.inode)
    ::unlink(step.backup.c_str());
}

void CommitRecord::forgetStep(size_t index) {
  InterruptCleanup::forget(std::exchange(m_steps.at(index).undoTicket, -1));
}

void CommitRecord::close() {
  if (std::exchange(m_closed, true))
    return;
  for (size_t i = 0; i < m_steps.size(); ++i)
    forgetStep(i);
  InterruptCleanup::forget(m_interruptCommit);
  WriteJournal::closeCommit(m_journalCommit);
}

void CommitRecord::setCommitPointForTesting(std::function<void()> reached) { commitPointSeam() = std::move(reached); }

}  // namespace Velkaron
