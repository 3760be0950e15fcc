/*
 * Checks that a path can be read as a regular file, and reads text under limits on size and line
 * length. The path checks first have WriteJournal put back what a killed process left beside the
 * real file, then ask whether a journal still casts doubt on it, and only then look at kind and
 * size. problem() returns its reason, while the others throw theirs. The line and byte-order-mark
 * helpers work on the caller's stream buffer, so they set the stream's state themselves where it
 * matters.
 */
#include "sdk/core/write/InputFile.h"

#include "sdk/core/write/OutputGate.h"
#include "sdk/core/write/WriteJournal.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <stdexcept>

namespace Velkaron {

namespace {

/// What some editors put in front of a UTF-8 text file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string fileKindProblem(mode_t mode) {
  if (S_ISDIR(mode))
    return "is a folder, not a regular file";
  if (S_ISFIFO(mode))
    return "is a FIFO (named pipe), not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "is a device, not a regular file";
  if (S_ISSOCK(mode))
    return "is a socket, not a regular file";
  return "is not a regular file";
}

std::string sizeProblem(uint64_t size, uint64_t maxBytes) {
  return fmt::format("is {} bytes long, more than the {} bytes read of such a file", size, maxBytes);
}

/// The file `path` names after its symbolic links: its writer keeps its journal beside it. A loop
/// of links is left to opening, which says so.
std::string fileBehind(const std::string& path) {
  try {
    return OutputGate::fileBehindLinks(path);
  } catch (const std::runtime_error&) {
    return path;
  }
}

/// Puts back what a killed process left beside `path`; why the file may not be read whole when
/// a journal that could not act names it.
std::optional<std::string> journalProblem(const std::string& path) {
  const std::string file = fileBehind(path);
  // Recovery comes first, so that the doubt asked for next concerns only what it could not put
  // back.
  WriteJournal::recoverBeside(file, WriteJournal::Purpose::Reading);
  return WriteJournal::doubtAbout(file);
}

}  // namespace

std::optional<std::string> InputFile::problem(const std::string& path) {
  if (std::optional<std::string> doubt = journalProblem(path))
    return doubt;
  // Looked at only after the recovery, which may have put another file at this path.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;  // opening it says why
  if (!S_ISREG(st.st_mode))
    return fileKindProblem(st.st_mode);
  return std::nullopt;
}

uint64_t InputFile::requireRegular(const std::string& path, uint64_t maxBytes) {
  if (const std::optional<std::string> doubt = journalProblem(path))
    throw std::runtime_error(*doubt);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw std::runtime_error(fmt::format("cannot open the file ({})", std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error(fileKindProblem(st.st_mode));
  const auto size = static_cast<uint64_t>(st.st_size);
  // The limit itself is allowed: with `maxBytes` 10, a file of 10 bytes passes and one of 11 is
  // refused.
  if (size > maxBytes)
    throw std::runtime_error(sizeProblem(size, maxBytes));
  return size;
}

InputFile::SetHold InputFile::holdSet(const std::string& path) {
  const std::string file = fileBehind(path);
  SetHold hold = WriteJournal::holdSetBeside(file);
  // Asked with the hold already taken, so that no commit or recovery changes the answer before the
  // caller reads. A throw here destroys the hold.
  if (const std::optional<std::string> doubt = WriteJournal::doubtAbout(file))
    throw std::runtime_error(*doubt);
  return hold;
}

std::string InputFile::readText(const std::string& path, uint64_t maxBytes) {
  requireRegular(path, maxBytes);
  // O_NONBLOCK: should the path have been replaced by a FIFO since the check, opening it
  // returns at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    throw std::runtime_error(fmt::format("cannot be opened ({})", std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checked again on the descriptor, since the path may name another file by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error(fileKindProblem(st.st_mode));

  std::string text;
  char chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw std::runtime_error(fmt::format("reading failed ({})", std::strerror(errno)));
    if (n == 0)
      return text;
    // Tested before appending, so `text` never exceeds the limit: with 100000 allowed, chunks of
    // 65536 and 40000 bytes throw at the second.
    if (text.size() + static_cast<size_t>(n) > maxBytes)
      throw std::runtime_error(sizeProblem(text.size() + static_cast<uint64_t>(n), maxBytes));
    text.append(chunk, static_cast<size_t>(n));
  }
}

bool InputFile::readLine(std::istream& in, std::string& line, size_t maxChars) {
  line.clear();
  std::streambuf* buffer = in.good() ? in.rdbuf() : nullptr;
  if (!buffer) {
    in.setstate(std::ios::failbit);
    return false;
  }
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == EOF) {
      // A last line without '\n' still counts: "a\nb" gives "a", then "b" with eofbit alone, and
      // the third call returns false.
      in.setstate(line.empty() ? std::ios::eofbit | std::ios::failbit : std::ios::eofbit);
      return !line.empty();
    }
    if (c == '\n')
      return true;
    // Comes after the '\n' test, so a line of exactly `maxChars` passes: with 3, "abc\n" is
    // returned and "abcd" throws at the 'd'.
    if (line.size() >= maxChars)
      throw std::runtime_error(fmt::format("the line is longer than the {} characters read of one line", maxChars));
    line.push_back(static_cast<char>(c));
  }
}

size_t InputFile::byteOrderMarkLength(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
}

std::string_view InputFile::withoutByteOrderMark(std::string_view text) {
  return text.substr(byteOrderMarkLength(text));
}

void InputFile::skipByteOrderMark(std::istream& in) {
  std::streambuf* buffer = in.good() ? in.rdbuf() : nullptr;
  if (!buffer)
    return;
  const std::streampos start = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  // An input that cannot seek is left unread, as a failed match could not be undone.
  if (start == std::streampos(-1))
    return;
  for (const char expected : kByteOrderMark)
    if (buffer->sbumpc() != static_cast<unsigned char>(expected)) {
      // Undoes a partial match too, and the end of a short file, which sets no stream flag here.
      buffer->pubseekpos(start, std::ios::in);
      return;
    }
}

}  // namespace Velkaron
