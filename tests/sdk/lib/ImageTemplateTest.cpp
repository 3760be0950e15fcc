// Reference images matched against grabbed screens: equal regions score exactly 1, changes
// outside the regions do not count, and images that cannot be compared score 0.
#include "sdk/lib/ImageTemplate.h"

#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Velkaron;

namespace {

/// A 40 x 30 screen with a ramp, so that correlations are not trivially 1.
std::unique_ptr<TypedImage<unsigned char>> screenImage(int channels = 1) {
  auto image = std::make_unique<TypedImage<unsigned char>>(40, 30, 1, channels);
  // Values run from 20 to 20 + 117 + 58 + 2 = 197 with three channels, so the cast never wraps and
  // writing 0 or 255 to a pixel is a real change.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      for (int c = 0; c < channels; ++c)
        image->at(x, y, 0, c) = static_cast<unsigned char>(20 + 3 * x + 2 * y + c);
  return image;
}

}  // namespace

TEST(ImageTemplate, EqualContentScoresExactlyOneWithEveryMetric) {
  for (int metric : {ImageTemplate::SquaredDifference, ImageTemplate::CrossCorrelation,
                     ImageTemplate::CorrelationCoefficient}) {
    for (int channels : {1, 3}) {
      ImageTemplate reference(screenImage(channels), metric, 0.2);
      // The comparison has no tolerance: a score that is 1 only up to rounding would fail.
      EXPECT_EQ(reference.match(*screenImage(channels)), 1.0) << "metric " << metric << ", " << channels << " channels";
      auto changed = screenImage(channels);
      // Row 10 holds 40 + 3 x, at most 157, in the first channel, so 255 changes it at each
      // column. One row of 30 must lower the score but keep it above 0.5.
      for (int x = 0; x < 40; ++x)
        changed->at(x, 10) = 255;
      const double score = reference.match(*changed);
      EXPECT_LT(score, 1.0) << "metric " << metric;
      EXPECT_GT(score, 0.5) << "metric " << metric;
    }
  }
}

TEST(ImageTemplate, OnlyTheRegionsCount) {
  ImageTemplate reference(screenImage(), ImageTemplate::CrossCorrelation, 0.2);
  // The corner (40, 30) equals the image size and is accepted, so the region reaches the right and
  // bottom edges.
  reference.addRegion({"depth scale", {30, 0}, {40, 30}});
  auto changedElsewhere = screenImage();
  // Column 5 is left of the region, so turning this pixel from 45 to 0 must not cost anything.
  changedElsewhere->at(5, 5) = 0;
  EXPECT_EQ(reference.match(*changedElsewhere), 1.0);
  auto changedInside = screenImage();
  changedInside->at(35, 5) = 0;
  EXPECT_LT(reference.match(*changedInside), 1.0);
  // A second region: the smaller score decides.
  reference.addRegion({"top", {0, 0}, {40, 10}});
  // Pixel (5, 5) lies in the new top region. The first region still scores 1, so a mean or a
  // maximum would not give the rule tested here.
  EXPECT_LT(reference.match(*changedElsewhere), 1.0);
  EXPECT_TRUE(reference.matches(*changedElsewhere));
}

TEST(ImageTemplate, ImagesThatCannotBeComparedScoreZero) {
  ImageTemplate whole(screenImage());
  EXPECT_EQ(whole.match(*screenImage(3)), 0.0);                               // other channels
  EXPECT_EQ(whole.match(TypedImage<unsigned char>(30, 30)), 0.0);             // other size
  EXPECT_EQ(whole.match(TypedImage<float>(40, 30)), 0.0);                     // other type
  ImageTemplate outside(screenImage());
  // Column 50 is beyond the width of 40. The images are equal, so the 0 comes from the region
  // alone: it is not clipped to the image.
  outside.addRegion({"", {30, 20}, {50, 30}});
  EXPECT_EQ(outside.match(*screenImage()), 0.0);
  ImageTemplate black(std::make_unique<TypedImage<unsigned char>>(8, 8));
  auto grey = std::make_unique<TypedImage<unsigned char>>(8, 8);
  grey->fill(0);
  // Equal black images must give 1 although a correlation would divide zero by zero. The reference
  // was not filled, so this also needs new images to start at zero.
  EXPECT_EQ(black.match(*grey), 1.0);
  grey->at(0, 0) = 1;
  const double score = black.match(*grey);  // the correlation of black is undefined: no match
  // NaN fails both comparisons, so the two bounds together also rule out an undefined score.
  EXPECT_GE(score, 0.0);
  EXPECT_LT(score, 1.0);
  EXPECT_THROW(ImageTemplate(nullptr), std::invalid_argument);
}

TEST(ImageTemplate, CopiesAndEquality) {
  ImageTemplate original(screenImage(), ImageTemplate::CrossCorrelation, 0.2);
  original.addRegion({"", {1, 2}, {30, 20}});
  const std::unique_ptr<ImageTemplate> copy = original.clone();
  EXPECT_TRUE(*copy == original);
  // The clone holds its own reference image, not a pointer to the original's.
  EXPECT_NE(&copy->reference(), &original.reference());
  // Moving one corner by one pixel is enough to make the two unequal.
  copy->region(0).bottomRight.x() = 31;
  EXPECT_FALSE(*copy == original);
  auto otherPixels = screenImage();
  // The pixel was 20. Metric, region and the third argument stay the same, so the inequality comes
  // from the pixel alone.
  otherPixels->at(0, 0) = 0;
  ImageTemplate otherReference(std::move(otherPixels), ImageTemplate::CrossCorrelation, 0.2);
  otherReference.addRegion({"", {1, 2}, {30, 20}});
  EXPECT_FALSE(otherReference == original);
  EXPECT_THROW(original.region(1), std::out_of_range);
}
