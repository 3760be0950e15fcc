#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/VelkaronFile.h"
#include "sdk/core/Pose.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/calibration/CalibrationPhantom.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;

const Eigen::Matrix4d kTruth = Pose::eulerToMat(Eigen::Vector3d(3, -2, 15), Eigen::Vector3d(4, -6, 3));
const Eigen::Matrix4d kStart = Pose::eulerToMat(Eigen::Vector3d(4, -3, 16), Eigen::Vector3d(5, -5, 2));

class UltrasoundCalibrationCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("us-calibration-command-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const CalibrationTest::BlobPhantom phantom(60);
    for (int i = 0; i < 2; ++i) {
      CalibrationTest::SweepLayout layout;
      layout.frames = 16;
      layout.width = 64;
      layout.height = 54;
      layout.spacing = 0.75;
      layout.heading = 90.0 * i;
      auto sweep = CalibrationTest::phantomSweep(phantom, layout, kTruth);
      sweep->tracking(-1)->setCalibration(kStart);
      sweep->setName(i == 0 ? "first" : "second");
      files[i] = (root / (sweep->name() + ".vkf")).string();
      VelkaronFile(files[i]).save({sweep.get()});
    }
  }
  void TearDown() override { fs::remove_all(root); }

  Velkaron::Test::ProcessOutcome calibrate(const std::string& config) {
    const std::string configFile = (root / "calib.xml").string();
    if (!config.empty())
      Velkaron::Test::writeTextFile(configFile, config);
    return Velkaron::Test::runVelkaron(root, "run US.UltrasoundCalibration '" + files[0] + "' '" + files[1] +
                                                  "' --config '" + configFile + "' --in-place -o '" + output() + "'");
  }
  std::string output() const { return (root / "calibrated.vkf").string(); }

  fs::path root;
  std::string files[2];
  USAlgorithmFactory factory;  // reads sweeps from the native data file
};

TEST_F(UltrasoundCalibrationCommandTest, CalibratesTheSweepsInPlaceAndSavesThem) {
  const auto outcome = calibrate(
      R"(<block name="UltrasoundCalibration"><param name="maxFrames" value="8"/>)"
      R"(<block name="Optimizer"><param name="maxEval" value="150"/></block></block>)");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  OwningDataList items = VelkaronFile(output()).load();
  ASSERT_EQ(items.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto* sweep = dynamic_cast<UltrasoundSweep*>(items[i]);
    ASSERT_NE(sweep, nullptr);
    double translation = 0, rotation = 0;
    CalibrationTest::calibrationError(sweep->tracking(-1)->calibration(), kTruth, translation, rotation);
    double startTranslation = 0, startRotation = 0;
    CalibrationTest::calibrationError(kStart, kTruth, startTranslation, startRotation);
    EXPECT_LT(translation, startTranslation) << i;
    EXPECT_LT(rotation, startRotation) << i;
  }
}

TEST_F(UltrasoundCalibrationCommandTest, HostileConfigurationsEndInOneClearError) {
  const std::string configFile = (root / "calib.xml").string();
  for (const std::string& text :
       {std::string(R"(<block name="UltrasoundCalibration"><param name="maxFrames" value="8")"),
        std::string(R"(<block name="UltrasoundCalibration"><param name="maxFrames" value="nan"/></block>)")}) {
    const auto outcome = calibrate(text);
    EXPECT_NE(outcome.exitCode, 0) << text;
    EXPECT_FALSE(outcome.err.empty()) << text;
    EXPECT_FALSE(fs::exists(output())) << text;
  }
  fs::remove(configFile);
  ASSERT_EQ(::mkfifo(configFile.c_str(), 0600), 0);
  const auto fifo = Velkaron::Test::runVelkaron(root, "run US.UltrasoundCalibration '" + files[0] + "' '" + files[1] +
                                                         "' --config '" + configFile + "' -o '" + output() + "'");
  EXPECT_NE(fifo.exitCode, 0);
}

}  // namespace
}  // namespace Velkaron::US
