// Runs the built command-line host as a user would, with settings in a temporary folder.
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TemporarySettings.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using Outcome = Velkaron::Test::ProcessOutcome;

class VelkaronCommandTest : public testing::Test {
protected:
  // `pluginDir` empty: the variable is unset, so the host looks next to itself.
  Outcome run(const std::string& arguments, const std::string& pluginDir = {}) {
    std::string command = "env -u VELKARON_PLUGIN_DIR";
    if (!pluginDir.empty())
      command += " VELKARON_PLUGIN_DIR='" + pluginDir + "'";
    command += " '" + Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments;
    return Velkaron::Test::runProcess(command);
  }

  Velkaron::Test::TemporarySettings settings;  // child processes inherit its places too
  const fs::path folder{settings.folder()};
};

size_t lines(const std::string& text) {
  size_t n = 0;
  for (char c : text)
    n += c == '\n';
  return n;
}

TEST_F(VelkaronCommandTest, PluginsListsTheUltrasoundPluginFromTheFolderNextToTheHost) {
  const Outcome r = run("plugins");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Velkaron.US\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Plugin for working with 2D and 3D ultrasound images"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Velkaron.Dicom, Velkaron.Reg, Velkaron.Seg, Velkaron.ML"), std::string::npos) << r.out;
  // The plug-in's settings went to the temporary file, not to the user's.
  EXPECT_TRUE(fs::exists(folder / "settings.xml"));
}

TEST_F(VelkaronCommandTest, ListShowsFullIdsAndMenuPaths) {
  const fs::path plugins = folder / "plugins";
  fs::create_directory(plugins);
  fs::copy_file(Velkaron::Test::buildPath("TEST_PLUGIN_A"), plugins / "a.so");
  const Outcome r = run("list", plugins.string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Test.A.Echo\tTest;Test.A Echo\n");

  const Outcome data = run("list --data some.vkf", plugins.string());
  EXPECT_NE(data.exitCode, 0);
  EXPECT_EQ(lines(data.err), 1u) << data.err;
  EXPECT_NE(data.err.find("some.vkf"), std::string::npos) << data.err;
}

TEST_F(VelkaronCommandTest, UsageErrorsPrintOneLineAndFail) {
  for (const char* arguments : {"frobnicate", "", "plugins extra", "list --bogus", "list --data"}) {
    const Outcome r = run(arguments);
    EXPECT_NE(r.exitCode, 0) << arguments;
    EXPECT_EQ(lines(r.err), 1u) << arguments << ": " << r.err;
    EXPECT_EQ(r.out, "") << arguments;
  }
  EXPECT_NE(run("frobnicate").err.find("unknown command 'frobnicate'"), std::string::npos);
}

TEST_F(VelkaronCommandTest, HelpNamesTheCommands) {
  const Outcome r = run("--help");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("plugins"), std::string::npos);
  EXPECT_NE(r.out.find("list [--data FILE...]"), std::string::npos);
}

}  // namespace
