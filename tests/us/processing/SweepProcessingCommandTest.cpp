// Sweep processing through the host's command line: a copy resampled to square pixels is
// saved, the input file is left as it was.
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/plugin/USPlugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace Velkaron::US {
namespace {

std::unique_ptr<UltrasoundSweep> loadProcessedSweepFile(const std::filesystem::path& path) {
  OwningDataList data = VelkaronFile(path.string()).load();
  if (data.size() != 1 || !dynamic_cast<UltrasoundSweep*>(data[0]))
    return nullptr;
  return std::unique_ptr<UltrasoundSweep>(static_cast<UltrasoundSweep*>(data.take(0).release()));
}

TEST(SweepProcessingCommandTest, ResampledCopyIsSaved) {
  Velkaron::Test::TemporarySettings settings;
  const std::filesystem::path folder = settings.folder();
  USPlugin plugin;
  ASSERT_EQ(plugin.init(), 0);

  // 200 x 100 pixels of 0.2 x 0.4 mm: 40 x 40 mm, at the default 0.5 mm 80 x 80 pixels.
  Testing::SyntheticSweepSpec spec;
  spec.width = 200;
  spec.height = 100;
  spec.spacing = {0.2, 0.4};
  for (int f = 0; f < 3; ++f)
    spec.poses.push_back(Testing::pose(Testing::uprightRotation(), Eigen::Vector3d(0, -2.0 * f, 0)));
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  fan->setOffset(Eigen::Vector2d(99.5, 9.5));
  fan->setWidth(150);
  fan->setDepth(80);
  spec.fan = std::move(fan);
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  VelkaronFile((folder / "s.vkf").string()).save(DataList{sweep.get()});

  const auto run = Velkaron::Test::runProcess("cd '" + folder.string() + "' && '" +
                                              Velkaron::Test::buildPath("VELKARON_EXECUTABLE") +
                                              "' run US.SweepProcessing s.vkf --set resample=1 --set createNew=1 "
                                              "-o ready.vkf");
  ASSERT_EQ(run.exitCode, 0) << run.err;

  auto ready = loadProcessedSweepFile(folder / "ready.vkf");
  ASSERT_NE(ready, nullptr);
  ASSERT_EQ(ready->size(), 3);
  EXPECT_EQ(ready->descriptor(0).dimensions(), Eigen::Vector3i(80, 80, 1));
  // The fan in mm, 30 x 32 mm from 16 mm above the image centre, stays where it was.
  const auto fanAfter = ready->frameGeometry(CoordinateSystem::Image);
  ASSERT_TRUE(fanAfter->isLinear());
  EXPECT_TRUE(fanAfter->offset().isApprox(Eigen::Vector2d(0.0, -16.0), 1e-9)) << fanAfter->offset().transpose();
  EXPECT_NEAR(fanAfter->asLinear()->width(), 30.0, 1e-9);
  EXPECT_NEAR(fanAfter->depth(), 32.0, 1e-9);
  for (int f = 0; f < 3; ++f)
    EXPECT_TRUE(ready->matrix(f).isApprox(sweep->matrix(f), 1e-12)) << "frame " << f;

  auto input = loadProcessedSweepFile(folder / "s.vkf");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->descriptor(0).dimensions(), Eigen::Vector3i(200, 100, 1));
}

}  // namespace
}  // namespace Velkaron::US
