#include "us/calibration/ConeDetection.h"

#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US::Cones;
using Geometry::AlignedRectangle2D;

namespace {

using Labels = TypedImage<unsigned char>;

/// A label map of `frames` frames of width x height pixels with a full-width base (label 1)
/// on row `baseRow`.
struct LabelMap {
  LabelMap(int frames, int width = 200, int height = 60, int baseRow = 50) {
    for (int f = 0; f < frames; ++f) {
      auto image = std::make_unique<Labels>(width, height);
      for (int x = 0; x < width; ++x)
        image->at(x, baseRow) = 1;
      set.add(std::make_shared<SharedImage>(std::move(image)));
    }
  }
  Labels& frame(int f) { return *static_cast<Labels*>(set.mem(f)); }
  /// A block of cone label 2, columns x0 .. x0 + w - 1, rows y0 .. y0 + h - 1.
  void block(int f, int x0, int y0, int w, int h, unsigned char label = 2) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x)
        frame(f).at(x, y) = label;
  }
  SharedImageSet set;
};

}  // namespace

TEST(ConeDetection, MinBaseIsTheFrameWidthAtMost150TimesTheScale) {
  struct Case {
    int width;
    double scale;
    int minBase;
  } cases[] = {{120, 1.0, 120}, {400, 1.0, 150}, {400, 0.5, 75}, {400, 0.001, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(ConeDetection(c.scale).minBase(LabelMap(1, c.width).set), c.minBase) << c.width << " " << c.scale;
  EXPECT_THROW(ConeDetection(0.0), std::invalid_argument);
  EXPECT_THROW(ConeDetection(std::nan("")), std::invalid_argument);
}

TEST(ConeDetection, BaseNeedsMinBasePixelsAndClearsBeyondTwoPixels) {
  // 120 pixels wide: minBase is 120, exactly one full row.
  for (bool full : {true, false}) {
    LabelMap map(1, 120);
    if (!full)
      map.frame(0).at(0, 50) = 0;
    map.block(0, 50, 30, 10, 10);  // a cone above the base
    map.block(0, 10, 55, 3, 1);     // labels beyond the base
    const auto tracks = ConeDetection().detectCones(map.set, 0);
    EXPECT_EQ(tracks.size(), full ? 1u : 0u);
    EXPECT_EQ(map.frame(0).at(10, 55), full ? 0 : 2) << "pixels beyond the base are cleared only with a base";
  }
  // Offsets from the line: 2 pixels stay, 2.5 and 3 are cleared (a two-row base lies at 50.5).
  struct Case {
    int baseRows, row;
    bool stays;
  } cases[] = {{1, 52, true}, {1, 53, false}, {2, 52, true}, {2, 53, false}, {1, 49, true}};
  for (const Case& c : cases) {
    // A 30-pixel run in two frames: when it survives, frame 1 continues its track (label 2).
    LabelMap map(2);
    for (int f = 0; f < 2; ++f) {
      if (c.baseRows == 2)
        map.block(f, 0, 51, 200, 1, 1);
      map.block(f, 100, c.row, 30, 1, 3);
    }
    ConeDetection().detectCones(map.set, 0);
    EXPECT_EQ(map.frame(1).at(110, c.row) == 2, c.stays) << c.baseRows << " rows, row " << c.row;
  }
}

TEST(ConeDetection, ComponentsOf25PixelsMakeTracksWithHeightAndTop) {
  LabelMap map(1);
  map.block(0, 20, 44, 4, 6);  // 24 pixels
  map.block(0, 60, 40, 5, 5);  // 25 pixels, rows 40..44: highest row 40 is 10 above the base
  const auto tracks = ConeDetection().detectCones(map.set, 3);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].sweepIndex, 3);
  EXPECT_DOUBLE_EQ(tracks[0].heights[0], 10.0);
  EXPECT_EQ(tracks[0].tops[0], Eigen::Vector3d(60, 40, 0));  // first pixel of the highest row
  EXPECT_EQ(tracks[0].lastBox, AlignedRectangle2D({60, 40}, {65, 45}));
  EXPECT_EQ(map.frame(0).at(20, 44), 0) << "a small component continues no track";
  EXPECT_EQ(map.frame(0).at(62, 42), 0) << "the first cone's track is new in this frame";
  // At half the scale 24 pixels are enough (12.5 needed).
  LabelMap small(1);
  small.block(0, 20, 44, 4, 6);
  EXPECT_EQ(ConeDetection(0.5).detectCones(small.set, 0).size(), 1u);
}

TEST(ConeDetection, TracksBridgeOneMissingFrameButNotTwo) {
  struct Case {
    std::vector<bool> present;
    size_t tracks;
  } cases[] = {{{true, true, false, true}, 1}, {{true, false, false, true}, 2}, {{true, true, true, true}, 1}};
  for (const Case& c : cases) {
    LabelMap map(static_cast<int>(c.present.size()));
    for (size_t f = 0; f < c.present.size(); ++f)
      if (c.present[f])
        map.block(static_cast<int>(f), 60, 40, 6, 10);
    const auto tracks = ConeDetection().detectCones(map.set, 0);
    EXPECT_EQ(tracks.size(), c.tracks);
    // Frames that continue a track carry its label: track 0 is label 2.
    EXPECT_EQ(map.frame(static_cast<int>(c.present.size()) - 1).at(62, 45), c.tracks == 1 ? 2 : 0);
  }
  // A frame without base is skipped: a cone over it continues like over a missing frame.
  LabelMap map(3);
  for (int f = 0; f < 3; ++f)
    map.block(f, 60, 40, 6, 10);
  map.block(1, 0, 50, 200, 1, 0);  // frame 1 loses its base
  const auto tracks = ConeDetection().detectCones(map.set, 0);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].frames, (std::vector<int>{0, 2}));
}

TEST(ConeDetection, ScoreMatchTable) {
  const TrackedCone track(0, 5, 10.0, AlignedRectangle2D({0, 0}, {10, 10}), Eigen::Vector3d::Zero());
  struct Case {
    int frame;
    AlignedRectangle2D box;
    double score;
  } cases[] = {
      {6, AlignedRectangle2D({0, 0}, {10, 10}), 1.0},   {7, AlignedRectangle2D({5, 0}, {15, 10}), 0.5},
      {5, AlignedRectangle2D({0, 0}, {10, 10}), 0.0},   {8, AlignedRectangle2D({0, 0}, {10, 10}), 0.0},
      {6, AlignedRectangle2D({2, 2}, {4, 4}), 1.0},     {6, AlignedRectangle2D({10, 0}, {20, 10}), 0.0},
      {6, AlignedRectangle2D({20, 20}, {30, 30}), 0.0}, {6, AlignedRectangle2D({5, 5}, {5, 8}), 0.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(track.scoreMatch(c.frame, c.box), c.score) << c.frame << " " << c.box.min().transpose();
}

TEST(ConeDetection, SecondComponentOnTheSameTrackStartsANewOne) {
  LabelMap map(2);
  map.block(0, 60, 40, 20, 10);
  map.block(1, 60, 40, 6, 10);
  map.block(1, 70, 40, 6, 10);
  const auto tracks = ConeDetection().detectCones(map.set, 0);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].frames, (std::vector<int>{0, 1}));
  EXPECT_EQ(tracks[1].frames, (std::vector<int>{1}));
  EXPECT_EQ(map.frame(1).at(72, 45), 0);
}

TEST(ConeDetection, OnePixelWideConeKeepsItsTrack) {
  LabelMap map(3);
  for (int f = 0; f < 3; ++f)
    map.block(f, 60, 20, 1, 30);
  const auto tracks = ConeDetection().detectCones(map.set, 0);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].frames.size(), 3u);
  EXPECT_DOUBLE_EQ(tracks[0].heights[2], 30.0);
}

TEST(ConeDetection, TrackLabelsStopAt255) {
  // 300 cones in one frame, each its own track: labels 2 .. 255, then 255 for all later ones.
  LabelMap map(1, 1800, 20, 18);
  for (int k = 0; k < 300; ++k)
    map.block(0, 6 * k, 10, 5, 5);
  const auto tracks = ConeDetection().detectCones(map.set, 0);
  ASSERT_EQ(tracks.size(), 300u);
  // A second frame continues them all; its labels are the track numbers + 2, capped.
  LabelMap two(2, 1800, 20, 18);
  for (int f = 0; f < 2; ++f)
    for (int k = 0; k < 300; ++k)
      two.block(f, 6 * k, 10, 5, 5);
  ConeDetection().detectCones(two.set, 0);
  EXPECT_EQ(two.frame(1).at(0, 12), 2);
  EXPECT_EQ(two.frame(1).at(6 * 253, 12), 255);
  EXPECT_EQ(two.frame(1).at(6 * 254, 12), 255);
  EXPECT_EQ(two.frame(1).at(6 * 299, 12), 255) << "track 299 would wrap to label 45";
  EXPECT_EQ(two.frame(1).at(6 * 255, 12), 255) << "track 255 would wrap to the base label 1";
}

TEST(ConeDetection, LabelMapOfAnotherPixelTypeIsRefused) {
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned short>>(10, 10)));
  EXPECT_THROW(ConeDetection().detectCones(set, 0), std::invalid_argument);
}
