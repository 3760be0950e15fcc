#include "app/velkaron/CommandHint.h"

#include "sdk/core/AsciiText.h"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace Velkaron::App::CommandHint {

namespace {

/// Whether a name is taken: a file, folder or link (also one leading nowhere, which a write
/// would follow) has it, or it cannot be told (a folder that cannot be read: the name is passed
/// over rather than offered as free).
bool isTaken(const std::string& name) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(name, error);
  return status.type() != fs::file_type::not_found;
}

}  // namespace

std::string freeFileName(const std::string& wanted) {
  if (!isTaken(wanted))
    return wanted;
  const fs::path given(wanted);
  const std::string stem = (given.parent_path() / given.stem()).string();
  const std::string extension = given.extension().string();
  // A folder holds finitely many names: the search ends at the first one it lacks.
  for (unsigned long n = 2;; ++n)
    if (std::string name = fmt::format("{}-{}{}", stem, n, extension); !isTaken(name))
      return name;
}

std::string newFileBeside(const std::string& path) {
  const fs::path given(path);
  return freeFileName((given.parent_path() / given.stem()).string() + "-out" + given.extension().string());
}

std::string shellWord(const std::string& text) {
  constexpr std::string_view kPlain = "_-./=+,:@%";
  bool plain = !text.empty();
  for (const char c : text)
    plain = plain && (AsciiText::isAlnum(c) || kPlain.find(c) != std::string_view::npos);
  if (plain)
    return text;
  std::string quoted = "'";
  for (const char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string importCommand(const std::string& algorithmId, const std::string& location) {
  return fmt::format("velkaron run {} --set {} -o {}", algorithmId, shellWord("location=" + location),
                     shellWord(freeFileName("sweep.vkf")));
}

std::string folderRefusal(const std::string& path) {
  std::error_code error;
  if (!fs::is_directory(path, error))
    return {};
  return fmt::format("cannot read '{}': it is a folder, not a data file; a recording folder is imported with `{}`",
                     path, importCommand("US.FreehandUSFolderIo", path));
}

}  // namespace Velkaron::App::CommandHint
