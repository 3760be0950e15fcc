/*
 * Checks that a mask is applied in place to an image set: pixels where the mask is 0 become 0 in
 * each channel and frame, and the rest are kept or, on request, raised to at least 1. Frames of
 * one constant value and a mask split down the middle make the expected result at a column known
 * in advance. A mask of another size must leave the set as it was.
 */
#include "sdk/lib/ApplyMaskAlgorithm.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace Velkaron;

namespace {

std::unique_ptr<SharedImage> rgbFrameOfValue(int w, int h, float value) {
  auto image = std::make_unique<TypedImage<float>>(w, h, 1, 3);
  // Fills three interleaved channels per pixel; the cast makes the product size_t before it can
  // overflow an int.
  std::fill(image->pointer(), image->pointer() + static_cast<size_t>(w) * h * 3, value);
  return std::make_unique<SharedImage>(std::move(image));
}

// Left half of the mask 0, right half 1.
std::unique_ptr<SharedImage> halfMask(int w, int h) {
  auto mask = std::make_unique<TypedImage<uint8_t>>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      mask->at(x, y) = x >= w / 2 ? 1 : 0;
  return std::make_unique<SharedImage>(std::move(mask));
}

// Reads from row 0 and expects float pixels, because the static_cast does not check the type.
float channelOf(SharedImageSet& set, int frame, int x, int c) {
  return static_cast<const TypedImage<float>&>(*set.get(frame)->mem()).at(x, 0, 0, c);
}

}  // namespace

TEST(ApplyMaskAlgorithm, ZeroesOutsideInEveryChannelAndFrameAndLiftsInsideOnRequest) {
  for (const bool atLeastOne : {false, true}) {
    SharedImageSet set;
    set.add(rgbFrameOfValue(4, 2, 0.25f));
    set.add(rgbFrameOfValue(4, 2, 7.0f));
    const auto mask = halfMask(4, 2);
    ApplyMaskAlgorithm apply(set, *mask);
    apply.setInsideAtLeastOne(atLeastOne);
    apply.compute();
    EXPECT_EQ(apply.status(), Algorithm::Success);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(channelOf(set, 0, 1, c), 0.0f);
      EXPECT_EQ(channelOf(set, 1, 0, c), 0.0f);
      // Inside the mask 0.25 is raised to 1 on request, while the 7 of the other frame stays: a
      // lower limit, not an overwrite.
      EXPECT_EQ(channelOf(set, 0, 3, c), atLeastOne ? 1.0f : 0.25f);
      EXPECT_EQ(channelOf(set, 1, 2, c), 7.0f);
    }
  }
}

TEST(ApplyMaskAlgorithm, AMaskThatDoesNotFitChangesNothing) {
  SharedImageSet set;
  set.add(rgbFrameOfValue(4, 2, 5.0f));
  const auto wrongSize = halfMask(5, 2);
  ApplyMaskAlgorithm apply(set, *wrongSize);
  apply.compute();
  EXPECT_EQ(apply.status(), Algorithm::InvalidInput);
  // Column 0 lies in the mask's zero half, so even a partly applied mask would have turned this 5
  // into 0.
  EXPECT_EQ(channelOf(set, 0, 0, 0), 5.0f);
}
