// The ultrasound registration on the command line: a sweep and a CT phantom in, the registered
// data and the result row out, and the saved data opening again.
#include "sdk/core/Pose.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Velkaron::US {
namespace {

class UltrasoundRegistrationCommandTest : public Test::CommandFolderTest {
protected:
  UltrasoundRegistrationCommandTest() : CommandFolderTest("ultrasound_registration_command") {}
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  const USAlgorithmFactory plugin;  // writes sweeps in this process too
};

TEST_F(UltrasoundRegistrationCommandTest, RegistersInPlaceWritesTheRowAndTheResultOpensAgain) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 5);
  // The sweep lies 3 mm beside its place.
  pair.sweep->setRegistration(Pose::eulerToMat(Eigen::Vector3d(3, 0, 0), Eigen::Vector3d::Zero()));
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const auto outcome = run("run US.UltrasoundRegistration " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                           " --set transformationMode=3 --set targetVolumeSpacing=2 --set resultFilename=" +
                           quoted("r.csv") + " --in-place -o " + quoted("out.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  const std::string table = Velkaron::Test::readTextFile(path("r.csv"));
  EXPECT_EQ(table.rfind("Case;Vol-SX;Vol-SY;Vol-SZ;SM-Init;SM-Opt1;SM-Opt2;RelTrans;RelRot;Time\n", 0), 0u) << table;
  // The saved data open again: the sweep and the CT, the CT moved by the registration.
  OwningDataList items = VelkaronFile(path("out.vkf")).load();
  ASSERT_EQ(items.size(), 2u);
  SharedImageSet* ct = nullptr;
  for (size_t i = 0; i < items.size(); ++i)
    if (auto* set = dynamic_cast<SharedImageSet*>(items[i]); set && set->modality() == DataModality::CT)
      ct = set;
  ASSERT_NE(ct, nullptr);
  double t = 0, r = 0;
  Pose::distance(ct->matrix(-1), pair.volume->matrix(-1), t, r, nullptr, false);
  EXPECT_GT(t, 0.5);
}

// Slice-based passes render the CT along the frames: on the command line no window made a GL
// context, so the run must make its own.
TEST_F(UltrasoundRegistrationCommandTest, SliceBasedPassesRunWithoutAWindow) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 5);
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const auto outcome = run("run US.UltrasoundRegistration " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                           " --set transformationMode=2 --set sliceBased=1 --set targetVolumeSpacing=2"
                           " --set resultFilename=" + quoted("r.csv") + " --in-place -o " + quoted("out.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  const std::string table = Velkaron::Test::readTextFile(path("r.csv"));
  EXPECT_EQ(table.rfind("Case;Vol-SX;Vol-SY;Vol-SZ;RelTrans;RelRot;Time\n", 0), 0u) << table;
}

TEST_F(UltrasoundRegistrationCommandTest, AResultFileThatCannotBeWrittenFailsTheRun) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const auto outcome = run("run US.UltrasoundRegistration " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                           " --set transformationMode=0 --set resultFilename=" + quoted("no/such/folder/r.csv") +
                           " -o " + quoted("out.vkf"));
  EXPECT_NE(outcome.exitCode, 0);
  // Refused before the registration runs, naming the file, the reason and the setting.
  EXPECT_NE(outcome.err.find("cannot write '" + path("no/such/folder/r.csv") + "'"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("(named by the setting resultFilename)"), std::string::npos) << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(path("out.vkf")));
}

// --fail-implausible fails a run whose result lies beyond the bound and writes nothing: neither
// the data nor the run's own result row. The sweep lies 40 mm aside and the local pass's
// optimiser (configured) may only move the CT 35 to 45 mm along x: it ends implausible.
TEST_F(UltrasoundRegistrationCommandTest, AnImplausibleRunFailedOnRequestWritesNoResultRow) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  pair.sweep->setRegistration(Pose::eulerToMat(Eigen::Vector3d(40, 0, 0), Eigen::Vector3d::Zero()));
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  std::ofstream(path("forced.xml")) << R"(<?xml version="1.0" encoding="UTF-8"?>
<block name="US.UltrasoundRegistration">
  <block name="Registration Algorithm"><block name="Optimizer">
    <param name="lowerBounds" value="35 -1 -1 -1 -1 -1"/>
    <param name="upperBounds" value="45 1 1 1 1 1"/>
  </block></block>
</block>
)";
  const std::string command = "run US.UltrasoundRegistration " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                              " --config " + quoted("forced.xml") +
                              " --set transformationMode=2 --set targetVolumeSpacing=2 --set resultFilename=" +
                              quoted("r.csv") + " --in-place -o " + quoted("out.vkf");
  const auto failed = run(command + " --fail-implausible");
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_NE(failed.err.find("beyond the plausibility bound"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("nothing was written"), std::string::npos) << failed.err;
  EXPECT_FALSE(std::filesystem::exists(path("r.csv")));
  EXPECT_FALSE(std::filesystem::exists(path("out.vkf")));
  // Without the option the run keeps its result, and its row.
  const auto kept = run(command);
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_TRUE(std::filesystem::exists(path("r.csv")));
}

}  // namespace
}  // namespace Velkaron::US
