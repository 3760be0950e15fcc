// A recording imported with a calibration that carries the pixel size (pixel indices to
// millimetres) compounds into the same volume as the same recording whose file gives the pixel
// spacing, imported with the rigid calibration: same grid, same orientation, same values.
#include "tests/us/compounding/PluginShadersTest.h"
#include "tests/us/io/SequenceMetafileWriter.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace FreehandScaledCalibrationCompoundingTestFile {

namespace fs = std::filesystem;

constexpr int kWidth = 50;
constexpr int kHeight = 40;
constexpr int kFrames = 12;  // pixel values f * 10 + x + y stay below 256
const Eigen::Vector2d kPixelSize(0.125, 0.2);

Eigen::Matrix3d probeRotation() { return Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(80, 5, -12)).topLeftCorner<3, 3>(); }

/// The image axes in probe coordinates, unit length: a rotation, or one whose y axis leans
/// 0.02 towards x (a slight shear, as freely fitted calibrations carry).
Eigen::Matrix3d imageAxes(bool sheared) {
  Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
  if (sheared)
    shear.col(1) = Eigen::Vector3d(0.02, 1.0, 0.0).normalized();
  return probeRotation() * shear;
}

/// ImageToProbe in millimetres with its origin at the image centre, as "calibration" takes it.
Eigen::Matrix4d rigidCalibration(const Eigen::Matrix3d& axes) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = axes;
  m.topRightCorner<3, 1>() = Eigen::Vector3d(3, -14, 22);
  return m;
}

/// The same calibration as a toolkit stores it for pixel indices: the image axes carry the
/// pixel size. Its origin stays at the image centre, so only the block changes.
Eigen::Matrix4d scaledCalibration(const Eigen::Matrix3d& axes) {
  Eigen::Matrix4d m = rigidCalibration(axes);
  m.topLeftCorner<3, 3>() *= Eigen::Vector3d(kPixelSize.x(), kPixelSize.y(), kPixelSize.x()).asDiagonal();
  return m;
}

std::vector<double> values(const Eigen::Matrix4d& m) {
  std::vector<double> v;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      v.push_back(m(r, c));
  return v;
}

/// A sweep along the frames' normal, tilting half a degree per frame about the image x axis.
std::vector<Eigen::Matrix4d> sweepPoses() {
  const Eigen::Matrix4d start = Pose::eulerToMat(Eigen::Vector3d(100, 20, -30), Eigen::Vector3d(10, -20, 35));
  const Eigen::Vector3d normal = probeRotation().col(2);
  const Eigen::Vector3d tiltAxis = probeRotation().col(0);
  std::vector<Eigen::Matrix4d> poses;
  for (int f = 0; f < kFrames; ++f) {
    Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
    step.topLeftCorner<3, 3>() = Eigen::AngleAxisd(f * 0.5 * M_PI / 180.0, tiltAxis).toRotationMatrix();
    step.topRightCorner<3, 1>() = normal * (0.4 * f);
    poses.push_back(start * step);
  }
  return poses;
}

class FreehandScaledCalibrationCompoundingTest : public Testing::PluginShadersTest {
protected:
  void SetUp() override {
    Testing::PluginShadersTest::SetUp();
    folder = fs::temp_directory_path() / ("us_io_scaled_compounding_" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    fs::remove_all(folder);
    Testing::PluginShadersTest::TearDown();
  }

  std::string writeRecording(const std::string& name, const Eigen::Vector2d& spacing) const {
    Velkaron::Test::SequenceMetafileWriter file(kWidth, kHeight);
    file.setSpacing(spacing.x(), spacing.y());
    for (const Eigen::Matrix4d& pose : sweepPoses())
      file.frame().transform("ProbeToTracker", pose).status("ProbeToTracker", "OK");
    const std::string path = (folder / name).string();
    file.write(path);
    return path;
  }

  static std::unique_ptr<SharedImageSet> importAndCompound(const std::string& path, const Eigen::Matrix4d& calibration,
                                                           const Eigen::Vector2d& frameSize = Eigen::Vector2d::Zero()) {
    FreehandUSFileIoAlgorithm import;
    import.calibration = values(calibration);
    import.sizeX = frameSize.x();
    import.sizeY = frameSize.y();
    import.setLocation(path);
    import.compute();
    OwningDataList imported = import.takeOutput();
    if (imported.empty())
      return nullptr;
    std::unique_ptr<UltrasoundSweep> sweep(dynamic_cast<UltrasoundSweep*>(imported.take(0).release()));
    if (!sweep)
      return nullptr;
    GlSweepCompounding compounding(*sweep);
    compounding.compute();
    OwningDataList output = compounding.takeOutput();
    if (output.size() != 1)
      return nullptr;
    return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(output.take(0).release()));
  }

  fs::path folder;
};

/// The angle between two rotations, in degrees.
double degreesBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(Eigen::Matrix3d(a.transpose() * b)).angle() * 180.0 / M_PI;
}

/// Same grid, same orientation and the same values.
void expectSameVolume(const SharedImageSet& scaled, const SharedImageSet& direct) {
  const ImageDescriptor& a = scaled.get(0)->descriptor();
  const ImageDescriptor& b = direct.get(0)->descriptor();
  ASSERT_EQ(a.dimensions(), b.dimensions());
  EXPECT_LT((a.spacing() - b.spacing()).cwiseAbs().maxCoeff(), 1e-9);
  const Eigen::Matrix4d& ma = scaled.matrix(0);
  const Eigen::Matrix4d& mb = direct.matrix(0);
  // Both calibrations are the same rotation to rounding: the volume's axes agree to far
  // below a thousandth of a degree and its corner to a nanometre scale.
  EXPECT_LT(degreesBetween(ma.topLeftCorner<3, 3>(), mb.topLeftCorner<3, 3>()), 1e-6);
  EXPECT_LT((ma.topRightCorner<3, 1>() - mb.topRightCorner<3, 1>()).norm(), 1e-6);

  // Same grid and the same frames: the values agree up to the rounding of the texture
  // coordinates (at most one grey value on a voxel the interpolation splits).
  const auto* va = scaled.get(0)->mem();
  const auto* vb = direct.get(0)->mem();
  ASSERT_NE(va, nullptr);
  ASSERT_NE(vb, nullptr);
  double largest = 0.0;
  int inside = 0;
  for (int z = 0; z < va->slices(); ++z)
    for (int y = 0; y < va->height(); ++y)
      for (int x = 0; x < va->width(); ++x) {
        const double value = va->valueAsDouble(x, y, z);
        largest = std::max(largest, std::abs(value - vb->valueAsDouble(x, y, z)));
        inside += value != 0.0 ? 1 : 0;
      }
  EXPECT_LE(largest, 1.0);
  EXPECT_GT(inside, 1000) << "the frames fill part of the volume";
}

/// The pixel spacing given directly: in the recording's header, or as the frame size.
struct DirectSpacing {
  const char* name;
  Eigen::Vector2d fileSpacing;
  Eigen::Vector2d frameSize;
};

TEST_F(FreehandScaledCalibrationCompoundingTest, AScaledCalibrationCompoundsTheSameVolumeAsTheSpacingGivenDirectly) {
  for (const bool sheared : {false, true}) {
    SCOPED_TRACE(sheared ? "sheared axes" : "rotation");
    const Eigen::Matrix3d axes = imageAxes(sheared);
    auto scaled = importAndCompound(writeRecording("pixels.mha", Eigen::Vector2d::Ones()), scaledCalibration(axes));
    ASSERT_NE(scaled, nullptr);
    for (const DirectSpacing& c :
         {DirectSpacing{"ElementSpacing", kPixelSize, Eigen::Vector2d::Zero()},
          DirectSpacing{"sizeX/sizeY", Eigen::Vector2d::Ones(), Eigen::Vector2d(kWidth * kPixelSize.x(), kHeight * kPixelSize.y())}}) {
      SCOPED_TRACE(c.name);
      auto direct = importAndCompound(writeRecording("millimetres.mha", c.fileSpacing), rigidCalibration(axes), c.frameSize);
      ASSERT_NE(direct, nullptr);
      expectSameVolume(*scaled, *direct);
    }
  }
}

}  // namespace FreehandScaledCalibrationCompoundingTestFile
}  // namespace Velkaron::US
