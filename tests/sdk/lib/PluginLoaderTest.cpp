/*
 * Loads real test libraries with PluginLoader from a temporary folder and checks what gets loaded,
 * what is reported and what is left behind. The fixture tests fill the folder or name one that is
 * absent, call loadFolder, then compare its return value, plugins() and errors() with
 * FactoryRegistry and the ids kept by PluginAutoRegistrationGuard. Those two outlive a loader, so
 * each test depends on the loader's destructor to take the plug-ins out again before the next test
 * starts. The captured log supplies what the other interfaces cannot show: the order of
 * destruction and the errors written along the way.
 */
#include "sdk/core/Log.h"
#include "tests/support/TestHelpers.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PluginAutoRegistrationGuard.h"
#include "sdk/lib/PluginBase.h"
#include "sdk/lib/PluginLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace Velkaron {
namespace {

// The ids go into a local first, because begin() and end() have to come from one and the same
// container.
bool isLoaded(const std::string& id) {
  const auto ids = PluginAutoRegistrationGuard::loadedPluginIds();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A fresh folder per test; copies (not links) of the test plug-ins, so that every test opens
// its own library files.
class PluginLoaderTest : public testing::Test {
protected:
  // mkdtemp writes the generated name over the trailing XXXXXX, so it needs a writable string, and
  // the folder is only known after the call. On failure the assertion returns with an empty folder
  // path.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velkaron-plugins-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  // Runs after the test body has returned, so a loader declared there is already destroyed when
  // its library files are deleted.
  void TearDown() override { fs::remove_all(folder); }

  // copy_file refuses an existing target, so a name can be used only once per test.
  void copy(const std::string& library, const std::string& as) { fs::copy_file(library, folder / as); }
  // The temporary stream is closed at the end of the statement, which puts the text on disk before
  // loadFolder reads the folder.
  void write(const std::string& name, const std::string& text) { std::ofstream(folder / name) << text; }

  fs::path folder;
};

TEST_F(PluginLoaderTest, LoadsInNameOrderAndUnloadsInReverseWithPluginsBeforeLibraries) {
  // b is copied before a, so the order of creation cannot be what produces the expected order A,
  // B.
  copy(Velkaron::Test::buildPath("TEST_PLUGIN_B"), "b.so");
  copy(Velkaron::Test::buildPath("TEST_PLUGIN_A"), "a.so");
  // A file like this is passed over silently: the count stays at 2 and errors() stays empty.
  write("notes.txt", "not a library");

  Log::Capture log;
  {
    // The inner scope ends the loader while the log is still capturing, so that the messages of
    // unloading can be examined afterwards.
    PluginLoader loader;
    EXPECT_EQ(loader.loadFolder(folder.string()), 2);
    EXPECT_TRUE(loader.errors().empty());
    ASSERT_EQ(loader.plugins().size(), 2u);
    EXPECT_EQ(loader.plugins()[0].id, "Test.A");
    EXPECT_EQ(loader.plugins()[1].id, "Test.B");
    EXPECT_EQ(loader.plugins()[0].plugin->description(), "Test plug-in Test.A");
    EXPECT_TRUE(isLoaded("Test.A"));
    EXPECT_TRUE(isLoaded("Test.B"));

    // The plug-ins' factories are reachable through the registry.
    const auto* descriptor = FactoryRegistry::instance().algorithmDescriptor("Test.B.Echo");
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->menuPath, "Test;Test.B Echo");
    EXPECT_NE(FactoryRegistry::instance().instantiateAlgorithm("Test.A.Echo", {}), nullptr);
    // Drops the messages of loading; what is left at the end comes from the loader's destructor.
    log.clear();
  }

  std::vector<std::string> events;
  for (const auto& entry : log.entries())
    if (entry.category == "TestPlugin")
      events.push_back(entry.message);
  // B goes before A, and within each the plug-in goes before its factory. Both libraries are
  // unloaded only after the last of these objects, since the code of their destructors lies in the
  // libraries.
  const std::vector<std::string> expected = {
      "Test.B plugin destroyed", "Test.B factory destroyed", "Test.A plugin destroyed",
      "Test.A factory destroyed", "Test.B library unloaded", "Test.A library unloaded",
  };
  EXPECT_EQ(events, expected);
  // The registry outlives the loader, so a factory left registered here would refer to code that
  // is no longer mapped.
  EXPECT_EQ(FactoryRegistry::instance().algorithmDescriptor("Test.A.Echo"), nullptr);
  EXPECT_FALSE(isLoaded("Test.A"));
  EXPECT_FALSE(isLoaded("Test.B"));
}

// The digits in the file names fix the loading order, which lets the errors be matched by index.
// The good library comes last to prove that three failures in a row do not stop the loader.
TEST_F(PluginLoaderTest, BrokenLibrariesAreReportedAndSkipped) {
  copy(Velkaron::Test::buildPath("TEST_PLUGIN_NO_ENTRY"), "1-no-entry.so");
  write("2-garbage.so", "this is not an ELF file");
  copy(Velkaron::Test::buildPath("TEST_PLUGIN_FAILING"), "3-failing.so");
  copy(Velkaron::Test::buildPath("TEST_PLUGIN_A"), "4-good.so");

  Log::Capture log;
  PluginLoader loader;
  EXPECT_EQ(loader.loadFolder(folder.string()), 1);
  ASSERT_EQ(loader.plugins().size(), 1u);
  EXPECT_EQ(loader.plugins()[0].id, "Test.A");

  const auto& errors = loader.errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("Not a plug-in library (no velkaronPluginId)"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("1-no-entry.so"), std::string::npos);
  EXPECT_NE(errors[1].find("Cannot load plug-in library"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("2-garbage.so"), std::string::npos);
  // This library got as far as giving its id, so the message names the plug-in and the code of its
  // failed init, unlike the two before it.
  EXPECT_NE(errors[2].find("Test.Failing"), std::string::npos) << errors[2];
  EXPECT_NE(errors[2].find("code 3"), std::string::npos);
  // Each entry in errors() is also logged once at error level.
  EXPECT_EQ(log.count(Log::Error, "PluginLoader"), 3u);

  // The plug-in whose init failed is gone again, with the factory it had registered.
  EXPECT_EQ(log.count(-1, "TestPlugin", "Test.Failing plugin destroyed"), 1u);
  EXPECT_EQ(FactoryRegistry::instance().algorithmDescriptor("Test.Failing.Echo"), nullptr);
  EXPECT_FALSE(isLoaded("Test.Failing"));
}

// The two copies are separate files, so only the id they share can reveal the duplicate. The count
// of factories named Test.A must be 1: the refused library may not leave a second one in the
// registry.
TEST_F(PluginLoaderTest, SecondLibraryWithTheSameIdIsRefused) {
  copy(Velkaron::Test::buildPath("TEST_PLUGIN_A"), "a1.so");
  copy(Velkaron::Test::buildPath("TEST_PLUGIN_A"), "a2.so");
  PluginLoader loader;
  EXPECT_EQ(loader.loadFolder(folder.string()), 1);
  ASSERT_EQ(loader.errors().size(), 1u);
  EXPECT_NE(loader.errors()[0].find("Plug-in Test.A is already loaded"), std::string::npos) << loader.errors()[0];
  const auto factories = FactoryRegistry::instance().algorithmFactories();
  EXPECT_EQ(std::count_if(factories.begin(), factories.end(), [](auto* f) { return f->name() == "Test.A"; }), 1);
}

// A missing folder is reported through errors() with a result of 0, not by an exception.
TEST_F(PluginLoaderTest, MissingFolderIsAnError) {
  PluginLoader loader;
  EXPECT_EQ(loader.loadFolder((folder / "absent").string()), 0);
  ASSERT_EQ(loader.errors().size(), 1u);
  EXPECT_NE(loader.errors()[0].find("Plug-in folder not found"), std::string::npos);
}

// The environment belongs to the whole process, so the variable is put back at the end for the
// tests that follow.
TEST(PluginLoaderFolderTest, EnvironmentOverridesTheFolderNextToTheExecutable) {
  const char* previous = std::getenv("VELKARON_PLUGIN_DIR");
  // The text is copied because the pointer from getenv may become invalid once setenv changes the
  // variable. Later, previous is only tested for null.
  const std::string saved = previous ? previous : "";

  ::setenv("VELKARON_PLUGIN_DIR", "/some/where", 1);
  EXPECT_EQ(PluginLoader::defaultPluginFolder(), "/some/where");

  ::unsetenv("VELKARON_PLUGIN_DIR");
  // This link leads to the running executable. A program at /x/bin/tests gives /x/plugins: two
  // levels up, then the folder name.
  const fs::path executable = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(fs::path(PluginLoader::defaultPluginFolder()),
            (executable.parent_path().parent_path() / "plugins").lexically_normal());

  // If the variable was not set before, it stays unset.
  if (previous)
    ::setenv("VELKARON_PLUGIN_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace Velkaron
