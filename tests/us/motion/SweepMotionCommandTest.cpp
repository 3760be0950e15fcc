// The demo sweep given a modelled motion through the host's command line, compared with the
// same configuration applied in this process.
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "us/motion/SweepMotion.h"
#include "us/plugin/USPlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace Velkaron::US {
namespace {

// Two values select the shift-and-rotation form, and a replace of 1 gives the model full weight
// over the recorded poses. The same text feeds the command line run and the run in this process,
// so the two cannot drift apart.
constexpr const char* kSweepMotionConfig = R"(<block name="SweepMotion">
  <param name="replace" value="1"/>
  <block name="SimpleMotion">
    <param name="parameters" value="5 3"/>
  </block>
</block>
)";

// Returns null unless the file holds exactly one entry and that entry is a sweep. The type is
// checked before take(0), so the released pointer can be cast statically and its ownership passed
// to the caller.
std::unique_ptr<UltrasoundSweep> loadMotionSweep(const std::filesystem::path& path) {
  OwningDataList data = VelkaronFile(path.string()).load();
  if (data.size() != 1 || !dynamic_cast<UltrasoundSweep*>(data.asDataList()[0]))
    return nullptr;
  return std::unique_ptr<UltrasoundSweep>(static_cast<UltrasoundSweep*>(data.take(0).release()));
}

TEST(SweepMotionCommandTest, ConfiguredMotionIsWrittenAsTheStreamInUse) {
  Velkaron::Test::TemporarySettings settings;
  const std::filesystem::path folder = settings.folder();
  USPlugin plugin;
  ASSERT_EQ(plugin.init(), 0);
  // Each command starts in the temporary folder, which is where the relative file names resolve.
  // The quotes keep a path with spaces in one piece.
  const auto shell = [&](const std::string& command) {
    return Velkaron::Test::runProcess("cd '" + folder.string() + "' && " + command);
  };
  ASSERT_EQ(shell("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' sweep.vkf 8").exitCode, 0);
  Velkaron::Test::writeTextFile((folder / "motion.xml").string(), kSweepMotionConfig);
  const Velkaron::Test::ProcessOutcome run =
      shell("'" + Velkaron::Test::buildPath("VELKARON_EXECUTABLE")
          + "' run US.SweepMotion sweep.vkf --config motion.xml --in-place -o moved.vkf");
  ASSERT_EQ(run.exitCode, 0) << run.err;

  auto moved = loadMotionSweep(folder / "moved.vkf");
  auto expected = loadMotionSweep(folder / "sweep.vkf");
  ASSERT_TRUE(moved && expected);
  // Read before SweepMotion is constructed, because the constructor adds a stream to this sweep
  // and the count would then be one too high.
  const int recordedStreams = expected->numTracking();
  SweepMotion motion(*expected);
  motion.configure(PropertiesXml::fromXml(kSweepMotionConfig).get());
  motion.compute();
  EXPECT_EQ(moved->numTracking(), recordedStreams + 1);
  EXPECT_EQ(moved->trackingUsed(), moved->numTracking() - 1);
  ASSERT_EQ(moved->size(), expected->size());
  for (int i = 0; i < moved->size(); ++i)
    EXPECT_TRUE(Velkaron::Test::matricesNear(moved->matrix(i), expected->matrix(i), 1e-6)) << "frame " << i;
  // Stream 0 still holds the recorded poses, so this fails if the command wrote a new stream
  // without moving anything.
  EXPECT_FALSE(Velkaron::Test::matricesNear(moved->matrix(0), moved->tracking(0)->matrix(0), 1e-3));
}

}  // namespace
}  // namespace Velkaron::US
