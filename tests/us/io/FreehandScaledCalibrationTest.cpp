// A calibration that maps pixel indices (its image axes carry the pixel size, as tracking
// toolkits store ImageToProbe) given to the freehand import of a recording whose file says
// 1 mm pixels: the size moves into the frames and the calibration becomes rigid, every pixel
// staying where the scaled calibration put it.
#include "us/io/FreehandUSFileIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/us/io/SequenceMetafileWriter.h"
#include "us/calibration/ProbeTrackerPair.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace FreehandScaledCalibrationTestFile {

namespace fs = std::filesystem;

constexpr int kWidth = 50;
constexpr int kHeight = 40;
constexpr const char* kCategory = "US.FreehandUSFileIo";

Eigen::Matrix4d rotation() { return Pose::eulerToMat(Eigen::Vector3d(3, -14, 22), Eigen::Vector3d(80, 5, -12)); }

/// ImageToProbe of a toolkit: pixel indices (origin at the first pixel's centre) to
/// millimetres, `block` being R * scale (and shear).
Eigen::Matrix4d pixelCalibration(const Eigen::Matrix3d& block) {
  Eigen::Matrix4d m = rotation();
  m.topLeftCorner<3, 3>() = block;
  return m;
}

/// The same calibration with its origin moved to the image centre, as "calibration" takes it
/// (docs/freehand-import.md): t + block * ((W - 1) / 2, (H - 1) / 2, 0), 16 values.
std::vector<double> centred(const Eigen::Matrix4d& pixel) {
  Eigen::Matrix4d m = pixel;
  m.topRightCorner<3, 1>() += pixel.topLeftCorner<3, 3>() * Eigen::Vector3d((kWidth - 1) / 2.0, (kHeight - 1) / 2.0, 0);
  std::vector<double> values;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      values.push_back(m(r, c));
  return values;
}

Eigen::Matrix3d scaledRotation(double sx, double sy) {
  return rotation().topLeftCorner<3, 3>() * Eigen::Vector3d(sx, sy, sx).asDiagonal();
}

class FreehandScaledCalibrationTest : public testing::Test {
protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("us_io_scaled_calibration_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    Velkaron::Test::SequenceMetafileWriter file(kWidth, kHeight);
    for (const Eigen::Matrix4d& pose : poses)
      file.frame().transform("ProbeToTracker", pose).status("ProbeToTracker", "OK");
    recording = (folder / "recording.mha").string();
    file.write(recording);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::unique_ptr<UltrasoundSweep> import(const std::vector<double>& calibration, double sizeX = 0, double sizeY = 0) {
    FreehandUSFileIoAlgorithm algorithm;
    algorithm.calibration = calibration;
    algorithm.sizeX = sizeX;
    algorithm.sizeY = sizeY;
    algorithm.setLocation(recording);
    algorithm.compute();
    OwningDataList output = algorithm.takeOutput();
    if (output.empty())
      return nullptr;
    return std::unique_ptr<UltrasoundSweep>(dynamic_cast<UltrasoundSweep*>(output.take(0).release()));
  }

  /// The largest distance, over the corner and middle pixels of every frame, between where
  /// the sweep puts a pixel and where pose * `pixel` calibration puts it.
  double largestPixelShift(const UltrasoundSweep& sweep, const Eigen::Matrix4d& pixel) const {
    double largest = 0.0;
    for (int f = 0; f < sweep.size(); ++f)
      for (const Eigen::Vector2d& p : {Eigen::Vector2d(0, 0), Eigen::Vector2d(kWidth - 1, 0), Eigen::Vector2d(0, kHeight - 1),
                                      Eigen::Vector2d(kWidth - 1, kHeight - 1), Eigen::Vector2d(17, 23)}) {
        const Eigen::Vector3d image = sweep.descriptor(f).pixelToImage(Eigen::Vector3d(p.x(), p.y(), 0));
        const Eigen::Vector3d placed = (sweep.matrix(f) * image.homogeneous()).head<3>();
        const Eigen::Vector3d expected = (poses[static_cast<size_t>(f)] * pixel * Eigen::Vector4d(p.x(), p.y(), 0, 1)).head<3>();
        largest = std::max(largest, (placed - expected).norm());
      }
    return largest;
  }

  static bool storeAccepts(const UltrasoundSweep& sweep) {
    SweepCalibrationData store;
    return store.checkAndAddMatrix(sweep.tracking(-1)->calibration(), ProbeTrackerPair("C5", "0"));
  }

  const std::vector<Eigen::Matrix4d> poses{Pose::eulerToMat(Eigen::Vector3d(100, 20, -30), Eigen::Vector3d(0, 0, 0)),
                                           Pose::eulerToMat(Eigen::Vector3d(90, 25, -28), Eigen::Vector3d(15, 5, -40)),
                                           Pose::eulerToMat(Eigen::Vector3d(80, 31, -25), Eigen::Vector3d(25, 9, -45))};
  fs::path folder;
  std::string recording;
};

TEST_F(FreehandScaledCalibrationTest, ThePixelSizeMovesIntoTheFramesAndEveryPixelStays) {
  const Eigen::Matrix4d pixel = pixelCalibration(scaledRotation(0.125, 0.2));
  Log::Capture log;
  auto sweep = import(centred(pixel));
  ASSERT_NE(sweep, nullptr);
  EXPECT_NEAR(sweep->descriptor(0).spacing().x(), 0.125, 1e-12);
  EXPECT_NEAR(sweep->descriptor(0).spacing().y(), 0.2, 1e-12);
  EXPECT_NEAR(sweep->sizeX(), kWidth * 0.125, 1e-9) << "a 6.25 mm wide frame, not 50 mm";
  EXPECT_LT(largestPixelShift(*sweep, pixel), 1e-6);
  EXPECT_TRUE(storeAccepts(*sweep)) << sweep->tracking(-1)->calibration();
  EXPECT_EQ(log.count(Log::Warning, kCategory), 0u);
}

// Six decimals leave a rotation rigid only to about 1e-6: snapped, the store takes it.
TEST_F(FreehandScaledCalibrationTest, ACalibrationWrittenWithFewDecimalsIsSnappedToARotation) {
  std::vector<double> values = centred(pixelCalibration(rotation().topLeftCorner<3, 3>()));
  for (double& v : values)
    v = std::round(v * 1e6) / 1e6;
  auto sweep = import(values);
  ASSERT_NE(sweep, nullptr);
  EXPECT_DOUBLE_EQ(sweep->descriptor(0).spacing().x(), 1.0) << "no scale to move";
  EXPECT_TRUE(storeAccepts(*sweep));
}

TEST_F(FreehandScaledCalibrationTest, AShearedRemainderIsKeptWithOneWarning) {
  // The y axis leans 0.02 towards x after the scale: a slight shear, as calibrations carry.
  Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
  shear.col(1) = Eigen::Vector3d(0.02, 1.0, 0.0).normalized();
  const Eigen::Matrix4d pixel =
      pixelCalibration(rotation().topLeftCorner<3, 3>() * shear * Eigen::Vector3d(0.125, 0.2, 0.125).asDiagonal());
  Log::Capture log;
  auto sweep = import(centred(pixel));
  ASSERT_NE(sweep, nullptr);
  EXPECT_NEAR(sweep->descriptor(0).spacing().x(), 0.125, 1e-12);
  EXPECT_LT(largestPixelShift(*sweep, pixel), 1e-6);
  EXPECT_EQ(log.count(Log::Warning, kCategory), 1u);
  EXPECT_EQ(log.count(Log::Warning, kCategory, "sheared, with singular values up to 0.01"), 1u)
      << "the shear of 0.02 leaves singular values 1 +- 0.01";
  EXPECT_FALSE(storeAccepts(*sweep)) << "a shear is no rigid transformation";
}

TEST_F(FreehandScaledCalibrationTest, AFrameSizeGivenTooIsNotAppliedTwice) {
  const Eigen::Matrix4d pixel = pixelCalibration(scaledRotation(0.125, 0.2));
  Log::Capture log;
  auto sweep = import(centred(pixel), 10.0, 6.0);
  ASSERT_NE(sweep, nullptr);
  EXPECT_NEAR(sweep->sizeX(), 10.0, 1e-9);
  EXPECT_NEAR(sweep->sizeY(), 6.0, 1e-9);
  EXPECT_TRUE(storeAccepts(*sweep));
  EXPECT_EQ(log.count(Log::Warning, kCategory, "the size would be applied twice"), 1u);
}

}  // namespace FreehandScaledCalibrationTestFile
}  // namespace Velkaron::US
