// The global initialisation on the command line: the user's walk from a sweep and a CT phantom
// to a placed sweep saved, and on to the next feature (compounding).

#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Velkaron::US {
namespace {

using Testing::translationMatrix;

class SweepGlobalInitCommandTest : public Test::CommandFolderTest {
protected:
  SweepGlobalInitCommandTest() : CommandFolderTest("sweep_global_init_command") {}
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  const USAlgorithmFactory plugin;  // writes sweeps in this process too
};

TEST_F(SweepGlobalInitCommandTest, SkinSurfaceInitialisationOfASweepOnACtPhantom) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair(false, 5);
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const auto outcome = run("run US.SweepGlobalInit " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                           " --set useSkinSurface=1 --in-place -o " + quoted("out.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // Alone it fits nothing, and the report says so and why; no line tells of a move of 0 mm.
  EXPECT_NE((outcome.out + outcome.err).find("Global initialization result: nothing moved"), std::string::npos)
      << outcome.err;
  EXPECT_EQ((outcome.out + outcome.err).find("moved 0.00 mm"), std::string::npos) << outcome.err;
  EXPECT_NE((outcome.out + outcome.err).find("the skin surface fits nothing by itself: it segments the skin"),
            std::string::npos)
      << outcome.err;
  // The sweep and the CT as the initialisation left them, then the skin label map it found.
  OwningDataList items = VelkaronFile(path("out.vkf")).load();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_NE(dynamic_cast<UltrasoundSweep*>(items[0]), nullptr);
  auto* skin = dynamic_cast<SharedImageSet*>(items[2]);
  ASSERT_NE(skin, nullptr);
  EXPECT_EQ(skin->modality(), DataModality::Label);
}

// With no step switched on nothing runs that could move the data: the run says so before any
// work, as the ultrasound registration without a pass does, and tells of no move; an -o would
// hold nothing and is refused. A label map still gives its distance map.
TEST_F(SweepGlobalInitCommandTest, WithNoStepNothingRunsAndNothingIsSaidToHaveMoved) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair(false, 5);
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const std::string command = "run US.SweepGlobalInit " + quoted("sweep.vkf") + " " + quoted("ct.mha");
  const auto told = run(command);
  EXPECT_EQ(told.exitCode, 0) << told.err;
  EXPECT_NE(told.out.find("nothing to do as it is configured: no step is switched on"), std::string::npos) << told.out;
  EXPECT_NE(told.out.find("--set usePredMap=1"), std::string::npos) << told.out;
  const auto refused = run(command + " --in-place -o " + quoted("out.vkf"));
  EXPECT_EQ(refused.exitCode, 1);
  for (const auto& outcome : {told, refused})
    EXPECT_EQ((outcome.out + outcome.err).find("moved"), std::string::npos) << outcome.out << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(path("out.vkf")));
}

// The user's walk: a sweep that lies 3 mm off its CT is put back by the prediction maps, saved,
// and opens for compounding.
TEST_F(SweepGlobalInitCommandTest, PredictionMapsPlaceTheSweepAndTheSavedSweepCompounds) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair(false, 21);
  const Eigen::Matrix4d truth = pair.sweep->matrix(0);
  pair.sweep->setRegistration(translationMatrix(0, 0, 3) * pair.sweep->registration());
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const auto outcome = run("run US.SweepGlobalInit " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                           " --set usePredMap=1 --set usePredMapTranslationOnly=1 --in-place -o " +
                           quoted("placed.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  OwningDataList items = VelkaronFile(path("placed.vkf")).load();
  ASSERT_EQ(items.size(), 4u) << "sweep, CT, and the two prediction maps";
  auto* sweep = dynamic_cast<UltrasoundSweep*>(items[0]);
  ASSERT_NE(sweep, nullptr);
  EXPECT_LT((sweep->matrix(0).block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm(), 2.0) << sweep->matrix(0);

  VelkaronFile(path("placed-sweep.vkf")).save(DataList({sweep}));
  const auto compounded = run("run US.GlSweepCompounding " + quoted("placed-sweep.vkf") + " -o " + quoted("volume.mha"));
  ASSERT_EQ(compounded.exitCode, 0) << compounded.err;
}

// Same files, same result: the prediction-map search scores each pose to the same last bit
// whatever the threads, so two runs take the same steps and write the same bytes.
TEST_F(SweepGlobalInitCommandTest, TwoRunsOnOneInputWriteTheSameFile) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair(false, 21);
  pair.sweep->setRegistration(translationMatrix(1, 0, 3) * pair.sweep->registration());
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  std::string written[2];
  for (int i = 0; i < 2; ++i) {
    const std::string out = "placed" + std::to_string(i) + ".vkf";
    const auto outcome = run("run US.SweepGlobalInit " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                             " --set usePredMap=1 --in-place -o " + quoted(out));
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    written[i] = Velkaron::Test::readTextFile(path(out));
  }
  ASSERT_FALSE(written[0].empty());
  EXPECT_TRUE(written[0] == written[1]) << "the two runs wrote different files";
}

TEST_F(SweepGlobalInitCommandTest, MissingPluginsFailTheRun) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair(false, 3);
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const auto outcome = run("run US.SweepGlobalInit " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                           " --set useKeypoints=1 --in-place -o " + quoted("out.vkf"));
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE(outcome.err.find("status 1"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace Velkaron::US
