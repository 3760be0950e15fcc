#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace Velkaron::Fuzz {

/// The folder in which a fuzz target writes the files it hands a reader that reads from disk:
/// one per process, made on first use in the temporary folder TMPDIR when it is set (the seed
/// runs of the test build point it at a folder of their own, tests/fuzz/FuzzSeedMain.cpp), else
/// in memory (/dev/shm) where the system has it. A target rewrites its files for every input:
/// on a disk folder each rewrite of a truncated file is written back at close (ext4), which
/// held the recording-folder targets to a fraction of the inputs a second.
inline const std::filesystem::path& fuzzScratchFolder() {
  static const std::filesystem::path folder = [] {
    std::error_code error;
    const bool inMemory = !std::getenv("TMPDIR") && std::filesystem::is_directory("/dev/shm", error);
    const std::filesystem::path parent = inMemory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    const std::filesystem::path path = parent / ("velkaron-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

}  // namespace Velkaron::Fuzz
