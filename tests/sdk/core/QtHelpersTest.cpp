/*
 * Checks how a folder is listed by name patterns, against a real folder of small files built and
 * removed within the one test.
 */
#include "sdk/core/QtHelpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Velkaron {
namespace {

namespace fs = std::filesystem;

TEST(QtHelpers, FilesInFolderByNameAndCaseInsensitivePattern) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const fs::path folder = fs::temp_directory_path() / ("velkaron-qthelpers-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "sub.csv");
  for (const char* name : {"b.csv", "Timestamps.CSV", "a.csv", "10.csv", "9.csv", "notes.txt", ".hidden.csv"})
    std::ofstream(folder / name) << "x";
  std::ofstream(folder / "sub.csv" / "inner.csv") << "x";
  const std::string f = folder.string();

  // Names sort by byte value: '1' before '9', digits before capitals, capitals before small
  // letters. The folder sub.csv and the dot file match the pattern yet are left out.
  EXPECT_EQ(QtHelpers::filesInFolder(f, {"*.csv"}),
            (std::vector<std::string>{f + "/10.csv", f + "/9.csv", f + "/Timestamps.CSV", f + "/a.csv", f + "/b.csv"}));
  EXPECT_EQ(QtHelpers::filesInFolder(f, {"*.txt", "a.*"}), (std::vector<std::string>{f + "/a.csv", f + "/notes.txt"}));
  EXPECT_EQ(QtHelpers::filesInFolder(f).size(), 6u) << "no pattern: every file, no folder";
  EXPECT_EQ(QtHelpers::filesInFolder(f + "/", {"a.*"}), std::vector<std::string>{f + "/a.csv"});
  EXPECT_TRUE(QtHelpers::filesInFolder(f, {"US-Acq_*.mhd"}).empty());
  EXPECT_TRUE(QtHelpers::filesInFolder(f + "/missing", {"*.csv"}).empty());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace Velkaron
