#include "sdk/core/Log.h"
#include "sdk/lib/ImageDescriptor.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/GlUltrasoundRuler.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

// 200 x 100 pixels of 0.2 x 0.3 mm: 40 x 30 mm.
ImageDescriptor rulerFrameDescriptor() {
  ImageDescriptor descriptor(PixelType::UByte, 200, 100);
  descriptor.setSpacing(Eigen::Vector3d(0.2, 0.3, 1.0), true);
  return descriptor;
}

// A linear fan in pixels, 24 mm deep (80 rows), starting at row 10.
std::unique_ptr<FrameGeometryLinear> rulerLinearFan(bool topDown = true) {
  return FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, rulerFrameDescriptor(),
                                          Eigen::Vector2d(99.5, topDown ? 10.0 : 90.0), 100.0, 80.0, 0.0, topDown);
}

// A linear fan whose outline has no edges at all.
class EdgelessRulerFan : public FrameGeometryLinear {
public:
  using FrameGeometryLinear::FrameGeometryLinear;
  std::unique_ptr<FrameGeometry> clone() const override { return std::make_unique<EdgelessRulerFan>(*this); }
  Fan createFanImpl() override { return {}; }
};

struct RulerTickCase {
  std::string name;
  double lengthCm;
  double pixelsPerCm;
  double step;
  int majorCount;
  int minorCount;
  std::string unit;
  double labelStep;
};

void PrintTo(const RulerTickCase& c, std::ostream* os) {
  *os << c.name;
}

class GlUltrasoundRulerTickTest : public ::testing::TestWithParam<RulerTickCase> {};

TEST_P(GlUltrasoundRulerTickTest, ChoosesStepCountsAndUnit) {
  const RulerTickCase& c = GetParam();
  const GlUltrasoundRuler::Ticks ticks = GlUltrasoundRuler::chooseTicks(c.lengthCm, c.pixelsPerCm, 0.25);
  EXPECT_NEAR(ticks.step, c.step, 1e-12);
  EXPECT_EQ(ticks.majorCount, c.majorCount);
  EXPECT_EQ(ticks.minorCount, c.minorCount);
  EXPECT_EQ(ticks.unit, c.unit);
  EXPECT_NEAR(ticks.labelStep, c.labelStep, 1e-9);
}

const double kRulerNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
  Table, GlUltrasoundRulerTickTest,
  ::testing::Values(
    // 0.1 and 0.2 cm are 12 and 24 px apart; 0.5 cm (60 px): R = 4.25, 17 minor, 8 major.
    RulerTickCase{"FourPointTwoCmAt120Px", 4.2, 120.0, 0.5, 8, 17, "cm", 0.5},
    // 1 cm steps are 30 px apart, too close: 2 cm steps (R = 1 at H = 10: 10 minor, 5 major).
    RulerTickCase{"TenCmAt30Px", 10.0, 30.0, 2.0, 5, 10, "cm", 2.0},
    RulerTickCase{"FourCmAt30Px", 4.0, 30.0, 2.0, 2, 4, "cm", 2.0},
    RulerTickCase{"HalfCmInMillimetres", 0.5, 600.0, 0.1, 5, 10, "mm", 1.0},
    RulerTickCase{"FiftyMicronsInMicrometres", 0.05, 6000.0, 0.01, 5, 10, "µm", 100.0},
    // Even the widest step is under 25 px: no ticks, unit still chosen.
    RulerTickCase{"TooDenseForAnyTick", 4.2, 2.0, 10.0, 0, 0, "cm", 10.0},
    RulerTickCase{"ZeroLength", 0.0, 120.0, 0.0, 0, 0, "", 0.0},
    RulerTickCase{"NotANumberZoom", 4.2, kRulerNaN, 0.0, 0, 0, "", 0.0}),
  [](const ::testing::TestParamInfo<RulerTickCase>& info) { return info.param.name; });

TEST(GlUltrasoundRulerTest, TickLabelsAndTicksBeforeTheFanStart) {
  EXPECT_EQ(GlUltrasoundRuler::tickLabelText(0.5, 1), "0.5");
  EXPECT_EQ(GlUltrasoundRuler::tickLabelText(0.1, 3), "0.3");
  EXPECT_EQ(GlUltrasoundRuler::tickLabelText(0.5, 8), "4");

  // 0.1 mm pixels: a 5 mm depth offset starts the scale 50 rows above the fan start (row 10);
  // half-centimetre ticks are 50 rows apart, so tick 1 lies on the fan start and reads 0.5.
  EXPECT_EQ(GlUltrasoundRuler::visibleTickIndices(3, -40.0, 50.0, 10.0, true, false), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(GlUltrasoundRuler::visibleTickIndices(2, 60.0, -50.0, 10.0, false, false), (std::vector<int>{1, 2}));
  EXPECT_EQ(GlUltrasoundRuler::visibleTickIndices(2, 10.0, 50.0, 10.0, true, false), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(GlUltrasoundRuler::visibleTickIndices(1, 10.0, 50.0, 10.0, true, true), (std::vector<int>{-1, 0, 1}));
}

TEST(GlUltrasoundRulerTest, StartsWithItsDefaults) {
  GlUltrasoundRuler ruler;
  EXPECT_EQ(ruler.typeName(), "GlUltrasoundRuler");
  EXPECT_TRUE(ruler.bounds().isEmpty());
  EXPECT_EQ(ruler.color(), Eigen::Vector4d(1, 1, 1, 1));
  EXPECT_EQ(ruler.secondaryColor(), Eigen::Vector4d(1, 0.5, 0, 1));
  EXPECT_EQ(ruler.ticksLineWidth(), 1.0f);
  EXPECT_FALSE(ruler.renderOrientationIndicator());
  EXPECT_TRUE(ruler.renderFocalDepths());
  EXPECT_EQ(ruler.perpendicularViewLateralOffset(), 10.0);
  EXPECT_EQ(ruler.rulerLengthTolerance(), 0.25);
  EXPECT_EQ(ruler.imageDescriptor(), nullptr);
  EXPECT_TRUE(ruler.compareImageDescriptor(rulerFrameDescriptor())) << "nothing stored yet";
}

TEST(GlUltrasoundRulerTest, MetadataGivesFocalDepthAndRoiPairsAndWarnsOfAStartDepth) {
  GlUltrasoundRuler ruler;
  UltrasoundMetadata metadata;
  metadata.focalDepth = 35.0;
  metadata.roi = {10, 20, 30, 20, 30, 40};
  Log::Capture log;
  ruler.updateFromMetaData(&metadata);
  EXPECT_EQ(ruler.focalDepths(), std::vector<double>{35.0});
  ASSERT_EQ(ruler.roiPoints().size(), 3u);
  EXPECT_EQ(ruler.roiPoints()[2], Eigen::Vector3d(30, 40, 0));
  EXPECT_EQ(log.count(), 0u);

  metadata.startDepth = 5.0;
  metadata.focalDepth = 0.0;
  metadata.roi = {10, 20, 30};  // odd: no region
  ruler.updateFromMetaData(&metadata);
  EXPECT_TRUE(ruler.focalDepths().empty());
  EXPECT_TRUE(ruler.roiPoints().empty());
  EXPECT_EQ(log.count(Log::Warning, "",
                      "Non-zero start depth in ultrasound metadata is no longer supported by ultrasound ruler."),
            1u);

  metadata.focalDepth = 20.0;
  ruler.updateFromMetaData(&metadata);
  ruler.updateFromMetaData(nullptr);
  EXPECT_TRUE(ruler.focalDepths().empty());
}

TEST(GlUltrasoundRulerTest, GeometryPlacesRulerAndOrientationIndicator) {
  GlUltrasoundRuler ruler;
  ruler.setImageWithGeometry(rulerFrameDescriptor(), nullptr);
  EXPECT_EQ(ruler.imageDescriptor(), nullptr) << "no geometry: ignored";

  auto fan = rulerLinearFan();
  fan->setIndicatorPos(FrameGeometry::OrientationIndicatorPosition::Right);
  ruler.setImageWithGeometry(rulerFrameDescriptor(), fan.get());
  ASSERT_NE(ruler.frameGeometry(), nullptr);
  EXPECT_EQ(ruler.frameGeometry()->coordinateSystem(), CoordinateSystem::Image);
  EXPECT_TRUE(ruler.rulerStart().isApprox(Eigen::Vector2d(0, 10)));
  EXPECT_TRUE(ruler.rulerEnd().isApprox(Eigen::Vector2d(0, 90)));
  // Right top corner of the fan: x = 99.5 + 50 pixels, on the fan start.
  EXPECT_LT((ruler.indicatorPosition() - Eigen::Vector2d(149.5, 10)).norm(), 0.01) << "(drawn a hair inside)";
  EXPECT_EQ(ruler.indicatorDirection(), Eigen::Vector2d(1, -1));

  ruler.setDrawOnRightSide(true);
  EXPECT_EQ(ruler.rulerStart(), Eigen::Vector2d(200, 10));
  EXPECT_EQ(ruler.rulerEnd().x(), 200);

  auto bottomUp = rulerLinearFan(false);
  ruler.setImageWithGeometry(rulerFrameDescriptor(), bottomUp.get());
  EXPECT_TRUE(ruler.rulerStart().isApprox(Eigen::Vector2d(200, 90)));
  EXPECT_TRUE(ruler.rulerEnd().isApprox(Eigen::Vector2d(200, 10)));
  EXPECT_LT((ruler.indicatorPosition() - Eigen::Vector2d(49.5, 90)).norm(), 0.01) << "left corner";
  EXPECT_EQ(ruler.indicatorDirection(), Eigen::Vector2d(-1, -1));
}

TEST(GlUltrasoundRulerTest, UnchangedGeometryChangesNothingAndEdgelessFanSwitchesTheIndicatorOff) {
  GlUltrasoundRuler ruler;
  auto fan = rulerLinearFan();
  ruler.setImageWithGeometry(rulerFrameDescriptor(), fan.get());
  // Moved by hand; the same descriptor and fan again (in millimetres this time) must not
  // place the ruler anew.
  ruler.setDrawOnRightSide(false);
  const Eigen::Vector2d start = ruler.rulerStart();
  ruler.setRenderOrientationIndicator(true);
  auto edgeless = std::make_unique<EdgelessRulerFan>(CoordinateSystem::Pixels);
  edgeless->setImgDesc(rulerFrameDescriptor());
  edgeless->setOffset(Eigen::Vector2d(99.5, 20.0));
  edgeless->setWidth(100);
  edgeless->setDepth(60);
  const FrameGeometry* stored = ruler.frameGeometry();
  ruler.setImageWithGeometry(rulerFrameDescriptor(), fan->convertTo(CoordinateSystem::Image).get());
  EXPECT_EQ(ruler.frameGeometry(), stored) << "equal geometry: kept";
  EXPECT_EQ(ruler.rulerStart(), start);
  EXPECT_TRUE(ruler.renderOrientationIndicator());

  ruler.setImageWithGeometry(rulerFrameDescriptor(), edgeless.get());
  EXPECT_FALSE(ruler.renderOrientationIndicator());
  EXPECT_TRUE(ruler.rulerStart().isApprox(Eigen::Vector2d(0, 20)));
  EXPECT_TRUE(ruler.rulerEnd().isApprox(Eigen::Vector2d(0, 80)));

  EXPECT_FALSE(ruler.compareImageDescriptor(rulerFrameDescriptor()));
  ImageDescriptor finer = rulerFrameDescriptor();
  finer.setSpacing(Eigen::Vector3d(0.2, 0.3, 2.0), true);
  EXPECT_TRUE(ruler.compareImageDescriptor(finer)) << "slice spacing differs";
  EXPECT_TRUE(ruler.compareImageDescriptor(ImageDescriptor(PixelType::UByte, 200, 101)));
}

TEST(GlUltrasoundRulerTest, SweepGivesPoseMetadataGeometryAndOptions) {
  Testing::SyntheticSweepSpec spec;
  spec.width = 200;
  spec.height = 100;
  spec.spacing = Eigen::Vector2d(0.2, 0.3);
  spec.poses = {Testing::pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(5, 6, 7))};
  spec.fan = FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, rulerFrameDescriptor(),
                                              Eigen::Vector2d(99.5, 10.0), 30.0, 20.0, 100.0, true);
  spec.fan->setIndicatorPos(FrameGeometry::OrientationIndicatorPosition::Right);
  std::unique_ptr<UltrasoundSweep> sweep = Testing::makeSyntheticSweep(std::move(spec));
  auto* options = sweep->components().getOrCreate<SweepDisplayOptions>();
  auto* metadata = sweep->components().getOrCreate<UltrasoundMetadata>();
  metadata->focalDepth = 12.0;
  metadata->endDepth = 30.0;  // the frame height: a prescan frame shows the whole depth
  sweep->elementwiseComponents(0).getOrCreate<UltrasoundMetadata>()->focalDepth = 15.0;

  GlUltrasoundRuler ruler;
  ruler.setSweep(sweep.get());
  EXPECT_TRUE(ruler.sweepMatrix().isApprox(sweep->matrix(-1)));
  EXPECT_EQ(ruler.focalDepths(), std::vector<double>{15.0}) << "the frame's own metadata first";
  EXPECT_EQ(ruler.sweepDisplayOptions(), options);
  ASSERT_NE(ruler.frameGeometry(), nullptr);
  EXPECT_TRUE(ruler.frameGeometry()->isConvex()) << "scan-converted frames keep their fan";
  EXPECT_TRUE(ruler.rulerStart().isApprox(Eigen::Vector2d(0, 10)));

  sweep->elementwiseComponents(0).clear();
  metadata->scanConverted = false;
  ruler.setSweep(sweep.get());
  EXPECT_EQ(ruler.focalDepths(), std::vector<double>{12.0});
  ASSERT_TRUE(ruler.frameGeometry()->isLinear()) << "prescan frame: the ruler spans the image";
  EXPECT_EQ(ruler.frameGeometry()->indicatorPos(), FrameGeometry::OrientationIndicatorPosition::Right);
  EXPECT_TRUE(ruler.rulerStart().isApprox(Eigen::Vector2d(0, -0.5)));
  EXPECT_TRUE(ruler.rulerEnd().isApprox(Eigen::Vector2d(0, 99.5)));

  ruler.setSweep(nullptr);
  EXPECT_EQ(ruler.imageDescriptor(), nullptr);
  EXPECT_EQ(ruler.frameGeometry(), nullptr);
  EXPECT_EQ(ruler.sweepDisplayOptions(), nullptr);
  EXPECT_TRUE(ruler.sweepMatrix().isIdentity());
}

}  // namespace
}  // namespace Velkaron::US
