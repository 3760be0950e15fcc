#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Selection.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/processing/SweepProcessingAlgorithm.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

// Frames of `width` x `height` pixels of `spacing` mm, frame f (pixels all f + 1) standing
// upright at world y = -position[f], with a top-down linear fan filling the whole image.
std::unique_ptr<UltrasoundSweep> processingSweep(const std::vector<double>& positions, int width = 100,
                                                 int height = 80, Eigen::Vector2d spacing = {0.5, 0.5}) {
  Testing::SyntheticSweepSpec spec;
  spec.width = width;
  spec.height = height;
  spec.spacing = spacing;
  for (double y : positions)
    spec.poses.push_back(Testing::pose(Testing::uprightRotation(), Eigen::Vector3d(0, -y, 0)));
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  fan->setOffset(Eigen::Vector2d(width / 2.0 - 0.5, -0.5));
  fan->setWidth(width);
  fan->setDepth(height);
  spec.fan = std::move(fan);
  return Testing::makeSyntheticSweep(std::move(spec));
}

// Which frames a sweep still holds, by their pixel value (frame index + 1 when made).
std::vector<int> remainingFrames(const UltrasoundSweep& sweep) {
  std::vector<int> frames;
  for (int i = 0; i < sweep.size(); ++i)
    frames.push_back(sweep.typed(i)->at(0, 0) - 1);
  return frames;
}

struct OversampledCase {
  const char* name;
  double pixelSpacing;
  std::vector<double> positions;
  bool resample;  // with "resample", the threshold is "resampleSpacing" (0.5)
  std::vector<int> kept;
};

void PrintTo(const OversampledCase& c, std::ostream* out) { *out << c.name; }

class OversampledFrames : public testing::TestWithParam<OversampledCase> {};

// Each kept frame lies at least the threshold away from the last frame kept before it; the
// removed frames are counted in the log.
TEST_P(OversampledFrames, Kept) {
  const OversampledCase& c = GetParam();
  auto sweep = processingSweep(c.positions, 100, 80, {c.pixelSpacing, c.pixelSpacing});
  SweepProcessingAlgorithm algorithm(*sweep);
  algorithm.resample = c.resample;
  Log::Capture log;
  algorithm.skipOversampledFrames(sweep.get());
  EXPECT_EQ(remainingFrames(*sweep), c.kept);
  const std::string count = "Skipped " + std::to_string(c.positions.size() - c.kept.size()) + " oversampled frames.";
  EXPECT_EQ(log.count(2, "", count), 1u);
  EXPECT_EQ(log.count(1, "", "Spacing for oversampled frames: "), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    SweepProcessing, OversampledFrames,
    testing::Values(
        // 0.2 < 0.3 drops frame 1; frame 2 is 0.4 from frame 0, the last kept one.
        OversampledCase{"StepsBelowPixel", 0.3, {0.0, 0.2, 0.4}, false, {0, 2}},
        // A distance equal to the threshold keeps the frame (0.25 is exact in binary).
        OversampledCase{"StepsEqualToPixel", 0.25, {0.0, 0.25, 0.5}, false, {0, 1, 2}},
        // Against the 0.5 mm target: 0.3 and 0.45 from frame 0 go, 0.6 stays, 0.9 goes.
        OversampledCase{"AgainstTarget", 0.25, {0.0, 0.3, 0.45, 0.6, 0.9}, true, {0, 3}}),
    [](const testing::TestParamInfo<OversampledCase>& info) { return std::string(info.param.name); });

TEST(SweepProcessingAlgorithmTest, SkippingOnNullOrFromCompute) {
  auto sweep = processingSweep({0.0, 0.2, 0.4}, 100, 80, {0.3, 0.3});
  SweepProcessingAlgorithm algorithm(*sweep);
  algorithm.skipOversampledFrames(nullptr);
  EXPECT_EQ(sweep->size(), 3);
  algorithm.skipFrames = true;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_EQ(remainingFrames(*sweep), (std::vector<int>{0, 2}));
}

struct ProposalCase {
  const char* name;
  int width, height;
  Eigen::Vector2d spacing;
  bool proposed;
  double proposedSpacing;
};

void PrintTo(const ProposalCase& c, std::ostream* out) { *out << c.name; }

class ResamplingProposal : public testing::TestWithParam<ProposalCase> {};

TEST_P(ResamplingProposal, Coarser) {
  const ProposalCase& c = GetParam();
  auto sweep = processingSweep({0.0}, c.width, c.height, c.spacing);
  SweepProcessingAlgorithm algorithm(*sweep);
  algorithm.analyze();
  EXPECT_EQ(algorithm.resample.value(), c.proposed);
  EXPECT_DOUBLE_EQ(algorithm.resampleSpacing.value(), c.proposedSpacing);
}

INSTANTIATE_TEST_SUITE_P(
    SweepProcessing, ResamplingProposal,
    testing::Values(
        // 40 x 40 mm at 0.4 mm: 100 x 100 instead of 200 x 100.
        ProposalCase{"Anisotropic", 200, 100, {0.2, 0.4}, true, 0.4},
        ProposalCase{"Isotropic", 200, 100, {0.3, 0.3}, false, 0.5},
        // 1 pixel of 0.2 x 0.4: at 0.4 still int(0.5 + 0.5) = 1 x 1, so no proposal.
        ProposalCase{"SameSize", 1, 1, {0.2, 0.4}, false, 0.5}),
    [](const testing::TestParamInfo<ProposalCase>& info) { return std::string(info.param.name); });

TEST(SweepProcessingAlgorithmTest, AnalysisText) {
  // Frames of 50 x 40 mm, fan filling them: the boxes are 50 x 40 x 2 mm = 0.004 l.
  auto two = processingSweep({0.0, 2.0});
  EXPECT_EQ(SweepProcessingAlgorithm(*two).analyze(),
            "Bounding volumes: 0.004 / 0.004 liters\nElevational spacing: 2 top, 2 center, 2 bottom (mm)");
  // One frame: no neighbours, so only the volumes (a flat box).
  auto one = processingSweep({0.0});
  EXPECT_EQ(SweepProcessingAlgorithm(*one).analyze(), "Bounding volumes: 0 / 0 liters");
}

// Frames tilted about the image's x axis: the top of the image moves less than its bottom.
TEST(SweepProcessingAlgorithmTest, OutOfPlaneSpacingAtThreeDepths) {
  Testing::SyntheticSweepSpec spec;
  for (int f = 0; f < 3; ++f) {
    const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.01 * f, Eigen::Vector3d::UnitX()).toRotationMatrix();
    spec.poses.push_back(Testing::pose(tilt, Eigen::Vector3d::Zero()));
  }
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  const Eigen::Vector3d spacing = SweepProcessingAlgorithm(*sweep).averageOutOfPlaneSpacing();
  // Points 20 mm above and below the rotation axis move 2 * 20 * sin(0.005) per step.
  const double edge = 40.0 * std::sin(0.005);
  EXPECT_NEAR(spacing[0], edge, 1e-9);
  EXPECT_NEAR(spacing[1], 0.0, 1e-12);
  EXPECT_NEAR(spacing[2], edge, 1e-9);
}

struct ParametersCase {
  const char* name;
  int target;
  double spacing;
  int width, height;
  double expectedSpacing;
  int expectedWidth, expectedHeight;
};

void PrintTo(const ParametersCase& c, std::ostream* out) { *out << c.name; }

class ResamplingParameters : public testing::TestWithParam<ParametersCase> {};

// Frame extent 51.2 x 40 mm (256 x 200 pixels of 0.2 mm); "resampleSpacing" 0.5.
TEST_P(ResamplingParameters, Triple) {
  const ParametersCase& c = GetParam();
  auto sweep = processingSweep({0.0}, 256, 200, {0.2, 0.2});
  SweepProcessingAlgorithm algorithm(*sweep);
  double spacing = c.spacing;
  int width = c.width;
  int height = c.height;
  algorithm.resamplingParameters(spacing, width, height, c.target);
  EXPECT_NEAR(spacing, c.expectedSpacing, 1e-12);
  EXPECT_EQ(width, c.expectedWidth);
  EXPECT_EQ(height, c.expectedHeight);
}

INSTANTIATE_TEST_SUITE_P(SweepProcessing, ResamplingParameters,
                         testing::Values(ParametersCase{"FromSpacing", 0, 0.4, 0, 0, 0.4, 128, 100},
                                         ParametersCase{"FromWidth", 1, 0.0, 256, 0, 0.2, 256, 200},
                                         ParametersCase{"FromHeight", 2, 0.0, 0, 100, 0.4, 128, 100},
                                         // 51.2 / 0.5 = 102.4 and 40 / 0.5 = 80.
                                         ParametersCase{"FromResampleSpacing", 7, 0.0, 0, 0, 0.5, 102, 80}),
                         [](const testing::TestParamInfo<ParametersCase>& info) { return std::string(info.param.name); });

TEST(SweepProcessingAlgorithmTest, SpacingTestComparesRoundedSizes) {
  auto sweep = processingSweep({0.0}, 100, 80, {0.5, 0.5});
  SweepProcessingAlgorithm algorithm(*sweep);
  EXPECT_FALSE(algorithm.isDifferentSpacing(0.5));
  EXPECT_FALSE(algorithm.isDifferentSpacing(0.501));  // 99.8 and 79.8 round to 100 x 80
  EXPECT_TRUE(algorithm.isDifferentSpacing(0.25));
}

// The fan's corners in millimetres before and after resampling.
std::vector<Eigen::Vector3d> fanCornersInMm(const UltrasoundSweep& sweep) {
  std::vector<Eigen::Vector3d> corners;
  const FrameGeometry::Fan fan = sweep.frameGeometry(CoordinateSystem::Image)->createFan();
  for (const FrameGeometry::Fan::FanEdge& edge : fan.edges) {
    corners.push_back(edge.points.front());
    corners.push_back(edge.points.back());
  }
  return corners;
}

// Anisotropic pixels resampled to square ones: the frames get the new size and spacing, the
// pixels their values, and a fan in the middle of the image keeps its corners in mm.
TEST(SweepProcessingAlgorithmTest, ResamplingKeepsTheFanInPlace) {
  Testing::SyntheticSweepSpec spec;
  spec.width = 200;
  spec.height = 100;
  spec.spacing = {0.2, 0.4};
  spec.poses.assign(2, Eigen::Matrix4d::Identity());
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  fan->setOffset(Eigen::Vector2d(80.0, 20.0));
  fan->setWidth(60);
  fan->setDepth(50);
  spec.fan = std::move(fan);
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  const std::vector<Eigen::Vector3d> before = fanCornersInMm(*sweep);

  SweepProcessingAlgorithm algorithm(*sweep);
  algorithm.resample = true;
  algorithm.resampleSpacing = 0.4;
  algorithm.compute();

  ASSERT_EQ(sweep->size(), 2);
  EXPECT_EQ(sweep->descriptor(1).dimensions(), Eigen::Vector3i(100, 100, 1));
  EXPECT_TRUE(sweep->descriptor(1).spacing().head<2>().isApprox(Eigen::Vector2d(0.4, 0.4)));
  EXPECT_EQ(remainingFrames(*sweep), (std::vector<int>{0, 1}));
  const std::vector<Eigen::Vector3d> after = fanCornersInMm(*sweep);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_LT((after[i] - before[i]).norm(), 1e-9) << "corner " << i;
  // In pixels the fan follows the new grid: x halves (0.2 -> 0.4 mm), y stays.
  EXPECT_TRUE(sweep->frameGeometry(CoordinateSystem::Pixels)->offset().isApprox(Eigen::Vector2d(39.75, 20.0)));
}

TEST(SweepProcessingAlgorithmTest, FramesOfTheTargetSizeAreNotResampled) {
  auto sweep = processingSweep({0.0}, 100, 80, {0.5, 0.5});
  const SharedImage* frame = sweep->get(0);
  SweepProcessingAlgorithm algorithm(*sweep);
  algorithm.resample = true;
  algorithm.compute();
  EXPECT_EQ(sweep->get(0), frame);
}

// Frames 100 x 80 of 0.5 mm: the top-down fan is 40 mm deep. With a 5 mm margin the mask
// starts at row 10 (5 mm) and still ends at the bottom: a 35 mm deep mask.
TEST(SweepProcessingAlgorithmTest, MaskTopMarginShortensTheFanFromTheTop) {
  auto sweep = processingSweep({0.0, 1.0, 2.0});
  SweepProcessingAlgorithm algorithm(*sweep);
  algorithm.setMask = true;
  algorithm.maskTopMargin = 5.0;
  algorithm.compute();
  const auto* mask = dynamic_cast<const FanMask*>(sweep->mask(0));
  ASSERT_NE(mask, nullptr);
  for (int i = 1; i < sweep->size(); ++i)
    EXPECT_EQ(sweep->mask(i), mask) << "frames share one mask";
  EXPECT_DOUBLE_EQ(mask->frameGeometry().depth(), 35.0);
  const Eigen::Vector4f anyValue = Eigen::Vector4f::Zero();
  EXPECT_EQ(mask->maskValue({50, 9, 0}, anyValue), 0);
  EXPECT_EQ(mask->maskValue({50, 10, 0}, anyValue), 1);
  EXPECT_EQ(mask->maskValue({50, 79, 0}, anyValue), 1);
  // Without a margin the mask is the fan itself, from row 0.
  algorithm.maskTopMargin = 0.0;
  algorithm.compute();
  EXPECT_EQ(static_cast<const FanMask*>(sweep->mask(0))->maskValue({50, 0, 0}, anyValue), 1);
}

// The margin moves the fan's near end away from the transducer and keeps its far end: a
// bottom-up fan moves up, a convex fan keeps its apex and long radius. Frames of 100 x 80
// pixels of 0.5 mm; margin 2 mm.
TEST(SweepProcessingAlgorithmTest, MaskTopMarginKeepsTheFarEnd) {
  auto bottomUp = processingSweep({0.0});
  auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  linear->setTopDown(false);
  linear->setOffset(Eigen::Vector2d(49.5, 79.5));  // (0, 20) mm
  linear->setWidth(60);
  linear->setDepth(60);  // 30 mm
  bottomUp->setFrameGeometry(std::move(linear));

  auto convexSweep = processingSweep({0.0});
  auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixels);
  convex->setOffset(Eigen::Vector2d(49.5, 9.5));  // (0, -15) mm
  convex->setShortRadius(20);                     // 10 mm, apex at (0, -25) mm
  convex->setLongRadius(70);                      // 35 mm
  convex->setOpeningAngle(30);
  convexSweep->setFrameGeometry(std::move(convex));

  for (UltrasoundSweep* sweep : {bottomUp.get(), convexSweep.get()}) {
    SweepProcessingAlgorithm algorithm(*sweep);
    algorithm.setMask = true;
    algorithm.maskTopMargin = 2.0;
    algorithm.compute();
    ASSERT_NE(dynamic_cast<const FanMask*>(sweep->mask(0)), nullptr);
  }
  const FrameGeometry& up = static_cast<const FanMask*>(bottomUp->mask(0))->frameGeometry();
  EXPECT_TRUE(up.offset().isApprox(Eigen::Vector2d(0.0, 18.0)));
  EXPECT_DOUBLE_EQ(up.depth(), 28.0);
  const FrameGeometryConvex* arc = static_cast<const FanMask*>(convexSweep->mask(0))->frameGeometry().asConvex();
  ASSERT_NE(arc, nullptr);
  EXPECT_TRUE(arc->offset().isApprox(Eigen::Vector2d(0.0, -13.0)));
  EXPECT_DOUBLE_EQ(arc->shortRadius(), 12.0);
  EXPECT_DOUBLE_EQ(arc->longRadius(), 35.0);
}

// Every flag off and frame mode All: only existing masks go.
TEST(SweepProcessingAlgorithmTest, FlagsOffOnlyRemoveMasks) {
  auto sweep = processingSweep({0.0, 0.1, 0.2});
  sweep->setMask(std::make_shared<FanMask>(sweep->frameGeometry()));
  SweepProcessingAlgorithm algorithm(*sweep);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_EQ(remainingFrames(*sweep), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sweep->descriptor(0).dimensions(), Eigen::Vector3i(100, 80, 1));
  for (int i = 0; i < sweep->size(); ++i)
    EXPECT_EQ(sweep->mask(i), nullptr);
  EXPECT_TRUE(algorithm.takeOutput().empty());
}

struct SelectionCase {
  const char* name;
  std::vector<int> selected;
  int frameMode;
  std::vector<int> kept;
};

void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.name; }

class FrameSelection : public testing::TestWithParam<SelectionCase> {};

// Afterwards every remaining frame is selected and frame 0 has the focus.
TEST_P(FrameSelection, Kept) {
  const SelectionCase& c = GetParam();
  auto sweep = processingSweep({0, 1, 2, 3, 4});
  SweepProcessingAlgorithm algorithm(*sweep);
  algorithm.setSweepSelection(c.selected);
  Properties config;
  config.setParam("frameMode", c.frameMode);
  algorithm.configure(&config);
  algorithm.compute();
  EXPECT_EQ(remainingFrames(*sweep), c.kept);
  if (c.frameMode == SweepProcessingAlgorithm::Selection) {
    EXPECT_EQ(sweep->selection().size(), sweep->size());
    EXPECT_EQ(sweep->focus(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SweepProcessing, FrameSelection,
    testing::Values(SelectionCase{"Listed", {3, 1, 3}, 1, {1, 3}},
                    SelectionCase{"AllSelected", {0, 1, 2, 3, 4}, 1, {0, 1, 2, 3, 4}},
                    // An empty selection counts as all frames.
                    SelectionCase{"NoneSelected", {}, 1, {0, 1, 2, 3, 4}},
                    // Only Selection removes frames; All and Custom keep them all.
                    SelectionCase{"ModeAll", {1}, 0, {0, 1, 2, 3, 4}},
                    SelectionCase{"ModeCustom", {1}, 2, {0, 1, 2, 3, 4}}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST(SweepProcessingAlgorithmTest, ResetSelectionSelectsAllFrames) {
  auto sweep = processingSweep({0, 1, 2});
  SweepProcessingAlgorithm algorithm(*sweep);
  algorithm.setSweepSelection({2});
  EXPECT_EQ(sweep->selection().selectedIndices(), std::vector<int>{2});
  algorithm.resetSweepSelection();
  EXPECT_EQ(sweep->selection().selectedIndices(), (std::vector<int>{0, 1, 2}));
}

// With "createNew" the input stays as it was and the processed copy is handed over once.
TEST(SweepProcessingAlgorithmTest, CreateNewLeavesTheInput) {
  auto sweep = processingSweep({0.0, 0.2, 0.4}, 100, 80, {0.3, 0.3});
  SweepProcessingAlgorithm algorithm(*sweep);
  algorithm.skipFrames = true;
  algorithm.createNew = true;
  algorithm.compute();
  EXPECT_EQ(sweep->size(), 3);
  OwningDataList out = algorithm.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* copy = dynamic_cast<UltrasoundSweep*>(out[0]);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(remainingFrames(*copy), (std::vector<int>{0, 2}));
  EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST(SweepProcessingAlgorithmTest, ParametersCompatibilityAndRegistration) {
  auto sweep = processingSweep({0.0});
  SweepProcessingAlgorithm algorithm(*sweep);
  Properties written;
  algorithm.configuration(&written);
  EXPECT_EQ(written.param<int>("frameMode"), 0);
  EXPECT_FALSE(written.param<bool>("setMask"));
  EXPECT_EQ(written.param<double>("maskTopMargin"), 0.0);
  EXPECT_EQ(written.param<double>("resampleSpacing"), 0.5);
  for (const char* key : {"resample", "removeDuplicates", "skipFrames", "createNew"})
    EXPECT_FALSE(written.param<bool>(key)) << key;

  Algorithm* created = nullptr;
  EXPECT_TRUE(SweepProcessingAlgorithm::createCompatible(DataList{sweep.get()}, &created));
  ASSERT_NE(created, nullptr);
  delete created;
  EXPECT_FALSE(SweepProcessingAlgorithm::createCompatible(DataList{sweep.get(), sweep.get()}, nullptr));
  SharedImageSet plain;
  plain.setModality(Data::Modality::Ultrasound);
  plain.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 4)));
  EXPECT_FALSE(SweepProcessingAlgorithm::createCompatible(DataList{&plain}, nullptr));

  USAlgorithmFactory factory;
  const auto* row = factory.algorithmDescriptor("US.SweepProcessing");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->menuPath, "Ultrasound;Sweep Processing");
  const auto all = factory.algorithmDescriptors();
  const auto at = [&](const char* id) {
    return std::find(all.begin(), all.end(), factory.algorithmDescriptor(id)) - all.begin();
  };
  EXPECT_EQ(at("US.SweepProcessing"), at("US.SweepMotion") + 1);
  EXPECT_LT(at("US.SweepProcessing"), at("US.FrameGeometryProperties"));
}

// A resample spacing whose frames cannot be made is refused before anything changes: a spacing
// of 1e-300 gave frames of one pixel (the count wrapped around) and replaced the input, 1e-5 ran
// out of memory half-way, NaN failed inside the image. The sweep stays as it was and the error
// names the size the frames would need.
TEST(SweepProcessingAlgorithmTest, ASpacingWhoseFramesCannotBeMadeChangesNothing) {
  const struct {
    double spacing;
    const char* error;
  } cases[] = {
    {1e-300, "would have 5e+301 x 4e+301 x 1 pixels, which no image can hold"},
    {std::numeric_limits<double>::quiet_NaN(), "would have nan x nan x 1 pixels"},
    {0.0, "would have inf x inf x 1 pixels"},
    {-0.5, "would have -100 x -80 x 1 pixels"},
    // Counts an image holds, yet 20 TB for the two frames.
    {1e-5, "(2 images of up to 5e+06 x 4e+06 x 1 pixels) would need"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spacing);
    auto sweep = processingSweep({0.0, 1.0});
    SweepProcessingAlgorithm algorithm(*sweep);
    algorithm.resample = true;
    algorithm.resampleSpacing = c.spacing;
    algorithm.setMask = true;
    Log::Capture log;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
    EXPECT_EQ(log.count(Log::Error, nullptr, c.error), 1u);
    EXPECT_EQ(sweep->descriptor(0).dimensions(), Eigen::Vector3i(100, 80, 1));
    EXPECT_EQ(remainingFrames(*sweep), (std::vector<int>{0, 1}));
    EXPECT_EQ(sweep->mask(0), nullptr);
  }
}

}  // namespace
}  // namespace Velkaron::US
