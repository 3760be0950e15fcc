// Compounding a sweep for registration: the spacing rule, the rows next to the probe left out,
// and the frames' own masks given back.
#include "sdk/core/Log.h"
#include "sdk/lib/ExplicitMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/registration/RegistrationSweepCompounding.h"
#include "tests/us/compounding/CompoundingTestSweeps.h"

#include <gtest/gtest.h>

#include <ostream>

#include <limits>
#include <ostream>

namespace Velkaron::US::Testing {
namespace {

class RegistrationSweepCompoundingTest : public CompoundingTest {};

/// Ten frames of 50 x 40 mm, 1 mm apart along world z; rows run along world y.
std::unique_ptr<UltrasoundSweep> rampSweep(double pixelSize) {
  FrameLayout layout;
  layout.pixelSize = pixelSize;
  layout.width = static_cast<int>(std::lround(50.0 / pixelSize));
  layout.height = static_cast<int>(std::lround(40.0 / pixelSize));
  return makePhantomSweep(layout, parallelPoses(Eigen::Matrix4d::Identity(), 10, 1.0), rampPhantom);
}

/// The value of the voxel whose centre lies nearest to world point p.
int valueAt(const SharedImageSet& volume, const Eigen::Vector3d& p) {
  const TypedImage<unsigned char>& image = volumeImage(volume);
  double nearest = std::numeric_limits<double>::max();
  int value = -1;
  for (int z = 0; z < image.slices(); ++z)
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (const double d = (voxelWorld(volume, x, y, z) - p).norm(); d < nearest) {
          nearest = d;
          value = image.at(x, y, z);
        }
  return nearest < 1.0 ? value : -1;  // -1: the point lies outside the volume
}

TEST(RegistrationCompoundingSpacing, TargetWhileFinerThanTwoPixelsElseTheFinerOfTwoPixelsAndTheMean) {
  EXPECT_DOUBLE_EQ(registrationCompoundingSpacing(1.0, 0.2), 0.4);   // min(0.4, 0.6)
  EXPECT_DOUBLE_EQ(registrationCompoundingSpacing(1.0, 0.5), 0.75);  // not below 1.0: min(1.0, 0.75)
  EXPECT_DOUBLE_EQ(registrationCompoundingSpacing(0.5, 0.3), 0.5);   // below 2 pixels: the target
  EXPECT_DOUBLE_EQ(registrationCompoundingSpacing(4.0, 0.5), 1.0);   // two pixels
  EXPECT_DOUBLE_EQ(registrationCompoundingSpacing(3.0, 1.0), 2.0);   // 3 x the pixel: 2 x
  EXPECT_DOUBLE_EQ(registrationCompoundingSpacing(2.5, 1.0), 1.75);  // 2.5 x: 1.75 x
}

TEST_F(RegistrationSweepCompoundingTest, VolumeSpacingFollowsThePixelSpacing) {
  for (const auto& [pixel, expected] : {std::pair{0.2, 0.4}, std::pair{0.5, 0.75}}) {
    SCOPED_TRACE(pixel);
    auto sweep = rampSweep(pixel);
    sweep->setName("ramp");
    std::unique_ptr<SharedImageSet> volume = compoundSweep(*sweep);
    ASSERT_TRUE(volume);
    EXPECT_NEAR(volume->get(0)->descriptor().spacing().x(), expected, 1e-9);
    EXPECT_EQ(volume->name(), "ramp");
  }
  // Half the target at 50 percent: 0.5 mm is below two pixels of 0.5 mm.
  auto sweep = rampSweep(0.5);
  std::unique_ptr<SharedImageSet> volume = compoundSweep(*sweep, 1.0, 50);
  ASSERT_TRUE(volume);
  EXPECT_NEAR(volume->get(0)->descriptor().spacing().x(), 0.5, 1e-9);
}

struct CropCase {
  const char* name;
  int topDownProperty;  ///< -1 no property, else its value
  bool geometryTopDown;
  bool firstRowsCropped;
};

// Named by the case alone, so the test's name stays short and the same from run to run.
void PrintTo(const CropCase& c, std::ostream* out) { *out << c.name; }

class RegistrationSweepCroppingTest : public RegistrationSweepCompoundingTest,
                                      public ::testing::WithParamInterface<CropCase> {};

TEST_P(RegistrationSweepCroppingTest, LeavesOutTheRowsNextToTheProbe) {
  const CropCase& c = GetParam();
  auto sweep = rampSweep(0.5);
  auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  geometry->setWidth(50);
  geometry->setDepth(40);
  geometry->setTopDown(c.geometryTopDown);
  geometry->setOffset(Eigen::Vector2d(0, c.geometryTopDown ? -20 : 20));  // the probe's edge of the frame
  sweep->setFrameGeometry(std::move(geometry));
  if (c.topDownProperty >= 0)
    sweep->properties().setParam("topDown", c.topDownProperty == 1);
  Log::Capture log;
  std::unique_ptr<SharedImageSet> volume = compoundSweep(*sweep);
  ASSERT_TRUE(volume);
  EXPECT_EQ(log.count(Log::Info, "US.UltrasoundRegistrationAlgorithm", "Cropping top of ultrasound images"), 1u);
  // Row 0 lies at world y = -20 mm; 2.5 mm (5 rows) are cut at one end, the other end stays.
  const int nearFirstRow = valueAt(*volume, {0, -18.9, 4.5});
  const int nearLastRow = valueAt(*volume, {0, 18.9, 4.5});
  // Cut rows hold nothing: background, or outside the volume fitted to what is left.
  EXPECT_EQ(nearFirstRow <= 0, c.firstRowsCropped) << nearFirstRow;
  EXPECT_EQ(nearLastRow <= 0, !c.firstRowsCropped) << nearLastRow;
  EXPECT_GT(valueAt(*volume, {0, 0, 4.5}), 0);
  for (int i = 0; i < sweep->size(); ++i)
    EXPECT_EQ(sweep->get(i)->mask(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    TopDown, RegistrationSweepCroppingTest,
    ::testing::Values(CropCase{"PropertyTrue", 1, false, true}, CropCase{"PropertyFalse", 0, true, false},
                      // Without the property the geometry's depth direction says where the probe is.
                      CropCase{"GeometryTopDown", -1, true, true}, CropCase{"GeometryBottomUp", -1, false, false}),
    [](const ::testing::TestParamInfo<CropCase>& info) { return info.param.name; });

TEST_F(RegistrationSweepCompoundingTest, FramesKeepTheMasksTheyHad) {
  auto sweep = rampSweep(0.5);
  auto image = std::make_unique<TypedImage<uint8_t>>(100, 80);
  image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  std::fill(image->pointer(), image->pointer() + 100 * 80, uint8_t{1});
  auto own = std::make_shared<ExplicitMask>(std::move(image));
  sweep->setMask(own, 3);  // the focus frame 0 has none: the sweep is cropped
  ASSERT_TRUE(compoundSweep(*sweep));
  EXPECT_EQ(sweep->get(3)->sharedMask(), own);
  EXPECT_EQ(sweep->get(0)->mask(), nullptr);

  // A sweep whose focus frame has a mask is not cropped, and keeps it.
  sweep->setMask(own, 0);
  Log::Capture log;
  ASSERT_TRUE(compoundSweep(*sweep));
  EXPECT_FALSE(log.contains("Cropping top"));
  EXPECT_EQ(sweep->get(0)->sharedMask(), own);
}

TEST_F(RegistrationSweepCompoundingTest, ConvexSweepIsNotCroppedAndAnEmptySweepGivesNothing) {
  auto sweep = makePhantomSweep(FrameLayout{}, parallelPoses(Eigen::Matrix4d::Identity(), 10, 1.0), rampPhantom);
  auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
  fan->setShortRadius(10);
  fan->setDepth(25);
  fan->setOpeningAngle(30);
  fan->setOffset(Eigen::Vector2d(0, -15));
  sweep->setFrameGeometry(std::move(fan));
  Log::Capture log;
  EXPECT_TRUE(compoundSweep(*sweep));
  EXPECT_FALSE(log.contains("Cropping top"));

  UltrasoundSweep empty;
  EXPECT_FALSE(compoundSweep(empty));
}

}  // namespace
}  // namespace Velkaron::US::Testing
