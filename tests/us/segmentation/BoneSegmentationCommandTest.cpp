// The way a user takes on the command line: a sweep in a native data file, segmented by the
// host into a file that holds the bone's point cloud, which opens again as data.
#include "tests/support/CommandFolderTest.h"
#include "tests/support/torch/HandMadeArchives.h"
#include "tests/support/torch/ModelCheckSkip.h"
#include "tests/us/segmentation/BoneTestSweeps.h"

#include "sdk/lib/PointCloud.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <gmock/gmock.h>

using namespace Velkaron;
using Velkaron::US::Testing::BoneSweep;

namespace {

// The toy sweep's flat frames are the fixed shadow filter's pattern (BoneModelTest checks the
// trained model).
std::string shadowFilter() {
  return "Models/US-Bone/FixedShadowFilter/model.yaml";
}

class BoneSegmentationCommandTest : public Velkaron::Test::CommandFolderTest {
protected:
  BoneSegmentationCommandTest() : CommandFolderTest("bone_command") {}
  /// The toy sweep BoneSweep::make(frames, brightest) as "sweep.vkf".
  void writeSweep(int frames, int brightest) {
    auto sweep = BoneSweep::make(frames, brightest);
    US::USAlgorithmFactory factory;  // registers the sweep's block of the native file
    DataList data;
    data.add(sweep.get());
    VelkaronFile(path("sweep.vkf")).save(data);
  }
};

}  // namespace

TEST_F(BoneSegmentationCommandTest, SweepFileGivesAPointCloudFile) {
  writeSweep(5, 2);
  auto outcome = run("run US.BoneSegmentation '" + path("sweep.vkf") + "' --set \"Export Point Cloud=1\" --set \"Prediction Model=" + shadowFilter() + "\" -o '" +
                     path("bone.vkf") + "'");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  OwningDataList loaded = VelkaronFile(path("bone.vkf")).load();
  ASSERT_EQ(loaded.size(), 1u);
  auto* cloud = dynamic_cast<PointCloud*>(loaded[0]);
  ASSERT_NE(cloud, nullptr);
  EXPECT_GT(cloud->size(), 5u * 30u);
  EXPECT_TRUE(cloud->hasNormals());
  for (const auto& p : cloud->points())
    EXPECT_NEAR(p.y(), BoneSweep::surfaceY(p.x()), 0.5);

  auto info = run("info '" + path("bone.vkf") + "'");
  EXPECT_EQ(info.exitCode, 0);
  EXPECT_THAT(info.out, ::testing::HasSubstr("point cloud"));
}

TEST_F(BoneSegmentationCommandTest, AModelFileThatCrashesLibtorchEndsTheRunWithOneErrorAndWritesNothing) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  writeSweep(3, 1);
  const std::string model = Velkaron::Testing::writeModelThatCrashesLibtorch(folder.string());
  auto outcome = run("run US.BoneSegmentation '" + path("sweep.vkf") + "' --set \"Export Point Cloud=1\" --set \"Prediction Model=" +
                     model + "\" -o '" + path("bone.vkf") + "'");
  EXPECT_EQ(outcome.exitCode, 1) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.err, ::testing::HasSubstr("the model file crashing.pt: not a usable model: loading it crashed "
                                                "the model check (Segmentation fault)"));
  EXPECT_FALSE(std::filesystem::exists(path("bone.vkf")));
}
