#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace Velkaron::Fuzz {

/// The folder in which a fuzz target writes the files it hands a reader that reads from disk:
/// one per process, made on first use in the temporary folder (TMPDIR; the seed runs of the
/// test build point it at a folder of their own, tests/fuzz/FuzzSeedMain.cpp).
inline const std::filesystem::path& fuzzScratchFolder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("velkaron-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

}  // namespace Velkaron::Fuzz
