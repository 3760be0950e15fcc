/*
 * Runs the US.UltrasoundCalibration command as a separate process and judges it by exit code,
 * error text and saved file. The fixture writes two crossing phantom sweeps whose images were made
 * with one calibration but which carry another, slightly wrong one. calibrate() then writes a
 * configuration and starts the command on both files. One test wants the result closer to the
 * truth than the start was; the other feeds unusable configurations and wants the command to fail.
 */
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

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;

const Eigen::Matrix4d kTruth = Pose::eulerToMat(Eigen::Vector3d(3, -2, 15), Eigen::Vector3d(4, -6, 3));
// Each of the six components is off by 1 from the truth, for instance 3 to 4 in the first
// translation and 3 to 2 in the last angle.
const Eigen::Matrix4d kStart = Pose::eulerToMat(Eigen::Vector3d(4, -3, 16), Eigen::Vector3d(5, -5, 2));

class UltrasoundCalibrationCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process ID keeps test programs running at the same time out of each other's directory;
    // leftovers under the same name are cleared before use.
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
      // Headings of 0 and 90 make the sweeps cross.
      layout.heading = 90.0 * i;
      auto sweep = CalibrationTest::phantomSweep(phantom, layout, kTruth);
      // Only the calibration is replaced, after the images were made with kTruth, so the image
      // content still holds the answer the command has to find.
      sweep->tracking(-1)->setCalibration(kStart);
      sweep->setName(i == 0 ? "first" : "second");
      files[i] = (root / (sweep->name() + ".vkf")).string();
      VelkaronFile(files[i]).save({sweep.get()});
    }
  }
  void TearDown() override { fs::remove_all(root); }

  // Empty text leaves the configuration file as it is, yet the command line names it in either
  // case.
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
  // The list has to outlive the sweep pointers taken from it in the loop.
  OwningDataList items = VelkaronFile(output()).load();
  ASSERT_EQ(items.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto* sweep = dynamic_cast<UltrasoundSweep*>(items[i]);
    ASSERT_NE(sweep, nullptr);
    double translation = 0, rotation = 0;
    CalibrationTest::calibrationError(sweep->tracking(-1)->calibration(), kTruth, translation, rotation);
    // The starting error is measured in the same way, and both parts must shrink, so a gain in
    // rotation cannot hide a loss in translation. With so few evaluations allowed, no closeness to
    // the truth is demanded.
    double startTranslation = 0, startRotation = 0;
    CalibrationTest::calibrationError(kStart, kTruth, startTranslation, startRotation);
    EXPECT_LT(translation, startTranslation) << i;
    EXPECT_LT(rotation, startRotation) << i;
  }
}

TEST_F(UltrasoundCalibrationCommandTest, HostileConfigurationsEndInOneClearError) {
  const std::string configFile = (root / "calib.xml").string();
  const auto block = [](const std::string& inside) {
    return R"(<block name="UltrasoundCalibration">)" + inside + "</block>";
  };
  // The first text lacks its closing tag, so it is not built with block(). The others are well
  // formed with one bad value each: not a number, infinite, a mode of 9, or too large. The
  // 20-digit maxFrames exceeds even 64 bits, while the 14-digit maxEval exceeds only 32.
  for (const std::string& text :
       {std::string(R"(<block name="UltrasoundCalibration"><param name="maxFrames" value="8")"),
        block(R"(<param name="maxFrames" value="nan"/>)"), block(R"(<param name="minOverlap" value="nan"/>)"),
        block(R"(<param name="maxFrames" value="99999999999999999999"/>)"),
        block(R"(<block name="Optimizer"><param name="tolerance" value="nan"/></block>)"),
        block(R"(<block name="Optimizer"><param name="step" value="inf"/></block>)"),
        block(R"(<block name="Optimizer"><param name="maxEval" value="99999999999999"/></block>)"),
        block(R"(<block name="SimilarityMeasure"><param name="patchSize" value="nan"/></block>)"),
        block(R"(<block name="SimilarityMeasure"><param name="mode" value="9"/></block>)")}) {
    // A file left by an earlier round would spoil the check at the end of this one.
    fs::remove(output());
    const auto outcome = calibrate(text);
    const std::string shown = text.substr(0, 160);
    EXPECT_NE(outcome.exitCode, 0) << shown;
    // Exactly one newline means one line of error text, neither silence nor a cascade of messages.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << shown << "\n" << outcome.err;
    EXPECT_FALSE(fs::exists(output())) << shown;
  }
  // A file of 4 GiB (sparse): refused by its size, not read.
  Velkaron::Test::writeTextFile(configFile, block(""));
  // The shift needs the wide type: 4 << 30 is 4294967296, which does not fit a 32-bit int.
  fs::resize_file(configFile, std::uintmax_t{4} << 30);
  const auto huge = Velkaron::Test::runVelkaron(root, "run US.UltrasoundCalibration '" + files[0] + "' '" + files[1] +
                                                         "' --config '" + configFile + "' -o '" + output() + "'");
  EXPECT_NE(huge.exitCode, 0);
  EXPECT_EQ(std::count(huge.err.begin(), huge.err.end(), '\n'), 1) << huge.err;

  fs::remove(configFile);
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so the
  // command must refuse it instead of waiting. The regular file is removed first because mkfifo
  // fails on an existing path.
  ASSERT_EQ(::mkfifo(configFile.c_str(), 0600), 0);
  const auto fifo = Velkaron::Test::runVelkaron(root, "run US.UltrasoundCalibration '" + files[0] + "' '" + files[1] +
                                                         "' --config '" + configFile + "' -o '" + output() + "'");
  EXPECT_NE(fifo.exitCode, 0);
}

}  // namespace
}  // namespace Velkaron::US
