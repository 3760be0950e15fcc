#include "us/io/FreehandUSFileIoAlgorithm.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/ImageDescriptor.h"
#include "tests/us/io/SequenceMetafileWriter.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;

// The import's "calibration" maps image coordinates with their origin at the image centre
// (docs/freehand-import.md). Calibrations made elsewhere often put the origin on the first
// pixel, at its outer corner or at its centre; the documented conversion adds R * (dx, dy, 0)
// to their translation. Its worked example, checked here on a tiny recording: a 640 x 480
// frame at 0.1 mm.
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;
constexpr double kSpacing = 0.1;

/// The calibration of a probe as another tool would give it: the first pixel's outer corner
/// at sensor point (5, 6, 7) mm, the image axes turned by (10, -20, 30) degrees.
Eigen::Matrix4d cornerCalibration() {
  return Pose::eulerToMat(Eigen::Vector3d(5, 6, 7), Eigen::Vector3d(10, -20, 30));
}

Eigen::Matrix4d translation(double x, double y) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(0, 3) = x;
  m(1, 3) = y;
  return m;
}

/// 16 values row by row, as "calibration" takes them, after adding R * (dx, dy, 0) to the
/// translation of `calibration`.
std::vector<double> withShiftedOrigin(const Eigen::Matrix4d& calibration, double dx, double dy) {
  Eigen::Matrix4d shifted = calibration;
  shifted.topRightCorner<3, 1>() += calibration.topLeftCorner<3, 3>() * Eigen::Vector3d(dx, dy, 0);
  std::vector<double> values;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      values.push_back(shifted(r, c));
  return values;
}

class FreehandCalibrationOriginTest : public testing::Test {
protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("us_io_calibration_origin_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    Velkaron::Test::SequenceMetafileWriter file(kFrameWidth, kFrameHeight);
    file.setSpacing(kSpacing, kSpacing);
    for (const Eigen::Matrix4d& pose : poses)
      file.frame().transform("ProbeToTracker", pose).status("ProbeToTracker", "OK");
    recording = (folder / "recording.mha").string();
    file.write(recording);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::unique_ptr<UltrasoundSweep> import(const std::vector<double>& calibration) const {
    FreehandUSFileIoAlgorithm algorithm;
    algorithm.calibration = calibration;
    algorithm.setLocation(recording);
    algorithm.compute();
    OwningDataList output = algorithm.takeOutput();
    if (output.empty())
      return nullptr;
    std::unique_ptr<Data> data = output.take(0);
    auto* sweep = dynamic_cast<UltrasoundSweep*>(data.get());
    if (sweep)
      data.release();
    return std::unique_ptr<UltrasoundSweep>(sweep);
  }

  /// Where the sweep puts the outer corner of frame i's first pixel (pixel coordinates have
  /// their origin at the first pixel's centre).
  static Eigen::Vector3d firstPixelCorner(const UltrasoundSweep& sweep, int i) {
    const Eigen::Vector3d image = sweep.descriptor(i).pixelToImage(Eigen::Vector3d(-0.5, -0.5, 0));
    return (sweep.matrix(i) * Eigen::Vector4d(image.x(), image.y(), image.z(), 1.0)).head<3>();
  }

  const std::vector<Eigen::Matrix4d> poses{Pose::eulerToMat(Eigen::Vector3d(100, 20, -30), Eigen::Vector3d(0, 0, 0)),
                                           Pose::eulerToMat(Eigen::Vector3d(90, 25, -28), Eigen::Vector3d(15, 5, -40))};
  fs::path folder;
  std::string recording;
};

TEST_F(FreehandCalibrationOriginTest, CalibrationsWithTheOriginOnTheFirstPixelAreShiftedToTheImageCentre) {
  // dx = W * spacing / 2 from the corner (640 * 0.1 / 2 = 32, 480 * 0.1 / 2 = 24);
  // (W - 1) * spacing / 2 from the first pixel's centre (31.95, 23.95).
  const Eigen::Matrix4d turned = cornerCalibration();
  const Eigen::Matrix4d plain = Pose::eulerToMat(Eigen::Vector3d(5, 6, 7), Eigen::Vector3d::Zero());
  struct Case {
    const char* origin;
    Eigen::Matrix4d corner;  // the calibration with its origin at the first pixel's corner
    std::vector<double> calibration;
  };
  const Case cases[] = {
      {"first pixel's corner", turned, withShiftedOrigin(turned, 32.0, 24.0)},
      {"first pixel's centre", turned, withShiftedOrigin(turned * translation(kSpacing / 2, kSpacing / 2), 31.95, 23.95)},
      {"worked example as typed", plain, {1, 0, 0, 37, 0, 1, 0, 30, 0, 0, 1, 7, 0, 0, 0, 1}},
  };
  std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    sweeps.push_back(import(c.calibration));
    ASSERT_NE(sweeps.back(), nullptr);
    ASSERT_EQ(sweeps.back()->size(), 2);
    for (int i = 0; i < 2; ++i) {
      const Eigen::Vector3d expected = (poses[static_cast<size_t>(i)] * c.corner).topRightCorner<3, 1>();
      EXPECT_LT((firstPixelCorner(*sweeps.back(), i) - expected).norm(), 1e-9) << "frame " << i;
    }
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(sweeps[0]->matrix(i).isApprox(sweeps[1]->matrix(i), 1e-12)) << "frame " << i;

  // Given unconverted, a corner calibration moves every frame by R * (32, 24, 0): 40 mm.
  auto unconverted = import(withShiftedOrigin(turned, 0, 0));
  ASSERT_NE(unconverted, nullptr);
  EXPECT_NEAR((unconverted->matrix(0).col(3) - sweeps[0]->matrix(0).col(3)).norm(), 40.0, 1e-9);
}

}  // namespace
}  // namespace Velkaron::US
