#include "sdk/core/Log.h"
#include "sdk/gl/DpiScale.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/GlUltrasoundRuler.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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

TEST_P(GlUltrasoundRulerTickTest, StepCountsAndUnit) {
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
    RulerTickCase{"HalfCm", 0.5, 600.0, 0.1, 5, 10, "mm", 1.0},
    RulerTickCase{"FiftyMicrons", 0.05, 6000.0, 0.01, 5, 10, "µm", 100.0},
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

// A frame of 100 x 520 pixels of 0.1 mm, black but for one pixel, with a linear fan 42 mm
// deep from row 99.5 (the right corner marks the probe's orientation side), shown in a
// 300 x 624 view: 12 window pixels per mm, the image from x = 90 to 210, the fan start at
// window row 120. The ruler's scale is 4.2 cm at 160 scaled pixels per cm: half-centimetre
// ticks 60 rows apart from row 120 (minor ones every 30), starting 18.75 pixels inside the
// image's left border (x = 108.75), majors 15 and minors 13.5 pixels long; labels end at
// x = 105.
class GlUltrasoundRulerRenderTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    auto sweep = std::make_unique<UltrasoundSweep>();
    auto frame = std::make_unique<TypedImage<unsigned char>>(100, 520);
    frame->fill(0);
    frame->at(99, 519) = 255;
    frame->setSpacing(Eigen::Vector3d(0.1, 0.1, 1.0), true);
    sweep->add(std::make_shared<SharedImage>(std::move(frame)));
    auto fan = FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, sweep->descriptor(-1),
                                                Eigen::Vector2d(49.5, 99.5), 80.0, 420.0, 0.0, true);
    fan->setIndicatorPos(FrameGeometry::OrientationIndicatorPosition::Right);
    sweep->setFrameGeometry(std::move(fan));
    auto* metadata = sweep->components().getOrCreate<UltrasoundMetadata>();
    metadata->focalDepth = 20.0;
    metadata->roi = {30, 200, 70, 200, 70, 300, 30, 300};
    m_sweep = std::move(sweep);
    ruler.setSweep(m_sweep.get());
    ruler.setRenderOrientationIndicator(true);
  }

  // Renders the ruler in a frame view; a null image when there is no GL here.
  QImage renderInFrameView() {
    ImageView2D view;
    view.resize(300, 624);
    view.setImageSet(m_sweep.get());
    view.addObject(&ruler);
    QImage image = view.render();
    view.removeObject(&ruler);
    return image;
  }

  static int countPixels(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& test) {
    int count = 0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y)
      for (int x = clipped.left(); x <= clipped.right(); ++x)
        count += test(image.pixel(x, y)) ? 1 : 0;
    return count;
  }
  static bool isWhitish(QRgb p) { return qRed(p) > 100 && qGreen(p) > 100 && qBlue(p) > 100; }
  static bool isOrange(QRgb p) { return qRed(p) > 100 && qGreen(p) > 30 && qGreen(p) < qRed(p) * 0.8 && qBlue(p) < 40; }
  // Red of the two pixels around window row y in column x: a smooth line on a pixel border
  // shares its coverage between the rows on both sides.
  static int tickBrightness(const QImage& image, int x, int y) {
    return qRed(image.pixel(x, y - 1)) + qRed(image.pixel(x, y));
  }
  // The same in blue: white ticks without the orange markers.
  static int whiteTickBrightness(const QImage& image, int x, int y) {
    return qBlue(image.pixel(x, y - 1)) + qBlue(image.pixel(x, y));
  }

  GlUltrasoundRuler ruler;
  std::unique_ptr<UltrasoundSweep> m_sweep;
};

TEST_F(GlUltrasoundRulerRenderTest, TicksLabelsAndMarkersBesideTheFrame) {
  const QImage image = renderInFrameView();
  if (image.isNull())
    VELKARON_SKIP_WITHOUT_DEVICE() << "no GL context";
  for (int i = 0; i <= 8; ++i) {
    const int row = 120 + 60 * i;
    EXPECT_GT(tickBrightness(image, 123, row), 150) << "major tick " << i;
    if (i < 8) {  // the last minor tick lies below the view
      EXPECT_GT(tickBrightness(image, 115, row + 30), 80) << "minor tick after major " << i;
      EXPECT_LT(tickBrightness(image, 123, row + 30), 40) << "minor ticks are shorter";
    }
    EXPECT_LT(tickBrightness(image, 115, row - 15), 20) << "between ticks";
  }
  EXPECT_LT(tickBrightness(image, 115, 100), 20) << "nothing before the fan start";
  EXPECT_EQ(countPixels(image, QRect(124, 100, 70, 500), isWhitish), 0) << "ticks end at 123.75";
  // Labels end at x = 105, centred on their tick's row; the unit 22.5 rows above the start.
  EXPECT_GT(countPixels(image, QRect(80, 172, 26, 17), isWhitish), 10) << "0.5";
  EXPECT_GT(countPixels(image, QRect(80, 592, 26, 17), isWhitish), 10) << "4";
  EXPECT_GT(countPixels(image, QRect(80, 89, 26, 17), isWhitish), 10) << "cm";
  EXPECT_EQ(countPixels(image, QRect(80, 0, 26, 85), isWhitish), 0) << "no caption without text";
  EXPECT_EQ(countPixels(image, QRect(106, 125, 2, 480), isWhitish), 0) << "labels left of their anchor";

  // Focal diamond around (116.25, 360), the indicator beside the fan's right corner
  // (x = 209.25, from row 120 down), the dashed region of interest from (126.6, 240.6) to
  // (174.6, 360.6).
  EXPECT_GT(countPixels(image, QRect(110, 354, 13, 13), isOrange), 10) << "focal depth";
  EXPECT_GT(countPixels(image, QRect(203, 118, 13, 14), isOrange), 20) << "orientation indicator";
  int dashColumns = 0;
  for (int x = 132; x < 170; ++x)
    dashColumns += countPixels(image, QRect(x, 238, 1, 6), isOrange) > 0 ? 1 : 0;
  EXPECT_GT(dashColumns, 8) << "region of interest";
  EXPECT_LT(dashColumns, 30) << "dashed, not solid";
}

TEST_F(GlUltrasoundRulerRenderTest, CaptionRightSideAndDpiScale) {
  ruler.setLabelText("Depth");
  ruler.setDrawOnRightSide(true);
  const QImage image = renderInFrameView();
  if (image.isNull())
    VELKARON_SKIP_WITHOUT_DEVICE() << "no GL context";
  // Mirrored about the image's centre: ticks from x = 191.25 to 176.25, labels from x = 195;
  // the caption 45 rows above the fan start, beginning 15 pixels further in (x = 176.25).
  EXPECT_GT(tickBrightness(image, 178, 180), 150);
  EXPECT_GT(countPixels(image, QRect(195, 172, 26, 17), isWhitish), 10) << "0.5";
  EXPECT_EQ(countPixels(image, QRect(0, 100, 175, 524), isWhitish), 0) << "nothing on the left";
  EXPECT_GT(countPixels(image, QRect(176, 66, 60, 18), isWhitish), 20) << "caption";

  // Twice the scale: 1 cm spans 80 scaled pixels, so whole centimetres (120 rows) are taken,
  // and majors are 30 pixels long (x = 172.5 to 142.5), minors 27.
  GL::setDpiScale(2.0);
  const QImage doubled = renderInFrameView();
  GL::setDpiScale(std::nullopt);
  EXPECT_GT(tickBrightness(doubled, 144, 240), 150);
  EXPECT_LT(tickBrightness(doubled, 144, 180), 20) << "no major tick at 0.5 cm";
  EXPECT_GT(tickBrightness(doubled, 150, 180), 80) << "a minor one";
}

// Labels are rendered once and kept: a new colour must not leave them in the old one.
TEST_F(GlUltrasoundRulerRenderTest, LabelsTakeANewColourAfterTheyWereDrawn) {
  if (renderInFrameView().isNull())
    VELKARON_SKIP_WITHOUT_DEVICE() << "no GL context";
  ruler.setColor(Eigen::Vector4d(1.0, 0.0, 0.0, 1.0));
  const QImage image = renderInFrameView();
  const QRect label(80, 172, 26, 17);  // "0.5"
  EXPECT_GT(countPixels(image, label, [](QRgb p) { return qRed(p) > 100 && qGreen(p) < 40 && qBlue(p) < 40; }), 10);
  EXPECT_EQ(countPixels(image, label, isWhitish), 0);
}

// Seen from behind, the frame's right border is on the screen's left: the ruler stands
// just as far inside it as it stood inside the left border before. Zoomed in to 25 window
// pixels per mm (a frame pixel is 2.5 window pixels) around the fan start: the image's
// border at x = 25, the first major tick from x = 43.75 to 58.75 on row 75.
TEST_F(GlUltrasoundRulerRenderTest, MirroredViewKeepsTheRulerOnItsScreenSide) {
  ImageView2D view(Slice::Axial);
  view.resize(300, 300);
  view.slice().setHalfExtents(6, 6);
  view.addObject(&ruler);
  Eigen::Matrix4d plane = Eigen::Matrix4d::Identity();
  plane(1, 3) = -13.0;
  view.setMatrix(plane);
  const auto tickEnds = [&view](bool flip) {
    view.setFlip(flip);
    const QImage image = view.render();
    std::vector<int> columns;
    for (int x = 41; x < 80 && !image.isNull(); ++x)
      if (whiteTickBrightness(image, x, 75) > 100)
        columns.push_back(x);
    return columns.empty() ? std::pair(-1, -1) : std::pair(columns.front(), columns.back());
  };
  const std::pair<int, int> front = tickEnds(false);
  if (view.image().isNull())
    VELKARON_SKIP_WITHOUT_DEVICE() << "no GL context";
  EXPECT_NEAR(front.first, 44, 1);
  EXPECT_NEAR(front.second, 58, 1);
  const std::pair<int, int> back = tickEnds(true);
  EXPECT_NEAR(back.first, front.first, 1);
  EXPECT_NEAR(back.second, front.second, 1);
  view.removeObject(&ruler);
}

TEST_F(GlUltrasoundRulerRenderTest, DepthOffsetCountsFromAboveTheFanStart) {
  const QImage plain = renderInFrameView();
  if (plain.isNull())
    VELKARON_SKIP_WITHOUT_DEVICE() << "no GL context";
  ruler.setDepthOffset(5.0);
  const QImage shifted = renderInFrameView();
  // The scale starts 60 rows higher, but the tick there and its label "0" are left out;
  // the fan start is tick 1 and reads 0.5 like the plain ruler's second tick.
  EXPECT_LT(tickBrightness(shifted, 123, 60), 20);
  EXPECT_EQ(countPixels(shifted, QRect(60, 40, 46, 40), isWhitish), 0);
  EXPECT_GT(tickBrightness(shifted, 123, 120), 150);
  EXPECT_EQ(shifted.copy(60, 110, 46, 21), plain.copy(60, 170, 46, 21)) << "\"0.5\" at the fan start";
}

TEST_F(GlUltrasoundRulerRenderTest, PerpendicularMprViewShowsTicksWithoutMarkers) {
  ImageView2D view(Slice::Axial);
  view.resize(300, 300);
  view.slice().setHalfExtents(30, 30);
  view.addObject(&ruler);
  // In the frame's plane (the sweep's frame has the identity pose): markers are drawn.
  view.setMatrix(Eigen::Matrix4d::Identity());
  const QImage inPlane = view.render();
  if (inPlane.isNull())
    VELKARON_SKIP_WITHOUT_DEVICE() << "no GL context";
  EXPECT_GT(countPixels(inPlane, inPlane.rect(), isOrange), 50);

  // Seen edge-on: the plane holds the frame's depth axis (world y) and its normal (world z).
  Eigen::Matrix4d edgeOn = Eigen::Matrix4d::Identity();
  edgeOn.block<3, 3>(0, 0) << 0, 0, -1,  //
    0, 1, 0,                             //
    1, 0, 0;
  view.setMatrix(edgeOn);
  const QImage perpendicular = view.render();
  EXPECT_EQ(countPixels(perpendicular, perpendicular.rect(), isOrange), 0) << "no focal depth, indicator or region";
  // 5 window pixels per mm: the frame is the line x = 150 and its fan starts at row 70. The
  // ruler stands 2.5 units (18.75 pixels) and the lateral offset (50 pixels) off it, along the
  // frame's normal, which points to the right here; its labels end at its start.
  for (const int row : {70, 120, 170, 220, 270})
    EXPECT_GT(tickBrightness(perpendicular, 225, row), 150) << "major tick at row " << row;
  EXPECT_EQ(countPixels(perpendicular, QRect(0, 0, 180, 300), isWhitish), 0);
  EXPECT_GT(countPixels(perpendicular, QRect(180, 60, 37, 220), isWhitish), 50) << "labels";

  // A sweep hidden in MPR views draws nothing there.
  m_sweep->components().getOrCreate<SweepDisplayOptions>()->showInMPR = false;
  ruler.setSweep(m_sweep.get());
  EXPECT_EQ(countPixels(view.render(), perpendicular.rect(), isWhitish), 0);
  view.removeObject(&ruler);
}

}  // namespace
}  // namespace Velkaron::US
