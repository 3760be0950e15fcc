/*
 * Exercises the settings from end to end: the parameters of a Configurable are stored as a named
 * block in an XML file, read back, merged with what other threads or processes saved, and taken
 * over from QSettings. Path and cached content are static state, so the tests that touch the file
 * first create a TemporarySettings, which points GlobalSettings into a folder of its own. Where
 * rereadFile comes before a load, the check proves what the file holds and not what memory holds.
 */
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Configurable.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/core/SettingsMigration.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using Velkaron::Test::writeTextFile;
using Velkaron::Test::readTextFile;
using namespace Velkaron;
namespace fs = std::filesystem;

namespace Velkaron::Test {
// The key strings are the names looked up in the file, so changing one breaks the tests that write
// XML or INI text by hand.
struct ViewerSettings : Configurable {
  Parameter<int> mode{"mode", 0, this};
  Parameter<bool> ruler{"ruler", false, this};
  Parameter<double> zoom{"zoom", 1.0, this};
  Parameter<std::string> folder{"folder", "", this};
};
}  // namespace Velkaron::Test

using Velkaron::Test::TemporarySettings;
using Velkaron::Test::ViewerSettings;

namespace {

/// Sets or clears an environment variable for the lifetime of the object.
class ScopedEnvironment {
public:
  ScopedEnvironment(const char* name, const char* value) : m_name(name) {
    // The old value is copied because the text from getenv may not survive the setenv below. A
    // variable that was unset leaves m_old without a value, and the destructor then unsets it
    // again instead of leaving it empty.
    if (const char* old = std::getenv(name))
      m_old = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnvironment() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

private:
  // The pointer is kept, not the text, so the name must outlive the object; the tests pass
  // literals.
  const char* m_name;
  std::optional<std::string> m_old;
};

/// Forgets the cached settings so the next access reads the file again.
void rereadFile(const TemporarySettings& settings) { GlobalSettings::setFilePath(settings.settingsFile()); }

}  // namespace

TEST(GlobalSettings, SettingsNameIsTheDemangledClassName) {
  EXPECT_EQ(GlobalSettings::settingsName<ViewerSettings>(), "Velkaron::Test::ViewerSettings");
  EXPECT_EQ(GlobalSettings::settingsName<int>(), "int");
  // Text that is no mangled name comes back unchanged.
  EXPECT_EQ(GlobalSettings::demangledName("not a mangled name!"), "not a mangled name!");
}

TEST(GlobalSettings, StoreAndLoadThroughTheFile) {
  TemporarySettings temporary;
  EXPECT_EQ(GlobalSettings::filePath(), temporary.settingsFile());
  EXPECT_FALSE(GlobalSettings::block("Viewer"));
  {
    ViewerSettings s;
    GlobalSettings::load("Viewer", s);  // nothing stored: defaults stay
    EXPECT_EQ(s.zoom.value(), 1.0);
    s.mode = 2;
    s.ruler = true;
    // 0.1 has no exact binary form and is compared for equality below, so the file must hold
    // enough digits to give back the same double.
    s.zoom = 0.1;
    // Quotes, angle brackets and a line break need escaping in XML and must come back unchanged.
    s.folder = "/data/a \"b\"\n<c>";
    GlobalSettings::store("Viewer", s);
  }
  ASSERT_TRUE(fs::exists(temporary.settingsFile()));
  rereadFile(temporary);
  ViewerSettings loaded;
  GlobalSettings::load("Viewer", loaded);
  EXPECT_EQ(loaded.mode.value(), 2);
  EXPECT_TRUE(loaded.ruler.value());
  EXPECT_EQ(loaded.zoom.value(), 0.1);
  EXPECT_EQ(loaded.folder.value(), "/data/a \"b\"\n<c>");
}

TEST(GlobalSettings, PartialBlockKeepsCurrentValuesAndStoreKeepsUnknownKeys) {
  TemporarySettings temporary;
  writeTextFile(temporary.settingsFile(), R"(<block name="GlobalSettings">
  <block name="Viewer">
    <param name="zoom" value="3"/>
    <param name="ruler" value="true"/>
    <param name="mode" value="not a number"/>
    <param name="fromNewerVersion" value="7"/>
  </block>
</block>)");
  ViewerSettings s;
  s.mode = 1;
  GlobalSettings::load("Viewer", s);
  EXPECT_EQ(s.zoom.value(), 3.0);
  EXPECT_TRUE(s.ruler.value());
  EXPECT_EQ(s.mode.value(), 1);  // unreadable value: kept

  GlobalSettings::store("Viewer", s);
  rereadFile(temporary);
  auto block = GlobalSettings::block("Viewer");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->param<int>("fromNewerVersion"), 7);
  // The unreadable text in the file gave way to the value held in memory.
  EXPECT_EQ(block->param<int>("mode"), 1);
  // The four parameters of ViewerSettings, with the empty folder among them, plus
  // fromNewerVersion.
  EXPECT_EQ(block->paramNames().size(), 5u);
}

TEST(GlobalSettings, SetBlockReplacesTheWholeBlock) {
  TemporarySettings temporary;
  Properties a("Page");
  a.setParam("x", 1);
  a.setParam("y", 2);
  GlobalSettings::setBlock(a);
  Properties b("Page");
  b.setAttribute("label", "Ultrasound");
  b.setParam("y", 3);
  GlobalSettings::setBlock(b);
  Properties other("Other");
  GlobalSettings::setBlock(other);
  rereadFile(temporary);
  // `b` has no x, so equality would fail if the x of `a` had been merged in. This is where
  // setBlock differs from store, which keeps keys it does not know.
  EXPECT_EQ(GlobalSettings::block("Page"), b);
  EXPECT_EQ(GlobalSettings::block("Other"), other);
}

TEST(GlobalSettings, MalformedFileFallsBackWithOneWarningAndIsKept) {
  TemporarySettings temporary;
  // Two elements are opened and not closed, so the text is not well-formed XML.
  const std::string garbage = "<block name=\"GlobalSettings\"><block name=\"Viewer\">";
  writeTextFile(temporary.settingsFile(), garbage);
  Log::Capture capture;
  ViewerSettings s;
  GlobalSettings::load("Viewer", s);
  EXPECT_EQ(s.zoom.value(), 1.0);
  EXPECT_FALSE(GlobalSettings::block("Viewer"));
  // Both load and block needed the broken file, yet the warning comes once.
  EXPECT_EQ(capture.count(Log::Warning), 1u);
  EXPECT_EQ(capture.count(Log::Warning, "GlobalSettings", temporary.settingsFile()), 1u);
  EXPECT_EQ(readTextFile(temporary.settingsFile()), garbage) << "reading never rewrites the file";

  s.zoom = 2.0;
  GlobalSettings::store("Viewer", s);
  // The store replaces the broken file, and its old text has to survive beside it.
  EXPECT_EQ(readTextFile(temporary.settingsFile() + ".bad"), garbage);
  EXPECT_EQ(PropertiesXml::loadFile(temporary.settingsFile())->subProperties("Viewer")->param<double>("zoom"), 2.0);
  EXPECT_EQ(capture.count(Log::Warning), 1u);
  EXPECT_EQ(capture.count(Log::Error), 0u);
}

TEST(GlobalSettings, FailedSaveIsLoggedNotThrown) {
  TemporarySettings temporary;
  // A plain file where a folder is needed makes the save fail even for a user whom file
  // permissions would not stop.
  writeTextFile(temporary.folder() + "/file", "a plain file");
  GlobalSettings::setFilePath(temporary.folder() + "/file/settings.xml");  // its folder is a file
  Log::Capture capture;
  ViewerSettings s;
  EXPECT_NO_THROW(GlobalSettings::store("Viewer", s));
  // The changed value gives the second store something new to write; its failure must not add a
  // second warning.
  s.zoom = 3.0;
  EXPECT_NO_THROW(GlobalSettings::store("Viewer", s));
  EXPECT_EQ(capture.count(Log::Warning, "GlobalSettings", "Settings could not be saved"), 1u) << "said once";
  EXPECT_EQ(capture.count(Log::Error), 0u);
  ASSERT_TRUE(GlobalSettings::block("Viewer"));
  EXPECT_EQ(GlobalSettings::block("Viewer")->param<double>("zoom"), 3.0) << "the values stay for this run";
}

TEST(GlobalSettings, StoringWhatTheFileHoldsWritesNothing) {
  TemporarySettings temporary;
  ViewerSettings s;
  s.zoom = 2.0;
  GlobalSettings::store("Viewer", s);
  Properties page("Page");
  page.setParam("x", 1);
  GlobalSettings::setBlock(page);
  const auto written = fs::last_write_time(temporary.settingsFile());
  const std::string text = readTextFile(temporary.settingsFile());
  fs::last_write_time(temporary.settingsFile(), written - std::chrono::hours(1));  // any rewrite shows

  GlobalSettings::store("Viewer", s);
  GlobalSettings::setBlock(page);
  // With the cache forgotten, the next store has to compare against content read anew from the
  // file and still find nothing to write.
  rereadFile(temporary);
  GlobalSettings::store("Viewer", s);
  EXPECT_EQ(fs::last_write_time(temporary.settingsFile()), written - std::chrono::hours(1));
  EXPECT_EQ(readTextFile(temporary.settingsFile()), text);
}

TEST(GlobalSettings, SaveKeepsWhatAnotherProgramSavedMeanwhile) {
  TemporarySettings temporary;
  ViewerSettings s;
  GlobalSettings::store("Viewer", s);
  GlobalSettings::block("Viewer");  // this process now holds the file's content

  // Another program changes one key of the same block and adds a block.
  auto other = PropertiesXml::loadFile(temporary.settingsFile());
  other->subProperties("Viewer")->setParam("folder", std::string("/data"));
  other->addSubProperties("OtherProgram")->setParam("x", 5);
  PropertiesXml::saveFile(*other, temporary.settingsFile());

  s.zoom = 4.0;  // this process changes another key only
  // `s.folder` is still empty here while the file already says /data. The store has to write what
  // changed against this process's earlier view; writing all four values would undo the other
  // program's change.
  GlobalSettings::store("Viewer", s);
  rereadFile(temporary);
  const auto viewer = GlobalSettings::block("Viewer");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->param<double>("zoom"), 4.0);
  EXPECT_EQ(viewer->param<std::string>("folder"), "/data");
  ASSERT_TRUE(GlobalSettings::block("OtherProgram"));
  EXPECT_EQ(GlobalSettings::block("OtherProgram")->param<int>("x"), 5);
}

TEST(GlobalSettings, TwoProcessesSavingAtOnceLoseNothing) {
  TemporarySettings temporary;
  Properties shared("Shared");
  shared.setParam("seed", 1);
  GlobalSettings::setBlock(shared);  // both processes start from this view of the file
  constexpr int kKeys = 30;
  std::vector<pid_t> children;
  for (const char* prefix : {"a", "b"}) {
    // Fork gives each child its own copy of the cached settings, so the two can meet only through
    // the file.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which runs no destructors, so its copy of `temporary` does
    // not delete the folder that the parent and the other child still use.
    if (pid == 0) {
      for (int i = 0; i < kKeys; ++i) {
        // The block read here may lack keys the other child has just saved. The count at the end
        // holds only if setBlock carries those over instead of writing this view as it stands.
        Properties mine = GlobalSettings::block("Shared").value_or(Properties("Shared"));
        mine.setParam(prefix + std::to_string(i), i);
        GlobalSettings::setBlock(mine);
        ViewerSettings viewer;
        viewer.mode = i;
        GlobalSettings::store(std::string("Viewer-") + prefix, viewer);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Both children must have finished before the file is judged; one that crashed shows up as not
  // having exited normally.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  rereadFile(temporary);
  const auto block = GlobalSettings::block("Shared");
  ASSERT_TRUE(block);
  // The seed plus 30 keys from each child makes 61.
  EXPECT_EQ(block->paramNames().size(), 1u + 2 * kKeys);
  for (const char* prefix : {"a", "b"}) {
    // -1 is the fallback for a missing key and no child stores it, so a lost key cannot pass for a
    // saved one.
    for (int i = 0; i < kKeys; ++i)
      EXPECT_EQ(block->param<int>(prefix + std::to_string(i), -1), i) << prefix << i;
    const auto viewer = GlobalSettings::block(std::string("Viewer-") + prefix);
    ASSERT_TRUE(viewer) << prefix;
    EXPECT_EQ(viewer->param<int>("mode"), kKeys - 1);
  }
}

TEST(TemporarySettings, RedirectsAndRestores) {
  const std::string before = GlobalSettings::filePath();
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, as the pointer from getenv may not survive a change of the environment. The
  // optional keeps an unset variable apart from an empty one.
  const std::optional<std::string> configBefore = configHome ? std::optional<std::string>(configHome) : std::nullopt;
  std::string folder;
  {
    TemporarySettings temporary;
    folder = temporary.folder();
    EXPECT_EQ(GlobalSettings::filePath(), temporary.settingsFile());
    EXPECT_STREQ(std::getenv("VELKARON_SETTINGS_FILE"), temporary.settingsFile().c_str());  // for child processes
    // Writing a block puts a file into the folder, so the removal checked at the end has to cope
    // with a folder that is not empty.
    Properties p("Written");
    GlobalSettings::setBlock(p);
    EXPECT_TRUE(fs::exists(temporary.settingsFile()));
  }
  EXPECT_EQ(GlobalSettings::filePath(), before);
  const char* configAfter = std::getenv("XDG_CONFIG_HOME");
  EXPECT_EQ(configAfter ? std::optional<std::string>(configAfter) : std::nullopt, configBefore);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(GlobalSettings, FileLocationFollowsEnvironment) {
  TemporarySettings temporary;
  // An empty path withdraws the one TemporarySettings set, so the environment decides again.
  GlobalSettings::setFilePath({});
  {
    ScopedEnvironment file("VELKARON_SETTINGS_FILE", "/tmp/x/settings.xml");
    EXPECT_EQ(GlobalSettings::filePath(), "/tmp/x/settings.xml");
  }
  // Cleared until the test ends: TemporarySettings has set this variable, and it would decide the
  // path before XDG_CONFIG_HOME is looked at.
  ScopedEnvironment noFile("VELKARON_SETTINGS_FILE", nullptr);
  {
    ScopedEnvironment config("XDG_CONFIG_HOME", "/tmp/config");
    EXPECT_EQ(GlobalSettings::filePath(), "/tmp/config/Velkaron/settings.xml");
  }
  {
    // A relative path here is passed over, as the XDG base directory rules demand, and .config
    // under HOME takes its place.
    ScopedEnvironment config("XDG_CONFIG_HOME", "relative/ignored");
    ScopedEnvironment home("HOME", "/home/someone");
    EXPECT_EQ(GlobalSettings::filePath(), "/home/someone/.config/Velkaron/settings.xml");
  }
  GlobalSettings::setFilePath("/elsewhere/s.xml");
  EXPECT_EQ(GlobalSettings::filePath(), "/elsewhere/s.xml");
}

TEST(GlobalSettings, ConcurrentStoresAllLand) {
  TemporarySettings temporary;
  std::vector<std::thread> threads;
  // Every thread has a block of its own, so they share just the file and the cache. A save made
  // from an outdated copy would drop or set back another thread's block.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // The last round stores 20, the value expected of each block below.
      for (int i = 0; i <= 20; ++i) {
        ViewerSettings s;
        GlobalSettings::load("Viewer" + std::to_string(t), s);
        s.mode = i;
        GlobalSettings::store("Viewer" + std::to_string(t), s);
      }
    });
  for (auto& t : threads)
    t.join();
  rereadFile(temporary);
  for (int t = 0; t < 8; ++t) {
    auto block = GlobalSettings::block("Viewer" + std::to_string(t));
    ASSERT_TRUE(block) << t;
    EXPECT_EQ(block->param<int>("mode"), 20);
  }
}

// The two names decide where QSettings keeps its file, which the tests expect as
// VelkaronTests/test_sdk_core.ini in the temporary folder. `temporary` is constructed before SetUp
// and the test body run, so a QSettings made in a test already sees the redirected folder.
class SettingsMigrationTest : public ::testing::Test {
protected:
  void SetUp() override {
    QCoreApplication::setOrganizationName("VelkaronTests");
    QCoreApplication::setApplicationName("test_sdk_core");
  }
  TemporarySettings temporary;
};

TEST_F(SettingsMigrationTest, CopiesSchemaValuesFromQtSettingsOnce) {
  {
    // The enclosing braces matter: the destructor of `qt` writes pending values out, and the
    // existence check below needs the file.
    QSettings qt;
    qt.setValue("Ultrasound/mode", 2);
    qt.setValue("Ultrasound/ruler", true);
    qt.setValue("Ultrasound/zoom", 0.1);
    // A bare comma separates list entries in Qt's INI format, so this shows that a text with a
    // comma comes back as one string.
    qt.setValue("Ultrasound/folder", "a, b");
    qt.setValue("Ultrasound/notInSchema", 5);
    qt.setValue("Other/mode", 1);
  }
  ASSERT_TRUE(fs::exists(temporary.qtFolder() + "/VelkaronTests/test_sdk_core.ini"))
    << "QSettings must write into the temporary folder";

  const std::string name = GlobalSettings::settingsName<ViewerSettings>();
  // 0 stands for a block that has not been migrated; migrateQt raises it to 1.
  EXPECT_EQ(SettingsMigration::version(name), 0);
  Properties schema(name);
  // Fills the schema with the parameters' keys and defaults. They tell the migration which keys to
  // take, so notInSchema stays behind.
  ViewerSettings().configuration(&schema);
  EXPECT_TRUE(SettingsMigration::migrateQt("Ultrasound", name, schema));
  EXPECT_EQ(SettingsMigration::version(name), 1);

  rereadFile(temporary);
  ViewerSettings s;
  GlobalSettings::load(name, s);
  EXPECT_EQ(s.mode.value(), 2);
  EXPECT_TRUE(s.ruler.value());
  EXPECT_EQ(s.zoom.value(), 0.1);
  EXPECT_EQ(s.folder.value(), "a, b");
  EXPECT_FALSE(GlobalSettings::block(name)->hasParam("notInSchema"));
  EXPECT_EQ(SettingsMigration::version("Some::Other"), 0);
}

TEST_F(SettingsMigrationTest, UnconvertibleValuesAreSkippedWithAWarning) {
  const std::string group = temporary.qtFolder() + "/VelkaronTests";
  // "fast" is no int and "maybe" is no bool, so zoom is the one value that converts.
  writeTextFile(group + "/test_sdk_core.ini", "[Ultrasound]\nmode=fast\nruler=maybe\nzoom=2.5\n");
  const std::string name = "Viewer";
  Properties schema(name);
  ViewerSettings().configuration(&schema);
  Log::Capture capture;
  EXPECT_TRUE(SettingsMigration::migrateQt("Ultrasound", name, schema));
  EXPECT_EQ(capture.count(Log::Warning, "SettingsMigration", "Ultrasound/mode"), 1u);
  EXPECT_EQ(capture.count(Log::Warning, "SettingsMigration", "Ultrasound/ruler"), 1u);
  auto block = GlobalSettings::block(name);
  ASSERT_TRUE(block);
  // A skipped key is left out of the block and not stored with its default, so a later load keeps
  // the value the object already has.
  EXPECT_FALSE(block->hasParam("mode"));
  EXPECT_EQ(block->param<double>("zoom"), 2.5);
}

TEST_F(SettingsMigrationTest, NothingToCarryStillRecordsTheVersion) {
  Properties schema("Empty");
  schema.setParam("mode", 0);
  // The temporary folder holds no Ultrasound group, so there is nothing to copy and the result is
  // false; the version still moves to 1, which marks the migration as done.
  EXPECT_FALSE(SettingsMigration::migrateQt("Ultrasound", "Empty", schema));
  EXPECT_EQ(SettingsMigration::version("Empty"), 1);
  // The version is therefore kept outside the block, which does not exist here.
  EXPECT_FALSE(GlobalSettings::block("Empty"));
}
