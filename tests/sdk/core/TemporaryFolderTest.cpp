/*
 * Checks that folders made with the same prefix are distinct, closed to other users, and deleted
 * with their content at the end of their scope.
 */
#include "sdk/core/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using Velkaron::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

TEST(TemporaryFolderTest, EachIsNewAndPrivateAndGoesWithItsContent) {
  fs::path kept;
  {
    const TemporaryFolder a("velkaron-test-");
    const TemporaryFolder b("velkaron-test-");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
    // rfind from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(a.path().filename().string().rfind("velkaron-test-", 0), 0u);
    EXPECT_EQ(fs::status(a.path()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    fs::create_directory(a.path() / "sub");
    std::ofstream(a.path() / "sub" / "file.txt") << "content";
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
