#pragma once

#include "sdk/core/CoreExport.h"

#include <filesystem>
#include <string>

namespace Velkaron {

/// A new, empty folder of this process's own below the system's temporary folder (created with
/// mkdtemp: unique, readable only by its owner), removed with everything in it when the object
/// goes. For files a step needs only on its way to its result.
class VELKARON_CORE_EXPORT TemporaryFolder {
public:
  /// Creates "<temporary folder>/<prefix>XXXXXX"; throws std::runtime_error with the reason when
  /// it cannot.
  explicit TemporaryFolder(const std::string& prefix);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return m_path; }

private:
  std::filesystem::path m_path;
};

}  // namespace Velkaron
