// Runs the built command-line host as a user would, with settings in a temporary folder.
#include "sdk/core/PropertiesXml.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TemporarySettings.h"
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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

// The OpenCL drivers the ICD loader would load (one library named per vendor file).
std::vector<std::string> openClDrivers() {
  std::vector<std::string> drivers;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/etc/OpenCL/vendors", error)) {
    std::string library = Velkaron::Test::readTextFile(entry.path().string());
    library.erase(library.find_last_not_of(" \t\r\n") + 1);
    if (!library.empty())
      drivers.push_back(fs::path(library).filename().string());
  }
  return drivers;
}

// Start-up maps what every command needs; the heavy libraries are loaded where they are used
// (OpenCV: sdk/lib/OpenCvOperations.h, Qt Charts: sdk/gui/PlotChart.h, FFmpeg:
// sdk/lib/FFmpegLibraries.h), and the OpenCL driver (with its compiler) when the algorithms are
// looked at (AlgorithmFactory::registerAlgorithmWhen).
// Libraries that only one feature uses are opened where it is first used (docs/developers.md).
TEST_F(VelkaronCommandTest, LoadingThePluginsMapsNoLibraryThatOnlyOneFeatureUses) {
  const Outcome r = Velkaron::Test::runProcess("env -u VELKARON_PLUGIN_DIR LD_DEBUG=libs '" +
                                               Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' plugins");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_NE(r.err.find("calling init: "), std::string::npos) << "the loader reports what it initialises";
  ASSERT_NE(r.err.find("libVelkaronUS.so"), std::string::npos) << "the plug-in was loaded";
  std::vector<std::string> heavy = {"libopencv_", "libVelkaronOpenCV", "libQt5Charts", "libVelkaronCharts",
                                    "libavcodec", "libavformat", "libOpenCL.so", "libfftw3", "libdeflate",
                                    "libfontconfig", "libEGL.so", "libdcmjpeg", "libijg8", "libVelkaronDicomJpeg",
                                    "libsodium"};
  for (const std::string& driver : openClDrivers())
    heavy.push_back(driver);
  for (const std::string& library : heavy)
    EXPECT_EQ(r.err.find(library), std::string::npos) << library << " is mapped at start";
}

TEST_F(VelkaronCommandTest, ListShowsFullIdsAndMenuPaths) {
  const fs::path plugins = folder / "plugins";
  fs::create_directory(plugins);
  fs::copy_file(Velkaron::Test::buildPath("TEST_PLUGIN_A"), plugins / "a.so");
  const Outcome r = run("list", plugins.string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The host's own algorithms come first, then the plug-in's.
  EXPECT_EQ(r.out, "Seg.SkinSegmentation\tSegmentation;Skin Segmentation\nTest.A.Echo\tTest;Test.A Echo\n");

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
  EXPECT_EQ(run("frobnicate").err.find("did you mean"), std::string::npos) << "nothing is near 'frobnicate'";
  EXPECT_NE(run("rnu").err.find("unknown command 'rnu' (did you mean run?)"), std::string::npos);
}

TEST_F(VelkaronCommandTest, RunsThatChangeNoSettingLeaveTheSettingsFileAlone) {
  const fs::path file = folder / "settings.xml";
  ASSERT_EQ(run("list").exitCode, 0);  // the first run records the settings migration
  ASSERT_TRUE(fs::exists(file));
  // The user's own choice and another program's block are in the file.
  auto stored = Velkaron::PropertiesXml::loadFile(file.string());
  Velkaron::Properties* plugin = stored->subProperties("Velkaron::US::USPluginSettings");
  ASSERT_NE(plugin, nullptr);
  plugin->setParam("rulerOnRightSide", true);
  stored->addSubProperties("AnotherProgram")->setParam("x", 5);
  Velkaron::PropertiesXml::saveFile(*stored, file.string());
  const std::string text = Velkaron::Test::readTextFile(file.string());
  const auto past = fs::last_write_time(file) - std::chrono::hours(1);
  fs::last_write_time(file, past);  // any rewrite shows

  for (const char* arguments : {"list", "plugins"}) {
    const Outcome r = run(arguments);
    EXPECT_EQ(r.err.find("GlobalSettings"), std::string::npos) << arguments << ": " << r.err;
  }
  EXPECT_EQ(fs::last_write_time(file), past);
  EXPECT_EQ(Velkaron::Test::readTextFile(file.string()), text);
}

TEST_F(VelkaronCommandTest, ReadOnlyConfigurationDoesNotStopARun) {
  // A folder and a file without write permission; the file lacks the migration record, so
  // the run would like to save.
  const fs::path config = folder / "read-only";
  fs::create_directories(config);
  Velkaron::Test::writeTextFile((config / "settings.xml").string(),
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<block name=\"GlobalSettings\"/>\n");
  fs::permissions(config / "settings.xml", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_exec);
  const Outcome normal = run("list");
  ::setenv("VELKARON_SETTINGS_FILE", (config / "settings.xml").c_str(), 1);  // restored by `settings`
  const Outcome r = run("list");
  fs::permissions(config, fs::perms::owner_all);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, normal.out);
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("kept for this run only"), std::string::npos) << r.err;
}

TEST_F(VelkaronCommandTest, HelpNamesTheCommands) {
  const Outcome r = run("--help");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("plugins"), std::string::npos);
  EXPECT_NE(r.out.find("list [--data FILE...]"), std::string::npos);
}

}  // namespace
