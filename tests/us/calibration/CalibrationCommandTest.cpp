/*
 * Runs the velkaron program on files in a temporary folder and checks its exit code, its messages
 * and what it leaves on disk. Recordings are written as PNG frames with a scan geometry, imported
 * to .vkf sweeps, and their calibrations are then carried from an export run to an import run
 * through a .vkc file. The stored results are read back in the test process with VelkaronFile and
 * SweepCalibrationDataIO, so the matrices themselves are compared and not just the printed text.
 */
#include "sdk/core/PropertyValue.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/SweepCalibrator.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <QImage>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so root and factory are not shared between tests.
// The helpers build on one another: importRecording calls writeRecording, and its file can go to
// loadSweep or to a further run.
class CalibrationCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // use the same name in turn, which works because each starts by emptying the folder.
    root = fs::temp_directory_path() / ("calibration-command-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  Velkaron::Test::ProcessOutcome runVelkaron(const std::string& arguments) {
    return Velkaron::Test::runVelkaron(root, arguments);
  }

  /// A recording folder of two grey 40 x 60 frames whose scan geometry reaches `stopDepth` metres.
  std::string writeRecording(const std::string& name, double stopDepth) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    for (int i = 0; i < 2; ++i) {
      QImage image(40, 60, QImage::Format_Grayscale8);
      image.fill(10 * (i + 1));
      // EXPECT and not ASSERT, here and in the helpers below: an ASSERT returns without a value,
      // which compiles only in functions that return void.
      EXPECT_TRUE(image.save(QString::fromStdString((folder / ("frame_" + std::to_string(i) + ".png")).string()), "PNG"));
    }
    // Just StopDepth varies between recordings. std::to_string writes six decimals, so 0.05
    // becomes "0.050000".
    Velkaron::Test::writeTextFile((folder / "scan_geometry.txt").string(),
                                  "StartDepth=0.01\nStopDepth=" + std::to_string(stopDepth) +
                                    "\nStartLineX=-0.01\nStopLineX=0.01\nStartLineAngle=-0.4\nStopDepthAngle=0.4\n");
    return folder.string();
  }

  std::string importRecording(const std::string& name, double stopDepth) {
    const std::string file = (root / (name + ".vkf")).string();
    // Paths go in single quotes so that a space in the temporary folder's name does not split an
    // argument.
    const auto imported = runVelkaron("run US.FreehandUSFolderIo --set location='" + writeRecording(name, stopDepth) +
                                      "' -o '" + file + "'");
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    // Returned even when the import failed. The failure is recorded by then, and the test goes on
    // with a file that may not exist.
    return file;
  }

  std::unique_ptr<UltrasoundSweep> loadSweep(const std::string& file) {
    OwningDataList items = VelkaronFile(file).load();
    EXPECT_EQ(items.size(), 1u);
    // The caller takes ownership of the item. The result is null when the first item is not an
    // UltrasoundSweep, so test it before use.
    return std::unique_ptr<UltrasoundSweep>(dynamic_cast<UltrasoundSweep*>(items.take(0).release()));
  }

  fs::path root;
  USAlgorithmFactory factory;  // reads sweeps from the native data file
};

// The file holds the calibration P at the probe tip, which does not depend on the imaging depth.
// The import must turn it into the deep sweep's image-centre calibration with that sweep's own
// geometry G2, C2 = P * G2^-1, and not copy the shallow sweep's matrix.
TEST_F(CalibrationCommandTest, ExportedCalibrationServesASweepOfAnotherDepth) {
  const std::string first = importRecording("shallow", 0.05);
  const std::string second = importRecording("deep", 0.09);
  const std::string calibrations = (root / "calibrations.vkc").string();

  const auto exported = runVelkaron("run US.ExportCalibration '" + first + "' --set path='" + calibrations + "'");
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  const auto stored = SweepCalibrationDataIO::load(calibrations);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->knownProbeTrackerPairs().size(), 1u);
  // The size check above ensures that there is an entry for begin() to point at.
  const Eigen::Matrix4d P = stored->calibrations().begin()->second;

  Velkaron::Test::writeTextFile((root / "import.xml").string(),
                                "<block name=\"\">\n  <param name=\"calibrationFile\" value=\"" + calibrations +
                                  "\"/>\n</block>\n");
  const std::string calibrated = (root / "calibrated.vkf").string();
  // The settings name a file but no ProbeTracker block, so the sweep is matched by its own key.
  // Both recordings were imported in the same way, which is why the shallow sweep's entry fits the
  // deep one.
  const auto imported = runVelkaron("run US.ImportCalibration '" + second + "' --config '" + (root / "import.xml").string() +
                                    "' --in-place -o '" + calibrated + "'");
  ASSERT_EQ(imported.exitCode, 0) << imported.err;

  auto shallow = loadSweep(first);
  auto deep = loadSweep(calibrated);
  ASSERT_TRUE(shallow && deep);
  const Eigen::Matrix4d G2 = SweepCalibrator::imageToTipOfProbe(deep->frameGeometry());
  const Eigen::Matrix4d C2 = deep->tracking(-1)->calibration();
  EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(C2, P * G2.inverse())) << C2;
  EXPECT_FALSE(SweepCalibrationData::approximatelyEqual(C2, shallow->tracking(-1)->calibration()))
    << "the depths differ, so must the image-centre calibrations";

  // Both probe tips (the geometries' offset points) land on one point of the sensor frame.
  const Eigen::Matrix4d G1 = SweepCalibrator::imageToTipOfProbe(shallow->frameGeometry());
  const Eigen::Vector4d tip1 = shallow->tracking(-1)->calibration() * G1.col(3);
  // This is P * G2^-1 * G2.col(3), the fourth column of P, while tip1 gets to the same point from
  // the shallow sweep without using P.
  const Eigen::Vector4d tip2 = C2 * G2.col(3);
  // The bound is relative to the vector's length. The fourth component is 1, so the length is at
  // least 1 and the bound cannot shrink to zero.
  EXPECT_LT((tip1 - tip2).norm(), 1e-9 * tip1.norm());

  const auto info = runVelkaron("info '" + calibrated + "'");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("calibration: "), std::string::npos) << info.out;
}

// A key the file does not hold: the message names the sweep, its own key and the file's keys.
TEST_F(CalibrationCommandTest, UnmatchedKeyNamesTheSweepsKeyAndTheKeysInTheFile) {
  const std::string sweep = importRecording("shallow", 0.05);
  const std::string calibrations = (root / "calibrations.vkc").string();
  ASSERT_EQ(runVelkaron("run US.ExportCalibration '" + sweep + "' --set path='" + calibrations + "'").exitCode, 0);
  const auto stored = SweepCalibrationDataIO::load(calibrations);
  ASSERT_TRUE(stored);
  // Taken from the file and not spelled out, so the test does not depend on how the importer names
  // probe and tracker.
  const std::string storedKey = stored->knownProbeTrackerPairs().front().string();

  // The calibration file is given by its bare name. The message expected below quotes a key stored
  // in it, so the name has to lead to the file in root.
  Velkaron::Test::writeTextFile((root / "import.xml").string(),
                                "<block name=\"\">\n  <param name=\"calibrationFile\" value=\"calibrations.vkc\"/>\n"
                                "  <block name=\"ProbeTracker\">\n    <param name=\"probe\" value=\"OtherProbe\"/>\n"
                                "    <param name=\"trackerID\" value=\"elsewhere\"/>\n  </block>\n</block>\n");
  const auto imported = runVelkaron("run US.ImportCalibration '" + sweep + "' --config '" + (root / "import.xml").string() +
                                    "' --in-place -o '" + (root / "out.vkf").string() + "'");
  EXPECT_NE(imported.exitCode, 0);
  EXPECT_NE(imported.err.find("its key is '"), std::string::npos) << imported.err;
  EXPECT_NE(imported.err.find("the calibrations hold '" + storedKey + "'"), std::string::npos) << imported.err;
  // A failed run must not leave an output file that could be taken for a calibrated sweep.
  EXPECT_FALSE(fs::exists(root / "out.vkf"));
}

TEST_F(CalibrationCommandTest, InfoShowsTheProbeAndTheCalibration) {
  // The sweep is built in memory instead of imported, so the exact probe name and matrix that the
  // program should print are known.
  Testing::CalibrationSweepSpec spec;
  spec.calibration = Testing::skewRigidMatrix();
  auto sweep = Testing::makeCalibrationSweep(spec);
  const std::string file = (root / "probe.vkf").string();
  VelkaronFile(file).save({sweep.get()});
  const auto info = runVelkaron("info '" + file + "'");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  // The leading spaces and the line end make this match the end of the line too: a longer name
  // such as "L12x" would fail.
  EXPECT_NE(info.out.find("  probe: L12\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("calibration: " + PropertyValue<Eigen::Matrix4d>::toText(spec.calibration) + "\n"),
            std::string::npos)
    << info.out;
}

TEST_F(CalibrationCommandTest, ExportWithoutPathFails) {
  const std::string sweep = importRecording("plain", 0.05);
  // The path given is the test's own folder, which exists and so cannot be replaced by a file.
  const auto failed = runVelkaron("run US.ExportCalibration '" + sweep + "' --set path='" + root.string() + "'");
  EXPECT_NE(failed.exitCode, 0);
  // Refused before the export, as every file a run writes is.
  EXPECT_NE(failed.err.find("cannot write '" + root.string() + "': it is a folder, not a regular file (named by the "
                            "setting path)"),
            std::string::npos)
    << failed.err;
}

// README's export given, by a slip, the splines file velkaron-demo-sweep --labels writes
// beside its phantom: refused, the splines kept byte for byte.
TEST_F(CalibrationCommandTest, ExportIntoASettingsFileIsRefusedAndLeavesIt) {
  const std::string sweep = importRecording("plain", 0.05);
  const std::string splines = (root / "labels-splines.xml").string();
  const std::string settings = Testing::kSplineSettingsXml;
  Velkaron::Test::writeTextFile(splines, settings);
  const auto refused = runVelkaron("run US.ExportCalibration '" + sweep + "' --set path='" + splines + "'");
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("Selected output file is not a calibration file: '" + splines +
                             "' holds no \"Calibration\" block but other settings"),
            std::string::npos)
      << refused.err;
  // The exit code alone would not show a file that was emptied before the refusal, so the content
  // is compared as well.
  EXPECT_EQ(Velkaron::Test::readTextFile(splines), settings);
}

}  // namespace
}  // namespace Velkaron::US
