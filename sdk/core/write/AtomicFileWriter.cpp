#include "sdk/core/write/AtomicFileWriter.h"

#include "sdk/core/write/InterruptCleanup.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/write/TemporaryName.h"
#include "sdk/core/write/WriteJournal.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <streambuf>
#include <vector>

namespace Velkaron {

namespace {

std::runtime_error writeError(int error) {
  return std::runtime_error(fmt::format("writing failed ({})", std::strerror(error)));
}

}  // namespace

int AtomicFileWriter::writeAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, std::min<size_t>(count, size_t(1) << 30));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n < 0 ? errno : EIO;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return 0;
}

/// Collects small writes into large ones; remembers the first failure instead of throwing,
/// because std::ostream turns exceptions of its buffer into a bad state anyway.
class AtomicFileWriter::Buffer : public std::streambuf {
public:
  explicit Buffer(int fd) : m_fd(fd), m_bytes(size_t(1) << 16) { setp(m_bytes.data(), m_bytes.data() + m_bytes.size()); }

  int error() const { return m_error; }

protected:
  int_type overflow(int_type c) override {
    if (!drain())
      return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }
  // Seeking lets writers fill in a size after the data it counts (file blocks and sections)
  // instead of assembling the data in memory first.
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::out) || !drain())
      return pos_type(off_type(-1));
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    return at < 0 ? pos_type(off_type(-1)) : pos_type(off_type(at));
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (count < static_cast<std::streamsize>(m_bytes.size()))
      return std::streambuf::xsputn(data, count);
    // Large blocks go straight to the file instead of through the buffer.
    if (!drain() || !put(data, static_cast<size_t>(count)))
      return 0;
    return count;
  }

private:
  bool put(const char* data, size_t count) {
    if (m_error == 0)
      m_error = writeAll(m_fd, data, count);
    return m_error == 0;
  }
  bool drain() {
    const bool ok = put(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(m_bytes.data(), m_bytes.data() + m_bytes.size());
    return ok;
  }

  int m_fd;
  int m_error = 0;
  std::vector<char> m_bytes;
};

int AtomicFileWriter::openUnnamed(const std::string& folder, int access, unsigned mode) {
  return ::open(folder.empty() ? "." : folder.c_str(), access | O_TMPFILE | O_CLOEXEC, static_cast<mode_t>(mode));
}

bool AtomicFileWriter::unnamedRefused(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL;
}

AtomicFileWriter::AtomicFileWriter(std::string target) : m_target(std::move(target)) {
  OutputGate::admit(m_target);
  // A symbolic link stays: the file it names is replaced.
  m_file = OutputGate::fileBehindLinks(m_target);
  // What a process killed outright while it wrote beside the file left is put back first.
  WriteJournal::recoverBeside(m_file);
  struct stat existing {};
  const bool replacing = ::stat(m_file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  const std::string folder = std::filesystem::path(m_file).parent_path().string();
  const int unnamed = openUnnamed(folder, O_WRONLY, 0666);
  if (unnamed < 0 && !unnamedRefused(errno))
    throw std::runtime_error(OutputGate::temporaryProblem(m_target, errno));
  struct CloseUnlessNamed {
    const int& named;
    int fd;
    ~CloseUnlessNamed() {
      if (fd >= 0 && named != fd)
        ::close(fd);
    }
  } closeUnlessNamed{m_fd, unnamed};
  bool unnamedUsable = unnamed >= 0;
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
    m_temporary = TemporaryName::temporary(m_file, counter++);
    struct stat taken {};
    if (::lstat(m_temporary.c_str(), &taken) == 0)
      continue;  // a file of that name is someone else's: never touched
    if (unnamedUsable)
      unnamedUsable = nameTemporary(unnamed);
    if (!unnamedUsable)
      openTemporary();
  }
  if (m_fd < 0)
    throw std::runtime_error("cannot create a temporary file beside it");
  // A replaced file keeps its mode; a new one gets the mode the umask gives a plain new file.
  if (replacing)
    ::fchmod(m_fd, existing.st_mode & 07777);
}

bool AtomicFileWriter::nameTemporary(int unnamed) {
  struct stat made {};
  if (::fstat(unnamed, &made) != 0)
    throw std::runtime_error(OutputGate::temporaryProblem(m_target, errno));
  // Known to the interrupt's cleanup first, which then names the file as it was (from the making
  // of the folder's journal on), then by its identity to the journal and the cleanup before it
  // has a name: a process ended at any moment leaves no temporary they cannot prove its own.
  recordTemporary([&] { WriteJournal::recordTemporary(m_temporary, made.st_dev, made.st_ino); });
  int error = 0;
  InterruptCleanup::runHeld([&] {
    InterruptCleanup::made(m_interruptTicket, made.st_dev, made.st_ino);
    error = TemporaryName::giveName(unnamed, m_temporary);
  });
  if (error == 0) {
    m_fd = unnamed;
    return true;
  }
  InterruptCleanup::forget(m_interruptTicket);
  m_interruptTicket = -1;
  WriteJournal::temporaryDone(m_temporary);
  // No /proc and no right to link by descriptor: the file is made under its name instead.
  return error == EEXIST;
}

void AtomicFileWriter::openTemporary() {
  // Named in the interrupt's cleanup and in the journal before it exists; removed by either
  // only once it is known to be this file.
  recordTemporary([this] { WriteJournal::recordTemporary(m_temporary); });
  // An interrupt between making the file and naming its identity would find a registration it
  // cannot prove is this file, and leave it: it waits until the file is named.
  int error = 0;
  InterruptCleanup::runHeld([this, &error] {
    m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    error = errno;
    if (m_fd < 0)
      return;
    struct stat made {};
    ::fstat(m_fd, &made);
    WriteJournal::temporaryMade(m_temporary, made.st_dev, made.st_ino);
    InterruptCleanup::made(m_interruptTicket, made.st_dev, made.st_ino);
  });
  if (m_fd >= 0)
    return;
  InterruptCleanup::forget(m_interruptTicket);
  m_interruptTicket = -1;
  WriteJournal::temporaryDone(m_temporary);
  if (error != EEXIST)
    throw std::runtime_error(OutputGate::temporaryProblem(m_target, error));
}

void AtomicFileWriter::recordTemporary(const std::function<void()>& inJournal) {
  m_interruptTicket = InterruptCleanup::removeOnInterrupt(m_temporary, false, m_file);
  try {
    inJournal();
  } catch (const std::runtime_error&) {
    InterruptCleanup::forget(m_interruptTicket);
    m_interruptTicket = -1;
    throw;
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  m_stream.reset();
  m_buffer.reset();
  if (m_fd >= 0)
    ::close(m_fd);
  if (!m_committed && m_interruptTicket >= 0) {
    ::unlink(m_temporary.c_str());
    InterruptCleanup::forget(m_interruptTicket);
    WriteJournal::temporaryDone(m_temporary);
  }
}

void AtomicFileWriter::write(const void* data, size_t count) {
  if (m_fd < 0)
    throw std::logic_error("AtomicFileWriter: the file is already finished");
  flush();
  if (const int error = writeAll(m_fd, static_cast<const char*>(data), count); error != 0) {
    m_failed = true;
    throw writeError(error);
  }
}

std::ostream& AtomicFileWriter::stream() {
  if (m_fd < 0)
    throw std::logic_error("AtomicFileWriter: the file is already finished");
  if (!m_stream) {
    m_buffer = std::make_unique<Buffer>(m_fd);
    m_stream = std::make_unique<std::ostream>(m_buffer.get());
  }
  return *m_stream;
}

void AtomicFileWriter::flush() {
  if (!m_stream)
    return;
  m_stream->flush();
  if (m_buffer->error() != 0 || !*m_stream) {
    m_failed = true;
    if (m_buffer->error() != 0)
      throw writeError(m_buffer->error());
    throw std::runtime_error("writing failed");
  }
}

void AtomicFileWriter::finish() {
  if (m_fd < 0)
    return;
  try {
    flush();
  } catch (...) {
    ::close(m_fd);
    m_fd = -1;
    throw;
  }
  const bool ok = ::fsync(m_fd) == 0;
  const int error = errno;
  const bool closed = ::close(m_fd) == 0;
  m_fd = -1;
  m_failed = m_failed || !ok || !closed;
  if (!ok || !closed)
    throw std::runtime_error(fmt::format("cannot flush the file to disk ({})", std::strerror(ok ? errno : error)));
}

void AtomicFileWriter::commit() {
  if (m_committed)
    return;
  if (handToRun())
    return;
  // An interrupt meanwhile (handled after it in this thread) names the file as new.
  int error = 0;
  InterruptCleanup::runHeld([this, &error] {
    if (::rename(m_temporary.c_str(), m_file.c_str()) != 0)
      error = errno;
    else
      InterruptCleanup::noteReplaced(m_file);
  });
  if (error != 0)
    throw std::runtime_error(fmt::format("cannot replace '{}' ({})", m_target, std::strerror(error)));
  InterruptCleanup::forget(m_interruptTicket);
  WriteJournal::temporaryDone(m_temporary);
  m_committed = true;
}

void AtomicFileWriter::handOver(FileReplacement& replacement) {
  if (m_committed || handToRun())
    return;
  replacement.add(replacementFile());
  m_committed = true;
}

bool AtomicFileWriter::handToRun() {
  finish();
  // A temporary with a failed write is never moved over the target, even when the caller
  // carried on after the error.
  if (m_failed)
    throw std::runtime_error("the file was not written completely");
  // A run's own outputs wait for the run to succeed.
  if (!OutputGate::stage(replacementFile()))
    return false;
  m_committed = true;
  return true;
}

FileReplacement::File AtomicFileWriter::replacementFile() const {
  return {m_target, m_temporary, m_file, m_interruptTicket};
}

void AtomicFileWriter::writeFile(const std::string& target, std::string_view content) {
  writeFile(target, [content](std::ostream& out) { out.write(content.data(), std::streamsize(content.size())); });
}

void AtomicFileWriter::writeFile(const std::string& target, const std::function<void(std::ostream&)>& write) {
  AtomicFileWriter writer(target);
  write(writer.stream());
  writer.commit();
}

}  // namespace Velkaron
