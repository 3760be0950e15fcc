#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/scanconversion/GeometryDetection.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace GeometryDetectionTestFile {

using Frame = TypedImage<unsigned char>;
using Points = std::vector<Eigen::Vector2d>;

// -- parameters --------------------------------------------------------------------------

TEST(GeometryDetectionTest, ParametersWithTheirDefaultsLabelsAndChoices) {
  const GeometryDetection detection;
  Properties p;
  detection.configuration(&p);
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"enableGrayscaleFilter", "enableDebugImage", "geometryType",
                                                      "closeRadius", "intensityThreshold"}));
  EXPECT_EQ(p.paramText("geometryType"), "0");
  EXPECT_EQ(p.paramText("closeRadius"), "2");
  EXPECT_EQ(p.paramText("intensityThreshold"), "35");
  EXPECT_EQ(detection.geometryType.attribute("values"), "Detect, Linear, Convex, Sector");
  EXPECT_EQ(detection.enableGrayscaleFilter.label(), "Filter colored pixels");
  EXPECT_EQ(detection.enableDebugImage.label(), "Show debug image");
}

// -- changing pixels ---------------------------------------------------------------------

// One pixel of two frames and what the content mask says about it.
struct ChangeCase {
  std::string name;
  int channels;
  bool grayscaleFilter;
  std::array<unsigned char, 3> first, second;
  unsigned char expected;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.name;
}

class ChangingPixels : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangingPixels, RangeSumAndColourTest) {
  const ChangeCase& c = GetParam();
  Frame a(2, 1, 1, c.channels), b(2, 1, 1, c.channels);
  for (int ch = 0; ch < c.channels; ++ch) {
    a.at(0, 0, 0, ch) = c.first[static_cast<size_t>(ch)];
    b.at(0, 0, 0, ch) = c.second[static_cast<size_t>(ch)];
  }
  GeometryDetection detection;
  detection.enableGrayscaleFilter = c.grayscaleFilter;
  Frame mask(2, 1);
  detection.detectChangingPixels(&mask, {&a, &b});
  EXPECT_EQ(mask.at(0, 0), c.expected);
  EXPECT_EQ(mask.at(1, 0), 0) << "a pixel that never changes";
}

// Ranges summed over the channels: 1 + 1 + 1 = 3 is static, 2 + 1 + 1 = 4 changes. Colour:
// (100, 120, 100) has (120 - 100) / (120 + 100) = 0.09 and stays, (100, 125, 100) has 0.11 and
// is dropped; grey is never dropped; frames of fewer than three channels have no colour to test.
INSTANTIATE_TEST_SUITE_P(
  Table, ChangingPixels,
  testing::Values(ChangeCase{"RangeSumThreeIsStatic", 3, false, {10, 10, 10}, {11, 11, 11}, 0},
                  ChangeCase{"RangeSumFourChanges", 3, false, {10, 10, 10}, {12, 11, 11}, 255},
                  ChangeCase{"OneChannelRangeFourChanges", 1, false, {10}, {14}, 255},
                  ChangeCase{"ColourRatio009Stays", 3, true, {100, 120, 100}, {50, 50, 50}, 255},
                  ChangeCase{"ColourRatio011IsDropped", 3, true, {100, 125, 100}, {50, 50, 50}, 0},
                  ChangeCase{"ColourCountsWithoutTheFilter", 3, false, {100, 125, 100}, {50, 50, 50}, 255},
                  ChangeCase{"GreyIsNeverDropped", 3, true, {200, 200, 200}, {20, 20, 20}, 255},
                  ChangeCase{"BlackToGreyIsKept", 3, true, {0, 0, 0}, {30, 30, 30}, 255},
                  ChangeCase{"SingleChannelIgnoresTheFilter", 1, true, {100}, {125}, 255},
                  ChangeCase{"TwoChannelsIgnoreTheFilter", 2, true, {100, 0}, {125, 200}, 255}),
  [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST(GeometryDetectionTest, FramesOfAnotherSizeOrChannelCountAreRefusedBeforeAnyStage) {
  const Frame first(40, 30, 1, 3);
  const Frame narrower(39, 30, 1, 3);
  const Frame grey(40, 30, 1, 1);
  for (const Frame* other : {&narrower, &grey}) {
    Log::Capture log;
    GeometryDetection detection;
    detection.enableGrayscaleFilter = true;
    EXPECT_EQ(detection.compute({&first, &first, other}), nullptr);
    EXPECT_EQ(log.count(Log::Error, "GeometryDetection", "Frame 2 has"), 1u);
    Frame mask(40, 30);
    EXPECT_THROW(detection.detectChangingPixels(&mask, {&first, other}), std::invalid_argument);
  }
}

TEST(GeometryDetectionTest, TooFewOrIdenticalFramesFailWithTheirMessage) {
  Frame frame(60, 40);
  frame.fill(120);
  GeometryDetection detection;
  {
    Log::Capture log;
    EXPECT_EQ(detection.compute({&frame}), nullptr);
    EXPECT_EQ(log.count(Log::Error, "GeometryDetection", "Need at least 2 frames as input."), 1u);
  }
  {
    Log::Capture log;
    EXPECT_EQ(detection.compute({&frame, &frame}), nullptr);
    EXPECT_EQ(log.count(Log::Error, "GeometryDetection", "Could not detect a single US pixel"), 1u);
  }
}

// -- regions -----------------------------------------------------------------------------

// Two blocks of the content mask, the larger `ratio` times the smaller: a ratio of 7 keeps
// both (integer ratio below 8), 8 only the larger.
struct RegionCase {
  std::string name;
  int largeRows;  // the large block is 8 columns wide, the small one 8 x 1
  bool smallKept;
};

void PrintTo(const RegionCase& c, std::ostream* os) {
  *os << c.name;
}

class KeptRegions : public testing::TestWithParam<RegionCase> {};

TEST_P(KeptRegions, SecondRegionKeptBelowRatioEight) {
  const RegionCase& c = GetParam();
  Frame mask(30, 20);
  for (int y = 0; y < c.largeRows; ++y)
    for (int x = 0; x < 8; ++x)
      mask.at(x, y) = 255;
  for (int x = 20; x < 28; ++x)
    mask.at(x, 15) = 255;
  GeometryDetection detection;
  detection.closeRadius = 0;  // no closing: the blocks stay as drawn
  ASSERT_TRUE(detection.detectUltrasoundPixels(&mask, {30, 20, 1}));
  EXPECT_EQ(mask.at(20, 15), c.smallKept ? 255 : 0);
  EXPECT_EQ(mask.at(0, 0), 255);
  const auto [min, max] = detection.boundingBox();
  EXPECT_EQ(min, Eigen::Vector2i(0, 0));
  EXPECT_EQ(max, c.smallKept ? Eigen::Vector2i(28, 16) : Eigen::Vector2i(8, c.largeRows));
}

INSTANTIATE_TEST_SUITE_P(Table, KeptRegions,
                         testing::Values(RegionCase{"RatioSevenKeepsBoth", 7, true},
                                         RegionCase{"RatioEightKeepsTheLargest", 8, false}),
                         [](const testing::TestParamInfo<RegionCase>& info) { return info.param.name; });

TEST(GeometryDetectionTest, ClosingJoinsWhatTheRadiusBridgesAndRadiusZeroSwitchesItOff) {
  for (const int radius : {0, 2}) {
    Frame mask(40, 14);
    for (int x = 5; x < 35; ++x)
      if (x != 19 && x != 20)  // a gap of two columns
        for (int y = 4; y < 10; ++y)
          mask.at(x, y) = 255;
    GeometryDetection detection;
    detection.closeRadius = radius;
    ASSERT_TRUE(detection.detectUltrasoundPixels(&mask, {40, 14, 1}));
    EXPECT_EQ(mask.at(19, 6), radius == 0 ? 0 : 255) << "radius " << radius;
    // Without closing the two halves are equal regions: both are kept. The closing adds
    // nothing outside the gap.
    EXPECT_EQ(detection.boundingBox().first, Eigen::Vector2i(5, 4));
    EXPECT_EQ(detection.boundingBox().second, Eigen::Vector2i(35, 10));
  }
}

// -- one-frame detection -------------------------------------------------------------------

// A bright rectangle, columns 10..49 and rows 8..37, on a 60 x 50 image.
std::unique_ptr<Frame> brightRectangle(unsigned char value) {
  auto image = std::make_unique<Frame>(60, 50);
  for (int y = 8; y < 38; ++y)
    for (int x = 10; x < 50; ++x)
      image->at(x, y) = value;
  return image;
}

struct OneFrameCase {
  std::string name;
  unsigned char value;
  Eigen::Vector2i roiMin, roiMax;
  bool found;
};

void PrintTo(const OneFrameCase& c, std::ostream* os) {
  *os << c.name;
}

class OneFrameDetection : public testing::TestWithParam<OneFrameCase> {};

TEST_P(OneFrameDetection, ThresholdAndRegion) {
  const OneFrameCase& c = GetParam();
  const std::unique_ptr<Frame> image = brightRectangle(c.value);
  GeometryDetection detection;
  const std::unique_ptr<FrameGeometry> g = detection.compute(image.get(), 35, c.roiMin, c.roiMax);
  ASSERT_EQ(g != nullptr, c.found);
  if (!g)
    return;
  ASSERT_TRUE(g->isLinear());
  // Edge points sit at pixel centres + 0.5: columns 10..49 give left 10.5 and right 49.5.
  EXPECT_DOUBLE_EQ(g->asLinear()->width(), 40.0);
  EXPECT_DOUBLE_EQ(g->asLinear()->depth(), 30.0);
  EXPECT_EQ(detection.boundingBox().first, Eigen::Vector2i(10, 8));
  EXPECT_EQ(detection.boundingBox().second, Eigen::Vector2i(50, 38));
}

// A pixel equal to the threshold is outside; roiMin.x == roiMax.x is the whole image whatever
// the rows say; a region beyond the image reads only the image.
INSTANTIATE_TEST_SUITE_P(
  Table, OneFrameDetection,
  testing::Values(OneFrameCase{"ValueAboveThreshold", 36, {0, 0}, {0, 0}, true},
                  OneFrameCase{"ValueEqualToThresholdIsOutside", 35, {0, 0}, {0, 0}, false},
                  OneFrameCase{"EqualColumnsMeanWholeImage", 36, {7, 45}, {7, 3}, true},
                  OneFrameCase{"RegionWithoutTheRectangle", 36, {0, 40}, {60, 50}, false},
                  OneFrameCase{"RegionBeyondTheImage", 36, {-20, -20}, {500, 500}, true}),
  [](const testing::TestParamInfo<OneFrameCase>& info) { return info.param.name; });

// -- edge tracing --------------------------------------------------------------------------

// A content block of rows 10..59 and columns 0..49 whose top runs `cornerColumns` columns at
// each end at row 20 (the corners of a fan) and at row 10 in between.
std::unique_ptr<Frame> topWithCorners(int width, int cornerColumns) {
  auto mask = std::make_unique<Frame>(width, 70);
  for (int x = 0; x < width; ++x) {
    const bool corner = x < cornerColumns || x >= width - cornerColumns;
    for (int y = corner ? 20 : 10; y < 60; ++y)
      mask->at(x, y) = 255;
  }
  return mask;
}

struct TrimCase {
  std::string name;
  int width, cornerColumns;
  bool cornersKept;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.name;
}

class TopEdgeTrimming : public testing::TestWithParam<TrimCase> {};

TEST_P(TopEdgeTrimming, CornersCutOnlyFromLongEdges) {
  const TrimCase& c = GetParam();
  const std::unique_ptr<Frame> mask = topWithCorners(c.width, c.cornerColumns);
  GeometryDetection detection;
  detection.closeRadius = 0;
  ASSERT_TRUE(detection.detectUltrasoundPixels(mask.get(), {c.width, 70, 1}));
  detection.detectEdges(mask.get());
  ASSERT_FALSE(detection.topEdge.empty());
  bool anyCorner = false;
  for (const Eigen::Vector2d& p : detection.topEdge)
    anyCorner |= p.y() == 20.5;
  EXPECT_EQ(anyCorner, c.cornersKept);
  if (!c.cornersKept) {
    // Both ends lost, the points kept unsmoothed.
    EXPECT_GT(detection.topEdge.front().x(), c.cornerColumns + 0.5);
    EXPECT_LT(detection.topEdge.back().x(), c.width - c.cornerColumns - 0.5);
    EXPECT_EQ(detection.topEdge.front().y(), 10.5);
  }
}

// Width 50: the top edge has 4 + 30 + 4 = 38 points (a margin of two pixels from each row's
// ends). Width 16 with 3 corner columns: 2 + 6 + 2 = 10 points, too few to trim.
INSTANTIATE_TEST_SUITE_P(Table, TopEdgeTrimming,
                         testing::Values(TrimCase{"LongEdgeLosesBothEnds", 50, 7, false},
                                         TrimCase{"TenPointsAreNotTrimmed", 16, 5, true}),
                         [](const testing::TestParamInfo<TrimCase>& info) { return info.param.name; });

TEST(GeometryDetectionTest, SideEdgesEndWhereTheBottomBegins) {
  Frame mask(40, 60);
  // A block whose bottom dips in the middle: the sides end at the shallower row.
  for (int x = 0; x < 40; ++x)
    for (int y = 5; y < (x >= 15 && x < 25 ? 55 : 50); ++y)
      mask.at(x, y) = 255;
  GeometryDetection detection;
  detection.closeRadius = 0;
  ASSERT_TRUE(detection.detectUltrasoundPixels(&mask, {40, 60, 1}));
  EXPECT_TRUE(detection.detectEdges(&mask));
  double lowestSide = 0.0;
  for (const Eigen::Vector2d& p : detection.leftEdge)
    lowestSide = std::max(lowestSide, p.y());
  EXPECT_EQ(lowestSide, 49.5);
  EXPECT_EQ(detection.bottomEdge.size(), 40u);
}

// -- fitting on synthetic edge lists -------------------------------------------------------

// Edges of a fan whose sides leave the apex (100, 10) with slopes `left` and `right` (change
// of row per column; the upper half of the right side may have another slope), the rows
// 30..89, a top edge at `topRows` (mean 30 unless said otherwise) and a bottom arc around the
// apex.
struct FanEdges {
  double left = -2.0;
  double rightUpper = 2.0;
  double rightLower = 2.0;
  std::function<double(int)> topRow = [](int) { return 30.5; };
  bool withTop = true;
};

void setEdges(GeometryDetection& d, const FanEdges& e) {
  const Eigen::Vector2d apex(100.0, 10.0);
  d.leftEdge.clear();
  d.rightEdge.clear();
  d.topEdge.clear();
  d.bottomEdge.clear();
  double bendX = 0.0;
  for (int row = 30; row < 90; ++row) {
    const double y = row + 0.5;
    d.leftEdge.emplace_back(apex.x() + (y - apex.y()) / e.left, y);
    if (row < 60) {
      d.rightEdge.emplace_back(apex.x() + (y - apex.y()) / e.rightUpper, y);
      bendX = d.rightEdge.back().x();
    } else {
      d.rightEdge.emplace_back(bendX + (y - 59.5) / e.rightLower, y);
    }
  }
  if (e.withTop)
    for (int i = 0; i < 20; ++i)
      d.topEdge.emplace_back(92.0 + i, e.topRow(i));
  for (int x = 70; x <= 130; ++x)
    d.bottomEdge.emplace_back(x + 0.5, apex.y() + std::sqrt(100.0 * 100.0 - (x + 0.5 - apex.x()) * (x + 0.5 - apex.x())));
  d.setBoundingBox({60, 30}, {141, 111});
}

double halfOpening(double left, double right) {
  return ((std::numbers::pi / 2 - std::atan(right)) + (std::atan(left) + std::numbers::pi / 2)) / 2 * 180 /
         std::numbers::pi;
}

const ImageDescriptor kFitDesc(PixelType::UByte, 200, 120);

struct FitCase {
  std::string name;
  FanEdges edges;
  GeometryDetection::GeometryType type;
  std::string kind;       // "linear", "convex", "sector" or "" for no geometry
  double expectedAngle;   // of a convex or sector result
  std::string message;    // expected in the log, when not empty
};

void PrintTo(const FitCase& c, std::ostream* os) {
  *os << c.name;
}

class FittingFromEdges : public testing::TestWithParam<FitCase> {};

TEST_P(FittingFromEdges, Kind) {
  const FitCase& c = GetParam();
  GeometryDetection detection;
  detection.geometryType = c.type;
  setEdges(detection, c.edges);
  Log::Capture log;
  const std::unique_ptr<FrameGeometry> g = detection.detectGeometry(kFitDesc);
  if (!c.message.empty()) {
    EXPECT_EQ(log.count(-1, "GeometryDetection", c.message), 1u);
  }
  if (c.kind.empty()) {
    EXPECT_EQ(g, nullptr);
    return;
  }
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Pixels);
  EXPECT_TRUE(g->isTopDown());
  EXPECT_TRUE(g->imgDesc() == kFitDesc);
  EXPECT_EQ(g->isLinear(), c.kind == "linear");
  EXPECT_EQ(g->isConvex(), c.kind == "convex");
  EXPECT_EQ(g->isSector(), c.kind == "sector");
  if (g->isConvex()) {
    EXPECT_NEAR(g->asConvex()->openingAngle(), c.expectedAngle, 0.05);
  } else if (g->isSector()) {
    EXPECT_NEAR(g->asSector()->openingAngle(), c.expectedAngle, 0.05);
  }
}

FanEdges rightSlope(double upper, double lower) {
  FanEdges e;
  e.rightUpper = upper;
  e.rightLower = lower;
  return e;
}
FanEdges topDeviation(double deviation) {
  // Rows alternating mean +- deviation: a population standard deviation of exactly that.
  FanEdges e;
  e.topRow = [deviation](int i) { return 30.5 + (i % 2 == 0 ? deviation : -deviation); };
  return e;
}
FanEdges slopes(double left, double right) {
  FanEdges e;
  e.left = left;
  e.rightUpper = e.rightLower = right;
  return e;
}
FanEdges topAt(double row) {
  FanEdges e;
  e.topRow = [row](int) { return row; };
  return e;
}
FanEdges withoutTop() {
  FanEdges e;
  e.withTop = false;
  return e;
}

const double kInf = std::numeric_limits<double>::infinity();
constexpr auto kDetect = GeometryDetection::Detect;

std::vector<FitCase> fitCases() {
  return {
    // -2 and 2.1 sum to 0.1: the full-length fits mirror each other.
    {"Slopes2And2Point1Full", rightSlope(2.1, 2.1), kDetect, "sector", halfOpening(-2.0, 2.1), ""},
    // -2 and 2.3 sum to 0.3: the halves are tried, and straight halves do not help.
    {"Slopes2And2Point3NotSymmetric", rightSlope(2.3, 2.3), kDetect, "",
     0.0, "The detected vertical edges are neither vertical nor symmetric."},
    // A right side that bends from 2.1 to 2.6 halfway: its upper half pairs with the left.
    {"BentSideUsesTheUpperHalves", rightSlope(2.1, 2.6), kDetect, "sector", halfOpening(-2.0, 2.1), ""},
    {"TopDeviation2Point9IsSector", topDeviation(2.9), kDetect, "sector", halfOpening(-2.0, 2.0), ""},
    {"TopDeviation3IsConvex", topDeviation(3.0), kDetect, "convex", halfOpening(-2.0, 2.0), ""},
    {"VerticalSidesAreLinear", slopes(kInf, kInf), kDetect, "linear", 0.0, ""},
    {"LinearForcedOnAFan", slopes(-2.0, 2.0), GeometryDetection::Linear, "linear", 0.0, ""},
    {"ConvexForcedOnAFlatTop", slopes(-2.0, 2.0), GeometryDetection::Convex, "convex", halfOpening(-2.0, 2.0), ""},
    {"SectorForcedOnACurvedTop", topDeviation(5.0), GeometryDetection::Sector, "sector", halfOpening(-2.0, 2.0), ""},
    {"UpwardVGivesNothingSilently", slopes(2.0, -2.0), kDetect, "", 0.0, ""},
    {"EqualSlopesHaveNoApex", slopes(0.05, 0.05), GeometryDetection::Sector, "", 0.0,
     "The fitted fan has no finite apex or radius."},
    // Sides that meet 5 rows below the top edge: the outline would cross itself.
    {"ApexBelowTheTopEdgeGivesNothing", topAt(4.5), kDetect, "", 0.0,
     "The fitted fan's apex lies below its top edge or beyond its bottom."},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, FittingFromEdges, testing::ValuesIn(fitCases()),
                         [](const testing::TestParamInfo<FitCase>& info) { return info.param.name; });

TEST(GeometryDetectionTest, UpwardVLogsNoSymmetryMessage) {
  GeometryDetection detection;
  setEdges(detection, slopes(2.0, -2.0));
  Log::Capture log;
  EXPECT_EQ(detection.detectGeometry(kFitDesc), nullptr);
  EXPECT_EQ(log.count(-1, "GeometryDetection", "neither vertical nor symmetric"), 0u);
}

TEST(GeometryDetectionTest, ConvexWithoutTopEdgeStartsAtTheApex) {
  GeometryDetection detection;
  detection.geometryType = GeometryDetection::Convex;
  setEdges(detection, withoutTop());
  const std::unique_ptr<FrameGeometry> g = detection.detectGeometry(kFitDesc);
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(g->isConvex());
  EXPECT_EQ(g->asConvex()->shortRadius(), 0.0);
  EXPECT_NEAR(g->offset().x(), 100.0 - 0.5, 1e-6);
  EXPECT_NEAR(g->offset().y(), 10.0, 1e-6);
  EXPECT_NEAR(g->asConvex()->longRadius(), 111.0 - 10.0, 1e-6);
}

TEST(GeometryDetectionTest, SectorWithAStraightSlopedBottomHasNoFiniteRadius) {
  // The bottom is a sloped line: too uneven to be flat, and no circle fits it.
  GeometryDetection detection;
  setEdges(detection, slopes(-2.0, 2.0));
  detection.bottomEdge.clear();
  for (int x = 70; x <= 130; ++x)
    detection.bottomEdge.emplace_back(x + 0.5, 80.0 + 0.5 * (x - 70));
  EXPECT_EQ(detection.detectGeometry(kFitDesc), nullptr);
}

TEST(GeometryDetectionTest, TooFewSideOrBottomPointsGiveNothing) {
  GeometryDetection detection;
  setEdges(detection, FanEdges{});
  detection.bottomEdge.resize(10);
  EXPECT_EQ(detection.detectGeometry(kFitDesc), nullptr);
  setEdges(detection, FanEdges{});
  detection.leftEdge.resize(10);
  EXPECT_EQ(detection.detectGeometry(kFitDesc), nullptr);
}

// -- debug image ---------------------------------------------------------------------------

TEST(GeometryDetectionTest, DebugImageShowsTheStagesAndIsMadeOnlyWhenAskedFor) {
  Frame a(60, 50), b(60, 50);
  for (int y = 8; y < 38; ++y)
    for (int x = 10; x < 50; ++x) {
      a.at(x, y) = static_cast<unsigned char>(40 + (x * 7 + y * 3) % 100);
      b.at(x, y) = static_cast<unsigned char>(40 + (x * 5 + y * 11) % 100);
    }
  GeometryDetection detection;
  ASSERT_NE(detection.compute({&a, &b}), nullptr);
  EXPECT_EQ(detection.debugImage(), nullptr);
  detection.enableDebugImage = true;
  ASSERT_NE(detection.compute({&a, &b}), nullptr);
  const auto debug = detection.debugImage();
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->channels(), 3);
  auto colour = [&](int x, int y) {
    return std::array<int, 3>{debug->at(x, y, 0, 0), debug->at(x, y, 0, 1), debug->at(x, y, 0, 2)};
  };
  EXPECT_EQ(colour(30, 20), (std::array<int, 3>{64, 64, 64})) << "kept content";
  EXPECT_EQ(colour(10, 20), (std::array<int, 3>{255, 0, 0})) << "left edge";
  EXPECT_EQ(colour(30, 37), (std::array<int, 3>{0, 0, 255})) << "bottom edge";
  EXPECT_EQ(colour(30, 8), (std::array<int, 3>{0, 255, 0})) << "top edge";
  EXPECT_EQ(colour(2, 2), (std::array<int, 3>{0, 0, 0}));
}

}  // namespace GeometryDetectionTestFile
}  // namespace Velkaron::US
