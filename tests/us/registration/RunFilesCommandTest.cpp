// What a careless user hits naming the files of a run: a result table onto an input or onto the
// run's own output, into a folder or a FIFO, a MetaImage header whose data file cannot be
// written, and an output that is a symbolic link. Refusals come before the work, name the very
// file, the reason and the setting or argument that named it, and leave every file as it was.

#include "sdk/lib/DataList.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class RunFilesCommandTest : public Velkaron::Test::CommandFolderTest {
protected:
  RunFilesCommandTest() : CommandFolderTest("run_files") {}
  void SetUp() override {
    CommandFolderTest::SetUp();
    MetaImageWriter(path("ct.mha")).write(*pair.volume);
    VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  }
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  std::string inputs() const { return quoted("sweep.vkf") + " " + quoted("ct.mha"); }
  std::string bytes(const std::string& name) const { return Velkaron::Test::readTextFile(path(name)); }

  const USAlgorithmFactory plugin;  // writes sweeps in this process too
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 5);
};

// A typo in a setting must not turn an input sweep or CT into a 400-byte table, nor the table
// and the output into one file; a folder or FIFO as the table is refused at once, not after the
// registration ran.
TEST_F(RunFilesCommandTest, ResultTablesThatWouldLoseDataAreRefusedBeforeTheWork) {
  ASSERT_EQ(::mkfifo(path("pipe.csv").c_str(), 0600), 0);
  fs::create_directory(path("folder.csv"));
  const std::string sweep = bytes("sweep.vkf"), ct = bytes("ct.mha");
  const std::string registration = "US.UltrasoundRegistration " + inputs() + " --set transformationMode=3 ";
  const struct {
    std::string run;
    std::string message;
  } cases[] = {
    {"US.ProbeDeformation " + inputs() + " --set resultFilename=" + quoted("sweep.vkf") + " -o " + quoted("skin.vkf"),
     "cannot write '" + path("sweep.vkf") + "': it is input 1 of this run (named by the setting resultFilename)"},
    {registration + "--set resultFilename=" + quoted("ct.mha") + " --in-place -o " + quoted("out.vkf"),
     "cannot write '" + path("ct.mha") + "': it is input 2 of this run (named by the setting resultFilename)"},
    {"US.ProbeDeformation " + inputs() + " --set resultFilename=" + quoted("skin.vkf") + " -o " + quoted("skin.vkf"),
     "cannot write '" + path("skin.vkf") + "': it is also the output named by -o (named by the setting resultFilename)"},
    {registration + "--set resultFilename=" + quoted("folder.csv") + " --in-place -o " + quoted("out.vkf"),
     "cannot write '" + path("folder.csv") + "': it is a folder, not a regular file (named by the setting resultFilename)"},
    // -o: an input is answered with a new file, as the algorithm changes none of its inputs; a
    // missing folder is named as such.
    {"US.ProbeDeformation " + inputs() + " -o " + quoted("sweep.vkf"),
     "cannot write '" + path("sweep.vkf") + "': it is input 1 of this run (named by -o); US.ProbeDeformation changes "
     "none of its inputs: give -o a new file, such as '" + path("sweep-out.vkf") + "'"},
    {"US.ProbeDeformation " + inputs() + " -o " + quoted("nodir/skin.vkf"),
     "cannot write '" + path("nodir/skin.vkf") + "': its folder '" + path("nodir") + "' does not exist (named by -o)"},
    {registration + "--set resultFilename=" + quoted("pipe.csv") + " --in-place -o " + quoted("out.vkf"),
     "cannot write '" + path("pipe.csv") + "': it is a FIFO (named pipe), not a regular file (named by the setting "
     "resultFilename)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    const auto outcome = run("run " + c.run);
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.message));
    EXPECT_THAT(outcome.err, Not(HasSubstr("LC2"))) << "refused before the registration";
    EXPECT_LT(outcome.processorSeconds, 15.0) << "refused before the work";
    EXPECT_EQ(bytes("sweep.vkf"), sweep);
    EXPECT_EQ(bytes("ct.mha"), ct);
    EXPECT_FALSE(fs::exists(path("skin.vkf")));
    EXPECT_FALSE(fs::exists(path("out.vkf")));
  }
  EXPECT_TRUE(fs::is_fifo(path("pipe.csv")));
  EXPECT_TRUE(fs::is_empty(path("folder.csv")));
}

// The data file of a .mhd output is checked as what it is, under its own name, before the
// sweep is compounded; the header is not blamed.
TEST_F(RunFilesCommandTest, AMetaImageDataFileThatCannotBeWrittenIsNamedBeforeTheCompounding) {
  const std::string compounding = "run US.GlSweepCompounding " + quoted("sweep.vkf") + " -o ";
  ASSERT_EQ(::mkfifo(path("pipe.raw").c_str(), 0600), 0);
  Velkaron::Test::writeTextFile(path("readonly.raw"), "earlier data");
  ::chmod(path("readonly.raw").c_str(), 0444);
  fs::create_symlink("/dev/null", path("null.raw"));
  const struct {
    std::string header, dataFile, reason;
  } cases[] = {
    {"pipe.mhd", "pipe.raw", "it is a FIFO (named pipe), not a regular file"},
    {"readonly.mhd", "readonly.raw", "it is read-only; make it writable or save under another name"},
    {"null.mhd", "null.raw", "it is a device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto outcome = run(compounding + quoted(c.header));
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("cannot write '" + path(c.dataFile) + "': " + c.reason + " (named by -o, as the "
                                       "data file of '" + path(c.header) + "')"));
    EXPECT_FALSE(fs::exists(path(c.header)));
  }
  EXPECT_TRUE(fs::is_fifo(path("pipe.raw")));
  EXPECT_EQ(bytes("readonly.raw"), "earlier data");
  EXPECT_TRUE(fs::is_symlink(path("null.raw")));
}

// An output that is a symbolic link stays a link; the file it names receives the volume.
TEST_F(RunFilesCommandTest, AnOutputThroughALinkReplacesTheFileItNames) {
  fs::create_directory(path("elsewhere"));
  Velkaron::Test::writeTextFile(path("elsewhere/volume.mha"), "earlier volume");
  fs::create_symlink(path("elsewhere/volume.mha"), path("link.mha"));
  const auto outcome = run("run US.GlSweepCompounding " + quoted("sweep.vkf") + " -o " + quoted("link.mha"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_TRUE(fs::is_symlink(path("link.mha")));
  EXPECT_EQ(bytes("elsewhere/volume.mha").rfind("ObjectType = Image\n", 0), 0u);
}

}  // namespace
}  // namespace Velkaron::US
