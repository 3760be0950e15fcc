// What reads a sweep's focus frame, run on a sweep whose selection has none: each works on the
// first selected frame, as it would on the focus.
#include "sdk/core/Properties.h"
#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/PointsOnImage.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/GlUltrasoundRuler.h"
#include "us/geometry/FanMask.h"
#include "us/processing/SweepPropertiesAlgorithm.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace Velkaron::US {
namespace {

/// Four frames of 100 x 80 pixels holding 1 .. 4 under a convex fan; frames 1 to 3 selected
/// and no focus, so frame 1 (value 2) stands for the focus.
std::unique_ptr<UltrasoundSweep> sweepWithoutFocus() {
  Testing::SyntheticSweepSpec spec;
  for (int f = 0; f < 4; ++f)
    spec.poses.push_back(Testing::pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, f)));
  ImageDescriptor desc(PixelType::UByte, 100, 80);
  desc.setSpacing({0.5, 0.5, 1.0}, true);
  spec.fan = FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, desc, {51.5, 4.0}, 40, 10, 60, true);
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  // Focus -1 means none. Frame 0 stays out of the selection, so a reader that fell back to frame 0
  // instead of the first selected frame would meet value 1, not 2.
  sweep->setSelection(Selection({1, 2, 3}, -1));
  return sweep;
}

// One table row. The callback both runs the reader and checks the outcome, because the readers
// leave their results in different places: a property, a descriptor, the pixels or a stored point.
struct FocusReader {
  const char* name;
  std::function<void(UltrasoundSweep&)> runAndCheck;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name for a failing
// row instead of the raw bytes of the struct.
void PrintTo(const FocusReader& c, std::ostream* os) { *os << c.name; }

class SweepWithoutFocus : public testing::TestWithParam<FocusReader> {};

TEST_P(SweepWithoutFocus, ReadsTheFirstSelectedFrame) {
  const auto sweep = sweepWithoutFocus();
  // The premise of the whole table. If the sweep had picked a focus of its own, the rows could
  // pass without using the fallback.
  ASSERT_EQ(sweep->focus(), -1);
  GetParam().runAndCheck(*sweep);
}

// The names become part of the test names, which GoogleTest limits to unique strings without
// spaces, hence the joined words.
INSTANTIATE_TEST_SUITE_P(
  Table, SweepWithoutFocus,
  testing::Values(
    FocusReader{"WindowLevelFitting",
                [](UltrasoundSweep& sweep) {
                  ASSERT_TRUE(Velkaron::Utils::autoWindow(sweep, false, false, 0.0, 0.0));
                  // Frame 1 holds 2 throughout, so its level is 2; frame 0 would give 1 and frame
                  // 2 would give 3.
                  EXPECT_DOUBLE_EQ(sweep.properties().param<double>("level"), 2.0);
                }},
    FocusReader{"RulerPlacement",
                [](UltrasoundSweep& sweep) {
                  GlUltrasoundRuler ruler;
                  ruler.setSweep(&sweep);
                  ASSERT_NE(ruler.imageDescriptor(), nullptr);
                  EXPECT_EQ(ruler.imageDescriptor()->width(), 100);
                }},
    FocusReader{"LegacyFanCrop",
                [](UltrasoundSweep& sweep) {
                  SweepPropertiesAlgorithm({&sweep}).applyFan(SweepPropertiesAlgorithm::FanMode::CropFan);
                  EXPECT_LT(sweep.descriptor(1).width(), 100);
                  // Frame 0 is not selected, yet it must be cropped to the same size as frame 1.
                  EXPECT_EQ(sweep.descriptor(0).dimensions(), sweep.descriptor(1).dimensions());
                }},
    FocusReader{"LegacyFanZeroOutside",
                [](UltrasoundSweep& sweep) {
                  SweepPropertiesAlgorithm({&sweep}).applyFan(SweepPropertiesAlgorithm::FanMode::MaskZero);
                  // The bottom-left corner started as 2 like the rest of frame 1, so a 0 here
                  // comes from the masking.
                  EXPECT_EQ(sweep.typed(1)->at(0, 79), 0) << "outside the fan";
                  EXPECT_EQ(sweep.typed(1)->at(50, 40), 2) << "inside the fan";
                }},
    FocusReader{"PointOnTheCurrentFrame",
                [](UltrasoundSweep& sweep) {
                  PointsOnImage points(&sweep);
                  // Frame -1 asks for the current frame. The stored point must hold the resolved
                  // index 1, not the -1 that was passed in.
                  points.addImagePoint(Eigen::Vector3d::Zero(), -1);
                  EXPECT_EQ(points.imagePoint(0).frame, 1);
                }},
    FocusReader{"CurrentFrameImage", [](UltrasoundSweep& sweep) {
                  ASSERT_NE(sweep.typed(-1), nullptr);
                  EXPECT_EQ(sweep.typed(-1)->at(0, 0), 2);
                  // The poses differ in their z translation, f for frame f, so this tells frame 1
                  // from its neighbours.
                  EXPECT_EQ(sweep.matrix(-1), sweep.matrix(1));
                }}),
  [](const testing::TestParamInfo<FocusReader>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Velkaron::US
