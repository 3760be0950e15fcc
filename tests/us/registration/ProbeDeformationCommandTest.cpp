// The probe deformation on the command line: a CT phantom file and its sweep in, the statistics
// table and the skin label map out.

#include "sdk/lib/MemImage.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

class ProbeDeformationCommandTest : public Test::CommandFolderTest {
protected:
  ProbeDeformationCommandTest() : CommandFolderTest("probe_deformation_command") {}
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  const USAlgorithmFactory plugin;  // writes sweeps in this process too
};

TEST_F(ProbeDeformationCommandTest, SkinStatisticsOfACtPhantomAndItsSweep) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair();
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const auto outcome = run("run US.ProbeDeformation " + quoted("ct.mha") + " " + quoted("sweep.vkf") +
                           " --set resultFilename=" + quoted("stats.csv") + " -o " + quoted("skin.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  const std::string table = Velkaron::Test::readTextFile(path("stats.csv"));
  EXPECT_EQ(table.rfind("name;Mean area;Vol height;Mean Int.;", 0), 0u) << table;
  EXPECT_NE(table.find("Skin D. mean"), std::string::npos) << table;
  // The skin label map opens as a label volume on the phantom's grid.
  OwningDataList items = VelkaronFile(path("skin.vkf")).load();
  ASSERT_EQ(items.size(), 1u);
  auto* skin = dynamic_cast<SharedImageSet*>(items[0]);
  ASSERT_NE(skin, nullptr);
  EXPECT_EQ(skin->modality(), DataModality::Label);
  EXPECT_EQ(skin->descriptor(-1).dimensions(), pair.volume->descriptor(-1).dimensions());
}

// A table whose folder is missing is refused before the work; one whose write fails on the way
// (a full disk, given here by the file-size limit) fails the run with the system's reason, and
// nothing is written.
TEST_F(ProbeDeformationCommandTest, ATableThatCannotBeWrittenFailsTheRunWithTheReason) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair(false, 3);
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const std::string arguments = "run US.ProbeDeformation " + quoted("ct.mha") + " " + quoted("sweep.vkf") + " -o " +
                                quoted("skin.vkf") + " --set resultFilename=";
  const auto missing = run(arguments + quoted("no/such/folder/stats.csv"));
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot write '" + path("no/such/folder/stats.csv") +
                             "': its folder '" + path("no/such/folder") + "' does not exist (named by the "
                             "setting resultFilename)"),
            std::string::npos)
    << missing.err;

  const auto full = Velkaron::Test::runProcess(
      "cd '" + folder.string() + "' && ulimit -f 0 && trap '' XFSZ && env VELKARON_SETTINGS_FILE='" +
      path("settings.xml") + "' XDG_CONFIG_HOME='" + path("config") + "' '" +
      Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments + quoted("stats.csv"));
  EXPECT_EQ(full.exitCode, 1);
  // With no byte allowed, staging fails at its first write (its record or the temporary): the
  // reason is what counts.
  const std::string failed = "Cannot write the statistics table to " + path("stats.csv") + ": ";
  ASSERT_NE(full.err.find(failed), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("(File too large)", full.err.find(failed)), std::string::npos) << full.err;
  EXPECT_FALSE(std::filesystem::exists(path("stats.csv")));
  EXPECT_FALSE(std::filesystem::exists(path("skin.vkf")));
}

// With a skin map as its third input the run hands out no data and writes only its table: an
// -o given by habit is refused with the way that works, not with a hint at --in-place.
TEST_F(ProbeDeformationCommandTest, ASkinMapRunWithAnOutputFileSaysItNeedsNone) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair(false, 3);
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const auto body = run("run Seg.SkinSegmentation " + quoted("ct.mha") + " -o " + quoted("body.vkf"));
  ASSERT_EQ(body.exitCode, 0) << body.err;
  const std::string arguments = "run US.ProbeDeformation " + quoted("ct.mha") + " " + quoted("sweep.vkf") + " " +
                                quoted("body.vkf") + " --set resultFilename=" + quoted("stats.csv");
  const auto withOutput = run(arguments + " -o " + quoted("skin.vkf"));
  EXPECT_EQ(withOutput.exitCode, 1);
  EXPECT_NE(withOutput.err.find("(it writes '" + path("stats.csv") + "' itself: run it without -o)"),
            std::string::npos)
    << withOutput.err;
  EXPECT_EQ(withOutput.err.find("--in-place"), std::string::npos) << withOutput.err;
  EXPECT_FALSE(std::filesystem::exists(path("stats.csv")));
  const auto withoutOutput = run(arguments);
  ASSERT_EQ(withoutOutput.exitCode, 0) << withoutOutput.err;
  EXPECT_TRUE(std::filesystem::exists(path("stats.csv")));
}

TEST_F(ProbeDeformationCommandTest, TheDemoSweepAndItsCtPhantomRunThroughCompressionAndSimulation) {
  // What docs/cli.md tells a user to try: the demo data, the skin statistics, a simulated frame.
  const auto made = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' " +
                                               quoted("demo.vkf") + " 12 --ct");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto skin = run("run US.ProbeDeformation " + quoted("demo-ct.mha") + " " + quoted("demo.vkf") +
                        " --set resultFilename=" + quoted("stats.csv") + " -o " + quoted("skin.vkf"));
  ASSERT_EQ(skin.exitCode, 0) << skin.err;
  // The probe rests 4 mm under the phantom's skin: the skin distance says so (within the
  // 2 mm grid of the skin segmentation).
  const std::string table = Velkaron::Test::readTextFile(path("stats.csv"));
  const auto split = [](const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
      parts.push_back(part);
    return parts;
  };
  const std::vector<std::string> rows = split(table, '\n');
  ASSERT_EQ(rows.size(), 2u) << table;
  const std::vector<std::string> names = split(rows[0], ';'), values = split(rows[1], ';');
  const auto column = std::find(names.begin(), names.end(), "Skin D. mean");
  ASSERT_NE(column, names.end()) << table;
  EXPECT_NEAR(std::stod(values[static_cast<size_t>(column - names.begin())]), -4.0, 2.5) << table;

  const auto frame = run("run US.UltrasoundSimulation " + quoted("demo-ct.mha") + " " + quoted("demo.vkf") +
                         " --set gain=0.7 -o " + quoted("frame.vkf"));
  ASSERT_EQ(frame.exitCode, 0) << frame.err;
  OwningDataList items = VelkaronFile(path("frame.vkf")).load();
  ASSERT_EQ(items.size(), 1u);
  const auto* simulated = dynamic_cast<SharedImageSet*>(items[0]);
  ASSERT_NE(simulated, nullptr);
  const MemImage& image = *simulated->mem(0);
  double echo = 0;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2)
      echo = std::max(echo, image.valueAsDouble(x, y));
  EXPECT_GT(echo, 0.2) << "the vessels' walls echo";
}

}  // namespace
}  // namespace Velkaron::US
