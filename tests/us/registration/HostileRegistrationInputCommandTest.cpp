// Settings and landmarks a careless user or an attacker hands the registrations on the command
// line: values that would size hours of work or gigabytes, values that are no numbers, and
// point lists that would move the sweep to infinity. Each ends in one error naming what is
// wrong, exit 1, and nothing saved or moved.

#include "sdk/lib/DataList.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Velkaron::US {
namespace HostileRegistrationInputCommandTestFile {

// Fixture that saves a phantom sweep and volume as files for the commands to read, and keeps both
// in memory for comparison. GoogleTest builds a new fixture for each test, so neither test sees
// files or poses changed by the other.
class HostileRegistrationInputCommandTest : public Velkaron::Test::CommandFolderTest {
protected:
  HostileRegistrationInputCommandTest() : CommandFolderTest("hostile_registration_input") {}
  // The base class is set up first, then the two input files are written, so both exist before the
  // first command runs.
  void SetUp() override {
    CommandFolderTest::SetUp();
    MetaImageWriter(path("ct.mha")).write(*pair.volume);
    VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  }
  // The quotes keep a path with spaces together as one argument of the command line.
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  std::string inputs() const { return quoted("sweep.vkf") + " " + quoted("ct.mha"); }

  const USAlgorithmFactory plugin;  // reads sweeps in this process too
  // Owns the sweep and the volume that SetUp saves. Declared after the plugin, so it is built
  // after it and destroyed before it.
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 5);
};

TEST_F(HostileRegistrationInputCommandTest, SettingsThatSizeTheWorkAreRefusedWithTheirRange) {
  // The first row for a setting usually spells out the whole range; later rows give only the start
  // of the message, which is enough because the text is searched for and not compared. Some values
  // are well-formed and fail on range alone: 2147483647 is the largest 32-bit integer, and a
  // volume grid at 0.02 would hold 12.5 cubed, about 1953 times, as many voxels as one at the
  // limit of 0.25.
  const struct {
    std::string algorithm;
    std::string setting;
    std::string error;
  } cases[] = {
    {"US.UltrasoundRegistration", "targetVolumeSpacing=1e-6", "'1e-6' is not allowed for 'targetVolumeSpacing': it takes a number from 0.25 to 20"},
    {"US.UltrasoundRegistration", "targetVolumeSpacing=0.02", "'0.02' is not allowed for 'targetVolumeSpacing'"},
    {"US.UltrasoundRegistration", "relativeSweepSpacingPercent=1", "'1' is not allowed for 'relativeSweepSpacingPercent': it takes a whole number from 25 to 400"},
    {"US.UltrasoundDISARegistration", "spacing=1e-6", "'1e-6' is not allowed for 'spacing': it takes a number from 0.25 to 20"},
    {"US.UltrasoundDISARegistration", "spacing=0.02", "'0.02' is not allowed for 'spacing'"},
    {"US.UltrasoundDISARegistration", "spacing=nan", "'nan' is not allowed for 'spacing'"},
    {"US.UltrasoundDISARegistration", "spacing=-1", "'-1' is not allowed for 'spacing'"},
    {"US.SliceToVolumeRegistration", "patchSize=2147483647", "'2147483647' is not allowed for 'patchSize': it takes a whole number from 1 to 65"},
    {"US.SliceToVolumeRegistration", "patchSize=-1", "'-1' is not allowed for 'patchSize'"},
    {"US.SliceToVolumeRegistration", "downsampling=0", "'0' is not allowed for 'downsampling': it takes a whole number from 1 to 16"},
    {"US.SliceToVolumeRegistration", "downsampling=-3", "'-3' is not allowed for 'downsampling'"},
    {"US.SliceToVolumeRegistration", "compression=nan", "'nan' is not allowed for 'compression': it takes a number from 0 to 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + c.setting);
    const auto outcome = run("run " + c.algorithm + " " + inputs() + " --set " + c.setting + " -o " + quoted("out.vkf"));
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
    // The rows share one output name, so a file left behind by one of them would fail the
    // following rows too.
    EXPECT_FALSE(std::filesystem::exists(path("out.vkf")));
    // The message alone would not show when the refusal came; the time limit catches a check that
    // runs only after the costly work.
    EXPECT_LT(outcome.processorSeconds, 30.0) << "refused before the work it sizes";
  }
  // A property file is held to the same ranges.
  Velkaron::Test::writeTextFile(path("spacing.xml"), "<block name=\"\"><param name=\"spacing\" value=\"0.02\"/></block>");
  // Same value as one of the rows above but read from a file, so a range check tied to --set alone
  // would let it through here.
  const auto config = run("run US.UltrasoundDISARegistration " + inputs() + " --config " + quoted("spacing.xml") +
                          " -o " + quoted("out.vkf"));
  EXPECT_EQ(config.exitCode, 1) << config.err;
  EXPECT_NE(config.err.find("'0.02' is not allowed for 'spacing': it takes a number from 0.25 to 20"),
            std::string::npos)
    << config.err;
}

TEST_F(HostileRegistrationInputCommandTest, PointListsThatWouldMoveTheSweepAwayAreRefused) {
  // Each row breaks one rule. 1e300 is a finite number and passes as such, so the limit of 1e+06
  // mm has to stop it, whereas nan is refused while the setting is read. Coordinates count in
  // threes: nine numbers are 3 points, which in "lengths" meet 3 frames but only 1 volume point.
  // In "frames" the two point lists agree and only the frame list is short.
  const struct {
    std::string name;
    std::string sweepCoords, sweepFrames, volumePoints;
    std::string error;
  } cases[] = {
    {"far", "0 0 0 10 0 0", "0 1", "1e300 0 0 10 0 0", "The point correspondences are refused: \"volumePoints\": 6 numbers, expected finite coordinates of at most 1e+06 mm"},
    // A number that is no finite number is refused as the key's type says, before the run.
    {"nan", "nan 0 0 10 0 0", "0 1", "0 0 0 10 0 0", "'nan 0 0 10 0 0' is not allowed for 'sweepCoords'"},
    {"lengths", "0 0 0 10 0 0 0 10 0", "0 1 2", "0 0 0", "The point correspondences are refused: \"sweepCoords\" holds 3 points, \"sweepFrames\" 3 frames and \"volumePoints\" 1 points"},
    {"frames", "0 0 0 10 0 0", "0", "0 0 0 10 0 0", "The point correspondences are refused: \"sweepCoords\" holds 2 points, \"sweepFrames\" 1 frames and \"volumePoints\" 2 points"},
  };
  // Taken from the sweep in memory, which the commands cannot touch because they work on the saved
  // file.
  const Eigen::Matrix4d before = pair.sweep->matrix(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Velkaron::Test::writeTextFile(path(c.name + ".xml"),
                                  "<block name=\"\"><param name=\"sweepCoords\" value=\"" + c.sweepCoords +
                                    "\"/><param name=\"sweepFrames\" value=\"" + c.sweepFrames +
                                    "\"/><param name=\"volumePoints\" value=\"" + c.volumePoints + "\"/></block>");
    // The run asks for both ways of saving, over the input and to a new file, so the checks below
    // have to look at both.
    const auto outcome = run("run US.SweepPointCorr " + inputs() + " --in-place --config " + quoted(c.name + ".xml") +
                             " -o " + quoted("out.vkf"));
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.vkf")));
    // --in-place would have saved a moved sweep over its file.
    OwningDataList loaded = VelkaronFile(path("sweep.vkf")).load();
    // Compared with a tolerance, since the pose has been through a file. The rows share sweep.vkf,
    // so a sweep moved by one row would show in the later ones as well.
    EXPECT_TRUE(static_cast<SharedImageSet*>(loaded[0])->matrix(0).isApprox(before));
  }
}

}  // namespace HostileRegistrationInputCommandTestFile
}  // namespace Velkaron::US
