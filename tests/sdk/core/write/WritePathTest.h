#pragma once

// The fixture the write path's tests share: a scratch folder, its files, and a commit killed
// outright in a child process as it renames onto one of them.
#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/FileReplacement.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/write/InterruptCleanup.h"
#include "sdk/core/Log.h"
#include "sdk/core/write/OutputGate.h"
#include "tests/support/FolderTest.h"
#include "tests/support/TestHelpers.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron::WritePathTestFile {

namespace fs = std::filesystem;

class WritePathTest : public Velkaron::Test::FolderTest {
protected:
  WritePathTest() : FolderTest("velkaron-gate") {}

  void write(const std::string& name, const std::string& text) const {
    Velkaron::Test::writeTextFile(path(name), text);
  }
  std::string read(const std::string& name) const { return Velkaron::Test::readTextFile(path(name)); }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  /// Commits `files` (name and content, in this order) in a child process that is killed
  /// outright as it renames a temporary onto `killedAt`: what `kill -9` leaves mid-commit.
  void commitKilledAsItReplaces(const std::vector<std::pair<std::string, std::string>>& files,
                                const std::string& killedAt) const {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
        if (to == path(killedAt))
          ::kill(::getpid(), SIGKILL);
        return ::rename(from.c_str(), to.c_str());
      });
      AtomicFileSet set;
      for (const auto& [name, content] : files)
        set.addFile(path(name), content);
      set.commit();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }
  /// The names in the folder, sorted: what a run left behind.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      found.insert(entry.path().filename().string());
    return found;
  }
  /// The message check() throws for a run that reads `input` and writes `outputs` (in order),
  /// or "" when it passes.
  std::string refusal(const std::vector<OutputGate::Target>& outputs, bool inPlace = false) const {
    OutputGate gate;
    gate.addInput(path("sweep.vkf"), "input 1 of this run");
    for (const OutputGate::Target& target : outputs)
      gate.addOutput(target, inPlace);
    try {
      gate.check();
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
};

}  // namespace Velkaron::WritePathTestFile
