#pragma once

#include "tests/support/RunProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace Velkaron::Test {

/// A fixture for tests of the build's command-line host: each test gets a folder of its own
/// (named after the prefix, the process and the test, removed afterwards) in which it writes
/// files and runs `velkaron` with private settings.
class CommandFolderTest : public testing::Test {
protected:
  explicit CommandFolderTest(std::string prefix) : m_prefix(std::move(prefix)) {}

  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             (m_prefix + "_" + std::to_string(::getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string path(const std::string& name) const { return (folder / name).string(); }
  ProcessOutcome run(const std::string& arguments) const { return runVelkaron(folder, arguments); }

  std::filesystem::path folder;

private:
  std::string m_prefix;
};

}  // namespace Velkaron::Test
