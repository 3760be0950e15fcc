#include "us/segmentation/BoneLineSearch.h"

#include "us/geometry/FrameGeometryConvex.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

// A frame of 0.35 mm pixels: dark, with a bright row at `row`.
std::unique_ptr<TypedImage<uint8_t>> frameWithRow(int row) {
  auto frame = std::make_unique<TypedImage<uint8_t>>(40, 60);
  frame->setSpacing(Eigen::Vector3d(0.35, 0.35, 1.0), true);
  frame->fill(20);
  for (int x = 0; x < 40; ++x)
    frame->at(x, row) = 240;
  return frame;
}

BoneLineSearch::Points guideOnRow(const TypedImage<uint8_t>& frame, int row) {
  BoneLineSearch::Points guide;
  for (int x = 2; x < 38; ++x)
    guide.push_back(frame.descriptor().pixelToImage(Eigen::Vector3d(x, row, 0)));
  return guide;
}

// A convex fan over a frame of 320 x 300 pixels of 0.15 mm (48 x 45 mm), in image
// millimetres: the apex 8 mm above the top edge's centre, 40 degrees to either side, reaching
// the bottom edge. Tissue (80) inside, black outside.
struct ConvexFrame {
  static constexpr double kPixel = 0.15, kApexY = -30.5, kShortRadius = 8, kLongRadius = 53;
  ConvexFrame() : frame(320, 300), fan(CoordinateSystem::Image) {
    frame.setSpacing(Eigen::Vector3d(kPixel, kPixel, 1.0), true);
    settings.workingResolution = kPixel;
    settings.smoothness = 0;
    fan.setOffset(Eigen::Vector2d(0, kApexY + kShortRadius));
    fan.setShortRadius(kShortRadius);
    fan.setLongRadius(kLongRadius);
    fan.setOpeningAngle(40);
    paint([&](double, double) { return 80; });
  }
  /// Radius (mm from the apex) and angle (degrees, + to the right) of pixel (x, y).
  Eigen::Vector2d polar(int x, int y) const {
    const Eigen::Vector3d p = frame.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
    return Eigen::Vector2d(std::hypot(p.x(), p.y() - kApexY), std::atan2(p.x(), p.y() - kApexY) * 180 / M_PI);
  }
  /// Sets every pixel inside the fan to value(radius, angle).
  template <typename Value>
  void paint(Value value) {
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x) {
        const Eigen::Vector3d p = frame.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
        const Eigen::Vector2d r = polar(x, y);
        frame.at(x, y) = fan.contains(p.head<2>()) ? uint8_t(value(r.x(), r.y())) : 0;
      }
  }
  /// Guide points on the arc of `radius` between the angles, one per column.
  BoneLineSearch::Points arc(double radius, double fromDegrees, double toDegrees) const {
    BoneLineSearch::Points guide;
    for (int x = 0; x < frame.width(); ++x) {
      const double mm = frame.descriptor().pixelToImage(Eigen::Vector3d(x, 0, 0)).x();
      const double angle = std::asin(mm / radius) * 180 / M_PI;
      if (std::abs(mm) < radius && angle >= fromDegrees && angle <= toDegrees)
        guide.emplace_back(mm, kApexY + std::sqrt(radius * radius - mm * mm), 0);
    }
    return guide;
  }
  TypedImage<uint8_t> frame;
  FrameGeometryConvex fan;
  BoneLineSearch::Settings settings;
};

}  // namespace

TEST(BoneLineSearchTest, RemoveSidesTable) {
  struct Case {
    float fraction;
    size_t count, removedEachEnd;
  };
  for (const Case& c : {Case{0.0f, 10, 0}, Case{0.01f, 10, 0}, Case{0.5f, 10, 2}, Case{0.8f, 10, 4}, Case{1.0f, 10, 5},
                        Case{0.5f, 3, 0}}) {
    BoneLineSearch::Points points;
    for (size_t i = 0; i < c.count; ++i)
      points.emplace_back(double(i), 0, 0);
    BoneLineSearch::removeSides(points, c.fraction);
    ASSERT_EQ(points.size(), c.count - 2 * c.removedEachEnd) << c.fraction;
    if (!points.empty()) {
      EXPECT_EQ(points.front().x(), double(c.removedEachEnd));
    }
  }
}

TEST(BoneLineSearchTest, DepthPenalizationZeroesTheBottomAndKeepsTheMaximum) {
  auto map = std::make_unique<TypedImage<float>>(8, 30);
  map->fill(0.5f);
  map->at(3, 6) = 0.9f;
  map->at(4, 25) = 0.95f;  // in the bottom ten rows: the maximum is lost there
  std::vector<double> fractions;
  auto weighted = BoneLineSearch::penalizeDepth(std::move(map), 2.0f, fractions);
  for (int y = 20; y < 30; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(weighted->at(x, y), 0.0f);
  // The maximum was 0.95 (now zeroed): no remaining pixel held it, so nothing is rescaled.
  EXPECT_NEAR(weighted->at(0, 0), 0.5f, 1e-6);
  EXPECT_NEAR(weighted->at(3, 6), 0.9f * std::pow(1.0f - 6.0f / 30.0f, 2.0f), 1e-6);

  auto second = std::make_unique<TypedImage<float>>(8, 30);
  second->fill(0.5f);
  second->at(3, 6) = 0.9f;
  weighted = BoneLineSearch::penalizeDepth(std::move(second), 2.0f, fractions);
  EXPECT_FLOAT_EQ(weighted->at(3, 6), 0.9f);
  EXPECT_LT(weighted->at(0, 15), weighted->at(0, 5));
  EXPECT_TRUE(fractions.empty());

  auto channels = std::make_unique<TypedImage<float>>(4, 12, 1, 2);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 4; ++x) {
      channels->at(x, y, 0, 0) = 0.3f;
      channels->at(x, y, 0, 1) = 0.1f;
    }
  weighted = BoneLineSearch::penalizeDepth(std::move(channels), 1.0f, fractions);
  EXPECT_EQ(weighted->channels(), 1);
  ASSERT_EQ(fractions.size(), 2u);
  EXPECT_NEAR(fractions[0], 0.75, 1e-6);
  EXPECT_NEAR(weighted->at(0, 0), 0.4f, 1e-6);
}

TEST(BoneLineSearchTest, EmptyPredictionGivesNoPointsAndMinusOneOrNaN) {
  TypedImage<float> low(10, 10);
  low.fill(0.1f);
  auto [points, confidence] = BoneLineSearch::detect(low, 0.3f);
  EXPECT_TRUE(points.empty());
  EXPECT_NEAR(confidence, -1.0, 1e-5);
  TypedImage<float> zero(10, 10);
  auto [none, nan] = BoneLineSearch::detect(zero, 0.3f);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(std::isnan(nan));
}

TEST(BoneLineSearchTest, DetectionIsOnePointPerColumnAtTheMeanRowsPixelCentre) {
  TypedImage<float> p(10, 20);
  p.setSpacing(Eigen::Vector3d(0.5, 0.25, 1.0), true);
  for (int x = 0; x < 10; ++x) {
    p.at(x, 8) = 0.9f;
    p.at(x, 9) = 0.9f;
  }
  auto [points, confidence] = BoneLineSearch::detect(p, 0.3f);
  EXPECT_NEAR(confidence, 1.0, 1e-5);
  ASSERT_EQ(points.size(), 8u);  // the outermost columns never count
  // Column 1 and row 8.5 at the centres of a 10 x 20 map: (1 - 4.5) and (8.5 - 9.5) pixels.
  EXPECT_DOUBLE_EQ(points[0].x(), 0.5 * (1 - 4.5));
  EXPECT_DOUBLE_EQ(points[0].y(), 0.25 * (8.5 - 9.5));
}

TEST(BoneLineSearchTest, AColumnCrossingTwoStructuresTakesTheMoreProbable) {
  // A faint line (rows 4-5) over a probable one (rows 14-16) in every column; in the last
  // columns the upper line is the more probable.
  TypedImage<float> p(10, 24);
  p.setSpacing(Eigen::Vector3d(0.5, 0.25, 1.0), true);
  for (int x = 0; x < 10; ++x) {
    const bool upperWins = x >= 7;
    for (int y : {4, 5})
      p.at(x, y) = upperWins ? 0.95f : 0.5f;
    for (int y : {14, 15, 16})
      p.at(x, y) = 0.9f;
  }
  auto [points, confidence] = BoneLineSearch::detect(p, 0.3f);
  ASSERT_EQ(points.size(), 8u);
  for (size_t i = 0; i < points.size(); ++i) {
    const double row = i + 1 >= 7 ? 4.5 : 15.0;
    EXPECT_DOUBLE_EQ(points[i].y(), 0.25 * (row - 11.5)) << i;
  }
}

TEST(BoneLineSearchTest, GradientFactorZeroShiftsBelowTheMaximumNegativeStaysOnIt) {
  const int row = 30;
  auto framePointer = frameWithRow(row);
  const TypedImage<uint8_t>& frame = *framePointer;
  BoneLineSearch::Settings settings;
  settings.smoothness = 0;
  settings.offset = 1.0;
  const double rowMillimetres = frame.descriptor().pixelToImage(Eigen::Vector3d(0, row, 0)).y();
  const int offset = static_cast<int>(1.0 / 0.35 + 0.5);

  settings.gradientFactor = -1.0f;
  auto onMaximum = BoneLineSearch::segment(frame, guideOnRow(frame, row), settings);
  ASSERT_FALSE(onMaximum.empty());
  for (const auto& p : onMaximum)
    EXPECT_NEAR(p.y(), rowMillimetres, 1e-9);

  settings.gradientFactor = 0.0f;
  auto below = BoneLineSearch::segment(frame, guideOnRow(frame, row), settings);
  ASSERT_EQ(below.size(), onMaximum.size());
  for (const auto& p : below)
    EXPECT_NEAR(p.y(), rowMillimetres + offset * 0.35, 1e-9);

  settings.gradientFactor = 5.0f;
  auto edge = BoneLineSearch::segment(frame, guideOnRow(frame, row), settings);
  ASSERT_FALSE(edge.empty());
  for (const auto& p : edge)
    EXPECT_NEAR(p.y(), rowMillimetres - 0.35, 1e-9);  // the rise just above the line
}

TEST(BoneLineSearchTest, APositiveGradientFactorNeedsAnOffsetOfAtLeastOnePixel) {
  // The rise is searched in the offset's rows above the brightest row: an offset that rounds to
  // no row leaves every frame empty, so such settings are named as unusable.
  struct Case {
    float gradientFactor;
    double offset;
    bool usable;
  };
  const int row = 30;
  auto frame = frameWithRow(row);
  for (const Case& c : {Case{5.0f, 0.0, false}, Case{5.0f, 0.17, false}, Case{5.0f, -1.0, false}, Case{5.0f, 0.18, true},
                        Case{5.0f, 1.0, true}, Case{0.0f, 0.0, true}, Case{-1.0f, 0.0, true}}) {
    BoneLineSearch::Settings settings;
    settings.gradientFactor = c.gradientFactor;
    settings.offset = c.offset;
    const std::string reason = settings.whyNothingCanBeFound();
    EXPECT_EQ(reason.empty(), c.usable) << c.gradientFactor << ", " << c.offset << " mm: " << reason;
    EXPECT_EQ(BoneLineSearch::segment(*frame, guideOnRow(*frame, row), settings).empty(), !c.usable)
        << c.gradientFactor << ", " << c.offset << " mm";
    if (!c.usable) {
      EXPECT_NE(reason.find("\"Segmentation Offset\""), std::string::npos) << reason;
      EXPECT_NE(reason.find("at least 0.175 mm"), std::string::npos) << reason;
    }
  }
}

TEST(BoneLineSearchTest, DefaultsPlaceThePointsOnTheEchosBrightestRow) {
  // An echo spread over five rows around row 30, as the pulse spreads a bone surface: the
  // default settings answer its brightest row, not the rise above it.
  const int row = 30;
  auto frame = frameWithRow(row);
  const int spread[] = {60, 150, 240, 150, 60};
  for (int x = 0; x < 40; ++x)
    for (int k = -2; k <= 2; ++k)
      frame->at(x, row + k) = uint8_t(spread[k + 2]);
  const auto points = BoneLineSearch::segment(*frame, guideOnRow(*frame, row), BoneLineSearch::Settings());
  ASSERT_FALSE(points.empty());
  const double rowMillimetres = frame->descriptor().pixelToImage(Eigen::Vector3d(0, row, 0)).y();
  for (const auto& p : points)
    EXPECT_NEAR(p.y(), rowMillimetres, 1e-9);
}

TEST(BoneLineSearchTest, TheSearchBandIsCentredOnTheGuidesNearestPixel) {
  // Guides 0.9 pixels above the bright row 34 with a band of one row: the nearest pixel (33.9
  // to 34) reaches the line; truncating to row 33 would search rows 32 to 34 only, and a band
  // centred half a pixel too high misses a line one row deeper.
  auto frame = frameWithRow(35);
  BoneLineSearch::Settings settings;
  settings.marginAroundPreviousSeg = 0.35;
  settings.smoothness = 0;
  BoneLineSearch::Points guide;
  for (int x = 2; x < 38; ++x)
    guide.push_back(frame->descriptor().pixelToImage(Eigen::Vector3d(x, 33.9, 0)));
  const auto points = BoneLineSearch::segment(*frame, guide, settings);
  ASSERT_FALSE(points.empty());
  const double rowMillimetres = frame->descriptor().pixelToImage(Eigen::Vector3d(0, 35, 0)).y();
  for (const auto& p : points)
    EXPECT_NEAR(p.y(), rowMillimetres, 1e-9);
}

TEST(BoneLineSearchTest, GuidePointsInOneColumnGiveNoSegmentation) {
  auto framePointer = frameWithRow(30);
  const TypedImage<uint8_t>& frame = *framePointer;
  BoneLineSearch::Points guide;
  for (int i = 0; i < 5; ++i)
    guide.push_back(frame.descriptor().pixelToImage(Eigen::Vector3d(12, 28 + i, 0)));
  EXPECT_TRUE(BoneLineSearch::segment(frame, guide, {}).empty());
  EXPECT_TRUE(BoneLineSearch::segment(frame, {}, {}).empty());
}

TEST(BoneLineSearchTest, SplinePointsResampleTheLineEvenly) {
  auto framePointer = frameWithRow(30);
  const TypedImage<uint8_t>& frame = *framePointer;
  BoneLineSearch::Settings settings;
  settings.splinePoints = 5;
  auto points = BoneLineSearch::segment(frame, guideOnRow(frame, 30), settings);
  ASSERT_EQ(points.size(), 5u);
  const double step = points[1].x() - points[0].x();
  EXPECT_GT(step, 0.0);
  for (size_t i = 1; i < points.size(); ++i) {
    EXPECT_NEAR(points[i].x() - points[i - 1].x(), step, 1e-6);
    EXPECT_NEAR(points[i].y(), points[0].y(), 1e-6);
  }
}

TEST(BoneLineSearchTest, ShadowRatioKeepsOnlyLinesWithAShadowBeneath) {
  // Tissue (80) with a bright row 30 (10.5 mm deep) across; beneath it the left half stays
  // tissue (a fascia line), the right half is dark (bone's shadow).
  auto frame = frameWithRow(30);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 40; ++x)
      if (y != 30)
        frame->at(x, y) = y > 30 && x >= 20 ? 5 : 80;
  const double middle = frame->descriptor().pixelToImage(Eigen::Vector3d(19.5, 0, 0)).x();
  BoneLineSearch::Settings settings;
  settings.smoothness = 0;
  const auto all = BoneLineSearch::segment(*frame, guideOnRow(*frame, 30), settings);
  settings.shadowRatio = 0.5f;
  const auto shadowed = BoneLineSearch::segment(*frame, guideOnRow(*frame, 30), settings);
  ASSERT_FALSE(shadowed.empty());
  EXPECT_GT(all.size(), shadowed.size() + 10);
  for (const auto& p : shadowed)
    EXPECT_GT(p.x(), middle) << "a point over the fascia half: " << p.transpose();
}

TEST(BoneLineSearchTest, TheShadowCheckFollowsTheScanLinesOfAConvexFan) {
  // A bone arc 20 mm from the apex between 20 and 34 degrees, its shadow beneath it along the
  // scan lines: a wedge leaning outwards. Straight down the columns the check would leave the
  // wedge within a few millimetres and see tissue.
  ConvexFrame c;
  c.paint([](double radius, double angle) {
    const bool onBone = angle >= 20 && angle <= 34;
    if (onBone && std::abs(radius - 20) <= 0.4)
      return 240;
    return onBone && radius > 20 ? 5 : 80;
  });
  const BoneLineSearch::Points guide = c.arc(20, 21, 33);
  BoneLineSearch::Settings& settings = c.settings;
  settings.fan = &c.fan;
  const size_t found = BoneLineSearch::segment(c.frame, guide, settings).size();
  settings.shadowRatio = 0.5f;
  const size_t alongTheBeam = BoneLineSearch::segment(c.frame, guide, settings).size();
  settings.fan = nullptr;
  const size_t downTheColumns = BoneLineSearch::segment(c.frame, guide, settings).size();
  ASSERT_GT(found, 20u);
  EXPECT_GE(alongTheBeam, found * 9 / 10);
  EXPECT_LT(downTheColumns, found / 2) << "the columns leave the wedge: the case shows nothing";
}

TEST(BoneLineSearchTest, TheBlackOutsideTheFanIsNoShadow) {
  // Tissue down to the end of the fan, where the far arc is bright: bright over black, but the
  // black is the outside of the fan, not a shadow. A point outside the fan is no point either.
  ConvexFrame c;
  c.paint([](double radius, double) { return radius > ConvexFrame::kLongRadius - 0.6 ? 200 : 80; });
  const BoneLineSearch::Points guide = c.arc(ConvexFrame::kLongRadius - 0.3, -20, 20);
  BoneLineSearch::Settings& settings = c.settings;
  settings.shadowRatio = 0.5f;
  EXPECT_GT(BoneLineSearch::segment(c.frame, guide, settings).size(), 20u) << "without the fan it looks like bone";
  settings.fan = &c.fan;
  EXPECT_TRUE(BoneLineSearch::segment(c.frame, guide, settings).empty());

  // A bright line out in the black corner beside the fan, found without the fan only.
  for (int y = 80; y < 84; ++y)
    for (int x = 0; x < 20; ++x)
      c.frame.at(x, y) = 250;
  BoneLineSearch::Points corner;
  for (int x = 2; x < 18; ++x)
    corner.push_back(c.frame.descriptor().pixelToImage(Eigen::Vector3d(x, 81, 0)));
  settings.shadowRatio = 0;
  EXPECT_TRUE(BoneLineSearch::segment(c.frame, corner, settings).empty());
  settings.fan = nullptr;
  EXPECT_FALSE(BoneLineSearch::segment(c.frame, corner, settings).empty());
}
