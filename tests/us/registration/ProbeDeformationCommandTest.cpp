// The probe deformation on the command line: a CT phantom file and its sweep in, the statistics
// table and the skin label map out.

#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <gtest/gtest.h>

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

TEST_F(ProbeDeformationCommandTest, ATableThatCannotBeWrittenFailsTheRun) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair(false, 3);
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const auto outcome = run("run US.ProbeDeformation " + quoted("ct.mha") + " " + quoted("sweep.vkf") +
                           " --set resultFilename=" + quoted("no/such/folder/stats.csv") + " -o " + quoted("skin.vkf"));
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE(outcome.err.find("Cannot write the statistics table"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace Velkaron::US
