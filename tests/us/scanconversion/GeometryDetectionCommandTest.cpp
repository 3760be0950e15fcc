// "Detect Geometry" from the host's command line, on a sweep of synthetic video: the sweep is
// written back with the detected fan.
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/us/scanconversion/SyntheticVideo.h"
#include "us/plugin/USPlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace Velkaron::US {
namespace GeometryDetectionCommandTestFile {

namespace fs = std::filesystem;

class GeometryDetectionCommandTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(plugin.init(), 0);
    // Grabbed video as a sweep: every frame selected, no "topDown" mark (files keep none).
    const ImageDescriptor desc = Testing::videoDescriptor(0.15, 0.15);
    truth = Testing::convexVideoFan(desc);
    UltrasoundSweep sweep;
    for (auto& frame : Testing::syntheticVideo(*truth, 6))
      sweep.add(std::make_shared<SharedImage>(std::move(frame)));
    sweep.setSelection(Selection(Selection::fromAll(6).selectedIndices(), 0));
    VelkaronFile((folder / "video.vkf").string()).save({&sweep});
  }

  Velkaron::Test::ProcessOutcome velkaron(const std::string& arguments) {
    return Velkaron::Test::runProcess("cd '" + folder.string() + "' && '"
        + Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments);
  }

  Velkaron::Test::TemporarySettings settings;
  const fs::path folder{settings.folder()};
  USPlugin plugin;  // reads the sweeps in this process too
  std::unique_ptr<FrameGeometry> truth;
};

TEST_F(GeometryDetectionCommandTest, DetectsAndAppliesTheFanInPlace) {
  const auto r = velkaron(
    "run US.GeometryDetection video.vkf --set applyGeometry=1 --set mask=1 --in-place -o detected.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  OwningDataList data = VelkaronFile((folder / "detected.vkf").string()).load();
  ASSERT_EQ(data.size(), 1u);
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(data[0]);
  ASSERT_NE(sweep, nullptr);
  ASSERT_EQ(sweep->size(), 6);
  const FrameGeometry& found = sweep->frameGeometry();
  ASSERT_TRUE(found.isConvex());
  EXPECT_TRUE(found.isTopDown()) << "the frames were flipped for the detection and the fan mirrored back";
  EXPECT_TRUE(found.isSimilar(truth->convertTo(found.coordinateSystem()).get(), false, 2.0));
}

TEST_F(GeometryDetectionCommandTest, AFailedDetectionWritesNothing) {
  // One frame runs the intensity detection, which a threshold above every value leaves empty.
  const auto r = velkaron("run US.GeometryDetection video.vkf --set useSelection=0 --set numFramesLimit=1 "
                          "--set intensityThreshold=255 --in-place -o failed.vkf");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("status 1"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(folder / "failed.vkf"));
}

}  // namespace GeometryDetectionCommandTestFile
}  // namespace Velkaron::US
