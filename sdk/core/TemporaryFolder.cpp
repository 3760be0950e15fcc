/*
 * Ties a uniquely named folder on disk to the lifetime of an object.
 */
#include "sdk/core/TemporaryFolder.h"

#include <fmt/format.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace Velkaron {

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error(
        fmt::format("cannot create a temporary folder in '{}' ({})", parent.string(), std::strerror(errno)));
  // mkdtemp has replaced the X's in pattern with the name it chose, so the path is taken only now.
  m_path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::filesystem::remove_all(m_path, ignored);
}

}  // namespace Velkaron
