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
  EXPECT_NE(outcome.err.find("Cannot write the result file"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace Velkaron::US
