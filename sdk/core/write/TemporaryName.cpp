#include "sdk/core/write/TemporaryName.h"

#include "sdk/core/AsciiText.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace Velkaron {

namespace {

/// The name a writer in `folder` gives beside the file `name`: the name with `tail` added,
/// shortened at its end where the whole would be longer than the longest name the folder takes
/// (NAME_MAX where the system does not say); at least one byte of it stays.
std::string withTail(const std::string& folder, const std::string& name, const std::string& tail) {
  const long folderLongest = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const size_t longest = folderLongest > 0 ? static_cast<size_t>(folderLongest) : static_cast<size_t>(NAME_MAX);
  if (name.size() + tail.size() <= longest)
    return name + tail;
  size_t kept = longest > tail.size() ? std::max<size_t>(longest - tail.size(), 1) : 1;
  // Not in the middle of a UTF-8 character: its continuation bytes are 10xxxxxx.
  while (kept > 1 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80)
    --kept;
  return name.substr(0, kept) + tail;
}

/// withTail() for the path `file`.
std::string pathWithTail(const std::string& file, const std::string& tail) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos)
    return withTail(".", file, tail);
  return file.substr(0, slash + 1) + withTail(slash == 0 ? "/" : file.substr(0, slash), file.substr(slash + 1), tail);
}

bool isDecimalNumber(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), AsciiText::isDigit);
}

}  // namespace

std::string TemporaryName::temporary(const std::string& file, unsigned n) {
  return pathWithTail(file, fmt::format(".tmp-{}-{}", ::getpid(), n));
}

std::string TemporaryName::keptContent(const std::string& file, unsigned n) {
  return pathWithTail(file, fmt::format(".tmp-{}-old{}", ::getpid(), n));
}

std::string TemporaryName::probe(const std::string& file) {
  return pathWithTail(file, fmt::format(".tmp-{}-probe", ::getpid()));
}

bool TemporaryName::isOfProcess(const std::string& folder, const std::string& name, const std::string& file,
                                const std::string& pid, Kind kind) {
  const std::string middle = ".tmp-" + pid + "-" + (kind == Kind::KeptContent ? "old" : "");
  const size_t at = name.rfind(middle);
  if (at == std::string::npos || at == 0 || !isDecimalNumber(name.substr(at + middle.size())))
    return false;
  // The name a writer there gives beside the file, to the byte: the file's whole name, or the
  // start of it a name too long for the folder was shortened to.
  return file.empty() || withTail(folder, file, name.substr(at)) == name;
}

int TemporaryName::giveName(int fd, const std::string& path) {
  // Through /proc, which any user may link from; AT_EMPTY_PATH (which needs a capability most
  // users lack) where /proc is not mounted.
  const std::string opened = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0 && ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
    return 0;
  return errno;
}

}  // namespace Velkaron
