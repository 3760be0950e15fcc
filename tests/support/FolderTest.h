#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace Velkaron::Test {

/// A fixture whose every test gets an empty folder of its own, named after the prefix, the
/// process and the test, and removed afterwards.
class FolderTest : public testing::Test {
protected:
  explicit FolderTest(std::string prefix) : m_prefix(std::move(prefix)) {}

  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             (m_prefix + "_" + std::to_string(::getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string path(const std::string& name) const { return (folder / name).string(); }

  std::filesystem::path folder;

private:
  std::string m_prefix;
};

}  // namespace Velkaron::Test
