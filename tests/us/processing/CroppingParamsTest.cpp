#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/processing/CroppingParams.h"

#include "sdk/core/Log.h"

#include <gtest/gtest.h>

#include <ostream>

namespace Velkaron::US {
namespace {

/// A linear fan in pixels of a 640 x 480 image whose box spans x 99.6 .. 538.7, y 19.5 .. 459.4.
std::unique_ptr<FrameGeometryLinear> makeBoxFan(double shiftX = 0.0) {
  const ImageDescriptor image(PixelType::UByte, 640, 480, 1, 3);
  return FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, image, Eigen::Vector2d(319.15 + shiftX, 19.5),
                                          439.1, 439.9, 0.0, true);
}

struct CroppingCase {
  const char* name;
  double shiftX;
  Eigen::Vector4i margins;  // left, right, top, bottom
  bool absolute;
  Eigen::Vector2i size, offset;
};

void PrintTo(const CroppingCase& c, std::ostream* out) { *out << c.name; }

class CroppingRule : public ::testing::TestWithParam<CroppingCase> {};

TEST_P(CroppingRule, GivesTheRectangle) {
  const CroppingCase& c = GetParam();
  const CroppingParams crop = getCroppingParams(*makeBoxFan(c.shiftX), c.margins, c.absolute);
  EXPECT_TRUE(crop.valid);
  EXPECT_EQ(crop.size, c.size);
  EXPECT_EQ(crop.offset, c.offset);
}

// Rounded box 100 .. 539 x 20 .. 459: 440 x 440 at (100, 20). Relative margins come off the
// box; absolute ones only bite where the image border minus the margin lies inside the box.
// Shifted 150 px left the box starts at -50.4 and is cut at the image: offset 0, and the
// width loses what lay outside (389 - 0 + 1 = 390).
INSTANTIATE_TEST_SUITE_P(
    Fans, CroppingRule,
    ::testing::Values(
        CroppingCase{"NoMargins", 0.0, {0, 0, 0, 0}, false, {440, 440}, {100, 20}},
        CroppingCase{"NoMarginsAbsolute", 0.0, {0, 0, 0, 0}, true, {440, 440}, {100, 20}},
        CroppingCase{"RelativeMargins", 0.0, {10, 20, 5, 0}, false, {410, 435}, {110, 25}},
        CroppingCase{"AbsoluteMarginsOutsideTheBox", 0.0, {10, 20, 5, 0}, true, {440, 440}, {100, 20}},
        CroppingCase{"AbsoluteMarginsInsideTheBox", 0.0, {120, 200, 30, 40}, true, {321, 411}, {120, 30}},
        CroppingCase{"FanBeyondTheLeftBorder", -150.0, {0, 0, 0, 0}, false, {390, 440}, {0, 20}},
        CroppingCase{"FanBeyondTheRightBorder", 150.0, {0, 0, 0, 0}, false, {390, 440}, {250, 20}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CroppingRule, WholeImageFanCropsToTheImage) {
  const ImageDescriptor image(PixelType::UByte, 640, 480, 1, 1);
  const auto whole = FrameGeometryUtils::entireImage(image);
  // The rounded box reaches -1 .. 640 and -1 .. 480; the crop stays on the pixels.
  const CroppingParams crop = getCroppingParams(*whole, Eigen::Vector4i::Zero(), false);
  EXPECT_TRUE(crop.valid);
  EXPECT_EQ(crop.size, Eigen::Vector2i(640, 480));
  EXPECT_EQ(crop.offset, Eigen::Vector2i(0, 0));
}

TEST(CroppingRule, FanOutsideTheImageUsesTheWholeImageAndWarnsEveryFiftiethTime) {
  auto outside = makeBoxFan(2000.0);
  Log::Capture log;
  const CroppingParams crop = getCroppingParams(*outside, Eigen::Vector4i(5, 5, 5, 5), false);
  EXPECT_FALSE(crop.valid);
  EXPECT_EQ(crop.size, Eigen::Vector2i(640, 480));
  EXPECT_EQ(crop.offset, Eigen::Vector2i(0, 0));
  // The counter is shared by the whole process: any 100 consecutive occurrences hold exactly two
  // multiples of 50.
  log.clear();
  for (int i = 0; i < 100; ++i)
    getCroppingParams(*outside, Eigen::Vector4i::Zero(), false);
  EXPECT_EQ(log.count(Log::Warning, "US.ProcessUltrasound", "The geometry is fully outside the image; not cropping"),
            2u);
}

}  // namespace
}  // namespace Velkaron::US
